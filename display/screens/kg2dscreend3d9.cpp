/*
 * Implements the screen on Direct3D 9. It creates a HAL device for one adapter that renders into a
 * child present window, and wraps the device's back buffer as the primary surface. Offscreen
 * surfaces are single-level textures. draw sets an orthographic projection that maps a
 * texture-coordinate rectangle onto the viewport, then draws one textured quad from a vertex
 * buffer. The primary surface and the vertex buffer are released before each Reset and rebuilt
 * afterwards through makePrimarySurface and InitGeometry. scan caches the adapter list in a static
 * vector.
 */
#include "display/screens/kg2dscreend3d9.h"

#include "display/screens/kg2dlibraryprobe.h"
#include "display/screens/kg2dsurfaced3d9.h"
#include "display/screens/kxg2dscreen.h"
#include "foundation/transfers/khwsingletransfer.h"
#include "foundation/log/kulogstream.h"
#include "platform/lasterror.h"
#include "platform/screensaver.h"

#include <QGuiApplication>
#include <QScreen>

#include <cmath>
#include <cstring>

using namespace platform;

namespace {

// Channel for the kuLogOff debug traces of this file.
constexpr uint32_t kDebugChannel = 0xC00;
// Background colour that clear fills with, in D3DCOLOR's ARGB layout; draw clears with
// m_clearColor instead.
constexpr uint32_t kGrey = 0xFF808080u;
// Win32 error code that getMonitorInfoA sets when no screen matches the handle or the record is
// refused.
constexpr uint32_t ERROR_INVALID_MONITOR_HANDLE = 1461;

Kg2dLibraryProbe& library()
{
    // Function-local static: built on the first call, then shared by createDirect3D and
    // isAvailable.
    static Kg2dLibraryProbe probe(kD3D9LibraryName, {kD3D9EntryPoint});
    return probe;
}

// A new Direct3D object, or null when the library is missing or refuses.
IDirect3D9* createDirect3D()
{
    if (!library().isAvailable())
        return nullptr;
    auto create = reinterpret_cast<PFN_Direct3DCreate9>(library().getEntryPoint(kD3D9EntryPoint));
    // A missing entry point gives null instead of a call through a null pointer.
    return create ? create(D3D_SDK_VERSION) : nullptr;
}

// The monitor information of GetMonitorInfoA with the extended record: the monitor rectangle
// (left, top, right, bottom) and the flags (1: primary). A monitor handle is the address of the
// monitor's QScreen.
struct MonitorInfoEx
{
    // getMonitorInfoA accepts only records whose cbSize still holds this default.
    uint32_t cbSize = 72;
    RECT rcMonitor;
    RECT rcWork;
    uint32_t dwFlags = 0;
    char szDevice[32] = {};
};

bool getMonitorInfoA(HMONITOR monitor, MonitorInfoEx* info)
{
    // Needs a non-null record, a nonzero handle and a running QGuiApplication, since the screen
    // list comes from it.
    if (info && info->cbSize == 72 && monitor != 0 && qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        for (QScreen* screen : QGuiApplication::screens()) {
            if (reinterpret_cast<HMONITOR>(screen) != monitor)
                continue;
            const QRect g = screen->geometry();
            // RECT's right and bottom lie one past the last pixel, hence left + width and top +
            // height.
            info->rcMonitor = RECT{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
            const QRect a = screen->availableGeometry();
            info->rcWork = RECT{a.left(), a.top(), a.left() + a.width(), a.top() + a.height()};
            info->dwFlags = screen == QGuiApplication::primaryScreen() ? 1u : 0u;
            // Copies at most 31 bytes; the zero-initialised last byte keeps the name terminated
            // even when it is longer.
            std::strncpy(info->szDevice, screen->name().toLocal8Bit().constData(), sizeof info->szDevice - 1);
            return true;
        }
    }
    setLastError(ERROR_INVALID_MONITOR_HANDLE);
    return false;
}

// The quad: (0, 0), (1, 0), (0, 1), (1, 1) at z = 1, with texture coordinates.
struct QuadVertex
{
    float x, y, z, u, v;
};
constexpr uint32_t kQuadFvf = D3DFVF_XYZ | D3DFVF_TEX1;
// Five floats of 4 bytes each, matching QuadVertex and the XYZ | TEX1 vertex format.
constexpr uint32_t kQuadStride = 20;

uint32_t presentationInterval(bool vsync)
{
    // Vsync waits for the vertical retrace; otherwise presents right away.
    return vsync ? D3DPRESENT_INTERVAL_DEFAULT : D3DPRESENT_INTERVAL_IMMEDIATE;
}

} // namespace

Kg2dScreenD3D9::Kg2dScreenD3D9(QWidget* window, uint32_t adapter) : Kg2dScreen(window), m_adapter(adapter)
{
    // Drawing scales the source rectangle to the window size.
    setScalable(true);
    m_d3d = createDirect3D();
    if (!m_d3d)
        throw KxG2dScreen("Kg2dScreenD3D9::Kg2dScreenD3D9 Direct3DCreate9 failed");
    // The child window's handle is the device window that Direct3D presents into.
    m_presentWindow = new Kg2dD3D9Window(window);
    // A 16 by 16 placeholder until initPrimarySurface supplies the client size; any other size
    // makes that call Reset the device.
    m_presentParameters.BackBufferWidth = 16;
    m_presentParameters.BackBufferHeight = 16;
    m_presentParameters.BackBufferFormat = D3DFMT_UNKNOWN;
    m_presentParameters.BackBufferCount = 0;
    m_presentParameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
    m_presentParameters.hDeviceWindow = m_presentWindow.data();
    m_presentParameters.Windowed = 1;
    // The 16-bit depth buffer serves the D3DRS_ZENABLE set in initPrimarySurface.
    m_presentParameters.EnableAutoDepthStencil = 1;
    m_presentParameters.AutoDepthStencilFormat = D3DFMT_D16;
    // A lockable back buffer lets callers lock the primary surface to read the rendered frame.
    m_presentParameters.Flags = D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
    m_presentParameters.PresentationInterval = D3DPRESENT_INTERVAL_DEFAULT;
    try {
        createDevice();
    } catch (...) {
        // A constructor that throws runs no destructor, so the Direct3D object, the device and the
        // present window are freed here.
        releaseAll();
        throw;
    }
    // The screen saver stays off while any screen that needs it off lives; the last one restores
    // the state it had before the first.
    if (!screenSaverInhibit())
        kuLogW << "Kg2dScreenD3D9::Kg2dScreenD3D9 SystemParametersInfo failed, ErrorCode=0x"
               << toHexString(getLastError()) << KuLogStream::endLine;
}

Kg2dScreenD3D9::~Kg2dScreenD3D9()
{
    // The screen-saver release pairs with the inhibit at the end of the constructor.
    releaseAll();
    if (!screenSaverRelease())
        kuLogW << "Kg2dScreenD3D9::~Kg2dScreenD3D9 SystemParametersInfo failed, ErrorCode=0x"
               << toHexString(getLastError()) << KuLogStream::endLine;
}

void Kg2dScreenD3D9::releaseAll()
{
    // Dependents go first: the primary surface holds the back buffer and the vertex buffer belongs
    // to the device, so both go before the device, and the device before the Direct3D object.
    deletePrimarySurface();
    if (m_quadVertexBuffer) {
        m_quadVertexBuffer->Release();
        m_quadVertexBuffer = nullptr;
    }
    if (m_device) {
        m_device->Release();
        m_device = nullptr;
    }
    if (m_d3d) {
        m_d3d->Release();
        m_d3d = nullptr;
    }
    delete m_presentWindow.data();
}

bool Kg2dScreenD3D9::isAvailable()
{
    return library().isAvailable();
}

const std::vector<Kg2dScreenInfo>& Kg2dScreenD3D9::scan()
{
    // Filled on the first successful call; an empty result, such as zero adapters, triggers a
    // fresh scan next time.
    static std::vector<Kg2dScreenInfo> screens;
    if (!screens.empty())
        return screens;
    // A separate Direct3D object serves only this scan and is released at its end.
    IDirect3D9* d3d = createDirect3D();
    if (!d3d)
        throw KxG2dScreen("Kg2dScreenD3D9::scan Direct3DCreate9 failed");
    const uint32_t count = d3d->GetAdapterCount();
    for (uint32_t adapter = 0; adapter < count; ++adapter) {
        Kg2dScreenInfo info;
        // Fallback when the monitor query fails: an empty rectangle, marked as primary.
        info.monitorRect = KuRect<int>(0, 0, 0, 0);
        info.primary = true;
        MonitorInfoEx monitor;
        if (getMonitorInfoA(d3d->GetAdapterMonitor(adapter), &monitor)) {
            const RECT& r = monitor.rcMonitor;
            // Turns right and bottom into width and height.
            info.monitorRect = KuRect<int>(r.left, r.top, r.right - r.left, r.bottom - r.top);
            info.primary = monitor.dwFlags == 1;
        } else {
            kuLogW << "Kg2dScreenD3D9::scan GetMonitorInfo ErrorCode=0x" << toHexString(getLastError())
                   << KuLogStream::endLine;
        }
        D3DADAPTER_IDENTIFIER9 identifier;
        if (d3d->GetAdapterIdentifier(adapter, 0, &identifier) == D3D_OK) {
            // strnlen caps the read at the array size, so a name without a terminator inside the
            // array still stays in bounds.
            info.name.assign(identifier.DeviceName, strnlen(identifier.DeviceName, sizeof identifier.DeviceName));
            info.description.assign(identifier.Description,
                                    strnlen(identifier.Description, sizeof identifier.Description));
            info.guid = identifier.DeviceIdentifier;
        }
        screens.push_back(info);
        kuLogOff.channel(kDebugChannel) << "screen #" << adapter << ": " << info << KuLogStream::endLine;
    }
    d3d->Release();
    return screens;
}

D3DFORMAT Kg2dScreenD3D9::toD3dFormat(uint32_t colorFormat)
{
    switch (colorFormat) {
    // The texture drops alpha: ARGB maps to X8R8G8B8, and toColorFormat maps it back. Any colour
    // format not listed gives D3DFMT_UNKNOWN, which makes CreateTexture fail.
    case kip::ARGB_4X8_DWORD: return D3DFMT_X8R8G8B8;
    case kip::RGB_565_WORD: return D3DFMT_R5G6B5;
    case kip::BGR_3X8_BYTE: return D3DFMT_R8G8B8;
    case kip::YUYV_4X8_BYTE: return D3DFMT_YUY2;
    case kip::GRAY_8_BYTE: return D3DFMT_L8;
    default: return D3DFMT_UNKNOWN;
    }
}

uint32_t Kg2dScreenD3D9::toColorFormat(D3DFORMAT format)
{
    switch (format) {
    case D3DFMT_X8R8G8B8: return kip::ARGB_4X8_DWORD;
    case D3DFMT_R5G6B5: return kip::RGB_565_WORD;
    case D3DFMT_R8G8B8: return kip::BGR_3X8_BYTE;
    case D3DFMT_YUY2: return kip::YUYV_4X8_BYTE;
    case D3DFMT_L8: return kip::GRAY_8_BYTE;
    default: return kip::UNDEFINED_COLORFORMAT;
    }
}

void Kg2dScreenD3D9::createDevice()
{
    IDirect3DDevice9* device = nullptr;
    // Tries hardware vertex processing first and falls back to software. FPU_PRESERVE keeps
    // Direct3D from lowering the thread's floating-point precision.
    HRESULT result = m_d3d->CreateDevice(m_adapter, D3DDEVTYPE_HAL, m_presentParameters.hDeviceWindow,
                                         D3DCREATE_HARDWARE_VERTEXPROCESSING | D3DCREATE_FPU_PRESERVE,
                                         &m_presentParameters, &device);
    if (result != D3D_OK)
        result = m_d3d->CreateDevice(m_adapter, D3DDEVTYPE_HAL, m_presentParameters.hDeviceWindow,
                                     D3DCREATE_SOFTWARE_VERTEXPROCESSING | D3DCREATE_FPU_PRESERVE,
                                     &m_presentParameters, &device);
    if (result != D3D_OK)
        throw KxG2dScreen("Kg2dScreenD3D9::createDevice failed", result);
    // Stored before the caps checks, so a throw below still leaves the device for releaseAll or a
    // later Release to free.
    m_device = device;
    result = m_device->GetDeviceCaps(&m_caps);
    if (result != D3D_OK)
        throw KxG2dScreen("Kg2dScreenD3D9::createDevice GetDeviceCaps failed", result);
    const uint32_t caps = m_caps.TextureCaps;
    // Offscreen textures take the image size, so devices limited to square or strictly
    // power-of-two textures are refused.
    if ((caps & D3DPTEXTURECAPS_SQUAREONLY) ||
        ((caps & D3DPTEXTURECAPS_POW2) && !(caps & D3DPTEXTURECAPS_NONPOW2CONDITIONAL)))
        throw KxG2dScreen("Kg2dScreenD3D9::createDevice no nonpow2 texture support");
}

void Kg2dScreenD3D9::makePrimarySurface(const KuSize<int>& size, const char* failureText)
{
    // An unmapped back-buffer format gives kip::UNDEFINED_COLORFORMAT; modifier 0.
    const KipImageFormat primary(toColorFormat(m_presentParameters.BackBufferFormat), 0, size);
    IDirect3DSurface9* backBuffer = nullptr;
    const HRESULT result = m_device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &backBuffer);
    if (result != D3D_OK)
        throw KxG2dScreen(failureText, result);
    // The surface takes the back-buffer reference, with no texture.
    setPrimarySurface(std::make_unique<Kg2dSurfaceD3D9>(primary, backBuffer, nullptr));
    if (m_presentWindow)
        m_presentWindow->resize(size.width(), size.height());
}

