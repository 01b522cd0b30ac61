// The camera configuration records: their bit layouts (read back by Python's integer reading of
// the bytes), their reading with defaults for bad input, the sets of current and default values,
// the property hooks and the pixel-clock range of the sensors.
#include "hardware/khwcamconfigs.h"

#include "foundation/transfers/khwsingletransfer.h"
#include "foundation/properties/kupropertyreference.h"
#include "foundation/core/kxbase.h"
#include "foundation/log/tests/kutestlogcapture.h"
#include "foundation/records/tests/pythonbitfields.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/khwgrabinterface.h"
#include "hardware/tests/fixtures/recordfiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace KhwCamConfigObjects;
using namespace recordfiles;
using zeltest::fieldsByPython;

namespace {

// Copy indices taken by the getr...Config accessors and by setValue; the tests also use copy 2 and
// INITIAL.
constexpr uint32_t CURRENT = KhwCamConfigs::CURRENT;
constexpr uint32_t DEFAULTS = KhwCamConfigs::DEFAULTS;

// A standalone transfer with a chosen id and no manager, so the tests can tell by id which hook
// supplied a result.
KhwSingleTransfer single(uint32_t id)
{
    return KhwSingleTransfer(std::make_shared<KhwSingleTransferInfo>(id));
}

// Transfer ids in the order the combined transfer holds them.
std::vector<uint32_t> idsOf(const KhwTransfer& transfer)
{
    std::vector<uint32_t> ids;
    for (const KhwSingleTransfer& t : transfer.getTransfers())
        ids.push_back(t.getTransferId());
    return ids;
}

template <class P>
auto valueOf(P& property)
{
    // Reads the value through the property's typed part.
    return static_cast<typename P::tTypedPart&>(property).getValue();
}

template <class P>
auto defaultOf(P& property)
{
    return static_cast<typename P::tTypedPart&>(property).getDefault();
}

// A camera whose hooks count their calls; each answers a transfer of its own (clock 1, trigger 2,
// strobe 3). The clock hook stores the clock, as a camera does once its generator runs.
class HookCamera : public KhwCamConfigs
{
public:
    KhwTransfer applyTriggerConfig() override
    {
        ++triggerCalls;
        return KhwTransfer::makeSingle(single(2));
    }
    KhwTransfer applyStrobeConfig() override
    {
        ++strobeCalls;
        return KhwTransfer::makeSingle(single(3));
    }
    KhwTransfer setPixelClock(float megahertz) override
    {
        clocks.push_back(megahertz);
        // Set through KuPropertyData's setValue directly, the form these tests use for every
        // record field.
        getrPxClockConfig(CURRENT).pixelClock.KuPropertyData<float>::setValue(megahertz);
        return KhwTransfer::makeSingle(single(1));
    }

