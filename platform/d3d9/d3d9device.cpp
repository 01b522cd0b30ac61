// The device: back buffer and depth buffer in an OpenGL framebuffer, states, resources, drawing
// with the fixed-function pipeline under Direct3D 9's rules, and presentation into the window.

#include "platform/d3d9/d3d9impl.h"

#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cstring>

namespace platform::d3d9impl {

namespace {

// Largest width or height accepted for the back buffer and for textures; a larger size is refused
// as an invalid call before OpenGL is asked for any memory.
constexpr uint32_t kMaxSize = 16384;

D3DMATRIX identity()
{
    D3DMATRIX m;
    // The diagonal of the flat sixteen-float array sits at indices 0, 5, 10 and 15; the result is
    // the default world, view and projection matrix.
    m.m[0] = m.m[5] = m.m[10] = m.m[15] = 1.0f;
    return m;
}

// Maps Direct3D comparison functions to OpenGL ones. D3DCMP_LESSEQUAL has no case of its own and
// reaches GL_LEQUAL through the default, as does any unknown value.
GLenum toGlCompare(uint32_t function)
{
    switch (function) {
    case D3DCMP_NEVER: return GL_NEVER;
    case D3DCMP_LESS: return GL_LESS;
    case D3DCMP_EQUAL: return GL_EQUAL;
    case D3DCMP_GREATER: return GL_GREATER;
    case D3DCMP_NOTEQUAL: return GL_NOTEQUAL;
    case D3DCMP_GREATEREQUAL: return GL_GEQUAL;
    case D3DCMP_ALWAYS: return GL_ALWAYS;
    default: return GL_LEQUAL;
    }
}

// Clamp and mirror have direct OpenGL equivalents; every other mode, wrap included, becomes
// GL_REPEAT.
GLint toGlAddress(uint32_t mode)
{
    switch (mode) {
    case D3DTADDRESS_CLAMP: return GL_CLAMP_TO_EDGE;
    case D3DTADDRESS_MIRROR: return GL_MIRRORED_REPEAT;
    default: return GL_REPEAT;
    }
}

void setColor(GLenum light, GLenum name, const D3DCOLORVALUE& c)
{
    const GLfloat v[4] = {c.r, c.g, c.b, c.a};
    glLightfv(light, name, v);
}

void setMaterialColor(GLenum name, const D3DCOLORVALUE& c)
{
    const GLfloat v[4] = {c.r, c.g, c.b, c.a};
    // Set for both faces, because with culling off the back faces of triangles are lit too.
    glMaterialfv(GL_FRONT_AND_BACK, name, v);
}

// Vertices of a primitive list; 0 for a type the library does not draw.
uint64_t vertexCount(D3DPRIMITIVETYPE type, uint32_t primitives)
{
    switch (type) {
    // Worked numbers: a list of 4 triangles needs 12 vertices, while a strip or fan of 4 needs 6.
    // The 64-bit result keeps primitives * 3 from wrapping.
    case D3DPT_TRIANGLELIST: return uint64_t(primitives) * 3;
    case D3DPT_TRIANGLESTRIP:
    case D3DPT_TRIANGLEFAN: return primitives ? uint64_t(primitives) + 2 : 0;
    default: return 0;
    }
}

// Only reached after vertexCount returned non-zero, so the default stands for a triangle list.
GLenum toGlPrimitive(D3DPRIMITIVETYPE type)
{
    switch (type) {
    case D3DPT_TRIANGLESTRIP: return GL_TRIANGLE_STRIP;
    case D3DPT_TRIANGLEFAN: return GL_TRIANGLE_FAN;
    default: return GL_TRIANGLES;
    }
}

// Size in bytes of a vertex of the flexible vertex format; 0 when it has no position.
uint32_t fvfSize(uint32_t fvf)
{
    if (!(fvf & D3DFVF_XYZ))
        return 0;
    uint32_t size = 12;
    if (fvf & D3DFVF_NORMAL)
        size += 12;
    if (fvf & D3DFVF_DIFFUSE)
        size += 4;
    // The texture-coordinate count sits in the bits under D3DFVF_TEXCOUNT_MASK, from bit 8 up,
    // with each set being two floats. Example: XYZ | NORMAL | DIFFUSE with one set gives 12 + 12 +
    // 4 + 8 = 36 bytes.
    return size + 8 * ((fvf & D3DFVF_TEXCOUNT_MASK) >> 8);
}

// Length (at most 256 MiB), usage and pool of a new vertex or index buffer.
bool bufferArgumentsValid(uint32_t length, uint32_t usage, D3DPOOL pool, const void* sharedHandle)
{
    // 1 << 28 is 268435456 bytes. Only the dynamic and write-only usage bits pass, only the
    // default and managed pools pass, and a shared handle is always refused.
    return !sharedHandle && length != 0 && length <= (1u << 28) &&
           (usage & ~(D3DUSAGE_DYNAMIC | D3DUSAGE_WRITEONLY)) == 0 && (pool == D3DPOOL_DEFAULT || pool == D3DPOOL_MANAGED);
}

} // namespace

// The back buffer surface is a member owned by this device, not a separate object. The AddRef
// keeps the IDirect3D9 parent alive until the destructor releases it.
Device::Device(IDirect3D9* parent, const D3DCAPS9& caps)
    : m_parent(parent), m_caps(caps), m_backBuffer(nullptr, this)
{
    m_parent->AddRef();
    setDefaultStates();
}

Device::~Device()
{
    // The OpenGL names can only be deleted with the context current; if it cannot be made current
    // they are left as they are.
    if (makeContextCurrent())
        releaseBackBuffer();
    m_parent->Release();
}

uint32_t Device::Release()
{
    // The count is copied into a local because after delete this the member is gone.
    const uint32_t left = --m_refs;
    if (left == 0)
        delete this;
    return left;
}

// Called by the constructor and by every successful createBackBuffer, so a Reset brings all states
// back to these values. D3DRS_ZENABLE follows the current m_parameters, which createBackBuffer
// sets before calling this. Light data in m_lights is kept; only the enable flags are cleared.
void Device::setDefaultStates()
{
    m_renderStates.fill(0);
    m_renderStates[D3DRS_ZENABLE] = m_parameters.EnableAutoDepthStencil ? D3DZB_TRUE : D3DZB_FALSE;
    m_renderStates[D3DRS_ZWRITEENABLE] = 1;
    m_renderStates[D3DRS_ZFUNC] = D3DCMP_LESSEQUAL;
    m_renderStates[D3DRS_CULLMODE] = D3DCULL_CCW;
    m_renderStates[D3DRS_LIGHTING] = 1;
    m_renderStates[D3DRS_LOCALVIEWER] = 1;
    m_renderStates[D3DRS_DIFFUSEMATERIALSOURCE] = D3DMCS_COLOR1;
    m_renderStates[D3DRS_SPECULARMATERIALSOURCE] = 2; // D3DMCS_COLOR2
    m_stageStates.fill(0);
    m_stageStates[D3DTSS_COLOROP] = D3DTOP_MODULATE;
    m_stageStates[D3DTSS_COLORARG1] = D3DTA_TEXTURE;
    m_stageStates[D3DTSS_COLORARG2] = D3DTA_CURRENT;
    m_samplerStates.fill(0);
    m_samplerStates[D3DSAMP_ADDRESSU] = m_samplerStates[D3DSAMP_ADDRESSV] = D3DTADDRESS_WRAP;
    m_samplerStates[D3DSAMP_MAGFILTER] = m_samplerStates[D3DSAMP_MINFILTER] = D3DTEXF_POINT;
    m_world = m_view = m_projection = identity();
    m_lightEnabled.fill(false);
    m_material = D3DMATERIAL9();
}

// Callers make the context current first. The names are zeroed even when nothing existed, and
// shrink_to_fit frees the staging copy's memory rather than only emptying it.
void Device::releaseBackBuffer()
{
    if (m_framebuffer) {
        const GLuint fb = m_framebuffer, color = m_colorTexture, depth = m_depthBuffer;
        glDeleteFramebuffers(1, &fb);
        glDeleteTextures(1, &color);
        glDeleteRenderbuffers(1, &depth);
    }
    m_framebuffer = m_colorTexture = m_depthBuffer = 0;
    m_backBufferStaging.clear();
    m_backBufferStaging.shrink_to_fit();
}

HRESULT Device::createBackBuffer(D3DPRESENT_PARAMETERS& parameters)
{
    const uint32_t w = parameters.BackBufferWidth, h = parameters.BackBufferHeight;
    // Accepted example: 640x480, BackBufferCount 0 or 1, format D3DFMT_UNKNOWN or X8R8G8B8, and
    // D16 depth if auto depth is on. Anything else is an invalid call.
    if (w == 0 || h == 0 || w > kMaxSize || h > kMaxSize || parameters.BackBufferCount > 1 ||
        (parameters.BackBufferFormat != D3DFMT_UNKNOWN && parameters.BackBufferFormat != D3DFMT_X8R8G8B8) ||
        (parameters.EnableAutoDepthStencil && parameters.AutoDepthStencilFormat != D3DFMT_D16))
        return D3DERR_INVALIDCALL;
    if (!makeContextCurrent())
        return D3DERR_NOTAVAILABLE;
    // The old objects go first. If creation then fails the device is left with no back buffer
    // (m_framebuffer 0), and Present, Clear, drawing and GetBackBuffer refuse until a later Reset
    // succeeds.
    releaseBackBuffer();
    GLuint fb = 0, color = 0, depth = 0;
    glGenFramebuffers(1, &fb);
    glGenTextures(1, &color);
    glBindTexture(GL_TEXTURE_2D, color);
    // Unsized, so that OpenGL keeps the texels in the order read-backs and uploads use (B, G, R, A
    // bytes): both are then straight copies (see CreateTexture).
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, GLsizei(w), GLsizei(h), 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, fb);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, color, 0);
    if (parameters.EnableAutoDepthStencil) {
        glGenRenderbuffers(1, &depth);
        glBindRenderbuffer(GL_RENDERBUFFER, depth);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT16, GLsizei(w), GLsizei(h));
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth);
    }
    // Stored before the completeness check so that releaseBackBuffer deletes them on failure.
    m_framebuffer = fb;
    m_colorTexture = color;
    m_depthBuffer = depth;
    // glGetError catches storage that glTexImage2D or glRenderbufferStorage could not allocate;
    // the failure is then reported as out of video memory.
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE || glGetError() != GL_NO_ERROR) {
        releaseBackBuffer();
        return D3DERR_OUTOFVIDEOMEMORY;
    }
    // Size and parameters change only on success. The caller's structure gets the resolved format
    // and count written back, so D3DFMT_UNKNOWN comes back as X8R8G8B8.
    m_width = w;
    m_height = h;
    parameters.BackBufferFormat = D3DFMT_X8R8G8B8;
    parameters.BackBufferCount = 1;
    m_parameters = parameters;
    setDefaultStates();
    // The back buffer starts black and opaque, the depth buffer at its far end.
    glViewport(0, 0, GLsizei(w), GLsizei(h));
    // glClear honours the write masks, and prepareDraw leaves alpha writes masked, so the masks
    // must be opened or alpha would not reach 1.
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDepthMask(GL_TRUE);
    glClearColor(0, 0, 0, 1);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    return D3D_OK;
}

