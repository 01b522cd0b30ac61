/*
 * Wraps a Direct3D 9 surface so that a lock hands out a KipImage whose buffer is the locked memory
 * itself. LockedMemory, as the buffer's allocator, returns the locked address for the first
 * request that fits and heap memory otherwise. The view is rebuilt only when the locked address or
 * pitch changes, so repeated frames reuse it.
 */
#include "display/screens/kg2dsurfaced3d9.h"

#include "display/screens/kxg2dscreen.h"

#include <cstdlib>

using namespace platform;

void* Kg2dSurfaceD3D9::LockedMemory::allocate(uint32_t bytes)
{
    if (!given && bytes <= size) {
        given = true;
        return address;
    }
    // A request of zero bytes still asks for a one-byte block, since malloc(0) may return null.
    return std::malloc(bytes ? bytes : 1);
}

void Kg2dSurfaceD3D9::LockedMemory::deallocate(void* ptr, uint32_t /*bytes*/)
{
    // The handed-out locked block is only marked free again; it is the surface's memory and is
    // never freed.
    if (ptr == address && given) {
        given = false;
        return;
    }
    std::free(ptr);
}

Kg2dSurfaceD3D9::Kg2dSurfaceD3D9(const KipImageFormat& format, IDirect3DSurface9* surface, IDirect3DTexture9* texture)
    : Kg2dSurface(format), m_surface(surface), m_texture(texture)
{
}

Kg2dSurfaceD3D9::~Kg2dSurfaceD3D9()
{
    // The view is dropped first, so its buffer gives the locked block back before the surface is
    // unlocked and released.
    m_view.reset();
    if (isLocked() && m_surface)
        m_surface->UnlockRect();
    if (m_surface)
        m_surface->Release();
    if (m_texture)
        m_texture->Release();
}

KipImage Kg2dSurfaceD3D9::lock()
{
    D3DLOCKED_RECT locked;
    const HRESULT result = m_surface->LockRect(&locked, nullptr, D3DLOCK_DISCARD);
    if (result != D3D_OK)
        throw KxG2dSurface("Kg2dSurfaceD3D9::lock LockRect failed", result);
    const KipImageFormat& format = getcrFormat();
    // Computed in 64 bits: pitch 4096 with 1080 rows gives 4423680 bytes. Anything beyond 32 bits
    // is refused, since the buffer size is 32-bit.
    const uint64_t bytes = uint64_t(uint32_t(locked.Pitch)) * uint64_t(format.getHeight());
    // The surface is unlocked before throwing, so a refused lock leaves it unlocked.
    if (!locked.pBits || locked.Pitch <= 0 || bytes > 0xFFFFFFFFu) {
        m_surface->UnlockRect();
        throw KxG2dSurface("Kg2dSurfaceD3D9::lock LockRect failed", D3DERR_INVALIDCALL);
    }
    setLocked(true);
    if (!m_view || locked.pBits != m_viewAddress || locked.Pitch != m_viewPitch) {
        m_view.reset();
        m_memory.address = locked.pBits;
        m_memory.size = uint32_t(bytes);
        m_memory.given = false;
        // given was cleared, so the new buffer's first allocation receives the locked memory.
        m_view.emplace(format, uint32_t(locked.Pitch), KipImage::Buffer(uint32_t(bytes), &m_memory).makeModifying());
        m_viewAddress = locked.pBits;
        m_viewPitch = locked.Pitch;
    }
    return *m_view;
}

void Kg2dSurfaceD3D9::unlock()
{
    const HRESULT result = m_surface->UnlockRect();
    setLocked(false);
    if (result != D3D_OK)
        throw KxG2dSurface("Kg2dSurfaceD3D9::unlock UnlockRect failed", result);
}