    int triggerCalls = 0;
    int strobeCalls = 0;
    std::vector<float> clocks;
};

// ---- bit layouts ----

TEST(KhwCamConfigs, PixelClockRecordSplitsKilohertzAroundTheAutoBit)
{
    // The clock is stored in kilohertz, split into 16 low bits and 3 high bits. For example, 100
    // MHz is 100000 = 0x186A0, low part 0x86A0 and high part 1, while 48 MHz is 48000 = 0xBB80
    // with high part 0. A writable autoPixelClock adds its 1-bit field between the two parts, so
    // the record takes 20 bits instead of 19.
    const struct
    {
        float megahertz;
        bool autoWritable;
        std::vector<uint32_t> widths;
        std::vector<uint64_t> fields;
        uint64_t bits;
    } cases[] = {
        {48.0f, false, {16, 3}, {0xBB80, 0}, 19},
        {100.0f, false, {16, 3}, {0x86A0, 1}, 19},
        {12.0f, false, {16, 3}, {12000, 0}, 19},
        {48.0f, true, {16, 1, 3}, {0xBB80, 1, 0}, 20},
        {100.0f, true, {16, 1, 3}, {0x86A0, 1, 1}, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.megahertz);
        KhwCamConfigs configs;
        PxClockConfig& record = configs.getrPxClockConfig(CURRENT);
        record.pixelClock.KuPropertyData<float>::setValue(c.megahertz);
        // Makes autoPixelClock writable, which brings its bit into the record.
        if (c.autoWritable)
            record.autoPixelClock.setData(true, false, false, true, true, true);
        const Bytes bytes = serialized(static_cast<KhwCamConfigs::tPxClockObject&>(configs), CURRENT);
        const std::vector<uint64_t> f = fieldsByPython(bytes, c.widths, true);
        // The reading gives two values before the fields, so a shorter result means the Python
        // reading did not run.
        ASSERT_EQ(f.size(), c.widths.size() + 2) << "python3 is needed";
        EXPECT_EQ(f[1] - 3, c.bits);
        EXPECT_EQ(std::vector<uint64_t>(f.begin() + 2, f.end()), c.fields);
    }
}

TEST(KhwCamConfigs, LightingTriggerAndStrobeRecordsHoldThousandths)
{
    // Times and the intensity are stored as thousandths: 0.5 is 500, 1000 is 1000000, 500 is
    // 500000 and 12.345 is 12345. The polarity fields read back 3 and 2, the low two bits of the
    // values set.
    KhwCamConfigs configs;
    configs.getrLightingConfig(CURRENT).intensity.KuPropertyData<float>::setValue(0.5f);
    TriggerConfig& trigger = configs.getrTriggerConfig(CURRENT);
    trigger.polarity.KuPropertyData<unsigned long>::setValue(0x21200003ul);
    trigger.delay.KuPropertyData<float>::setValue(1000.0f);
    trigger.internalRate.KuPropertyData<float>::setValue(500.0f);
    StrobeConfig& strobe = configs.getrStrobeConfig(CURRENT);
    strobe.polarity.KuPropertyData<unsigned long>::setValue(0x21300002ul);
    strobe.delay.KuPropertyData<float>::setValue(0.5f);
    strobe.width.KuPropertyData<float>::setValue(12.345f);
    strobe.illumination.KuPropertyData<bool>::setValue(true);

    const struct
    {
        KuSerializable* object;
        std::vector<uint32_t> widths;
        std::vector<uint64_t> fields;
    } cases[] = {
        {static_cast<KhwCamConfigs::tLightingObject*>(&configs), {10}, {500}},
        {static_cast<KhwCamConfigs::tTriggerObject*>(&configs), {2, 20, 20}, {3, 1000000, 500000}},
        {static_cast<KhwCamConfigs::tStrobeObject*>(&configs), {2, 20, 20, 1}, {2, 500, 12345, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.object->getName());
        const Bytes bytes = serialized(*c.object, CURRENT);
        const std::vector<uint64_t> f = fieldsByPython(bytes, c.widths, true);
        ASSERT_EQ(f.size(), c.widths.size() + 2) << "python3 is needed";
        // The expected bit count is the sum of the field widths.
        uint64_t bits = 0;
        for (uint32_t w : c.widths)
            bits += w;
        EXPECT_EQ(f[1] - 3, bits);
        EXPECT_EQ(std::vector<uint64_t>(f.begin() + 2, f.end()), c.fields);
    }
}

// The x1000 fields hold no sign: a value below 0 is stored as 0 and loads as 0.0 (the initial
// intensity -1.0 would otherwise come back as 2.5 %).
TEST(KhwCamConfigs, ValuesBelowZeroAreStoredAsZero)
{
    // widths: the record's fields up to the one of the case
    const struct
    {
        const char* name;
        float value;
        float loaded;
        std::vector<uint32_t> widths;
    } cases[] = {
        {"intensity", -1.0f, 0.0f, {10}},         {"intensity", 0.5f, 0.5f, {10}},
        {"trigger delay", -2.5f, 0.0f, {2, 20}},  {"trigger delay", 7.25f, 7.25f, {2, 20}},
        {"strobe delay", -0.001f, 0.0f, {2, 20}}, {"strobe width", -300.0f, 0.0f, {2, 20, 20}},
        {"strobe width", 0.1f, 0.1f, {2, 20, 20}},
    };
    // Each case stores one value in CURRENT, writes that record, reads it back with the DEFAULTS
    // record as fallback, and checks both the loaded value and the raw field.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
        KhwCamConfigs configs;
        const std::string name = c.name;
        KuSerializable* object = nullptr;
        // A value no case expects, so a branch that loaded nothing fails the check.
        float loaded = -99.0f;
        if (name == "intensity") {
            auto& lt = static_cast<KhwCamConfigs::tLightingObject&>(configs);
            configs.getrLightingConfig(CURRENT).intensity.KuPropertyData<float>::setValue(c.value);
            const KuVariant read = deserialized(lt, serialized(lt, CURRENT), lt.getValue(DEFAULTS));
            loaded = valueOf(const_cast<LightingConfig&>(read.getcr<LightingConfig>()).intensity);
            object = &lt;
        } else if (name == "trigger delay") {
            auto& trg = static_cast<KhwCamConfigs::tTriggerObject&>(configs);
            configs.getrTriggerConfig(CURRENT).delay.KuPropertyData<float>::setValue(c.value);
            const KuVariant read = deserialized(trg, serialized(trg, CURRENT), trg.getValue(DEFAULTS));
            loaded = valueOf(const_cast<TriggerConfig&>(read.getcr<TriggerConfig>()).delay);
            object = &trg;
        } else {
            auto& sht = static_cast<KhwCamConfigs::tStrobeObject&>(configs);
            StrobeConfig& strobe = configs.getrStrobeConfig(CURRENT);
            const bool delay = name == "strobe delay";
            if (delay)
                strobe.delay.KuPropertyData<float>::setValue(c.value);
            else
                strobe.width.KuPropertyData<float>::setValue(c.value);
            const KuVariant read = deserialized(sht, serialized(sht, CURRENT), sht.getValue(DEFAULTS));
            auto& record = const_cast<StrobeConfig&>(read.getcr<StrobeConfig>());
            loaded = delay ? valueOf(record.delay) : valueOf(record.width);
            object = &sht;
        }
        EXPECT_FLOAT_EQ(loaded, c.loaded);
        // the stored field itself is the unsigned thousandths of the loaded value
        const std::vector<uint64_t> f = fieldsByPython(serialized(*object, CURRENT), c.widths, true);
        ASSERT_EQ(f.size(), c.widths.size() + 2) << "python3 is needed";
        // The case's own field is the last of its widths; for example 0.1 is stored as
        // lround(100.0) = 100.
        EXPECT_EQ(f.back(), uint64_t(std::lround(c.loaded * 1000.0f)));
    }
}

TEST(KhwCamConfigs, RecordsAreNamedByTheirKeysAndStartAsTheInitialRecord)
{
    KhwCamConfigs configs;
    EXPECT_EQ(static_cast<KhwCamConfigs::tPxClockObject&>(configs).getName(), "pxc");
    EXPECT_EQ(static_cast<KhwCamConfigs::tLightingObject&>(configs).getName(), "lt");
    EXPECT_EQ(static_cast<KhwCamConfigs::tTriggerObject&>(configs).getName(), "trg");
    EXPECT_EQ(static_cast<KhwCamConfigs::tStrobeObject&>(configs).getName(), "sht");
    // Copies 0, 1 and 2 all start with the same initial record.
    for (uint32_t copy : {0u, 1u, 2u}) {
        PxClockConfig& pxc = configs.getrPxClockConfig(copy);
        EXPECT_FLOAT_EQ(valueOf(pxc.pixelClock), 12.0f);
        EXPECT_FALSE(pxc.autoPixelClock.isWritable());
        EXPECT_TRUE(pxc.pixelClock.isWritable());
        EXPECT_FLOAT_EQ(valueOf(configs.getrLightingConfig(copy).intensity), -1.0f);
        EXPECT_EQ(valueOf(configs.getrTriggerConfig(copy).polarity), 0x21200000ul);
        EXPECT_FLOAT_EQ(valueOf(configs.getrStrobeConfig(copy).width), 0.1f);
    }
    EXPECT_STREQ(configs.getrPxClockConfig(CURRENT).pixelClock.getDescription(), "Pixel Clock [MHz]");
}

// ---- reading ----

TEST(KhwCamConfigs, ShortPixelClockRecordReadsAsItsLowPart)
{
    KhwCamConfigs configs;
    auto& object = static_cast<KhwCamConfigs::tPxClockObject&>(configs);
    configs.getrPxClockConfig(DEFAULTS).autoPixelClock.setData(true, false, false, true, true, true);
    // 16 bits only: the low part; no auto bit, high part 0
    const KuVariant read = deserialized(object, packRecord({{0xBB80, 16}}), object.getValue(DEFAULTS));
    auto& record = const_cast<PxClockConfig&>(read.getcr<PxClockConfig>());
    EXPECT_FLOAT_EQ(valueOf(record.pixelClock), 48.0f);
    EXPECT_FALSE(valueOf(record.autoPixelClock));

    // with the auto bit: 20 bits
    const KuVariant full = deserialized(object, packRecord({{30000, 16}, {1, 1}, {0, 3}}), object.getValue(DEFAULTS));
    auto& fullRecord = const_cast<PxClockConfig&>(full.getcr<PxClockConfig>());
    EXPECT_FLOAT_EQ(valueOf(fullRecord.pixelClock), 30.0f);
    EXPECT_TRUE(valueOf(fullRecord.autoPixelClock));
}

TEST(KhwCamConfigs, OutOfRangeOrMissingFieldsGiveDefaults)
{
    KuTestLogCapture log;
    KhwCamConfigs configs;
    auto& pxc = static_cast<KhwCamConfigs::tPxClockObject&>(configs);
    auto& trg = static_cast<KhwCamConfigs::tTriggerObject&>(configs);
    auto& sht = static_cast<KhwCamConfigs::tStrobeObject&>(configs);

    // 100 MHz is beyond 48: the pixel clock's default
    const KuVariant clock = deserialized(pxc, packRecord({{0x86A0, 16}, {1, 3}}), pxc.getValue(DEFAULTS));
    EXPECT_FLOAT_EQ(valueOf(const_cast<PxClockConfig&>(clock.getcr<PxClockConfig>()).pixelClock), 12.0f);

    // a delay of 1048.575 ms is beyond 1000: default, with the reader's W line; the rate is kept
    const KuVariant trigger =
        deserialized(trg, packRecord({{2, 2}, {0xFFFFF, 20}, {250000, 20}}), trg.getValue(DEFAULTS));
    auto& t = const_cast<TriggerConfig&>(trigger.getcr<TriggerConfig>());
    EXPECT_EQ(valueOf(t.polarity), 0x21200002ul);
    EXPECT_FLOAT_EQ(valueOf(t.delay), 0.0f);
    EXPECT_FLOAT_EQ(valueOf(t.internalRate), 250.0f);
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(),
                        "W KuBitFileBuffer::readBits property \"CAM_TRIGGER_DELAY_F\" out of range, using defaults"),
              log.lines.end())
        << ::testing::PrintToString(log.lines);

    // a record cut after the polarity: the rest are defaults
    StrobeConfig& start = configs.getrStrobeConfig(DEFAULTS);
    start.delay.setData(7.0f, 3.0f, 0.0f, 1000.0f, 0.1f, true);
    // Four bits of the 20-bit delay are not enough for the field, so delay, width and illumination
    // come from the fallback record, whose delay the setData call above made 3.0.
    const KuVariant strobe = deserialized(sht, packRecord({{1, 2}, {5, 4}}), sht.getValue(DEFAULTS));
    auto& s = const_cast<StrobeConfig&>(strobe.getcr<StrobeConfig>());
    EXPECT_EQ(valueOf(s.polarity), 0x21300001ul);
    EXPECT_FLOAT_EQ(valueOf(s.delay), 3.0f);
    EXPECT_FLOAT_EQ(valueOf(s.width), 0.1f);
    EXPECT_FALSE(valueOf(s.illumination));
}

