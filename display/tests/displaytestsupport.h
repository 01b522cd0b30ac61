#pragma once
// Shared pieces of the display tests: the application object, test images, a scriptable screen
// back end registered as a renderer, and a log capture.

#include "display/qt/kqtg2dviewer.h"
#include "display/screens/kg2dscreen.h"
#include "display/screens/kg2dscreenfactory.h"
#include "display/screens/kg2dscreenddraw7factory.h"
#include "display/screens/kg2dscreensdlfactory.h"
#include "display/screens/kg2dscreensdlevent.h"
#include "display/screens/kxg2dscreen.h"
#include "foundation/log/tests/kutestlogcapture.h"
#include "image/kipimage.h"
#include "platform/ddraw7.h"

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace displaytest {

// One QApplication for the whole test program (QT_QPA_PLATFORM=offscreen). With it the DirectDraw
// stand-in gets the monitors of every test of the program (its device list is made once per run):
// the Qt screen as monitor 0, primary, and a second monitor of 1024 x 768 right of it.
inline QApplication& app()
{
    static int argc = 1;
    static char name[] = "zel_display_tests";
    static char* argv[] = {name, nullptr};
    // Never destroyed: Qt's own statics may go first at exit.
    static QApplication* application = [] {
        auto* a = new QApplication(argc, argv);
        const QRect g = QGuiApplication::primaryScreen()->geometry();
        using platform::ddraw7::Monitor;
        using platform::ddraw7::RECT;
        platform::ddraw7::setMonitors(
            {Monitor{RECT{g.x(), g.y(), g.x() + g.width(), g.y() + g.height()}, true, "\\\\.\\DISPLAY1"},
             Monitor{RECT{g.x() + g.width(), g.y(), g.x() + g.width() + 1024, g.y() + 768}, false,
                     "\\\\.\\DISPLAY2"}});
        return a;
    }();
    return *application;
}

// A member placed before any widget member makes sure the application exists first.
struct AppFirst
{
    AppFirst() { app(); }
};

// A GRAY_8_BYTE image whose pixel (x, y) is (x + 2 y) & 0xFF.
inline KipImage grayImage(int w, int h, uint32_t modifier = 0)
{
    KipImage image(KipImageFormat(kip::GRAY_8_BYTE, modifier, KuSize<int>(w, h)));
    uint8_t* p = image.getDataBuffer().getPtr();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            p[size_t(y) * image.getPitch() + size_t(x)] = uint8_t(x + 2 * y);
    return image;
}

inline uint8_t grayValue(int x, int y)
{
    return uint8_t(x + 2 * y);
}

// An 8-bit Bayer image of mid-grey noise.
inline KipImage bayerImage(int w, int h, uint32_t colorFormat = kip::BAYER_GBRG_8_BYTE)
{
    KipImage image(KipImageFormat(colorFormat, 0, KuSize<int>(w, h)));
    uint8_t* p = image.getDataBuffer().getPtr();
    for (uint32_t i = 0; i < image.getPitch() * uint32_t(h); ++i)
        p[i] = uint8_t(100 + (i * 7) % 50);
    return image;
}

// A surface in heap memory; lock refuses a second lock as a back end whose pixels are still
// locked does.
class FakeSurface : public Kg2dSurface
{
public:
    explicit FakeSurface(const KipImageFormat& format)
        : Kg2dSurface(format), m_pixels(uint32_t(format.getPitch() * format.getHeight()))
    {
    }
    KipImage lock() override
    {
        if (isLocked())
            throw KxG2dSurface("FakeSurface::lock already locked", 0x88760868u);
        setLocked(true);
        ++locks;
        return KipImage(getcrFormat(), uint32_t(getcrFormat().getPitch()), m_pixels.makeModifying());
    }
    void unlock() override
    {
        setLocked(false);
        ++unlocks;
    }
    int locks = 0;
    int unlocks = 0;

private:
    KipImage::Buffer m_pixels;
};

// A screen that records what the viewer asks of it.
class FakeScreen : public Kg2dScreen, public KuCallbackSource<Kg2dScreenSdlEventCallback>
{
public:
    struct Script
    {
        bool scalable = true;
        bool drawResult = true;
        bool presentResult = true;
        std::vector<KipImageFormat> formats{KipImageFormat(kip::ARGB_4X8_DWORD, 0, KuSize<int>(1, 1)),
                                            KipImageFormat(kip::GRAY_8_BYTE, 0, KuSize<int>(1, 1))};
    };

    FakeScreen(QWidget* window, const Script& script) : Kg2dScreen(window), m_script(script)
    {
        setScalable(script.scalable);
    }
    bool initPrimarySurface(const KuSize<int>& size, bool /*vsync*/) override
    {
        return resizePrimarySurface(size, nullptr), true;
    }
    bool resizePrimarySurface(const KuSize<int>& size, Kg2dSurface** /*offscreen*/) override
    {
        deletePrimarySurface();
        if (int64_t(size.width()) * size.height() != 0)
            setPrimarySurface(std::make_unique<FakeSurface>(KipImageFormat(kip::ARGB_4X8_DWORD, 0, size)));
        return false;
    }
    Kg2dSurface* createOffscreenSurface(const KipImageFormat& format) override
    {
        lastSurface = new FakeSurface(format);
        ++surfacesCreated;
        return lastSurface;
    }
    bool draw(Kg2dSurface* /*surface*/, const KuRect<double>& source) override
    {
        drawnSources.push_back(source);
        return m_script.drawResult;
    }
    bool present(const KuRect<int>& rect) override
    {
        presented.push_back(rect);
        return m_script.presentResult;
    }
    bool clear() override
    {
        ++clears;
        return true;
    }
    void updateOffscreenSurfaceFormatList() override
    {
        ++formatListUpdates;
        m_offscreen_surface_format_list = m_script.formats;
    }

    FakeSurface* lastSurface = nullptr; // not owned
    std::vector<KuRect<double>> drawnSources;
    std::vector<KuRect<int>> presented;
    int clears = 0;
    int formatListUpdates = 0;
    int surfacesCreated = 0;

private:
    Script m_script;
};

// Registers FakeScreens under one renderer for the life of the object.
class FakeScreenFactory : public Kg2dScreenFactory
{
public:
    bool available = true;
    std::string failure; // non-empty: create throws KxG2dScreen with this text
    FakeScreen::Script script;
    std::vector<Kg2dScreenInfo> displays;
    int lastDisplay = -2;
    FakeScreen* lastScreen = nullptr; // not owned

    bool isAvailable() override { return available; }
    const std::vector<Kg2dScreenInfo>* scan() override { return displays.empty() ? nullptr : &displays; }
    std::unique_ptr<Kg2dScreen> create(QWidget* window, int display) override
    {
        lastDisplay = display;
        if (!failure.empty())
            throw KxG2dScreen(failure);
        auto screen = std::make_unique<FakeScreen>(window, script);
        lastScreen = screen.get();
        return screen;
    }
};

class RegisteredFactory
{
public:
    explicit RegisteredFactory(int renderer) : m_renderer(renderer), factory(std::make_shared<FakeScreenFactory>())
    {
        kg2dSetScreenFactory(renderer, factory);
    }
    ~RegisteredFactory() { kg2dSetScreenFactory(m_renderer, nullptr); }
    RegisteredFactory(const RegisteredFactory&) = delete;
    RegisteredFactory& operator=(const RegisteredFactory&) = delete;

private:
    int m_renderer;

public:
    std::shared_ptr<FakeScreenFactory> factory;
};

// The DirectDraw screen registered as renderer 1 and the stand-in in its default state for the life
// of the object.
class DDraw7Registered
{
public:
    DDraw7Registered()
    {
        app();
        platform::ddraw7::resetControls();
        kg2dRegisterDDraw7Screen();
    }
    ~DDraw7Registered()
    {
        kg2dSetScreenFactory(1, nullptr);
        platform::ddraw7::resetControls();
    }
    DDraw7Registered(const DDraw7Registered&) = delete;
    DDraw7Registered& operator=(const DDraw7Registered&) = delete;
};

// A viewer of the renderer in a parent widget of the image's size, with a converter for images of
// the format; its screen made, the display size 1:1.
struct StartedViewer
{
    StartedViewer(Kqtg2dViewer::eRenderer renderer, const KipImageFormat& source)
    {
        converter.setSourceFormat(source);
        const QSize size(source.getSize().width(), source.getSize().height());
        parent.resize(size);
        viewer = new Kqtg2dViewer(&parent, nullptr);
        viewer->resize(size);
        viewer->setRenderer(renderer);
        viewer->setConverter(&converter);
        viewer->initScreen();
        viewer->setDisplaySize(source.getSize());
    }
    ~StartedViewer() { viewer->setConverter(nullptr); }
    StartedViewer(const StartedViewer&) = delete;
    StartedViewer& operator=(const StartedViewer&) = delete;

    AppFirst appFirst;
    KipImageConverter converter;
    QWidget parent;
    Kqtg2dViewer* viewer = nullptr; // a child of parent
};

// The captured lines that contain the text.
inline std::vector<std::string> linesWith(const KuTestLogCapture& log, const std::string& text)
{
    std::vector<std::string> found;
    for (const std::string& line : log.lines)
        if (line.find(text) != std::string::npos)
            found.push_back(line);
    return found;
}

} // namespace displaytest
