/*
 * A Direct3D 9 test screen that draws a rotating, lit 3D model from Kg2dTestModel, textured with
 * the drawn surface, on top of the base class's image when that is enabled. InitGeometry creates
 * the model's vertex and index buffers when they are missing and refills them on each call.
 * releaseDeviceObjects and the destructor release the buffers again, so the next InitGeometry
 * recreates them. drawObjects sets light, material, texture stage and matrices every frame and
 * restarts a process-wide frame timer, which processEvents uses to ask for a repaint about every
 * 33 ms. The matrices follow an animation clock started by the first drawn frame.
 */
#include "display/screens/kg2dbunny.h"

#include "display/screens/kg2dbunnytestmodel.h"
#include "display/screens/kg2dsurfaced3d9.h"
#include "display/screens/kxg2dscreen.h"
#include "foundation/core/kutimer.h"

#include <cstring>
#include <memory>

using namespace platform;

namespace {

// Vertex layout: position (3 floats), normal (3 floats) and one 2-float texture coordinate, 4
// bytes each, so 12 + 12 + 8 = 32 bytes, the stride below.
constexpr uint32_t kModelFvf = D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_TEX1;
constexpr uint32_t kModelStride = 32;
// About 30 frames per second: processEvents asks for a repaint once this many ms have passed since
// the last drawn frame.
constexpr double kFrameMs = 33.33;

// Process-wide, shared by every test screen (GUI thread only): the frame stopwatch, running since
// program start and restarted by every drawn frame.
KuTimer g_frameTimer;

// Made at the first setupObjectMatrices: the animation stopwatch and the axis flip M.
struct Animation
{
    // Starts when the first frame sets up its matrices, so the rotation angle begins there.
    KuTimer timer;
    // setupObjectMatrices sets element 10, the third diagonal entry in either storage order, to -1
    // on every call, which makes this the z-axis flip.
    Kg2dMatrix4x4 flip{1.0f};
};
std::unique_ptr<Animation> g_animation;

} // namespace

Kg2dBunny::Kg2dBunny(QWidget* window, uint32_t adapter) : Kg2dScreenD3D9(window, adapter)
{
    // Opaque black in Direct3D's ARGB colour layout.
    m_clearColor = 0xFF000000u;
    m_offscreenModifier = kip::VERTICAL_MIRRORED | kip::HORIZONTAL_MIRRORED;
    m_mirrorV = true;
}

// Releases the model buffers, then the base device objects, in the same order as
// releaseDeviceObjects; a virtual call made from a base class destructor would not reach this
// class's override.
Kg2dBunny::~Kg2dBunny()
{
    releaseModelBuffers();
    Kg2dScreenD3D9::releaseDeviceObjects();
}

void Kg2dBunny::releaseModelBuffers()
{
    // Each pointer is cleared after Release, so a second call does nothing and InitGeometry
    // creates the buffer again.
    if (m_indexBuffer) {
        m_indexBuffer->Release();
        m_indexBuffer = nullptr;
    }
    if (m_modelVertexBuffer) {
        m_modelVertexBuffer->Release();
        m_modelVertexBuffer = nullptr;
    }
}

// The model buffers are in D3DPOOL_DEFAULT, which Direct3D 9 requires to be released before a
// device reset, so they go together with the base class's device objects.
void Kg2dBunny::releaseDeviceObjects()
{
    releaseModelBuffers();
    Kg2dScreenD3D9::releaseDeviceObjects();
}

bool Kg2dBunny::processEvents(bool& repaint)
{
    // Example: 40 ms since the last drawn frame exceeds 33.33, so the timer restarts and a repaint
    // is requested; at 20 ms the caller's repaint flag is returned unchanged.
    if (g_frameTimer.getElapsedMs() > kFrameMs) {
        g_frameTimer.restart();
        repaint = true;
        return true;
    }
    return repaint;
}

