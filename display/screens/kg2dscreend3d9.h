#pragma once
// The Direct3D 9 screen: shows an offscreen surface as a texture on one quad that fills the
// window, drawn by a Direct3D 9 device in windowed mode on the adapter of the viewer's monitor. It
// stretches the source rectangle over the whole window (scalable), honours vsync through the
// presentation interval, survives a lost device and keeps the screen saver off while it exists.
// Offscreen surfaces are textures of one level; the primary surface wraps the back buffer.
//
// Built to be extended: drawing, geometry, transforms and the release of device objects are
// virtual, and the 3D test screen overrides them. Direct3D 9 is bound on demand
// (libkg2d_d3d9.so, see isAvailable). GUI thread only.

#include "display/screens/kg2dd3d9window.h"
#include "display/screens/kg2dmatrix4x4.h"
#include "display/screens/kg2dscreen.h"
#include "display/screens/kg2dscreeninfo.h"
#include "platform/d3d9/d3d9.h"

#include <QPointer>

#include <cstdint>
#include <vector>

class Kg2dScreenD3D9 : public Kg2dScreen
{
public:
    // window: the viewer widget; adapter: the ordinal of the viewer's monitor in scan() (0 when
    // none matched). Throws KxG2dScreen when Direct3D or a usable device cannot be had.
    Kg2dScreenD3D9(QWidget* window, uint32_t adapter);
    ~Kg2dScreenD3D9() override;

    // The library can be loaded with every entry point the program takes from it.
    static bool isAvailable();
    // One entry per adapter, index = adapter ordinal; made on the first call, never refreshed.
    static const std::vector<Kg2dScreenInfo>& scan();
    // Colour format <-> Direct3D format; D3DFMT_UNKNOWN and 0 for anything else.
    static platform::D3DFORMAT toD3dFormat(uint32_t colorFormat);
    static uint32_t toColorFormat(platform::D3DFORMAT format);

    // Creates the device (hardware vertex processing, else software) and reads its capabilities;
    // refuses a device without textures of any size.
    void createDevice();

    bool initPrimarySurface(const KuSize<int>& size, bool vsync) override;
    bool resizePrimarySurface(const KuSize<int>& size, Kg2dSurface** offscreen) override;
    Kg2dSurface* createOffscreenSurface(const KipImageFormat& format) override;
    bool draw(Kg2dSurface* surface, const KuRect<double>& source) override;
    bool present(const KuRect<int>& rect) override;
    bool clear() override;
    void updateOffscreenSurfaceFormatList() override;

    // Draws the scene between begin and end of the scene.
    virtual void drawObjects(Kg2dSurface* surface);
    // Creates and fills the vertex data.
    virtual void InitGeometry();
    // World, view and projection for the texture rectangle (texture coordinates).
    virtual void setupMatrices(const KuRect<double>& textureRect);
    // Frees everything that lives in the device's default pool.
    virtual void releaseDeviceObjects();

    // What tests look at.
    platform::IDirect3DDevice9* getDevice() const { return m_device; }
    Kg2dD3D9Window* getPresentWindow() const { return m_presentWindow; }

protected:
    // A float into vertex data: 4 bytes, little-endian.
    static void writeFloat(uint8_t* p, float f);
    // SetTransform of the device with the matrix's 16 elements.
    void setTransform(platform::D3DTRANSFORMSTATETYPE state, const Kg2dMatrix4x4& matrix);

    platform::IDirect3DDevice9* m_device = nullptr;
    platform::D3DCAPS9 m_caps;
    platform::IDirect3DVertexBuffer9* m_quadVertexBuffer = nullptr;
    float m_aspectRatio = 0.0f;
    bool m_mirrorU = false;
    bool m_mirrorV = false;
    uint32_t m_offscreenModifier = 0;
    uint32_t m_clearColor = 0xFF808080u;
    uint32_t m_adapter;
    platform::IDirect3D9* m_d3d = nullptr;
    platform::D3DPRESENT_PARAMETERS m_presentParameters;
    KuRect<double> m_sourceRect;

private:
    // The primary surface over the back buffer, of the size and the device's back-buffer format.
    void makePrimarySurface(const KuSize<int>& size, const char* failureText);
    void releaseAll();

    QPointer<Kg2dD3D9Window> m_presentWindow;
};