// ---- sets ----

TEST(KhwCamConfigs, DefaultsOfThePixelClockSetTheReferenceAdjustHalvesAwayFromZero)
{
    // The reference adjust is the distance from 24.576 MHz in kilohertz, halves rounded away from
    // zero: 24.586 is +10, 24.5665 is -9.5 and so -10, 24.5 is -76. Setting DEFAULTS changes the
    // defaults of CURRENT and DEFAULTS but not their values, and returns no transfer.
    const struct
    {
        float megahertz;
        int reference;
    } cases[] = {{24.586f, 10}, {24.5665f, -10}, {24.576f, 0}, {24.5f, -76}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.megahertz);
        KhwCamConfigs configs;
        PxClockConfig record;
        record.pixelClock.KuPropertyData<float>::setValue(c.megahertz);
        const KuVariant result = configs.setValue(DEFAULTS, record);
        EXPECT_TRUE(result.isEmpty());
        for (uint32_t copy : {CURRENT, DEFAULTS}) {
            PxClockConfig& config = configs.getrPxClockConfig(copy);
            EXPECT_EQ(defaultOf(config.referenceAdjust), c.reference);
            EXPECT_FLOAT_EQ(defaultOf(config.pixelClock), c.megahertz);
            EXPECT_FLOAT_EQ(valueOf(config.pixelClock), 12.0f); // the value stays
        }
    }
}

