// Run-time properties: built from a type id and limits as a camera server sends them, values kept
// in the type's variant type, writes, actions, the typed rules, and assign announcing exactly what
// changed.

#include "foundation/transfers/khwtransfer.h"
#include "foundation/properties/kupropertyprovider.h"
#include "foundation/properties/kurtproperty.h"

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

using P = KuBaseProperty;

// Builds the int property most tests use: always id 0x1010 and a name carrying the "PROPID_"
// prefix, so tests can see the prefix dropped in messages and lookups. The five variants pass
// through as given, writability defaults to true and the return type is ACTION.
KuRtProperty intProperty(const KuVariant& value, const KuVariant& defaultValue, const KuVariant& min,
                         const KuVariant& max, const KuVariant& step, bool writable = true)
{
    return KuRtProperty(0x1010, "PROPID_CAM_HBLANK_DURATION_I", "horizontal blank", P::PROPERTY_TYPE_INT, value,
                        writable, defaultValue, min, max, step, P::PROPERTY_TYPE_ACTION);
}

TEST(KuRtProperty, EmptyLimitsTakeTheValueAndTheStepIsZero)
{
    // Only the value is given: default, min and max are expected to copy 5, while the empty step
    // becomes the int zero rather than 5.
    KuRtProperty property = intProperty(KuVariant(5), KuVariant(), KuVariant(), KuVariant(), KuVariant());
    EXPECT_EQ(property.getImpl(PROPERTY_ATTRIB_VALUE).get<int>(), 5);
    EXPECT_EQ(property.getImpl(PROPERTY_ATTRIB_DEFAULT).get<int>(), 5);
    EXPECT_EQ(property.getImpl(PROPERTY_ATTRIB_MIN).get<int>(), 5);
    EXPECT_EQ(property.getImpl(PROPERTY_ATTRIB_MAX).get<int>(), 5);
    EXPECT_EQ(property.getImpl(PROPERTY_ATTRIB_STEP).get<int>(), 0);

    // Everything empty: the type's zero value.
    KuRtProperty rect(0x3010, "GRAB_USER_ROI_RECT_I", "", P::PROPERTY_TYPE_KURECT_INT, KuVariant(), false, KuVariant(),
                      KuVariant(), KuVariant(), KuVariant(), P::PROPERTY_TYPE_ACTION);
    // With value and limits all empty, the property falls back to its type's zero value, here the
    // rectangle (0,0,0,0).
    EXPECT_EQ(rect.getValue().get<KuRect<int>>(), KuRect<int>(0, 0, 0, 0));
    // Even the empty maximum is stored as a KuRect<int>, so every value attribute carries the
    // property's variant type.
    EXPECT_TRUE(rect.getImpl(PROPERTY_ATTRIB_MAX).isType<KuRect<int>>());
}

