// The library's entry points, the IDirect3D9 object (one adapter per monitor of the application)
// and the OpenGL context every device renders with.

#include "platform/d3d9/d3d9impl.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <QGuiApplication>
#include <QScreen>

#include <cstdio>
#include <cstring>

namespace platform::d3d9impl {

// A function-local static gives one D3D9Control per process, built on the first call; the
// library's code and Kg2dD3D9Control both reach this same instance.
D3D9Control& control()
{
    static D3D9Control instance;
    return instance;
}

namespace {

// State of the one OpenGL context that all devices share; tried makes creation a one-shot, so a
// failed attempt is not repeated.
struct GlContext
{
    bool tried = false;
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
};

GlContext& glContext()
{
    static GlContext c;
    return c;
}

// Tries a surfaceless Mesa display through the extension entry point, then the default display; if
// both fail, display is reset to EGL_NO_DISPLAY and false is returned. The context takes no config
// (EGL_NO_CONFIG_KHR) and the compatibility profile, and is later made current with no surface.
bool createContext(GlContext& c)
{
    // Surfaceless Mesa needs no display server; a display of the default platform serves where
    // surfaceless rendering is missing.
    const auto platformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    c.display = platformDisplay ? platformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr)
                                : EGL_NO_DISPLAY;
    EGLint major = 0, minor = 0;
    // A null extension pointer, a missing surfaceless display or a failed eglInitialize all lead
    // to the default-platform fallback.
    if (c.display == EGL_NO_DISPLAY || !eglInitialize(c.display, &major, &minor)) {
        c.display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
        if (c.display == EGL_NO_DISPLAY || !eglInitialize(c.display, &major, &minor)) {
            c.display = EGL_NO_DISPLAY;
            return false;
        }
    }
    // eglBindAPI must come before eglCreateContext so that the context is desktop OpenGL and not
    // OpenGL ES.
    if (!eglBindAPI(EGL_OPENGL_API))
        return false;
    const EGLint attributes[] = {EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
                                 EGL_NONE};
    c.context = eglCreateContext(c.display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    return c.context != EGL_NO_CONTEXT;
}

} // namespace

// Only the first call attempts creation. After a failure every later call returns false at once,
// without touching EGL again.
bool makeContextCurrent()
{
    GlContext& c = glContext();
    if (!c.tried) {
        c.tried = true;
        if (!createContext(c))
            c.context = EGL_NO_CONTEXT;
    }
    if (c.context == EGL_NO_CONTEXT)
        return false;
    // Skips eglMakeCurrent when the context is already current on this thread, which is the usual
    // case for repeated calls.
    if (eglGetCurrentContext() == c.context)
        return true;
    return eglMakeCurrent(c.display, EGL_NO_SURFACE, EGL_NO_SURFACE, c.context) == EGL_TRUE;
}

// A result of 0 marks a format that textures cannot have, and CheckDeviceFormat rejects on it.
// YUY2 counts 2 bytes per pixel because it packs two pixels into four bytes.
uint32_t bytesPerPixel(D3DFORMAT format)
{
    switch (format) {
    case D3DFMT_X8R8G8B8:
    case D3DFMT_A8R8G8B8:
        return 4;
    case D3DFMT_R8G8B8:
        return 3;
    case D3DFMT_R5G6B5:
    case D3DFMT_YUY2:
        return 2;
    case D3DFMT_L8:
        return 1;
    default:
        return 0;
    }
}

uint32_t lockPitch(D3DFORMAT format, uint32_t width)
{
    // Pads each row up to a multiple of 4 bytes. For R8G8B8 at width 5, 15 + 3 = 18, and 18 & ~3 =
    // 16; for L8 at width 3, 3 + 3 = 6, which gives 4.
    return (width * bytesPerPixel(format) + 3u) & ~3u;
}

namespace {

// The monitors as the application sees them; one default monitor without a Qt application.
struct Monitor
{
    HMONITOR handle;
    QRect geometry;
};

// Each QScreen pointer serves as its monitor's handle, in Qt's screen order. qobject_cast rejects
// a plain QCoreApplication, and with no GUI application or no screens the list holds one 1024x768
// monitor whose handle is 0.
std::vector<Monitor> monitors()
{
    std::vector<Monitor> list;
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        for (QScreen* screen : QGuiApplication::screens())
            list.push_back({reinterpret_cast<HMONITOR>(screen), screen->geometry()});
    }
    if (list.empty())
        list.push_back({0, QRect(0, 0, 1024, 768)});
    return list;
}

class Direct3D9 final : public IDirect3D9, public Counted
{
public:
    // The monitor list is captured once here, so screens added or removed later do not change the
    // adapter count.
    Direct3D9() : m_monitors(monitors()) {}

