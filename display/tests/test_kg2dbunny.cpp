// The 3D test screen: its matrices, the generated test model, the repaint pacing, the model over
// black or over the image, and the viewer reaching both Direct3D 9 renderers through the library.
#include "display/qt/kqtg2dviewer.h"
#include "display/screens/kg2dbunny.h"
#include "display/screens/kg2dbunnytestmodel.h"
#include "display/screens/kg2dmatrix4x4.h"
#include "display/tests/d3d9testsupport.h"
#include "foundation/core/kutimer.h"
#include "platform/tests/testsupport.h"

#include <gtest/gtest.h>

#include <QKeyEvent>

#include <chrono>
#include <cmath>
#include <functional>
#include <set>
#include <thread>

#include <unistd.h>

namespace {

using namespace platform;
using d3d9test::control;
using d3d9test::D3D9Test;

void expectMatrix(const Kg2dMatrix4x4& m, const std::array<float, 16>& expected, float tolerance = 1e-6f)
{
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(m[i], expected[size_t(i)], tolerance) << "element " << i;
}

TEST(Kg2dMatrix4x4, DegenerateProjectionsAreZero)
{
    const std::array<float, 16> zero{};
    expectMatrix(Kg2dMatrix4x4::ortho(1, 1, 0, 2, 0, 1), zero);
    expectMatrix(Kg2dMatrix4x4::ortho(0, 1, 2, 2, 0, 1), zero);
    expectMatrix(Kg2dMatrix4x4::ortho(0, 1, 0, 2, 3, 3), zero);
    expectMatrix(Kg2dMatrix4x4::frustum(-1, 1, -1, 1, 0, 10), zero);
    expectMatrix(Kg2dMatrix4x4::frustum(-1, 1, -1, 1, 1, -10), zero);
    expectMatrix(Kg2dMatrix4x4::frustum(-1, 1, -1, 1, -1, 10), zero);
    expectMatrix(Kg2dMatrix4x4::frustum(-1, 1, 1, 1, 1, 10), zero);
}

TEST(Kg2dMatrix4x4, ProjectionsAndTheirElements)
{
    // ortho (l 1, r 3, b 4, t 2, n 1, f -1): the screen's quad projection, row 0 of the texture on top.
    expectMatrix(Kg2dMatrix4x4::ortho(1, 3, 4, 2, 1, -1), {1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, -2, 3, 0, 1});
    const Kg2dMatrix4x4 p = Kg2dMatrix4x4::perspective(90, 1, 1, 100);
    EXPECT_NEAR(p[0], 1.0f, 1e-6f);
    EXPECT_NEAR(p[5], 1.0f, 1e-6f);
    EXPECT_EQ(p[11], -1.0f);
    EXPECT_NEAR(p[10], -101.0f / 99.0f, 1e-6f);
    EXPECT_NEAR(p[14], -200.0f / 99.0f, 1e-5f);
    expectMatrix(Kg2dMatrix4x4::frustum(-1, 3, -2, 2, 2, 6),
                 {1, 0, 0, 0, 0, 1, 0, 0, 0.5f, 0, -2, -1, 0, 0, -6, 0});
}

TEST(Kg2dMatrix4x4, ProductVectorAndBlockOfA3x3)
{
    Kg2dMatrix4x4 translate(1.0f);
    translate[12] = 5;
    translate[13] = -2;
    const Kg2dMatrix4x4 scale(Kg2dMatrix3x3(2, 3, 4));
    // translate * scale: scale first, then move.
    const Kg2dMatrix4x4::tVector v = (translate * scale) * Kg2dMatrix4x4::tVector{1, 1, 1, 1};
    EXPECT_EQ(v, (Kg2dMatrix4x4::tVector{7, 1, 4, 1}));
    const Kg2dMatrix4x4::tVector w = (scale * translate) * Kg2dMatrix4x4::tVector{1, 1, 1, 1};
    EXPECT_EQ(w, (Kg2dMatrix4x4::tVector{12, -3, 4, 1}));
    Kg2dMatrix4x4 m = translate;
    m *= scale;
    expectMatrix(m, (translate * scale).m);
    Kg2dMatrix3x3 block(0, 0, 0);
    for (int i = 0; i < 9; ++i)
        block[i] = float(i + 1);
    expectMatrix(Kg2dMatrix4x4(block), {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 0, 0, 0, 1});
}

TEST(Kg2dMatrix4x4, RotationsAndTheCamera)
{
    expectMatrix(Kg2dMatrix4x4(Kg2dMatrix3x3::rotation(0, 0, 0, 1.2)), Kg2dMatrix4x4(1.0f).m);
    // A quarter turn about +z (axis not of unit length) takes x to y, counter-clockwise.
    const Kg2dMatrix4x4::tVector v =
        Kg2dMatrix4x4(Kg2dMatrix3x3::rotation(0, 0, 5, std::acos(-1.0) / 2)) * Kg2dMatrix4x4::tVector{1, 0, 0, 1};
    EXPECT_NEAR(v[0], 0.0f, 1e-6f);
    EXPECT_NEAR(v[1], 1.0f, 1e-6f);
    // The camera at (0, 0, 3) looking at the origin with y up moves the origin to (0, 0, -3).
    const Kg2dMatrix4x4 view = Kg2dMatrix4x4::lookAt(0, 0, 3, 0, 0, 0, 0, 1, 0);
    expectMatrix(view, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -3, 1});
    const Kg2dMatrix4x4::tVector side = Kg2dMatrix4x4::lookAt(3, 0, 0, 0, 0, 0, 0, 1, 0) * Kg2dMatrix4x4::tVector{0, 0, 1, 1};
    // Seen from (3, 0, 0) towards the origin, +z lies to the left.
    EXPECT_NEAR(side[0], -1.0f, 1e-6f);
    EXPECT_NEAR(side[1], 0.0f, 1e-6f);
    EXPECT_NEAR(side[2], -3.0f, 1e-6f);
}

