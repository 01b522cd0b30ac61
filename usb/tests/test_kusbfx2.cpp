/*
 * Tests KusbFX2 against a simulated FX2 controller from the Fx2Test harness. Each test plugs a
 * simulated device, or opens one with openFx2, then builds KusbFX2 from the device key. It then
 * checks the vendor requests the device logged, the lines written to a captured log, and the
 * values the object's properties report. The first tests cover firmware revision, status, chip
 * revision and uptime. Later ones cover the speed switch sent at close, unplugged and bare
 * devices, and the boot EEPROM mounted as a memory file system.
 */
#include "usb/tests/fx2harness.h"
#include "foundation/log/tests/levellogcapture.h"

#include "foundation/properties/kupropertycallbacks.h"
#include "foundation/files/kuvirtualfilesystem.h"
#include "foundation/transfers/kxioerror.h"
#include "hardware/kxhwdeviceerror.h"
#include "usb/kusbfx2vendorrequests.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace usbtest;
using platform::UsbSetupPacket;

namespace {

using Req = KusbFx2VendorRequests;

// The counter value whose uptime is exactly that many sixtieths of a second.
uint32_t counterFor(uint32_t ticks)
{
    // The device reports uptime as the counter times 0.983025, truncated. Dividing can land one
    // short, so the loop raises the counter until the truncated product reaches ticks. For ticks
    // 1: floor(1.017) gives 1, and 1 × 0.983 truncates to 0, so the counter becomes 2, and 1.966
    // truncates to 1.
    auto counter = static_cast<uint32_t>(std::floor(ticks / 0.983025));
    while (static_cast<uint32_t>(counter * 0.983025) < ticks)
        ++counter;
    return counter;
}

// Hears the attribute changes a provider announces.
struct AttribsListener : KuCallbackSink<KuPropertyAttribsChangedCallback>
{
    // Appends each announced property id in arrival order, keeping duplicates, so a test can
    // search for one id among many.
    KuEmpty onCallback(const KuPropertyAttribsChangedCallback& record) override
    {
        changed.push_back(record.id);
        return KuEmpty();
    }
    std::vector<uint32_t> changed;
};

class KusbFX2Test : public Fx2Test
{
protected:
    // m_dev is released before Fx2Test::TearDown, so KusbFX2's destructor still finds the
    // simulated device it talks to.
    void TearDown() override
    {
        m_dev.reset();
        Fx2Test::TearDown();
    }
    std::unique_ptr<KusbFX2> m_dev;
};

} // namespace

// bcdDevice 0x0160 reads as firmware revision 160: the BCD digits are taken as a decimal number.
// Firmware this old gets only the short status request.
TEST_F(KusbFX2Test, OldFirmwareReadsTheShortStatusOnly)
{
    sim::Fx2Device::tFx2Config config = sim::Fx2Device::makeConfig(0x0B12, 0x0160);
    LevelLogCapture log(KULOG_INFO);
    m_fx2 = plugFx2(config);
    // The first field is the USB error count. Only the 6-byte status carries it, so the 4-byte
    // read below reports 0 instead of 7.
    m_fx2->setStatus({7, 3, 1, 0x00B4});
    m_dev = std::make_unique<KusbFX2>(nullptr, keyOf(m_fx2));

    EXPECT_EQ(m_dev->getFirmwareRevision(), 160);
    EXPECT_EQ(m_dev->getPropertyReference(PROPID_DEVICE_FIRMWARE_REVISION_I).get<int>(), 160);
    const std::vector<UsbSetupPacket> sent = m_fx2->getRequestLog();
    // Construction sends only STATUS, with none of the chip revision or uptime requests that newer
    // firmware gets.
    ASSERT_EQ(sent.size(), 1u) << "no 0xB4 or 0xB3";
    EXPECT_EQ(sent[0].bRequest, Req::STATUS);
    EXPECT_EQ(sent[0].bmRequestType, 0xC0);
    EXPECT_EQ(sent[0].wLength, 4);
    EXPECT_EQ(log.levelOf("KusbFX2::getDeviceStatus(): invalid request 0xb4."), KULOG_WARNING);
    EXPECT_EQ(log.count("device status: ok."), 0u);
    EXPECT_EQ(log.count("usberrcnt"), 0u) << "the short form has no error count";
    EXPECT_EQ(m_fx2->getStatus().code, 0) << "reading clears the status";

    // The constructor's read cleared the status, so it is set again to test a direct read of the
    // 4-byte form.
    m_fx2->setStatus({7, 2, 0, 0x1234});
    const KusbFX2::tDeviceStatus status = m_dev->getDeviceStatus(true);
    EXPECT_EQ(status.size, 4);
    EXPECT_EQ(status.usbErrorCount, 0);
    EXPECT_EQ(status.code, 2);
    EXPECT_EQ(status.value, 0x1234);
}