bool Kg2dScreenD3D9::initPrimarySurface(const KuSize<int>& size, bool vsync)
{
    // Reset needs default-pool resources and back-buffer references released, so they go first on
    // every path.
    releaseDeviceObjects();
    // The 64-bit product cannot overflow; a width or height of 0 leaves no primary surface and
    // still returns true.
    if (int64_t(size.width()) * size.height() == 0)
        return true;
    m_aspectRatio = float(size.width()) / float(size.height());
    // No device counts as OK; the else branch then creates one.
    const HRESULT level = m_device ? m_device->TestCooperativeLevel() : D3D_OK;
    const uint32_t interval = presentationInterval(vsync);
    // Keeps the device when size and interval are unchanged and it does not need a reset. Example:
    // the first call with 800 by 600 differs from the 16 by 16 placeholder, so it Resets.
    if (m_device && m_presentParameters.BackBufferWidth == uint32_t(size.width()) &&
        m_presentParameters.BackBufferHeight == uint32_t(size.height()) &&
        m_presentParameters.PresentationInterval == interval && level != D3DERR_DEVICENOTRESET) {
        // Lost device: retry later, as the header's false means.
        if (level == D3DERR_DEVICELOST)
            return false;
        if (level != D3D_OK)
            throw KxG2dScreen("Kg2dScreenD3D9::initPrimarySurface TestCooperativeLevel returned error", level);
    } else {
        m_presentParameters.BackBufferWidth = uint32_t(size.width());
        m_presentParameters.BackBufferHeight = uint32_t(size.height());
        m_presentParameters.PresentationInterval = interval;
        // Lets Direct3D pick the back-buffer format again on each Reset or creation.
        m_presentParameters.BackBufferFormat = D3DFMT_UNKNOWN;
        if (!m_device) {
            createDevice();
        } else {
            const HRESULT result = m_device->Reset(&m_presentParameters);
            if (result != D3D_OK) {
                // Without a device, draw, present and clear return false until the next
                // initPrimarySurface creates a new one.
                m_device->Release();
                m_device = nullptr;
                throw KxG2dScreen("Kg2dScreenD3D9::initPrimarySurface device reset failed", result);
            }
        }
    }
    makePrimarySurface(size, "Kg2dScreenD3D9::initPrimarySurface GetBackBuffer failed");
    // Reset restores default render states, so they are set again each time. Culling is off
    // because the y-flipping projection reverses the quad's winding.
    m_device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    m_device->SetRenderState(D3DRS_ZENABLE, D3DZB_TRUE);
    InitGeometry();
    return true;
}