// Every clear and draw goes into the offscreen framebuffer, never into the window's; only Present
// copies it out.
void Device::bindTarget()
{
    glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
    glViewport(0, 0, GLsizei(m_width), GLsizei(m_height));
}

// The device keeps these bindings without holding references, so it clears any that point at a
// resource going away; otherwise a later draw could use a freed object. m_stream and m_indices are
// compared through their Buffer part, so the pointer given must be that address.
void Device::forget(const void* resource)
{
    if (resource == static_cast<const void*>(m_texture))
        m_texture = nullptr;
    if (resource == static_cast<const void*>(static_cast<Buffer*>(m_stream)))
        m_stream = nullptr;
    if (resource == static_cast<const void*>(static_cast<Buffer*>(m_indices)))
        m_indices = nullptr;
}

HRESULT Device::TestCooperativeLevel()
{
    // Only the injected state is reported, and it is the same for every device.
    return control().cooperativeLevel;
}

HRESULT Device::GetDeviceCaps(D3DCAPS9* caps)
{
    // The injected failure is taken before any argument check, so it wins even when caps is null.
    // The same order holds in the other methods that consult the control.
    if (const HRESULT failure = control().takeFailure(D3D9Call::GetDeviceCaps))
        return failure;
    if (!caps)
        return D3DERR_INVALIDCALL;
    *caps = m_caps;
    return D3D_OK;
}

