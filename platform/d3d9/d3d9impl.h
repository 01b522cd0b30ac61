#pragma once
// Inside the Direct3D 9 library: the objects behind the interfaces of platform/d3d9/d3d9.h.
//
// Rendering goes to OpenGL (a compatibility context on EGL, surfaceless Mesa where there is no
// display) but follows Direct3D 9's rules, which differ from OpenGL's:
//   - pixel centres lie on whole screen coordinates (OpenGL: at +0.5), so clip space is shifted
//     by half a pixel before OpenGL rasterises;
//   - clip z runs from 0 to w (OpenGL: -w to w): z_gl = 2 z - w;
//   - the back buffer's row 0 is the top row: clip y is mirrored, so that OpenGL's row 0 (bottom)
//     holds it and a read-back yields rows top first;
//   - default states: z test LESSEQUAL, point sampling, culling of counter-clockwise triangles;
//   - the back buffer can be locked for reading and writing;
//   - a Reset fails while resources of the default pool or references to the back buffer live.
// Matrices reach OpenGL unchanged: Direct3D's row-vector storage is OpenGL's column-major one.

#include "platform/d3d9/d3d9.h"
#include "platform/d3d9/d3d9control.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform::d3d9impl {

D3D9Control& control();

// The process's OpenGL context (one for every device; GUI thread only). Made current by every call
// that touches OpenGL; false when no context can be had (no graphics stack).
bool makeContextCurrent();

// Bytes per pixel of a texture format in its locked layout; 0 for a format textures cannot have.
uint32_t bytesPerPixel(D3DFORMAT format);
// Row pitch of a locked surface: whole rows padded to 4 bytes.
uint32_t lockPitch(D3DFORMAT format, uint32_t width);

// Counts itself in the control's live objects.
class Counted
{
public:
    Counted() { ++control().liveObjects; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    virtual ~Counted() { --control().liveObjects; }
};

class Device;
class Texture;

// Level 0 of a texture, or the back buffer of a device. Its references are those of its container.
class Surface final : public IDirect3DSurface9
{
public:
    Surface(Texture* texture, Device* device) : m_texture(texture), m_device(device) {}
    uint32_t AddRef() override;
    uint32_t Release() override;
    HRESULT LockRect(D3DLOCKED_RECT* locked, const RECT* rect, uint32_t flags) override;
    HRESULT UnlockRect() override;

private:
    Texture* m_texture; // null for the back buffer
    Device* m_device;
};

class Texture final : public IDirect3DTexture9, public Counted
{
public:
    Texture(Device* device, uint32_t width, uint32_t height, D3DFORMAT format, D3DPOOL pool, uint32_t glName);
    ~Texture() override;
    uint32_t AddRef() override { return ++m_refs; }
    uint32_t Release() override;
    HRESULT GetSurfaceLevel(uint32_t level, IDirect3DSurface9** surface) override;

    HRESULT lock(D3DLOCKED_RECT* locked, const RECT* rect, uint32_t flags);
    HRESULT unlock();
    uint32_t glName() const { return m_glName; }
    D3DPOOL pool() const { return m_pool; }

private:
    Device* m_device; // referenced
    uint32_t m_refs = 1;
    uint32_t m_width, m_height;
    D3DFORMAT m_format;
    D3DPOOL m_pool;
    uint32_t m_glName;
    uint32_t m_pitch;
    std::vector<uint8_t> m_staging;   // the locked layout
    std::vector<uint8_t> m_converted; // YUY2 and R5G6B5 as BGRA for the upload
    bool m_locked = false;
    bool m_readOnly = false;
    Surface m_level0;
};

// A vertex or index buffer: memory the caller writes between Lock and Unlock, uploaded at Unlock.
class Buffer : public Counted
{
public:
    Buffer(Device* device, uint32_t length, D3DPOOL pool, uint32_t glTarget);
    ~Buffer() override;
    uint32_t addRef() { return ++m_refs; }
    uint32_t release();
    HRESULT lock(uint32_t offset, uint32_t size, void** data);
    HRESULT unlock();
    uint32_t length() const { return uint32_t(m_data.size()); }
    uint32_t glName() const { return m_glName; }
    const std::vector<uint8_t>& data() const { return m_data; }
    bool isLocked() const { return m_locked; }

protected:
    Device* m_device; // referenced

private:
    uint32_t m_refs = 1;
    D3DPOOL m_pool;
    uint32_t m_glTarget;
    uint32_t m_glName = 0;
    std::vector<uint8_t> m_data;
    bool m_locked = false;
};

class VertexBuffer final : public IDirect3DVertexBuffer9, public Buffer
{
public:
    using Buffer::Buffer;
    uint32_t AddRef() override { return addRef(); }
    uint32_t Release() override { return release(); }
    HRESULT Lock(uint32_t offset, uint32_t size, void** data, uint32_t) override { return lock(offset, size, data); }
    HRESULT Unlock() override { return unlock(); }
};

class IndexBuffer final : public IDirect3DIndexBuffer9, public Buffer
{
public:
    using Buffer::Buffer;
    uint32_t AddRef() override { return addRef(); }
    uint32_t Release() override { return release(); }
    HRESULT Lock(uint32_t offset, uint32_t size, void** data, uint32_t) override { return lock(offset, size, data); }
    HRESULT Unlock() override;
    // The largest index of the 16-bit indices from startIndex on, count of them; false when they
    // lie outside the buffer.
    bool maxIndex(uint32_t startIndex, uint32_t count, uint32_t& largest) const;
};

class Device final : public IDirect3DDevice9, public Counted
{
public:
    Device(IDirect3D9* parent, const D3DCAPS9& caps);
    ~Device() override;
    // The back buffer and its depth buffer for the parameters (BackBufferFormat filled in).
    HRESULT createBackBuffer(D3DPRESENT_PARAMETERS& parameters);

