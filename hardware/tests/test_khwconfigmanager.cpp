// The configuration manager on a camera's root file system over a simulated EEPROM: names, the
// order of loads and stores with their callbacks, values that survive a new file system, and
// failed EEPROM writes that reach the caller.
#include "hardware/khwconfigmanager.h"

#include "foundation/transfers/khwsingletransfer.h"
#include "foundation/files/kufile.h"
#include "foundation/files/kufileutils.h"
#include "foundation/files/kuvirtualfilesystem.h"
#include "foundation/core/kxbase.h"
#include "foundation/log/tests/kutestlogcapture.h"
#include "hardware/khwcamconfigs.h"
#include "hardware/khwmemfilesystem.h"
#include "hardware/tests/fixtures/cutwrites.h"
#include "hardware/tests/fixtures/eepromrig.h"
#include "sim/memfsimages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using Images = sim::MemFsImages;
using namespace KhwCamConfigObjects;

namespace {

constexpr uint32_t CURRENT = KhwCamConfigs::CURRENT;
constexpr uint32_t DEFAULTS = KhwCamConfigs::DEFAULTS;
const std::string kPath = "//MEMFS/configcam/eeprom0";

template <class P>
auto valueOf(P& property)
{
    return static_cast<typename P::tTypedPart&>(property).getValue();
}

template <class P>
auto defaultOf(P& property)
{
    return static_cast<typename P::tTypedPart&>(property).getDefault();
}

// The camera side: its clock hook stores the clock, as a camera does once its generator runs.
class Camera : public KhwCamConfigs
{
public:
    KhwTransfer setPixelClock(float megahertz) override
    {
        getrPxClockConfig(CURRENT).pixelClock.KuPropertyData<float>::setValue(megahertz);
        return KhwTransfer();
    }

    void registerWith(KuSerializer& serializer)
    {
        serializer.add(static_cast<tPxClockObject*>(this), "");
        serializer.add(static_cast<tLightingObject*>(this), "");
        serializer.add(static_cast<tTriggerObject*>(this), "");
        serializer.add(static_cast<tStrobeObject*>(this), "");
    }
    void unregisterFrom(KuSerializer& serializer)
    {
        serializer.remove(static_cast<tPxClockObject*>(this), "");
        serializer.remove(static_cast<tLightingObject*>(this), "");
        serializer.remove(static_cast<tTriggerObject*>(this), "");
        serializer.remove(static_cast<tStrobeObject*>(this), "");
    }

    // Every current value of the four records set apart from the initial record.
    void changeEverything()
    {
        getrPxClockConfig(CURRENT).pixelClock.KuPropertyData<float>::setValue(33.3f);
        getrLightingConfig(CURRENT).intensity.KuPropertyData<float>::setValue(0.75f);
        TriggerConfig& t = getrTriggerConfig(CURRENT);
        t.polarity.KuPropertyData<unsigned long>::setValue(0x21200002ul);
        t.delay.KuPropertyData<float>::setValue(1000.0f);
        t.internalRate.KuPropertyData<float>::setValue(123.4f);
        StrobeConfig& s = getrStrobeConfig(CURRENT);
        s.polarity.KuPropertyData<unsigned long>::setValue(0x21300001ul);
        s.delay.KuPropertyData<float>::setValue(2.5f);
        s.width.KuPropertyData<float>::setValue(0.3f);
        s.illumination.KuPropertyData<bool>::setValue(true);
    }
};

struct Values
{
    float clock, intensity, triggerDelay, rate, strobeDelay, width;
    unsigned long triggerPolarity, strobePolarity;
    bool illumination;
    bool operator==(const Values&) const = default;
};

Values currentValues(Camera& c)
{
    TriggerConfig& t = c.getrTriggerConfig(CURRENT);
    StrobeConfig& s = c.getrStrobeConfig(CURRENT);
    return {valueOf(c.getrPxClockConfig(CURRENT).pixelClock),
            valueOf(c.getrLightingConfig(CURRENT).intensity),
            valueOf(t.delay),
            valueOf(t.internalRate),
            valueOf(s.delay),
            valueOf(s.width),
            valueOf(t.polarity),
            valueOf(s.polarity),
            valueOf(s.illumination)};
}

// A root file system over the rig's EEPROM, scanned and mounted at kPath while it lives.
struct MountedRoot
{
    explicit MountedRoot(EepromRig& rig, const std::string& path = kPath) : fs(rig.mount()), path(path)
    {
        ok = fs->scan();
        KuVirtualFileSystem::mount(path, fs.get());
    }
    ~MountedRoot() { KuVirtualFileSystem::unmount(path, false); }