HRESULT Device::Reset(D3DPRESENT_PARAMETERS* parameters)
{
    D3D9Control& c = control();
    if (const HRESULT failure = c.takeFailure(D3D9Call::Reset))
        return failure;
    if (!parameters)
        return D3DERR_INVALIDCALL;
    // Lost: nothing can be reset yet. Not reset: this call goes on and, on success, clears that
    // state.
    if (c.cooperativeLevel == D3DERR_DEVICELOST)
        return D3DERR_DEVICELOST;
    // Everything of the default pool and every reference to the back buffer must be gone.
    if (m_defaultPoolResources > 0 || m_backBufferRefs > 0 || m_inScene)
        return D3DERR_INVALIDCALL;
    if (!parameters->Windowed)
        return D3DERR_INVALIDCALL;
    // Without a new window the old one stays in use.
    if (!parameters->hDeviceWindow)
        parameters->hDeviceWindow = m_parameters.hDeviceWindow;
    // Bindings are dropped before the rebuild, so the reset device starts with nothing bound, just
    // as setDefaultStates restores the states.
    SetTexture(0, nullptr);
    SetStreamSource(0, nullptr, 0, 0);
    SetIndices(nullptr);
    const HRESULT result = createBackBuffer(*parameters);
    if (result != D3D_OK)
        return result;
    // The counters move only on success. A failed rebuild leaves both them and the cooperative
    // level unchanged.
    ++c.resets;
    c.lastPresentationInterval = parameters->PresentationInterval;
    if (c.cooperativeLevel == D3DERR_DEVICENOTRESET)
        c.cooperativeLevel = D3D_OK;
    return D3D_OK;
}

HRESULT Device::Present(const RECT* source, const RECT* dest, HWND destWindow, const void* dirtyRegion)
{
    D3D9Control& c = control();
    if (const HRESULT failure = c.takeFailure(D3D9Call::Present))
        return failure;
    // Both DEVICELOST and DEVICENOTRESET make Present report DEVICELOST.
    if (c.cooperativeLevel != D3D_OK)
        return D3DERR_DEVICELOST;
    if (source || dest || dirtyRegion || m_inScene || m_backBufferLocked)
        return D3DERR_INVALIDCALL;
    HWND window = destWindow ? destWindow : m_parameters.hDeviceWindow;
    if (!window || !m_framebuffer)
        return D3DERR_INVALIDCALL;
    if (!makeContextCurrent())
        return D3DERR_DRIVERINTERNALERROR;
    int pitch = 0;
    // The window's memory must hold a row of 4-byte pixels, and its pitch must be a multiple of 4,
    // because GL_PACK_ROW_LENGTH counts pixels. Example: width 640 with pitch 2600 gives a row
    // length of 650.
    uint8_t* pixels = window->frameBuffer(int(m_width), int(m_height), &pitch);
    if (!pixels || pitch < int(m_width) * 4 || pitch % 4 != 0)
        return D3DERR_INVALIDCALL;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, m_framebuffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, pitch / 4);
    // glReadPixels writes OpenGL's bottom row first. Because prepareDraw mirrors y, that row holds
    // Direct3D's top row, so the window's memory starts with the top of the image.
    glReadPixels(0, 0, GLsizei(m_width), GLsizei(m_height), GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, pixels);
    // Back to tight rows, the default, for any later pack operation.
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    // The counter moves only after the frame is handed to the window.
    window->showFrame();
    ++c.presents;
    return D3D_OK;
}

HRESULT Device::GetBackBuffer(uint32_t swapChain, uint32_t index, D3DBACKBUFFER_TYPE type,
                              IDirect3DSurface9** surface)
{
    if (const HRESULT failure = control().takeFailure(D3D9Call::GetBackBuffer))
        return failure;
    // Only swap chain 0, back buffer 0 and mono are supported.
    if (swapChain != 0 || index != 0 || type != D3DBACKBUFFER_TYPE_MONO || !surface || !m_framebuffer)
        return D3DERR_INVALIDCALL;
    // No new object is made: each call counts a back-buffer reference and a device reference.
    // Reset refuses while any are outstanding, and releaseBackBufferRef undoes both.
    addBackBufferRef();
    *surface = &m_backBuffer;
    return D3D_OK;
}

uint32_t Device::addBackBufferRef()
{
    ++m_backBufferRefs;
    return AddRef();
}

