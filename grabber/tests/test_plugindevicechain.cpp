// The device's plug-in chain: seven plug-ins per port in run order over one shared image-processing
// state, each port's plug-ins seeing only that port's images.

#include "grabber/plugins/kgrbautoexposureplugin.h"
#include "grabber/plugins/kgrbautoresetlevelplugin.h"
#include "grabber/plugins/kgrbautowhitebalanceplugin.h"
#include "grabber/plugins/kgrbchannelbalanceplugin.h"
#include "grabber/plugins/kgrbimageanalysisplugin.h"
#include "grabber/plugins/kgrbimageprocessingplugin.h"
#include "grabber/plugins/kgrbstuckbitscheckplugin.h"
#include "grabber/tests/grbtestlog.h"
#include "foundation/records/kuserializer.h"
#include "grabber/tests/plugintestrig.h"

#include <gtest/gtest.h>

#include <typeinfo>

using namespace grbtest;

namespace {

// Sensor setup handed to every rig in this file: an exposure time property plus a CMOS device type
// with its enum value. The port index is not read, so every port's sensor gets the same
// properties.
void exposureSensor(PluginSensor& s, uint32_t)
{
    s.add<PROPID_CAM_EXPOSURE_TIME_F>(10.0f, 10.0f, 0.0f, 1000.0f, 0.1f, true);
    s.add<PROPID_CAM_DEVICE_TYPE_E>(PROPID_CAM_DEVICE_TYPE_CMOS);
    s.addEnumval<PROPID_CAM_DEVICE_TYPE_CMOS>();
}

// typeid on the dereferenced pointer gives each plug-in's dynamic type. The list keeps the port's
// plug-in order, so comparing it with RUN_ORDER checks which plug-ins are present and the order
// they run in.
std::vector<const std::type_info*> chainOf(KgrbBase& grabber, uint32_t port)
{
    std::vector<const std::type_info*> types;
    for (KgrbPluginBase* plugin : grabber.getSensorData(port).getPlugins())
        types.push_back(&typeid(*plugin));
    return types;
}

// The expected order. The tests below reach plug-ins by their position here: index 2 is auto
// exposure and index 5 is the stuck bits check.
const std::vector<const std::type_info*> RUN_ORDER{
    &typeid(KgrbImageProcessingPlugin), &typeid(KgrbImageAnalysisPlugin),    &typeid(KgrbAutoExposurePlugin),
    &typeid(KgrbAutoResetLevelPlugin),  &typeid(KgrbAutoWhiteBalancePlugin), &typeid(KgrbStuckBitsCheckPlugin),
    &typeid(KgrbChannelBalancePlugin)};

} // namespace

TEST(KgrbDevicePlugins, OnePortGetsTheSevenInRunOrder)
{
    // A single port, with exposureSensor giving the sensor an exposure time so auto exposure has
    // something to publish.
    PluginRig rig(30, 24, {1}, 0x100, exposureSensor);
    rig.device->addPlugins();
    EXPECT_EQ(chainOf(*rig.grabber, 0), RUN_ORDER);
    // Each plug-in is bound to port 0 and to the rig's own device, not to a copy.
    for (KgrbPluginBase* plugin : rig.grabber->getSensorData(0).getPlugins()) {
        EXPECT_EQ(plugin->getSensorPortIndex(), 0u);
        EXPECT_EQ(plugin->getDevice(), rig.device.get());
    }
    // Expected values by position, so entry i belongs to the i-th type in RUN_ORDER.
    const std::vector<uint32_t> hooks{9, 35, 37, 1, 33, 1, 1};
    const std::vector<uint32_t> enables{0x3500, 0x3300, 0x3200, 0x3210, 0x3221, 0x3230, 0x3228};
    // Streaming i names the failing position when a value is off.
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(rig.grabber->getSensorData(0).getPlugins()[i]->getHookFlags(), hooks[i]) << i;
        EXPECT_EQ(rig.grabber->getSensorData(0).getPlugins()[i]->getEnablePropertyId(), enables[i]) << i;
    }
    // Through the device: the plug-ins' switches, the shared settings mode, auto exposure.
    for (uint32_t id : {PROPID_PLUGIN_IMAGE_PROCESSING_B, PROPID_PLUGIN_IMAGE_ANALYSIS_B, PROPID_PLUGIN_AUTO_EXPOSURE_B,
                        PROPID_PLUGIN_STUCK_BITS_CHECK_B, PROPID_PLUGIN_IMAGE_PROCESSING_DPM_CONFIG_B})
        EXPECT_TRUE(rig.device->getPropertyReference(id).isValid()) << std::hex << id;
}