bool Kg2dScreenD3D9::resizePrimarySurface(const KuSize<int>& size, Kg2dSurface** offscreen)
{
    Kg2dSurface* primary = getPrimarySurface();
    // Nothing to do without a device, without a primary surface or when the size is unchanged;
    // *offscreen is then left untouched.
    if (!m_device || !primary || primary->getcrFormat().getSize() == size)
        return false;
    const bool hadOffscreen = offscreen && *offscreen;
    KipImageFormat remembered;
    if (hadOffscreen) {
        remembered = (*offscreen)->getcrFormat();
        // The offscreen texture may sit in the default pool, which Reset needs released, so it is
        // deleted first and its format kept.
        delete *offscreen;
        *offscreen = nullptr;
    }
    releaseDeviceObjects();
    // At area 0 the device is not reset: no primary surface is made and *offscreen stays null, yet
    // the result is true if there was one.
    if (int64_t(size.width()) * size.height() != 0) {
        m_aspectRatio = float(size.width()) / float(size.height());
        m_presentParameters.BackBufferWidth = uint32_t(size.width());
        m_presentParameters.BackBufferHeight = uint32_t(size.height());
        // PresentationInterval and format keep their values from the last init.
        const HRESULT result = m_device->Reset(&m_presentParameters);
        if (result != D3D_OK)
            throw KxG2dScreen("Kg2dScreenD3D9::resetPrimarySurface Reset failed", result);
        makePrimarySurface(size, "Kg2dScreenD3D9::resizePrimarySurface GetBackBuffer failed");
        InitGeometry();
        if (hadOffscreen)
            *offscreen = createOffscreenSurface(remembered);
    }
    return hadOffscreen;
}

