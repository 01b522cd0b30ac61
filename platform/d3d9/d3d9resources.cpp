// Textures with their level-0 surface, and vertex and index buffers. The caller writes into
// memory of the library between lock and unlock; unlock uploads it to OpenGL.

#include "platform/d3d9/d3d9impl.h"

#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>

namespace platform::d3d9impl {

namespace {

// Limits a value to the byte range 0..255, as the colour sums in yuy2ToBgra can fall below 0 or
// rise above 255.
int clamp255(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// YUY2 rows (Y0 U Y1 V per pixel pair, BT.601 studio range) into BGRA rows of 4 * width bytes.
void yuy2ToBgra(const uint8_t* source, uint32_t pitch, uint32_t width, uint32_t height, uint8_t* target)
{
    // Each source row starts pitch bytes after the previous one, while each target row is exactly
    // 4 * width bytes with no padding.
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* s = source + size_t(y) * pitch;
        uint8_t* d = target + size_t(y) * width * 4;
        for (uint32_t x = 0; x < width; ++x) {
            // The four bytes of the pixel pair holding x: for x = 5 this is offset (5 & ~1) * 2 =
            // 8, the pair of pixels 4 and 5.
            const uint8_t* pair = s + (x & ~1u) * 2;
            // Even pixels take the first luma byte of the pair, odd pixels the second; both share
            // the pair's U and V.
            const int c = 298 * (int((x & 1) ? pair[2] : pair[0]) - 16);
            const int u = int(pair[1]) - 128;
            const int v = int(pair[3]) - 128;
            // A lone last pixel of an odd width has no V byte of its own: it takes a neutral one.
            const int e = (x & 1) || x + 1 < width ? v : 0;
            // Worked example: Y = 16 with U = V = 128 gives c = 0, so every channel is (0 + 128)
            // >> 8 = 0 (black); Y = 235 gives c = 65262, so each channel is (65262 + 128) >> 8 =
            // 255.
            d[4 * x + 0] = uint8_t(clamp255((c + 516 * u + 128) >> 8));
            d[4 * x + 1] = uint8_t(clamp255((c - 100 * u - 208 * e + 128) >> 8));
            d[4 * x + 2] = uint8_t(clamp255((c + 409 * e + 128) >> 8));
            d[4 * x + 3] = 0xFF;
        }
    }
}

// R5G6B5 words into BGRA rows: each channel widened by repeating its top bits, as display
// hardware does (whatever rounding the OpenGL driver would apply).
void r5g6b5ToBgra(const uint8_t* source, uint32_t pitch, uint32_t width, uint32_t height, uint8_t* target)
{
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* s = source + size_t(y) * pitch;
        uint8_t* d = target + size_t(y) * width * 4;
        for (uint32_t x = 0; x < width; ++x) {
            // The 16-bit word is read low byte first, two bytes per pixel.
            const uint32_t w = uint32_t(s[2 * x]) | uint32_t(s[2 * x + 1]) << 8;
            const uint32_t r = w >> 11, g = (w >> 5) & 63, b = w & 31;
            // Repeating the top bits maps 0 to 0 and the channel maximum to 255: b = 31 gives 248
            // | 7 = 255, and g = 63 gives 252 | 3 = 255.
            d[4 * x + 0] = uint8_t(b << 3 | b >> 2);
            d[4 * x + 1] = uint8_t(g << 2 | g >> 4);
            d[4 * x + 2] = uint8_t(r << 3 | r >> 2);
            d[4 * x + 3] = 0xFF;
        }
    }
}

} // namespace

// --- Surface ---

uint32_t Surface::AddRef()
{
    // A level-0 surface has no count of its own; it shares its texture's, and a surface without a
    // texture counts on the device's back-buffer references.
    return m_texture ? m_texture->AddRef() : m_device->addBackBufferRef();
}

uint32_t Surface::Release()
{
    return m_texture ? m_texture->Release() : m_device->releaseBackBufferRef();
}

HRESULT Surface::LockRect(D3DLOCKED_RECT* locked, const RECT* rect, uint32_t flags)
{
    // A non-zero result from takeFailure is returned before any argument is looked at, and the
    // lock is not attempted.
    if (const HRESULT failure = control().takeFailure(D3D9Call::LockRect))
        return failure;
    return m_texture ? m_texture->lock(locked, rect, flags) : m_device->lockBackBuffer(locked, rect, flags);
}

