/*
 * Registers the DDRAW7 factory under renderer 1. Its scan points DirectDraw's monitors at Qt's
 * screens before listing the devices, and create turns a display index into that device's GUID and
 * builds a screen that refuses drivers unable to blit.
 */
#include "display/screens/kg2dscreenddraw7factory.h"

#include "display/screens/kg2dscreenddraw7.h"
#include "display/screens/kg2dscreenfactory.h"

#include <QGuiApplication>
#include <QScreen>

#include <string>

namespace {

// The DirectDraw stand-in's monitors are Qt's screens, unless a test has set its own.
void useQtScreensAsMonitors()
{
    // Skipped when monitors are already configured, or when there is no QGuiApplication to read
    // screens from.
    if (platform::ddraw7::monitorsConfigured() || !qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return;
    std::vector<platform::ddraw7::Monitor> monitors;
    const QList<QScreen*> screens = QGuiApplication::screens();
    for (qsizetype i = 0; i < screens.size(); ++i) {
        const QRect g = screens[i]->geometry();
        platform::ddraw7::Monitor m;
        // Qt's geometry (x, y, w, h) becomes a RECT of edges: a 1920 x 1080 screen at (1920, 0)
        // gives right 3840 and bottom 1080.
        m.rect = platform::ddraw7::RECT{g.x(), g.y(), g.x() + g.width(), g.y() + g.height()};
        m.primary = screens[i] == QGuiApplication::primaryScreen();
        m.deviceName = "\\\\.\\DISPLAY" + std::to_string(i + 1);
        monitors.push_back(m);
    }
    // With no screens, the monitors configured before are kept.
    if (!monitors.empty())
        platform::ddraw7::setMonitors(monitors);
}

class DDraw7Factory : public Kg2dScreenFactory
{
public:
    bool isAvailable() override { return Kg2dScreenDDraw7::isAvailable(); }
    const std::vector<Kg2dScreenInfo>* scan() override
    {
        useQtScreensAsMonitors();
        return &Kg2dScreenDDraw7::scan();
    }
    std::unique_ptr<Kg2dScreen> create(QWidget* window, int display) override
    {
        const std::vector<Kg2dScreenInfo>& displays = *scan();
        // An index outside scan(), including -1, gives a null GUID, which opens the primary
        // display driver.
        const platform::Guid* guid =
            display >= 0 && size_t(display) < displays.size() ? &displays[size_t(display)].guid : nullptr;
        return std::make_unique<Kg2dScreenDDraw7>(window, guid, true);
    }
};

} // namespace

void kg2dRegisterDDraw7Screen()
{
    kg2dSetScreenFactory(1, std::make_shared<DDraw7Factory>());
}
