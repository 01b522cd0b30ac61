// The image processing plug-in and its shared state: the defective pixel management's view of the
// image, the last-row repair, the settings mode with its ini file, and stored configurations.

#include "foundation/files/kuinireader.h"
#include "foundation/files/tests/kutempdir.h"
#include "grabber/plugins/kgrbimageprocessingplugin.h"
#include "grabber/tests/grbtestlog.h"
#include "grabber/tests/plugintestrig.h"
#include "hardware/khwconfigmanager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

using namespace grbtest;
using KipDefectivePixelManagementConfigs::ResultConfig;

namespace {

// The plug-ins' folder points into a temporary folder while it lives.
struct PluginFolder
{
    // Overwrites any existing value, so the plug-ins read and write their ini file inside the
    // temporary folder.
    PluginFolder() { ::setenv("ZELBART_PATHS_GRABBERPLUGINFILES", dir.path().c_str(), 1); }
    // Runs before the member folder is removed, so later tests never see the variable pointing at
    // a deleted folder.
    ~PluginFolder() { ::unsetenv("ZELBART_PATHS_GRABBERPLUGINFILES"); }
    std::string ini() const { return dir / "imageprocplugin.ini"; }
    KuTempDir dir;
};

// A CMOS camera with a sensor region and a configuration manager on a folder; ports' plug-ins
// through the device's chain builder or one by one.
struct ProcessingRig : PluginRig
{
    // The sensor setup gives every port a CMOS device type and a region property starting at the
    // given region. The image processing plug-ins need both for defect handling and for the
    // last-row check.
    ProcessingRig(int width, int height, std::vector<uint32_t> ports, uint32_t sensorClass, KuRect<int> region,
                  KhwConfigManager* manager = nullptr)
        : PluginRig(width, height, ports, sensorClass, [region](PluginSensor& s, uint32_t) {
              s.add<PROPID_CAM_DEVICE_TYPE_E>(PROPID_CAM_DEVICE_TYPE_CMOS);
              s.addEnumval<PROPID_CAM_DEVICE_TYPE_CMOS>();
              s.add<PROPID_CAM_ROI_RECT_I>(region, region, KuRect<int>(0, 0, 8, 8), KuRect<int>(0, 0, 1024, 1024),
                                           KuRect<int>(1, 1, 1, 1), true);
          })
    {
        // The manager and its serializer are attached before any plug-in is built, so each
        // plug-in's record is registered with it.
        if (manager) {
            grabber->configManager = manager;
            grabber->store = &manager->getSerializer();
        }
        // One shared state for all ports, publishing its settings through the grabber-wide
        // provider.
        commons = std::make_shared<KgrbImageProcessingPluginCommons>(device.get(), &grabber->getPluginPropertyProvider());
        // One plug-in per entry in ports, numbered 0, 1, ... by position rather than by the
        // entry's value. Pointers are kept for direct access.
        for (uint32_t port = 0; port < ports.size(); ++port) {
            auto* plugin = new KgrbImageProcessingPlugin("", device.get(), port, commons);
            grabber->addPlugin(int32_t(port), plugin);
            plugins.push_back(plugin);
        }
    }
    // at() throws for a port index with no plug-in.
    KipDefectivePixelManagement& dpm(uint32_t port = 0) { return plugins.at(port)->getDefectivePixelManagement(); }
    // The settings mode is reached through the shared provider, not through any single plug-in.
    KuPropertyReference settingsMode()
    {
        return grabber->getPluginPropertyProvider().getPropertyReference(uint32_t(PROPID_PLUGIN_IMAGE_PROCESSING_DPM_CONFIG_B));
    }

    std::shared_ptr<KgrbImageProcessingPluginCommons> commons;
    std::vector<KgrbImageProcessingPlugin*> plugins;
};

// A configured 30 x 24 map holding a single defective pixel at `at`, with its switch set to
// `enable`.
ResultConfig mapWithOneDefect(bool enable, KuPoint<int> at = KuPoint<int>(5, 5))
{
    ResultConfig r = KipDefectivePixelManagementConfigs::defaultResultConfig();
    r.enable.setValue(enable);
    r.status.setValue(PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED);
    r.width = 30;
    r.height = 24;
    r.pixelCount.setValue(1);
    r.pixels.insert({at, 3});
    return r;
}

} // namespace

