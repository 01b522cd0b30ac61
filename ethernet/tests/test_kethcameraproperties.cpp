// The server's settings mirrored as run-time properties of the Ethernet camera.
#include "ethernet/kethcamera.h"
#include "ethernet/kethpropertycodec.h"
#include "ethernet/tests/ethcamerafixture.h"
#include "foundation/log/tests/levellogcapture.h"
#include "foundation/geometry/kupoint.h"
#include "foundation/geometry/kurect.h"
#include "foundation/core/kusystem.h"
#include "foundation/geometry/kusize.h"
#include "hardware/kxhwdeviceerror.h"
#include "platform/tests/testsupport.h"

#include <gtest/gtest.h>

#include <mutex>

#include <bit>
#include <cstring>

using namespace KethCamProtocol;
using ethtest::frameOf;
using ethtest::messageOf;

namespace {
// The message without the device that KxHwDeviceError appends.
std::string errorOf(const std::function<void()>& action)
{
    // messageOf gives the text of what the action throws; the cut keeps everything before the
    // appended device part. When the marker is absent, find returns npos and substr keeps the
    // whole text.
    const std::string message = messageOf(action);
    return message.substr(0, message.find(", device: <"));
}
} // namespace
using sim::EthCameraServer;

namespace {

// WRITABLE fills the write-mask field of a list entry, and VALUE fills the attribute field of an
// attribute notification. Both are 0x10000, but each belongs to a different field.
constexpr uint32_t WRITABLE = 0x10000;
constexpr uint32_t VALUE = 0x10000;
// WRITEMASK and DESCRIPTION select the attributes that, in the tests below, make a property
// read-only and set its description.
constexpr uint32_t WRITEMASK = 0x40;
constexpr uint32_t DESCRIPTION = 0x10;

// Grows the buffer by four bytes before each writeU32, so each value lands in the newly added
// tail. u32s({1, 2}) gives eight bytes; an empty list gives an empty vector.
std::vector<uint8_t> u32s(std::initializer_list<uint32_t> values)
{
    std::vector<uint8_t> out;
    for (const uint32_t v : values) {
        out.resize(out.size() + 4);
        writeU32(out.data() + out.size() - 4, v);
    }
    return out;
}

// Lays out an attribute notification as four 32-bit words (id, type, tan, attribute), 16 bytes in
// all, then the raw value bytes. The value bytes are copied unchecked, so wrong sizes such as {1,
// 2} reach the camera as they are.
std::vector<uint8_t> attrib(uint32_t id, uint32_t type, uint32_t tan, uint32_t attribute, std::vector<uint8_t> bytes)
{
    std::vector<uint8_t> payload = u32s({id, type, tan, attribute});
    payload.insert(payload.end(), bytes.begin(), bytes.end());
    return payload;
}

// Joins entries back to back with no count or separator. An empty entry list gives an empty
// payload, which the registry test sends to clear the mirror.
std::vector<uint8_t> list(const std::vector<std::vector<uint8_t>>& entries)
{
    std::vector<uint8_t> out;
    for (const auto& entry : entries)
        out.insert(out.end(), entry.begin(), entry.end());
    return out;
}

// Adds id lookups and direct notification calls on top of the camera fixture. notifyList and
// notifyAttrib wrap a payload in a frame and call the camera's handlers on the test thread. Their
// effects, or their exceptions, are therefore visible as soon as the call returns, with no socket
// round trip.
class Properties : public ::testing::Test, public ethtest::CameraFixture
{
protected:
    // Returns nullptr for an id the public provider does not hold, so tests can assert absence
    // without touching an invalid reference.
    KuBaseProperty* property(uint32_t id)
    {
        KuPropertyReference reference = camera->getPublicProvider().getPropertyReference(id);
        return reference.isValid() ? reference.getProperty() : nullptr;
    }
    void notifyList(const std::vector<uint8_t>& payload)
    {
        camera->cmdNotifyPropertyList(frameOf(CMD_NOTIFY_PROPERTY_LIST, payload));
    }
    void notifyAttrib(const std::vector<uint8_t>& payload)
    {
        camera->cmdNotifyPropertyAttrib(frameOf(CMD_NOTIFY_PROPERTY_ATTRIB, payload));
    }
};

} // namespace

