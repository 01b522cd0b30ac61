// Every sensor kind, right after start-up: storing configuration 0 (which also makes the stored
// values the device defaults), loading it again and applying the driver's own record go through
// without an error and leave the values the driver started with. A driver whose start-up values
// lay outside its own ranges failed there.
#include "foundation/transfers/khwtransfer.h"
#include "foundation/core/kusystem.h"
#include "foundation/files/kuvirtualfilesystem.h"
#include "hardware/khwconfigmanager.h"
#include "hardware/khwdac6573.h"
#include "hardware/khwdacx571.h"
#include "hardware/khwdatabuffermemory.h"
#include "hardware/khwfpgadesigns.h"
#include "hardware/khwmemfilesystem.h"
#include "hardware/sensors/khwhv71x1.h"
#include "hardware/sensors/khwmt9m413.h"
#include "hardware/sensors/khwmt9v022.h"
#include "hardware/sensors/khwmt9v403.h"
#include "hardware/sensors/khwmt9x001.h"
#include "hardware/sensors/khwsaa7111a.h"
#include "hardware/sensors/tests/sensortestrig.h"
#include "hardware/tests/fixtures/recordfiles.h"
#include "sim/byteregchip.h"
#include "sim/fpgacontrolmemory.h"
#include "sim/i2cbus.h"
#include "sim/i2cdacs.h"
#include "sim/simi2chost.h"
#include "sim/simiomanager.h"
#include "sim/wordregchip.h"

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace {

using recordfiles::Bytes;
using recordfiles::serialized;

// A started sensor driver on its simulated parts.
struct Started
{
    // Base for each sensor kind. io, bus and host live here and are built before the derived
    // members, so each derived constructor can attach its simulated chips and connect and start
    // its driver in its body; sensor() gives the loop one driver type.
    virtual ~Started() = default;
    virtual KhwCamSensorInterface& sensor() = 0;

    sim::SimIoManager io;
    sim::I2cBus bus;
    sim::SimI2cHost host{io, bus};
};

struct Mt9v022 : Started
{
    explicit Mt9v022(uint16_t version) : chip(sim::WordRegChip::mt9v022(version)), driver("", 0, 0x600)
    {
        // These kinds run with completion at poll; the others leave the completion mode as
        // constructed.
        io.setCompletion(sim::SimIoManager::COMPLETE_AT_POLL);
        bus.attach(0, sim::WordRegChip::MT9V022_ADDRESS, chip);
        host.connectI2cDevice(driver, 0, 0);
        // The driver is started in the constructor, so a Started object is already past start-up
        // when the test takes its record.
        driver.init(26.6f, false);
    }
    KhwCamSensorInterface& sensor() override { return driver; }
    sim::WordRegChip chip;
    KhwMT9V022 driver;
};

struct Mt9x001 : Started
{
    explicit Mt9x001(uint16_t version) : chip(sim::WordRegChip::mt9x001(version))
    {
        io.setCompletion(sim::SimIoManager::COMPLETE_AT_POLL);
        bus.attach(0, sim::WordRegChip::MT9X001_ADDRESS, chip);
        host.connectI2cDevice(driver, 0, 0);
        driver.init(24.0f);
    }
    KhwCamSensorInterface& sensor() override { return driver; }
    sim::WordRegChip chip;
    KhwMT9x001 driver{""};
};

// Voltages in `without` have no DAC channel and are not published.
struct Mt9m413 : Started
{
    explicit Mt9m413(std::vector<uint32_t> without)
    {
        bus.attach(0, 0x4C, dacModelA);
        bus.attach(0, 0x4D, dacModelB);
        host.connectI2cDevice(dacA, 0, 0);
        host.connectI2cDevice(dacB, 0, 0);
        driver.setFpgaDesign(&design);
        // The driver gets the FPGA design before init, and its DAC channels from both converters.
        driver.init(20.0f, sensortest::mt9m413Channels(dacA, dacB, without), false);
    }
    KhwCamSensorInterface& sensor() override { return driver; }
    // Declared in dependency order: the control memory uses the base's io, the design wraps that
    // memory, and both DACs exist before the constructor body reaches them.
    sim::FpgaControlMemory memory{io, 244};
    KhwQkvFpgaDesign design{memory};
    sim::Dac6573Model dacModelA{0}, dacModelB{1};
    KhwDac6573 dacA{5.0f, 0}, dacB{5.0f, 1};
    KhwMT9M413 driver{""};
};

struct Hv71x1 : Started
{
    explicit Hv71x1(sim::ByteRegChip part) : chip(std::move(part))
    {
        bus.attach(0, sim::ByteRegChip::HV71X1_ADDRESS, chip);
        host.connectI2cDevice(driver, 0, 0);
        driver.init(12.0f, 0, false, 0);
        // The pixel clock is set after init, to the same 12 that init was given.
        driver.setPixelClock(12.0f);
    }
    KhwCamSensorInterface& sensor() override { return driver; }
    sim::ByteRegChip chip;
    KhwHV71x1 driver{""};
};

struct Saa7111a : Started
{
    explicit Saa7111a(uint32_t source) : chip(sim::ByteRegChip::saa7111a(1))
    {
        bus.attach(0, sim::ByteRegChip::SAA7111A_ADDRESS, chip);
        host.connectI2cDevice(driver, 0, 0);
        // The 3 lets init read the version register up to three times. Source UNKNOWN leaves the
        // input selectable, and COMPOSITE fixes it.
        driver.init(3, source, PROPID_CAM_VIDEO_STANDARD_UNKNOWN);
    }
    KhwCamSensorInterface& sensor() override { return driver; }
    sim::ByteRegChip chip;
    KhwSAA7111A driver{""};
};

struct Mt9v403 : Started
{
    Mt9v403() : chip(sim::WordRegChip::mt9v403())
    {
        io.setCompletion(sim::SimIoManager::COMPLETE_AT_POLL);
        bus.attach(0, sim::WordRegChip::MT9V403_ADDRESS, chip);
        bus.attach(0, 0x48, dacModel);
        host.connectI2cDevice(driver, 0, 0);
        host.connectI2cDevice(dac, 0, 0);
        KhwMT9V403::tDacPorts ports;
        // Only the anti-blooming voltage is wired, to channel 0 of the one DAC.
        ports[PROPID_CAM_ANTI_BLOOMING_VOLTAGE_F] = {&dac, 0};
        driver.init(20.0f, ports, false);
    }
    KhwCamSensorInterface& sensor() override { return driver; }
    sim::WordRegChip chip;
    sim::DacX571Model dacModel;
    KhwDACx571 dac{2.5f};
    KhwMT9V403 driver{""};
};

// Waits for every transfer among the results; the first failure throws.
void complete(const std::list<KuVariant>& results)
{
    // Results may hold values other than transfers. Only transfers are waited for, in list order,
    // and checkPending throws on the first failed one.
    for (const KuVariant& result : results)
        if (result.isType<KhwTransfer>())
            result.get<KhwTransfer>().checkPending();
}

// A host-buffer memory file system mounted where the manager keeps the configurations.
struct MountedBuffer
{
    MountedBuffer()
    {
        // Formatted before mounting, so each kind starts on an empty file system.
        fs.format();
        KuVirtualFileSystem::mount(path, &fs);
    }
    ~MountedBuffer() { KuVirtualFileSystem::unmount(path, false); }

    // Each kind mounts a fresh buffer here and the destructor unmounts it, so no stored
    // configuration reaches the next kind.
    const std::string path = "//MEMFS/sensorstartup/eeprom0";
    // Declared in the order they wrap each other: the buffer, the memory over it, then the file
    // system over the memory.
    KuDataBuffer<unsigned char> buffer;
    KhwDataBufferMemory memory{buffer};
    KhwMemFileSystem fs{memory};
};

// Replaces real sleeps, so settling waits cost nothing.
void noSleep(uint32_t)
{
}

} // namespace