TEST(KuRtProperty, IsBuiltFromATypeIdAndLimitsConvertedToTheType)
{
    // As a camera server sends them: the type as a number, the values in whatever integer width the
    // protocol carried.
    KuRtProperty gain(0x1020, "PROPID_CAM_GAIN_RED_I", "red gain", static_cast<P::ePropertyType>(2),
                      KuVariant(static_cast<unsigned short>(16)), true, KuVariant(static_cast<short>(8)),
                      KuVariant(static_cast<unsigned char>(0)), KuVariant(static_cast<unsigned short>(63)),
                      KuVariant(true), P::PROPERTY_TYPE_KHWTRANSFER);
    // The type arrives as the number 2, which the test expects to mean PROPERTY_TYPE_INT. Each
    // limit comes in a different integer width and the step even as bool true; all are converted
    // to int, so the step reads back as 1.
    EXPECT_EQ(gain.getId(), 0x1020ul);
    // The stored name has the "PROPID_" prefix removed, and thrown messages use that stripped
    // form.
    EXPECT_STREQ(gain.getImpl(PROPERTY_ATTRIB_NAME).get<const char*>(), "CAM_GAIN_RED_I");
    EXPECT_STREQ(gain.getDescription(), "red gain");
    EXPECT_EQ(gain.getType(), P::PROPERTY_TYPE_INT);
    EXPECT_EQ(gain.getImpl(PROPERTY_ATTRIB_KUVARIANT_TYPE).get<KuVariantTypes::TypeId>(),
              KuVariantTypes::typeIdOf<int>());
    // The return type is kept apart from the value type; writes return a variant of KhwTransfer,
    // as the provider checks below show.
    EXPECT_EQ(gain.getReturnType(), P::PROPERTY_TYPE_KHWTRANSFER);
    EXPECT_EQ(gain.getImpl(PROPERTY_ATTRIB_KUVARIANT_RETURNTYPE).get<KuVariantTypes::TypeId>(),
              KuVariantTypes::typeIdOf<KhwTransfer>());
    // Checks the conversion for all five value attributes; streaming attrib names the one that
    // fails.
    for (uint32_t attrib : {PROPERTY_ATTRIB_VALUE, PROPERTY_ATTRIB_DEFAULT, PROPERTY_ATTRIB_MIN, PROPERTY_ATTRIB_MAX,
                            PROPERTY_ATTRIB_STEP})
        EXPECT_TRUE(gain.getImpl(attrib).isType<int>()) << attrib;
    EXPECT_EQ(gain.getImpl(PROPERTY_ATTRIB_DEFAULT).get<int>(), 8);
    EXPECT_EQ(gain.getImpl(PROPERTY_ATTRIB_MAX).get<int>(), 63);
    EXPECT_EQ(gain.getImpl(PROPERTY_ATTRIB_STEP).get<int>(), 1);
    // The masks an int run-time property reports. The assign test expects this read mask again
    // after init from an int property, and the read-only test expects a write mask different from
    // this one.
    EXPECT_EQ(gain.getReadMask(), 0x1F01FFu);
    EXPECT_EQ(gain.getWriteMask(), 0x30010u);

    // In a provider it works like any other property, text forms included.
    HookProvider provider;
    provider.addProperty(&gain);
    // The name given in lower case and without the prefix still finds the property.
    const KuPropertyReference reference = provider.getPropertyReference("cam_gain_red_i");
    EXPECT_EQ(reference.getId(), 0x1020ul);
    EXPECT_EQ(reference.printValue(), "16");
    // Scanning "42" through the reference stores it as int 42 using the property's scan rule.
    std::istringstream is("42");
    is >> reference;
    EXPECT_EQ(reference.get<int>(), 42);
    // A write inside 0..63 returns a variant of the declared return type, a KhwTransfer.
    EXPECT_TRUE(reference.set(63).isType<KhwTransfer>());
    // 64 is one above the maximum 63, so a plain set throws instead of clipping. The message names
    // the check and the stripped name.
    EXPECT_EQ(thrownText([&] { reference.set(64); }),
              "KuRtProperty::setAttribImpl value 64 is out of range (CAM_GAIN_RED_I)");
    // setClipped pulls 1000 down to the maximum 63 rather than throwing.
    reference.setClipped(1000);
    EXPECT_EQ(reference.get<int>(), 63);

    // No conversion exists from double to float: the conversion error passes through.
    EXPECT_EQ(thrownText([] {
                  // A double 1.0 given for a FLOAT property makes the constructor throw. rfind at
                  // position 0 checks only that the message starts with the conversion prefix,
                  // since the rest depends on the type names.
                  KuRtProperty(0x1001, "CAM_EXPOSURE_TIME_F", "", P::PROPERTY_TYPE_FLOAT, KuVariant(1.0), true,
                               KuVariant(), KuVariant(), KuVariant(), KuVariant(), P::PROPERTY_TYPE_ACTION);
              }).rfind("KuVariant: cannot convert ", 0),
              0u);
}