TEST_F(KusbFX2Test, NewFirmwareLogsStatusChipRevisionAndUptime)
{
    // bcdDevice 0x1000, revision 1000, gets the 6-byte status carrying the error count.
    // Construction also sends the chip revision and uptime requests.
    sim::Fx2Device::tFx2Config config = sim::Fx2Device::makeConfig(0x0B12, 0x1000);
    config.chipRevision = 2;
    LevelLogCapture log(KULOG_INFO);
    m_fx2 = plugFx2(config);
    m_fx2->setStatus({2, 0, 0, 0});
    m_dev = std::make_unique<KusbFX2>(nullptr, keyOf(m_fx2));

    std::vector<uint8_t> order;
    for (const UsbSetupPacket& s : m_fx2->getRequestLog())
        order.push_back(s.bRequest);
    // Construction sends the requests in this order: status first, then chip revision, then
    // uptime.
    EXPECT_EQ(order, (std::vector<uint8_t>{Req::STATUS, Req::CHIP_REVISION, Req::UPTIME}));
    EXPECT_EQ(m_fx2->getRequests(Req::STATUS)[0].wLength, 6);
    EXPECT_NE(log.find("device status: ok."), "");
    EXPECT_NE(log.find("usberrcnt=2"), "");
    EXPECT_NE(log.find("chip rev C/D"), "");
    std::string name;
    EXPECT_EQ(m_dev->getChipRevision(&name), 2);
    EXPECT_EQ(name, "C/D");
    EXPECT_EQ(m_dev->getDeviceStatus(true).size, 6);
}