TEST(KhwSensorStartup, ConfigurationZeroStoredRightAfterStartReloadsUnchanged)
{
    const tKuSleepHook previous = kuSetSleepHook(&noSleep); // the video decoder's settling waits
    const struct
    {
        const char* name;
        std::function<std::unique_ptr<Started>()> start;
    } kinds[] = {
        {"MT9V022", [] { return std::make_unique<Mt9v022>(0x1313); }},
        {"MT9V024", [] { return std::make_unique<Mt9v022>(0x1324); }},
        {"MT9T001", [] { return std::make_unique<Mt9x001>(0x1621); }},
        {"MT9M001", [] { return std::make_unique<Mt9x001>(0x8431); }},
        {"MT9M413, every voltage on a DAC", [] { return std::make_unique<Mt9m413>(std::vector<uint32_t>{}); }},
        {"MT9M413, VLP and Vrst without DAC",
         [] {
             return std::make_unique<Mt9m413>(
                 std::vector<uint32_t>{PROPID_CAM_VLP_VOLTAGE_F, PROPID_CAM_VRST_PIX_VOLTAGE_F});
         }},
        {"HV7131", [] { return std::make_unique<Hv71x1>(sim::ByteRegChip::hv7131()); }},
        {"HV7141", [] { return std::make_unique<Hv71x1>(sim::ByteRegChip::hv7141()); }},
        {"SAA7111A, source selectable", [] { return std::make_unique<Saa7111a>(PROPID_CAM_SIGNAL_SOURCE_UNKNOWN); }},
        {"SAA7111A, source fixed", [] { return std::make_unique<Saa7111a>(PROPID_CAM_SIGNAL_SOURCE_COMPOSITE); }},
        {"MT9V403", [] { return std::make_unique<Mt9v403>(); }},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        MountedBuffer root;
        std::unique_ptr<Started> started = kind.start();
        // The driver's record object, shared by the manager and the byte snapshots below.
        KuSerializable& object = started->sensor().getrConfigObject();
        KhwConfigManager manager(root.path, 10);
        manager.getSerializer().add(&object, "");
        // Snapshot of configuration 0 as the driver started; every later step must reproduce
        // exactly these bytes.
        const Bytes atStart = serialized(object, 0);

        // Storing writes configuration 0 to the mounted file system and makes those values the
        // defaults. Loading it back and comparing with the snapshot shows that no value was
        // changed or rejected on the way.
        EXPECT_NO_THROW(complete(manager.storeConfiguration(0)));
        EXPECT_NO_THROW(complete(manager.loadConfiguration(0, KuDataBuffer<unsigned char>())));
        EXPECT_EQ(serialized(object, 0), atStart);
        // the driver's own record applied as it is
        EXPECT_NO_THROW(complete({object.setValue(0, object.getValue(0))}));
        EXPECT_EQ(serialized(object, 0), atStart);
        // Unregistered before the manager and the mount leave scope at the end of the iteration.
        manager.getSerializer().remove(&object, "");
    }
    // Restores the hook only after every kind has run.
    kuSetSleepHook(previous);
}