TEST(KhwCamConfigs, CurrentSetsGoThroughTheHooks)
{
    HookCamera camera;
    PxClockConfig clock;
    clock.pixelClock.KuPropertyData<float>::setValue(30.0f);
    // A CURRENT set of the clock goes through setPixelClock and returns its transfer, id 1.
    const KuVariant clockResult = camera.setValue(CURRENT, clock);
    EXPECT_EQ(camera.clocks, std::vector<float>{30.0f});
    EXPECT_EQ(idsOf(clockResult.get<KhwTransfer>()), std::vector<uint32_t>{1});

    TriggerConfig trigger;
    trigger.delay.KuPropertyData<float>::setValue(250.0f);
    const KuVariant triggerResult = camera.setValue(CURRENT, trigger);
    EXPECT_EQ(camera.triggerCalls, 1);
    EXPECT_FLOAT_EQ(valueOf(camera.getrTriggerConfig(CURRENT).delay), 250.0f);
    // Only CURRENT takes the new delay; DEFAULTS keeps 0.
    EXPECT_FLOAT_EQ(valueOf(camera.getrTriggerConfig(DEFAULTS).delay), 0.0f);
    EXPECT_EQ(idsOf(triggerResult.get<KhwTransfer>()), std::vector<uint32_t>{2});

    StrobeConfig strobe;
    strobe.illumination.KuPropertyData<bool>::setValue(true);
    camera.setValue(CURRENT, strobe);
    EXPECT_EQ(camera.strobeCalls, 1);
    EXPECT_TRUE(valueOf(camera.getrStrobeConfig(CURRENT).illumination));

    LightingConfig light;
    light.intensity.KuPropertyData<float>::setValue(0.25f);
    camera.setValue(CURRENT, light);
    EXPECT_FLOAT_EQ(valueOf(camera.getrLightingConfig(CURRENT).intensity), 0.25f);

    // any other copy changes nothing
    trigger.delay.KuPropertyData<float>::setValue(500.0f);
    // Copy 2 neither calls a hook nor stores the delay, and the result is empty.
    EXPECT_TRUE(camera.setValue(2, trigger).isEmpty());
    EXPECT_EQ(camera.triggerCalls, 1);
    EXPECT_FLOAT_EQ(valueOf(camera.getrTriggerConfig(2).delay), 0.0f);
}