TEST(KgrbImageProcessingPlugin, AcquisitionSeesTheImageWithoutItsBorder)
{
    // Images of 640 x 480 taken from a sensor region whose corner is at (8, 4).
    ProcessingRig rig(640, 480, {1}, 0x100, KuRect<int>(8, 4, 640, 480));
    KipDefectivePixelManagement& dpm = rig.dpm();
    // Switching on with status INIT makes the next image start an acquisition.
    dpm.getPropertyReference(uint32_t(PROPID_IMAGEPROC_DPM_B)).set(true);
    dpm.getPropertyReference(uint32_t(PROPID_IMAGEPROC_DPM_STATUS_E)).set((unsigned long)PROPID_IMAGEPROC_DPM_STATUS_INIT);
    KgrbImage image = makeImage(kip::GRAY_8_BYTE, 0, 640, 480, [](int x, int y) { return uint32_t(x + y) & 0xFF; });
    rig.plugins[0]->processImage(image);
    EXPECT_EQ(dpm.getStatus(), PROPID_IMAGEPROC_DPM_STATUS_ACQUIRE);
    // The acquisition trims one pixel off each side: 640 - 2 = 638 and 480 - 2 = 478. The offset
    // moves to (8 + 1, 4 + 1) = (9, 5).
    EXPECT_EQ(dpm.getCurrent().width, 638u);
    EXPECT_EQ(dpm.getCurrent().height, 478u);
    EXPECT_EQ(dpm.getSensorOffset(), KuPoint<int>(9, 5));

    // Outside the acquisition the whole image, from the region's corner.
    dpm.getPropertyReference(uint32_t(PROPID_IMAGEPROC_DPM_B)).set(false);
    dpm.getPropertyReference(uint32_t(PROPID_IMAGEPROC_DPM_B)).set(true);
    ResultConfig configured = mapWithOneDefect(true);
    dpm.setValue(0, configured);
    rig.plugins[0]->processImage(image);
    EXPECT_EQ(dpm.getSensorOffset(), KuPoint<int>(8, 4));

    // A run-length image only moves the origin.
    rig.sensor().getPropertyReference(uint32_t(PROPID_CAM_ROI_RECT_I)).set(KuRect<int>(16, 12, 640, 480));
    const std::vector<uint8_t> records{0x10, 0x05, 0x00, 0x00};
    KgrbImage runs(KipImage(KipImageFormat(kip::GRAY_8_BYTE, kip::RUN_LENGTH_ENCODED, KuSize<int>(640, 480)), 640,
                            KipImage::Buffer(4, records.data())),
                   KgrbImageInfo());
    rig.plugins[0]->processImage(runs);
    EXPECT_EQ(dpm.getSensorOffset(), KuPoint<int>(16, 12));
    // The run-length data is left as it was.
    EXPECT_EQ(runs.getDataBuffer()[0], 0x10);
}

