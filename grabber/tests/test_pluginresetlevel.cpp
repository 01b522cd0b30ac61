// The auto reset level plug-in against the HV7131 driver on a simulated chip whose level counters
// (register 0x57 on) follow the reset level the driver writes (register 0x30).

#include "grabber/plugins/kgrbautoresetlevelplugin.h"
#include "grabber/tests/grbtestlog.h"
#include "grabber/tests/plugintestrig.h"
#include "hardware/sensors/khwhv71x1.h"
#include "sim/byteregchip.h"
#include "sim/i2cbus.h"
#include "sim/simi2chost.h"
#include "sim/simiomanager.h"

#include <gtest/gtest.h>

using namespace grbtest;

namespace {

// The low counter reads non-zero below lowZeroFrom, the high counter above highZeroUpTo.
class LevelCounterChip : public sim::ByteRegChip
{
public:
    LevelCounterChip(int lowZeroFrom, int highZeroUpTo)
        : sim::ByteRegChip(sim::ByteRegChip::hv7131()), m_lowZeroFrom(lowZeroFrom), m_highZeroUpTo(highZeroUpTo)
    {
    }
    bool read(uint32_t subaddress, std::vector<uint8_t>& bytes) override
    {
        if (subaddress != 0x57 || bytes.size() != 4)
            return sim::ByteRegChip::read(subaddress, bytes);
        const int level = getRegister(0x30);
        const uint32_t low = level < m_lowZeroFrom ? 0x1234 : 0;
        const uint32_t high = level > m_highZeroUpTo ? 0x0100 : 0;
        bytes = {uint8_t(low >> 8), uint8_t(low), uint8_t(high >> 8), uint8_t(high)};
        ++levelReads;
        return true;
    }
    uint32_t levelReads = 0;

private:
    int m_lowZeroFrom;
    int m_highZeroUpTo;
};

struct LevelRig
{
    LevelRig(int lowZeroFrom, int highZeroUpTo) : chip(lowZeroFrom, highZeroUpTo)
    {
        bus.attach(0, sim::ByteRegChip::HV71X1_ADDRESS, chip);
        sensor = std::make_shared<KhwHV71x1>();
        host.connectI2cDevice(*sensor, 0, 0);
        sensor->init(12.0f, 0, false, 0);
        sensor->setPixelClock(12.0f);
        camera.setPortSensor(0, 0x100, sensor);
        auto fake = std::make_unique<FakeGrabber>(&camera, 30, 24);
        grabber = fake.get();
        grabber->addChildProvider(&grabber->getSensorData(0));
        device = std::make_unique<KgrbDevice>("", std::move(fake));
        plugin = new KgrbAutoResetLevelPlugin("", device.get(), 0);
        grabber->addPlugin(0, plugin);
    }
    ~LevelRig() { device.reset(); }

    KuPropertyReference property(uint32_t id) { return device->getPropertyReference(id); }
    int level() { return property(PROPID_CAM_RESET_LEVEL_ADJ_I).get<int>(); }
    void feed(int n)
    {
        KgrbImage image = makeImage(kip::GRAY_8_BYTE, 0, 30, 24, [](int, int) { return 0u; });
        for (int i = 0; i < n; ++i)
            plugin->processImage(image);
    }
    // Images until the switch goes off (at most a limit).
    int runToEnd()
    {
        int n = 0;
        while (property(PROPID_PLUGIN_AUTO_RESET_LEVEL_B).get<bool>() && n < 2000) {
            feed(1);
            ++n;
        }
        return n;
    }

    sim::SimIoManager io;
    sim::I2cBus bus;
    sim::SimI2cHost host{io, bus};
    LevelCounterChip chip;
    FakeGrabInterface camera;
    std::shared_ptr<KhwHV71x1> sensor;
    FakeGrabber* grabber = nullptr;
    std::unique_ptr<KgrbDevice> device;
    KgrbAutoResetLevelPlugin* plugin = nullptr;
};

} // namespace

TEST(KgrbAutoResetLevelPlugin, FindsBothEndsAndSetsTheLevelAnEighthIn)
{
    LevelRig rig(10, 50);
    LogCapture log;
    rig.property(PROPID_PLUGIN_AUTO_RESET_LEVEL_B).set(true);
    EXPECT_EQ(rig.plugin->getState(), PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_START);
    rig.runToEnd();
    EXPECT_EQ(rig.plugin->getState(), PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_FINISHED);
    EXPECT_EQ(rig.plugin->getLowerBound(), 10);
    EXPECT_EQ(rig.plugin->getUpperBound(), 50);
    EXPECT_EQ(rig.level(), 15);
    EXPECT_EQ(rig.chip.getRegister(0x30), 15);
    EXPECT_TRUE(log.contains("KgrbAutoResetLevelPlugin min: 10 , max: 50 , opt: 15"));
    EXPECT_GT(rig.chip.levelReads, 0u);
    // Switching off after the end keeps FINISHED.
    EXPECT_FALSE(rig.property(PROPID_PLUGIN_AUTO_RESET_LEVEL_B).get<bool>());
    EXPECT_EQ(rig.property(PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_E).get<unsigned long>(),
              PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_FINISHED);
}

