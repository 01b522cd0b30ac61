#pragma once
// The main window over a simulated Ethernet camera on 127.0.0.1: the camera's key reaches the window
// through a scripted enumerator that stands for discovery, in the window's filter and in the
// grabber's own one, as in the program.

#include "app/tests/apptestsupport.h"
#include "app/zelbrisko.h"
#include "display/qt/kqtg2dscrollviewerwithstatusbar.h"
#include "display/qt/kqtg2dviewer.h"
#include "display/screens/kg2dscreenfactory.h"
#include "display/screens/kxg2dscreen.h"
#include "ethernet/tests/ethcamerafixture.h"
#include "foundation/files/kufileutils.h"
#include "foundation/files/kuinireader.h"
#include "grabber/kgrbdevice.h"
#include "grabber/tests/ethgrabfixture.h"
#include "gui/kqtuapplication.h"
#include "hardware/khwpnpenumeratorfilter.h"
#include "hardware/khwpnpmanager.h"
#include "sim/simpnpenumerator.h"
#include "sim/simusbbus.h"

#include <thread>

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace apptest {

inline bool acceptEveryKey(const KhwDeviceKey&)
{
    return true;
}

// The key of the server as discovery publishes it, busy or free.
inline KhwDeviceKey serverKey(const sim::EthCameraServer& server, bool busy = false, uint32_t serial = 42)
{
    return ethtest::keyOf(server, "EthCam", busy, serial);
}

// The camera's settings as its protocol carries them: type and attribute numbers, values as
// little-endian 32-bit words, and an enumeration setting with its values.
namespace wire {

constexpr uint32_t T_INT = 2;
constexpr uint32_t T_STRING = 4;
constexpr uint32_t T_ENUM = 5;
constexpr uint32_t T_RECT = 8;
constexpr uint32_t T_ACTION = 10;
constexpr uint32_t A_WRITEMASK = 0x40;
constexpr uint32_t A_VALUE = 0x10000;
constexpr uint32_t A_DEFAULT = 0x20000;
constexpr uint32_t A_MAX = 0x80000;

inline std::vector<uint8_t> words(std::initializer_list<uint32_t> values)
{
    std::vector<uint8_t> bytes;
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i)
            bytes.push_back(uint8_t(v >> (8 * i)));
    return bytes;
}

inline std::vector<uint8_t> text(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Setting id of the given value, writable, with `count` values numbered from 0 (read-only ints
// whose ids are (id << 16) + n).
inline std::vector<sim::EthCameraServer::Property> enumSetting(uint32_t id, const std::string& name, uint32_t value,
                                                               uint32_t count)
{
    std::vector<sim::EthCameraServer::Property> p;
    p.push_back({id, T_ENUM, true, name, name, words({value}), words({value}), words({id << 16}),
                 words({(id << 16) + count - 1}), {}});
    for (uint32_t i = 0; i < count; ++i)
        p.push_back({(id << 16) + i, T_INT, false, name + "_" + std::to_string(i), "value " + std::to_string(i),
                     words({i}), {}, {}, {}, {}});
    return p;
}

} // namespace wire

// Answers the next modal message box with the button whose text is given (empty: its default or
// escape button) and keeps the box's title and text.
class BoxAnswer : public QObject
{
public:
    explicit BoxAnswer(QString button = QString()) : m_button(std::move(button))
    {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { poll(); });
        m_timer.start();
    }
    int count() const { return m_count; }
    const QString& title() const { return m_title; }
    const QString& text() const { return m_text; }
    // "title|text" of every box answered, in order.
    const QStringList& seen() const { return m_seen; }

private:
    void poll()
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (!box || !box->isVisible())
                continue;
            ++m_count;
            m_title = box->windowTitle();
            m_text = box->text();
            m_seen << m_title + QLatin1Char('|') + m_text;
            QAbstractButton* chosen = nullptr;
            for (QAbstractButton* b : box->buttons())
                if (!m_button.isEmpty() && b->text() == m_button)
                    chosen = b;
            if (!chosen)
                chosen = box->defaultButton() ? static_cast<QAbstractButton*>(box->defaultButton()) : box->escapeButton();
            if (chosen)
                chosen->click();
            else
                box->done(0);
            return;
        }
    }

    QString m_button;
    QTimer m_timer;
    int m_count = 0;
    QString m_title;
    QString m_text;
    QStringList m_seen;
};