Kg2dSurface* Kg2dScreenD3D9::createOffscreenSurface(const KipImageFormat& format)
{
    // Dynamic textures live in the default pool; without them the managed pool is used, and those
    // textures survive a Reset.
    const bool dynamic = (m_caps.Caps2 & D3DCAPS2_DYNAMICTEXTURES) != 0;
    const uint32_t usage = dynamic ? D3DUSAGE_DYNAMIC : 0;
    const D3DPOOL pool = dynamic ? D3DPOOL_DEFAULT : D3DPOOL_MANAGED;
    IDirect3DTexture9* texture = nullptr;
    const int w = format.getWidth(), h = format.getHeight();
    // No device or an empty size fails like CreateTexture and throws.
    HRESULT result = D3DERR_INVALIDCALL;
    if (m_device && w > 0 && h > 0)
        result = m_device->CreateTexture(uint32_t(w), uint32_t(h), 1, usage, toD3dFormat(format.getColorFormat()), pool,
                                         &texture, nullptr);
    if (result != D3D_OK)
        throw KxG2dScreen("Kg2dScreenD3D9::createOffscreenSurfaceImpl CreateTexture failed", result);
    IDirect3DSurface9* level0 = nullptr;
    result = texture->GetSurfaceLevel(0, &level0);
    if (result != D3D_OK) {
        texture->Release();
        throw KxG2dScreen("Kg2dScreenD3D9::createOffscreenSurface GetSurfaceLevel failed", result);
    }
    // The surface takes both the level-0 surface and the texture.
    return new Kg2dSurfaceD3D9(format, level0, texture);
}