TEST(KuRtProperty, WritesKeepTheTypeAndRunTheHook)
{
    HookProvider provider;
    // A HookProvider records every set-hook call in provider.sets, alongside the Recorder's
    // notifications.
    KuRtProperty property = intProperty(KuVariant(5), KuVariant(5), KuVariant(0), KuVariant(10), KuVariant(0));
    provider.addProperty(&property);
    Recorder recorder(provider);

    // A narrower integer is converted on the way in.
    property.setImpl(PROPERTY_ATTRIB_VALUE, KuVariant(static_cast<short>(7)));
    EXPECT_TRUE(property.getImpl(PROPERTY_ATTRIB_VALUE).isType<int>());
    EXPECT_EQ(property.getValue().get<int>(), 7);
    // One write gives exactly one set-hook call, with previous 5 and changed true, and one
    // attribute notification carrying only the VALUE bit.
    ASSERT_EQ(provider.sets.size(), 1u);
    EXPECT_EQ(provider.sets[0].previous.get<int>(), 5);
    EXPECT_TRUE(provider.sets[0].changed);
    ASSERT_EQ(recorder.changes.size(), 1u);
    EXPECT_EQ(recorder.changes[0].bits, PROPERTY_ATTRIB_VALUE);

    EXPECT_EQ(thrownText([&] { property.setImpl(PROPERTY_ATTRIB_VALUE, KuVariant(11)); }),
              "KuRtProperty::setAttribImpl value 11 is out of range (CAM_HBLANK_DURATION_I)");
    // With the clip modifier the default is clipped too: -3 is raised to the minimum 0 instead of
    // throwing.
    property.setImpl(PROPERTY_ATTRIB_DEFAULT | PROPERTY_ATTRIB_CLIP_MODIFIER, KuVariant(-3));
    EXPECT_EQ(property.getImpl(PROPERTY_ATTRIB_DEFAULT).get<int>(), 0);
    // MIN is not in the write mask, so the base setImpl rejects it with its generic message.
    EXPECT_EQ(thrownText([&] { property.setImpl(PROPERTY_ATTRIB_MIN, KuVariant(1)); }),
              "KuBaseProperty::setImpl invalid or non-writeable attribute specified (CAM_HBLANK_DURATION_I)");

    recorder.clear();
    // The same description is written twice, once as const char* and once as std::string. Only one
    // notification results, so the second write counts as no change.
    property.setImpl(PROPERTY_ATTRIB_DESCRIPTION, KuVariant("blank"));
    property.setImpl(PROPERTY_ATTRIB_DESCRIPTION, KuVariant(std::string("blank")));
    // The expected record holds sender provider, id 0x1010, the DESCRIPTION bit and argument 0.
    EXPECT_EQ(recorder.changes, (std::vector<AttribChange>{{&provider, 0x1010, PROPERTY_ATTRIB_DESCRIPTION, 0}}));
}

TEST(KuRtProperty, ReadOnlyWriteOfTheSameValueStillRunsTheHook)
{
    HookProvider provider;
    KuRtProperty property = intProperty(KuVariant(5), KuVariant(5), KuVariant(0), KuVariant(10), KuVariant(0), false);
    provider.addProperty(&property);
    // Compare with 0x30010 for the writable gain property: the read-only property reports a
    // different write mask.
    EXPECT_EQ(property.getWriteMask(), 0x20010u);

    // Writing the value the property already has is accepted even though the property is
    // read-only, and the set hook still runs, with changed false.
    property.setImpl(PROPERTY_ATTRIB_VALUE, KuVariant(5));
    ASSERT_EQ(provider.sets.size(), 1u);
    EXPECT_FALSE(provider.sets[0].changed);

    // A different value throws before the hook runs, so provider.sets stays at one entry.
    EXPECT_EQ(thrownText([&] { property.setImpl(PROPERTY_ATTRIB_VALUE, KuVariant(6)); }),
              "KuRtProperty::setAttribImpl property is read-only (CAM_HBLANK_DURATION_I)");
    EXPECT_EQ(provider.sets.size(), 1u);
    // The default stays writable.
    property.setImpl(PROPERTY_ATTRIB_DEFAULT, KuVariant(6));
    EXPECT_EQ(property.getImpl(PROPERTY_ATTRIB_DEFAULT).get<int>(), 6);
}

