// The Direct3D 9 library through its interfaces alone: Direct3D 9's rules where they differ from
// OpenGL's (pixel centres, clip z, the default z test), the refused reset, and calls that would
// reach outside a buffer.
#include "platform/d3d9/d3d9.h"
#include "platform/d3d9/d3d9control.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace platform;

struct Library
{
    PFN_Direct3DCreate9 create = nullptr;
    D3D9Control* control = nullptr;
};

const Library& library()
{
    static const Library lib = [] {
        Library l;
        const std::string path = std::string(ZEL_D3D9_LIBRARY_DIR) + "/" + kD3D9LibraryName;
        if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            l.create = reinterpret_cast<PFN_Direct3DCreate9>(dlsym(handle, kD3D9EntryPoint));
            if (auto get = reinterpret_cast<PFN_Kg2dD3D9Control>(dlsym(handle, kD3D9ControlEntryPoint)))
                l.control = get();
        }
        return l;
    }();
    return lib;
}

// A window that keeps the last presented frame.
class FrameWindow : public D3D9Window
{
public:
    uint8_t* frameBuffer(int width, int height, int* pitch) override
    {
        w = width;
        h = height;
        pixels.assign(size_t(width) * size_t(height), 0);
        *pitch = width * 4;
        return reinterpret_cast<uint8_t*>(pixels.data());
    }
    void showFrame() override { ++shown; }
    uint32_t at(int x, int y) const { return pixels[size_t(y * w + x)] & 0xFFFFFFu; }

    std::vector<uint32_t> pixels;
    int w = 0, h = 0, shown = 0;
};

struct Vertex
{
    float x, y, z;
};

class D3D9Library : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!library().create)
            GTEST_SKIP() << "the Direct3D 9 library is not built";
        library().control->reset();
        d3d = library().create(D3D_SDK_VERSION);
        ASSERT_NE(d3d, nullptr);
        parameters.BackBufferWidth = 8;
        parameters.BackBufferHeight = 8;
        parameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
        parameters.hDeviceWindow = &window;
        parameters.Windowed = 1;
        parameters.EnableAutoDepthStencil = 1;
        parameters.AutoDepthStencilFormat = D3DFMT_D16;
        parameters.Flags = D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
        ASSERT_EQ(d3d->CreateDevice(0, D3DDEVTYPE_HAL, &window, D3DCREATE_HARDWARE_VERTEXPROCESSING, &parameters, &device),
                  D3D_OK);
        EXPECT_EQ(parameters.BackBufferFormat, D3DFMT_X8R8G8B8);
    }
    void TearDown() override
    {
        if (buffer)
            buffer->Release();
        if (device)
            device->Release();
        if (d3d)
            d3d->Release();
        EXPECT_EQ(library().control->liveObjects, 0u);
    }

    // A vertex buffer of positions only (FVF XYZ), bound as stream 0.
    void setVertices(const std::vector<Vertex>& vertices)
    {
        if (buffer)
            buffer->Release();
        const uint32_t bytes = uint32_t(vertices.size() * 12);
        ASSERT_EQ(device->CreateVertexBuffer(bytes, 0, D3DFVF_XYZ, D3DPOOL_MANAGED, &buffer, nullptr), D3D_OK);
        void* data = nullptr;
        ASSERT_EQ(buffer->Lock(0, 0, &data, 0), D3D_OK);
        std::memcpy(data, vertices.data(), bytes);
        ASSERT_EQ(buffer->Unlock(), D3D_OK);
        device->SetStreamSource(0, buffer, 0, 12);
        device->SetFVF(D3DFVF_XYZ);
        device->SetRenderState(D3DRS_LIGHTING, 0);
        device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    }
    void setProjection(const float (&m)[16])
    {
        D3DMATRIX matrix;
        std::memcpy(matrix.m, m, sizeof m);
        device->SetTransform(D3DTS_PROJECTION, &matrix);
    }
    void drawAndPresent(uint32_t triangles)
    {
        ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF000000u, 1.0f, 0), D3D_OK);
        ASSERT_EQ(device->BeginScene(), D3D_OK);
        ASSERT_EQ(device->DrawPrimitive(D3DPT_TRIANGLELIST, 0, triangles), D3D_OK);
        ASSERT_EQ(device->EndScene(), D3D_OK);
        ASSERT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK);
    }

    FrameWindow window;
    IDirect3D9* d3d = nullptr;
    IDirect3DDevice9* device = nullptr;
    IDirect3DVertexBuffer9* buffer = nullptr;
    D3DPRESENT_PARAMETERS parameters;
};

