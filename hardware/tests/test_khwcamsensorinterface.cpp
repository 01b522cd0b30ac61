// The sensor interface: the orientation values every driver offers, the defaults of its optional
// operations, and the two callbacks whose sinks' writes join the driver's own.
#include "hardware/khwcamsensorinterface.h"

#include "foundation/transfers/khwsingletransfer.h"
#include "foundation/properties/kuproperty.h"
#include "foundation/core/kxbase.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

using namespace kuPropertyAttrib;

namespace {

// TestSensor must override every pure method of the interface, or it could not be instantiated
// below.
static_assert(std::is_abstract_v<KhwCamSensorInterface>);

// A one-register transfer whose id tags who contributed it, so merged transfers can be traced back
// to the driver or to a sink.
KhwSingleTransfer single(uint32_t id)
{
    return KhwSingleTransfer(std::make_shared<KhwSingleTransferInfo>(id));
}

// Flattens a transfer to the ids of its single transfers in order; tests compare these sequences
// to see whose writes were merged and in what order.
std::vector<uint32_t> idsOf(const KhwTransfer& transfer)
{
    std::vector<uint32_t> ids;
    for (const KhwSingleTransfer& t : transfer.getTransfers())
        ids.push_back(t.getTransferId());
    return ids;
}

// A driver that writes one register (transfer 100) when it is re-initialised and one (200) when its
// output format changes, and reports both changes to its sinks.
class TestSensor : public KhwCamSensorInterface
{
public:
    khw::eCamSensor getSensorClass() override { return khw::CAM_SENSOR_CLASS_MT9V022; }
    khw::eCamSensor getSensorType() override { return khw::CAM_SENSOR_MT9V024; }
    // The driver's own write is appended before the callbacks run; the tests expect the sinks'
    // writes to follow id 100 in the transfer this returns.
    KhwTransfer reinit() override
    {
        KhwTransfer transfer;
        transfer.append(single(100));
        callTimingChangedCallbacks(transfer);
        return transfer;
    }
    // Not an override: a test trigger for the format callback, built like reinit but with id 200.
    KhwTransfer changeFormat()
    {
        KhwTransfer transfer;
        transfer.append(single(200));
        callFormatChangedCallbacks(transfer);
        return transfer;
    }
    void setPixelClock(float megahertz) override { pixelClock = megahertz; }
    // Throws KxBase instead of returning a config object; no test here calls it.
    KuSerializable& getrConfigObject() override { throw KxBase("TestSensor does not support getrConfigObject!"); }
    int getBitsPerPixel() override { return 10; }
    bool isSensorFlagA() override { return true; }
    bool isSensorFlagB() override { return false; }
    int getBayerPattern() override { return 0; }

    float pixelClock = 0.0f;
};

// Answers each callback with one transfer of its own id; may throw instead.
template <class Record>
class TransferSink : public KuCallbackSink<Record>
{
public:
    explicit TransferSink(uint32_t transferId, bool throws = false) : m_id(transferId), m_throws(throws) {}

    // Records the sender and the sensor before deciding to throw, so a throwing sink still counts
    // as called.
    KhwTransfer onCallback(const Record& record) override
    {
        senders.push_back(record.sender);
        sensors.push_back(record.sensor);
        if (m_throws)
            throw std::runtime_error("sink refused");
        KhwTransfer transfer;
        transfer.append(single(m_id));
        return transfer;
    }

    // One entry per call, so the size of either vector is the sink's call count.
    std::vector<KhwCamSensorInterface*> senders;
    std::vector<KhwCamSensorInterface*> sensors;

private:
    uint32_t m_id;
    bool m_throws;
};

using TimingSink = TransferSink<KhwCamSensorTimingChanged>;
using FormatSink = TransferSink<KhwCamSensorFormatChanged>;

// These conversions pick which of the sensor's two callback sources a connect, block or unregister
// call goes to.
KhwCamSensorInterface::tTimingChangedSource& timing(KhwCamSensorInterface& sensor)
{
    return sensor;
}
KhwCamSensorInterface::tFormatChangedSource& format(KhwCamSensorInterface& sensor)
{
    return sensor;
}

} // namespace