void Kg2dBunny::InitGeometry()
{
    Kg2dScreenD3D9::InitGeometry();
    if (!m_device)
        return;
    const Kg2dTestModel& model = Kg2dTestModel::get();
    m_faceCount = Kg2dTestModel::kFaces;
    const uint32_t vertexCount = Kg2dTestModel::kPositions;
    HRESULT result;
    // Buffers are created only when missing, so later calls only rewrite their contents.
    if (!m_modelVertexBuffer) {
        result = m_device->CreateVertexBuffer(vertexCount * kModelStride, D3DUSAGE_WRITEONLY, kModelFvf,
                                              D3DPOOL_DEFAULT, &m_modelVertexBuffer, nullptr);
        if (result != D3D_OK) {
            m_modelVertexBuffer = nullptr;
            throw KxG2dScreen("Kg2dScreenD3D9::InitGeometry CreateVertexBuffer failed", result);
        }
    }
    if (!m_indexBuffer) {
        // Each face holds three 16-bit indices: 3 × 2 = 6 bytes per face.
        result = m_device->CreateIndexBuffer(m_faceCount * 6, D3DUSAGE_WRITEONLY, D3DFMT_INDEX16, D3DPOOL_DEFAULT,
                                             &m_indexBuffer, nullptr);
        if (result != D3D_OK) {
            m_indexBuffer = nullptr;
            throw KxG2dScreen("Kg2dScreenD3D9::InitGeometry CreateIndexBuffer failed", result);
        }
    }
    void* indexData = nullptr;
    void* vertexData = nullptr;
    // Offset and size 0 lock the whole buffer.
    result = m_indexBuffer->Lock(0, 0, &indexData, 0);
    if (result != D3D_OK)
        throw KxG2dScreen("Kg2dScreenD3D9::InitGeometry Lock failed", result);
    result = m_modelVertexBuffer->Lock(0, 0, &vertexData, 0);
    if (result != D3D_OK) {
        // The index buffer is unlocked before throwing, so it does not stay locked.
        m_indexBuffer->Unlock();
        throw KxG2dScreen("Kg2dScreenD3D9::InitGeometry Lock failed", result);
    }
    // Index 3f + k names the position of corner k of face f; that vertex takes the position and
    // the corner's normal (the last corner naming a vertex decides its normal). Texture
    // coordinates stay 0: the stage generates them. Written field by field, little-endian.
    auto* indices = static_cast<uint8_t*>(indexData);
    auto* vertices = static_cast<uint8_t*>(vertexData);
    // Zeroing leaves every texture coordinate at 0 and clears positions that no face names.
    std::memset(vertices, 0, size_t(vertexCount) * kModelStride);
    for (uint32_t f = 0; f < m_faceCount; ++f) {
        // A face is six entries: three position indices, then the three normal indices of the same
        // corners.
        const uint16_t* face = &model.faces[size_t(f) * 6];
        for (uint32_t k = 0; k < 3; ++k) {
            const uint16_t p = face[k], n = face[3 + k];
            // Example: p = 0x0102 is stored as the bytes 0x02, 0x01.
            indices[2 * (3 * f + k)] = uint8_t(p);
            indices[2 * (3 * f + k) + 1] = uint8_t(p >> 8);
            uint8_t* v = vertices + size_t(p) * kModelStride;
            for (int i = 0; i < 3; ++i) {
                writeFloat(v + 4 * i, model.positions[size_t(p) * 3 + size_t(i)]);
                writeFloat(v + 12 + 4 * i, model.normals[size_t(n) * 3 + size_t(i)]);
            }
        }
    }
    // Both buffers are unlocked before any error is thrown; when both fail, the index buffer's
    // error is reported.
    const HRESULT indexUnlock = m_indexBuffer->Unlock();
    const HRESULT vertexUnlock = m_modelVertexBuffer->Unlock();
    if (indexUnlock != D3D_OK || vertexUnlock != D3D_OK)
        throw KxG2dScreen("Kg2dScreenD3D9::InitGeometry Unlock failed", indexUnlock != D3D_OK ? indexUnlock : vertexUnlock);
}