    uint32_t AddRef() override { return ++m_refs; }
    // The destructor is private, so Release at zero references is the only way the object is
    // freed.
    uint32_t Release() override
    {
        const uint32_t left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

    uint32_t GetAdapterCount() override { return uint32_t(m_monitors.size()); }

    // The identifier is zeroed first, then filled; snprintf truncates each string to its field.
    // DeviceName counts from 1 (adapter 0 gives DISPLAY1), and the identifier's last byte holds
    // the adapter index, so adapters below 256 get distinct identifiers.
    HRESULT GetAdapterIdentifier(uint32_t adapter, uint32_t /*flags*/, D3DADAPTER_IDENTIFIER9* identifier) override
    {
        if (adapter >= m_monitors.size() || !identifier)
            return D3DERR_INVALIDCALL;
        *identifier = D3DADAPTER_IDENTIFIER9();
        std::snprintf(identifier->Driver, sizeof identifier->Driver, "libkg2d_d3d9.so");
        std::snprintf(identifier->Description, sizeof identifier->Description, "OpenGL adapter %u", adapter);
        std::snprintf(identifier->DeviceName, sizeof identifier->DeviceName, "\\\\.\\DISPLAY%u", adapter + 1);
        identifier->DeviceIdentifier =
            Guid::fromFields(0x6B326439u, 0x4433, 0x3944, {0x8A, 0x1D, 0x0C, 0x9E, 0, 0, 0, uint8_t(adapter)});
        return D3D_OK;
    }

    HRESULT GetAdapterDisplayMode(uint32_t adapter, D3DDISPLAYMODE* mode) override
    {
        // A failure injected through the control takes precedence over the argument checks.
        if (const HRESULT failure = control().takeFailure(D3D9Call::AdapterDisplayMode))
            return failure;
        if (adapter >= m_monitors.size() || !mode)
            return D3DERR_INVALIDCALL;
        mode->Width = uint32_t(m_monitors[adapter].geometry.width());
        mode->Height = uint32_t(m_monitors[adapter].geometry.height());
        // The refresh rate and format are fixed, whatever the screen reports.
        mode->RefreshRate = 60;
        mode->Format = D3DFMT_X8R8G8B8;
        return D3D_OK;
    }

    HRESULT CheckDeviceFormat(uint32_t adapter, D3DDEVTYPE type, D3DFORMAT adapterFormat, uint32_t usage,
                              D3DRESOURCETYPE resourceType, D3DFORMAT checkFormat) override
    {
        // Usage is recorded before any check, so the control also sees calls that are rejected.
        control().lastCheckUsage = usage;
        if (adapter >= m_monitors.size() || type != D3DDEVTYPE_HAL || adapterFormat != D3DFMT_X8R8G8B8)
            return D3DERR_INVALIDCALL;
        // A bad adapter, device type or adapter format gives INVALIDCALL; a non-texture resource,
        // a format with no size, a refused format, or DYNAMIC without the dynamic-texture cap
        // gives NOTAVAILABLE.
        if (resourceType != D3DRTYPE_TEXTURE || bytesPerPixel(checkFormat) == 0 || control().isRefused(checkFormat))
            return D3DERR_NOTAVAILABLE;
        if ((usage & D3DUSAGE_DYNAMIC) && !(control().caps2 & D3DCAPS2_DYNAMICTEXTURES))
            return D3DERR_NOTAVAILABLE;
        return D3D_OK;
    }

    HMONITOR GetAdapterMonitor(uint32_t adapter) override
    {
        // Both an injected failure and an out-of-range adapter yield the null handle 0.
        if (control().takeFailure(D3D9Call::AdapterMonitor) || adapter >= m_monitors.size())
            return 0;
        return m_monitors[adapter].handle;
    }

    HRESULT CreateDevice(uint32_t adapter, D3DDEVTYPE type, HWND focusWindow, uint32_t behaviorFlags,
                         D3DPRESENT_PARAMETERS* parameters, IDirect3DDevice9** device) override
    {
        D3D9Control& c = control();
        c.lastBehaviorFlags = behaviorFlags;
        if (!device || !parameters || adapter >= m_monitors.size() || type != D3DDEVTYPE_HAL)
            return D3DERR_INVALIDCALL;
        *device = nullptr;
        // Exactly one processing flag must be set: SOFTWARE|HARDWARE masks to a value that matches
        // none of the three, so it gives INVALIDCALL.
        const uint32_t processing = behaviorFlags & (D3DCREATE_SOFTWARE_VERTEXPROCESSING |
                                                     D3DCREATE_HARDWARE_VERTEXPROCESSING |
                                                     D3DCREATE_MIXED_VERTEXPROCESSING);
        if (processing != D3DCREATE_SOFTWARE_VERTEXPROCESSING && processing != D3DCREATE_HARDWARE_VERTEXPROCESSING &&
            processing != D3DCREATE_MIXED_VERTEXPROCESSING)
            return D3DERR_INVALIDCALL;
        // Only windowed devices are created, and they need a device window or a focus window.
        if (!parameters->Windowed || !(parameters->hDeviceWindow || focusWindow))
            return D3DERR_INVALIDCALL;
        if (c.noDevice || (c.noHardwareVertexProcessing && processing != D3DCREATE_SOFTWARE_VERTEXPROCESSING))
            return D3DERR_NOTAVAILABLE;
        if (!makeContextCurrent())
            return D3DERR_NOTAVAILABLE;
        // Writes the focus window into the caller's parameters when no device window was given.
        if (!parameters->hDeviceWindow)
            parameters->hDeviceWindow = focusWindow;

        D3DCAPS9 caps;
        caps.AdapterOrdinal = adapter;
        caps.Caps2 = c.caps2;
        caps.TextureCaps = c.textureCaps;
        caps.PresentationIntervals = D3DPRESENT_INTERVAL_ONE | D3DPRESENT_INTERVAL_IMMEDIATE;
        caps.MaxTextureWidth = caps.MaxTextureHeight = 16384;
        caps.MaxActiveLights = 8;
        caps.MaxPrimitiveCount = 0xFFFFF;
        caps.MaxVertexIndex = 0xFFFFFF;
        auto* created = new Device(this, caps);
        // createBackBuffer fills in BackBufferFormat. On failure, Release destroys the new device
        // and *device stays null.
        const HRESULT result = created->createBackBuffer(*parameters);
        if (result != D3D_OK) {
            created->Release();
            return result;
        }
        // The creation count and the presentation interval are recorded only for devices that are
        // returned.
        ++c.devicesCreated;
        c.lastPresentationInterval = parameters->PresentationInterval;
        *device = created;
        return D3D_OK;
    }

private:
    ~Direct3D9() override = default;

    uint32_t m_refs = 1;
    std::vector<Monitor> m_monitors;
};

} // namespace

} // namespace platform::d3d9impl

// The SDK version must match exactly, and an injected Create9 failure also returns null; the new
// object starts with one reference.
extern "C" __attribute__((visibility("default"))) platform::IDirect3D9* Direct3DCreate9(uint32_t sdkVersion)
{
    using namespace platform;
    if (sdkVersion != D3D_SDK_VERSION || d3d9impl::control().takeFailure(D3D9Call::Create9))
        return nullptr;
    return new d3d9impl::Direct3D9();
}

// Exported so callers can reach the process's single control instance.
extern "C" __attribute__((visibility("default"))) platform::D3D9Control* Kg2dD3D9Control()
{
    return &platform::d3d9impl::control();
}
