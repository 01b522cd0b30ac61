// Aliases: a property under one identifier that forwards to a target through a reference, follows
// the target's changes under its own identifier, checks types when bound, and refuses its hooks
// while unbound.

#include "foundation/properties/kuproperty.h"
#include "foundation/properties/kupropertyalias.h"
#include "foundation/properties/kupropertyprovider.h"

#include "testproperties.h"
#include "typedproperties.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace kuPropertyAttrib;
using proptest::AttribChange;
using proptest::Recorder;
using proptest::thrownText;
using typedtest::HookProvider;

namespace {

using MonochromeGain = KuPropertyAlias<PROPID_CAM_GAIN_MONOCHROME_I>;

// A sensor that owns the gains, and a plug-in provider that shows the monochrome gain as an alias.
struct AliasFixture : ::testing::Test
{
    // Registers the properties before any test binds them. The alias must belong to the plugin for
    // the plugin's recorder to hear its announcements, and the targets must belong to the sensor
    // for getPropertyReference to find them.
    AliasFixture()
    {
        sensor.addProperty(&green);
        sensor.addProperty(&red);
        sensor.addProperty(&exposure);
        plugin.addProperty(&alias);
    }

    // The tests read the sets and gets lists of both providers to see whose hooks ran and with
    // which id.
    HookProvider sensor;
    HookProvider plugin;
    // The green gain is 10 with default 16 and range 0 to 63. The tests use 64 as out of range and
    // 1000 as a value that clips to 63.
    KuProperty<PROPID_CAM_GAIN_GREEN_I> green{10, 16, 0, 63, 1, true, "green gain"};
    // Red shares default, min and step with green but differs in value and max, so rebinding flags
    // only those two.
    KuProperty<PROPID_CAM_GAIN_RED_I> red{20, 16, 0, 31, 1, true, "red gain"};
    // A float property, used only to make init refuse a value type mismatch.
    KuProperty<PROPID_CAM_EXPOSURE_TIME_F> exposure{10.0f, 10.0f, 0.1f, 100.0f, 0.0f, true, "exposure"};
    // Members are destroyed in reverse order: the recorder first, then the alias, then the
    // targets, then the providers.
    MonochromeGain alias;
    // Records each attribute change the plugin announces as provider, id, bits and arg.
    Recorder pluginRecorder{plugin};
};

TEST_F(AliasFixture, UnboundAliasAnswersOnlyIdentityAndTypeAndItsHooksThrow)
{
    // Identity, name, value type, return type and masks need no target.
    EXPECT_EQ(alias.getId(), 0x1023ul);
    EXPECT_STREQ(alias.getImpl(PROPERTY_ATTRIB_NAME).get<const char*>(), "CAM_GAIN_MONOCHROME_I");
    EXPECT_EQ(alias.getType(), KuBaseProperty::PROPERTY_TYPE_INT);
    EXPECT_EQ(alias.getReturnType(), KuBaseProperty::PROPERTY_TYPE_KHWTRANSFER);
    EXPECT_EQ(alias.getReadMask(), 0x1FFu);
    EXPECT_EQ(alias.getWriteMask(), 0x10u);
    // While unbound the value attribute is neither readable nor writable. The base class rejects
    // it with its own message before any alias code runs.
    EXPECT_EQ(thrownText([&] { alias.getImpl(PROPERTY_ATTRIB_VALUE); }),
              "KuBaseProperty::getImpl invalid or non-readable attribute specified (CAM_GAIN_MONOCHROME_I)");
    EXPECT_EQ(thrownText([&] { alias.setImpl(PROPERTY_ATTRIB_VALUE, KuVariant(1)); }),
              "KuBaseProperty::setImpl invalid or non-writeable attribute specified (CAM_GAIN_MONOCHROME_I)");

    // These feed only the refused hooks; their contents never reach a target.
    KuVariant value(1);
    std::istringstream is("1");
    EXPECT_EQ(thrownText([&] { alias.checkValueImpl(value); }),
              "KuPropertyAlias::checkValueImpl alias is not bound (CAM_GAIN_MONOCHROME_I)");
    EXPECT_EQ(thrownText([&] { alias.clipValueImpl(value); }),
              "KuPropertyAlias::clipValueImpl alias is not bound (CAM_GAIN_MONOCHROME_I)");
    EXPECT_EQ(thrownText([&] { alias.printValueImpl(value); }),
              "KuPropertyAlias::printValueImpl alias is not bound (CAM_GAIN_MONOCHROME_I)");
    EXPECT_EQ(thrownText([&] { alias.scanImpl(is); }),
              "KuPropertyAlias::scanImpl alias is not bound (CAM_GAIN_MONOCHROME_I)");
}

TEST_F(AliasFixture, BoundAliasReadsAndWritesTheTarget)
{
    // Binding takes the description given here but keeps the alias's own id 0x1023. Both masks
    // widen: read to 0x1F01FF, write to 0x30010.
    alias.init(sensor.getPropertyReference(PROPID_CAM_GAIN_GREEN_I), "Monochrome Gain");
    // Binding announces the masks under the alias's own id.
    EXPECT_EQ(pluginRecorder.changes, (std::vector<AttribChange>{{&plugin, 0x1023, PROPERTY_ATTRIB_MASKS, 0}}));
    EXPECT_STREQ(alias.getDescription(), "Monochrome Gain");
    EXPECT_EQ(alias.getId(), 0x1023ul);
    EXPECT_EQ(alias.getValue(), 10);
    EXPECT_EQ(alias.getDefault(), 16);
    EXPECT_EQ(alias.getImpl(PROPERTY_ATTRIB_MAX).get<int>(), 63);
    EXPECT_EQ(alias.getReadMask(), 0x1F01FFu);
    EXPECT_EQ(alias.getWriteMask(), 0x30010u);

    // A value write goes through the target's rules and its provider's hook.
    pluginRecorder.clear();
    // Makes the sensor's set hook append a transfer with id 5. Finding it in the result shows that
    // the target's provider produced the returned transfer.
    sensor.appendTransferId = 5;
    // The qualified call reaches the typed base's setValue, which returns the KhwTransfer.
    const KhwTransfer transfer = alias.KuTypedProperty<int, KhwTransfer>::setValue(12);
    EXPECT_EQ(green.getValue(), 12);
    ASSERT_EQ(transfer.getTransfers().size(), 1u);
    EXPECT_EQ(transfer.getTransfers()[0].getTransferId(), 5u);
    ASSERT_EQ(sensor.sets.size(), 1u);
    // Only the target's provider hook runs, under the target's id 0x1021.
    EXPECT_EQ(sensor.sets[0].id, 0x1021u);
    EXPECT_TRUE(plugin.sets.empty());
    // The change comes back as a change of the alias, with arg 0.
    EXPECT_EQ(pluginRecorder.changes, (std::vector<AttribChange>{{&plugin, 0x1023, PROPERTY_ATTRIB_VALUE, 0}}));

    // Range checking is the target's: 64 exceeds green's max of 63, and the message names green.
    EXPECT_EQ(thrownText([&] { plugin.getPropertyReference(0x1023u).set(64); }),
              "KuProperty::setAttribImpl value 64 is out of range (CAM_GAIN_GREEN_I)");
    // 1000 clips to green's max, 63.
    plugin.getPropertyReference(0x1023u).setClipped(1000);
    EXPECT_EQ(green.getValue(), 63);
    alias.setDefault(20);
    EXPECT_EQ(green.getDefault(), 20);

    // The hooks are the target's.
    const KuPropertyReference aliasRef = plugin.getPropertyReference(0x1023u);
    EXPECT_EQ(aliasRef.printValue(), "63");
    EXPECT_FALSE(aliasRef.checkValue(64));
    EXPECT_EQ(aliasRef.clipValue(-4), 0);
    std::istringstream is("33");
    is >> aliasRef;
    EXPECT_EQ(green.getValue(), 33);

    // Reading the alias's value runs both get hooks.
    plugin.gets.clear();
    sensor.gets.clear();
    // The plugin's get hook runs under the alias id, then the sensor's under 0x1021.
    EXPECT_EQ(aliasRef.get<int>(), 33);
    EXPECT_EQ(plugin.gets, std::vector<uint32_t>{0x1023});
    EXPECT_EQ(sensor.gets, std::vector<uint32_t>{0x1021});
}

TEST_F(AliasFixture, AliasFollowsChangesOfItsTarget)
{
    alias.init(sensor.getPropertyReference(PROPID_CAM_GAIN_GREEN_I), "Monochrome Gain");
    pluginRecorder.clear();

    // Value 11 is reported once. The new data changes only the description and the max 63→40, so
    // the second report carries just those two bits. The write to red is not heard.
    green.setValue(11);
    green.setDataWithDescription("green", 11, 16, 0, 40, 1, true);
    red.setValue(3);
    EXPECT_EQ(pluginRecorder.changes,
              (std::vector<AttribChange>{{&plugin, 0x1023, PROPERTY_ATTRIB_VALUE, 0},
                                         {&plugin, 0x1023, PROPERTY_ATTRIB_DESCRIPTION | PROPERTY_ATTRIB_MAX, 0}}));
    EXPECT_EQ(alias.getValue(), 11);
    EXPECT_EQ(alias.getImpl(PROPERTY_ATTRIB_MAX).get<int>(), 40);

    // Re-bound to the red gain: it announces what differs and now follows the red gain only.
    pluginRecorder.clear();
    // Rebinding compares old and new target. Value 11 vs 3 and max 40 vs 31 differ; default 16,
    // min 0 and step 1 match. The result is one announcement.
    alias.init(sensor.getPropertyReference(PROPID_CAM_GAIN_RED_I), "Monochrome Gain");
    ASSERT_EQ(pluginRecorder.changes.size(), 1u);
    const uint32_t differing = pluginRecorder.changes[0].bits;
    EXPECT_EQ(differing & (PROPERTY_ATTRIB_VALUE | PROPERTY_ATTRIB_MAX), PROPERTY_ATTRIB_VALUE | PROPERTY_ATTRIB_MAX);
    EXPECT_EQ(differing & (PROPERTY_ATTRIB_DEFAULT | PROPERTY_ATTRIB_MIN | PROPERTY_ATTRIB_STEP), 0u);
    EXPECT_EQ(alias.getValue(), 3);
    pluginRecorder.clear();
    green.setValue(12);
    EXPECT_TRUE(pluginRecorder.changes.empty());
    red.setValue(4);
    EXPECT_EQ(pluginRecorder.changes, (std::vector<AttribChange>{{&plugin, 0x1023, PROPERTY_ATTRIB_VALUE, 0}}));

    // Unbound again: it hears nothing and answers nothing.
    pluginRecorder.clear();
    // An empty reference unbinds the alias, and the masks fall back to their unbound values, which
    // is announced.
    alias.init(KuPropertyReference(), "Monochrome Gain");
    EXPECT_EQ(pluginRecorder.changes, (std::vector<AttribChange>{{&plugin, 0x1023, PROPERTY_ATTRIB_MASKS, 0}}));
    pluginRecorder.clear();
    red.setValue(5);
    EXPECT_TRUE(pluginRecorder.changes.empty());
    EXPECT_EQ(alias.getReadMask(), 0x1FFu);
}

TEST_F(AliasFixture, InitRefusesOtherTypesAndKeepsTheOldBinding)
{
    alias.init(sensor.getPropertyReference(PROPID_CAM_GAIN_GREEN_I), "Monochrome Gain");
    // The value type is checked first. The int ring-buffer property passes that check and fails on
    // its set() return type instead.
    EXPECT_EQ(thrownText([&] { alias.init(sensor.getPropertyReference(PROPID_CAM_EXPOSURE_TIME_F), "other"); }),
              "KuPropertyAlias::init type mismatch (CAM_GAIN_MONOCHROME_I)");
    KuProperty<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I> ring(4, 4, 1, 64, 1, true);
    EXPECT_EQ(thrownText([&] { alias.init(KuPropertyReference(&ring), "other"); }),
              "KuPropertyAlias::init set() return type mismatch (CAM_GAIN_MONOCHROME_I)");
    // After both refusals the alias keeps its binding to green and still hears it.
    EXPECT_STREQ(alias.getDescription(), "Monochrome Gain");
    EXPECT_EQ(alias.getValue(), 10);
    pluginRecorder.clear();
    green.setValue(9);
    EXPECT_EQ(pluginRecorder.changes, (std::vector<AttribChange>{{&plugin, 0x1023, PROPERTY_ATTRIB_VALUE, 0}}));
}

TEST(KuPropertyAlias, TargetWithoutProviderLetsTheAliasProviderHearTheWrite)
{
    HookProvider plugin;
    KuProperty<PROPID_CAM_AUTO_EXPOSURE_MAX_F> maximum(20.0f, 20.0f, 1.0f, 100.0f, 0.0f, true);
    // The target belongs to no provider, so the alias's provider takes the write hook.
    KuPropertyAlias<PROPID_PLUGIN_AUTO_EXPOSURE_MAX_F> alias(KuPropertyReference(&maximum), "maximum exposure");
    plugin.addProperty(&alias);
    Recorder recorder(plugin);

    // The hook sees the alias id 0x3201, the previous value 20 and a change. The result is a
    // KhwTransfer.
    const KuVariant result = plugin.getPropertyReference(0x3201u).set(30.0f);
    EXPECT_FLOAT_EQ(maximum.getValue(), 30.0f);
    EXPECT_TRUE(result.isType<KhwTransfer>());
    ASSERT_EQ(plugin.sets.size(), 1u);
    EXPECT_EQ(plugin.sets[0].id, 0x3201u);
    EXPECT_FLOAT_EQ(plugin.sets[0].previous.get<float>(), 20.0f);
    EXPECT_TRUE(plugin.sets[0].changed);
    ASSERT_EQ(recorder.changes.size(), 1u);
    EXPECT_EQ(recorder.changes[0].id, 0x3201u);
    EXPECT_EQ(recorder.changes[0].bits, PROPERTY_ATTRIB_VALUE);

    // The same value again: the hook hears it unchanged; the reset form counts as a change.
    plugin.getPropertyReference(0x3201u).set(30.0f);
    // Writing the same 30 again reports no change, but the reset form counts as one.
    alias.setImpl(PROPERTY_ATTRIB_RESET_VALUE, KuVariant(30.0f));
    ASSERT_EQ(plugin.sets.size(), 3u);
    EXPECT_FALSE(plugin.sets[1].changed);
    EXPECT_TRUE(plugin.sets[2].changed);
    // The float 30 prints as "30".
    EXPECT_EQ(plugin.getPropertyReference(0x3201u).printValue(), "30");
}

TEST(KuPropertyAlias, WritesToTheTargetHoldTheTargetReferencesLock)
{
    struct CountingMutex : KuMutexBase
    {
        void lock() override { ++locks; }
        void unlock() override { ++unlocks; }
        int locks = 0;
        int unlocks = 0;
    } mutex;
    KuPropertyProvider sensor;
    KuProperty<PROPID_CAM_GAIN_GREEN_I> green(10, 16, 0, 63, 1, true);
    sensor.addProperty(&green);
    // The reference carries the counting mutex as its lock.
    const KuPropertyReference locked(&sensor, &green, &mutex, KuVariant());
    MonochromeGain alias(locked, "Monochrome Gain");
    // Taken after the alias exists so that only the write's locking is measured.
    const int before = mutex.locks;
    alias.setImpl(PROPERTY_ATTRIB_VALUE, KuVariant(11));
    EXPECT_GT(mutex.locks, before);
    // Every lock is matched by an unlock, whatever the number of locks.
    EXPECT_EQ(mutex.locks, mutex.unlocks);
    EXPECT_EQ(green.getValue(), 11);
}

} // namespace