    std::unique_ptr<KhwMemFileSystem> fs;
    std::string path;
    bool ok = false;
};

// A camera registered with a manager on the mounted root.
struct CameraRig
{
    explicit CameraRig(const std::vector<uint8_t>& image = Images::newFormat(8192)) : rig(image), root(rig)
    {
        camera.registerWith(manager.getSerializer());
    }
    ~CameraRig() { camera.unregisterFrom(manager.getSerializer()); }

    EepromRig rig;
    MountedRoot root;
    Camera camera;
    KhwConfigManager manager{kPath, 10};
};

bool hasLine(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::string> managerLines(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const std::string& line : lines)
        if (line.find("KhwConfigManager") != std::string::npos)
            out.push_back(line);
    return out;
}

class LoadSink : public KuCallbackSink<KhwConfigLoadCallback>
{
public:
    KuVariant onCallback(const KhwConfigLoadCallback& record) override
    {
        KhwConfigLoadCallbackParamsData& p = record.params();
        phases.push_back(p.phase);
        defaults.push_back(p.defaults);
        keys.push_back(p.loadedKeys);
        indexes.push_back(p.index);
        if (p.phase == clearInPhase)
            p.proceed = false;
        return KuVariant(KhwTransfer::makeSingle(
            KhwSingleTransfer(std::make_shared<KhwSingleTransferInfo>(100 + p.phase))));
    }

    uint32_t clearInPhase = 99;
    std::vector<uint32_t> phases;
    std::vector<bool> defaults;
    std::vector<std::set<std::string>> keys;
    std::vector<uint32_t> indexes;
};

class StoreSink : public KuCallbackSink<KhwConfigStoreCallback>
{
public:
    KuVariant onCallback(const KhwConfigStoreCallback& record) override
    {
        KhwConfigStoreCallbackParamsData& p = record.params();
        phases.push_back(p.phase);
        indexes.push_back(p.index);
        if (p.phase == 0 && clearProceed)
            p.proceed = false;
        if (p.phase == 0 && disableKey)
            p.serializer.setEnabled("sht", false);
        if (p.phase == 0 && emptySlot)
            p.emptySlot = true;
        return KuVariant();
    }