bool Kg2dScreenD3D9::draw(Kg2dSurface* surface, const KuRect<double>& source)
{
    // After a failed reset there is no device until the next initPrimarySurface.
    if (!m_device || !surface)
        return false;
    // Clears to m_clearColor, and the depth buffer to 1, before each frame.
    HRESULT result = m_device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, m_clearColor, 1.0f, 0);
    if (result != D3D_OK)
        throw KxG2dScreen("Kg2dScreenD3D9::draw Clear failed", result);
    result = m_device->BeginScene();
    if (result != D3D_OK)
        throw KxG2dScreen("Kg2dScreenD3D9::draw BeginScene failed", result);
    m_sourceRect = source;
    try {
        drawObjects(surface);
    } catch (...) {
        // Ends the scene before rethrowing, so BeginScene and EndScene stay paired.
        m_device->EndScene();
        throw;
    }
    m_device->EndScene();
    // The frame becomes visible only through present.
    return true;
}

void Kg2dScreenD3D9::drawObjects(Kg2dSurface* surface)
{
    const KuRect<double>& r = m_sourceRect;
    Kg2dSurface* primary = getPrimarySurface();
    if (!primary || !m_quadVertexBuffer)
        return;
    // Window and texture sizes in pixels turn source pixels into texture coordinates.
    const double wp = primary->getcrFormat().getWidth(), hp = primary->getcrFormat().getHeight();
    const double wt = surface->getcrFormat().getWidth(), ht = surface->getcrFormat().getHeight();
    // Half a window pixel in source pixels, so that window pixel centres sample texel centres.
    const double a = r.width() * 0.5 / wp;
    const double b = r.height() * 0.5 / hp;
    // Only the left and top edges move by a and b; the right edge stays at (r.x + r.width) / wt.
    // Example: r = (0, 0, 100, 100), wp = 200, wt = 100 gives a = 0.25, t.x = 0.0025 and t.width =
    // 0.9975.
    const KuRect<double> t((r.x() + a) / wt, (r.y() + b) / ht, (r.width() - a) / wt, (r.height() - b) / ht);
    // A rectangle without finite size shows the background alone.
    if (!std::isfinite(t.x()) || !std::isfinite(t.y()) || !std::isfinite(t.width()) || !std::isfinite(t.height()))
        return;
    setupMatrices(t);
    m_device->SetRenderState(D3DRS_LIGHTING, 0);
    // Only surfaces made by createOffscreenSurface of this screen carry a texture.
    m_device->SetTexture(0, static_cast<Kg2dSurfaceD3D9*>(surface)->getTexture());
    // The colour comes from the texture alone, without lighting or vertex colour.
    m_device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    m_device->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    m_device->SetTextureStageState(0, D3DTSS_TEXCOORDINDEX, 0);
    // Clamping repeats the edge texels where the source reaches beyond the surface.
    m_device->SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP);
    m_device->SetSamplerState(0, D3DSAMP_ADDRESSV, D3DTADDRESS_CLAMP);
    m_device->SetStreamSource(0, m_quadVertexBuffer, 0, kQuadStride);
    m_device->SetFVF(kQuadFvf);
    // Two triangles in strip order cover the unit square.
    const HRESULT result = m_device->DrawPrimitive(D3DPT_TRIANGLESTRIP, 0, 2);
    if (result != D3D_OK)
        throw KxG2dScreen("Kg2dScreenD3D9::drawObjects DrawPrimitive failed", result);
}