uint32_t Device::releaseBackBufferRef()
{
    // Does not go below zero, so an extra release still drops the device reference but leaves the
    // back-buffer count at 0.
    if (m_backBufferRefs > 0)
        --m_backBufferRefs;
    return Release();
}

HRESULT Device::lockBackBuffer(D3DLOCKED_RECT* locked, const RECT* rect, uint32_t flags)
{
    // Only the whole surface can be locked (rect must be null), only once at a time, and never
    // inside a scene.
    if (!locked || rect || m_backBufferLocked || m_inScene || !m_framebuffer)
        return D3DERR_INVALIDCALL;
    if (!(m_parameters.Flags & D3DPRESENTFLAG_LOCKABLE_BACKBUFFER))
        return D3DERR_INVALIDCALL;
    if (!makeContextCurrent())
        return D3DERR_DRIVERINTERNALERROR;
    const uint32_t pitch = m_width * 4;
    // Tight rows of 4 bytes: 640x480 gives a pitch of 2560 and 1228800 bytes of staging memory.
    m_backBufferStaging.resize(size_t(pitch) * m_height);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, m_framebuffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glReadPixels(0, 0, GLsizei(m_width), GLsizei(m_height), GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV,
                 m_backBufferStaging.data());
    m_backBufferLocked = true;
    // A read-only lock skips the upload on unlock, so what was written into the staging copy is
    // then never seen.
    m_backBufferReadOnly = (flags & D3DLOCK_READONLY) != 0;
    locked->Pitch = int32_t(pitch);
    locked->pBits = m_backBufferStaging.data();
    return D3D_OK;
}

HRESULT Device::unlockBackBuffer()
{
    if (!m_backBufferLocked)
        return D3DERR_INVALIDCALL;
    // The lock ends before the context check, so even a failed unlock leaves the surface unlocked.
    m_backBufferLocked = false;
    if (m_backBufferReadOnly)
        return D3D_OK;
    if (!makeContextCurrent())
        return D3DERR_DRIVERINTERNALERROR;
    // The unused byte of X8R8G8B8 stays opaque whatever the caller wrote there.
    for (size_t i = 3; i < m_backBufferStaging.size(); i += 4)
        m_backBufferStaging[i] = 0xFF;
    // The whole staging copy is written back into the colour texture behind the framebuffer. Its
    // alpha bytes (indices 3, 7, 11, ...) are 0xFF by then.
    glBindTexture(GL_TEXTURE_2D, m_colorTexture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(m_width), GLsizei(m_height), GL_BGRA,
                    GL_UNSIGNED_INT_8_8_8_8_REV, m_backBufferStaging.data());
    return D3D_OK;
}

HRESULT Device::CreateTexture(uint32_t width, uint32_t height, uint32_t levels, uint32_t usage, D3DFORMAT format,
                              D3DPOOL pool, IDirect3DTexture9** texture, void* sharedHandle)
{
    D3D9Control& c = control();
    if (const HRESULT failure = c.takeFailure(D3D9Call::CreateTexture))
        return failure;
    // Only single-level textures are accepted. A format with no known pixel size, or one the
    // control refuses, is an invalid call, as are the same usage and pool limits as buffers.
    if (!texture || sharedHandle || levels != 1 || width == 0 || height == 0 || width > kMaxSize ||
        height > kMaxSize || bytesPerPixel(format) == 0 || c.isRefused(format) ||
        (usage & ~(D3DUSAGE_DYNAMIC | D3DUSAGE_WRITEONLY)) != 0 || (pool != D3DPOOL_DEFAULT && pool != D3DPOOL_MANAGED))
        return D3DERR_INVALIDCALL;
    // Dynamic textures need the default pool and the dynamic-textures capability.
    if ((usage & D3DUSAGE_DYNAMIC) && (pool != D3DPOOL_DEFAULT || !(m_caps.Caps2 & D3DCAPS2_DYNAMICTEXTURES)))
        return D3DERR_INVALIDCALL;
    // YUY2 stores two pixels per four bytes, so the width must be even.
    if (format == D3DFMT_YUY2 && width % 2 != 0)
        return D3DERR_INVALIDCALL;
    // x & (x - 1) is zero only for powers of two; width and height are already non-zero. Example:
    // 256 & 255 = 0 passes, while 320 & 319 = 256 fails.
    const bool pow2 = (width & (width - 1)) == 0 && (height & (height - 1)) == 0;
    if ((m_caps.TextureCaps & D3DPTEXTURECAPS_SQUAREONLY) && width != height)
        return D3DERR_INVALIDCALL;
    // With POW2 but without NONPOW2CONDITIONAL, a 320x240 texture is refused.
    if ((m_caps.TextureCaps & D3DPTEXTURECAPS_POW2) && !pow2 &&
        !(m_caps.TextureCaps & D3DPTEXTURECAPS_NONPOW2CONDITIONAL))
        return D3DERR_INVALIDCALL;
    if (!makeContextCurrent())
        return D3DERR_DRIVERINTERNALERROR;
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    // Four bytes per texel, in the order uploads deliver them: no conversion on upload. A sized
    // GL_RGBA8 lets the driver pick its own byte order (Mesa: R, G, B, A), and every upload then
    // swaps bytes; the unsized GL_RGBA with B, G, R, A data keeps that order. The fourth byte never
    // reaches the back buffer (no blending, alpha writes masked).
    const GLint internal = format == D3DFMT_L8 ? GL_LUMINANCE8 : format == D3DFMT_R8G8B8 ? GL_RGB8 : GL_RGBA;
    // A null pointer only allocates. L8 and R8G8B8 get sized formats of their own.
    glTexImage2D(GL_TEXTURE_2D, 0, internal, GLsizei(width), GLsizei(height), 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    // Only level 0 exists, and with MAX_LEVEL 0 the texture is complete whatever minification
    // filter is set.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    if (glGetError() != GL_NO_ERROR) {
        glDeleteTextures(1, &name);
        return D3DERR_OUTOFVIDEOMEMORY;
    }
    *texture = new Texture(this, width, height, format, pool, name);
    // As for device creation, the counters record only successes.
    ++c.texturesCreated;
    c.lastTextureUsage = usage;
    c.lastTexturePool = pool;
    return D3D_OK;
}

