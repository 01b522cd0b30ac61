// Per-identifier properties: identity, masks, the value store's write rules (read-only, range,
// clip, reset), announcements, check and clip at the limits for every value type, return types, and
// enum properties with their named values.

#include "foundation/transfers/khwtransfer.h"
#include "foundation/properties/kuproperty.h"
#include "foundation/properties/kupropertyenumval.h"
#include "foundation/properties/kupropertyprovider.h"

#include "testproperties.h"
#include "typedproperties.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

using namespace kuPropertyAttrib;
using proptest::AttribChange;
using proptest::Recorder;
using proptest::thrownText;
using typedtest::HookProvider;

namespace {

using RingSize = KuProperty<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I>;

static_assert(std::is_same_v<RingSize::tValue, int> && std::is_same_v<RingSize::tReturn, KuEmpty>);
static_assert(std::is_same_v<KuProperty<PROPID_CAM_SENSOR_SIZE_I>::tValue, KuSize<int>>);
static_assert(std::is_same_v<KuProperty<PROPID_CAM_GAIN_RED_I>::tReturn, KhwTransfer>);
// Enum properties store unsigned long, so the enum cases below pass identifiers through enumId to
// give the variant that exact type.
static_assert(std::is_same_v<KuProperty<PROPID_RENDERER_E>::tValue, unsigned long>);

// The seven-argument constructor takes value, default, minimum, maximum, step, writable flag and
// description in that order, as the getters below read back 4, 8, 1, 64 and 1.
TEST(KuProperty, AnswersIdentityTypeAndValueAttributes)
{
    RingSize ring(4, 8, 1, 64, 1, true, "ring buffer");
    EXPECT_EQ(ring.getId(), 0x3002ul);
    // The NAME attribute is the identifier's spelling without the PROPID_ prefix; the same text
    // appears in parentheses at the end of the property error messages below.
    EXPECT_STREQ(ring.getImpl(PROPERTY_ATTRIB_NAME).get<const char*>(), "GRAB_HOST_RINGBUFFER_SIZE_I");
    EXPECT_STREQ(ring.getDescription(), "ring buffer");
    EXPECT_EQ(ring.getType(), KuBaseProperty::PROPERTY_TYPE_INT);
    EXPECT_EQ(ring.getImpl(PROPERTY_ATTRIB_KUVARIANT_TYPE).get<KuVariantTypes::TypeId>(),
              KuVariantTypes::typeIdOf<int>());
    // A KuEmpty return is reported as PROPERTY_TYPE_ACTION, while the sensor below shows that a
    // KhwTransfer return is reported as PROPERTY_TYPE_KHWTRANSFER; the variant type-id attributes
    // carry the same fact.
    EXPECT_EQ(ring.getReturnType(), KuBaseProperty::PROPERTY_TYPE_ACTION);
    EXPECT_EQ(ring.getImpl(PROPERTY_ATTRIB_KUVARIANT_RETURNTYPE).get<KuVariantTypes::TypeId>(),
              KuVariantTypes::typeIdOf<KuEmpty>());
    EXPECT_EQ(ring.getValue(), 4);
    EXPECT_EQ(ring.getDefault(), 8);
    EXPECT_EQ(ring.getImpl(PROPERTY_ATTRIB_MIN).get<int>(), 1);
    EXPECT_EQ(ring.getImpl(PROPERTY_ATTRIB_MAX).get<int>(), 64);
    EXPECT_EQ(ring.getImpl(PROPERTY_ATTRIB_STEP).get<int>(), 1);
    // The masks are compared as whole numbers: writable gives 0x30010 here, against 0x20010 for
    // the read-only sensor, which is also what a copy reads after setWritable(false) further down.
    EXPECT_EQ(ring.getReadMask(), 0x1F01FFu);
    EXPECT_EQ(ring.getWriteMask(), 0x30010u);
    EXPECT_TRUE(ring.isWritable());

    // The single-value form: value, default, minimum and maximum alike, step zero, read-only.
    KuProperty<PROPID_CAM_SENSOR_SIZE_I> sensor(KuSize<int>(752, 480));
    EXPECT_EQ(sensor.getWriteMask(), 0x20010u);
    EXPECT_FALSE(sensor.isWritable());
    EXPECT_EQ(sensor.getImpl(PROPERTY_ATTRIB_MIN).get<KuSize<int>>(), KuSize<int>(752, 480));
    EXPECT_EQ(sensor.getImpl(PROPERTY_ATTRIB_MAX).get<KuSize<int>>(), KuSize<int>(752, 480));
    EXPECT_EQ(sensor.getImpl(PROPERTY_ATTRIB_STEP).get<KuSize<int>>(), KuSize<int>(0, 0));
    EXPECT_EQ(sensor.getReturnType(), KuBaseProperty::PROPERTY_TYPE_KHWTRANSFER);
    EXPECT_EQ(sensor.getImpl(PROPERTY_ATTRIB_KUVARIANT_RETURNTYPE).get<KuVariantTypes::TypeId>(),
              KuVariantTypes::typeIdOf<KhwTransfer>());
}

// Member order matters: the provider is built first, then both properties, then the Recorder that
// attaches to the provider; the constructor body registers the properties only after every member
// exists.
struct RingFixture : ::testing::Test
{
    RingFixture()
    {
        provider.addProperty(&ring);
        provider.addProperty(&fixed);
    }
    // Looks a property up by numeric id, so the tests write through the reference path that
    // reaches the provider's set and get hooks.
    KuPropertyReference ref(uint32_t id) { return provider.getPropertyReference(id); }