    bool clearProceed = false;
    bool disableKey = false;
    bool emptySlot = false; // as the cameras ask
    std::vector<uint32_t> phases;
    std::vector<uint32_t> indexes;
};

KuDataBuffer<unsigned char> noData()
{
    return KuDataBuffer<unsigned char>();
}

// ---- names ----

TEST(KhwConfigManager, NamesComeFromTheDirectoriesAndTheirDisplayNames)
{
    CameraRig s;
    ASSERT_TRUE(s.root.ok);
    EXPECT_EQ(s.manager.getConfigurationName(0), "factory");       // cfg0/_d of the image
    EXPECT_EQ(s.manager.getConfigurationName(1), "user defaults"); // cfg1 without _d
    EXPECT_EQ(s.manager.getConfigurationName(5), "");
    s.manager.deleteConfiguration(0);
    EXPECT_EQ(s.manager.getConfigurationName(0), "factory defaults");

    ASSERT_TRUE(kuCreateDirectories(kPath + "/cfg5", true));
    EXPECT_EQ(s.manager.getConfigurationName(5), "user config #5");
    kuWriteFile(kPath + "/cfg5/_d", KuDataBuffer<unsigned char>());
    EXPECT_EQ(s.manager.getConfigurationName(5), "user config #5"); // an empty _d names nothing
    const std::string text = "Line scan, 2 ms <b>";
    kuWriteFile(kPath + "/cfg5/_d", KuDataBuffer<unsigned char>(uint32_t(text.size()),
                                                                reinterpret_cast<const unsigned char*>(text.data())));
    EXPECT_EQ(s.manager.getConfigurationName(5), text);
    EXPECT_EQ(s.manager.getMaxConfigurations(), 10u);
}

// ---- loads ----

TEST(KhwConfigManager, LoadingTakesTheFactoryDefaultsFirst)
{
    CameraRig s;
    // cfg0: delay 5 ms; cfg3: delay 250 ms and rate 20 Hz
    s.camera.getrTriggerConfig(CURRENT).delay.KuPropertyData<float>::setValue(5.0f);
    s.manager.storeConfiguration(0);
    s.camera.getrTriggerConfig(CURRENT).delay.KuPropertyData<float>::setValue(250.0f);
    s.camera.getrTriggerConfig(CURRENT).internalRate.KuPropertyData<float>::setValue(20.0f);
    s.manager.storeConfiguration(3);
    s.camera.getrTriggerConfig(CURRENT).delay.KuPropertyData<float>::setValue(1.0f);

    KuTestLogCapture log;
    LoadSink sink;
    s.manager.tLoadSource::connect(&sink);
    const std::list<KuVariant> results = s.manager.loadConfiguration(3, noData());
    s.manager.tLoadSource::unregisterSink(&sink);

    EXPECT_EQ(sink.phases, (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(sink.defaults, (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(sink.indexes, (std::vector<uint32_t>{3, 3, 3, 3}));
    const std::set<std::string> stored{"lt", "pxc", "sht", "trg"};
    EXPECT_EQ(sink.keys[1], stored); // cfg0's files
    EXPECT_EQ(sink.keys[3], stored); // cfg3's files
    EXPECT_EQ(managerLines(log.lines),
              (std::vector<std::string>{"I KhwConfigManager::loadConfiguration loading defaults",
                                        "I KhwConfigManager::loadConfiguration loading values 3"}));
    // the sinks' answers and one per object and step, in arrival order
    EXPECT_EQ(results.size(), 4u + 4u + 4u);
    EXPECT_EQ(results.front().get<KhwTransfer>().getTransfers().at(0).getTransferId(), 100u);
    EXPECT_EQ(results.back().get<KhwTransfer>().getTransfers().at(0).getTransferId(), 103u);

    TriggerConfig& t = s.camera.getrTriggerConfig(CURRENT);
    EXPECT_FLOAT_EQ(defaultOf(t.delay), 5.0f);
    EXPECT_FLOAT_EQ(valueOf(t.delay), 250.0f);
    EXPECT_FLOAT_EQ(valueOf(t.internalRate), 20.0f);
}

TEST(KhwConfigManager, LoadingZeroResetsToTheBuiltInDefaultsFirst)
{
    CameraRig s;
    s.camera.getrTriggerConfig(CURRENT).delay.KuPropertyData<float>::setValue(5.0f);
    s.manager.storeConfiguration(3);
    s.manager.loadConfiguration(3, noData()); // nothing in cfg0's trg: the delay's default stays 0
    s.camera.getrTriggerConfig(DEFAULTS).delay.KuPropertyData<float>::setValue(77.0f);

    KuTestLogCapture log;
    LoadSink sink;
    s.manager.tLoadSource::connect(&sink);
    s.manager.loadConfiguration(0, noData());
    s.manager.tLoadSource::unregisterSink(&sink);
    EXPECT_TRUE(sink.keys[1].empty()); // no directory was read for the defaults
    EXPECT_EQ(sink.keys[3], (std::set<std::string>{"lt", "pxc"})); // the image's cfg0
    EXPECT_TRUE(hasLine(log.lines, "I KhwConfigManager::loadConfiguration loading values 0"));
    // cfg0 has no trg: every trigger value is the built-in one
    EXPECT_FLOAT_EQ(valueOf(s.camera.getrTriggerConfig(CURRENT).delay), 0.0f);
}

TEST(KhwConfigManager, SinkThatClearsProceedSkipsTheStep)
{
    CameraRig s;
    s.camera.getrTriggerConfig(CURRENT).delay.KuPropertyData<float>::setValue(250.0f);
    s.manager.storeConfiguration(3);
    s.camera.getrTriggerConfig(CURRENT).delay.KuPropertyData<float>::setValue(1.0f);

    {
        KuTestLogCapture log;
        LoadSink sink;
        sink.clearInPhase = 2;
        s.manager.tLoadSource::connect(&sink);
        s.manager.loadConfiguration(3, noData());
        s.manager.tLoadSource::unregisterSink(&sink);
        EXPECT_EQ(sink.phases, (std::vector<uint32_t>{0, 1, 2, 3}));
        EXPECT_EQ(sink.keys[3], sink.keys[1]); // no value step: the keys are still cfg0's
        EXPECT_FALSE(hasLine(log.lines, "I KhwConfigManager::loadConfiguration loading values 3"));
        EXPECT_FLOAT_EQ(valueOf(s.camera.getrTriggerConfig(CURRENT).delay), 1.0f);
    }
    {
        // in phase 0 the default step goes; proceed is set again before phase 2
        KuTestLogCapture log;
        LoadSink sink;
        sink.clearInPhase = 0;
        s.manager.tLoadSource::connect(&sink);
        s.manager.loadConfiguration(3, noData());
        s.manager.tLoadSource::unregisterSink(&sink);
        EXPECT_FALSE(hasLine(log.lines, "I KhwConfigManager::loadConfiguration loading defaults"));
        EXPECT_TRUE(sink.keys[1].empty());
        EXPECT_FLOAT_EQ(valueOf(s.camera.getrTriggerConfig(CURRENT).delay), 250.0f);
    }
}

TEST(KhwConfigManager, LoadingFromADataStreamReadsNoDirectory)
{
    CameraRig s;
    s.camera.changeEverything();
    const Values stored = currentValues(s.camera);
    const KuMemChunk data = KhwMemFileSystem::serializeToBuffer(s.manager.getSerializer(), CURRENT);

    Camera other;
    KhwConfigManager manager(kPath, 10);
    other.registerWith(manager.getSerializer());
    KuTestLogCapture log;
    LoadSink sink;
    manager.tLoadSource::connect(&sink);
    manager.loadConfiguration(7, data);
    manager.tLoadSource::unregisterSink(&sink);
    other.unregisterFrom(manager.getSerializer());
    EXPECT_TRUE(hasLine(log.lines, "I KhwConfigManager::loadConfiguration loading values from data stream"));
    EXPECT_EQ(sink.keys[3], (std::set<std::string>{"lt", "pxc", "sht", "trg"}));
    EXPECT_EQ(currentValues(other), stored);
}

// ---- stores ----

TEST(KhwConfigManager, StoredValuesSurviveANewFileSystem)
{
    CameraRig s;
    s.camera.changeEverything();
    const Values stored = currentValues(s.camera);
    KuTestLogCapture log;
    StoreSink sink;
    s.manager.tStoreSource::connect(&sink);
    s.manager.storeConfiguration(3);
    s.manager.tStoreSource::unregisterSink(&sink);
    EXPECT_EQ(sink.phases, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(sink.indexes, (std::vector<uint32_t>{3, 3}));
    EXPECT_TRUE(hasLine(log.lines, "I KhwConfigManager::storeConfiguration 3"));
    const auto free = std::find_if(log.lines.begin(), log.lines.end(), [](const std::string& l) {
        return l.rfind("I KhwConfigManager::storeConfiguration ", 0) == 0 && l.find(" bytes free") != std::string::npos;
    });
    EXPECT_NE(free, log.lines.end());

    // what reached the part: a second file system over the same EEPROM
    auto second = s.rig.mount();
    ASSERT_TRUE(second->scan());
    KhwMemFile cfg3 = second->getFile("cfg3");
    ASSERT_TRUE(cfg3.get() && cfg3->isDirectory());
    ASSERT_TRUE(cfg3->getDirectoryFileSystem()->scan());
    EXPECT_EQ(cfg3->getDirectoryFileSystem()->getFileNames(), (std::vector<std::string>{"lt", "pxc", "sht", "trg"}));

    MountedRoot again(s.rig, "//MEMFS/configcam2/eeprom0");
    ASSERT_TRUE(again.ok);
    Camera fresh;
    KhwConfigManager manager("//MEMFS/configcam2/eeprom0", 10);
    fresh.registerWith(manager.getSerializer());
    manager.loadConfiguration(3, noData());
    fresh.unregisterFrom(manager.getSerializer());
    EXPECT_EQ(currentValues(fresh), stored);
}

TEST(KhwConfigManager, StoringZeroMakesTheStoredValuesTheDefaults)
{
    CameraRig s;
    s.camera.getrTriggerConfig(CURRENT).delay.KuPropertyData<float>::setValue(42.0f);
    s.manager.storeConfiguration(5);
    EXPECT_FLOAT_EQ(defaultOf(s.camera.getrTriggerConfig(CURRENT).delay), 0.0f);
    s.manager.storeConfiguration(0);
    EXPECT_FLOAT_EQ(defaultOf(s.camera.getrTriggerConfig(CURRENT).delay), 42.0f);
    EXPECT_FLOAT_EQ(defaultOf(s.camera.getrTriggerConfig(DEFAULTS).delay), 42.0f);
}

TEST(KhwConfigManager, StoreSinksMayStopOrNarrowTheStore)
{
    CameraRig s;
    {
        StoreSink sink;
        sink.clearProceed = true;
        s.manager.tStoreSource::connect(&sink);
        s.manager.storeConfiguration(4);
        s.manager.tStoreSource::unregisterSink(&sink);
        EXPECT_EQ(sink.phases, (std::vector<uint32_t>{0, 1}));
        EXPECT_EQ(s.manager.getConfigurationName(4), "");
    }
    {
        StoreSink sink;
        sink.disableKey = true;
        s.manager.tStoreSource::connect(&sink);
        s.manager.storeConfiguration(4);
        s.manager.tStoreSource::unregisterSink(&sink);
        EXPECT_TRUE(kuFileExists(kPath + "/cfg4/trg"));
        EXPECT_FALSE(kuFileExists(kPath + "/cfg4/sht"));
    }
    // the manager's own serializer is untouched by the sink's copy
    s.manager.storeConfiguration(4);
    EXPECT_TRUE(kuFileExists(kPath + "/cfg4/sht"));
}

// ---- deletes ----

TEST(KhwConfigManager, DeletingRemovesTheDirectoryAndAMissingOneIsNoError)
{
    CameraRig s;
    s.manager.storeConfiguration(6);
    EXPECT_EQ(s.manager.getConfigurationName(6), "user config #6");
    {
        KuTestLogCapture log;
        s.manager.deleteConfiguration(6);
        EXPECT_EQ(managerLines(log.lines), (std::vector<std::string>{"I KhwConfigManager::deleteConfiguration 6"}));
    }
    EXPECT_EQ(s.manager.getConfigurationName(6), "");
    auto second = s.rig.mount();
    ASSERT_TRUE(second->scan());
    EXPECT_FALSE(second->fileExists("cfg6"));

    KuTestLogCapture log;
    s.manager.deleteConfiguration(6);
    s.manager.deleteConfiguration(8);
    EXPECT_TRUE(managerLines(log.lines).empty());
}

// ---- failed writes ----

TEST(KhwConfigManager, FailedEepromWriteThrowsFromStore)
{
    CameraRig s;
    s.camera.changeEverything();
    s.rig.chip.setDead(true); // acknowledges nothing from now on
    EXPECT_THROW(s.manager.storeConfiguration(3), KxBase);
    s.rig.chip.setDead(false);

    auto second = s.rig.mount();
    ASSERT_TRUE(second->scan());
    EXPECT_FALSE(second->fileExists("cfg3"));

    // the failure is reported once, not again by the next operation
    EXPECT_NO_THROW(s.manager.storeConfiguration(4));
}

TEST(KhwConfigManager, FailedEepromWriteThrowsFromDelete)
{
    CameraRig s;
    ASSERT_EQ(s.manager.getConfigurationName(1), "user defaults");
    s.rig.chip.setDead(true);
    EXPECT_THROW(s.manager.deleteConfiguration(1), KxBase);
    s.rig.chip.setDead(false);
    auto second = s.rig.mount();
    ASSERT_TRUE(second->scan());
    EXPECT_TRUE(second->fileExists("cfg1")); // still on the part
}

TEST(KhwConfigManager, DeleteThatRemovesNothingIsNoSuccess)
{
    // a header of a later format makes the file system read-only: cfg1 stays, and the caller
    // learns of it
    CameraRig s(Images::futureHeader());
    ASSERT_TRUE(s.root.fs->isReadOnly());
    ASSERT_EQ(s.manager.getConfigurationName(1), "user defaults");
    try {
        s.manager.deleteConfiguration(1);
        FAIL() << "no exception";
    } catch (const KxBase& e) {
        EXPECT_STREQ(e.what(), "KhwConfigManager::deleteConfiguration could not remove configuration 1");
    }
    EXPECT_EQ(s.manager.getConfigurationName(1), "user defaults");
}

} // namespace

// A store cut off after any of its EEPROM writes leaves every file of the camera memory in its old
// or its new state, the factory defaults included: a stored configuration holds its old or its new
// records, and a new one (5) is either missing or whole, never empty or partial.
TEST(KhwConfigManager, AStoreCutAfterAnyWriteLeavesEachFileOldOrNew)
{
    for (uint32_t index : {0u, 1u, 5u}) {
        SCOPED_TRACE(index);
        const cutwrites::tReport report = cutwrites::cutEveryWrite(Images::newFormat(8192), [index](EepromRig& rig) {
            MountedRoot root(rig);
            Camera camera;
            KhwConfigManager manager{kPath, 10};
            camera.registerWith(manager.getSerializer());
            camera.changeEverything();
            try {
                manager.storeConfiguration(index);
            } catch (...) {
                camera.unregisterFrom(manager.getSerializer());
                throw;
            }
            camera.unregisterFrom(manager.getSerializer());
        });
        EXPECT_GT(report.writes, 0u);
        EXPECT_EQ(report.cutPoints, report.writes);
        EXPECT_EQ(report.failures, "");
    }
}

namespace {

// A record of plain bytes under its key; empty, it writes nothing, and its file goes.
class PlainRecord : public KuSerializable
{
public:
    PlainRecord(std::string name, std::string bytes) : KuSerializable(std::move(name)), m_bytes(std::move(bytes)) {}
    KuVariant deserialize(KuFile& /*file*/, const KuVariant& /*start*/) const override { return KuVariant(); }
    void serialize(uint32_t /*which*/, KuFile& file) override
    {
        if (!m_bytes.empty())
            file.write(KuDataBuffer<unsigned char>(uint32_t(m_bytes.size()),
                                                   reinterpret_cast<const unsigned char*>(m_bytes.data())));
    }
    KuVariant getValue(uint32_t /*which*/) const override { return KuVariant(); }
    KuVariant setValue(uint32_t /*which*/, const KuVariant& /*value*/) override { return KuVariant(); }

private:
    std::string m_bytes;
};

struct tSlotStore
{
    const char* what;
    uint32_t index;
    std::string prefix, name, bytes; // the plain record
    // the stored files after the store, by path in the slot: their bytes, or "" for none
    std::map<std::string, std::string> expected;
    bool emptySlot = false; // a store sink asks for the slot to be emptied, as the cameras do
};

std::string asText(const cutwrites::Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// The camera's four records and the plain one stored into the slot, on a root mounted over the
// rig's memory.
void storeInto(EepromRig& rig, const tSlotStore& store)
{
    MountedRoot root(rig);
    Camera camera;
    PlainRecord record(store.name, store.bytes);
    KhwConfigManager manager{kPath, 10};
    struct Registered
    {
        Camera& camera;
        PlainRecord& record;
        KhwConfigManager& manager;
        const std::string& prefix;
        ~Registered()
        {
            camera.unregisterFrom(manager.getSerializer());
            manager.getSerializer().remove(&record, prefix);
        }
    } registered{camera, record, manager, store.prefix};
    camera.registerWith(manager.getSerializer());
    manager.getSerializer().add(&record, store.prefix);
    camera.changeEverything();
    StoreSink sink;
    sink.emptySlot = store.emptySlot;
    manager.tStoreSource::connect(&sink);
    try {
        manager.storeConfiguration(store.index);
    } catch (...) {
        manager.tStoreSource::unregisterSink(&sink);
        throw;
    }
    manager.tStoreSource::unregisterSink(&sink);
}

} // namespace

// A store into a slot that holds a configuration already is one commit as well: a record that now
// writes nothing and a record in a sub-folder the slot lacks go out with the others, and records of
// objects not registered (a sensor's own) are carried over as they are.
TEST(KhwConfigManager, AStoreIntoAnExistingSlotIsOneCommit)
{
    const auto cfg0 = Images::cfg0Files();
    const std::vector<tSlotStore> stores = {
        {"factory defaults: the display name emptied, the camera's records changed", 0, "", "_d", "",
         {{"_d", ""}, {"mt9v022", asText(cfg0.at("mt9v022"))}}},
        {"user defaults: a record in a new sub-folder", 1, "cam0", "grb", "grabber settings",
         {{"cam0/grb", "grabber settings"}}},
        {"factory defaults emptied by the camera: the records of no registered object go too", 0, "", "_d", "",
         {{"_d", ""}, {"mt9v022", ""}},
         true},
    };
    for (const tSlotStore& store : stores) {
        SCOPED_TRACE(store.what);
        const cutwrites::tReport report = cutwrites::cutEveryWrite(
            Images::newFormat(8192), [&store](EepromRig& rig) { storeInto(rig, store); });
        EXPECT_GT(report.writes, 0u);
        EXPECT_EQ(report.cutPoints, report.writes);
        EXPECT_EQ(report.failures, "");

        // what the uncut store leaves, read by a fresh mount
        EepromRig rig(Images::newFormat(8192));
        storeInto(rig, store);
        EepromRig fresh(rig.image());
        auto fs = fresh.mount();
        ASSERT_TRUE(fs->scan());
        const std::string slot = "cfg" + std::to_string(store.index) + "/";
        for (const auto& [path, bytes] : store.expected) {
            KhwMemFile file = fs->findFile(slot + path);
            if (bytes.empty()) {
                EXPECT_FALSE(file.get()) << path;
                continue;
            }
            ASSERT_TRUE(file.get()) << path;
            const KuMemChunk stored = file->readChunk(0, file->getSize());
            EXPECT_EQ(std::string(stored.getConstPtr(), stored.getConstPtr() + stored.getLength()), bytes) << path;
        }
        for (const char* key : {"pxc", "lt", "trg", "sht"})
            EXPECT_TRUE(fs->findFile(slot + key).get()) << key;
    }
}

// A slot that holds a record of a later format revision of the memory is read only: a store into
// it, emptied first or not, fails with a clear error and leaves the slot as it was, instead of
// writing the old bytes back and reporting success.
TEST(KhwConfigManager, AStoreIntoASlotOfANewerFormatFailsAndLeavesIt)
{
    std::vector<Images::tRecord> records = Images::newFormatRecords(8192);
    Images::Bytes& cfg1 = records[3].data;
    const Images::Bytes future = Images::header("", 5, false, 0, 0, 0x01);
    cfg1.insert(cfg1.end(), future.begin(), future.end());
    cfg1.insert(cfg1.end(), {1, 2, 3, 4, 5});
    const std::vector<uint8_t> image = Images::chain(8192, records, Images::newFormat(8192));
    for (const bool emptySlot : {false, true}) {
        SCOPED_TRACE(emptySlot ? "emptied" : "kept");
        CameraRig s(image);
        ASSERT_FALSE(s.root.fs->isReadOnly());
        StoreSink sink;
        sink.emptySlot = emptySlot;
        s.manager.tStoreSource::connect(&sink);
        s.camera.changeEverything();
        try {
            s.manager.storeConfiguration(1);
            ADD_FAILURE() << "stored";
        } catch (const KxBase& e) {
            EXPECT_STREQ(e.what(),
                         "KhwConfigManager::storeConfiguration configuration 1 is stored in a newer format and cannot be changed");
        }
        s.manager.tStoreSource::unregisterSink(&sink);
        EXPECT_EQ(s.rig.image(), image);
        // the other slots are stored as ever
        s.manager.storeConfiguration(2);
        EXPECT_TRUE(kuFileExists(kPath + "/cfg2/pxc"));
    }
}

// The camera's memory in a later format revision is read-only: a store there reports failure
// instead of a success that wrote nothing.
TEST(KhwConfigManager, AStoreIntoAReadOnlyMemoryFails)
{
    CameraRig s(Images::futureHeader());
    ASSERT_TRUE(s.root.fs->isReadOnly());
    s.camera.changeEverything();
    EXPECT_THROW(s.manager.storeConfiguration(1), KxBase);
}