void Kg2dScreenD3D9::writeFloat(uint8_t* p, float f)
{
    // memcpy reads the float's bits without breaking aliasing rules. The bytes go out least
    // significant first whatever the host order: 1.0f, bits 0x3F800000, gives 00 00 80 3F.
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(bits >> (8 * i));
}

void Kg2dScreenD3D9::setTransform(D3DTRANSFORMSTATETYPE state, const Kg2dMatrix4x4& matrix)
{
    D3DMATRIX m;
    // The column-ordered storage is already the row-vector matrix that SetTransform expects, so
    // the 16 floats are copied as they stand.
    std::memcpy(m.m, matrix.data(), sizeof m.m);
    m_device->SetTransform(state, &m);
}

void Kg2dScreenD3D9::setupMatrices(const KuRect<double>& t)
{
    // The quad's world coordinates are texture coordinates, so world and view stay identity.
    const Kg2dMatrix4x4 identity(1.0f);
    setTransform(D3DTS_WORLD, identity);
    setTransform(D3DTS_VIEW, identity);
    // Bottom = t.y + height and top = t.y, so the top of the source maps to +1, the top of the
    // viewport. x runs from t.x at -1 to t.x + width at 1, and n = 1, f = -1 keep z at 1.
    setTransform(D3DTS_PROJECTION, Kg2dMatrix4x4::ortho(float(t.x()), float(t.x() + t.width()),
                                                        float(t.y() + t.height()), float(t.y()), 1.0f, -1.0f));
}