TEST_F(D3D9Library, PixelCentresLieOnWholeCoordinatesAndRowZeroIsOnTop)
{
    // Identity transforms: clip space is the screen (x_ndc = x / 4 - 1, y_ndc = 1 - y / 4 on the
    // 8 x 8 buffer). A square over screen x and y in [-0.5, 1.5): with Direct3D 9's pixel centres on
    // whole coordinates it covers pixels 0 and 1 of rows 0 and 1; OpenGL's centres at +0.5 would
    // give pixel 0 alone.
    const float l = -0.5f / 4 - 1, r = 1.5f / 4 - 1, t = 1 + 0.5f / 4, b = 1 - 1.5f / 4;
    setVertices({{l, t, 0.5f}, {r, t, 0.5f}, {l, b, 0.5f}, {r, t, 0.5f}, {r, b, 0.5f}, {l, b, 0.5f}});
    drawAndPresent(2);
    EXPECT_EQ(window.shown, 1);
    // Untextured, unlit: white.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(window.at(x, y), (x < 2 && y < 2) ? 0xFFFFFFu : 0u) << x << "," << y;
}

TEST_F(D3D9Library, ClipZRunsFromZeroToOneAndTheZTestIsLessOrEqual)
{
    // Three full-screen triangles: at z = 1 (on the far plane, passes LESSEQUAL against the
    // cleared 1.0), at z = -0.25 (in front of the near plane: clipped away), and the default
    // z test keeps the first.
    struct Case
    {
        float z;
        bool visible;
    };
    for (const Case c : {Case{1.0f, true}, Case{0.0f, true}, Case{-0.25f, false}, Case{1.25f, false}}) {
        setVertices({{-1, 1, c.z}, {3, 1, c.z}, {-1, -3, c.z}});
        drawAndPresent(1);
        EXPECT_EQ(window.at(4, 4), c.visible ? 0xFFFFFFu : 0u) << "z " << c.z;
    }
}

TEST_F(D3D9Library, ResetWaitsForDefaultPoolObjectsAndBackBufferReferences)
{
    IDirect3DVertexBuffer9* inDefaultPool = nullptr;
    ASSERT_EQ(device->CreateVertexBuffer(80, 0, 0x102, D3DPOOL_DEFAULT, &inDefaultPool, nullptr), D3D_OK);
    EXPECT_EQ(device->Reset(&parameters), D3DERR_INVALIDCALL);
    inDefaultPool->Release();
    IDirect3DSurface9* back = nullptr;
    ASSERT_EQ(device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back), D3D_OK);
    EXPECT_EQ(device->Reset(&parameters), D3DERR_INVALIDCALL);
    back->Release();
    // Managed objects survive a reset.
    IDirect3DTexture9* managed = nullptr;
    ASSERT_EQ(device->CreateTexture(4, 4, 1, 0, D3DFMT_L8, D3DPOOL_MANAGED, &managed, nullptr), D3D_OK);
    parameters.BackBufferWidth = 12;
    EXPECT_EQ(device->Reset(&parameters), D3D_OK);
    managed->Release();
}

TEST_F(D3D9Library, CallsThatWouldReachOutsideABufferAreRefused)
{
    setVertices({{-1, 1, 0.5f}, {1, 1, 0.5f}, {-1, -1, 0.5f}});
    ASSERT_EQ(device->BeginScene(), D3D_OK);
    EXPECT_EQ(device->DrawPrimitive(D3DPT_TRIANGLELIST, 1, 1), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->DrawPrimitive(D3DPT_TRIANGLELIST, 0, 2), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->DrawPrimitive(D3DPT_TRIANGLELIST, 0xFFFFFFFFu, 0x7FFFFFFFu), D3DERR_INVALIDCALL);
    // Indices naming vertices beyond those declared, or beyond the index buffer.
    IDirect3DIndexBuffer9* indices = nullptr;
    ASSERT_EQ(device->CreateIndexBuffer(6, 0, D3DFMT_INDEX16, D3DPOOL_MANAGED, &indices, nullptr), D3D_OK);
    void* data = nullptr;
    ASSERT_EQ(indices->Lock(0, 0, &data, 0), D3D_OK);
    const uint8_t values[6] = {0, 0, 1, 0, 7, 0}; // 0, 1, 7 little-endian
    std::memcpy(data, values, 6);
    ASSERT_EQ(indices->Unlock(), D3D_OK);
    device->SetIndices(indices);
    EXPECT_EQ(device->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, 3, 0, 1), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, 8, 0, 1), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, 3, 1, 1), D3DERR_INVALIDCALL);
    // A present within the scene, a lock beyond the buffer.
    EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->EndScene(), D3D_OK);
    EXPECT_EQ(buffer->Lock(30, 8, &data, 0), D3DERR_INVALIDCALL);
    EXPECT_EQ(buffer->Lock(40, 0, &data, 0), D3DERR_INVALIDCALL);
    indices->Release();
}

} // namespace