TEST(KgrbImageProcessingPlugin, LastRowOfTheMt9v022FamilyIsRepaired)
{
    struct Case
    {
        const char* name;
        uint32_t sensorClass;
        uint32_t colorFormat;
        KuRect<int> region;
        int copiedRow; // -1: unchanged
    };
    // A region starting at row 2 with 480 rows ends on sensor row 2 + 480 - 1 = 481. Grey copies
    // the row above the last (478), while Bayer copies from two rows up (477) so the colour phase
    // of the two-row pattern matches. A region ending on row 479, or another sensor class, leaves
    // the last row as it is.
    const Case cases[] = {
        {"grey, bottom row 481", 0x600, kip::GRAY_8_BYTE, KuRect<int>(0, 2, 752, 480), 478},
        {"Bayer, bottom row 481", 0x600, kip::BAYER_GBRG_8_BYTE, KuRect<int>(0, 2, 752, 480), 477},
        {"bottom row 479", 0x600, kip::GRAY_8_BYTE, KuRect<int>(0, 0, 752, 480), -1},
        {"another family", 0x100, kip::GRAY_8_BYTE, KuRect<int>(0, 2, 752, 480), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessingRig rig(752, 480, {1}, c.sensorClass, c.region);
        // Only sensor class 0x600 repairs the last row.
        EXPECT_EQ(rig.plugins[0]->repairsLastRow(), c.sensorClass == 0x600);
        // x * 3 + y * 7 gives each row its own values, so the last row shows which row it was
        // copied from.
        KgrbImage image = makeImage(c.colorFormat, 0, 752, 480, [](int x, int y) { return uint32_t(x * 3 + y * 7) & 0xFF; });
        rig.plugins[0]->processImage(image);
        const unsigned char* data = image.getDataBuffer().getConstPtr();
        const uint32_t pitch = image.getPitch();
        // The last row holds the copied row's values, or its own when no copy is expected.
        const int source = c.copiedRow < 0 ? 479 : c.copiedRow;
        // Every 97th column is sampled: 0, 97, ... up to 679.
        for (int x = 0; x < 752; x += 97)
            EXPECT_EQ(data[479 * pitch + uint32_t(x)], uint8_t((x * 3 + source * 7) & 0xFF)) << x;
    }
}

TEST(KgrbImageProcessingPlugin, SettingsModeLoadsAndStoresTheIniFile)
{
    PluginFolder folder;
    {
        // A file a user edited: the maximum defect count.
        KuIniReader ini(folder.ini(), false, KuIniReader::MODE_READ_WRITE, true);
        ini.writeValue("DPM_SETTINGS", "IMAGEPROC_DPM_PIXEL_COUNT_MAX_I", "42");
        ini.save();
    }
    // Held by a unique_ptr so the device can be closed partway through the test.
    auto rig = std::make_unique<ProcessingRig>(30, 24, std::vector<uint32_t>{1, 2}, 0x100, KuRect<int>(0, 0, 30, 24));
    KuPublicPropertyProvider& provider = rig->grabber->getPluginPropertyProvider();
    // Until the settings mode is on, the second port's plug-in shows the switch but no status.
    EXPECT_FALSE(rig->plugins[1]->getPropertyReference(uint32_t(PROPID_IMAGEPROC_DPM_STATUS_E)).isValid());
    EXPECT_TRUE(rig->plugins[1]->getPropertyReference(uint32_t(PROPID_IMAGEPROC_DPM_B)).isValid());
    {
        LogCapture log;
        // Both ports share one settings state, so the file is read once.
        rig->settingsMode().set(true);
        EXPECT_EQ(log.countContaining("loaded DPM configuration settings: "), 1u) << "port 0 alone reads the file";
    }
    EXPECT_EQ(provider.getPropertyReference(uint32_t(PROPID_IMAGEPROC_DPM_PIXEL_COUNT_MAX_I)).get<int>(), 42);
    // In the settings mode every port's plug-in shows its status.
    for (KgrbImageProcessingPlugin* plugin : rig->plugins)
        EXPECT_TRUE(plugin->getPropertyReference(uint32_t(PROPID_IMAGEPROC_DPM_STATUS_E)).isValid());
    provider.getPropertyReference(uint32_t(PROPID_IMAGEPROC_DPM_PIXEL_COUNT_MAX_I)).set(17);

    // Closing the device in the settings mode stores the settings.
    {
        LogCapture log;
        // Destroying the rig closes the device while it is still in the settings mode, which
        // writes the file.
        rig.reset();
        EXPECT_TRUE(log.contains("storing DPM configuration settings"));
    }
    // An independent reader of the file.
    const std::string command = "python3 -c \"import configparser,sys; c = configparser.ConfigParser(); "
                                "c.read(sys.argv[1]); s = c['DPM_SETTINGS']; "
                                "print(len(s), s['imageproc_dpm_pixel_count_max_i'])\" " + folder.ini();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[128] = {0};
    const bool read = fgets(line, sizeof line, pipe) != nullptr;
    // A non-zero exit status means the reader failed, for example when the section or key is
    // missing.
    EXPECT_EQ(pclose(pipe), 0);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(line), "8 17\n");
}