// While it lives, the Direct3D 9 renderer says it is there but cannot be created: viewers fall back.
class BrokenD3d9Renderer
{
public:
    BrokenD3d9Renderer() { kg2dSetScreenFactory(Kqtg2dViewer::D3D9, std::make_shared<Factory>()); }
    ~BrokenD3d9Renderer() { kg2dSetScreenFactory(Kqtg2dViewer::D3D9, nullptr); }
    BrokenD3d9Renderer(const BrokenD3d9Renderer&) = delete;
    BrokenD3d9Renderer& operator=(const BrokenD3d9Renderer&) = delete;

private:
    class Factory : public Kg2dScreenFactory
    {
    public:
        bool isAvailable() override { return true; }
        std::unique_ptr<Kg2dScreen> create(QWidget*, int) override { throw KxG2dScreen("no such device"); }
    };
};

// Runs Qt's events, the pass's own work (if any) and the window's frame work until the condition
// holds (false after the time).
inline bool runWindowUntil(ZelBrisko* window, const std::function<bool()>& condition, int timeoutMs,
                           const std::function<void()>& eachPass = {})
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (eachPass)
            eachPass();
        if (window && !window->process())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

class DeviceFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        guitest::app();
        KqtuApplication::resetForTests();
        grbtest::registerSensorsOnce();
        (void)ethtest::loopbackDiscovery();
        std::ofstream(home.grabberSettingsPath()) << "[KGRBDEVICE_PNP]\nSUPPORT_ETH_B = 1\n";
        KgrbDevice::setEthernetEnumerator(&enumerator);
        filter.addEnumerator(&KgrbDevice::getPnpEnumeratorFilter());
    }
    void TearDown() override
    {
        window.reset();
        server.stop();
        KgrbDevice::setEthernetEnumerator(nullptr);
        // The grabber's filter must let go of the scripted enumerator before it goes.
        KgrbDevice::resetPnpState();
        KqtuApplication::resetForTests();
    }

    // A one- or more-port camera with its grabber, images as fast as asked unless paced.
    void startServer(uint32_t ports = 1, sim::EthCameraServer::GrabberModel model = grbtest::EthGrabFixture::defaultModel())
    {
        sim::EthCameraServer::CameraModel camera;
        camera.sensorPorts = ports;
        server.enableCamera(camera);
        server.enableGrabber(model);
        server.start("127.0.0.1");
    }
    // The window, with preferences written first (auto-open, auto-start, suppressed error boxes)
    // into the preference file that it reads when it is built, as the program finds them at start.
    ZelBrisko& makeWindow(uint32_t mode = 0, const std::function<void(ZelBriskoPrefsProperties&)>& prefs = {})
    {
        if (prefs) {
            ZelBriskoPrefsProperties stored;
            kuCreateDirectories(home.iniPath().substr(0, home.iniPath().rfind('/')), true);
            KuIniReader ini(home.iniPath(), false, KuIniReader::MODE_READ_WRITE, true);
            stored.readConfig(ini);
            prefs(stored);
            stored.writeConfig(ini);
            ini.save();
        }
        window = std::make_unique<ZelBrisko>(mode, &filter, nullptr, Qt::WindowFlags(0x7101));
        return *window;
    }
    // Publishes the list as the next scan and lets the manager report it.
    void publish(const KhwDeviceKeyList& keys)
    {
        enumerator.setNextList(keys);
        manager.poll();
    }
    // Runs Qt's events and the window's frame work until the condition holds (false after the time).
    bool runUntil(const std::function<bool()>& condition, int timeoutMs = zeltest::HANG_GUARD_MS)
    {
        return runWindowUntil(window.get(), condition, timeoutMs);
    }
    template <class T>
    T* child(const char* name)
    {
        return window->findChild<T*>(QString::fromLatin1(name));
    }

    EmptyHome home;
    KhwPnpManager manager;
    sim::SimPnpEnumerator enumerator;
    KhwPnpEnumeratorFilter filter{&acceptEveryKey};
    sim::EthCameraServer server;
    std::unique_ptr<ZelBrisko> window;
};

// The fixture with a simulated USB bus: USB cameras as the program plugs them (ZELBART_SIM_USB),
// with the FPGA cameras' design files where the grabber looks for them.
class UsbDeviceFixture : public DeviceFixture
{
protected:
    void TearDown() override
    {
        window.reset();
        bus.reset();
        DeviceFixture::TearDown();
    }
    // The key of the USB camera of that product, plugged on the bus (made on the first call).
    KhwDeviceKey plugUsb(uint16_t product)
    {
        if (!bus)
            bus = std::make_unique<sim::SimUsbBus>();
        sim::SimUsbBus::writeDesignFiles(KgrbDevice::getFpgaProgramFolder(1), {product});
        return bus->keyOf(bus->plugProduct(product));
    }

    std::unique_ptr<sim::SimUsbBus> bus;
};

} // namespace apptest