// ---- property hooks ----

TEST(KhwCamConfigs, PropertyChangesCallTheirHook)
{
    const struct
    {
        uint32_t id;
        bool apply;
        int clocks;
        int triggers;
        int strobes;
    } cases[] = {
        {0x2100, true, 1, 0, 0},  {0x2100, false, 0, 0, 0}, {0x2101, false, 0, 0, 0}, {0x2102, true, 0, 0, 0},
        {0x2103, true, 0, 0, 0},  {0x2110, true, 0, 0, 0},  {0x2120, true, 0, 1, 0},  {0x2121, false, 0, 1, 0},
        {0x2122, true, 0, 0, 0},  {0x2123, true, 0, 1, 0},  {0x2130, true, 0, 0, 1},  {0x2131, true, 0, 0, 1},
        {0x2132, true, 0, 0, 1},  {0x2133, true, 0, 0, 1},  {0x1001, true, 0, 0, 0},  {0x2134, true, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        HookCamera camera;
        KuVariant result(KhwTransfer::makeSingle(single(9)));
        // result already holds transfer 9; each hook's transfer is appended after it.
        camera.onConfigPropertySet(c.id, KuVariant(), c.apply, &result);
        EXPECT_EQ(int(camera.clocks.size()), c.clocks);
        EXPECT_EQ(camera.triggerCalls, c.triggers);
        EXPECT_EQ(camera.strobeCalls, c.strobes);
        std::vector<uint32_t> expected{9};
        if (c.clocks)
            expected.push_back(1);
        if (c.triggers)
            expected.push_back(2);
        if (c.strobes)
            expected.push_back(3);
        EXPECT_EQ(idsOf(result.get<KhwTransfer>()), expected);
    }
}

TEST(KhwCamConfigs, ReferenceAdjustSetsTheClockAroundTheReference)
{
    HookCamera camera;
    camera.getrPxClockConfig(CURRENT).referenceAdjust.KuPropertyData<int>::setValue(5);
    KuVariant result;
    // A reference adjust of 5 sets the clock to 24.576 + 0.005 = 24.581 MHz through setPixelClock.
    camera.onConfigPropertySet(0x2101, KuVariant(5), true, &result);
    ASSERT_EQ(camera.clocks.size(), 1u);
    EXPECT_FLOAT_EQ(camera.clocks[0], 24.581f);
    EXPECT_EQ(idsOf(result.get<KhwTransfer>()), std::vector<uint32_t>{1});

    camera.getrPxClockConfig(CURRENT).pixelClock.KuPropertyData<float>::setValue(33.0f);
    // Id 0x2100 passes the current pixel clock, 33, to the hook.
    camera.onConfigPropertySet(0x2100, KuVariant(33.0f), true, &result);
    EXPECT_FLOAT_EQ(camera.clocks.back(), 33.0f);
}

// ---- sensor range ----

// A sensor with nothing but a pixel-clock property.
class ClockSensor : public KhwCamSensorInterface
{
public:
    ClockSensor(float lo, float hi, float defaultClock, bool writable)
        : m_clock(defaultClock, defaultClock, lo, hi, 0.1f, writable)
    {
        // The sensor has just this clock property, built from the given limits, default and
        // writability with a step of 0.1, and removes it again on destruction.
        addProperty(&m_clock);
    }
    ~ClockSensor() override { removeProperty(&m_clock); }

    khw::eCamSensor getSensorClass() override { return khw::CAM_SENSOR_CLASS_MT9V022; }
    khw::eCamSensor getSensorType() override { return khw::CAM_SENSOR_MT9V024; }
    KhwTransfer reinit() override { return KhwTransfer(); }
    void setPixelClock(float) override {}
    // The record is never read in these tests, so asking for it throws.
    KuSerializable& getrConfigObject() override { throw KxBase("ClockSensor has no record"); }
    int getBitsPerPixel() override { return 8; }
    bool isSensorFlagA() override { return false; }
    bool isSensorFlagB() override { return false; }
    int getBayerPattern() override { return 0; }

private:
    KuProperty<PROPID_CAM_PIXEL_CLOCK_F> m_clock;
};

class TestGrab : public KhwGrabInterface
{
public:
    const KhwDeviceKey& getDeviceKey() const override { return m_key; }
    uint32_t getMaxPacketSize(uint32_t) override { return 512; }
    KhwTransfer cameraPrepareRead(uint32_t, uint32_t) override { return KhwTransfer(); }
    KhwTransfer readImageData(uint32_t, KuDataBuffer<unsigned char>&) override { return KhwTransfer(); }
    KhwTransfer grabTerminate(uint32_t) override { return KhwTransfer(); }
    uint32_t getStallReason(const KxIoError&) override { return 1; }
    KuBaseAllocator* getBufferAllocator() override { return nullptr; }

    void add(float lo, float hi, float defaultClock, bool writable = true)
    {
        // Each sensor goes on a new port numbered one past the ports already present.
        addSensorPort(khw::CAM_SENSOR_MT9V024, 0, uint32_t(getPorts().size() + 1),
                      std::make_shared<ClockSensor>(lo, hi, defaultClock, writable));
    }

private:
    KhwDeviceKey m_key;
};

struct Range
{
    float lo, hi, defaultClock;
    bool writable;
};

template <class P>
KuConstPropertyReference refOf(P& property)
{
    return KuConstPropertyReference(static_cast<KuBaseProperty*>(&property));
}

// The range is the overlap of all sensors and of the initial 5 to 48: {6,40} and {10,50} give 10
// to 40, and {1,100} stays at 5 to 48. The default 12 is clamped into the range, so the third case
// gets 10. Equal limits or any read-only sensor make the clock read-only.
TEST(KhwCamConfigs, PixelClockRangeIsWhatEverySensorSupports)
{
    const struct
    {
        std::vector<Range> sensors;
        Range expected;
    } cases[] = {
        {{{6, 40, 20, true}, {10, 50, 25, true}}, {10, 40, 12, true}},
        {{{6, 40, 4, true}}, {6, 40, 12, true}},
        {{{10, 10, 10, true}, {5, 10, 8, true}}, {10, 10, 10, false}}, // equal limits: read-only
        {{{6, 40, 20, true}, {6, 40, 20, false}}, {6, 40, 12, false}},
        {{{1, 100, 60, true}}, {5, 48, 12, true}},                      // the initial range holds
    };
    for (const auto& c : cases) {
        HookCamera camera;
        TestGrab grab;
        for (const Range& s : c.sensors)
            grab.add(s.lo, s.hi, s.defaultClock, s.writable);
        camera.reinitPixelClockProperty(grab);
        for (uint32_t copy : {CURRENT, DEFAULTS}) {
            auto& clock = camera.getrPxClockConfig(copy).pixelClock;
            EXPECT_FLOAT_EQ(refOf(clock).getMin<float>(), c.expected.lo);
            EXPECT_FLOAT_EQ(refOf(clock).getMax<float>(), c.expected.hi);
            EXPECT_FLOAT_EQ(defaultOf(clock), c.expected.defaultClock);
            EXPECT_EQ(clock.isWritable(), c.expected.writable);
            EXPECT_FLOAT_EQ(refOf(clock).getStep<float>(), 0.1f);
            EXPECT_STREQ(clock.getDescription(), "Pixel Clock [MHz]");
        }
        // the initial copy keeps its range and takes sensor 0's default, clamped
        auto& initial = camera.getrPxClockConfig(KhwCamConfigs::INITIAL).pixelClock;
        EXPECT_FLOAT_EQ(refOf(initial).getMin<float>(), 5.0f);
        EXPECT_FLOAT_EQ(refOf(initial).getMax<float>(), 48.0f);
        // The clamped default of sensor 0, for example 20 within 10 to 40 stays 20, and 4 within 6
        // to 40 becomes 6.
        EXPECT_FLOAT_EQ(defaultOf(initial),
                        std::clamp(c.sensors[0].defaultClock, c.expected.lo, c.expected.hi));
    }
}

TEST(KhwCamConfigs, RangesThatDoNotMeetThrowAndChangeNothing)
{
    HookCamera camera;
    camera.getrPxClockConfig(CURRENT).pixelClock.KuPropertyData<float>::setValue(30.0f);
    TestGrab grab;
    // The lows exceed the highs (10 above 8), so there is no common range.
    grab.add(6, 8, 7);
    grab.add(10, 50, 20);
    try {
        camera.reinitPixelClockProperty(grab);
        FAIL() << "no exception";
    } catch (const KxBase& e) {
        EXPECT_STREQ(e.what(), "KhwCamConfigs::reinitPixelClockProperty invalid clock range");
    }
    // After the throw every copy keeps the initial range and stays writable, and the current value
    // stays 30.
    for (uint32_t copy : {0u, 1u, 2u}) {
        auto& clock = camera.getrPxClockConfig(copy).pixelClock;
        EXPECT_FLOAT_EQ(refOf(clock).getMin<float>(), 5.0f);
        EXPECT_FLOAT_EQ(refOf(clock).getMax<float>(), 48.0f);
        EXPECT_TRUE(clock.isWritable());
    }
    EXPECT_FLOAT_EQ(valueOf(camera.getrPxClockConfig(CURRENT).pixelClock), 30.0f);
}

TEST(KhwCamConfigs, CurrentClockIsClampedIntoTheNewRange)
{
    HookCamera camera;
    camera.getrPxClockConfig(CURRENT).pixelClock.KuPropertyData<float>::setValue(45.0f);
    TestGrab grab;
    grab.add(6, 40, 20);
    camera.reinitPixelClockProperty(grab);
    // The current 45 is clamped to the new maximum 40; the DEFAULTS value stays 12.
    EXPECT_FLOAT_EQ(valueOf(camera.getrPxClockConfig(CURRENT).pixelClock), 40.0f);
    EXPECT_FLOAT_EQ(valueOf(camera.getrPxClockConfig(DEFAULTS).pixelClock), 12.0f);
}

} // namespace