// The count matching the server's default list means every default entry was accepted. The checks
// then take one property of each kind: float with its 0x40000 and 0x80000 attributes, enum, size,
// rectangle, string and action.
TEST_F(Properties, TheServersListIsMirroredWithEveryAttribute)
{
    open();
    EXPECT_EQ(camera->getPublicProvider().getPropertyCount(), uint32_t(EthCameraServer::defaultProperties().size()));
    KuBaseProperty* exposure = property(0x1001);
    ASSERT_TRUE(exposure);
    EXPECT_EQ(exposure->getType(), KuBaseProperty::PROPERTY_TYPE_FLOAT);
    EXPECT_FLOAT_EQ(exposure->getValue().getcr<float>(), 10.0f);
    EXPECT_FLOAT_EQ(exposure->getImpl(0x40000).getcr<float>(), 0.1f);
    EXPECT_FLOAT_EQ(exposure->getImpl(0x80000).getcr<float>(), 1000.0f);
    EXPECT_STREQ(exposure->getDescription(), "Exposure time in ms");
    EXPECT_TRUE(exposure->isWritable());
    EXPECT_STREQ(exposure->getNameOrUnknown(), "CAM_EXPOSURE_TIME_F");

    // The enum property 0x1008 holds 0x10080000, and id 0x10080001 appears as a separate read-only
    // property holding 1.
    EXPECT_EQ(property(0x1008)->getValue().getcr<unsigned long>(), 0x10080000ul);
    ASSERT_TRUE(property(0x10080001));
    EXPECT_FALSE(property(0x10080001)->isWritable());
    EXPECT_EQ(property(0x10080001)->getValue().getcr<int>(), 1);
    EXPECT_EQ(property(0x1040)->getValue().getcr<KuSize<int>>(), KuSize<int>(1280, 1024));
    EXPECT_FALSE(property(0x1040)->isWritable());
    EXPECT_EQ(property(0x1041)->getValue().getcr<KuRect<int>>(), KuRect<int>(0, 0, 1280, 1024));
    EXPECT_EQ(property(0x3007)->getValue().getcr<std::string>(), "default");
    EXPECT_EQ(property(EthCameraServer::ACTION_PROPERTY)->getType(), KuBaseProperty::PROPERTY_TYPE_ACTION);
    // Straight after open, the 0x5101 property and the camera's maximum packet size for index 0
    // agree at 1472.
    EXPECT_EQ(property(0x5101)->getValue().getcr<int>(), 1472);
    EXPECT_EQ(camera->getMaxPacketSize(0), 1472u);
}

TEST_F(Properties, ListLengthMustBeWholeEntries)
{
    // With open(false), the lists sent by this test decide what is mirrored.
    open(false);
    const auto a = EthCameraServer::propertyEntry(0x5300, 2, WRITABLE, "PROPID_A");
    const auto b = EthCameraServer::propertyEntry(0x5301, 1, 0, "PROPID_B");
    notifyList(list({a, b}));
    EXPECT_EQ(camera->getPublicProvider().getPropertyCount(), 2u);

    std::vector<uint8_t> cut = list({a, b});
    // Cutting the joined bytes to 200 is expected to end mid-entry. The whole notification is then
    // refused with the format error, before any entry is applied.
    cut.resize(200);
    EXPECT_EQ(errorOf([&] { notifyList(cut); }), "KethCamera::cmdNotifyPropertyList unknown reply format");
    // The whole list is refused: the mirrored set stays as it was.
    EXPECT_EQ(camera->getPublicProvider().getPropertyCount(), 2u);
}