HRESULT Surface::UnlockRect()
{
    if (const HRESULT failure = control().takeFailure(D3D9Call::UnlockRect))
        return failure;
    return m_texture ? m_texture->unlock() : m_device->unlockBackBuffer();
}

// --- Texture ---

Texture::Texture(Device* device, uint32_t width, uint32_t height, D3DFORMAT format, D3DPOOL pool, uint32_t glName)
    : m_device(device), m_width(width), m_height(height), m_format(format), m_pool(pool),
      m_glName(glName), m_pitch(lockPitch(format, width)), m_staging(size_t(m_pitch) * height),
      m_level0(this, device)
{
    // Balanced by the Release in the destructor, so the device outlives each texture made on it.
    m_device->AddRef();
    // The count of default-pool resources is raised here and lowered in the destructor.
    if (m_pool == D3DPOOL_DEFAULT)
        m_device->addDefaultPoolResource(1);
    // Only the two converted formats get a BGRA buffer of 4 bytes per pixel; for the others
    // m_converted stays empty.
    if (m_format == D3DFMT_YUY2 || m_format == D3DFMT_R5G6B5)
        m_converted.resize(size_t(width) * height * 4);
}

Texture::~Texture()
{
    m_device->forget(this);
    // When no context can be made current the GL texture name is not deleted.
    if (makeContextCurrent()) {
        const GLuint name = m_glName;
        glDeleteTextures(1, &name);
    }
    if (m_pool == D3DPOOL_DEFAULT)
        m_device->addDefaultPoolResource(-1);
    m_device->Release();
}

uint32_t Texture::Release()
{
    // The count is read into a local first, because after delete this the member can no longer be
    // touched.
    const uint32_t left = --m_refs;
    if (left == 0)
        delete this;
    return left;
}

HRESULT Texture::GetSurfaceLevel(uint32_t level, IDirect3DSurface9** surface)
{
    if (const HRESULT failure = control().takeFailure(D3D9Call::GetSurfaceLevel))
        return failure;
    if (level != 0 || !surface)
        return D3DERR_INVALIDCALL;
    // The returned surface shares this texture's count, so the reference handed out is taken on
    // the texture and a Release on the surface gives it back.
    AddRef();
    *surface = &m_level0;
    return D3D_OK;
}

HRESULT Texture::lock(D3DLOCKED_RECT* locked, const RECT* rect, uint32_t flags)
{
    // Only whole-level locks are taken: any rectangle is refused, and so is a second lock before
    // unlock.
    if (!locked || rect || m_locked)
        return D3DERR_INVALIDCALL;
    // D3DLOCK_DISCARD: the whole level is rewritten; the staging memory serves either way.
    m_locked = true;
    // Remembered so that unlock skips the upload after a read-only lock.
    m_readOnly = (flags & D3DLOCK_READONLY) != 0;
    locked->Pitch = int32_t(m_pitch);
    // The caller writes into the staging memory, not into OpenGL; nothing reaches the texture
    // until unlock.
    locked->pBits = m_staging.data();
    return D3D_OK;
}

HRESULT Texture::unlock()
{
    if (!m_locked)
        return D3DERR_INVALIDCALL;
    // The lock ends here even if the upload below fails; the staging contents are kept.
    m_locked = false;
    if (m_readOnly)
        return D3D_OK;
    if (!makeContextCurrent())
        return D3DERR_DRIVERINTERNALERROR;
    glBindTexture(GL_TEXTURE_2D, m_glName);
    // With alignment 4 and row length 0, OpenGL reads rows of width times pixel size rounded up to
    // 4 bytes; the converted buffers have rows of exactly 4 * width bytes, which already meets
    // that.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    const GLsizei w = GLsizei(m_width), h = GLsizei(m_height);
    switch (m_format) {
    case D3DFMT_X8R8G8B8:
    case D3DFMT_A8R8G8B8:
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, m_staging.data());
        break;
    case D3DFMT_R8G8B8:
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_BGR, GL_UNSIGNED_BYTE, m_staging.data());
        break;
    case D3DFMT_R5G6B5:
        // Converts from the staging rows, m_pitch bytes apart, into m_converted, then uploads that
        // as BGRA.
        r5g6b5ToBgra(m_staging.data(), m_pitch, m_width, m_height, m_converted.data());
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, m_converted.data());
        break;
    case D3DFMT_L8:
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_LUMINANCE, GL_UNSIGNED_BYTE, m_staging.data());
        break;
    case D3DFMT_YUY2:
        yuy2ToBgra(m_staging.data(), m_pitch, m_width, m_height, m_converted.data());
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, m_converted.data());
        break;
    // Other formats upload nothing, but the result still reflects any pending OpenGL error.
    default:
        break;
    }
    // Any error flag left in OpenGL becomes D3DERR_DRIVERINTERNALERROR.
    return glGetError() == GL_NO_ERROR ? D3D_OK : D3DERR_DRIVERINTERNALERROR;
}

