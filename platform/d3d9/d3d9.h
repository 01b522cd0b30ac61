/*
 * A Direct3D 9 interface for screen code, backed by an OpenGL library that is loaded at run time.
 * Create9 gives an IDirect3D9, whose CreateDevice takes a D3DPRESENT_PARAMETERS naming a
 * D3D9Window and returns a device. The device creates textures, vertex buffers and index buffers,
 * which are locked to write their bytes, set as state between BeginScene and EndScene, and drawn.
 * Present then hands the finished frame to the window through frameBuffer and showFrame. Every
 * interface has a protected, non-virtual destructor, so objects can't be deleted through these
 * pointers and Release is the only way to free them.
 */
#pragma once
// Direct3D 9 as the display screens use it: the one entry point Direct3DCreate9, the interfaces
// IDirect3D9, IDirect3DDevice9, IDirect3DTexture9, IDirect3DSurface9, IDirect3DVertexBuffer9 and
// IDirect3DIndexBuffer9 with the calls the screens make, and the constants and records with their
// Direct3D 9 values. The implementation is the shared library libkg2d_d3d9.so (platform/d3d9/),
// which renders with OpenGL; programs bind it on demand, so nothing here is linked.
//
// Interfaces are reference counted: a pointer handed out carries one reference that its receiver
// gives back with Release. Results are HRESULTs (0 success). GUI thread only.

#include "platform/guid.h"

#include <cstdint>