TEST_F(Properties, ListEntriesAreCheckedAgainstTheRegistry)
{
    open(false);
    struct Case
    {
        uint32_t id;
        uint32_t type;
        uint32_t writeMask;
        std::string name;
        bool mirrored;
    };
    // 'PROPID_' is 7 characters, so 7 + 121 = 128. The check after the loop expects the 121
    // characters left once the prefix is dropped.
    const std::string longName = "PROPID_" + std::string(121, 'L'); // 128 characters, no NUL
    const Case cases[] = {
        {0x1001, 3, WRITABLE, "PROPID_CAM_EXPOSURE_TIME_F", true},
        {0x1001, 2, WRITABLE, "PROPID_CAM_EXPOSURE_TIME_F", false},  // registry says FLOAT
        {0x1001, 3, WRITABLE, "PROPID_CAM_FRAMERATE_F", false},      // registry has another name
        {0x1001, 3, WRITABLE, "CAM_EXPOSURE_TIME_F", true},          // compared without the prefix
        {0x1001, 3, WRITABLE, "PROPID_PROPID_CAM_EXPOSURE_TIME_F", false}, // only one prefix is dropped
        {0x5300, 7, 0, "any name at all", true},                    // not registered
        {0x10080002, 2, 0, "PROPID_X", true},                       // enum value id: read-only INT
        {0x10080002, 2, WRITABLE, "PROPID_X", false},
        {0x10080002, 3, 0, "PROPID_X", false},
        {0x5301, 9, 0, "PROPID_COLOUR", false},                     // no wire form
        {0x5302, 11, 0, "PROPID_TRANSFER", false},
        {0x5303, 0x77, 0, "PROPID_ODD", false},
        {0x5304, 2, 0, longName, true},
    };
    // Each round first sends an empty list, so the previous case's property is gone and
    // property(c.id) reflects only this case. The log capture is fresh each round, so find sees
    // only this round's warning.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " type " + std::to_string(c.type));
        LevelLogCapture log;
        notifyList({});
        // An entry the list cannot mirror never stops the entries behind it.
        notifyList(list({EthCameraServer::propertyEntry(c.id, c.type, c.writeMask, c.name),
                         EthCameraServer::propertyEntry(0x5400, 1, 0, "PROPID_AFTER")}));
        EXPECT_EQ(property(c.id) != nullptr, c.mirrored);
        EXPECT_TRUE(property(0x5400));
        // The expected text stops at the opening parenthesis, so it matches whatever reason
        // follows. 96 bytes hold the prefix, an eight-digit hex id and the terminator.
        char expected[96];
        std::snprintf(expected, sizeof(expected), "KethCamera::cmdNotifyPropertyList ignoring property 0x%x (", c.id);
        // A case that is refused must leave this line at warning level; a mirrored one must leave
        // none.
        EXPECT_EQ(log.find(expected).empty(), c.mirrored);
        if (!c.mirrored) {
            EXPECT_EQ(log.levelOf(expected), KULOG_WARNING);
        }
    }
    // The last case is still mirrored after the loop, and its stored name has the 'PROPID_' prefix
    // dropped.
    EXPECT_EQ(std::string(property(0x5304)->getNameOrUnknown()), std::string(121, 'L'));
}

TEST_F(Properties, RepeatedListKeepsObjectsAndDropsExactlyTheMissingOne)
{
    open();
    // The pointers are kept to prove that a repeated list updates the existing objects instead of
    // replacing them.
    KuBaseProperty* exposure = property(0x1001);
    KuBaseProperty* roi = property(0x1041);
    const uint32_t count = camera->getPublicProvider().getPropertyCount();
    const std::vector<uint8_t> full = server.propertyListPayload();
    notifyList(full);
    EXPECT_EQ(property(0x1001), exposure);
    EXPECT_EQ(property(0x1041), roi);
    EXPECT_EQ(camera->getPublicProvider().getPropertyCount(), count);

    // With one entry removed on the server, the resent list must drop that property from both the
    // public provider and the run-time table. The untouched properties keep their identity, and
    // the count falls by one.
    std::vector<EthCameraServer::Property> fewer = server.getProperties();
    std::erase_if(fewer, [](const EthCameraServer::Property& p) { return p.id == 0x1041; });
    server.setProperties(fewer);
    notifyList(server.propertyListPayload());
    EXPECT_EQ(property(0x1041), nullptr);
    EXPECT_EQ(camera->getRtProperty(0x1041), nullptr);
    EXPECT_EQ(property(0x1001), exposure);
    EXPECT_EQ(camera->getPublicProvider().getPropertyCount(), count - 1);
}