// Ticks are sixtieths of a second: 216000 is one hour and 5184000 one day. Leading zero units are
// left out, but zeros after the first shown unit stay, as in 1d0h0m0.0s. Tenths are truncated:
// 215999 ticks are 3599.98 s, logged as 59m59.9s rather than rounded to an hour.
TEST_F(KusbFX2Test, UptimeIsLoggedInDaysHoursMinutesSecondsAndTenths)
{
    const struct
    {
        uint32_t ticks;
        const char* text;
    } cases[] = {
        {0, "device uptime: 0.0s."},
        {5184000, "device uptime: 1d0h0m0.0s."},
        {216000 + 2 * 3600 + 5 * 60 + 7, "device uptime: 1h2m5.1s."},
        {59 * 3600 + 59 * 60 + 59, "device uptime: 59m59.9s."},
        {3 * 5184000 + 23 * 216000 + 30, "device uptime: 3d23h0m0.5s."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case needs a fresh device, because the uptime line is logged only while KusbFX2 is
        // constructed.
        m_dev.reset();
        m_fx2 = plugFx2(sim::Fx2Device::makeConfig(0x0B12, 0x1000));
        m_fx2->setUptime(counterFor(c.ticks));
        // The capture starts after plugging, so only this construction's uptime line is counted.
        LevelLogCapture log(KULOG_INFO);
        m_dev = std::make_unique<KusbFX2>(nullptr, keyOf(m_fx2));
        EXPECT_EQ(log.count("device uptime: "), 1u);
        EXPECT_NE(log.find(c.text), "") << log.find("device uptime: ");
        unplug(m_fx2);
    }
}

// With uptime unsupported, the device refuses the request. KusbFX2 logs "not supported" and then
// reads the status a second time without logging, which clears the refusal. That is why waitForAll
// finds no pending error to throw.
TEST_F(KusbFX2Test, AnUnansweredUptimeRequestIsReportedAndItsStatusCleared)
{
    sim::Fx2Device::tFx2Config config = sim::Fx2Device::makeConfig(0x0B12, 0x1000);
    config.uptimeSupported = false;
    LevelLogCapture log(KULOG_INFO);
    m_dev = openFx2(config);
    EXPECT_NE(log.find("device uptime: not supported."), "");
    EXPECT_EQ(log.count("getDeviceStatus():"), 0u) << "the status is read quietly";
    const std::vector<UsbSetupPacket> status = m_fx2->getRequests(Req::STATUS);
    EXPECT_EQ(status.size(), 2u);
    EXPECT_EQ(m_fx2->getStatus().code, 0);
    EXPECT_NO_THROW(m_dev->getUsbInterface().waitForAll()) << "the refusal was reported already";
}

// Code 2 is a watchdog reset. Code 3 is a request error, whose subcodes 1 to 5 are named and any
// other is shown in hex. Code 16 is a function error logged at INFO. Any other code is logged as
// raw hex at WARNING. Each expected line is compared whole, including its hex case.
TEST_F(KusbFX2Test, StatusCodesAreLoggedWithTheirMeaning)
{
    m_dev = openFx2();
    const struct
    {
        sim::Fx2Device::tStatus status;
        int level; // 0: nothing logged
        const char* line;
    } cases[] = {
        {{0, 0, 0, 0}, 0, ""},
        {{0, 2, 0, 0xABC}, KULOG_WARNING, "KusbFX2::getDeviceStatus(): watchdog reset at address 0xABC."},
        {{0, 3, 1, 0x00B4}, KULOG_WARNING, "KusbFX2::getDeviceStatus(): invalid request 0xb4."},
        {{0, 3, 2, 0x00C3}, KULOG_WARNING, "KusbFX2::getDeviceStatus(): invalid parameter, request 0xc3."},
        {{0, 3, 3, 0x00C3}, KULOG_WARNING, "KusbFX2::getDeviceStatus(): invalid direction, request 0xc3."},
        {{0, 3, 4, 0x00C1}, KULOG_WARNING, "KusbFX2::getDeviceStatus(): unexpected request: 0xc1."},
        {{0, 3, 5, 0x00B0}, KULOG_WARNING, "KusbFX2::getDeviceStatus(): request failed: 0xb0."},
        {{0, 3, 0x1A, 0x00C8}, KULOG_WARNING, "KusbFX2::getDeviceStatus(): request error code 0x1a, request 0xc8."},
        {{0, 16, 1, 0}, KULOG_INFO, "KusbFX2::getDeviceStatus(): fifo overflow"},
        {{0, 16, 2, 0}, KULOG_INFO, "KusbFX2::getDeviceStatus(): vsync timeout"},
        {{0, 16, 3, 0}, KULOG_INFO, "KusbFX2::getDeviceStatus(): fieldsync lost"},
        {{0, 16, 4, 0}, KULOG_INFO, "KusbFX2::getDeviceStatus(): trigger timeout"},
        {{0, 16, 9, 0x2F}, KULOG_INFO, "KusbFX2::getDeviceStatus(): function error code 0x9 (value 0x2f)"},
        {{0, 0x21, 0xB, 0xFFFF}, KULOG_WARNING, "KusbFX2::getDeviceStatus(): code 0x21 0xB / value: 0xFFFF."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        m_fx2->setStatus(c.status);
        LevelLogCapture log(KULOG_INFO);
        // With false, getDeviceStatus logs the meaning of the status and also returns its raw
        // fields.
        const KusbFX2::tDeviceStatus s = m_dev->getDeviceStatus(false);
        EXPECT_EQ(s.code, c.status.code);
        EXPECT_EQ(s.subCode, c.status.subCode);
        EXPECT_EQ(s.value, c.status.value);
        EXPECT_EQ(log.count("getDeviceStatus"), c.level ? 1u : 0u);
        if (c.level) {
            EXPECT_EQ(log.levelOf(c.line), c.level) << log.find("getDeviceStatus");
            EXPECT_EQ(log.find("getDeviceStatus"), c.line) << "one whole line";
        }
        // The read above cleared the status, so it is seeded again. With true the read logs
        // nothing, and a further read returns code 0.
        m_fx2->setStatus(c.status);
        LevelLogCapture quiet(KULOG_INFO);
        m_dev->getDeviceStatus(true);
        EXPECT_EQ(quiet.count("getDeviceStatus"), 0u);
        EXPECT_EQ(m_dev->getDeviceStatus(true).code, 0) << "reading cleared it";
    }
}

TEST_F(KusbFX2Test, ChipRevisionNames)
{
    const struct
    {
        uint8_t revision;
        const char* name;
    } cases[] = {{0, "A/B"}, {1, "A(LP)"}, {2, "C/D"}, {3, "?3?"}, {4, "E"}, {5, "?5?"}, {255, "?255?"}};
    for (const auto& c : cases)
        EXPECT_EQ(KusbFX2::getChipRevisionName(c.revision), c.name);
}

// With the bare vendor id, no vendor request is sent. The chip revision comes from bcdDevice
// instead: 0x0004 gives 4, named "E".
TEST_F(KusbFX2Test, AnFx2WithoutFirmwareTellsItsChipRevisionInBcdDevice)
{
    sim::Fx2Device::tFx2Config config = sim::Fx2Device::makeConfig(0x8613, 0x0004);
    config.usb.vendorId = KusbFX2::kBareVendorId;
    LevelLogCapture log(KULOG_INFO);
    m_dev = openFx2(config);
    EXPECT_TRUE(m_fx2->getRequestLog().empty());
    EXPECT_EQ(m_dev->getChipRevision(), 4);
    EXPECT_NE(log.find("chip rev E"), "");
}

TEST_F(KusbFX2Test, AFailedOpenIsLoggedAndRethrown)
{
    m_fx2 = plugFx2(sim::Fx2Device::makeConfig(0x0B12, 0x1000));
    const KhwDeviceKey key = keyOf(m_fx2);
    // The key outlives the device, so the constructor's open fails. It logs at ERROR and lets the
    // KxIoError through.
    unplug(m_fx2);
    LevelLogCapture log;
    EXPECT_THROW(KusbFX2(nullptr, key), KxIoError);
    EXPECT_EQ(log.levelOf("KusbFX2::KusbFX2 open failed."), KULOG_ERROR);
}

TEST_F(KusbFX2Test, TheSpeedSwitchGoesOutAtCloseAndTheDeviceComesBackAtThatSpeed)
{
    m_dev = openFx2();
    EXPECT_EQ(m_dev->getUsbInterface().getMaxPacketSize(0x82), 512);
    // The switch is only recorded here and is sent when the object is destroyed. The SPEED request
    // is a vendor OUT request (0x40) with the speed in wValue and no data.
    m_dev->requestSpeedSwitchOnClose(true, 1);
    EXPECT_TRUE(m_fx2->getRequests(Req::SPEED).empty()) << "only when closed";
    m_dev.reset();
    const std::vector<UsbSetupPacket> speed = m_fx2->getRequests(Req::SPEED);
    ASSERT_EQ(speed.size(), 1u);
    EXPECT_EQ(speed[0].bmRequestType, 0x40);
    EXPECT_EQ(speed[0].wValue, 1);
    EXPECT_EQ(speed[0].wIndex, 0);
    EXPECT_EQ(speed[0].wLength, 0);

    EXPECT_EQ(completeReplugs(), 1u);
    m_dev = std::make_unique<KusbFX2>(nullptr, keyOf(m_fx2));
    // After speed 1 the re-plugged device offers 64-byte endpoints. After speed 2 it offers
    // 512-byte ones again.
    EXPECT_EQ(m_dev->getUsbInterface().getMaxPacketSize(0x82), 64);
    EXPECT_EQ(m_dev->getUsbInterface().getMaxPacketSize(0x08), 64);
    m_dev->requestSpeedSwitchOnClose(true, 2);
    m_dev.reset();
    EXPECT_EQ(completeReplugs(), 1u);
    m_dev = std::make_unique<KusbFX2>(nullptr, keyOf(m_fx2));
    EXPECT_EQ(m_dev->getUsbInterface().getMaxPacketSize(0x86), 512);
}

TEST_F(KusbFX2Test, ARemovedDeviceGetsNoSpeedSwitch)
{
    m_dev = openFx2();
    m_dev->requestSpeedSwitchOnClose(true, 1);
    unplug(m_fx2);
    // The failed request marks the device absent. The destructor then sends no switch, no re-plug
    // follows, and it logs nothing.
    EXPECT_THROW(m_dev->getUsbInterface().vendorRequestIn(Req::STATUS, 0, 0, 1), KxIoError);
    EXPECT_FALSE(m_dev->isPresent());
    LevelLogCapture log;
    m_dev.reset();
    EXPECT_TRUE(m_fx2->getRequests(Req::SPEED).empty());
    EXPECT_EQ(completeReplugs(), 0u);
    EXPECT_EQ(log.count("KusbFX2::~KusbFX2"), 0u);

    // a switch asked for and taken back
    m_dev = openFx2();
    m_dev->requestSpeedSwitchOnClose(true, 1);
    // Asking again with false withdraws the pending switch, so closing sends no SPEED request.
    m_dev->requestSpeedSwitchOnClose(false, 1);
    m_dev.reset();
    EXPECT_TRUE(m_fx2->getRequests(Req::SPEED).empty());
}

TEST_F(KusbFX2Test, TheBootEepromIsMountedUnderAPathSafeName)
{
    sim::Fx2Device::tFx2Config config = sim::Fx2Device::makeConfig(0x0B12, 0x1000);
    // Both slashes and backslashes in the product name become underscores in the mount path, as
    // the expected "Cam_A_B_C" shows.
    config.usb.product = "Cam/A\\B/C";
    m_fx2 = plugFx2(config);
    m_fx2->seedBootEeprom(sim::Fx2Device::madeUpFirmware(3000, 7));
    m_dev = std::make_unique<KusbFX2>(nullptr, keyOf(m_fx2));
    EXPECT_EQ(m_dev->getMountPath(), "");
    m_dev->mountBootEeprom(0);
    const std::string path = m_dev->getMountPath();
    EXPECT_EQ(path, "USB#Cam_A_B_C#000042/eeprom0");
    std::string inside;
    EXPECT_EQ(KuVirtualFileSystem::getFileSystem(path + "/cfg0", inside), m_dev->getMemFileSystem());
    EXPECT_EQ(inside, "cfg0");
    EXPECT_TRUE(m_dev->getMemFileSystem()->fileExists("FW"));
    // The EEPROM size, 16384, is taken from the SIZE file of the mounted file system.
    EXPECT_EQ(m_dev->getBootEeprom()->getSize(), 16384u) << "size from the SIZE file";
    m_dev.reset();
    // After the device is released, the file system lookup still returns an object, but resolve
    // returns -1 because the path is no longer mounted.
    EXPECT_NE(KuVirtualFileSystem::getFileSystem(path + "/cfg0", inside), nullptr);
    EXPECT_EQ(KuVirtualFileSystem::resolve(path + "/cfg0", inside), -1) << "unmounted";
}

TEST_F(KusbFX2Test, NoBootEepromThrows)
{
    sim::Fx2Device::tFx2Config config = sim::Fx2Device::makeConfig(0x0B12, 0x1000);
    // With the EEPROM on port 1, mountBootEeprom(0) finds nothing. It throws KxHwDeviceError and
    // leaves the mount path empty.
    config.eepromPort = 1;
    m_dev = openFx2(config);
    try {
        m_dev->mountBootEeprom(0);
        FAIL() << "mounted";
    } catch (const KxHwDeviceError& e) {
        EXPECT_NE(std::string(e.what()).find("KusbFX2::mountBootEeprom eeprom not found"), std::string::npos);
    }
    EXPECT_EQ(m_dev->getMountPath(), "");
}

TEST_F(KusbFX2Test, MemoryPropertiesComeFromTheBootEeprom)
{
    const struct
    {
        const char* name;
        bool seeded;
        bool formatted;
    } cases[] = {{"seeded", true, true}, {"erased", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_dev.reset();
        m_fx2 = plugFx2(sim::Fx2Device::makeConfig(0x0B12, 0x1000));
        if (c.seeded)
            m_fx2->seedBootEeprom(sim::Fx2Device::madeUpFirmware(3000, 7));
        m_dev = std::make_unique<KusbFX2>(nullptr, keyOf(m_fx2));
        // nothing is read before the EEPROM is connected
        m_fx2->clearRequestLog();
        EXPECT_EQ(m_dev->getPropertyReference(PROPID_DEVICE_NV_MEM_TOTAL_I).get<int>(), 0);
        EXPECT_FALSE(m_dev->getPropertyReference(PROPID_DEVICE_FIRMWARE_COMPRESSED_B).get<bool>());
        EXPECT_TRUE(m_fx2->getRequestLog().empty());

        m_dev->mountBootEeprom(0);
        EXPECT_EQ(m_dev->getPropertyReference(PROPID_DEVICE_NV_MEM_TOTAL_I).get<int>(), 16384);
        EXPECT_EQ(m_dev->getPropertyReference(PROPID_DEVICE_NV_MEM_FILESYS_FORMAT_B).get<bool>(), c.formatted);
        EXPECT_FALSE(m_dev->getPropertyReference(PROPID_DEVICE_FIRMWARE_COMPRESSED_B).get<bool>());
        const int free = m_dev->getPropertyReference(PROPID_DEVICE_NV_MEM_FREE_I).get<int>();
        EXPECT_EQ(free, int(m_dev->getMemFileSystem()->getBytesFree()));
        if (c.seeded) {
            // Free space is below 16384 - 3000 because the file system's own overhead also takes
            // room.
            EXPECT_LT(free, 16384 - 3000);
        }
        unplug(m_fx2);
    }
}

TEST_F(KusbFX2Test, AFlushRefreshesFreeMemoryAndFormat)
{
    m_fx2 = plugFx2(sim::Fx2Device::makeConfig(0x0B12, 0x1000));
    KuPropertyProvider parent;
    // With a parent provider given, the device's properties can be read through the parent.
    m_dev = std::make_unique<KusbFX2>(&parent, keyOf(m_fx2));
    EXPECT_EQ(parent.getPropertyReference(PROPID_DEVICE_FIRMWARE_REVISION_I).get<int>(), 1000)
        << "the properties appear in the parent";
    m_dev->mountBootEeprom(0);
    KhwMemFileSystem& fs = *m_dev->getMemFileSystem();
    // Formatting and flushing first means the free-space reading is taken from an empty, formatted
    // file system.
    fs.format();
    fs.flush().checkPending();
    const int before = m_dev->getPropertyReference(PROPID_DEVICE_NV_MEM_FREE_I).get<int>();

    AttribsListener listener;
    m_dev->KuPropertyInterface::tAttribsChangedSource::connect(&listener);
    KhwMemFile file = fs.openFile("data", KhwMemFileSystem::CREATE);
    file->setData(KuMemChunk(KuDataBuffer<unsigned char>(100, static_cast<unsigned char>(3)), 0));
    // The flush recomputes free memory and announces PROPID_DEVICE_NV_MEM_FREE_I to listeners
    // before anyone reads the property.
    fs.flush().checkPending();
    EXPECT_NE(std::find(listener.changed.begin(), listener.changed.end(), PROPID_DEVICE_NV_MEM_FREE_I),
              listener.changed.end())
        << "announced without a read";
    const int after = m_dev->getPropertyReference(PROPID_DEVICE_NV_MEM_FREE_I).get<int>();
    EXPECT_EQ(after, int(fs.getBytesFree()));
    // Writing the 100-byte file costs at least its data plus the header the file system adds for
    // it.
    EXPECT_LE(after, before - 100 - int(fs.getHeaderSize("data", 100)));
    EXPECT_TRUE(m_dev->getPropertyReference(PROPID_DEVICE_NV_MEM_FILESYS_FORMAT_B).get<bool>());
}