namespace platform {

using HRESULT = uint32_t;
using D3DFORMAT = uint32_t;
using D3DCOLOR = uint32_t; // 0xAARRGGBB
using BOOL = int32_t;
using HMONITOR = uintptr_t; // 0: none

// Every failure code listed has the top bit set, so a result can be tested against D3D_OK or by
// that bit.
inline constexpr HRESULT D3D_OK = 0;
inline constexpr HRESULT E_FAIL = 0x80004005u;
inline constexpr HRESULT E_OUTOFMEMORY = 0x8007000Eu;
inline constexpr HRESULT D3DERR_OUTOFVIDEOMEMORY = 0x8876017Cu;
inline constexpr HRESULT D3DERR_WASSTILLDRAWING = 0x8876021Cu;
inline constexpr HRESULT D3DERR_DRIVERINTERNALERROR = 0x88760827u;
inline constexpr HRESULT D3DERR_NOTFOUND = 0x88760866u;
inline constexpr HRESULT D3DERR_MOREDATA = 0x88760867u;
inline constexpr HRESULT D3DERR_DEVICELOST = 0x88760868u;
inline constexpr HRESULT D3DERR_DEVICENOTRESET = 0x88760869u;
inline constexpr HRESULT D3DERR_NOTAVAILABLE = 0x8876086Au;
inline constexpr HRESULT D3DERR_INVALIDCALL = 0x8876086Cu;

// Direct3DCreate9 must receive this value; any other value makes it return null.
inline constexpr uint32_t D3D_SDK_VERSION = 32;
inline constexpr uint32_t D3DADAPTER_DEFAULT = 0;

// Packs four characters with the first in the low byte; 'Y','U','Y','2' gives 0x59 | 0x55 << 8 |
// 0x59 << 16 | 0x32 << 24 = 0x32595559. The uint8_t casts keep a negative char from sign-extending
// into the higher bytes.
constexpr D3DFORMAT makeFourCC(char a, char b, char c, char d)
{
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}
// Zero is the default of every format field in the records below, so a format that is not filled
// in reads as unknown.
inline constexpr D3DFORMAT D3DFMT_UNKNOWN = 0;
inline constexpr D3DFORMAT D3DFMT_R8G8B8 = 20;   // bytes B, G, R
inline constexpr D3DFORMAT D3DFMT_A8R8G8B8 = 21; // bytes B, G, R, A
inline constexpr D3DFORMAT D3DFMT_X8R8G8B8 = 22; // bytes B, G, R, unused
// Green takes the middle 6 bits and blue the low 5, so white is 0xFFFF and pure red is 0xF800.
inline constexpr D3DFORMAT D3DFMT_R5G6B5 = 23;   // 16-bit words, red in the top 5 bits
inline constexpr D3DFORMAT D3DFMT_L8 = 50;
inline constexpr D3DFORMAT D3DFMT_D16 = 80;
inline constexpr D3DFORMAT D3DFMT_INDEX16 = 101;
// Each 4-byte group carries two pixels that share one U and one V, so a YUY2 row is 2 bytes per
// pixel and the width should be even.
inline constexpr D3DFORMAT D3DFMT_YUY2 = makeFourCC('Y', 'U', 'Y', '2'); // bytes Y0, U, Y1, V

// The enums are based on uint32_t so that they have the same size and values as their Direct3D 9
// counterparts.
enum D3DDEVTYPE : uint32_t { D3DDEVTYPE_HAL = 1, D3DDEVTYPE_REF = 2, D3DDEVTYPE_SW = 3 };
enum D3DRESOURCETYPE : uint32_t { D3DRTYPE_SURFACE = 1, D3DRTYPE_TEXTURE = 3, D3DRTYPE_VERTEXBUFFER = 6 };
enum D3DPOOL : uint32_t { D3DPOOL_DEFAULT = 0, D3DPOOL_MANAGED = 1, D3DPOOL_SYSTEMMEM = 2 };
enum D3DSWAPEFFECT : uint32_t { D3DSWAPEFFECT_DISCARD = 1, D3DSWAPEFFECT_FLIP = 2, D3DSWAPEFFECT_COPY = 3 };
enum D3DBACKBUFFER_TYPE : uint32_t { D3DBACKBUFFER_TYPE_MONO = 0 };
enum D3DMULTISAMPLE_TYPE : uint32_t { D3DMULTISAMPLE_NONE = 0 };

// Bits that are ORed into the behaviorFlags of CreateDevice.
inline constexpr uint32_t D3DCREATE_FPU_PRESERVE = 0x2;
inline constexpr uint32_t D3DCREATE_MULTITHREADED = 0x4;
inline constexpr uint32_t D3DCREATE_SOFTWARE_VERTEXPROCESSING = 0x20;
inline constexpr uint32_t D3DCREATE_HARDWARE_VERTEXPROCESSING = 0x40;
inline constexpr uint32_t D3DCREATE_MIXED_VERTEXPROCESSING = 0x80;

// Bits tested in D3DCAPS9::TextureCaps; when POW2 is set without NONPOW2CONDITIONAL, texture sizes
// must be powers of two.
inline constexpr uint32_t D3DPTEXTURECAPS_PERSPECTIVE = 0x1;
inline constexpr uint32_t D3DPTEXTURECAPS_POW2 = 0x2;
inline constexpr uint32_t D3DPTEXTURECAPS_SQUAREONLY = 0x20;
inline constexpr uint32_t D3DPTEXTURECAPS_NONPOW2CONDITIONAL = 0x100;
inline constexpr uint32_t D3DCAPS2_DYNAMICTEXTURES = 0x20000000;

// Bits for the usage argument of CreateTexture, CreateVertexBuffer and CreateIndexBuffer.
inline constexpr uint32_t D3DUSAGE_WRITEONLY = 0x8;
inline constexpr uint32_t D3DUSAGE_DYNAMIC = 0x200;

inline constexpr uint32_t D3DPRESENTFLAG_LOCKABLE_BACKBUFFER = 0x1;
// DEFAULT is 0, so a zero-initialised D3DPRESENT_PARAMETERS asks for the default interval.
inline constexpr uint32_t D3DPRESENT_INTERVAL_DEFAULT = 0;
inline constexpr uint32_t D3DPRESENT_INTERVAL_ONE = 0x1;
inline constexpr uint32_t D3DPRESENT_INTERVAL_IMMEDIATE = 0x80000000u;

// ORed into the flags of Clear to pick which buffers it clears.
inline constexpr uint32_t D3DCLEAR_TARGET = 0x1;
inline constexpr uint32_t D3DCLEAR_ZBUFFER = 0x2;
inline constexpr uint32_t D3DCLEAR_STENCIL = 0x4;

// Flags for LockRect and for the buffers' Lock; DISCARD allows the old contents to be dropped.
inline constexpr uint32_t D3DLOCK_READONLY = 0x10;
inline constexpr uint32_t D3DLOCK_DISCARD = 0x2000;

// render states
enum D3DRENDERSTATETYPE : uint32_t {
    D3DRS_ZENABLE = 7,
    D3DRS_ZWRITEENABLE = 14,
    D3DRS_CULLMODE = 22,
    D3DRS_ZFUNC = 23,
    D3DRS_SPECULARENABLE = 29,
    D3DRS_LIGHTING = 137,
    D3DRS_AMBIENT = 139,
    D3DRS_LOCALVIEWER = 142,
    D3DRS_NORMALIZENORMALS = 143,
    D3DRS_DIFFUSEMATERIALSOURCE = 145,
    D3DRS_SPECULARMATERIALSOURCE = 146,
    D3DRS_AMBIENTMATERIALSOURCE = 147,
    D3DRS_EMISSIVEMATERIALSOURCE = 148,
};
// Values for D3DRS_ZENABLE; the constants that follow are values for CULLMODE, ZFUNC and the
// material-source states.
inline constexpr uint32_t D3DZB_FALSE = 0;
inline constexpr uint32_t D3DZB_TRUE = 1;
inline constexpr uint32_t D3DCULL_NONE = 1;
inline constexpr uint32_t D3DCULL_CW = 2;
inline constexpr uint32_t D3DCULL_CCW = 3;
inline constexpr uint32_t D3DCMP_NEVER = 1;
inline constexpr uint32_t D3DCMP_LESS = 2;
inline constexpr uint32_t D3DCMP_EQUAL = 3;
inline constexpr uint32_t D3DCMP_LESSEQUAL = 4;
inline constexpr uint32_t D3DCMP_GREATER = 5;
inline constexpr uint32_t D3DCMP_NOTEQUAL = 6;
inline constexpr uint32_t D3DCMP_GREATEREQUAL = 7;
inline constexpr uint32_t D3DCMP_ALWAYS = 8;
inline constexpr uint32_t D3DMCS_MATERIAL = 0;
inline constexpr uint32_t D3DMCS_COLOR1 = 1;

// texture stage states
enum D3DTEXTURESTAGESTATETYPE : uint32_t {
    D3DTSS_COLOROP = 1,
    D3DTSS_COLORARG1 = 2,
    D3DTSS_COLORARG2 = 3,
    D3DTSS_ALPHAOP = 4,
    D3DTSS_TEXCOORDINDEX = 11,
};
// Operations for COLOROP and ALPHAOP; the D3DTA_ values below choose their arguments.
inline constexpr uint32_t D3DTOP_DISABLE = 1;
inline constexpr uint32_t D3DTOP_SELECTARG1 = 2;
inline constexpr uint32_t D3DTOP_SELECTARG2 = 3;
inline constexpr uint32_t D3DTOP_MODULATE = 4;
inline constexpr uint32_t D3DTA_DIFFUSE = 0;
inline constexpr uint32_t D3DTA_CURRENT = 1;
inline constexpr uint32_t D3DTA_TEXTURE = 2;
// A generation flag is ORed with the coordinate index; SPHEREMAP | 0 builds sphere-map coordinates
// into set 0.
inline constexpr uint32_t D3DTSS_TCI_PASSTHRU = 0;
inline constexpr uint32_t D3DTSS_TCI_SPHEREMAP = 0x40000;

enum D3DSAMPLERSTATETYPE : uint32_t {
    D3DSAMP_ADDRESSU = 1,
    D3DSAMP_ADDRESSV = 2,
    D3DSAMP_MAGFILTER = 5,
    D3DSAMP_MINFILTER = 6,
};
// Values for the ADDRESSU and ADDRESSV sampler states; the D3DTEXF_ values are for MAGFILTER and
// MINFILTER.
inline constexpr uint32_t D3DTADDRESS_WRAP = 1;
inline constexpr uint32_t D3DTADDRESS_MIRROR = 2;
inline constexpr uint32_t D3DTADDRESS_CLAMP = 3;
inline constexpr uint32_t D3DTEXF_POINT = 1;
inline constexpr uint32_t D3DTEXF_LINEAR = 2;

// WORLD is 256, the first world matrix slot in Direct3D's numbering.
enum D3DTRANSFORMSTATETYPE : uint32_t { D3DTS_VIEW = 2, D3DTS_PROJECTION = 3, D3DTS_WORLD = 256 };
// Primitive counts differ by type: a list of 4 triangles needs 12 vertices, while a strip or fan
// of 4 triangles needs 6.
enum D3DPRIMITIVETYPE : uint32_t {
    D3DPT_TRIANGLELIST = 4,
    D3DPT_TRIANGLESTRIP = 5,
    D3DPT_TRIANGLEFAN = 6,
};
// Vertex fields are laid out in bit order; XYZ | NORMAL | DIFFUSE | TEX1 gives 12 + 12 + 4 + 8 =
// 36 bytes. The texture count is (fvf & TEXCOUNT_MASK) >> 8, so TEX1 gives 1.
inline constexpr uint32_t D3DFVF_XYZ = 0x2;
inline constexpr uint32_t D3DFVF_NORMAL = 0x10;
inline constexpr uint32_t D3DFVF_DIFFUSE = 0x40;
inline constexpr uint32_t D3DFVF_TEX1 = 0x100;
inline constexpr uint32_t D3DFVF_TEXCOUNT_MASK = 0xF00;

enum D3DLIGHTTYPE : uint32_t { D3DLIGHT_POINT = 1, D3DLIGHT_SPOT = 2, D3DLIGHT_DIRECTIONAL = 3 };

// Colour channels as floats, where 1.0 is full intensity.
struct D3DCOLORVALUE
{
    float r = 0, g = 0, b = 0, a = 0;
};
struct D3DVECTOR
{
    float x = 0, y = 0, z = 0;
};
// Theta, Phi and Falloff apply only to spot lights; Position is ignored for directional lights.
struct D3DLIGHT9
{
    D3DLIGHTTYPE Type = D3DLIGHT_POINT;
    D3DCOLORVALUE Diffuse, Specular, Ambient;
    D3DVECTOR Position, Direction;
    float Range = 0, Falloff = 0, Attenuation0 = 0, Attenuation1 = 0, Attenuation2 = 0, Theta = 0, Phi = 0;
};
struct D3DMATERIAL9
{
    D3DCOLORVALUE Diffuse, Ambient, Specular, Emissive;
    float Power = 0;
};
// 16 floats; as Direct3D reads them, row by row for row vectors.
struct D3DMATRIX
{
    // For row vectors, the translation lies in m[12], m[13] and m[14].
    float m[16] = {};
};
// Right and bottom lie one past the last column and row, so the width is right - left.
struct RECT
{
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};
struct D3DRECT
{
    int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};
// The pixel at (x, y) is at pBits + y * Pitch + x * bytes per pixel; for example, with a Pitch of
// 2048 and 4-byte pixels, (3, 2) is 4108 bytes in.
struct D3DLOCKED_RECT
{
    int32_t Pitch = 0; // bytes from one row to the next
    void* pBits = nullptr;
};
struct D3DDISPLAYMODE
{
    uint32_t Width = 0, Height = 0, RefreshRate = 0;
    D3DFORMAT Format = D3DFMT_UNKNOWN;
};
struct D3DADAPTER_IDENTIFIER9
{
    char Driver[512] = {};
    char Description[512] = {};
    char DeviceName[32] = {};
    uint32_t VendorId = 0, DeviceId = 0, SubSysId = 0, Revision = 0;
    Guid DeviceIdentifier;
    uint32_t WHQLLevel = 0;
};
// The capabilities the screens read; the others of Direct3D 9 are left out.
struct D3DCAPS9
{
    // Only these capability fields exist, so any other Direct3D capability can't be read here.
    D3DDEVTYPE DeviceType = D3DDEVTYPE_HAL;
    uint32_t AdapterOrdinal = 0;
    uint32_t Caps = 0, Caps2 = 0, Caps3 = 0;
    uint32_t PresentationIntervals = 0;
    uint32_t TextureCaps = 0;
    uint32_t MaxTextureWidth = 0, MaxTextureHeight = 0;
    uint32_t MaxActiveLights = 0;
    uint32_t MaxPrimitiveCount = 0, MaxVertexIndex = 0;
};

// The window a device presents into (HWND of the presentation parameters): the program's object
// that shows a frame in the window's client area.
class D3D9Window
{
public:
    // Where the next frame of width x height X8R8G8B8 pixels goes: rows top first, *pitch bytes
    // apart (at least width * 4). Valid until showFrame.
    virtual uint8_t* frameBuffer(int width, int height, int* pitch) = 0;
    // Shows the frame written into frameBuffer.
    virtual void showFrame() = 0;

protected:
    // Protected and non-virtual, so holders of an HWND can't delete the window; its lifetime stays
    // with the code that created it.
    ~D3D9Window() = default;
};
using HWND = D3D9Window*;

// Passed to both CreateDevice and Reset; each member starts at zero or null.
struct D3DPRESENT_PARAMETERS
{
    uint32_t BackBufferWidth = 0, BackBufferHeight = 0;
    D3DFORMAT BackBufferFormat = D3DFMT_UNKNOWN;
    uint32_t BackBufferCount = 0;
    D3DMULTISAMPLE_TYPE MultiSampleType = D3DMULTISAMPLE_NONE;
    uint32_t MultiSampleQuality = 0;
    D3DSWAPEFFECT SwapEffect = D3DSWAPEFFECT(0);
    HWND hDeviceWindow = nullptr;
    BOOL Windowed = 0;
    BOOL EnableAutoDepthStencil = 0;
    D3DFORMAT AutoDepthStencilFormat = D3DFMT_UNKNOWN;
    uint32_t Flags = 0;
    uint32_t FullScreen_RefreshRateInHz = 0;
    uint32_t PresentationInterval = 0;
};

// AddRef and Release return the reference count after the call; the object is freed when the count
// drops to zero.
class IUnknownD3D
{
public:
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~IUnknownD3D() = default;
};

class IDirect3DSurface9 : public IUnknownD3D
{
public:
    // rect must be null (the whole surface).
    virtual HRESULT LockRect(D3DLOCKED_RECT* locked, const RECT* rect, uint32_t flags) = 0;
    // Ends the lock; pBits from LockRect must not be used afterwards.
    virtual HRESULT UnlockRect() = 0;

protected:
    ~IDirect3DSurface9() = default;
};

class IDirect3DTexture9 : public IUnknownD3D
{
public:
    // Level 0 is the full-size image.
    virtual HRESULT GetSurfaceLevel(uint32_t level, IDirect3DSurface9** surface) = 0;

protected:
    ~IDirect3DTexture9() = default;
};

class IDirect3DVertexBuffer9 : public IUnknownD3D
{
public:
    // size 0: from offset to the end.
    virtual HRESULT Lock(uint32_t offset, uint32_t size, void** data, uint32_t flags) = 0;
    // Ends the lock; the pointer that Lock returned must not be used afterwards.
    virtual HRESULT Unlock() = 0;

protected:
    ~IDirect3DVertexBuffer9() = default;
};

class IDirect3DIndexBuffer9 : public IUnknownD3D
{
public:
    // Offset and size are in bytes; with INDEX16, six indices take 12 bytes.
    virtual HRESULT Lock(uint32_t offset, uint32_t size, void** data, uint32_t flags) = 0;
    virtual HRESULT Unlock() = 0;

protected:
    ~IDirect3DIndexBuffer9() = default;
};

class IDirect3DDevice9 : public IUnknownD3D
{
public:
    // DEVICELOST means rendering can't resume yet; DEVICENOTRESET means Reset must be called
    // before drawing again.
    virtual HRESULT TestCooperativeLevel() = 0;
    virtual HRESULT GetDeviceCaps(D3DCAPS9* caps) = 0;
    virtual HRESULT Reset(D3DPRESENT_PARAMETERS* parameters) = 0;
    // Null rectangles mean the whole back buffer and the whole window.
    virtual HRESULT Present(const RECT* source, const RECT* dest, HWND destWindow, const void* dirtyRegion) = 0;
    virtual HRESULT GetBackBuffer(uint32_t swapChain, uint32_t index, D3DBACKBUFFER_TYPE type,
                                  IDirect3DSurface9** surface) = 0;
    virtual HRESULT CreateTexture(uint32_t width, uint32_t height, uint32_t levels, uint32_t usage, D3DFORMAT format,
                                  D3DPOOL pool, IDirect3DTexture9** texture, void* sharedHandle) = 0;
    virtual HRESULT CreateVertexBuffer(uint32_t length, uint32_t usage, uint32_t fvf, D3DPOOL pool,
                                       IDirect3DVertexBuffer9** buffer, void* sharedHandle) = 0;
    virtual HRESULT CreateIndexBuffer(uint32_t length, uint32_t usage, D3DFORMAT format, D3DPOOL pool,
                                      IDirect3DIndexBuffer9** buffer, void* sharedHandle) = 0;
    // A count of 0 with null rects clears the whole target.
    virtual HRESULT Clear(uint32_t count, const D3DRECT* rects, uint32_t flags, D3DCOLOR color, float z,
                          uint32_t stencil) = 0;
    // Draw calls go between BeginScene and EndScene.
    virtual HRESULT BeginScene() = 0;
    virtual HRESULT EndScene() = 0;
    virtual HRESULT SetTransform(D3DTRANSFORMSTATETYPE state, const D3DMATRIX* matrix) = 0;
    virtual HRESULT SetLight(uint32_t index, const D3DLIGHT9* light) = 0;
    virtual HRESULT LightEnable(uint32_t index, BOOL enable) = 0;
    virtual HRESULT SetMaterial(const D3DMATERIAL9* material) = 0;
    virtual HRESULT SetRenderState(D3DRENDERSTATETYPE state, uint32_t value) = 0;
    virtual HRESULT SetTexture(uint32_t stage, IDirect3DTexture9* texture) = 0;
    virtual HRESULT SetTextureStageState(uint32_t stage, D3DTEXTURESTAGESTATETYPE type, uint32_t value) = 0;
    virtual HRESULT SetSamplerState(uint32_t sampler, D3DSAMPLERSTATETYPE type, uint32_t value) = 0;
    // Stride is the byte size of one vertex, which must match the layout given to SetFVF.
    virtual HRESULT SetStreamSource(uint32_t stream, IDirect3DVertexBuffer9* buffer, uint32_t offset,
                                    uint32_t stride) = 0;
    virtual HRESULT SetIndices(IDirect3DIndexBuffer9* buffer) = 0;
    virtual HRESULT SetFVF(uint32_t fvf) = 0;
    virtual HRESULT DrawPrimitive(D3DPRIMITIVETYPE type, uint32_t startVertex, uint32_t primitiveCount) = 0;
    // baseVertex is added to each index before the vertex is fetched.
    virtual HRESULT DrawIndexedPrimitive(D3DPRIMITIVETYPE type, int32_t baseVertex, uint32_t minIndex,
                                         uint32_t numVertices, uint32_t startIndex, uint32_t primitiveCount) = 0;

protected:
    ~IDirect3DDevice9() = default;
};

class IDirect3D9 : public IUnknownD3D
{
public:
    // Valid adapter arguments run from 0 up to one below this count.
    virtual uint32_t GetAdapterCount() = 0;
    virtual HRESULT GetAdapterIdentifier(uint32_t adapter, uint32_t flags, D3DADAPTER_IDENTIFIER9* identifier) = 0;
    virtual HRESULT GetAdapterDisplayMode(uint32_t adapter, D3DDISPLAYMODE* mode) = 0;
    virtual HRESULT CheckDeviceFormat(uint32_t adapter, D3DDEVTYPE type, D3DFORMAT adapterFormat, uint32_t usage,
                                      D3DRESOURCETYPE resourceType, D3DFORMAT checkFormat) = 0;
    virtual HMONITOR GetAdapterMonitor(uint32_t adapter) = 0;
    // On success, *device holds one reference and the parameters record may be updated.
    virtual HRESULT CreateDevice(uint32_t adapter, D3DDEVTYPE type, HWND focusWindow, uint32_t behaviorFlags,
                                 D3DPRESENT_PARAMETERS* parameters, IDirect3DDevice9** device) = 0;

protected:
    ~IDirect3D9() = default;
};

// The library's one entry point: a new IDirect3D9, or null when the SDK version is not 32.
using PFN_Direct3DCreate9 = IDirect3D9* (*)(uint32_t sdkVersion);

// The library's file name and the name of its entry point.
inline constexpr const char* kD3D9LibraryName = "libkg2d_d3d9.so";
// The symbol to look up in the library named above, to be cast to PFN_Direct3DCreate9.
inline constexpr const char* kD3D9EntryPoint = "Direct3DCreate9";

} // namespace platform