TEST_F(Properties, ValueOlderThanTheLastSetIsIgnored)
{
    open();
    KuBaseProperty* divider = property(0x1005);
    // By the time setValue returns, the server already holds 5, and the camera has recorded the
    // tan of that set. The last set frame the server received carries the same tan.
    divider->setValue(5);
    EXPECT_EQ(server.getPropertyValue(0x1005), u32s({5}));
    const uint32_t tan = camera->getPropertyTan(0x1005);
    ASSERT_NE(tan, 0u);
    EXPECT_EQ(received(CMD_SET_PROPERTY_ATTRIB).back().tan, tan);
    EXPECT_EQ(divider->getValue().getcr<int>(), 5);

    // Worked case: with the last set at tan T, a VALUE notification with T - 1 is older and is
    // dropped. One with T itself is taken, and tan 0 is taken here too, even for 100, which is
    // beyond the range set locally.
    notifyAttrib(attrib(0x1005, 2, tan - 1, VALUE, u32s({7})));
    EXPECT_EQ(divider->getValue().getcr<int>(), 5);
    notifyAttrib(attrib(0x1005, 2, tan, VALUE, u32s({8})));
    EXPECT_EQ(divider->getValue().getcr<int>(), 8);
    notifyAttrib(attrib(0x1005, 2, 0, VALUE, u32s({9})));
    EXPECT_EQ(divider->getValue().getcr<int>(), 9);
    // The server's value is taken as it is, also outside the mirrored range.
    notifyAttrib(attrib(0x1005, 2, 0, VALUE, u32s({100})));
    EXPECT_EQ(divider->getValue().getcr<int>(), 100);
    // The stale rule is for values only.
    notifyAttrib(attrib(0x1005, 2, tan - 1, 0x80000, u32s({12})));
    EXPECT_EQ(divider->getImpl(0x80000).getcr<int>(), 12);
}

TEST_F(Properties, StaleValueFromTheServerIsIgnored)
{
    open();
    property(0x1005)->setValue(6);
    const uint32_t tan = camera->getPropertyTan(0x1005);
    // This is the same rule over the real connection. The stale VALUE frame goes out before an
    // unrelated 0x80000 update, and frames on one connection arrive in order. Seeing 15 therefore
    // means the stale frame was already handled.
    server.sendPropertyAttrib(0x1005, 2, tan - 1, VALUE, u32s({3}));
    server.sendPropertyAttrib(0x1005, 2, 0, 0x80000, u32s({15}));
    // Processes the control pipe, sleeping 1 ms per pass, for at most the hang guard's number of
    // passes.
    for (int i = 0; i < zeltest::HANG_GUARD_MS && property(0x1005)->getImpl(0x80000).getcr<int>() != 15; ++i) {
        camera->getrControlPipe().process();
        kuSleep(1);
    }
    EXPECT_EQ(property(0x1005)->getImpl(0x80000).getcr<int>(), 15);
    EXPECT_EQ(property(0x1005)->getValue().getcr<int>(), 6);
}