void Kg2dScreenD3D9::InitGeometry()
{
    if (!m_device)
        return;
    HRESULT result;
    if (!m_quadVertexBuffer) {
        // A default-pool buffer, so releaseDeviceObjects frees it before a Reset and this call
        // re-creates it afterwards.
        result = m_device->CreateVertexBuffer(4 * kQuadStride, 0, kQuadFvf, D3DPOOL_DEFAULT, &m_quadVertexBuffer,
                                              nullptr);
        if (result != D3D_OK) {
            m_quadVertexBuffer = nullptr;
            throw KxG2dScreen("Kg2dScreenD3D9::InitGeometry CreateVertexBuffer failed", result);
        }
    }
    void* data = nullptr;
    // Offset 0 and size 0 lock the whole buffer.
    result = m_quadVertexBuffer->Lock(0, 0, &data, 0);
    if (result != D3D_OK)
        throw KxG2dScreen("Kg2dScreenD3D9::InitGeometry Lock failed", result);
    // Field by field, little-endian floats: x, y, z, u, v.
    auto* p = static_cast<uint8_t*>(data);
    static const float corners[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (const auto& c : corners) {
        // Mirroring swaps the texture coordinate: with m_mirrorU the corner (1, 0) samples u = 0.
        const QuadVertex v{c[0], c[1], 1.0f, m_mirrorU ? 1.0f - c[0] : c[0], m_mirrorV ? 1.0f - c[1] : c[1]};
        for (float f : {v.x, v.y, v.z, v.u, v.v}) {
            writeFloat(p, f);
            p += 4;
        }
    }
    result = m_quadVertexBuffer->Unlock();
    if (result != D3D_OK)
        throw KxG2dScreen("Kg2dScreenD3D9::InitGeometry Unlock failed", result);
}

void Kg2dScreenD3D9::releaseDeviceObjects()
{
    // Frees what Reset needs released; the device and the Direct3D object stay.
    deletePrimarySurface();
    if (m_quadVertexBuffer) {
        m_quadVertexBuffer->Release();
        m_quadVertexBuffer = nullptr;
    }
}

bool Kg2dScreenD3D9::present(const KuRect<int>& /*rect*/)
{
    // A device released by a failed reset gives false.
    if (!m_device)
        return false;
    // The whole back buffer is presented; rect is ignored. A failure such as a lost device is
    // traced and returns false.
    const HRESULT result = m_device->Present(nullptr, nullptr, nullptr, nullptr);
    if (result != D3D_OK) {
        kuLogOff.channel(kDebugChannel) << "Kg2dScreenD3D9::present failed, error=" << result << KuLogStream::endLine;
        return false;
    }
    return true;
}

bool Kg2dScreenD3D9::clear()
{
    if (!m_device)
        return false;
    // Fills with kGrey and presents at once, without a scene or an offscreen surface.
    HRESULT result = m_device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, kGrey, 1.0f, 0);
    if (result != D3D_OK) {
        kuLogOff.channel(kDebugChannel) << "Kg2dScreenD3D9::clear Clear failed, error=" << result
                                        << KuLogStream::endLine;
        return false;
    }
    result = m_device->Present(nullptr, nullptr, nullptr, nullptr);
    if (result != D3D_OK) {
        kuLogOff.channel(kDebugChannel) << "Kg2dScreenD3D9::clear Present failed, error=" << result
                                        << KuLogStream::endLine;
        return false;
    }
    return true;
}

void Kg2dScreenD3D9::updateOffscreenSurfaceFormatList()
{
    // A failed display-mode query leaves the list empty, so the base getter tries again on its
    // next call.
    m_offscreen_surface_format_list.clear();
    D3DDISPLAYMODE mode;
    if (m_d3d->GetAdapterDisplayMode(m_adapter, &mode) != D3D_OK)
        return;
    const bool dynamic = (m_caps.Caps2 & D3DCAPS2_DYNAMICTEXTURES) != 0;
    if (!dynamic)
        kuLogI << "Kg2dScreenD3D9::updateOffscreenSurfaceFormatList no dynamic texture support, switching to managed pool"
               << KuLogStream::endLine;
    const uint32_t usage = dynamic ? D3DUSAGE_DYNAMIC : 0;
    // Loop order is the preference order of the list.
    for (uint32_t colorFormat : {kip::ARGB_4X8_DWORD, kip::BGR_3X8_BYTE, kip::GRAY_8_BYTE, kip::YUYV_4X8_BYTE,
                                 kip::RGB_565_WORD}) {
        const KipImageFormat candidate(colorFormat, m_offscreenModifier, KuSize<int>(1, 1));
        // The check uses the same usage as createOffscreenSurface, against the current display
        // format.
        if (m_d3d->CheckDeviceFormat(m_adapter, D3DDEVTYPE_HAL, mode.Format, usage, D3DRTYPE_TEXTURE,
                                     toD3dFormat(colorFormat)) == D3D_OK) {
            m_offscreen_surface_format_list.push_back(candidate);
            kuLogOff.channel(kDebugChannel) << "m_offscreen_surface_format_list=" << candidate << KuLogStream::endLine;
        }
    }
}