void Kg2dBunny::drawObjects(Kg2dSurface* surface)
{
    // When m_drawImage is set, the base image is drawn first and the model appears over it.
    if (m_drawImage)
        Kg2dScreenD3D9::drawObjects(surface);
    // Without model buffers, for example before InitGeometry, only the image is drawn.
    if (!m_modelVertexBuffer || !m_indexBuffer)
        return;

    D3DLIGHT9 light;
    light.Type = D3DLIGHT_POINT;
    light.Diffuse = light.Specular = D3DCOLORVALUE{1.0f, 1.0f, 1.0f, 0.0f};
    light.Position = D3DVECTOR{3.0f, 3.0f, -5.5f};
    light.Range = 10.0f;
    light.Attenuation1 = 0.07f;
    m_device->SetLight(0, &light);
    m_device->LightEnable(0, 1);
    // Grey ambient light of 0x20 per channel keeps unlit sides dim rather than black.
    m_device->SetRenderState(D3DRS_AMBIENT, 0x202020);
    m_device->SetRenderState(D3DRS_SPECULARENABLE, 1);
    m_device->SetRenderState(D3DRS_LIGHTING, 1);
    setupObjectMatrices();

    // The static_cast requires the surface to be a Kg2dSurfaceD3D9; its texture is modulated by
    // the lit diffuse colour.
    m_device->SetTexture(0, static_cast<Kg2dSurfaceD3D9*>(surface)->getTexture());
    m_device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE);
    m_device->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    m_device->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE);
    m_device->SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP);
    m_device->SetSamplerState(0, D3DSAMP_ADDRESSV, D3DTADDRESS_CLAMP);
    // Texture coordinates are generated from camera-space normals as a sphere map, which is why
    // the vertices carry zeros.
    m_device->SetTextureStageState(0, D3DTSS_TEXCOORDINDEX, D3DTSS_TCI_SPHEREMAP);

    D3DMATERIAL9 material;
    material.Diffuse = D3DCOLORVALUE{0.62f, 0.52f, 0.3f, 0.0f};
    material.Specular = D3DCOLORVALUE{0.52f, 0.42f, 0.3f, 0.0f};
    material.Power = 20.0f;
    m_device->SetMaterial(&material);
    // Colours come from the material, because the vertex format carries no colours.
    m_device->SetRenderState(D3DRS_SPECULARMATERIALSOURCE, D3DMCS_MATERIAL);
    m_device->SetRenderState(D3DRS_DIFFUSEMATERIALSOURCE, D3DMCS_MATERIAL);
    // The world matrix scales by 1.5, which also scales the normals; renormalising keeps the
    // lighting from brightening.
    m_device->SetRenderState(D3DRS_NORMALIZENORMALS, 1);

    m_device->SetStreamSource(0, m_modelVertexBuffer, 0, kModelStride);
    m_device->SetIndices(m_indexBuffer);
    m_device->SetFVF(kModelFvf);
    // Draws m_faceCount triangles over kPositions vertices starting at index 0.
    const HRESULT result =
        m_device->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, Kg2dTestModel::kPositions, 0, m_faceCount);
    if (result != D3D_OK)
        throw KxG2dScreen("Kg2dBunny::drawObjects DrawIndexedPrimitive failed", result);
    // Restarting here makes processEvents count its 33.33 ms from the end of the last drawn frame.
    g_frameTimer.restart();
}

void Kg2dBunny::setupObjectMatrices()
{
    if (!g_animation)
        g_animation = std::make_unique<Animation>();
    // Milliseconds to seconds: 2500 ms gives t = 2.5.
    const float t = float(g_animation->timer.getElapsedMs() * 0.001);
    Kg2dMatrix4x4& m = g_animation->flip;
    m[10] = -1.0f;

    // The model is scaled uniformly by 1.5 and turned about the axis (0.15, 1, 0.05) by an angle
    // that grows with t.
    const Kg2dMatrix4x4 world = Kg2dMatrix4x4(Kg2dMatrix3x3::rotation(0.15f, 1.0f, 0.05f, double(t))) *
                                Kg2dMatrix4x4(Kg2dMatrix3x3(1.5f, 1.5f, 1.5f));
    // Through the z flip, the eye at (0, 0, -3) ends up at (0, 0, 3); the centre and up vectors
    // are unchanged.
    const Kg2dMatrix4x4::tVector eye = m * Kg2dMatrix4x4::tVector{0, 0, -3, 1};
    const Kg2dMatrix4x4::tVector centre = m * Kg2dMatrix4x4::tVector{0, 0, 0, 1};
    const Kg2dMatrix4x4::tVector up = m * Kg2dMatrix4x4::tVector{0, 1, 0, 1};
    // The view is m · lookAt · m and the projection is followed by m, so both work in the flipped
    // z space; the projection takes 45 as field of view, the screen's aspect ratio and a depth
    // range of 1 to 100.
    const Kg2dMatrix4x4 view =
        m * Kg2dMatrix4x4::lookAt(eye[0], eye[1], eye[2], centre[0], centre[1], centre[2], up[0], up[1], up[2]) * m;
    const Kg2dMatrix4x4 projection = Kg2dMatrix4x4::perspective(45.0f, m_aspectRatio, 1.0f, 100.0f) * m;
    setTransform(D3DTS_WORLD, world);
    setTransform(D3DTS_VIEW, view);
    setTransform(D3DTS_PROJECTION, projection);
}