TEST(KgrbAutoResetLevelPlugin, FirstStepThenSixQuietImages)
{
    LevelRig rig(10, 50);
    rig.property(PROPID_PLUGIN_AUTO_RESET_LEVEL_B).set(true);
    rig.feed(1);
    EXPECT_EQ(rig.plugin->getState(), PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_FIND_MIN);
    EXPECT_EQ(rig.level(), 0);
    rig.feed(6);
    EXPECT_EQ(rig.level(), 0);
    rig.feed(1);
    EXPECT_EQ(rig.level(), 1);
    // A single step waits three images.
    rig.feed(3);
    EXPECT_EQ(rig.level(), 1);
    rig.feed(1);
    EXPECT_EQ(rig.level(), 2);
}

TEST(KgrbAutoResetLevelPlugin, RunningOutOfTheRangeAborts)
{
    LevelRig rig(100, 50);
    LogCapture log;
    rig.property(PROPID_PLUGIN_AUTO_RESET_LEVEL_B).set(true);
    rig.runToEnd();
    EXPECT_EQ(rig.plugin->getState(), PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_ABORTED);
    EXPECT_EQ(rig.level(), 63);
    EXPECT_TRUE(log.contains("KgrbAutoResetLevelPlugin ABORTED in FIND_MIN"));

    LevelRig high(10, -1);
    LogCapture highLog;
    high.property(PROPID_PLUGIN_AUTO_RESET_LEVEL_B).set(true);
    high.runToEnd();
    EXPECT_EQ(high.plugin->getState(), PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_ABORTED);
    EXPECT_EQ(high.level(), 0);
    EXPECT_TRUE(highLog.contains("KgrbAutoResetLevelPlugin ABORTED in FIND_MAX"));
}

TEST(KgrbAutoResetLevelPlugin, SwitchingOffDuringTheSearchAborts)
{
    LevelRig rig(10, 50);
    rig.property(PROPID_PLUGIN_AUTO_RESET_LEVEL_B).set(true);
    // START (1), ten single steps of FIND_MIN (7 + 10 x 4), the jump to 63, two images more.
    rig.feed(1 + 6 + 10 * 4 + 1 + 2);
    ASSERT_EQ(rig.plugin->getState(), PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_FIND_MAX);
    rig.property(PROPID_PLUGIN_AUTO_RESET_LEVEL_B).set(false);
    EXPECT_EQ(rig.plugin->getState(), PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_ABORTED);
    // On again: a new run from START.
    rig.property(PROPID_PLUGIN_AUTO_RESET_LEVEL_B).set(true);
    EXPECT_EQ(rig.plugin->getState(), PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_START);
}

TEST(KgrbAutoResetLevelPlugin, AStepWaitsForACounterReadStillUnderWay)
{
    LevelRig rig(10, 50);
    rig.property(PROPID_PLUGIN_AUTO_RESET_LEVEL_B).set(true);
    rig.feed(8); // START, six quiet images, then level 1 (each read finished at once)
    ASSERT_EQ(rig.level(), 1);
    rig.io.setCompletion(sim::SimIoManager::COMPLETE_MANUALLY);
    // Image 9 takes the counters read at level 0 and starts a read that does not finish; the step
    // due at image 12 has no counters, so it waits (however many images pass) and does not take
    // the unknown counters for zero.
    rig.feed(20);
    EXPECT_EQ(rig.plugin->getState(), PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_FIND_MIN);
    EXPECT_EQ(rig.level(), 1);
    // The read ends: the next image brings its counters (level 1, low non-zero) and takes the step.
    rig.io.completeAll();
    rig.feed(1);
    EXPECT_EQ(rig.plugin->getState(), PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_FIND_MIN);
    EXPECT_EQ(rig.level(), 2);
    // With reads finishing at once again, the search ends at the true bounds.
    rig.io.setCompletion(sim::SimIoManager::COMPLETE_AT_ONCE);
    rig.io.completeAll();
    rig.runToEnd();
    EXPECT_EQ(rig.plugin->getState(), PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_FINISHED);
    EXPECT_EQ(rig.plugin->getLowerBound(), 10);
    EXPECT_EQ(rig.plugin->getUpperBound(), 50);
    EXPECT_EQ(rig.level(), 15);
}

TEST(KgrbAutoResetLevelPlugin, CameraWithoutAResetLevelGetsNothing)
{
    PluginRig rig;
    auto* plugin = rig.add<KgrbAutoResetLevelPlugin>();
    EXPECT_EQ(plugin->getPropertyCount(), 0u);
    EXPECT_FALSE(rig.device->getPropertyReference(uint32_t(PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_E)).isValid());
}
