// KgrbDevice on a simulated Ethernet camera found by loopback discovery, and the plug-and-play
// settings and filter.
#include "grabber/kgrbdevice.h"
#include "grabber/plugins/kgrbpluginsupport.h"
#include "grabber/tests/ethgrabfixture.h"
#include "grabber/tests/grbtestlog.h"

#include "ethernet/kethpnpcamera.h"
#include "foundation/devices/kucameradevicekeys.h"
#include "hardware/kxhwdeviceerror.h"
#include "image/kipimageconverter.h"
#include "sim/simusbbus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace asio = boost::asio;
using grbtest::EthGrabFixture;

namespace {

KethDiscoveryConfig discoveryOf(const sim::EthCameraServer& server)
{
    // Discovery runs over the loopback address only, sent straight to the server's discovery
    // endpoint.
    KethInterface::tAddressSet set{asio::ip::make_address("127.0.0.1")};
    KethDiscoveryConfig config = KethDiscoveryConfig::fixed(
        set, asio::ip::udp::endpoint(asio::ip::make_address(server.getAddress()), server.getDiscoveryPort()));
    // The first scan takes the replies of its first second: time enough for a loaded machine.
    config.cycleMs = 2000.0;
    config.initialWaitMs = 1000.0;
    return config;
}

class Device : public ::testing::Test, public EthGrabFixture
{
protected:
    void TearDown() override
    {
        // The device is destroyed while the server still runs, then the server stops.
        device.reset();
        server.stop();
    }
    // Discovery finds the server; the device is opened from the key it published.
    void openDevice(sim::EthCameraServer::GrabberModel model = defaultModel())
    {
        openServer(0x00020007, model);
        KethPnpCamera pnp(discoveryOf(server));
        // A single scan must find exactly the one simulated camera.
        pnp.scan();
        ASSERT_EQ(pnp.getDeviceKeyList().size(), 1u);
        const KhwDeviceKey key = *pnp.getDeviceKeyList().begin();
        ASSERT_TRUE(KgrbDevice::isSupportedDeviceKey(key));
        device = std::make_unique<KgrbDevice>("", key, 1, nullptr);
    }
    // The static_cast holds for devices made by openDevice, whose grabber is an Ethernet camera
    // grabber.
    KgrbEthCamera& ethGrabber() { return static_cast<KgrbEthCamera&>(*device->getGrabber()); }
    // Calls the grabber's process() every 200 µs until the condition holds; returns false once
    // HANG_GUARD has passed.
    bool pump(const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + zeltest::HANG_GUARD;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            ethGrabber().process();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    std::unique_ptr<KgrbDevice> device;
};

TEST_F(Device, FoundByDiscoveryCompletedByTheDesignAndGrabbing)
{
    openDevice();
    ASSERT_NE(device->getGrabber(), nullptr);
    // The grabber exists, yet its design is still pending.
    EXPECT_TRUE(device->isDesignPending());
    EXPECT_EQ(device->getSensorPortCount(), 1);
    EXPECT_EQ(device->getConverterCount(), 1u);
    // Pending design: nothing asked of the server's grabber yet.
    EXPECT_EQ(server.getGrabberCounters().formatLists.load(), 0u);
    EXPECT_EQ(server.getGrabberCounters().converterConfigs.load(), 0u);
    EXPECT_EQ(device->getDeviceName(), device->getDeviceKey().toLongString());
    EXPECT_FALSE(device->canSwitchUsbSpeed());

    // The design value 0 changes nothing; a real one completes the device, and so does each later one.
    device->setFpgaDesign(0x21400000);
    EXPECT_EQ(device->getCompletionCount(), 0u);
    // The first real value completes the device once and sends one converter configuration.
    device->setFpgaDesign(0x21400001);
    EXPECT_EQ(device->getCompletionCount(), 1u);
    EXPECT_FALSE(device->isDesignPending());
    EXPECT_EQ(server.getGrabberCounters().converterConfigs.load(), 1u);
    // Waits until the server's tick rate and pipeline 0's image size have arrived, both needed
    // before grabbing.
    ASSERT_TRUE(pump([&] { return ethGrabber().getServerTickRate() != 0 && ethGrabber().getPipeline(0).m_imageSize != 0; }));
    // The converter follows the grabber's format.
    EXPECT_EQ(device->getConverter(0)->getcrSourceFormat().getWidth(), 64u);

    KgrbBase& grabber = *device->getGrabber();
    grabber.start();
    uint32_t skipped = 0, bad = 0, gaps = 0, last = 0;
    // Over 500 images, counts skipped frames, breaks in the frame counter and images whose pattern
    // does not match their counter.
    for (uint32_t n = 0; n < 500; ++n) {
        KgrbImage image = grabber.lockNextImage(0);
        const KgrbImageInfo& info = image.getImageInfo();
        skipped += info.framesSkipped;
        // The first image has no predecessor to compare with.
        if (n != 0 && info.frameCounter != last + 1)
            ++gaps;
        last = info.frameCounter;
        if (!grbtest::matchesPattern(image, info.frameCounter))
            ++bad;
        // Each image is unlocked before the next lock.
        grabber.unlockNextImage(image);
    }
    grabber.stop();
    EXPECT_EQ(skipped, 0u);
    EXPECT_EQ(gaps, 0u);
    EXPECT_EQ(bad, 0u);
    // Every later real design value completes the device again; the pending value does not.
    device->setFpgaDesign(0x21400000);
    device->setFpgaDesign(0x21400001);
    EXPECT_EQ(device->getCompletionCount(), 2u);
    EXPECT_EQ(server.getGrabberCounters().converterConfigs.load(), 2u);
}

TEST_F(Device, ConvertersHideTheirInternalSettings)
{
    openDevice();
    device->setFpgaDesign(0x21400001);
    KuPropertyFilter& view = *device->getConverterView(0);
    // The view hides these three converter properties while keeping the gray-output one.
    EXPECT_FALSE(view.getPropertyReference(uint32_t(PROPID_CONVERTER_HLS_SUPPORT_B)).isValid());
    EXPECT_FALSE(view.getPropertyReference(uint32_t(PROPID_CONVERTER_INDEX_SUPPORT_B)).isValid());
    EXPECT_FALSE(view.getPropertyReference(uint32_t(PROPID_CONVERTER_PREFER_SAME_COLORSPACE_B)).isValid());
    EXPECT_TRUE(view.getPropertyReference(uint32_t(PROPID_CONVERTER_PREFER_GRAY_OUTPUT_B)).isValid());
    // The server's properties are reached through the device.
    EXPECT_TRUE(device->getPropertyReference(uint32_t(PROPID_CAM_FPGA_DESIGN_E)).isValid());
}

TEST_F(Device, FailingCameraConstructionLeavesNothingBehind)
{
    // Sensors are registered and loopback discovery prepared before the server starts.
    grbtest::registerSensorsOnce();
    (void)ethtest::loopbackDiscovery();
    sim::EthCameraServer::CameraModel model;
    // The camera's init fails after connecting, so KgrbDevice construction throws.
    model.initReplyCut = 3; // the camera's init fails after connecting
    server.enableCamera(model);
    server.enableGrabber(defaultModel());
    server.start("127.0.0.1");
    EXPECT_THROW(KgrbDevice("", ethtest::keyOf(server), 1, nullptr), KxBase);
    // The camera said goodbye and closed its connection.
    EXPECT_TRUE(zeltest::waitUntil([&] { return !server.hasClient(); }));
}

TEST_F(Device, StoredConfigurationsOfAnEthernetCameraLiveInItsServer)
{
    openDevice();
    device->setFpgaDesign(0x21400001);
    // The slot count comes from the server.
    EXPECT_EQ(device->getMaxConfigurations(), sim::EthCameraServer::CONFIG_SLOTS);
    // The reference was taken at completion: nothing changed since.
    EXPECT_FALSE(device->isConfigurationModified());
    const KuDataBuffer<unsigned char> exported = device->getConfiguration(false, -1);
    ASSERT_GE(exported.getLength(), 4u);
    // An exported configuration starts with the four bytes "ZCFG".
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(exported.getConstPtr()), 4), "ZCFG");