TEST(Kg2dTestModel, LayoutCountsAndExtents)
{
    const Kg2dTestModel& model = Kg2dTestModel::get();
    ASSERT_EQ(model.positions.size(), 3u * 8146u);
    ASSERT_EQ(model.normals.size(), 3u * 8127u);
    ASSERT_EQ(model.faces.size(), 6u * 16301u);
    float low[3] = {1e9f, 1e9f, 1e9f}, high[3] = {-1e9f, -1e9f, -1e9f};
    for (size_t i = 0; i < model.positions.size(); ++i) {
        low[i % 3] = std::min(low[i % 3], model.positions[i]);
        high[i % 3] = std::max(high[i % 3], model.positions[i]);
    }
    EXPECT_EQ(low[0], -0.5f);
    EXPECT_EQ(high[0], 0.5f);
    EXPECT_LE(std::max(-low[1], high[1]), 0.4928f);
    EXPECT_GT(std::max(-low[1], high[1]), 0.49f);
    EXPECT_LE(std::max(-low[2], high[2]), 0.3876f);
    EXPECT_GT(std::max(-low[2], high[2]), 0.38f);
    for (size_t n = 0; n < 8127; ++n) {
        const float* v = &model.normals[3 * n];
        EXPECT_NEAR(v[0] * v[0] + v[1] * v[1] + v[2] * v[2], 1.0f, 1e-5f) << "normal " << n;
    }
    // Every position and every normal is named by a face, every index is in range, no face is
    // degenerate.
    std::set<uint16_t> positions, normals;
    for (size_t f = 0; f < 16301; ++f) {
        const uint16_t* face = &model.faces[6 * f];
        for (int k = 0; k < 3; ++k) {
            ASSERT_LT(face[k], 8146);
            ASSERT_LT(face[3 + k], 8127);
            positions.insert(face[k]);
            normals.insert(face[3 + k]);
        }
        EXPECT_TRUE(face[0] != face[1] && face[1] != face[2] && face[0] != face[2]) << "face " << f;
    }
    EXPECT_EQ(positions.size(), 8146u);
    EXPECT_EQ(normals.size(), 8127u);
}

TEST(Kg2dTestModel, NormalsPointOutOfTheBody)
{
    // The body's normals point away from the model's centre: the lit side faces the viewer.
    const Kg2dTestModel& model = Kg2dTestModel::get();
    int outward = 0, total = 0;
    for (size_t f = 0; f < 16301; ++f) {
        const uint16_t* face = &model.faces[6 * f];
        const float* p = &model.positions[3 * size_t(face[0])];
        const float* n = &model.normals[3 * size_t(face[3])];
        ++total;
        outward += p[0] * n[0] + p[1] * n[1] + p[2] * n[2] > 0;
    }
    EXPECT_GT(outward, total * 9 / 10);
}

using Kg2dBunnyTest = D3D9Test;