TEST(KuRtProperty, ActionsRunTheHookEveryTimeAndStoreNothing)
{
    HookProvider provider;
    // An ACTION property holds no value: value and limits are empty, and each write only triggers
    // the hook, whose result is a KhwTransfer.
    KuRtProperty trigger(0x2190, "PROPID_BQT4RU_BUTTON_E", "button", P::PROPERTY_TYPE_ACTION, KuVariant(), true,
                         KuVariant(), KuVariant(), KuVariant(), KuVariant(), P::PROPERTY_TYPE_KHWTRANSFER);
    provider.addProperty(&trigger);
    // This action read mask is the one the assign test expects once a property becomes an action.
    EXPECT_EQ(trigger.getReadMask(), 0x1FFu);
    EXPECT_EQ(trigger.getImpl(PROPERTY_ATTRIB_KUVARIANT_TYPE).get<KuVariantTypes::TypeId>(),
              KuVariantTypes::typeIdOf<KuEmpty>());

    // Two identical empty writes both run the hook and both report changed true, since an action
    // has no value to compare.
    for (int i = 0; i < 2; ++i) {
        const KuVariant result = trigger.setImpl(PROPERTY_ATTRIB_VALUE, KuVariant());
        EXPECT_TRUE(result.isType<KhwTransfer>());
    }
    ASSERT_EQ(provider.sets.size(), 2u);
    EXPECT_TRUE(provider.sets[0].changed && provider.sets[1].changed);
    // The previous value handed to the hook is empty.
    EXPECT_TRUE(provider.sets[0].previous.isEmpty());
    // VALUE is not readable for an action, so reading it throws from the base class.
    EXPECT_EQ(thrownText([&] { trigger.getImpl(PROPERTY_ATTRIB_VALUE); }),
              "KuBaseProperty::getImpl invalid or non-readable attribute specified (BQT4RU_BUTTON_E)");
    // Formatting, scanning, clipping and checking all need a value, so each throws the same "not
    // supported" form.
    EXPECT_EQ(thrownText([&] { trigger.printValueImpl(KuVariant()); }),
              "KuRtProperty::printValueImpl: not supported for this property type (BQT4RU_BUTTON_E)");
    std::istringstream is("x");
    EXPECT_EQ(thrownText([&] { trigger.scanImpl(is); }),
              "KuRtProperty::scanImpl: not supported for this property type (BQT4RU_BUTTON_E)");
    KuVariant value;
    EXPECT_EQ(thrownText([&] { trigger.clipValueImpl(value); }),
              "KuRtProperty::clipValueImpl: not supported for this property type (BQT4RU_BUTTON_E)");
    EXPECT_EQ(thrownText([&] { trigger.checkValueImpl(value); }),
              "KuRtProperty::checkValueImpl: not supported for this property type (BQT4RU_BUTTON_E)");

    // A non-writable action cannot be triggered at all; the write throws "action is not available"
    // rather than "read-only".
    KuRtProperty locked(0x2191, "BQT4RU_BUTTON_LONG_CLICK_THRESHOLD_F", "", P::PROPERTY_TYPE_ACTION, KuVariant(),
                        false, KuVariant(), KuVariant(), KuVariant(), KuVariant(), P::PROPERTY_TYPE_ACTION);
    EXPECT_EQ(thrownText([&] { locked.setImpl(PROPERTY_ATTRIB_VALUE, KuVariant()); }),
              "KuRtProperty::setAttribImpl action is not available (BQT4RU_BUTTON_LONG_CLICK_THRESHOLD_F)");
}