TEST_F(Properties, SetsSendTheValueFieldByField)
{
    open();
    struct Case
    {
        uint32_t id;
        KuVariant value;
        std::vector<uint8_t> bytes;
    };
    // Expected bytes per type: each 32-bit field in order, a negative coordinate as its
    // two's-complement word, a float by its bit pattern, a bool as one byte, a string with no
    // terminator or length, and an action with no value bytes.
    const Case cases[] = {
        {0x1041, KuVariant(KuRect<int>(1, 2, 3, 4)), u32s({1, 2, 3, 4})},
        {0x1008, KuVariant(0x10080001ul), u32s({0x10080001})},
        {0x3001, KuVariant(KuPoint<int>(-5, 7)), u32s({uint32_t(-5), 7})},
        {0x1001, KuVariant(2.5f), u32s({std::bit_cast<uint32_t>(2.5f)})},
        {0x1003, KuVariant(true), {1}},
        {0x3007, KuVariant(std::string("lab 3")), {'l', 'a', 'b', ' ', '3'}},
        {EthCameraServer::ACTION_PROPERTY, KuVariant(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        property(c.id)->setImpl(VALUE, c.value);
        // back() is the last set-attribute frame the server received, which is this set.
        const EthCameraServer::Frame sent = received(CMD_SET_PROPERTY_ATTRIB).back();
        ASSERT_EQ(sent.payload.size(), 16 + c.bytes.size());
        EXPECT_EQ(readU32(sent.payload.data()), c.id);
        EXPECT_EQ(readU32(sent.payload.data() + 4), uint32_t(property(c.id)->getType()));
        // The payload's tan word is 0, while the frame header carries the set's own tan.
        EXPECT_EQ(readU32(sent.payload.data() + 8), 0u);
        EXPECT_EQ(readU32(sent.payload.data() + 12), VALUE);
        EXPECT_EQ(std::vector<uint8_t>(sent.payload.begin() + 16, sent.payload.end()), c.bytes);
        // For the action, only the sent frame is compared.
        if (c.id != EthCameraServer::ACTION_PROPERTY) {
            EXPECT_EQ(server.getPropertyValue(c.id), c.bytes);
        }
    }
    // The server model refused none of these sets.
    EXPECT_EQ(server.getModelCounters().propertySetsRefused.load(), 0u);
}

TEST_F(Properties, SetRefusedByTheServerThrows)
{
    open();
    // Once the entry is read-only on the server, the server answers the next set with error 3. The
    // camera turns that error into the thrown message.
    std::vector<EthCameraServer::Property> properties = server.getProperties();
    for (auto& p : properties)
        if (p.id == 0x1005)
            p.writable = false;
    server.setProperties(properties);
    const std::string message = messageOf([&] { property(0x1005)->setValue(3); });
    EXPECT_NE(message.find("received ERROR 3: property is read-only"), std::string::npos) << message;
}

// The camera tells its observer of each set it accepts, with the new value; a refused set is not
// told.
TEST_F(Properties, AcceptedSetsReachTheServersObserver)
{
    open();
    // The same mutex guards told in the observer and during the final read. The observer is
    // cleared before the read.
    std::mutex mutex;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> told;
    server.setSetObserver([&](const EthCameraServer::Property& p) {
        std::lock_guard lock(mutex);
        told.emplace_back(p.id, p.value);
    });
    property(0x1001)->setImpl(VALUE, KuVariant(2.5f));
    property(0x1005)->setImpl(VALUE, KuVariant(3));
    // The server refuses 99, so that set never reaches the observer and told ends with two
    // entries.
    EXPECT_THROW(property(0x1005)->setImpl(VALUE, KuVariant(99)), std::exception); // beyond the maximum
    server.setSetObserver(nullptr);
    std::lock_guard lock(mutex);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0], std::make_pair(uint32_t(0x1001), u32s({std::bit_cast<uint32_t>(2.5f)})));
    EXPECT_EQ(told[1], std::make_pair(uint32_t(0x1005), u32s({3})));
}