    const KuPropertyReference exposure = device->getPropertyReference(uint32_t(PROPID_CAM_EXPOSURE_TIME_F));
    ASSERT_TRUE(exposure.isValid());
    (void)exposure.set(20.0f);
    EXPECT_TRUE(device->isConfigurationModified());
    // Storing into the active slot takes a new reference, so it is no longer modified.
    device->storeConfiguration(device->getActiveSlot(), nullptr, nullptr).checkPending();
    EXPECT_FALSE(device->isConfigurationModified());
    EXPECT_FALSE(device->isConfigNewerThanSoftware());

    // The exported block goes back as it came; a block the server cannot use is its mismatch, and
    // acquisition runs again afterwards.
    (void)exposure.set(30.0f);
    device->importConfiguration(exported, false).checkPending();
    // The import restores the exposure held at export time, 10.
    EXPECT_FLOAT_EQ(exposure.get<float>(), 10.0f);
    device->getGrabber()->start();
    // The "ZCFG" tag is there, but the server cannot use the content, so the import throws
    // KxHwConfigMismatch.
    const unsigned char damaged[] = {'Z', 'C', 'F', 'G', 1, 0, 0, 0, 0x01, 0x10, 0, 0, 99, 0, 0, 0};
    EXPECT_THROW(device->importConfiguration(KuDataBuffer<unsigned char>(sizeof(damaged), damaged), false),
                 KxHwConfigMismatch);
    // A failed import leaves acquisition running.
    EXPECT_TRUE(device->getGrabber()->isGrabbing());
    device->getGrabber()->stop();