TEST_F(Kg2dBunnyTest, SettingsOfTheTestScreen)
{
    Kg2dBunny bunny(&window, 0);
    EXPECT_TRUE(bunny.isScalable());
    const Kg2dScreen::tFormatList& list = bunny.getcrOffscreenSurfaceFormatList();
    ASSERT_EQ(list.size(), 5u);
    for (const KipImageFormat& f : list)
        EXPECT_EQ(f.getModifier(), uint32_t(kip::VERTICAL_MIRRORED | kip::HORIZONTAL_MIRRORED));
    EXPECT_EQ(bunny.getFaceCount(), 0u);
    ASSERT_TRUE(bunny.initPrimarySurface(KuSize<int>(40, 30), false));
    EXPECT_EQ(bunny.getFaceCount(), 16301u);
    EXPECT_EQ(control().indexBuffersCreated, 1u);
    // A resize makes the model's buffers again.
    Kg2dSurface* none = nullptr;
    bunny.resizePrimarySurface(KuSize<int>(50, 30), &none);
    EXPECT_EQ(control().indexBuffersCreated, 2u);
}

TEST_F(Kg2dBunnyTest, RepaintsAtMostEveryFrameTime)
{
    Kg2dBunny bunny(&window, 0);
    ASSERT_TRUE(bunny.initPrimarySurface(KuSize<int>(32, 32), false));
    std::unique_ptr<Kg2dSurface> surface(bunny.createOffscreenSurface(KipImageFormat(kip::GRAY_8_BYTE, 3, KuSize<int>(8, 8))));
    d3d9test::fill(*surface);
    // What holds within a frame time (33.3 ms) of a frame holds only for a pass that no loaded
    // machine stalled that long: such a pass proves nothing and is made again.
    const auto withinAFrame = [](const std::function<void()>& pass, const std::function<void()>& before = {}) {
        for (int tries = 0; tries < 1000; ++tries) {
            if (before)
                before();
            KuTimer timer;
            timer.start();
            pass();
            if (timer.getElapsedMs() < 33.0)
                return true;
        }
        return false;
    };
    // Right after a frame the flag comes back as it went in.
    bool flagsKept = false;
    ASSERT_TRUE(withinAFrame([&] {
        ASSERT_TRUE(bunny.draw(surface.get(), KuRect<double>(0, 0, 8, 8)));
        flagsKept = true;
        for (bool flag : {false, true}) {
            bool repaint = flag;
            flagsKept = flagsKept && bunny.processEvents(repaint) == flag && repaint == flag;
        }
    }));
    EXPECT_TRUE(flagsKept);
    bool first = false, firstRepaint = false, second = true, secondRepaint = true;
    ASSERT_TRUE(withinAFrame(
        [&] {
            firstRepaint = false;
            first = bunny.processEvents(firstRepaint);
            // The request restarted the count.
            secondRepaint = false;
            second = bunny.processEvents(secondRepaint);
        },
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(40)); }));
    EXPECT_TRUE(first);
    EXPECT_TRUE(firstRepaint);
    EXPECT_FALSE(second);
    EXPECT_FALSE(secondRepaint);
}