// A fresh driver already holds four read-only entries, ids 0x21500000 to 0x21500003, whose value
// attribute is their index 0 to 3, reachable by id and by name; the id after the last and the
// enum's own id are not registered.
TEST(KhwCamSensorInterface, NewDriverOffersTheFourOrientationValues)
{
    TestSensor sensor;
    ASSERT_EQ(sensor.getPropertyCount(), 4u);
    const struct
    {
        uint32_t id;
        const char* name;
        const char* description;
    } expected[] = {{0x21500000, "CAM_BAYER_PATTERN_ORIENTATION_BGGR", "BGGR"},
                    {0x21500001, "CAM_BAYER_PATTERN_ORIENTATION_GRBG", "GRBG"},
                    {0x21500002, "CAM_BAYER_PATTERN_ORIENTATION_GBRG", "GBRG"},
                    {0x21500003, "CAM_BAYER_PATTERN_ORIENTATION_RGGB", "RGGB"}};
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sensor.getPropertyId(i), expected[i].id);
        KuPropertyReference value = sensor.getPropertyReference(expected[i].id);
        ASSERT_TRUE(value.isValid());
        EXPECT_STREQ(value.getAttrib(PROPERTY_ATTRIB_DESCRIPTION).get<const char*>(), expected[i].description);
        EXPECT_STREQ(value.getAttrib(PROPERTY_ATTRIB_NAME).get<const char*>(), expected[i].name);
        EXPECT_EQ(value.getAttrib(PROPERTY_ATTRIB_VALUE).get<int>(), int(i));
        EXPECT_FALSE(sensor.isPropertyWritable(expected[i].id));
        EXPECT_TRUE(sensor.getPropertyReference(expected[i].name).isValid());
    }
    EXPECT_FALSE(sensor.hasProperty(0x21500004));
    EXPECT_FALSE(sensor.hasProperty(PROPID_CAM_BAYER_PATTERN_ORIENTATION_E));
}

TEST(KhwCamSensorInterface, DriversOrientationEntryAcceptsEveryOfferedValue)
{
    TestSensor sensor;
    KuProperty<PROPID_CAM_BAYER_PATTERN_ORIENTATION_E> orientation(PROPID_CAM_BAYER_PATTERN_ORIENTATION_GBRG);
    // Set up with the GBRG id and bounds spanning the four offered ids, so checkValue accepts
    // 0x21500000 through 0x21500003 and rejects 0x21500004.
    orientation.setDataWithDescription(orientation.getDescription(), 0x21500002ul, 0x21500002ul, 0x21500000ul,
                                       0x21500003ul, 0ul, true);
    // The sensor keeps the address of this local, so it is removed again before the test ends.
    sensor.addProperty(&orientation);
    for (unsigned long value = 0x21500000; value <= 0x21500003; ++value)
        EXPECT_TRUE(orientation.checkValue(value)) << value;
    EXPECT_FALSE(orientation.checkValue(0x21500004ul));
    // The orientation is a value the driver knows: a write yields no hardware transfer.
    const KuVariant result = sensor.getPropertyReference(PROPID_CAM_BAYER_PATTERN_ORIENTATION_E).set(0x21500003ul);
    EXPECT_FALSE(result.isType<KhwTransfer>());
    EXPECT_EQ(orientation.getValue(), 0x21500003ul);
    sensor.removeProperty(&orientation);
}

TEST(KhwCamSensorInterface, OptionalOperationsHaveNothingToDo)
{
    TestSensor sensor;
    // The default setReadoutActive yields an empty transfer for either state and getAutoPixelClock
    // yields 0.
    EXPECT_TRUE(sensor.setReadoutActive(true).getTransfers().empty());
    EXPECT_TRUE(sensor.setReadoutActive(false).getTransfers().empty());
    EXPECT_EQ(sensor.getAutoPixelClock(), 0.0f);
    KhwCamSensorInterface& base = sensor;
    EXPECT_EQ(base.getSensorClass(), khw::CAM_SENSOR_CLASS_MT9V022);
    // The class reported through the base must match the class derived from the reported type.
    EXPECT_EQ(khw::getSensorClassOf(base.getSensorType()), base.getSensorClass());
}