    // Deleting the active slot forgets the reference.
    device->deleteConfiguration(device->getActiveSlot());
    EXPECT_TRUE(device->isConfigurationModified());
}

TEST(DeviceStatic, FileNamesAndInertDevices)
{
    const KhwDeviceKey key(KhwDeviceKey::USB, 0x1234, 0x5678, "Zelbart", "Cam 5", 42, 1, 0);
    // A USB key of another vendor is not supported, so the device stays inert: no grabber, empty
    // name.
    const KgrbDevice device("", key, 1, nullptr);
    EXPECT_EQ(device.getGrabber(), nullptr);
    EXPECT_EQ(device.getDeviceName(), "");
    // The name joins prefix, model with spaces as underscores, and the six-digit serial; the
    // extension is appended.
    EXPECT_EQ(device.buildFileName("snap", "", false, "png"), "snap_Cam_5_000042.png");
    // An empty prefix leaves no leading part; '/' and '.' in the suffix become '_'.
    EXPECT_EQ(device.buildFileName("", "a/b.c", false, "kcc"), "Cam_5_000042_a_b_c.kcc");
    const std::string timed = device.buildFileName("rec", "x", true, "avi");
    // rec_Cam_5_000042_YYYY-MM-DD_hh-mm-ss_x.avi
    ASSERT_EQ(timed.size(), std::string("rec_Cam_5_000042_2026-12-14_17-40-00_x.avi").size());
    EXPECT_EQ(timed.substr(0, 17), "rec_Cam_5_000042_");
    // The prefix takes 17 characters, so the year spans 17 to 20 and its dash is at 21; the date
    // ends at 26 and '_' follows at 27.
    EXPECT_EQ(timed[21], '-');
    EXPECT_EQ(timed[27], '_');
    EXPECT_EQ(timed.substr(timed.size() - 6), "_x.avi");
    EXPECT_FALSE(KgrbDevice::isSupportedDeviceKey(key));
    EXPECT_EQ(device.getMaxConfigurations(), 0u);
    EXPECT_FALSE(device.canSwitchUsbSpeed());
    EXPECT_FALSE(device.isUsbHighSpeed());
}

TEST(DeviceStatic, ProgramFoldersAreNormalisedAndEndWithASlash)
{
    for (const std::string& folder :
         {KgrbDevice::getFpgaProgramFolder(1), KgrbDevice::getFpgaProgramFolder(2), KgrbDevice::getPluginFilesFolder()}) {
        ASSERT_FALSE(folder.empty());
        EXPECT_EQ(folder.back(), '/');
        // The search starts at 1, so only a doubled slash after the first character fails.
        EXPECT_EQ(folder.find("//", 1), std::string::npos) << folder;
    }
}

TEST(DeviceStatic, PluginFilesFolderFollowsItsOverrideForDeviceAndPlugins)
{
    const struct
    {
        const char* value;
        const char* folder;
    } cases[] = {
        {"/tmp/zel-plugin-files", "/tmp/zel-plugin-files/"},
        {"/tmp/zel-plugin-files/", "/tmp/zel-plugin-files/"},
        {"C:\\zel\\plugins", "C:/zel/plugins/"},
    };
    for (const auto& c : cases) {
        ::setenv("ZELBART_PATHS_GRABBERPLUGINFILES", c.value, 1);
        EXPECT_EQ(KgrbDevice::getPluginFilesFolder(), c.folder) << c.value;
        // The plugin support reads the same folder as KgrbDevice.
        EXPECT_EQ(kgrbplugin::pluginFolder(), c.folder) << c.value;
    }
    ::unsetenv("ZELBART_PATHS_GRABBERPLUGINFILES");
    // Without the variable the override no longer applies.
    EXPECT_NE(KgrbDevice::getPluginFilesFolder(), "/tmp/zel-plugin-files/");
}

TEST(DeviceStatic, TheFilterTakesTheKeysOfTheThreeFamiliesOnly)
{
    const struct
    {
        KhwDeviceKey::eDeviceType type;
        uint16_t vendor;
        uint16_t product;
        bool supported;
    } cases[] = {
        {KhwDeviceKey::USB, kuZelbartVendorId, 0x0B12, true},  // FX2 camera
        {KhwDeviceKey::USB, kuZelbartVendorId, 0xFC12, true},  // FPGA camera
        {KhwDeviceKey::USB, kuZelbartVendorId, 0x0042, false}, // the maker's, but no camera
        {KhwDeviceKey::USB, 0x1234, 0x0B12, false},            // another maker
        {KhwDeviceKey::HID, kuZelbartVendorId, 0x0B12, false},
        {KhwDeviceKey::LOC, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.product);
        // Among these keys, only USB keys with the maker's vendor id and one of the two camera
        // product ids pass; HID and LOC keys are refused.
        EXPECT_EQ(KgrbDevice::isSupportedDeviceKey(KhwDeviceKey(c.type, c.vendor, c.product, "", "", 1, 0, 0)),
                  c.supported);
    }
}