TEST(KgrbDevicePlugins, TwoPortsFourteenPluginsEachSeeingItsOwnImages)
{
    // The same sensor setup, now on two ports, each of which must get its own chain.
    PluginRig rig(30, 24, {1, 2}, 0x100, exposureSensor);
    rig.device->addPlugins();
    EXPECT_EQ(chainOf(*rig.grabber, 0), RUN_ORDER);
    EXPECT_EQ(chainOf(*rig.grabber, 1), RUN_ORDER);
    // Seven per port gives fourteen, and each plug-in reports the port it was listed under, so no
    // plug-in is shared between the ports.
    size_t total = 0;
    for (uint32_t port = 0; port < 2; ++port)
        for (KgrbPluginBase* plugin : rig.grabber->getSensorData(port).getPlugins()) {
            EXPECT_EQ(plugin->getSensorPortIndex(), port);
            ++total;
        }
    EXPECT_EQ(total, 14u);

    // No auto exposure on a camera with several ports.
    for (uint32_t port = 0; port < 2; ++port) {
        // Position 2 is auto exposure, which stays present in the chain but publishes nothing when
        // there are two ports.
        KgrbPluginBase* exposure = rig.grabber->getSensorData(port).getPlugins()[2];
        EXPECT_EQ(exposure->getPropertyCount(), 0u);
    }
    for (uint32_t id = PROPID_PLUGIN_AUTO_EXPOSURE_B; id <= PROPID_PLUGIN_AUTO_EXPOSURE_ROI_RECT_I; ++id)
        EXPECT_FALSE(rig.device->getPropertyReference(id).isValid()) << std::hex << id;

    // The stuck bits check of port 1 alone is on; the fake's images are uniform, so every image
    // it sees gives one warning.
    rig.grabber->getSensorData(1).getPlugins()[5]->getPropertyReference(uint32_t(PROPID_PLUGIN_STUCK_BITS_CHECK_B)).set(true);
    // Four reads tagged with their port through userData. Port 1's read comes third, so port 0's
    // three locks have to pass over it.
    for (int port : {0, 0, 1, 0}) {
        FakeGrabInterface::tRead read;
        read.userData = KuVariant(port);
        rig.camera.script(0, read);
    }
    // Starting only after scripting, so every scripted read is queued when acquisition begins.
    rig.grabber->start();
    // Captures the log from here on, so only warnings raised while locking are counted.
    LogCapture log;
    for (int i = 0; i < 3; ++i) {
        KgrbImage image = rig.grabber->lockNextImage(0, true);
        EXPECT_EQ(image.getImageInfo().sensorPortIndex, 0u);
        rig.grabber->unlockNextImage(image);
    }
    EXPECT_EQ(log.countContaining("KgrbBitStuckChecker detected"), 0u) << "port 0's images stay with port 0";
    // The one port-1 image. This is the only one the switched-on check sees, hence exactly one
    // warning.
    KgrbImage image = rig.grabber->lockNextImage(1, true);
    EXPECT_EQ(image.getImageInfo().sensorPortIndex, 1u);
    rig.grabber->unlockNextImage(image);
    EXPECT_EQ(log.countContaining("KgrbBitStuckChecker detected"), 1u);
    rig.grabber->stop();
}

TEST(KgrbDevicePlugins, SharedSettingsModeIsPublishedOnce)
{
    PluginRig rig(30, 24, {1, 2}, 0x100, exposureSensor);
    rig.device->addPlugins();
    // One provider for the whole grabber, shared by both ports' image processing plug-ins. The
    // shared settings mode is counted by id in it.
    KuPublicPropertyProvider& provider = rig.grabber->getPluginPropertyProvider();
    uint32_t switches = 0;
    for (uint32_t i = 0; i < provider.getPropertyCount(); ++i)
        switches += provider.getPropertyId(i) == PROPID_PLUGIN_IMAGE_PROCESSING_DPM_CONFIG_B;
    EXPECT_EQ(switches, 1u);
}

TEST(KgrbDevicePlugins, CompletingTheDeviceAgainKeepsTheChain)
{
    KuSerializer store;
    PluginRig rig(30, 24, {1}, 0x100, exposureSensor);
    // The store is set before the chain is built, so the plug-ins register their records in it.
    rig.grabber->store = &store;
    rig.device->addPlugins();
    // The record auto exposure registered on the first build.
    KuSerializable* exposure = store.find("gp/ax");
    ASSERT_NE(exposure, nullptr);
    // A second build must not double the chain or replace the registered record.
    rig.device->addPlugins();
    EXPECT_EQ(chainOf(*rig.grabber, 0), RUN_ORDER);
    EXPECT_EQ(store.find("gp/ax"), exposure) << "the stored record still loads into the plug-in shown";
    // Destroying the device takes its plug-ins' records out of the store.
    rig.device.reset();
    EXPECT_EQ(store.find("gp/ax"), nullptr);
}