TEST(KhwCamSensorInterface, SinksWritesFollowTheDriversInConnectionOrder)
{
    struct Case
    {
        const char* name;
        std::vector<int> connect; // indices of the sinks, in connection order
        std::vector<uint32_t> transfer;
    };
    // Expected transfer is the driver's 100 followed by the sink ids in first-connection order;
    // e.g. {1, 0} connects sink 2 first and gives 100, 2, 1.
    const Case cases[] = {
        {"no sink", {}, {100}},
        {"one sink", {0}, {100, 1}},
        {"first connected first", {0, 1}, {100, 1, 2}},
        {"second connected first", {1, 0}, {100, 2, 1}},
        // A second connection of one sink raises its count; it is called once.
        {"connected twice", {0, 1, 0}, {100, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSensor sensor;
        // A fresh sensor and fresh sinks per case, so call counts from earlier cases do not carry
        // over.
        TimingSink sinks[] = {TimingSink(1), TimingSink(2)};
        for (int index : c.connect)
            timing(sensor).connect(&sinks[index]);
        EXPECT_EQ(idsOf(sensor.reinit()), c.transfer);
        for (int index : c.connect) {
            // Exactly one call per sink even when it was connected twice; the loop then checks
            // that sink twice.
            ASSERT_EQ(sinks[index].sensors.size(), 1u);
            EXPECT_EQ(sinks[index].sensors[0], &sensor);
            EXPECT_EQ(sinks[index].senders[0], &sensor);
        }
        // The format source is another source: its emission reaches none of these sinks.
        EXPECT_EQ(idsOf(sensor.changeFormat()), std::vector<uint32_t>{200});
    }
}

TEST(KhwCamSensorInterface, FormatChangesReachTheFormatSinks)
{
    TestSensor sensor;
    FormatSink first(7);
    FormatSink second(8);
    TimingSink timingSink(9);
    // second is connected before first, so ids 8 then 7 follow the driver's 200, and the timing
    // sink sees nothing from a format emission.
    format(sensor).connect(&second);
    format(sensor).connect(&first);
    timing(sensor).connect(&timingSink);
    EXPECT_EQ(idsOf(sensor.changeFormat()), (std::vector<uint32_t>{200, 8, 7}));
    EXPECT_EQ(first.sensors, std::vector<KhwCamSensorInterface*>{&sensor});
    EXPECT_TRUE(timingSink.sensors.empty());

    // After second is unregistered only first still answers.
    format(sensor).unregisterSink(&second);
    EXPECT_EQ(idsOf(sensor.changeFormat()), (std::vector<uint32_t>{200, 7}));
}

TEST(KhwCamSensorInterface, ThrowingSinkDropsTheCollectedWritesAndStopsTheEmission)
{
    TestSensor sensor;
    TimingSink before(1);
    TimingSink thrower(2, true);
    TimingSink after(3);
    timing(sensor).connect(&before);
    timing(sensor).connect(&thrower);
    timing(sensor).connect(&after);

    KhwTransfer transfer;
    transfer.append(single(50));
    // Sinks run in connection order: before answers, thrower records then throws, and after is
    // never reached; the exception leaves reinit, so its transfer never reaches the caller.
    try {
        sensor.reinit();
        ADD_FAILURE() << "the sink's exception did not reach the caller";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "sink refused");
    }
    EXPECT_EQ(before.sensors.size(), 1u);
    EXPECT_EQ(thrower.sensors.size(), 1u);
    EXPECT_TRUE(after.sensors.empty());
    // A depth of 0 shows the source left its emission state even though the emission ended in an
    // exception.
    EXPECT_EQ(timing(sensor).getEmissionDepth(), 0u);

    // Without the thrower the source works as before.
    timing(sensor).unregisterSink(&thrower);
    EXPECT_EQ(idsOf(sensor.reinit()), (std::vector<uint32_t>{100, 1, 3}));
}

TEST(KhwCamSensorInterface, BlockedSourceCallsNothingAndFiresOnceWhenUnblocked)
{
    TestSensor sensor;
    TimingSink sink(1);
    timing(sensor).connect(&sink);
    // While blocked, reinit still returns the driver's own write, but no sink is called and the
    // two emissions collapse into one pending emission.
    timing(sensor).block();
    EXPECT_EQ(idsOf(sensor.reinit()), std::vector<uint32_t>{100});
    EXPECT_EQ(idsOf(sensor.reinit()), std::vector<uint32_t>{100});
    EXPECT_TRUE(sink.sensors.empty());
    EXPECT_TRUE(timing(sensor).isPending());

    // unblock fires the pending emission once and returns one transfer per emission, holding only
    // the sink's id 1, since the driver's 100 was already returned by reinit.
    const auto results = timing(sensor).unblock();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(idsOf(results.front()), std::vector<uint32_t>{1});
    EXPECT_EQ(sink.sensors.size(), 1u);
}

TEST(KhwCamSensorInterface, DestroyedSinkIsNoLongerCalled)
{
    TestSensor sensor;
    TimingSink kept(1);
    {
        // gone is destroyed at the end of this scope while still connected; the later emission
        // calls only kept, so destroying a sink removes it from the source.
        TimingSink gone(2);
        timing(sensor).connect(&gone);
        timing(sensor).connect(&kept);
    }
    EXPECT_EQ(idsOf(sensor.reinit()), (std::vector<uint32_t>{100, 1}));
}