TEST_F(Kg2dBunnyTest, ModelOverBlackOrOverTheImageAndFramesChange)
{
    Kg2dBunny bunny(&window, 0);
    const int w = 64, h = 48;
    ASSERT_TRUE(bunny.initPrimarySurface(KuSize<int>(w, h), false));
    std::unique_ptr<Kg2dSurface> surface(bunny.createOffscreenSurface(KipImageFormat(kip::GRAY_8_BYTE, 3, KuSize<int>(16, 16))));
    {
        // A bright image, so that the lit model shows.
        Kg2dSurfaceLock lock(*surface);
        std::fill_n(lock.image().getDataBuffer().getPtr(), lock.image().getPitch() * 16, uint8_t(230));
    }
    const KuRect<double> source(0, 0, 16, 16);
    ASSERT_TRUE(bunny.draw(surface.get(), source));
    const std::vector<uint32_t> first = d3d9test::primaryPixels(bunny);
    // B: black around the model, the model lit in the middle.
    EXPECT_EQ(first[0], 0u);
    EXPECT_EQ(first[size_t(w - 1)], 0u);
    EXPECT_EQ(first.back(), 0u);
    EXPECT_NE(first[size_t(h / 2 * w + w / 2)], 0u);
    int lit = 0;
    for (uint32_t p : first)
        lit += p != 0;
    EXPECT_GT(lit, w * h / 20);
    EXPECT_LT(lit, w * h * 9 / 10);

    // Shift+B: the image lies behind the model.
    bunny.setDrawImage(true);
    ASSERT_TRUE(bunny.draw(surface.get(), source));
    const std::vector<uint32_t> behind = d3d9test::primaryPixels(bunny);
    EXPECT_EQ(behind[0], 0xE6E6E6u);
    EXPECT_EQ(behind.back(), 0xE6E6E6u);

    // The model turns: a later frame differs.
    bunny.setDrawImage(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(bunny.draw(surface.get(), source));
    EXPECT_NE(d3d9test::primaryPixels(bunny), first);
}

TEST_F(Kg2dBunnyTest, ModelBufferFailuresHaveTheirTexts)
{
    // In a primary surface's InitGeometry: the quad's vertex buffer is made, locked and unlocked
    // first, then the model's vertex and index buffers; the index buffer is locked and unlocked first.
    struct Case
    {
        D3D9Call call;
        uint32_t skip; // earlier calls of the same kind that succeed
        const char* expected;
    };
    const Case cases[] = {
        {D3D9Call::CreateVertexBuffer, 1, "Kg2dScreenD3D9::InitGeometry CreateVertexBuffer failed, ErrorCode=0x8876017c"},
        {D3D9Call::CreateIndexBuffer, 0, "Kg2dScreenD3D9::InitGeometry CreateIndexBuffer failed, ErrorCode=0x8876017c"},
        {D3D9Call::BufferLock, 1, "Kg2dScreenD3D9::InitGeometry Lock failed, ErrorCode=0x8876017c"},
        {D3D9Call::BufferLock, 2, "Kg2dScreenD3D9::InitGeometry Lock failed, ErrorCode=0x8876017c"},
        {D3D9Call::BufferUnlock, 1, "Kg2dScreenD3D9::InitGeometry Unlock failed, ErrorCode=0x8876017c"},
        {D3D9Call::BufferUnlock, 2, "Kg2dScreenD3D9::InitGeometry Unlock failed, ErrorCode=0x8876017c"},
    };
    for (const Case& c : cases) {
        Kg2dBunny bunny(&window, 0);
        control().failNext(c.call, D3DERR_OUTOFVIDEOMEMORY, 1, c.skip);
        std::string message = "(nothing thrown)";
        try {
            bunny.initPrimarySurface(KuSize<int>(16, 16), false);
        } catch (const KxG2dScreen& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.expected);
        control().failCount.fill(0);
        // Nothing stays locked: the next primary surface works.
        EXPECT_TRUE(bunny.initPrimarySurface(KuSize<int>(16, 16), false));
    }
    Kg2dBunny bunny(&window, 0);
    ASSERT_TRUE(bunny.initPrimarySurface(KuSize<int>(16, 16), false));
    std::unique_ptr<Kg2dSurface> surface(bunny.createOffscreenSurface(KipImageFormat(kip::GRAY_8_BYTE, 3, KuSize<int>(8, 8))));
    control().failNext(D3D9Call::DrawIndexedPrimitive, D3DERR_OUTOFVIDEOMEMORY);
    try {
        bunny.draw(surface.get(), KuRect<double>(0, 0, 8, 8));
        ADD_FAILURE() << "nothing thrown";
    } catch (const KxG2dScreen& e) {
        EXPECT_STREQ(e.what(), "Kg2dBunny::drawObjects DrawIndexedPrimitive failed, ErrorCode=0x8876017c");
    }
    EXPECT_TRUE(bunny.draw(surface.get(), KuRect<double>(0, 0, 8, 8)));
}

// The viewer with the library on the search path: D3D9 is offered, used and switched to the test
// screen and back with the keys.
class D3D9ViewerTest : public D3D9Test
{
protected:
    void SetUp() override
    {
        D3D9Test::SetUp();
        viewer = std::make_unique<Kqtg2dViewer>(&window, nullptr);
        viewer->resize(64, 48);
        image = displaytest::grayImage(64, 48);
        converter.setSourceFormat(image.getFormat());
        viewer->setConverter(&converter);
    }
    void TearDown() override
    {
        viewer.reset();
        D3D9Test::TearDown();
    }

    void press(Qt::Key key, Qt::KeyboardModifiers modifiers)
    {
        QKeyEvent event(QEvent::KeyPress, key, modifiers);
        QCoreApplication::sendEvent(viewer.get(), &event);
        EXPECT_TRUE(event.isAccepted());
    }

    KipImageConverter converter;
    KipImage image;
    std::unique_ptr<Kqtg2dViewer> viewer;
};

TEST_F(D3D9ViewerTest, OffersUsesAndSwitchesTheDirect3DRenderers)
{
    const std::set<Kqtg2dViewer::eRenderer> renderers = Kqtg2dViewer::getAvailableRenderers();
    EXPECT_TRUE(renderers.count(Kqtg2dViewer::D3D9));
    EXPECT_TRUE(renderers.count(Kqtg2dViewer::BUNNY));

    KuTestLogCapture log;
    viewer->setRenderer(Kqtg2dViewer::D3D9);
    viewer->initScreen();
    EXPECT_EQ(viewer->getRenderer(), Kqtg2dViewer::D3D9);
    EXPECT_EQ(displaytest::linesWith(log, "I Kqtg2dViewer::updateScreen using D3D9 renderer").size(), 1u);
    ASSERT_NE(dynamic_cast<Kg2dScreenD3D9*>(viewer->getScreen()), nullptr);
    viewer->setDisplaySize(KuSize<int>(64, 48));
    ASSERT_TRUE(viewer->showImage(image));
    window.show();
    QCoreApplication::processEvents();
    viewer->repaint();
    const QImage shown = viewer->grab().toImage();
    EXPECT_EQ(qGray(shown.pixel(5, 7)), displaytest::grayValue(5, 7));
    EXPECT_EQ(qGray(shown.pixel(60, 40)), displaytest::grayValue(60, 40));

    // Shift+F8 switches to the 3D test renderer, F8 alone returns to the previous one.
    press(Qt::Key_F8, Qt::ShiftModifier);
    EXPECT_EQ(viewer->getRenderer(), Kqtg2dViewer::BUNNY);
    auto* bunny = dynamic_cast<Kg2dBunny*>(viewer->getScreen());
    ASSERT_NE(bunny, nullptr);
    press(Qt::Key_B, Qt::ShiftModifier);
    EXPECT_TRUE(bunny->getDrawImage());
    press(Qt::Key_B, Qt::NoModifier);
    EXPECT_FALSE(bunny->getDrawImage());
    // The surface takes the screen's mirror bits.
    EXPECT_EQ(viewer->getcrFormat().getModifier() & 3u, 3u);
    press(Qt::Key_F8, Qt::NoModifier);
    EXPECT_EQ(viewer->getRenderer(), Kqtg2dViewer::D3D9);
    EXPECT_EQ(viewer->getcrFormat().getModifier() & 3u, 0u);
}

TEST_F(D3D9ViewerTest, ADeviceThatCannotBeMadeFallsBackWithItsLogLine)
{
    control().noDevice = true;
    KuTestLogCapture log;
    viewer->setRenderer(Kqtg2dViewer::D3D9);
    viewer->initScreen();
    // DirectDraw comes next, and is always there.
    EXPECT_EQ(viewer->getRenderer(), Kqtg2dViewer::DDRAW7);
    EXPECT_EQ(displaytest::linesWith(log, "W Kqtg2dViewer::updateScreen init of renderer D3D9 failed: "
                                          "Kg2dScreenD3D9::createDevice failed, ErrorCode=0x8876086a").size(),
              1u);
    EXPECT_EQ(displaytest::linesWith(log, "W Kqtg2dViewer::updateScreen could not init D3D9 renderer, fell back to "
                                          "DDRAW7 ...").size(),
              1u);
}

TEST(D3D9Viewer, LibraryMovedAwayFallsBack)
{
    // In a fresh process: the probe remembers a success for the rest of a run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            displaytest::app();
            zeltest::TempDir empty;
            setenv("ZELBART_LIBRARY_PATH", empty.path().c_str(), 1);
            kg2dRegisterScreens();
            if (Kg2dScreenD3D9::isAvailable())
                _exit(3); // the loader found it elsewhere
            KuTestLogCapture log;
            QWidget window;
            Kqtg2dViewer viewer(&window, nullptr);
            viewer.resize(32, 32);
            viewer.setRenderer(Kqtg2dViewer::D3D9);
            viewer.initScreen();
            const bool fellBack = viewer.getRenderer() == Kqtg2dViewer::DDRAW7 &&
                                  !Kqtg2dViewer::getAvailableRenderers().count(Kqtg2dViewer::D3D9) &&
                                  !Kqtg2dViewer::getAvailableRenderers().count(Kqtg2dViewer::BUNNY) &&
                                  displaytest::linesWith(log, "W Kqtg2dViewer::updateScreen could not init D3D9 "
                                                              "renderer, fell back to DDRAW7 ...")
                                          .size() == 1;
            _exit(fellBack ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