    HookProvider provider;
    RingSize ring{4, 8, 1, 64, 1, true, "ring buffer"};
    // Read-only.
    KuProperty<PROPID_GRAB_HOST_RINGBUFFER_IMAGES_READY_I> fixed{3, 3, 0, 9, 1, false, "images ready"};
    // Collects each attribute-change announcement the provider sends: provider, property id,
    // changed attribute bits and an argument.
    Recorder recorder{provider};
};

TEST_F(RingFixture, ValueWritesRunTheHookAndAnnounceOnlyChanges)
{
    // A reference write to an action property yields an empty KuVariant. The hook sees the old
    // value 4 with changed true, and the single VALUE announcement carries a non-zero argument,
    // unlike the zero argument of default writes and direct stores below.
    const KuVariant result = ref(0x3002).set(10);
    ASSERT_EQ(provider.sets.size(), 1u);
    EXPECT_EQ(provider.sets[0].id, 0x3002u);
    EXPECT_EQ(provider.sets[0].previous.get<int>(), 4);
    EXPECT_TRUE(provider.sets[0].changed);
    EXPECT_TRUE(result.isEmpty());
    ASSERT_EQ(recorder.changes.size(), 1u);
    EXPECT_EQ(recorder.changes[0].id, 0x3002u);
    EXPECT_EQ(recorder.changes[0].bits, PROPERTY_ATTRIB_VALUE);
    EXPECT_NE(recorder.changes[0].arg, 0u);
    EXPECT_EQ(ring.getValue(), 10);

    // The same value again: the hook hears it unchanged, nobody else.
    recorder.clear();
    // Writing 10 again still runs the hook, so sets grows to 2, but it reports changed false and
    // no announcement is sent.
    ref(0x3002).set(10);
    ASSERT_EQ(provider.sets.size(), 2u);
    EXPECT_FALSE(provider.sets[1].changed);
    EXPECT_TRUE(recorder.changes.empty());

    // The reset form counts as a change even for the same value.
    ring.setImpl(PROPERTY_ATTRIB_RESET_VALUE, KuVariant(10));
    ASSERT_EQ(provider.sets.size(), 3u);
    EXPECT_TRUE(provider.sets[2].changed);
    ASSERT_EQ(recorder.changes.size(), 1u);
    EXPECT_EQ(recorder.changes[0].bits, PROPERTY_ATTRIB_VALUE);

    // Reading the value runs the get hook.
    provider.gets.clear();
    // A read through the reference records the id once in the provider's get list.
    EXPECT_EQ(ref(0x3002).get<int>(), 10);
    EXPECT_EQ(provider.gets, std::vector<uint32_t>{0x3002});
}

TEST_F(RingFixture, ReadOnlyValueAcceptsItsOwnValueSilentlyAndRefusesChanges)
{
    // 3 equals the read-only property's current value, so this write passes without running the
    // set hook or announcing anything.
    ref(0x3005).set(3);
    EXPECT_TRUE(provider.sets.empty());
    EXPECT_TRUE(recorder.changes.empty());

    // A different value through the reference and a RESET_VALUE through setImpl fail with the same
    // setAttribImpl message, and the checks after them show that the stored 3 is untouched.
    EXPECT_EQ(thrownText([&] { ref(0x3005).set(4); }),
              "KuProperty::setAttribImpl property is read-only (GRAB_HOST_RINGBUFFER_IMAGES_READY_I)");
    EXPECT_EQ(thrownText([&] { fixed.setImpl(PROPERTY_ATTRIB_RESET_VALUE, KuVariant(3)); }),
              "KuProperty::setAttribImpl property is read-only (GRAB_HOST_RINGBUFFER_IMAGES_READY_I)");
    EXPECT_EQ(fixed.getValue(), 3);
    EXPECT_TRUE(provider.sets.empty());
    EXPECT_TRUE(recorder.changes.empty());

    // The default stays writable (and never runs the set hook); MIN, MAX and STEP never are.
    fixed.setImpl(PROPERTY_ATTRIB_DEFAULT, KuVariant(5));
    EXPECT_EQ(fixed.getDefault(), 5);
    EXPECT_TRUE(provider.sets.empty());
    ASSERT_EQ(recorder.changes.size(), 1u);
    // The default change is announced as DEFAULT alone, with argument 0, and the set-hook list
    // stays empty.
    EXPECT_EQ(recorder.changes[0], (AttribChange{&provider, 0x3005, PROPERTY_ATTRIB_DEFAULT, 0}));
    // MIN on the read-only property and STEP on the writable ring are refused alike by the base
    // setImpl, so the range attributes cannot be written this way whatever the writable flag says.
    EXPECT_EQ(thrownText([&] { fixed.setImpl(PROPERTY_ATTRIB_MIN, KuVariant(1)); }),
              "KuBaseProperty::setImpl invalid or non-writeable attribute specified (GRAB_HOST_RINGBUFFER_IMAGES_READY_I)");
    EXPECT_EQ(thrownText([&] { ring.setImpl(PROPERTY_ATTRIB_STEP, KuVariant(2)); }),
              "KuBaseProperty::setImpl invalid or non-writeable attribute specified (GRAB_HOST_RINGBUFFER_SIZE_I)");

    // The owner's direct store ignores the flag and the range, and runs no hook.
    recorder.clear();
    // setValue returns the property, so calls chain. The first call stores 99, past MAX 9, and
    // announces VALUE once; the second stores the same 99 and announces nothing.
    fixed.setValue(99).setValue(99);
    EXPECT_EQ(fixed.getValue(), 99);
    EXPECT_TRUE(provider.sets.empty());
    EXPECT_EQ(recorder.changes, (std::vector<AttribChange>{{&provider, 0x3005, PROPERTY_ATTRIB_VALUE, 0}}));
}

TEST_F(RingFixture, OutOfRangeWritesNameTheValueAndStoreNothing)
{
    // 65 is one past MAX 64 and 0 one below MIN 1. Checked writes refuse before storing, so value,
    // default, hook list and recorder all stay as they were.
    EXPECT_EQ(thrownText([&] { ref(0x3002).set(65); }),
              "KuProperty::setAttribImpl value 65 is out of range (GRAB_HOST_RINGBUFFER_SIZE_I)");
    EXPECT_EQ(thrownText([&] { ring.setImpl(PROPERTY_ATTRIB_DEFAULT, KuVariant(0)); }),
              "KuProperty::setAttribImpl value 0 is out of range (GRAB_HOST_RINGBUFFER_SIZE_I)");
    EXPECT_EQ(ring.getValue(), 4);
    EXPECT_EQ(ring.getDefault(), 8);
    EXPECT_TRUE(provider.sets.empty());
    EXPECT_TRUE(recorder.changes.empty());

    // The clipped forms store the nearest acceptable value.
    ref(0x3002).setClipped(1000000);
    EXPECT_EQ(ring.getValue(), 64);
    ASSERT_EQ(provider.sets.size(), 1u);
    EXPECT_EQ(provider.sets[0].previous.get<int>(), 4);
    // OR-ing CLIP_MODIFIER into DEFAULT turns the checked default write into a clipped one: -5
    // becomes MIN 1 instead of throwing.
    ring.setImpl(PROPERTY_ATTRIB_DEFAULT | PROPERTY_ATTRIB_CLIP_MODIFIER, KuVariant(-5));
    EXPECT_EQ(ring.getDefault(), 1);
    // The property's own clipped store returns an empty KuVariant because RingSize returns
    // KuEmpty; 0 clips up to MIN 1.
    EXPECT_EQ(ring.setValueClipped(KuVariant(0)).isEmpty(), true);
    EXPECT_EQ(ring.getValue(), 1);

    // Other value types print their value in their stream form.
    KuProperty<PROPID_ASK_FILENAMES_B> onlyTrue(true, true, true, true, false, true);
    EXPECT_EQ(thrownText([&] { onlyTrue.setImpl(PROPERTY_ATTRIB_VALUE, KuVariant(false)); }),
              "KuProperty::setAttribImpl value 0 is out of range (ASK_FILENAMES_B)");
    // MAX is 640x480, so width 700 is refused; the message prints the rectangle in its stream form
    // [0,0,700,10], in constructor argument order.
    KuProperty<PROPID_GRAB_USER_ROI_RECT_I> roi(KuRect<int>(0, 0, 8, 8), KuRect<int>(0, 0, 8, 8),
                                                KuRect<int>(0, 0, 1, 1), KuRect<int>(0, 0, 640, 480),
                                                KuRect<int>(0, 0, 0, 0), true);
    EXPECT_EQ(thrownText([&] { roi.setImpl(PROPERTY_ATTRIB_VALUE, KuVariant(KuRect<int>(0, 0, 700, 10))); }),
              "KuProperty::setAttribImpl value [0,0,700,10] is out of range (GRAB_USER_ROI_RECT_I)");
}

TEST_F(RingFixture, AFailingSetHookReachesTheWriterWithTheValueStored)
{
    // With failSet the hook throws its own text to the caller of set, yet getValue reads 12: the
    // value is stored before the hook runs, and the failure does not undo it.
    provider.failSet = true;
    EXPECT_EQ(thrownText([&] { ref(0x3002).set(12); }), "HookProvider::onPropertySet refused");
    EXPECT_EQ(ring.getValue(), 12);
}

// A plain KuPropertyProvider runs no test hooks; only the announcements are observed here.
TEST(KuProperty, SetDataAnnouncesExactlyTheChangedAttributesOnce)
{
    KuPropertyProvider provider;
    RingSize ring(4, 8, 1, 64, 1, true, "ring buffer");
    provider.addProperty(&ring);
    Recorder recorder(provider);

    // These are the construction values, so nothing differs and nothing is announced.
    ring.setData(4, 8, 1, 64, 1, true);
    EXPECT_TRUE(recorder.changes.empty());

    // Value 4→5 and MAX 64→32 both change, and both bits arrive in a single announcement rather
    // than two.
    ring.setData(5, 8, 1, 32, 1, true);
    EXPECT_EQ(recorder.changes, (std::vector<AttribChange>{{&provider, 0x3002, PROPERTY_ATTRIB_VALUE | PROPERTY_ATTRIB_MAX, 0}}));

    recorder.clear();
    // Description, default 8→6, MIN 1→2, STEP 1→2 and writable true→false change. Value 5 and MAX
    // 32 stay the same, so their bits are absent.
    ring.setDataWithDescription("smaller ring", 5, 6, 2, 32, 2, false);
    EXPECT_EQ(recorder.changes,
              (std::vector<AttribChange>{{&provider, 0x3002,
                                          PROPERTY_ATTRIB_DESCRIPTION | PROPERTY_ATTRIB_DEFAULT | PROPERTY_ATTRIB_MIN |
                                              PROPERTY_ATTRIB_STEP | PROPERTY_ATTRIB_WRITEMASK,
                                          0}}));
    EXPECT_FALSE(ring.isWritable());
    EXPECT_STREQ(ring.getDescription(), "smaller ring");

    // The description-last form does the same.
    recorder.clear();
    // The same data with writable back to true changes only the write mask; the description
    // already matches.
    ring.setDataWithDescription(5, 6, 2, 32, 2, true, "smaller ring");
    EXPECT_EQ(recorder.changes, (std::vector<AttribChange>{{&provider, 0x3002, PROPERTY_ATTRIB_WRITEMASK, 0}}));

    // Assignment takes description and data with one announcement.
    recorder.clear();
    const RingSize other(7, 7, 0, 100, 1, true, "other");
    // Description, value, default, MIN, MAX and STEP all differ from other's, while writable is
    // true in both, so WRITEMASK is absent. ring stays registered with its own provider.
    ring = other;
    EXPECT_EQ(recorder.changes,
              (std::vector<AttribChange>{{&provider, 0x3002,
                                          PROPERTY_ATTRIB_DESCRIPTION | PROPERTY_ATTRIB_VALUE | PROPERTY_ATTRIB_DEFAULT |
                                              PROPERTY_ATTRIB_MIN | PROPERTY_ATTRIB_MAX | PROPERTY_ATTRIB_STEP,
                                          0}}));
    EXPECT_EQ(ring.getParentProvider(), &provider);

    recorder.clear();
    // setStep(1) matches the step taken from other and announces nothing; the repeated
    // setWritable(false) yields exactly one WRITEMASK announcement.
    ring.setStep(1);
    ring.setWritable(false);
    ring.setWritable(false);
    EXPECT_EQ(recorder.changes, (std::vector<AttribChange>{{&provider, 0x3002, PROPERTY_ATTRIB_WRITEMASK, 0}}));
    // Both compare with the current value 7, taken from other.
    EXPECT_TRUE(ring.valueEquals(7));
    EXPECT_TRUE(ring.valueDiffers(8));

    // A copy has everything but the provider.
    RingSize copy(ring);
    EXPECT_EQ(copy.getParentProvider(), nullptr);
    EXPECT_STREQ(copy.getDescription(), "other");
    EXPECT_EQ(copy.getValue(), 7);
    EXPECT_EQ(copy.getWriteMask(), 0x20010u);
    EXPECT_EQ(provider.getPropertyReference(0x3002u).getProperty(), static_cast<KuBaseProperty*>(&ring));
}

TEST(KuProperty, TransferPropertiesReturnTheTransferTheProviderFilled)
{
    HookProvider provider;
    // The test provider adds one transfer with this id to what a value write returns, as the
    // assertions below read back.
    provider.appendTransferId = 77;
    KuProperty<PROPID_CAM_GAIN_RED_I> gain(10, 16, 0, 63, 1, true, "red gain");
    provider.addProperty(&gain);

    // The qualified call selects the typed setValue returning KhwTransfer, not the KuBaseProperty
    // one returning KuVariant that the last test uses.
    const KhwTransfer written = gain.KuTypedProperty<int, KhwTransfer>::setValue(20);
    ASSERT_EQ(written.getTransfers().size(), 1u);
    EXPECT_EQ(written.getTransfers()[0].getTransferId(), 77u);
    EXPECT_EQ(gain.getValue(), 20);

    // 0x1020 is the red gain's id, as the announcement in the last test also shows; through the
    // reference the transfer comes back wrapped in a KuVariant.
    const KuVariant viaReference = provider.getPropertyReference(0x1020u).set(21);
    ASSERT_TRUE(viaReference.isType<KhwTransfer>());
    EXPECT_EQ(viaReference.getcr<KhwTransfer>().getTransfers().size(), 1u);

    // Without a provider the write yields an empty transfer.
    KuProperty<PROPID_CAM_GAIN_BLUE_I> blue(10, 16, 0, 63, 1, true);
    // blue was never added to a provider, so nothing fills its transfer.
    const KhwTransfer none = blue.KuTypedProperty<int, KhwTransfer>::setValue(11);
    EXPECT_TRUE(none.getTransfers().empty());

    // resetToDefault stores the default 16 and returns the provider-filled transfer with one
    // entry.
    const KhwTransfer reset = gain.resetToDefault();
    EXPECT_EQ(gain.getValue(), 16);
    EXPECT_EQ(reset.getTransfers().size(), 1u);
    gain.setDefault(5);
    EXPECT_EQ(gain.getDefault(), 5);
    // 63 is MAX and passes; 64 is one past it and fails.
    EXPECT_TRUE(gain.checkValue(63));
    EXPECT_FALSE(gain.checkValue(64));

    // Action properties yield nothing.
    RingSize ring(4, 8, 1, 64, 1, true);
    // For an action property the typed write returns KuEmpty; the test asks only that it does not
    // throw and that 5 is stored.
    EXPECT_NO_THROW((ring.KuTypedProperty<int, KuEmpty>::setValue(5)));
    EXPECT_EQ(ring.getValue(), 5);
}

// ---- check and clip at the limits, for every value type ----

// A size setting of the general forms.
constexpr uint32_t kPatternSize = PROPID_PLUGIN_IMAGE_ANALYSIS_REFERENCE_PATTERN_SIZE_I;

// One property per value type, all registered with a plain provider so that the loop can reach
// each by id. Registering d3d9 and sdl is what makes those two renderer values present; the other
// renderer identifiers in range have no value object.
struct LimitProperties
{
    LimitProperties()
    {
        for (KuBaseProperty* property : std::vector<KuBaseProperty*>{
                 &ring, &onlyFalse, &gamma, &shortText, &anyText, &renderer, &d3d9, &sdl, &sensorSize, &windowPos,
                 &roi, &steppedRoi})
            provider.addProperty(property);
    }