// ---- plug-and-play settings ----

struct PnpCase
{
    // Otherwise the text is written as the settings file.
    const char* file; // null: no settings file
    // Expected supported-class mask.
    uint32_t mask;
    // Expected load status.
    uint32_t status;
    // Log line the load must write.
    const char* line;
};

class Pnp : public ::testing::TestWithParam<PnpCase>
{
protected:
    void SetUp() override
    {
        // A folder per process id keeps parallel runs apart; the settings path is passed through
        // the environment variable.
        dir = std::filesystem::temp_directory_path() / ("kgrbpnp_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        path = (dir / "kgrbdevice.ini").string();
        // A file left from an earlier case would otherwise be loaded.
        std::filesystem::remove(path);
        ::setenv("ZELBART_PATHS_KGRBDEVICEINI", path.c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("ZELBART_PATHS_KGRBDEVICEINI");
        // Clears the enumerator and the plug-and-play state so the next case starts without them.
        KgrbDevice::setEthernetEnumerator(nullptr);
        KgrbDevice::resetPnpState();
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
    std::string path;
};

TEST_P(Pnp, SettingsGiveTheMaskAndTheFilter)
{
    const PnpCase& c = GetParam();
    // The temporary ofstream closes at the end of the statement, so the file is complete before
    // the load.
    if (c.file)
        std::ofstream(path) << c.file;
    grbtest::LogCapture log;
    // The settings are loaded when the config is constructed.
    const KgrbDevicePnpConfig config;
    EXPECT_EQ(config.supportedClasses, c.mask);
    EXPECT_EQ(config.status, c.status);
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_TRUE(log.contains("KgrbDevicePnpConfig::load from \"" + path + "\""));

    // The filter holds the USB enumerator exactly when bit 1 is set, the Ethernet discovery when
    // bit 2 is; a simulated USB camera and a simulated Ethernet camera are there to be found.
    sim::SimUsbBus usb;
    const auto fx2 = usb.plugCamera(sim::CameraSpec::preset(0x0B12));
    ASSERT_TRUE(KgrbDevice::isSupportedDeviceKey(usb.keyOf(fx2)));
    sim::EthCameraServer server;
    server.enableCamera({});
    server.start("127.0.0.1");
    KethPnpCamera discovery(discoveryOf(server));
    // The enumerator is set before resetPnpState, so the rebuilt filter includes it.
    KgrbDevice::setEthernetEnumerator(&discovery);
    KgrbDevice::resetPnpState();
    EXPECT_EQ(KgrbDevice::getSupportedDeviceClasses(), c.mask);
    KhwPnpEnumeratorFilter& filter = KgrbDevice::getPnpEnumeratorFilter();
    filter.scan();
    uint32_t usbKeys = 0, ethKeys = 0;
    for (const KhwDeviceKey& key : filter.getDeviceKeyList()) {
        // Each bool adds 0 or 1, counting the keys per type.
        usbKeys += key.getDeviceType() == KhwDeviceKey::USB;
        ethKeys += key.getDeviceType() == KhwDeviceKey::ETH;
    }
    // Bit value 2 is USB and 4 is Ethernet; a mask of 3 holds LOC and USB, 7 adds Ethernet.
    EXPECT_EQ(usbKeys, (c.mask & 2) ? 1u : 0u);
    EXPECT_EQ(ethKeys, (c.mask & 4) ? 1u : 0u);
    KgrbDevice::resetPnpState();
    server.stop();
}

// An unparsable value ("maybe") gives status 0 and the default mask, like having no file.
INSTANTIATE_TEST_SUITE_P(
    Files, Pnp,
    ::testing::Values(PnpCase{nullptr, 3, 0, "default config: device support LOC USB"},
                      PnpCase{"[KGRBDEVICE_PNP]\nSUPPORT_ETH_B = 1\n", 7, 1, "loaded config: device support LOC USB ETH"},
                      PnpCase{"[KGRBDEVICE_PNP]\nSUPPORT_LOC_B=0\nSUPPORT_USB_B=false\nSUPPORT_ETH_B=0\n", 0, 2,
                              "loaded config: device support none"},
                      PnpCase{"[KGRBDEVICE_PNP]\nSUPPORT_USB_B = maybe\n", 3, 0, "default config: device support LOC USB"}));

} // namespace
