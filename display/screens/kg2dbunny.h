#pragma once
// The Direct3D test screen: the live image in three dimensions. It draws the test model
// (Kg2dTestModel), lit by a point light and slowly turning, its surface carrying the image as a
// sphere map, on black or, when asked, over the flat image. It asks for a repaint at most every
// 33.33 ms, counted from the last drawn frame. The viewer knows it as the renderer BUNNY.

#include "display/screens/kg2dscreend3d9.h"

class Kg2dBunny : public Kg2dScreenD3D9
{
public:
    // As Kg2dScreenD3D9, then black background, offscreen surfaces mirrored both ways and the flat
    // image quad mirrored vertically.
    Kg2dBunny(QWidget* window, uint32_t adapter);
    ~Kg2dBunny() override;

    // When more than 33.33 ms have passed since the last frame: repaint = true and true; otherwise
    // the flag as it was passed.
    bool processEvents(bool& repaint) override;
    void drawObjects(Kg2dSurface* surface) override;
    void InitGeometry() override;
    void releaseDeviceObjects() override;
    // World (turning with time), view and projection of the model.
    virtual void setupObjectMatrices();

    // Draw the flat image behind the model (the viewer's Shift+B) or not (B).
    void setDrawImage(bool drawImage) { m_drawImage = drawImage; }
    bool getDrawImage() const { return m_drawImage; }
    uint32_t getFaceCount() const { return m_faceCount; }

private:
    void releaseModelBuffers();

    platform::IDirect3DIndexBuffer9* m_indexBuffer = nullptr;
    platform::IDirect3DVertexBuffer9* m_modelVertexBuffer = nullptr;
    uint32_t m_faceCount = 0;
    bool m_drawImage = false;
};