    uint32_t AddRef() override { return ++m_refs; }
    uint32_t Release() override;
    HRESULT TestCooperativeLevel() override;
    HRESULT GetDeviceCaps(D3DCAPS9* caps) override;
    HRESULT Reset(D3DPRESENT_PARAMETERS* parameters) override;
    HRESULT Present(const RECT* source, const RECT* dest, HWND destWindow, const void* dirtyRegion) override;
    HRESULT GetBackBuffer(uint32_t swapChain, uint32_t index, D3DBACKBUFFER_TYPE type,
                          IDirect3DSurface9** surface) override;
    HRESULT CreateTexture(uint32_t width, uint32_t height, uint32_t levels, uint32_t usage, D3DFORMAT format,
                          D3DPOOL pool, IDirect3DTexture9** texture, void* sharedHandle) override;
    HRESULT CreateVertexBuffer(uint32_t length, uint32_t usage, uint32_t fvf, D3DPOOL pool,
                               IDirect3DVertexBuffer9** buffer, void* sharedHandle) override;
    HRESULT CreateIndexBuffer(uint32_t length, uint32_t usage, D3DFORMAT format, D3DPOOL pool,
                              IDirect3DIndexBuffer9** buffer, void* sharedHandle) override;
    HRESULT Clear(uint32_t count, const D3DRECT* rects, uint32_t flags, D3DCOLOR color, float z,
                  uint32_t stencil) override;
    HRESULT BeginScene() override;
    HRESULT EndScene() override;
    HRESULT SetTransform(D3DTRANSFORMSTATETYPE state, const D3DMATRIX* matrix) override;
    HRESULT SetLight(uint32_t index, const D3DLIGHT9* light) override;
    HRESULT LightEnable(uint32_t index, BOOL enable) override;
    HRESULT SetMaterial(const D3DMATERIAL9* material) override;
    HRESULT SetRenderState(D3DRENDERSTATETYPE state, uint32_t value) override;
    HRESULT SetTexture(uint32_t stage, IDirect3DTexture9* texture) override;
    HRESULT SetTextureStageState(uint32_t stage, D3DTEXTURESTAGESTATETYPE type, uint32_t value) override;
    HRESULT SetSamplerState(uint32_t sampler, D3DSAMPLERSTATETYPE type, uint32_t value) override;
    HRESULT SetStreamSource(uint32_t stream, IDirect3DVertexBuffer9* buffer, uint32_t offset,
                            uint32_t stride) override;
    HRESULT SetIndices(IDirect3DIndexBuffer9* buffer) override;
    HRESULT SetFVF(uint32_t fvf) override;
    HRESULT DrawPrimitive(D3DPRIMITIVETYPE type, uint32_t startVertex, uint32_t primitiveCount) override;
    HRESULT DrawIndexedPrimitive(D3DPRIMITIVETYPE type, int32_t baseVertex, uint32_t minIndex, uint32_t numVertices,
                                 uint32_t startIndex, uint32_t primitiveCount) override;

    // Resources of the default pool count here while they live: a Reset needs none.
    void addDefaultPoolResource(int delta) { m_defaultPoolResources += delta; }
    // The back buffer surface's references (its own, beside the device's).
    uint32_t addBackBufferRef();
    uint32_t releaseBackBufferRef();
    HRESULT lockBackBuffer(D3DLOCKED_RECT* locked, const RECT* rect, uint32_t flags);
    HRESULT unlockBackBuffer();
    // A resource that goes is unbound.
    void forget(const void* resource);

private:
    void setDefaultStates();
    void releaseBackBuffer();
    void bindTarget();
    // Applies the states, transforms and stream to OpenGL for a draw of vertices [first, first +
    // count) of the stream; false (D3DERR_INVALIDCALL) when the stream cannot deliver them.
    bool prepareDraw(uint64_t first, uint64_t count);
    void applyTexture();
    void applyLighting();

    IDirect3D9* m_parent; // referenced
    uint32_t m_refs = 1;
    D3DCAPS9 m_caps;
    D3DPRESENT_PARAMETERS m_parameters;
    uint32_t m_framebuffer = 0, m_colorTexture = 0, m_depthBuffer = 0;
    uint32_t m_width = 0, m_height = 0;
    int m_defaultPoolResources = 0;
    uint32_t m_backBufferRefs = 0;
    Surface m_backBuffer;
    std::vector<uint8_t> m_backBufferStaging;
    bool m_backBufferLocked = false;
    bool m_backBufferReadOnly = false;
    bool m_inScene = false;

    std::array<uint32_t, 256> m_renderStates{};
    std::array<uint32_t, 33> m_stageStates{};
    std::array<uint32_t, 14> m_samplerStates{};
    D3DMATRIX m_world, m_view, m_projection;
    std::array<D3DLIGHT9, 8> m_lights{};
    std::array<bool, 8> m_lightEnabled{};
    D3DMATERIAL9 m_material;
    // Bound resources, not referenced (they reference the device): a resource unbinds itself
    // when it goes (forget).
    Texture* m_texture = nullptr;
    VertexBuffer* m_stream = nullptr;
    uint32_t m_streamOffset = 0, m_streamStride = 0;
    IndexBuffer* m_indices = nullptr;
    uint32_t m_fvf = 0;
};

} // namespace platform::d3d9impl