HRESULT Device::CreateVertexBuffer(uint32_t length, uint32_t usage, uint32_t fvf, D3DPOOL pool,
                                   IDirect3DVertexBuffer9** buffer, void* sharedHandle)
{
    D3D9Control& c = control();
    if (const HRESULT failure = c.takeFailure(D3D9Call::CreateVertexBuffer))
        return failure;
    // An FVF of 0 is allowed. A non-zero one must include a position, so NORMAL alone is refused.
    // The length is not checked against the vertex size.
    if (!buffer || (fvf != 0 && fvfSize(fvf) == 0) || !bufferArgumentsValid(length, usage, pool, sharedHandle))
        return D3DERR_INVALIDCALL;
    if (!makeContextCurrent())
        return D3DERR_DRIVERINTERNALERROR;
    *buffer = new VertexBuffer(this, length, pool, GL_ARRAY_BUFFER);
    ++c.vertexBuffersCreated;
    return D3D_OK;
}

HRESULT Device::CreateIndexBuffer(uint32_t length, uint32_t usage, D3DFORMAT format, D3DPOOL pool,
                                  IDirect3DIndexBuffer9** buffer, void* sharedHandle)
{
    D3D9Control& c = control();
    if (const HRESULT failure = c.takeFailure(D3D9Call::CreateIndexBuffer))
        return failure;
    // Indices are 16-bit only, which matches GL_UNSIGNED_SHORT and the two-byte index offset in
    // DrawIndexedPrimitive.
    if (!buffer || format != D3DFMT_INDEX16 || !bufferArgumentsValid(length, usage, pool, sharedHandle))
        return D3DERR_INVALIDCALL;
    if (!makeContextCurrent())
        return D3DERR_DRIVERINTERNALERROR;
    *buffer = new IndexBuffer(this, length, pool, GL_ELEMENT_ARRAY_BUFFER);
    ++c.indexBuffersCreated;
    return D3D_OK;
}

HRESULT Device::Clear(uint32_t count, const D3DRECT* rects, uint32_t flags, D3DCOLOR color, float z,
                      uint32_t /*stencil*/)
{
    if (const HRESULT failure = control().takeFailure(D3D9Call::Clear))
        return failure;
    // Only a whole-target clear passes: count 0 with null rects. Mismatched pairs and any list of
    // rects are refused. The stencil value is ignored.
    if ((count != 0) != (rects != nullptr) || count != 0 || !m_framebuffer || m_backBufferLocked)
        return D3DERR_INVALIDCALL;
    if ((flags & D3DCLEAR_ZBUFFER) && !m_depthBuffer)
        return D3DERR_INVALIDCALL;
    if (!makeContextCurrent())
        return D3DERR_DRIVERINTERNALERROR;
    bindTarget();
    GLbitfield mask = 0;
    if (flags & D3DCLEAR_TARGET) {
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        // The back buffer has no alpha (X8R8G8B8): it stays opaque.
        glClearColor(float((color >> 16) & 0xFF) / 255.0f, float((color >> 8) & 0xFF) / 255.0f,
                     float(color & 0xFF) / 255.0f, 1.0f);
        mask |= GL_COLOR_BUFFER_BIT;
    }
    if (flags & D3DCLEAR_ZBUFFER) {
        glDepthMask(GL_TRUE);
        // A z outside [0, 1] is clamped: 1.5 clears to 1.0.
        glClearDepth(std::clamp(double(z), 0.0, 1.0));
        mask |= GL_DEPTH_BUFFER_BIT;
    }
    // Scissoring off makes glClear cover the whole buffer. Flags with neither bit give a mask of
    // 0, and the call still succeeds.
    glDisable(GL_SCISSOR_TEST);
    glClear(mask);
    return D3D_OK;
}

HRESULT Device::BeginScene()
{
    if (const HRESULT failure = control().takeFailure(D3D9Call::BeginScene))
        return failure;
    // Nesting is refused. While the flag is set drawing is allowed, but Present, Reset and back
    // buffer locks are refused.
    if (m_inScene)
        return D3DERR_INVALIDCALL;
    m_inScene = true;
    return D3D_OK;
}

HRESULT Device::EndScene()
{
    if (!m_inScene)
        return D3DERR_INVALIDCALL;
    m_inScene = false;
    // Even if the context cannot be made current the scene still ends successfully.
    if (makeContextCurrent())
        glFlush();
    return D3D_OK;
}

HRESULT Device::SetTransform(D3DTRANSFORMSTATETYPE state, const D3DMATRIX* matrix)
{
    if (!matrix)
        return D3DERR_INVALIDCALL;
    // Only world, view and projection are kept; the matrix is copied.
    switch (state) {
    case D3DTS_WORLD: m_world = *matrix; return D3D_OK;
    case D3DTS_VIEW: m_view = *matrix; return D3D_OK;
    case D3DTS_PROJECTION: m_projection = *matrix; return D3D_OK;
    default: return D3DERR_INVALIDCALL;
    }
}

HRESULT Device::SetLight(uint32_t index, const D3DLIGHT9* light)
{
    // The index is bounded by the size of m_lights. Spot lights are accepted, but applyLighting
    // gives every light a 180-degree cutoff.
    if (!light || index >= m_lights.size())
        return D3DERR_INVALIDCALL;
    if (light->Type != D3DLIGHT_POINT && light->Type != D3DLIGHT_SPOT && light->Type != D3DLIGHT_DIRECTIONAL)
        return D3DERR_INVALIDCALL;
    m_lights[index] = *light;
    return D3D_OK;
}