TEST(KuRtProperty, AssignAnnouncesExactlyTheChangedAttributes)
{
    // A plain provider without hooks; only attribute notifications are checked here.
    KuPropertyProvider provider;
    KuRtProperty property = intProperty(KuVariant(5), KuVariant(5), KuVariant(0), KuVariant(10), KuVariant(1));
    provider.addProperty(&property);
    Recorder recorder(provider);
    // Assigns all fields at once and returns the OR of every announced bit. The EXPECT_LE allows
    // at most one notification per assign, so all changes of one assign must arrive together.
    auto assign = [&](uint32_t id, const std::string& name, const std::string& description, P::ePropertyType type,
                      const KuVariant& value, bool writable, const KuVariant& defaultValue, const KuVariant& min,
                      const KuVariant& max, const KuVariant& step, P::ePropertyType returnType) {
        recorder.clear();
        property.assign(id, name, description, type, value, writable, defaultValue, min, max, step, returnType);
        uint32_t bits = 0;
        for (const AttribChange& change : recorder.changes)
            bits |= change.bits;
        EXPECT_LE(recorder.changes.size(), 1u);
        return bits;
    };
    const KuVariant none;
    const P::ePropertyType INT = P::PROPERTY_TYPE_INT;
    const P::ePropertyType ACTION = P::PROPERTY_TYPE_ACTION;

    // The same again (the name with or without its prefix): nothing.
    EXPECT_EQ(assign(0x1010, "CAM_HBLANK_DURATION_I", "horizontal blank", INT, KuVariant(5), true, KuVariant(5),
                     KuVariant(0), KuVariant(10), KuVariant(1), ACTION),
              0u);
    // Only the description differs; the prefixed name again counts as unchanged.
    EXPECT_EQ(assign(0x1010, "PROPID_CAM_HBLANK_DURATION_I", "new text", INT, KuVariant(5), true, KuVariant(5),
                     KuVariant(0), KuVariant(10), KuVariant(1), ACTION),
              uint32_t(PROPERTY_ATTRIB_DESCRIPTION));
    // A changed maximum and writability; the return type alone is not announced.
    EXPECT_EQ(assign(0x1010, "CAM_HBLANK_DURATION_I", "new text", INT, KuVariant(5), false, KuVariant(5), KuVariant(0),
                     KuVariant(20), KuVariant(1), P::PROPERTY_TYPE_KHWTRANSFER),
              uint32_t(PROPERTY_ATTRIB_MAX | PROPERTY_ATTRIB_WRITEMASK));
    EXPECT_EQ(property.getReturnType(), P::PROPERTY_TYPE_KHWTRANSFER);
    // Empty limits follow the value: a new value moves default, minimum and maximum too.
    EXPECT_EQ(assign(0x1010, "CAM_HBLANK_DURATION_I", "new text", INT, KuVariant(6), false, none, none, none,
                     KuVariant(1), P::PROPERTY_TYPE_KHWTRANSFER),
              uint32_t(PROPERTY_ATTRIB_VALUE | PROPERTY_ATTRIB_DEFAULT | PROPERTY_ATTRIB_MIN | PROPERTY_ATTRIB_MAX));
    // A new type: TYPE and KUVARIANT_TYPE together with every value attribute that differs.
    EXPECT_EQ(assign(0x1010, "CAM_HBLANK_DURATION_I", "new text", P::PROPERTY_TYPE_BOOL, KuVariant(true), false,
                     KuVariant(true), KuVariant(false), KuVariant(true), KuVariant(false), P::PROPERTY_TYPE_KHWTRANSFER),
              uint32_t(PROPERTY_ATTRIB_TYPE | PROPERTY_ATTRIB_KUVARIANT_TYPE | PROPERTY_ATTRIB_VALUE |
                       PROPERTY_ATTRIB_DEFAULT | PROPERTY_ATTRIB_MIN | PROPERTY_ATTRIB_MAX | PROPERTY_ATTRIB_STEP));
    EXPECT_TRUE(property.getValue().isType<bool>());
    // Becoming an action drops the value attributes from what can be read and announced.
    // (The write mask still holds DEFAULT, so that bit may pass.)
    const uint32_t toAction = assign(0x1010, "CAM_HBLANK_DURATION_I", "new text", ACTION, none, false, none, none,
                                     none, none, P::PROPERTY_TYPE_KHWTRANSFER);
    EXPECT_EQ(toAction & ~uint32_t(PROPERTY_ATTRIB_DEFAULT), uint32_t(PROPERTY_ATTRIB_TYPE | PROPERTY_ATTRIB_KUVARIANT_TYPE));
    EXPECT_EQ(property.getReadMask(), 0x1FFu);

    // init takes over another property's fields the same way.
    recorder.clear();
    const KuRtProperty other = intProperty(KuVariant(5), KuVariant(5), KuVariant(0), KuVariant(10), KuVariant(1));
    // init sends one notification with everything that differs from the action state: both type
    // bits, the description ("new text" back to "horizontal blank"), all value attributes and
    // writability. The return type goes from KHWTRANSFER to ACTION without a bit, as with assign.
    property.init(other);
    ASSERT_EQ(recorder.changes.size(), 1u);
    EXPECT_EQ(recorder.changes[0].bits, PROPERTY_ATTRIB_TYPE | PROPERTY_ATTRIB_KUVARIANT_TYPE |
                                            PROPERTY_ATTRIB_DESCRIPTION | PROPERTY_ATTRIB_VALUE |
                                            PROPERTY_ATTRIB_DEFAULT | PROPERTY_ATTRIB_MIN | PROPERTY_ATTRIB_MAX |
                                            PROPERTY_ATTRIB_STEP | PROPERTY_ATTRIB_WRITEMASK);
    EXPECT_EQ(property.getValue().get<int>(), 5);
    // Back to the read mask the gain property reported as an int.
    EXPECT_EQ(property.getReadMask(), 0x1F01FFu);
}