    KuPropertyProvider provider;
    // Step 0 for an int means no grid; only the limits 0 to 100 apply.
    RingSize ring{50, 50, 0, 100, 0, true};
    KuProperty<PROPID_ASK_FILENAMES_B> onlyFalse{false, false, false, false, false, true};
    // Float limits 0 to 1 with step 0; the tolerance rules are stated with the cases.
    KuProperty<PROPID_FILTER_MASTER_GAMMA_F> gamma{0.5f, 0.5f, 0.0f, 1.0f, 0.0f, true};
    // MIN "2" and MAX "4" act as length bounds, so valid texts have two to four characters.
    KuProperty<PROPID_DEFAULT_DATA_PATH_S> shortText{"ab", "ab", "2", "4", "", true};
    // Limits that are not numbers: 0 and 255.
    KuProperty<PROPID_GRAB_CONFIG_DESCRIPTION_S> anyText{"", "", "none", "many", "", true};
    // Value and default SDL, MIN D3D9, MAX QT, step 0.
    KuProperty<PROPID_RENDERER_E> renderer{PROPID_RENDERER_SDL, PROPID_RENDERER_SDL, PROPID_RENDERER_D3D9,
                                           PROPID_RENDERER_QT, 0ul, true};
    KuPropertyEnumval<PROPID_RENDERER_D3D9> d3d9;
    KuPropertyEnumval<PROPID_RENDERER_SDL> sdl;
    // The grid is 8 in width and 2 in height; the limits run from 8x8 to 640x480.
    KuProperty<kPatternSize> sensorSize{KuSize<int>(640, 480), KuSize<int>(640, 480), KuSize<int>(8, 8),
                                        KuSize<int>(640, 480), KuSize<int>(8, 2), true};
    // Step (10,0) puts x on multiples of 10 and leaves y free; the limits are (0,0) to (100,100).
    KuProperty<PROPID_CONTROL_WINDOW_POS_POINT_I> windowPos{KuPoint<int>(0, 0), KuPoint<int>(0, 0),
                                                           KuPoint<int>(0, 0), KuPoint<int>(100, 100),
                                                           KuPoint<int>(10, 0), true};
    KuProperty<PROPID_GRAB_USER_ROI_RECT_I> roi{KuRect<int>(0, 0, 640, 480), KuRect<int>(0, 0, 640, 480),
                                               KuRect<int>(0, 0, 16, 16), KuRect<int>(0, 0, 640, 480),
                                               KuRect<int>(0, 0, 0, 0), true};
    // Step (2,2,4,4) puts x and y on even values and width and height on multiples of 4.
    KuProperty<PROPID_PLUGIN_AUTO_EXPOSURE_ROI_RECT_I> steppedRoi{
        KuRect<int>(0, 0, 640, 480), KuRect<int>(0, 0, 640, 480), KuRect<int>(0, 0, 16, 16),
        KuRect<int>(0, 0, 640, 480), KuRect<int>(2, 2, 4, 4), true};
};

// accepted is the expected checkValue result; clipped is the expected clipValue result, type
// included.
struct LimitCase
{
    uint32_t id;
    KuVariant value;
    bool accepted;
    KuVariant clipped;
};

// Gives the variant the renderer's stored type, unsigned long, so the type-id comparison in the
// loop can match.
unsigned long enumId(uint32_t id)
{
    return static_cast<unsigned long>(id);
}

// Enum traces: DDRAW is in range but has no value object, so its clip falls back to the default
// SDL; QT+2 clamps to MAX QT, also absent, so SDL again; 0x70030005 clips to D3D9, which is
// present, so no fallback is needed.
TEST(KuProperty, CheckAndClipAtTheLimits)
{
    LimitProperties properties;
    // The non-numeric limits give lengths 0 to 255, so 255 characters pass, and 256 fail and clip
    // back to these 255.
    const std::string a255(255, 'a');
    // Size traces on grid 8 by 2: (100,51) goes toward zero to (96,50), inside the limits; (-15,7)
    // goes to (-8,6) and then up to MIN (8,8); (1000,1001) goes to (1000,1000) and then to MAX
    // (640,480). Points: (15,7) becomes (10,7) because y has step 0, and (-5,200) becomes (0,100).
    // Short strings are padded with spaces up to MIN length.
    const std::vector<LimitCase> cases = {
        {0x3002, KuVariant(-1), false, KuVariant(0)},
        {0x3002, KuVariant(0), true, KuVariant(0)},
        {0x3002, KuVariant(100), true, KuVariant(100)},
        {0x3002, KuVariant(101), false, KuVariant(100)},
        {PROPID_ASK_FILENAMES_B, KuVariant(true), false, KuVariant(false)},
        {PROPID_ASK_FILENAMES_B, KuVariant(false), true, KuVariant(false)},
        // float: 1e-5 of tolerance when checking, none when clipping.
        {PROPID_FILTER_MASTER_GAMMA_F, KuVariant(1.000005f), true, KuVariant(1.0f)},
        {PROPID_FILTER_MASTER_GAMMA_F, KuVariant(1.0001f), false, KuVariant(1.0f)},
        {PROPID_FILTER_MASTER_GAMMA_F, KuVariant(-0.000005f), true, KuVariant(0.0f)},
        {PROPID_FILTER_MASTER_GAMMA_F, KuVariant(-0.0001f), false, KuVariant(0.0f)},
        {PROPID_FILTER_MASTER_GAMMA_F, KuVariant(0.25f), true, KuVariant(0.25f)},
        // strings: MIN and MAX are lengths.
        {PROPID_DEFAULT_DATA_PATH_S, KuVariant(std::string("a")), false, KuVariant(std::string("a "))},
        {PROPID_DEFAULT_DATA_PATH_S, KuVariant(std::string("")), false, KuVariant(std::string("  "))},
        {PROPID_DEFAULT_DATA_PATH_S, KuVariant(std::string("ab")), true, KuVariant(std::string("ab"))},
        {PROPID_DEFAULT_DATA_PATH_S, KuVariant(std::string("abcd")), true, KuVariant(std::string("abcd"))},
        {PROPID_DEFAULT_DATA_PATH_S, KuVariant(std::string("abcdef")), false, KuVariant(std::string("abcd"))},
        {PROPID_GRAB_CONFIG_DESCRIPTION_S, KuVariant(std::string()), true, KuVariant(std::string())},
        {PROPID_GRAB_CONFIG_DESCRIPTION_S, KuVariant(a255), true, KuVariant(a255)},
        {PROPID_GRAB_CONFIG_DESCRIPTION_S, KuVariant(a255 + "b"), false, KuVariant(a255)},
        // enums: in range and present in the provider; else clamped, and then the default when the
        // clamped value is absent.
        {PROPID_RENDERER_E, KuVariant(enumId(PROPID_RENDERER_D3D9)), true, KuVariant(enumId(PROPID_RENDERER_D3D9))},
        {PROPID_RENDERER_E, KuVariant(enumId(PROPID_RENDERER_DDRAW)), false, KuVariant(enumId(PROPID_RENDERER_SDL))},
        {PROPID_RENDERER_E, KuVariant(enumId(PROPID_RENDERER_QT + 2)), false, KuVariant(enumId(PROPID_RENDERER_SDL))},
        {PROPID_RENDERER_E, KuVariant(enumId(0x70030005)), false, KuVariant(enumId(PROPID_RENDERER_D3D9))},
        // sizes and points: grid toward zero first, then the limits.
        {kPatternSize, KuVariant(KuSize<int>(100, 51)), false, KuVariant(KuSize<int>(96, 50))},
        {kPatternSize, KuVariant(KuSize<int>(640, 480)), true, KuVariant(KuSize<int>(640, 480))},
        {kPatternSize, KuVariant(KuSize<int>(8, 8)), true, KuVariant(KuSize<int>(8, 8))},
        {kPatternSize, KuVariant(KuSize<int>(4, 4)), false, KuVariant(KuSize<int>(8, 8))},
        {kPatternSize, KuVariant(KuSize<int>(1000, 1001)), false, KuVariant(KuSize<int>(640, 480))},
        {kPatternSize, KuVariant(KuSize<int>(-15, 7)), false, KuVariant(KuSize<int>(8, 8))},
        {PROPID_CONTROL_WINDOW_POS_POINT_I, KuVariant(KuPoint<int>(15, 7)), false, KuVariant(KuPoint<int>(10, 7))},
        {PROPID_CONTROL_WINDOW_POS_POINT_I, KuVariant(KuPoint<int>(-5, 200)), false, KuVariant(KuPoint<int>(0, 100))},
        {PROPID_CONTROL_WINDOW_POS_POINT_I, KuVariant(KuPoint<int>(20, 100)), true, KuVariant(KuPoint<int>(20, 100))},
        // rectangles: inside MAX, at least MIN's size, on the grid.
        {PROPID_GRAB_USER_ROI_RECT_I, KuVariant(KuRect<int>(630, 470, 100, 100)), false,
         KuVariant(KuRect<int>(624, 464, 16, 16))},
        {PROPID_GRAB_USER_ROI_RECT_I, KuVariant(KuRect<int>(0, 0, 640, 480)), true, KuVariant(KuRect<int>(0, 0, 640, 480))},
        {PROPID_GRAB_USER_ROI_RECT_I, KuVariant(KuRect<int>(624, 464, 16, 16)), true,
         KuVariant(KuRect<int>(624, 464, 16, 16))},
        {PROPID_GRAB_USER_ROI_RECT_I, KuVariant(KuRect<int>(10, 10, 8, 8)), false, KuVariant(KuRect<int>(10, 10, 16, 16))},
        {PROPID_GRAB_USER_ROI_RECT_I, KuVariant(KuRect<int>(-5, -5, 20, 20)), false, KuVariant(KuRect<int>(0, 0, 20, 20))},
        {PROPID_GRAB_USER_ROI_RECT_I, KuVariant(KuRect<int>(100, 0, 600, 480)), false,
         KuVariant(KuRect<int>(100, 0, 540, 480))},
        {PROPID_PLUGIN_AUTO_EXPOSURE_ROI_RECT_I, KuVariant(KuRect<int>(3, 3, 17, 17)), false,
         KuVariant(KuRect<int>(2, 2, 16, 16))},
        {PROPID_PLUGIN_AUTO_EXPOSURE_ROI_RECT_I, KuVariant(KuRect<int>(4, 6, 20, 24)), true,
         KuVariant(KuRect<int>(4, 6, 20, 24))},
    };
    // Rectangle traces: (630,470,100,100) becomes (624,464,16,16), MIN's size placed so it ends at
    // 640 and 480; (-5,-5,20,20) moves to (0,0) and keeps its size; (100,0,600,480) keeps x and
    // narrows to 540; stepped (3,3,17,17) snaps toward zero to (2,2,16,16).
    for (const LimitCase& c : cases) {
        const KuPropertyReference reference = properties.provider.getPropertyReference(c.id);
        // All cases share one loop, so the trace names the property and the printed input on any
        // failure.
        SCOPED_TRACE(std::string(reference.getName()) + " " + reference.printValue(c.value));
        EXPECT_EQ(reference.checkValue(c.value), c.accepted);
        const KuVariant clipped = reference.clipValue(c.value);
        // The clip must keep the value's variant type, not only compare equal to the expected
        // value.
        EXPECT_EQ(clipped.getTypeId(), c.clipped.getTypeId());
        EXPECT_TRUE(clipped == c.clipped) << reference.printValue(clipped);
        // A clipped value is always acceptable.
        EXPECT_TRUE(reference.checkValue(clipped));
    }
}

// Neither NaN nor infinity passes checkValue, even with the tolerance allowed at the limits.
TEST(KuProperty, FloatCheckRefusesNan)
{
    KuProperty<PROPID_FILTER_MASTER_GAMMA_F> gamma(0.5f, 0.5f, 0.0f, 1.0f, 0.0f, true);
    EXPECT_FALSE(gamma.checkValue(std::numeric_limits<float>::quiet_NaN()));
    EXPECT_FALSE(gamma.checkValue(std::numeric_limits<float>::infinity()));
}

// ---- enum properties and their named values ----

TEST(KuPropertyEnumval, IsAReadOnlyIndexWithAName)
{
    // The description is the only constructor argument; the id is fixed by the template parameter.
    KuPropertyEnumval<PROPID_RENDERER_SDL> sdl("Simple DirectMedia Layer");
    static_assert(KuPropertyEnumval<PROPID_RENDERER_SDL>::getId() == 0x70040002ul);
    // The static getId and the one reached through KuBaseProperty give the same id.
    EXPECT_EQ(static_cast<KuBaseProperty&>(sdl).getId(), 0x70040002ul);
    EXPECT_STREQ(sdl.getImpl(PROPERTY_ATTRIB_NAME).get<const char*>(), "RENDERER_SDL");
    EXPECT_STREQ(sdl.getDescription(), "Simple DirectMedia Layer");
    // The value is the index 2. The write mask 0x10 does not admit a VALUE write, so setImpl below
    // refuses it as a non-writable attribute.
    EXPECT_EQ(sdl.getValue(), 2);
    EXPECT_EQ(sdl.getType(), KuBaseProperty::PROPERTY_TYPE_INT);
    EXPECT_EQ(sdl.getReturnType(), KuBaseProperty::PROPERTY_TYPE_ACTION);
    EXPECT_EQ(sdl.getReadMask(), 0x101FFu);
    EXPECT_EQ(sdl.getWriteMask(), 0x10u);
    EXPECT_EQ(thrownText([&] { sdl.setImpl(PROPERTY_ATTRIB_VALUE, KuVariant(2)); }),
              "KuBaseProperty::setImpl invalid or non-writeable attribute specified (RENDERER_SDL)");

    // Its hooks: nothing is acceptable, clipping gives its index, the text is the index.
    EXPECT_FALSE(sdl.checkValue(2));
    KuVariant value(7);
    sdl.clipValueImpl(value);
    EXPECT_EQ(value.get<int>(), 2);
    EXPECT_EQ(sdl.printValueImpl(KuVariant(2)), "2");
    // Reading in throws whatever the input, even the matching text "2".
    std::istringstream is("2");
    EXPECT_EQ(thrownText([&] { sdl.scanImpl(is); }),
              "KuPropertyEnumval::scanImpl enum values can not be read in (RENDERER_SDL)");

    // Assignment announces what changed, in one call.
    KuPropertyProvider provider;
    provider.addProperty(&sdl);
    Recorder recorder(provider);
    // Both objects hold the same index, so the assignment announces DESCRIPTION alone.
    sdl = KuPropertyEnumval<PROPID_RENDERER_SDL>("SDL");
    EXPECT_EQ(recorder.changes, (std::vector<AttribChange>{{&provider, 0x70040002, PROPERTY_ATTRIB_DESCRIPTION, 0}}));
    EXPECT_STREQ(sdl.getDescription(), "SDL");
}

TEST(KuPropertyEnumval, NamedValuesThroughTheProvider)
{
    HookProvider provider;
    // Value, default and MIN are all D3D9, and MAX is QT.
    KuProperty<PROPID_RENDERER_E> renderer(PROPID_RENDERER_D3D9, PROPID_RENDERER_D3D9, PROPID_RENDERER_D3D9,
                                           PROPID_RENDERER_QT, 0ul, true, "renderer");
    provider.addProperty(&renderer);
    Recorder recorder(provider);
    // The value objects are added after the Recorder, so the announcements on the enum property
    // 0x7004 that their registration causes are observed.
    KuPropertyEnumval<PROPID_RENDERER_D3D9> d3d9("Direct3D 9");
    KuPropertyEnumval<PROPID_RENDERER_SDL> sdl("SDL");
    provider.addProperty(&d3d9);
    provider.addProperty(&sdl);
    // Each value added tells the enum property's listeners that its value attributes changed.
    EXPECT_EQ(recorder.changes, (std::vector<AttribChange>{{&provider, 0x7004, 0xF0000, 0}, {&provider, 0x7004, 0xF0000, 0}}));

    const KuPropertyReference reference = provider.getPropertyReference(PROPID_RENDERER_E);
    // The enum value prints by its value object's NAME without the RENDERER_ prefix.
    EXPECT_EQ(reference.printValue(), "D3D9");
    // Streaming text into the reference stores the value; lowercase "sdl" is accepted and stored
    // as SDL's id 0x70040002.
    std::istringstream is("sdl");
    is >> reference;
    EXPECT_EQ(reference.get<unsigned long>(), 0x70040002ul);
    EXPECT_EQ(reference.printValue(), "SDL");

    // A value in range whose object the provider lacks is refused; clipped it becomes the default.
    EXPECT_EQ(thrownText([&] { reference.set(static_cast<unsigned long>(PROPID_RENDERER_DDRAW)); }),
              "KuProperty::setAttribImpl value 1879310337 is out of range (RENDERER_E)");
    // Clipping the same value falls back to the default, D3D9.
    reference.setClipped(static_cast<unsigned long>(PROPID_RENDERER_DDRAW));
    EXPECT_EQ(renderer.getValue(), static_cast<unsigned long>(PROPID_RENDERER_D3D9));

    // The dump shows the enum by its word and leaves the read-only value objects out.
    std::ostringstream dump;
    // The provider streams as a tagged block; of the three registered properties only the renderer
    // appears.
    dump << provider;
    EXPECT_EQ(dump.str(), "<KuPropertyInterface>\nRENDERER_E=D3D9\n</KuPropertyInterface>");

    // Without its value object the current value cannot be named.
    provider.removeProperty(&d3d9);
    EXPECT_EQ(reference.printValue(), "<invalid value>");
}

} // namespace