HRESULT Device::LightEnable(uint32_t index, BOOL enable)
{
    if (index >= m_lights.size())
        return D3DERR_INVALIDCALL;
    m_lightEnabled[index] = enable != 0;
    return D3D_OK;
}

HRESULT Device::SetMaterial(const D3DMATERIAL9* material)
{
    if (!material)
        return D3DERR_INVALIDCALL;
    m_material = *material;
    return D3D_OK;
}

HRESULT Device::SetRenderState(D3DRENDERSTATETYPE state, uint32_t value)
{
    // The state value is used as an index, so any state beyond the table is refused. Cull mode and
    // Z enable are also recorded for tests.
    if (state >= m_renderStates.size())
        return D3DERR_INVALIDCALL;
    m_renderStates[state] = value;
    if (state == D3DRS_CULLMODE)
        control().lastCullMode = value;
    if (state == D3DRS_ZENABLE)
        control().lastZEnable = value;
    return D3D_OK;
}

HRESULT Device::SetTexture(uint32_t stage, IDirect3DTexture9* texture)
{
    // Only stage 0 exists. The pointer is stored without changing the texture's reference count,
    // and null unbinds it.
    if (stage != 0)
        return D3DERR_INVALIDCALL;
    m_texture = static_cast<Texture*>(texture);
    return D3D_OK;
}

HRESULT Device::SetTextureStageState(uint32_t stage, D3DTEXTURESTAGESTATETYPE type, uint32_t value)
{
    // Stage 0 only; the type is used as an index into the table.
    if (stage != 0 || type >= m_stageStates.size())
        return D3DERR_INVALIDCALL;
    m_stageStates[type] = value;
    return D3D_OK;
}

HRESULT Device::SetSamplerState(uint32_t sampler, D3DSAMPLERSTATETYPE type, uint32_t value)
{
    // Sampler 0 only.
    if (sampler != 0 || type >= m_samplerStates.size())
        return D3DERR_INVALIDCALL;
    m_samplerStates[type] = value;
    return D3D_OK;
}

HRESULT Device::SetStreamSource(uint32_t stream, IDirect3DVertexBuffer9* buffer, uint32_t offset, uint32_t stride)
{
    // Stream 0 only. The offset and stride are checked only when drawing, in prepareDraw.
    if (stream != 0)
        return D3DERR_INVALIDCALL;
    m_stream = static_cast<VertexBuffer*>(buffer);
    m_streamOffset = offset;
    m_streamStride = stride;
    return D3D_OK;
}

HRESULT Device::SetIndices(IDirect3DIndexBuffer9* buffer)
{
    // No checks: null unbinds, and an indexed draw without indices is refused.
    m_indices = static_cast<IndexBuffer*>(buffer);
    return D3D_OK;
}

HRESULT Device::SetFVF(uint32_t fvf)
{
    // An FVF without a position is refused. 0 is accepted, but every draw then fails because
    // fvfSize(0) is 0.
    if (fvf != 0 && fvfSize(fvf) == 0)
        return D3DERR_INVALIDCALL;
    m_fvf = fvf;
    return D3D_OK;
}

void Device::applyTexture()
{
    const uint32_t op = m_stageStates[D3DTSS_COLOROP];
    // The low four bits select the argument; modifier flags above them are dropped.
    const uint32_t arg1 = m_stageStates[D3DTSS_COLORARG1] & 0xF;
    const uint32_t arg2 = m_stageStates[D3DTSS_COLORARG2] & 0xF;
    // The texture is used only when the operation reads a texture argument. The default MODULATE
    // of TEXTURE and CURRENT samples it; SELECTARG2 with arg2 CURRENT does not.
    const bool sampled = m_texture && op != D3DTOP_DISABLE &&
                         ((op != D3DTOP_SELECTARG2 && arg1 == D3DTA_TEXTURE) ||
                          (op != D3DTOP_SELECTARG1 && arg2 == D3DTA_TEXTURE));
    if (!sampled) {
        glDisable(GL_TEXTURE_2D);
        glDisable(GL_TEXTURE_GEN_S);
        glDisable(GL_TEXTURE_GEN_T);
        return;
    }
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, m_texture->glName());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, toGlAddress(m_samplerStates[D3DSAMP_ADDRESSU]));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, toGlAddress(m_samplerStates[D3DSAMP_ADDRESSV]));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER,
                    m_samplerStates[D3DSAMP_MAGFILTER] == D3DTEXF_LINEAR ? GL_LINEAR : GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER,
                    m_samplerStates[D3DSAMP_MINFILTER] == D3DTEXF_LINEAR ? GL_LINEAR : GL_NEAREST);
    // The texture alone, or the texture times the lit (or white) vertex colour.
    const bool textureOnly = (op == D3DTOP_SELECTARG1 && arg1 == D3DTA_TEXTURE) ||
                             (op == D3DTOP_SELECTARG2 && arg2 == D3DTA_TEXTURE);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, textureOnly ? GL_REPLACE : GL_MODULATE);
    // The high 16 bits of the coordinate index choose generation. For a sphere map OpenGL computes
    // the coordinates and the vertex's own are not used.
    if ((m_stageStates[D3DTSS_TEXCOORDINDEX] & 0xFFFF0000u) == D3DTSS_TCI_SPHEREMAP) {
        glTexGeni(GL_S, GL_TEXTURE_GEN_MODE, GL_SPHERE_MAP);
        glTexGeni(GL_T, GL_TEXTURE_GEN_MODE, GL_SPHERE_MAP);
        glEnable(GL_TEXTURE_GEN_S);
        glEnable(GL_TEXTURE_GEN_T);
    } else {
        glDisable(GL_TEXTURE_GEN_S);
        glDisable(GL_TEXTURE_GEN_T);
    }
}