TEST_F(Properties, AttributesOfAnotherTypeOrSizeAreRefused)
{
    open();
    struct Case
    {
        std::vector<uint8_t> payload;
        std::string error;
    };
    // An empty expected error means the notification is accepted without throwing. An unknown id
    // is ignored rather than refused.
    const std::string invalid = "KethCamera::cmdNotifyPropertyAttrib invalid property format";
    // The type word must match the mirrored type, and the value bytes must have its exact size. A
    // 2-byte write mask is refused while a 4-byte one is accepted, and a one-byte description is
    // accepted. A 12-byte payload lacks the 16-byte header and fails as an unknown format.
    const Case cases[] = {
        {attrib(0x1005, 3, 0, VALUE, u32s({std::bit_cast<uint32_t>(1.5f)})), invalid}, // FLOAT into INT
        {attrib(0x1008, 2, 0, VALUE, u32s({1})), invalid},                             // INT into ENUM
        {attrib(0x1005, 2, 0, VALUE, {1, 2}), invalid},                                // short INT
        {attrib(0x1041, 8, 0, VALUE, u32s({1, 2, 3})), invalid},                       // 12-byte rectangle
        {attrib(0x1005, 2, 0, WRITEMASK, {0, 0}), invalid},
        {attrib(0x1005, 2, 0, WRITEMASK, u32s({0})), ""},
        {attrib(0x1005, 4, 0, DESCRIPTION, {'d'}), ""},
        {attrib(0x7777, 2, 0, VALUE, u32s({1})), ""}, // unknown id: ignored
        {u32s({0x1005, 2, 0}), "KethCamera::cmdNotifyPropertyAttrib unknown reply format"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf([&] { notifyAttrib(c.payload); }), c.error);
    }
    // Only the write-mask and description cases changed 0x1005: its value is still the one from
    // open, a write mask of 0 made it read-only, and its description became "d".
    EXPECT_EQ(property(0x1005)->getValue().getcr<int>(), 2);
    EXPECT_FALSE(property(0x1005)->isWritable());
    EXPECT_STREQ(property(0x1005)->getDescription(), "d");
}

TEST_F(Properties, PacketSizeValueUpdatesTheFormat)
{
    open();
    // Counts format updates only; the transfer it returns is empty.
    struct Sink : KuCallbackSink<KhwGrabUpdateFormatCallback>
    {
        KhwTransfer onCallback(const KhwGrabUpdateFormatCallback&) override
        {
            ++calls;
            return KhwTransfer();
        }
        int calls = 0;
    } sink;
    // The sink is a local object, so it is unregistered before the test ends.
    static_cast<KhwGrabInterface::tUpdateFormatSource&>(*camera).connect(&sink);
    // Setting the packet size changes the camera's maximum packet size and raises one format
    // update. A value notification for another property raises none.
    property(0x5101)->setValue(9000);
    EXPECT_EQ(camera->getMaxPacketSize(0), 9000u);
    EXPECT_EQ(sink.calls, 1);
    notifyAttrib(attrib(0x1005, 2, 0, VALUE, u32s({4})));
    EXPECT_EQ(sink.calls, 1);
    static_cast<KhwGrabInterface::tUpdateFormatSource&>(*camera).unregisterSink(&sink);
}

TEST(PropertyCodec, DecodesOnlyExactSizes)
{
    KuVariant value;
    const std::vector<uint8_t> eight = u32s({3, 4});
    // Type 6 with 8 bytes decodes as a size of two ints. The same 8 bytes are refused as type 5,
    // which takes 4 bytes, and as types 9 and 11.
    EXPECT_TRUE(KethPropertyCodec::decode(6, eight.data(), 8, value));
    EXPECT_EQ(value.getcr<KuSize<int>>(), KuSize<int>(3, 4));
    EXPECT_FALSE(KethPropertyCodec::decode(5, eight.data(), 8, value)); // an enum is 4 bytes on the wire
    EXPECT_FALSE(KethPropertyCodec::decode(9, eight.data(), 8, value));
    EXPECT_FALSE(KethPropertyCodec::decode(11, eight.data(), 8, value));
    EXPECT_TRUE(KethPropertyCodec::decode(5, eight.data(), 4, value));
    EXPECT_EQ(value.getcr<unsigned long>(), 3ul);
    // Encoding an unsigned long for type 5 gives 4 bytes, even at the largest 32-bit value.
    EXPECT_EQ(KethPropertyCodec::encode(5, KuVariant(0xFFFFFFFFul)).size(), 4u);
}