// --- buffers ---

Buffer::Buffer(Device* device, uint32_t length, D3DPOOL pool, uint32_t glTarget)
    : m_device(device), m_pool(pool), m_glTarget(glTarget), m_data(length)
{
    // Balanced by the Release in the destructor.
    m_device->AddRef();
    if (m_pool == D3DPOOL_DEFAULT)
        m_device->addDefaultPoolResource(1);
    // Without a current context no GL buffer is made and m_glName keeps its initial value, which
    // the destructor and unlock test before using it.
    if (makeContextCurrent()) {
        GLuint name = 0;
        glGenBuffers(1, &name);
        glBindBuffer(m_glTarget, name);
        glBufferData(m_glTarget, GLsizeiptr(length), nullptr, GL_STATIC_DRAW);
        // The target is unbound again so that this allocation leaves no binding behind for later
        // calls.
        glBindBuffer(m_glTarget, 0);
        m_glName = name;
    }
}

Buffer::~Buffer()
{
    m_device->forget(this);
    if (m_glName && makeContextCurrent()) {
        const GLuint name = m_glName;
        glDeleteBuffers(1, &name);
    }
    if (m_pool == D3DPOOL_DEFAULT)
        m_device->addDefaultPoolResource(-1);
    m_device->Release();
}

uint32_t Buffer::release()
{
    const uint32_t left = --m_refs;
    if (left == 0)
        delete this;
    return left;
}

HRESULT Buffer::lock(uint32_t offset, uint32_t size, void** data)
{
    if (const HRESULT failure = control().takeFailure(D3D9Call::BufferLock))
        return failure;
    // The range is checked without computing offset + size, so it cannot wrap; size 0 means the
    // rest of the buffer. Example: in a 100-byte buffer, offset 90 with size 20 fails because 20 >
    // 100 - 90.
    if (!data || m_locked || offset > m_data.size() || (size != 0 && size > m_data.size() - offset))
        return D3DERR_INVALIDCALL;
    m_locked = true;
    *data = m_data.data() + offset;
    return D3D_OK;
}

HRESULT Buffer::unlock()
{
    if (const HRESULT failure = control().takeFailure(D3D9Call::BufferUnlock))
        return failure;
    if (!m_locked)
        return D3DERR_INVALIDCALL;
    // The lock ends before the GL work, so a failed upload still leaves the buffer unlocked.
    m_locked = false;
    if (!m_glName || !makeContextCurrent())
        return D3DERR_DRIVERINTERNALERROR;
    glBindBuffer(m_glTarget, m_glName);
    // The whole copy is uploaded, whatever range was locked.
    glBufferSubData(m_glTarget, 0, GLsizeiptr(m_data.size()), m_data.data());
    glBindBuffer(m_glTarget, 0);
    return D3D_OK;
}

HRESULT IndexBuffer::Unlock()
{
    return unlock();
}

bool IndexBuffer::maxIndex(uint32_t startIndex, uint32_t count, uint32_t& largest) const
{
    // Computed in 64 bits so that startIndex + count cannot wrap. Indices take 2 bytes each, so
    // startIndex 3 with count 2 gives end 5 and needs 10 bytes.
    const uint64_t end = uint64_t(startIndex) + count;
    if (end * 2 > data().size())
        return false;
    largest = 0;
    const uint8_t* p = data().data();
    for (uint64_t i = startIndex; i < end; ++i)
        largest = std::max<uint32_t>(largest, uint32_t(p[2 * i]) | uint32_t(p[2 * i + 1]) << 8);
    return true;
}

} // namespace platform::d3d9impl