void Device::applyLighting()
{
    // Lighting needs both the state and vertex normals. Without either, vertices without colours
    // are drawn white.
    if (!m_renderStates[D3DRS_LIGHTING] || !(m_fvf & D3DFVF_NORMAL)) {
        glDisable(GL_LIGHTING);
        glDisable(GL_NORMALIZE);
        // Without lighting a vertex without colour is white.
        glColor4f(1, 1, 1, 1);
        return;
    }
    glEnable(GL_LIGHTING);
    const uint32_t a = m_renderStates[D3DRS_AMBIENT];
    // D3DRS_AMBIENT is ARGB: 0xFF404040 gives 64/255 (about 0.251) for red, green and blue, and 1
    // for alpha.
    const GLfloat ambient[4] = {float((a >> 16) & 0xFF) / 255.0f, float((a >> 8) & 0xFF) / 255.0f,
                                float(a & 0xFF) / 255.0f, float(a >> 24) / 255.0f};
    glLightModelfv(GL_LIGHT_MODEL_AMBIENT, ambient);
    glLightModeli(GL_LIGHT_MODEL_LOCAL_VIEWER, m_renderStates[D3DRS_LOCALVIEWER] ? 1 : 0);
    const bool specular = m_renderStates[D3DRS_SPECULARENABLE] != 0;
    // Specular light is added after texturing, as Direct3D does.
    glLightModeli(GL_LIGHT_MODEL_COLOR_CONTROL, GL_SEPARATE_SPECULAR_COLOR);
    if (m_renderStates[D3DRS_NORMALIZENORMALS])
        glEnable(GL_NORMALIZE);
    else
        glDisable(GL_NORMALIZE);
    setMaterialColor(GL_DIFFUSE, m_material.Diffuse);
    setMaterialColor(GL_AMBIENT, m_material.Ambient);
    // With specular off the material's specular colour is zero, so lights add no highlight.
    setMaterialColor(GL_SPECULAR, specular ? m_material.Specular : D3DCOLORVALUE());
    setMaterialColor(GL_EMISSION, m_material.Emissive);
    // OpenGL accepts shininess in [0, 128] only: a power of 200 becomes 128.
    glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, std::clamp(m_material.Power, 0.0f, 128.0f));
    // Light positions are given in world space: transformed by the view alone.
    glMatrixMode(GL_MODELVIEW);
    glLoadMatrixf(m_view.m);
    for (size_t i = 0; i < m_lights.size(); ++i) {
        const GLenum light = GLenum(GL_LIGHT0 + i);
        if (!m_lightEnabled[i]) {
            glDisable(light);
            continue;
        }
        const D3DLIGHT9& l = m_lights[i];
        glEnable(light);
        setColor(light, GL_DIFFUSE, l.Diffuse);
        setColor(light, GL_SPECULAR, l.Specular);
        setColor(light, GL_AMBIENT, l.Ambient);
        if (l.Type == D3DLIGHT_DIRECTIONAL) {
            // Direct3D gives the direction the light travels, while OpenGL's w = 0 position points
            // toward the light, so the vector is negated.
            const GLfloat direction[4] = {-l.Direction.x, -l.Direction.y, -l.Direction.z, 0};
            glLightfv(light, GL_POSITION, direction);
        } else {
            const GLfloat position[4] = {l.Position.x, l.Position.y, l.Position.z, 1};
            glLightfv(light, GL_POSITION, position);
        }
        glLightf(light, GL_CONSTANT_ATTENUATION, l.Attenuation0);
        glLightf(light, GL_LINEAR_ATTENUATION, l.Attenuation1);
        glLightf(light, GL_QUADRATIC_ATTENUATION, l.Attenuation2);
        // Every light gets a 180-degree cutoff, so none is restricted to a cone.
        glLightf(light, GL_SPOT_CUTOFF, 180.0f);
    }
}