TEST(KuRtProperty, EveryValueTypeUsesItsTypedRules)
{
    KuPropertyProvider provider;
    // A size property with value 8x8, an empty default, minimum 8x8, maximum 640x480 and step 8 by
    // 2.
    KuRtProperty size(0x3310, "PLUGIN_IMAGE_ANALYSIS_REFERENCE_PATTERN_SIZE_I", "", P::PROPERTY_TYPE_KUSIZE_INT,
                      KuVariant(KuSize<int>(8, 8)), true, KuVariant(), KuVariant(KuSize<int>(8, 8)),
                      KuVariant(KuSize<int>(640, 480)), KuVariant(KuSize<int>(8, 2)), P::PROPERTY_TYPE_ACTION);
    // The string limits are "0" and "3"; the clip check below expects text to be cut to three
    // characters.
    KuRtProperty text(0x7008, "DEFAULT_DATA_PATH_S", "", P::PROPERTY_TYPE_STRING, KuVariant("x"), true, KuVariant(),
                      KuVariant("0"), KuVariant("3"), KuVariant(), P::PROPERTY_TYPE_ACTION);
    KuRtProperty flag(0x7000, "STAY_ON_TOP_B", "", P::PROPERTY_TYPE_BOOL, KuVariant(true), true, KuVariant(),
                      KuVariant(false), KuVariant(true), KuVariant(), P::PROPERTY_TYPE_ACTION);
    provider.addProperty(&size);
    provider.addProperty(&text);
    provider.addProperty(&flag);

    const KuPropertyReference sizeRef = provider.getPropertyReference(0x3310u);
    // 100x51 lies inside the range but off the step grid counted from the minimum: 100-8=92 is not
    // a multiple of 8, and 51-8=43 is not a multiple of 2.
    EXPECT_FALSE(sizeRef.checkValue(KuSize<int>(100, 51)));
    // Clipping rounds each side down onto the grid: 8+11*8=96 and 8+21*2=50.
    EXPECT_EQ(sizeRef.clipValue(KuSize<int>(100, 51)), KuSize<int>(96, 50));
    EXPECT_EQ(sizeRef.printValue(), "[8,8]");

    const KuPropertyReference textRef = provider.getPropertyReference(0x7008u);
    EXPECT_TRUE(textRef.get<std::string>() == "x");
    // Strings print inside double quotes.
    EXPECT_EQ(textRef.printValue(), "\"x\"");
    EXPECT_EQ(textRef.clipValue(std::string("abcdef")), "abc");
    // The stream holds a quoted text with an escaped quote inside; scanning removes the outer
    // quotes and the escape, which stores a"b.
    std::istringstream is("\"a\\\"b\"");
    is >> textRef;
    EXPECT_EQ(textRef.get<std::string>(), "a\"b");

    const KuPropertyReference flagRef = provider.getPropertyReference(0x7000u);
    EXPECT_EQ(flagRef.printValue(), "true");
    // Bool scanning is case sensitive: "TRUE" is a syntax error from the typed scan.
    std::istringstream no("TRUE");
    EXPECT_EQ(thrownText([&] { flagRef.scan(no); }), "KuBaseProperty::scanImplTyped failed: syntax error (STAY_ON_TOP_B)");

    // A run-time property of an unknown type has no rules.
    KuRtProperty unknown(0x7100, "UNKNOWN", "", P::PROPERTY_TYPE_UNKNOWN, KuVariant(), true, KuVariant(), KuVariant(),
                         KuVariant(), KuVariant(), P::PROPERTY_TYPE_ACTION);
    // An unknown type has no typed rules, so even checking an empty value throws "not supported".
    EXPECT_EQ(thrownText([&] { unknown.checkValueImpl(KuVariant()); }),
              "KuRtProperty::checkValueImpl: not supported for this property type (UNKNOWN)");
    // zeroValue needs a variant type for the property type; KIPCOLOR has none, so the type
    // translation throws.
    EXPECT_EQ(thrownText([] { KuRtProperty::zeroValue(P::PROPERTY_TYPE_KIPCOLOR); }),
              "KuBaseProperty::translateToKuVariantTypeId failed: unknown type");
}

TEST(KuRtProperty, LeavesItsProviderWhenDestroyed)
{
    KuPropertyProvider provider;
    Recorder recorder(provider);
    {
        // Created in an inner scope so that its destructor runs before the checks after the block.
        KuRtProperty property = intProperty(KuVariant(1), KuVariant(), KuVariant(), KuVariant(), KuVariant());
        provider.addProperty(&property);
        EXPECT_TRUE(provider.hasProperty(0x1010));
        EXPECT_TRUE(provider.getPropertyReference("cam_hblank_duration_i").isValid());
        // A copy belongs to no provider.
        KuRtProperty copy(property);
        EXPECT_EQ(copy.getParentProvider(), nullptr);
        EXPECT_EQ(copy.getValue().get<int>(), 1);
    }
    // After destruction the provider finds it neither by id nor by name and holds no properties.
    EXPECT_FALSE(provider.hasProperty(0x1010));
    EXPECT_FALSE(provider.getPropertyReference("cam_hblank_duration_i").isValid());
    EXPECT_EQ(provider.getPropertyCount(), 0u);
    // Exactly two set changes: one when the property was added and one when its destruction
    // removed it. The copy was never added and contributes none.
    EXPECT_EQ(recorder.setChanges, 2);
}

} // namespace