TEST_F(Properties, OneSetChangeForAListAndOneAttributeChangePerNotification)
{
    open(false);
    struct SetSink : KuCallbackSink<KuPropertySetChangedCallback>
    {
        KuEmpty onCallback(const KuPropertySetChangedCallback&) override
        {
            ++calls;
            return KuEmpty{};
        }
        int calls = 0;
    } setSink;
    struct AttribSink : KuCallbackSink<KuPropertyAttribsChangedCallback>
    {
        KuEmpty onCallback(const KuPropertyAttribsChangedCallback& record) override
        {
            seen.emplace_back(record.id, record.bits);
            return KuEmpty{};
        }
        std::vector<std::pair<uint32_t, uint32_t>> seen;
    } attribSink;
    static_cast<KuPropertyInterface::tSetChangedSource&>(*camera).connect(&setSink);
    static_cast<KuPropertyInterface::tAttribsChangedSource&>(*camera).connect(&attribSink);
    // One notification of the whole list raises a single set change, not one per entry.
    notifyList(server.propertyListPayload());
    EXPECT_EQ(setSink.calls, 1);
    // Each attribute notification raises one attribute change carrying its id and the attribute
    // bit it touched, in arrival order.
    notifyAttrib(attrib(0x1005, 2, 0, VALUE, u32s({3})));
    notifyAttrib(attrib(0x1005, 2, 0, WRITEMASK, u32s({0})));
    EXPECT_EQ(attribSink.seen, (std::vector<std::pair<uint32_t, uint32_t>>{{0x1005, VALUE}, {0x1005, WRITEMASK}}));
    EXPECT_FALSE(property(0x1005)->isWritable());
    static_cast<KuPropertyInterface::tSetChangedSource&>(*camera).unregisterSink(&setSink);
    static_cast<KuPropertyInterface::tAttribsChangedSource&>(*camera).unregisterSink(&attribSink);
}

TEST_F(Properties, ServerListWithEntriesThatCannotBeMirrored)
{
    // Four extra entries are added. Types 9, 11 and 42 cannot be mirrored. The 147-character name
    // ('PROPID_' plus 140) is kept, cut to 121 characters as in the registry test.
    std::vector<EthCameraServer::Property> properties = EthCameraServer::defaultProperties();
    properties.push_back({0x5310, 9, false, "PROPID_COLOUR", "colour", {1, 2, 3, 4}, {}, {}, {}, {}});
    properties.push_back({0x5311, 11, true, "PROPID_TRANSFER", "", {}, {}, {}, {}, {}});
    properties.push_back({0x5312, 42, false, "PROPID_ODD", "", {}, {}, {}, {}, {}});
    properties.push_back({0x5313, 2, false, "PROPID_" + std::string(140, 'N'), "long", {7, 0, 0, 0}, {}, {}, {}, {}});
    server.setProperties(properties);
    // The capture exists before open, so the warnings written while open mirrors the list are
    // recorded.
    LevelLogCapture log;
    open();
    // Of the four extra entries, only the long-named one is mirrored.
    EXPECT_EQ(camera->getPublicProvider().getPropertyCount(), uint32_t(EthCameraServer::defaultProperties().size() + 1));
    EXPECT_EQ(property(0x5310), nullptr);
    EXPECT_EQ(property(0x5311), nullptr);
    EXPECT_EQ(property(0x5312), nullptr);
    ASSERT_TRUE(property(0x5313));
    EXPECT_EQ(std::string(property(0x5313)->getNameOrUnknown()), std::string(121, 'N'));
    // The value bytes {7, 0, 0, 0} read as 7, so the lowest byte comes first on the wire.
    EXPECT_EQ(property(0x5313)->getValue().getcr<int>(), 7);
    EXPECT_EQ(log.levelOf("KethCamera::cmdNotifyPropertyList ignoring property 0x5310 (PROPID_COLOUR)"), KULOG_WARNING);
}

TEST_F(Properties, ListThatIsNotWholeEntriesFailsTheInit)
{
    // The server model sends a list whose length is not a whole number of entries. open then
    // throws the format error, yet the camera object exists and mirrors nothing.
    EthCameraServer::ModelFaults faults;
    faults.listWholeEntriesOnly = false;
    server.setModelFaults(faults);
    const std::string message = messageOf([&] { open(); });
    EXPECT_EQ(message.substr(0, message.find(", device: <")), "KethCamera::cmdNotifyPropertyList unknown reply format");
    ASSERT_TRUE(camera);
    EXPECT_EQ(camera->getPublicProvider().getPropertyCount(), 0u);
}