// Any unmet condition returns false, which callers turn into D3DERR_INVALIDCALL. On success the
// target, matrices, states and vertex arrays are bound, and the caller issues the draw.
bool Device::prepareDraw(uint64_t first, uint64_t count)
{
    const uint32_t size = fvfSize(m_fvf);
    if (!m_inScene || !m_stream || m_stream->isLocked() || size == 0 || m_streamStride < size || count == 0 ||
        !m_framebuffer || m_backBufferLocked)
        return false;
    // Every vertex read lies inside the stream's buffer.
    if (m_streamOffset + (first + count - 1) * m_streamStride + size > m_stream->length())
        return false;
    if (!makeContextCurrent())
        return false;
    bindTarget();

    // Direct3D's clip space to OpenGL's: half a pixel right and down (pixel centres on whole
    // coordinates), y mirrored (row 0 on top), z from [0, w] to [-w, w].
    const float w = float(m_width), h = float(m_height);
    // The matrix is column-major, so its last column is the translation. x gains wc/w, which at a
    // width of 640 is 1/640 in device coordinates, half of a pixel's 2/640. z becomes 2z - wc.
    const GLfloat adjust[16] = {1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 2, 0, 1.0f / w, 1.0f / h, -1, 1};
    glMatrixMode(GL_PROJECTION);
    glLoadMatrixf(adjust);
    // The adjustment multiplies on the left, so it applies after Direct3D's projection.
    glMultMatrixf(m_projection.m);
    // Must come before the world matrix is applied: applyLighting sets light positions under the
    // view alone and leaves the model-view matrix in that state.
    applyLighting();
    glMatrixMode(GL_MODELVIEW);
    glLoadMatrixf(m_view.m);
    // Direct3D's row-vector matrices, loaded as stored, act as their own transposes. View times
    // world here therefore applies world first, as Direct3D does.
    glMultMatrixf(m_world.m);

    // Depth testing needs both the state and a depth buffer. The depth write mask follows its own
    // state either way.
    if (m_renderStates[D3DRS_ZENABLE] && m_depthBuffer) {
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(toGlCompare(m_renderStates[D3DRS_ZFUNC]));
    } else {
        glDisable(GL_DEPTH_TEST);
    }
    glDepthMask(m_renderStates[D3DRS_ZWRITEENABLE] ? GL_TRUE : GL_FALSE);
    // With y mirrored, Direct3D's clockwise (on screen) is OpenGL's counter-clockwise, its front.
    const uint32_t cull = m_renderStates[D3DRS_CULLMODE];
    if (cull == D3DCULL_NONE) {
        glDisable(GL_CULL_FACE);
    } else {
        glEnable(GL_CULL_FACE);
        glFrontFace(GL_CCW);
        glCullFace(cull == D3DCULL_CW ? GL_FRONT : GL_BACK);
    }
    // Alpha writes are masked so that the X8R8G8B8 back buffer stays opaque; blending and alpha
    // testing are off.
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_FALSE);
    glDisable(GL_BLEND);
    glDisable(GL_ALPHA_TEST);
    glShadeModel(GL_SMOOTH);
    applyTexture();

    // With the buffer bound, the array pointers are byte offsets into it. Example with a stride of
    // 36: the normal is at offset + 12, the colour at + 24 and the first coordinate set at + 28.
    glBindBuffer(GL_ARRAY_BUFFER, m_stream->glName());
    const auto at = [&](uint32_t offset) {
        return reinterpret_cast<const void*>(uintptr_t(m_streamOffset + offset));
    };
    const GLsizei stride = GLsizei(m_streamStride);
    glEnableClientState(GL_VERTEX_ARRAY);
    glVertexPointer(3, GL_FLOAT, stride, at(0));
    uint32_t offset = 12;
    if (m_fvf & D3DFVF_NORMAL) {
        glEnableClientState(GL_NORMAL_ARRAY);
        glNormalPointer(GL_FLOAT, stride, at(offset));
        offset += 12;
    } else {
        glDisableClientState(GL_NORMAL_ARRAY);
    }
    if (m_fvf & D3DFVF_DIFFUSE) {
        glEnableClientState(GL_COLOR_ARRAY);
        // GL_BGRA as the size reads a D3DCOLOR's bytes in memory order, blue first.
        glColorPointer(GL_BGRA, GL_UNSIGNED_BYTE, stride, at(offset));
        offset += 4;
    } else {
        glDisableClientState(GL_COLOR_ARRAY);
    }
    // The low 16 bits pick the coordinate set. Set 1 of two lies 8 bytes past set 0. A set the
    // vertices lack leaves the constant coordinate (0, 0).
    const uint32_t coordinateSet = m_stageStates[D3DTSS_TEXCOORDINDEX] & 0xFFFF;
    if ((m_fvf & D3DFVF_TEXCOUNT_MASK) >> 8 > coordinateSet) {
        glEnableClientState(GL_TEXTURE_COORD_ARRAY);
        glTexCoordPointer(2, GL_FLOAT, stride, at(offset + 8 * coordinateSet));
    } else {
        glDisableClientState(GL_TEXTURE_COORD_ARRAY);
        glTexCoord2f(0, 0);
    }
    return true;
}

HRESULT Device::DrawPrimitive(D3DPRIMITIVETYPE type, uint32_t startVertex, uint32_t primitiveCount)
{
    if (const HRESULT failure = control().takeFailure(D3D9Call::DrawPrimitive))
        return failure;
    const uint64_t count = vertexCount(type, primitiveCount);
    if (count == 0 || !prepareDraw(startVertex, count))
        return D3DERR_INVALIDCALL;
    // Unbinding afterwards keeps the buffer from staying bound for later OpenGL calls.
    glDrawArrays(toGlPrimitive(type), GLint(startVertex), GLsizei(count));
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    ++control().drawCalls;
    return D3D_OK;
}

HRESULT Device::DrawIndexedPrimitive(D3DPRIMITIVETYPE type, int32_t baseVertex, uint32_t minIndex,
                                     uint32_t numVertices, uint32_t startIndex, uint32_t primitiveCount)
{
    if (const HRESULT failure = control().takeFailure(D3D9Call::DrawIndexedPrimitive))
        return failure;
    const uint64_t count = vertexCount(type, primitiveCount);
    uint32_t largest = 0;
    // The largest index read must lie below minIndex + numVertices. Example: minIndex 0, 4
    // vertices and indices {0, 1, 2, 2, 1, 3} give 3 < 4. A negative base vertex is refused.
    if (count == 0 || !m_indices || m_indices->isLocked() || baseVertex < 0 || numVertices == 0 ||
        !m_indices->maxIndex(startIndex, uint32_t(count), largest) || largest >= uint64_t(minIndex) + numVertices)
        return D3DERR_INVALIDCALL;
    // Vertices [base + minIndex, base + minIndex + numVertices) must lie in the stream.
    if (!prepareDraw(uint64_t(baseVertex) + minIndex, numVertices))
        return D3DERR_INVALIDCALL;
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_indices->glName());
    // Indices are two bytes each, so the start is startIndex * 2 bytes. OpenGL adds baseVertex to
    // each index it reads.
    glDrawElementsBaseVertex(toGlPrimitive(type), GLsizei(count), GL_UNSIGNED_SHORT,
                             reinterpret_cast<const void*>(uintptr_t(startIndex) * 2), baseVertex);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    ++control().drawCalls;
    return D3D_OK;
}

} // namespace platform::d3d9impl
