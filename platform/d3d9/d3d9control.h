#pragma once
// The test control of the Direct3D 9 library (libkg2d_d3d9.so): what a test injects (a missing
// hardware device, capabilities, refused formats, lost and not-reset devices, failing calls) and
// what it reads back (resets, creations, the parameters of the last calls). The library exports
// Kg2dD3D9Control, which returns its one instance; a program never uses it.

#include "platform/d3d9/d3d9.h"

#include <array>
#include <cstdint>

namespace platform {

// The calls whose next invocation(s) a test can make fail.
enum class D3D9Call : uint32_t {
    Create9,            // Direct3DCreate9 returns null
    AdapterMonitor,     // GetAdapterMonitor returns 0
    AdapterDisplayMode, // GetAdapterDisplayMode
    GetDeviceCaps,
    GetBackBuffer,
    CreateTexture,
    GetSurfaceLevel,
    LockRect,
    UnlockRect,
    CreateVertexBuffer,
    CreateIndexBuffer,
    BufferLock,   // Lock of a vertex or index buffer
    BufferUnlock, // Unlock of a vertex or index buffer
    Clear,
    BeginScene,
    DrawPrimitive,
    DrawIndexedPrimitive,
    Present,
    Reset,
    Count
};

struct D3D9Control
{
    // --- injected ---
    // CreateDevice with D3DCREATE_HARDWARE_VERTEXPROCESSING fails (D3DERR_NOTAVAILABLE).
    bool noHardwareVertexProcessing = false;
    // Every CreateDevice fails (D3DERR_NOTAVAILABLE).
    bool noDevice = false;
    // Reported by GetDeviceCaps.
    uint32_t textureCaps = D3DPTEXTURECAPS_PERSPECTIVE;
    uint32_t caps2 = D3DCAPS2_DYNAMICTEXTURES;
    // Texture formats CheckDeviceFormat refuses (D3DFMT_UNKNOWN entries are unused).
    std::array<D3DFORMAT, 8> refusedFormats{};
    // What TestCooperativeLevel reports for every device: 0, D3DERR_DEVICELOST or
    // D3DERR_DEVICENOTRESET. A successful Reset turns DEVICENOTRESET into 0; while DEVICELOST,
    // Reset and Present fail with it.
    HRESULT cooperativeLevel = D3D_OK;
    // Per call: after `failSkip` more successful invocations, the error its next `failCount`
    // invocations return.
    std::array<HRESULT, size_t(D3D9Call::Count)> failCode{};
    std::array<uint32_t, size_t(D3D9Call::Count)> failCount{};
    std::array<uint32_t, size_t(D3D9Call::Count)> failSkip{};

    // --- observed ---
    uint32_t devicesCreated = 0;
    uint32_t lastBehaviorFlags = 0;
    uint32_t resets = 0;
    uint32_t lastPresentationInterval = 0;
    uint32_t vertexBuffersCreated = 0;
    uint32_t indexBuffersCreated = 0;
    uint32_t texturesCreated = 0;
    uint32_t lastTextureUsage = 0;
    D3DPOOL lastTexturePool = D3DPOOL_DEFAULT;
    uint32_t lastCheckUsage = 0;
    uint32_t presents = 0;
    uint32_t drawCalls = 0;
    uint32_t lastCullMode = 0;
    uint32_t lastZEnable = 0;
    uint32_t liveObjects = 0; // interfaces not yet released, of every kind

    void failNext(D3D9Call call, HRESULT code, uint32_t count = 1, uint32_t skip = 0)
    {
        failCode[size_t(call)] = code;
        failCount[size_t(call)] = count;
        failSkip[size_t(call)] = skip;
    }
    // The injected failure of the call, consumed; 0 for none.
    HRESULT takeFailure(D3D9Call call)
    {
        uint32_t& n = failCount[size_t(call)];
        if (n == 0)
            return D3D_OK;
        if (failSkip[size_t(call)] > 0) {
            --failSkip[size_t(call)];
            return D3D_OK;
        }
        --n;
        return failCode[size_t(call)];
    }
    bool isRefused(D3DFORMAT format) const
    {
        for (D3DFORMAT f : refusedFormats)
            if (f != D3DFMT_UNKNOWN && f == format)
                return true;
        return false;
    }
    // Back to the defaults; the observed counters restart, live objects are kept.
    void reset()
    {
        const uint32_t live = liveObjects;
        *this = D3D9Control();
        liveObjects = live;
    }
};

using PFN_Kg2dD3D9Control = D3D9Control* (*)();
inline constexpr const char* kD3D9ControlEntryPoint = "Kg2dD3D9Control";

} // namespace platform