// ---- typed writes through the base property, as callers that hold only a KuBaseProperty make them ----

TEST(KuBaseProperty, TypedWritesRunTheOwnersHookAndKeepTheTypedRules)
{
    HookProvider provider;
    provider.appendTransferId = 9;
    // MIN is 2 here so that setValueToMin gives a visible result; default 16 and MAX 63 as before.
    KuProperty<PROPID_CAM_GAIN_RED_I> gain(10, 16, 2, 63, 1, true, "red gain");
    KuProperty<PROPID_GRAB_HOST_RINGBUFFER_IMAGES_READY_I> fixed(3, 3, 0, 9, 1, false, "images ready");
    // Value, default and MIN are false and MAX is true, so true is in range for the write below.
    KuProperty<PROPID_ASK_FILENAMES_B> ask(false, false, false, true, true, true);
    provider.addProperty(&gain);
    provider.addProperty(&fixed);
    provider.addProperty(&ask);
    Recorder recorder{provider};
    // Every call through base goes through KuBaseProperty's variant interface rather than the
    // typed one.
    KuBaseProperty& base = gain;

    // The result is a KuVariant wrapping the provider's one-entry transfer. The hook sees previous
    // 10, and the announcement's argument is taken from the recorder itself, so its value is not
    // checked.
    const KuVariant written = base.setValue(20);
    ASSERT_TRUE(written.isType<KhwTransfer>());
    EXPECT_EQ(written.getcr<KhwTransfer>().getTransfers().size(), 1u);
    EXPECT_EQ(gain.getValue(), 20);
    ASSERT_EQ(provider.sets.size(), 1u);
    EXPECT_EQ(provider.sets[0].previous.get<int>(), 10);
    EXPECT_EQ(recorder.changes, (std::vector<AttribChange>{{&provider, 0x1020, PROPERTY_ATTRIB_VALUE,
                                                            recorder.changes.at(0).arg}}));

    static_cast<KuBaseProperty&>(ask).setValue(true);
    EXPECT_TRUE(ask.getValue());

    // 500 clips to MAX 63 and setValueToMin stores MIN 2. With setValue(20) and ask's write, these
    // make the four hook runs counted below.
    base.setClippedValue(500);
    EXPECT_EQ(gain.getValue(), 63);
    base.setValueToMin();
    EXPECT_EQ(gain.getValue(), 2);
    base.setDefault(7);
    EXPECT_EQ(gain.getDefault(), 7);
    EXPECT_EQ(provider.sets.size(), 4u); // the default write ran no hook

    // Refused writes leave the old value, with the property's own texts or the type mismatch.
    recorder.clear();
    // Out-of-range writes fail with setAttribImpl's text. Float, bool, unsigned and string
    // arguments to an int property fail as type mismatches named after the base method called, so
    // none of them is converted.
    const struct
    {
        std::function<void()> write;
        std::string text;
    } refused[] = {
        {[&] { base.setValue(64); }, "KuProperty::setAttribImpl value 64 is out of range (CAM_GAIN_RED_I)"},
        {[&] { base.setValue(20.0f); }, "KuBaseProperty::setValue type mismatch (CAM_GAIN_RED_I)"},
        {[&] { base.setValue(true); }, "KuBaseProperty::setValue type mismatch (CAM_GAIN_RED_I)"},
        {[&] { base.setClippedValue(1u); }, "KuBaseProperty::setClippedValue type mismatch (CAM_GAIN_RED_I)"},
        {[&] { base.setDefault(1000); }, "KuProperty::setAttribImpl value 1000 is out of range (CAM_GAIN_RED_I)"},
        {[&] { base.setDefault(std::string("7")); }, "KuBaseProperty::setDefault type mismatch (CAM_GAIN_RED_I)"},
        {[&] { static_cast<KuBaseProperty&>(fixed).setValue(4); },
         "KuProperty::setAttribImpl property is read-only (GRAB_HOST_RINGBUFFER_IMAGES_READY_I)"},
        {[&] { static_cast<KuBaseProperty&>(fixed).setValueToMin(); },
         "KuProperty::setAttribImpl property is read-only (GRAB_HOST_RINGBUFFER_IMAGES_READY_I)"},
    };
    // thrownText runs each write and returns the text of what it threw.
    for (const auto& r : refused)
        EXPECT_EQ(thrownText(r.write), r.text);
    // The values from before the table remain: gain 2, default 7, fixed 3. No hook ran and nothing
    // was announced, so every refusal happened before anything was stored.
    EXPECT_EQ(gain.getValue(), 2);
    EXPECT_EQ(gain.getDefault(), 7);
    EXPECT_EQ(fixed.getValue(), 3);
    EXPECT_EQ(provider.sets.size(), 4u);
    EXPECT_TRUE(recorder.changes.empty());
}