TEST(KgrbImageProcessingPlugin, StoredConfigurationRestoresTheSwitchNotTheList)
{
    KuTempDir dir;
    KhwConfigManager manager(dir.path(), 8);
    auto rig = std::make_unique<ProcessingRig>(30, 24, std::vector<uint32_t>{1}, 0x100, KuRect<int>(0, 0, 30, 24), &manager);
    KipDefectivePixelManagement& dpm = rig->dpm();
    // The record registered under "gp/dpmr" is the defective pixel management object itself.
    ASSERT_EQ(manager.getSerializer().find("gp/dpmr"), static_cast<KuSerializable*>(&dpm));
    dpm.setValue(0, mapWithOneDefect(true));
    ASSERT_EQ(dpm.getPixels().size(), 1u);
    // Stored while the map with one defect is switched on.
    manager.storeConfiguration(3);

    // Another map, switched off: the load brings the stored switch, and neither map.
    dpm.setValue(0, mapWithOneDefect(false, KuPoint<int>(7, 7)));
    // The load restores the stored switch (on), but neither map's pixel list, and it resets the
    // status to the default result status.
    manager.loadConfiguration(3, KuDataBuffer<unsigned char>());
    EXPECT_TRUE(dpm.getPropertyReference(uint32_t(PROPID_IMAGEPROC_DPM_B)).get<bool>());
    EXPECT_TRUE(dpm.getPixels().empty());
    EXPECT_EQ(dpm.getStatus(), kgrbStoredValue<unsigned long>(KipDefectivePixelManagementConfigs::defaultResultConfig().status));
    EXPECT_NE(manager.getSerializer().find("gp/dpmr"), nullptr) << "later stores keep the record";

    // The record leaves the store with its plug-in.
    rig.reset();
    EXPECT_EQ(manager.getSerializer().find("gp/dpmr"), nullptr);
}

TEST(KgrbImageProcessingPlugin, SeveralPortsPrefixTheirRecords)
{
    KuTempDir dir;
    KhwConfigManager manager(dir.path(), 8);
    ProcessingRig rig(30, 24, {1, 2}, 0x100, KuRect<int>(0, 0, 30, 24), &manager);
    // With two ports each record gets a "camN/" prefix. With one port, as in the previous test,
    // there is no prefix.
    EXPECT_EQ(manager.getSerializer().find("cam0/gp/dpmr"), static_cast<KuSerializable*>(&rig.dpm(0)));
    EXPECT_EQ(manager.getSerializer().find("cam1/gp/dpmr"), static_cast<KuSerializable*>(&rig.dpm(1)));
}

TEST(KgrbImageProcessingPlugin, WithoutADeviceTypeOnlyTheRowRepairRemains)
{
    // There is no sensor setup, so the camera reports no device type.
    PluginRig rig(30, 24, {1}, 0x600);
    auto commons = std::make_shared<KgrbImageProcessingPluginCommons>(rig.device.get(), &rig.grabber->getPluginPropertyProvider());
    // Without a device type, the shared state offers no defective pixel management.
    EXPECT_FALSE(commons->isDefectivePixelAvailable());
    auto* plugin = new KgrbImageProcessingPlugin("", rig.device.get(), 0, commons);
    rig.grabber->addPlugin(0, plugin);
    // Neither the plug-in's defect switch nor the shared settings mode is published.
    EXPECT_FALSE(plugin->getPropertyReference(uint32_t(PROPID_IMAGEPROC_DPM_B)).isValid());
    EXPECT_FALSE(rig.grabber->getPluginPropertyProvider().getPropertyReference(
                     uint32_t(PROPID_PLUGIN_IMAGE_PROCESSING_DPM_CONFIG_B)).isValid());
    // The last-row repair depends only on the sensor class, 0x600 here.
    EXPECT_TRUE(plugin->repairsLastRow());
}
