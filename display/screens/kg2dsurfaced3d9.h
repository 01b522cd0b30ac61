#pragma once
// A surface of the Direct3D 9 screen: level 0 of a texture (offscreen surfaces) or the device's back
// buffer (the primary surface, without texture). lock hands out a view on the memory LockRect
// returns, never a copy.

#include "display/screens/kg2dsurface.h"
#include "foundation/memory/kubaseallocator.h"
#include "platform/d3d9/d3d9.h"

#include <optional>

class Kg2dSurfaceD3D9 : public Kg2dSurface
{
public:
    // Takes over one reference of each (texture may be null).
    Kg2dSurfaceD3D9(const KipImageFormat& format, platform::IDirect3DSurface9* surface,
                    platform::IDirect3DTexture9* texture);
    // Releases surface and texture (unlocking first when the caller forgot to).
    ~Kg2dSurfaceD3D9() override;

    // LockRect of the whole surface with D3DLOCK_DISCARD; the view covers pitch x height bytes from
    // the locked address. KxG2dSurface "Kg2dSurfaceD3D9::lock LockRect failed" with the code.
    KipImage lock() override;
    // KxG2dSurface "Kg2dSurfaceD3D9::unlock UnlockRect failed" with the code.
    void unlock() override;

    platform::IDirect3DSurface9* getSurface() const { return m_surface; }
    platform::IDirect3DTexture9* getTexture() const { return m_texture; }

private:
    // Hands a data buffer the locked memory as its storage: the first allocation of at most the
    // locked size gets that address, any later one (a copy made on write) memory of the heap.
    class LockedMemory : public KuBaseAllocator
    {
    public:
        void* allocate(uint32_t size) override;
        void deallocate(void* ptr, uint32_t size) override;
        bool setParentAllocator(KuBaseAllocator*) override { return false; }

        void* address = nullptr;
        uint32_t size = 0;
        bool given = false;
    };

    platform::IDirect3DSurface9* m_surface;
    platform::IDirect3DTexture9* m_texture;
    LockedMemory m_memory;
    // The view of the last lock, kept while the locked address and pitch stay the same: a frame
    // then costs no allocation.
    std::optional<KipImage> m_view;
    void* m_viewAddress = nullptr;
    int32_t m_viewPitch = 0;
};
