/*
 * Tests the property base, which answers attribute reads and writes from a list of attribute
 * objects. The READMASK and WRITEMASK answers are the OR of the objects' masks. Errors name the
 * property. The tests also cover extra attribute objects shared by several properties and attached
 * or detached at run time, and the provider's get and set hooks around a value write, including
 * their order, re-entry and exceptions. Parent and provider changes, and the name tables of
 * property types and attribute words, are checked as well.
 */
#include "foundation/properties/kubaseproperty.h"
#include "foundation/properties/kubasepropertyimpl.h"
#include "foundation/properties/kupropertyattribwithcallbacks.h"
#include "foundation/properties/kupropertyprovider.h"
#include "foundation/properties/kupublicpropertyprovider.h"
#include "foundation/properties/kxpropertyerror.h"

#include "testproperties.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace proptest;

namespace {

// Only the identity: answers ID, NAME, DESCRIPTION.
class IdentityOnly : public KuBasePropertyImpl
{
public:
    // Answers only what KuBasePropertyImpl answers, so every other attribute read or write has no
    // object to take it.
    IdentityOnly(uint32_t id, const char* name) : KuBasePropertyImpl(id, name, "identity") {}
};

// No identity at all: the type part alone.
class Nameless : public TypePart<int>
{
};

// A provider that records its hooks and can run code inside them.
class HookedProvider : public KuPropertyProvider
{
public:
    // Records the id, the previous value as text and whether the write counted as a change. It
    // keeps the result pointer so a test can match it against the announced argument, then runs
    // onSet, which may fill the result or throw.
    void onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result) override
    {
        log.push_back("set " + std::to_string(id) + " prev=" + previous.toString() + (changed ? " changed" : " same"));
        lastResult = result;
        if (onSet)
            onSet(result);
    }
    // Logs before running onGet, so a throwing hook still leaves its entry in the log.
    void onPropertyGet(uint32_t id) override
    {
        log.push_back("get " + std::to_string(id));
        if (onGet)
            onGet();
    }

    std::vector<std::string> log;
    // Points at the result of the write in progress; after the write returns, the tests only
    // compare it as an address.
    KuVariant* lastResult = nullptr;
    std::function<void(KuVariant*)> onSet;
    std::function<void()> onGet;
};

} // namespace

// Worked numbers: identity 0x79 | type part 0x1A6 | store 0xF0060 gives 0xF01FF. The two WRITEMASK
// answers differ only in the 0x10000 (VALUE) bit, and that bit agrees with isWritable.
TEST(KuBaseProperty, MasksAreTheOrOfTheAttributeObjectsAndAlwaysHoldTheMaskBits)
{
    // 0x3002 is 12290 in decimal, the id that appears in the hook logs further down.
    IntProperty writable(0x3002, "PROPID_GRAB_HOST_RINGBUFFER_SIZE_I", 5, 0, 10, true);
    IntProperty readOnly(0x3005, "PROPID_GRAB_HOST_RINGBUFFER_IMAGES_READY_I", 5, 0, 10, false);
    // identity 0x79 | type part 0x1A6 | store 0xF0060
    EXPECT_EQ(writable.getImpl(PROPERTY_ATTRIB_READMASK).get<int>(), 0xF01FF);
    EXPECT_EQ(writable.getImpl(PROPERTY_ATTRIB_WRITEMASK).get<int>(), 0x30010);
    EXPECT_EQ(readOnly.getImpl(PROPERTY_ATTRIB_WRITEMASK).get<int>(), 0x20010);
    EXPECT_TRUE(writable.isWritable());
    EXPECT_FALSE(readOnly.isWritable());

    // An object that names no mask bits still leaves READMASK and WRITEMASK readable.
    Nameless nameless;
    // 0x1A6 | 0x60 is 0x1E6: the type part's own READMASK plus the two mask bits, which are
    // present even though no object answers for identity or value.
    EXPECT_EQ(nameless.getImpl(PROPERTY_ATTRIB_READMASK).get<int>(), 0x1A6 | 0x60);
    EXPECT_EQ(nameless.getImpl(PROPERTY_ATTRIB_WRITEMASK).get<int>(), 0);

    // READMASK combined with another bit answers the mask, not the other attribute.
    EXPECT_EQ(writable.getImpl(PROPERTY_ATTRIB_READMASK | PROPERTY_ATTRIB_VALUE).get<int>(), 0xF01FF);
    EXPECT_EQ(writable.getImpl(PROPERTY_ATTRIB_WRITEMASK | PROPERTY_ATTRIB_VALUE).get<int>(), 0x30010);
}

// A read goes to the attribute objects in turn, so identity, type and stored value each come from
// whichever object answers that word.
TEST(KuBaseProperty, TheFirstObjectThatAnswersWins)
{
    IntProperty property(0x1010, "PROPID_CAM_HBLANK_DURATION_I", 7, 0, 100, true, "blanking");
    EXPECT_EQ(property.getId(), 0x1010ul);
    EXPECT_EQ(property.getType(), KuBaseProperty::PROPERTY_TYPE_INT);
    // ACTION is the property type whose variant type is KuEmpty (see the table in
    // TypeNamesAndVariantTypes), so value writes of this property yield nothing.
    EXPECT_EQ(property.getReturnType(), KuBaseProperty::PROPERTY_TYPE_ACTION);
    EXPECT_STREQ(property.getDescription(), "blanking");
    // The leading "PROPID_" of the constructor's name is dropped.
    EXPECT_STREQ(property.getNameOrUnknown(), "CAM_HBLANK_DURATION_I");
    EXPECT_EQ(property.getImpl(PROPERTY_ATTRIB_VALUE).get<int>(), 7);
    EXPECT_EQ(property.getImpl(PROPERTY_ATTRIB_MAX).get<int>(), 100);
    std::ostringstream text;
    property.printValueTo(text);
    EXPECT_EQ(text.str(), "7");
}

// Reads and writes that no attribute object takes throw KxPropertyError, whose text ends with the
// property's NAME.
TEST(KuBaseProperty, UnansweredReadsAndWrites)
{
    Nameless nameless;
    // A raw NAME read of a property with no identity object answers "<unnamed>", whereas
    // getNameOrUnknown falls back to "<unknown>".
    EXPECT_STREQ(nameless.getImpl(PROPERTY_ATTRIB_NAME).get<const char*>(), "<unnamed>");
    EXPECT_STREQ(nameless.getNameOrUnknown(), "<unknown>");
    EXPECT_EQ(thrownText([&] { nameless.getImpl(PROPERTY_ATTRIB_VALUE); }),
              "KuBaseProperty::getImpl invalid or non-readable attribute specified (<unnamed>)");

    IdentityOnly identity(0x7000, "PROPID_STAY_ON_TOP_B");
    EXPECT_EQ(thrownText([&] { identity.getImpl(PROPERTY_ATTRIB_MIN); }),
              "KuBaseProperty::getImpl invalid or non-readable attribute specified (STAY_ON_TOP_B)");
    EXPECT_EQ(thrownText([&] { identity.setImpl(PROPERTY_ATTRIB_MIN, KuVariant(1)); }),
              "KuBaseProperty::setImpl invalid or non-writeable attribute specified (STAY_ON_TOP_B)");
    // DEBUG is not answered by the identity object either, so it fails like any unknown word.
    EXPECT_EQ(thrownText([&] { identity.getImpl(PROPERTY_ATTRIB_DEBUG); }),
              "KuBaseProperty::getImpl invalid or non-readable attribute specified (STAY_ON_TOP_B)");
}

// The base hooks, reached through a KuBaseProperty reference, accept nothing, leave the value
// untouched, print an empty string and scan an empty variant even when input is waiting.
TEST(KuBaseProperty, TheDefaultHooksRefuseAndPrintNothing)
{
    Nameless nameless;
    KuBaseProperty& base = nameless;
    KuVariant value(5);
    EXPECT_FALSE(base.checkValueImpl(value));
    base.clipValueImpl(value);
    EXPECT_EQ(value.get<int>(), 5);
    EXPECT_EQ(base.printValueImpl(value), "");
    std::istringstream in("12");
    EXPECT_TRUE(base.scanImpl(in).isEmpty());
}

// The error text gets " (NAME)" only when a property is passed; a nameless property still
// contributes "<unnamed>".
TEST(KxPropertyError, TextWithAndWithoutProperty)
{
    IdentityOnly identity(0x7001, "PROPID_ASK_FILENAMES_B");
    EXPECT_STREQ(KxPropertyError("Class::method failed", &identity).what(), "Class::method failed (ASK_FILENAMES_B)");
    EXPECT_STREQ(KxPropertyError("Class::method failed").what(), "Class::method failed");
    Nameless nameless;
    EXPECT_STREQ(KxPropertyError("m", &nameless).what(), "m (<unnamed>)");
    // The const reference keeps the temporary alive; the dynamic_cast shows the object is still a
    // KxPropertyError when held as a KxBase.
    const KxBase& asBase = KxPropertyError("x");
    EXPECT_NE(dynamic_cast<const KxPropertyError*>(&asBase), nullptr);
}

// Prefix removal is case-sensitive: "propid_x" keeps its name. The identity object reads 0x79 and
// writes only 0x10, which is DESCRIPTION.
TEST(KuBasePropertyImpl, NameDescriptionAndTheirWrites)
{
    KuBasePropertyImpl prefixed(0x7000, "PROPID_STAY_ON_TOP_B", "stay");
    KuBasePropertyImpl plain(0x7001, "ASK_FILENAMES_B", "ask");
    KuBasePropertyImpl lower(0x7002, "propid_x", "");
    EXPECT_STREQ(prefixed.getImpl(PROPERTY_ATTRIB_NAME).get<const char*>(), "STAY_ON_TOP_B");
    EXPECT_STREQ(plain.getImpl(PROPERTY_ATTRIB_NAME).get<const char*>(), "ASK_FILENAMES_B");
    EXPECT_STREQ(lower.getImpl(PROPERTY_ATTRIB_NAME).get<const char*>(), "propid_x");
    EXPECT_EQ(prefixed.getImpl(PROPERTY_ATTRIB_READMASK).get<int>(), 0x79);
    EXPECT_EQ(prefixed.getImpl(PROPERTY_ATTRIB_WRITEMASK).get<int>(), 0x10);

    KuPropertyProvider provider;
    provider.addProperty(&prefixed);
    // The recorder is attached after addProperty, so only the description writes below reach it.
    Recorder recorder(provider);
    prefixed.setImpl(PROPERTY_ATTRIB_DESCRIPTION, KuVariant("always on top"));
    EXPECT_STREQ(prefixed.getDescription(), "always on top");
    // The same text given as std::string counts as unchanged after the const char* write, so the
    // texts are compared, not the variant forms.
    prefixed.setImpl(PROPERTY_ATTRIB_DESCRIPTION, KuVariant(std::string("always on top")));
    ASSERT_EQ(recorder.changes.size(), 1u); // the unchanged text is not announced again
    EXPECT_EQ(recorder.changes[0], (AttribChange{&provider, 0x7000, PROPERTY_ATTRIB_DESCRIPTION, 0}));
    // Anything but DESCRIPTION is left to other objects: with none, the write fails.
    EXPECT_THROW(prefixed.setImpl(PROPERTY_ATTRIB_ID, KuVariant(1ul)), KxPropertyError);
}

// One extra attribute object can sit in the lists of several properties; each of its changes is
// announced through every list it is in.
TEST(KuPropertyAttrib, AttachingAndDetachingAnExtraAttributeIsAnnounced)
{
    KuPropertyProvider provider;
    IntProperty gain(0x1023, "PROPID_CAM_GAIN_MONOCHROME_I", 10, 0, 63, true);
    IntProperty offset(0x1026, "PROPID_CAM_OFFSET_RED_I", 1, 0, 63, true);
    provider.addProperty(&gain);
    provider.addProperty(&offset);
    Recorder recorder(provider);
    {
        // The extra ACTUAL attribute starts at 12 and is writable, so it adds its bit to both
        // READMASK and WRITEMASK.
        KuPropertyAttrib<PROPERTY_ATTRIB_ACTUAL, int> actual(12, true);
        gain.addAttrib(&actual);
        offset.addAttrib(&actual);
        // Attaching announces the object's READMASK answer only.
        ASSERT_EQ(recorder.changes.size(), 2u);
        // The announced bits are ACTUAL plus the mask bits 0x60, with argument 0.
        EXPECT_EQ(recorder.changes[0], (AttribChange{&provider, 0x1023, PROPERTY_ATTRIB_ACTUAL | 0x60, 0}));
        EXPECT_EQ(recorder.changes[1], (AttribChange{&provider, 0x1026, PROPERTY_ATTRIB_ACTUAL | 0x60, 0}));
        EXPECT_EQ(gain.getImpl(PROPERTY_ATTRIB_ACTUAL).get<int>(), 12);
        EXPECT_EQ(static_cast<uint32_t>(gain.getImpl(PROPERTY_ATTRIB_READMASK).get<int>()), 0xF01FFu | PROPERTY_ATTRIB_ACTUAL);
        EXPECT_EQ(static_cast<uint32_t>(gain.getImpl(PROPERTY_ATTRIB_WRITEMASK).get<int>()), 0x30010u | PROPERTY_ATTRIB_ACTUAL);

        // A new value is announced through every list; the same value only calls back.
        recorder.clear();
        // The first write of 13 announces once per list, giving two changes; the repeated 13 adds
        // none.
        actual.setValue(13);
        actual.setValue(13);
        ASSERT_EQ(recorder.changes.size(), 2u);
        EXPECT_EQ(recorder.changes[0].bits, PROPERTY_ATTRIB_ACTUAL);
        EXPECT_EQ(offset.getImpl(PROPERTY_ATTRIB_ACTUAL).get<int>(), 13);

        // Writable: a write through the property reaches the extra object.
        recorder.clear();
        // A write through gain also changes what offset reads, and it is announced through both
        // lists, giving two changes.
        gain.setImpl(PROPERTY_ATTRIB_ACTUAL, KuVariant(20));
        EXPECT_EQ(actual.getValue(), 20);
        EXPECT_EQ(recorder.changes.size(), 2u);
        // Cleared before the scope ends, so only the announcements of the destructor are counted
        // below.
        recorder.clear();
    }
    // Destroying it detaches it from both, announcing READMASK and WRITEMASK (in the order of its
    // set of lists, which is no order of attaching).
    ASSERT_EQ(recorder.changes.size(), 2u);
    // The destructor's order over its lists is not fixed, so the test finds out which property
    // came first.
    const bool gainFirst = recorder.changes[0].id == 0x1023;
    EXPECT_EQ(recorder.changes[gainFirst ? 0 : 1], (AttribChange{&provider, 0x1023, 0x60, 0}));
    EXPECT_EQ(recorder.changes[gainFirst ? 1 : 0], (AttribChange{&provider, 0x1026, 0x60, 0}));
    EXPECT_EQ(gain.getImpl(PROPERTY_ATTRIB_READMASK).get<int>(), 0xF01FF);
    EXPECT_THROW(gain.getImpl(PROPERTY_ATTRIB_ACTUAL), KxPropertyError);
}

TEST(KuPropertyAttrib, ReadOnlyExtraAttributeRefusesWritesAndCallsItsOwnerBack)
{
    // Collects every value and sender that the read-only attribute reports through its callback.
    struct Owner : KuCallbackSink<KuPropertyAttribSetCallback>
    {
        KuEmpty onCallback(const KuPropertyAttribSetCallback& record) override
        {
            values.push_back(record.value.get<float>());
            senders.push_back(record.sender);
            return KuEmpty();
        }
        std::vector<float> values;
        std::vector<KuPropertyAttribWithCallbacks*> senders;
    } owner;

    FloatProperty exposure(0x1001, "PROPID_CAM_EXPOSURE_TIME_F", 10.0f, 0.0f, 100.0f, true);
    KuPropertyAttribActualFloat actual(9.5f);
    actual.connect(&owner);
    exposure.addAttrib(&actual);
    // Not writable: only READMASK joins the masks, and a write is not taken.
    EXPECT_EQ(static_cast<uint32_t>(exposure.getImpl(PROPERTY_ATTRIB_WRITEMASK).get<int>()), 0x30010u);
    EXPECT_THROW(exposure.setImpl(PROPERTY_ATTRIB_ACTUAL, KuVariant(1.0f)), KxPropertyError);
    actual.setValue(9.75f);
    actual.setValue(9.75f);
    // Unlike list announcements, the callback fires for the repeated 9.75 too.
    EXPECT_EQ(owner.values, (std::vector<float>{9.75f, 9.75f}));
    EXPECT_EQ(owner.senders[0], &actual);
    EXPECT_FLOAT_EQ(exposure.getImpl(PROPERTY_ATTRIB_ACTUAL).get<float>(), 9.75f);
    // Explicit detaching announces what the caller names and lets the object go.
    exposure.removeAttrib(&actual, PROPERTY_ATTRIB_READMASK);
    EXPECT_THROW(exposure.getImpl(PROPERTY_ATTRIB_ACTUAL), KxPropertyError);
    actual.setValue(1.0f); // reaches no list any more
}

// The selector outlives the property. The property's destructor unlinks it, so the later setValue
// and the selector's own destructor reach no freed list.
TEST(KuPropertyAttrib, APropertyDyingBeforeItsExtraAttributeIsForgotten)
{
    KuPropertyAttribSelector selector(0x3090ul);
    {
        IntProperty property(0x1001, "PROPID_X_I", 0, 0, 1);
        property.addAttrib(&selector);
        // The selector answers SELECTOR with its unsigned long value.
        EXPECT_EQ(property.getImpl(PROPERTY_ATTRIB_SELECTOR).get<unsigned long>(), 0x3090ul);
    }
    // The dead list was told; setting and destroying the selector touch nothing of it (ASan).
    selector.setValue(0x3091ul);
}

// A value write first runs the get hook and then the set hook with the value held before the
// write.
TEST(KuBaseProperty, HooksOnAWriteRunGetThenSetWithThePreviousValue)
{
    HookedProvider provider;
    IntProperty property(0x3002, "PROPID_GRAB_HOST_RINGBUFFER_SIZE_I", 4, 0, 16);
    provider.addProperty(&property);
    Recorder recorder(provider);

    const KuVariant result = property.setImpl(PROPERTY_ATTRIB_VALUE, KuVariant(8));
    // 12290 is the id 0x3002; prev=4 is the value the property was constructed with.
    EXPECT_EQ(provider.log, (std::vector<std::string>{"get 12290", "set 12290 prev=4 changed"}));
    ASSERT_EQ(recorder.changes.size(), 1u);
    EXPECT_EQ(recorder.changes[0].bits, PROPERTY_ATTRIB_VALUE);
    // The announcement carries the address of the write's result, as a pointer-sized word.
    EXPECT_EQ(recorder.changes[0].arg, reinterpret_cast<uintptr_t>(provider.lastResult));
    EXPECT_NE(recorder.changes[0].arg, 0u);

    // The same value again: the hook hears "not changed", nothing is announced.
    provider.log.clear();
    recorder.clear();
    property.setImpl(PROPERTY_ATTRIB_VALUE, KuVariant(8));
    EXPECT_EQ(provider.log, (std::vector<std::string>{"get 12290", "set 12290 prev=8 same"}));
    EXPECT_TRUE(recorder.changes.empty());

    // The reset modifier counts the same value as a change.
    provider.log.clear();
    // With the reset modifier, a write of the unchanged 8 reaches the set hook as "changed" and is
    // announced.
    property.setImpl(PROPERTY_ATTRIB_RESET_VALUE, KuVariant(8));
    EXPECT_EQ(provider.log.back(), "set 12290 prev=8 changed");
    EXPECT_EQ(recorder.changes.size(), 1u);
}

// The set hook writes into the result, and setImpl returns that result to the caller.
TEST(KuBaseProperty, TheSetHookFillsTheResultOfTheWrite)
{
    HookedProvider provider;
    IntProperty property(0x1010, "PROPID_CAM_HBLANK_DURATION_I", 4, 0, 16);
    provider.addProperty(&property);
    provider.onSet = [](KuVariant* result) { *result = KuVariant(std::string("transfer")); };
    EXPECT_EQ(property.setImpl(PROPERTY_ATTRIB_VALUE, KuVariant(5)).get<std::string>(), "transfer");
}

// A getImpl of VALUE made inside the get hook reads the stored value without running the hook
// again, so the log holds one entry.
TEST(KuBaseProperty, AReadInsideTheGetHookDoesNotCallItAgain)
{
    HookedProvider provider;
    IntProperty property(0x3005, "PROPID_GRAB_HOST_RINGBUFFER_IMAGES_READY_I", 3, 0, 16);
    provider.addProperty(&property);
    int innerValue = -1;
    provider.onGet = [&] { innerValue = property.getImpl(PROPERTY_ATTRIB_VALUE).get<int>(); };
    EXPECT_EQ(property.getImpl(PROPERTY_ATTRIB_VALUE).get<int>(), 3);
    EXPECT_EQ(innerValue, 3);
    EXPECT_EQ(provider.log, (std::vector<std::string>{"get 12293"}));

    // A throwing hook passes its exception on and leaves the hook armed for the next read.
    provider.log.clear();
    provider.onGet = [] { throw std::runtime_error("hook failed"); };
    // The exception passes through getImpl and does not leave the guard set: the next read logs
    // "get 12293" again.
    EXPECT_THROW(property.getImpl(PROPERTY_ATTRIB_VALUE), std::runtime_error);
    provider.onGet = nullptr;
    property.getImpl(PROPERTY_ATTRIB_VALUE);
    EXPECT_EQ(provider.log, (std::vector<std::string>{"get 12293", "get 12293"}));
}

// The value is stored before the set hook runs, so a hook that throws leaves the new 9 in place.
TEST(KuBaseProperty, AnExceptionOfTheSetHookReachesTheWriterAndTheValueStays)
{
    HookedProvider provider;
    IntProperty property(0x3002, "PROPID_GRAB_HOST_RINGBUFFER_SIZE_I", 4, 0, 16);
    provider.addProperty(&property);
    provider.onSet = [](KuVariant*) { throw std::runtime_error("device gone"); };
    EXPECT_THROW(property.setImpl(PROPERTY_ATTRIB_VALUE, KuVariant(9)), std::runtime_error);
    EXPECT_EQ(property.stored(), 9);
}

// Setting a new parent provider takes the property out of the old provider's list.
TEST(KuBaseProperty, ChangingTheParentProviderRemovesItFromThePreviousOne)
{
    KuPropertyProvider first;
    KuPropertyProvider second;
    IntProperty property(0x3002, "PROPID_GRAB_HOST_RINGBUFFER_SIZE_I", 4, 0, 16);
    first.addProperty(&property);
    Recorder firstRecorder(first);
    property.setParentProvider(&second);
    EXPECT_EQ(property.getParentProvider(), &second);
    EXPECT_FALSE(first.hasProperty(0x3002));
    EXPECT_EQ(first.getPropertyCount(), 0u);
    // The first provider's recorder sees the removal once.
    EXPECT_EQ(firstRecorder.setChanges, 1);
    // A null provider leaves the property with no provider, listener or parent.
    property.setParentProvider(nullptr);
    EXPECT_EQ(property.getParentProvider(), nullptr);
    EXPECT_EQ(property.getListener(), nullptr);
    EXPECT_EQ(property.getParent(), nullptr);
}

// Adding the child to a parent announces the mask bits 0x60, with argument 0, to the child's
// properties.
TEST(KuBasePropertyAttribsList, ParentChangesAnnounceTheMaskBitsToTheListener)
{
    // A provider's own list reports to the provider, which passes the change to its properties.
    KuPropertyProvider parent;
    KuPropertyProvider child;
    IntProperty property(0x1010, "PROPID_CAM_HBLANK_DURATION_I", 4, 0, 16);
    child.addProperty(&property);
    Recorder recorder(child);
    parent.addChildProvider(&child);
    ASSERT_EQ(recorder.changes.size(), 1u);
    EXPECT_EQ(recorder.changes[0], (AttribChange{&child, 0x1010, 0x60, 0}));
    EXPECT_EQ(child.getParent(), static_cast<KuPropertyParentInterface*>(&parent));
}

TEST(KuBaseProperty, TypeNamesAndVariantTypes)
{
    EXPECT_EQ(KuBaseProperty::tPropertyType::toString(KuBaseProperty::PROPERTY_TYPE_KIPCOLOR), "PROPERTY_TYPE_KIPCOLOR");
    EXPECT_EQ(KuBaseProperty::tPropertyType::toString(KuBaseProperty::PROPERTY_TYPE_UNKNOWN), "PROPERTY_TYPE_UNKNOWN");
    EXPECT_EQ(KuBaseProperty::tPropertyType::toString(KuBaseProperty::PROPERTY_TYPE_KHWTRANSFER),
              "PROPERTY_TYPE_KHWTRANSFER");
    // 12 has no name in the table, which maps every type to a name, and the mapper's error type is
    // KxEnumStringMapper.
    EXPECT_EQ(thrownText([] { KuBaseProperty::tPropertyType::toString(static_cast<KuBaseProperty::ePropertyType>(12)); }),
              "No string found in KuBaseProperty::tPropertyType");
    EXPECT_THROW(KuBaseProperty::tPropertyType::toString(static_cast<KuBaseProperty::ePropertyType>(12)),
                 KxEnumStringMapper);
    EXPECT_EQ(KuBaseProperty::tPropertyType::fromString("PROPERTY_TYPE_ENUM"), KuBaseProperty::PROPERTY_TYPE_ENUM);
    // Twelve named property types in all, KIPCOLOR among them.
    EXPECT_EQ(KuBaseProperty::tPropertyType::getValues().size(), 12u);
    EXPECT_EQ(KuVariant(KuBaseProperty::PROPERTY_TYPE_FLOAT).toString(), "PROPERTY_TYPE_FLOAT");

    struct Case
    {
        KuBaseProperty::ePropertyType type;
        KuVariantTypes::TypeId variantType;
    };
    using KuVariantTypes::typeIdOf;
    const Case cases[] = {
        {KuBaseProperty::PROPERTY_TYPE_BOOL, typeIdOf<bool>()},
        {KuBaseProperty::PROPERTY_TYPE_INT, typeIdOf<int>()},
        {KuBaseProperty::PROPERTY_TYPE_FLOAT, typeIdOf<float>()},
        {KuBaseProperty::PROPERTY_TYPE_STRING, typeIdOf<std::string>()},
        {KuBaseProperty::PROPERTY_TYPE_ENUM, typeIdOf<unsigned long>()},
        {KuBaseProperty::PROPERTY_TYPE_KUSIZE_INT, typeIdOf<KuSize<int>>()},
        {KuBaseProperty::PROPERTY_TYPE_KUPOINT_INT, typeIdOf<KuPoint<int>>()},
        {KuBaseProperty::PROPERTY_TYPE_KURECT_INT, typeIdOf<KuRect<int>>()},
        {KuBaseProperty::PROPERTY_TYPE_ACTION, typeIdOf<KuEmpty>()},
        {KuBaseProperty::PROPERTY_TYPE_KHWTRANSFER, typeIdOf<KhwTransfer>()},
    };
    for (const Case& c : cases) {
        // Each listed property type maps to the variant type its values are held in; ENUM values
        // are unsigned long.
        EXPECT_EQ(KuBaseProperty::translateToKuVariantTypeId(c.type), c.variantType) << c.type;
    }
    // The compile-time mapping runs the other way; an unsigned int has no property type and gives
    // UNKNOWN.
    static_assert(kuPropertyTypeOf<unsigned long>() == KuBaseProperty::PROPERTY_TYPE_ENUM);
    static_assert(kuPropertyTypeOf<unsigned int>() == KuBaseProperty::PROPERTY_TYPE_UNKNOWN);
    static_assert(std::is_same_v<KuPropertyTypeTraits<KuBaseProperty::PROPERTY_TYPE_KURECT_INT>::tValue, KuRect<int>>);
    // These values have no variant type, and each throws the same text.
    for (int bad : {0, 9, 12, 15}) { // 15: the largest value the type holds
        EXPECT_EQ(thrownText([&] {
                      KuBaseProperty::translateToKuVariantTypeId(static_cast<KuBaseProperty::ePropertyType>(bad));
                  }),
                  "KuBaseProperty::translateToKuVariantTypeId failed: unknown type")
            << bad;
    }
}

// Names exist only for the exact listed words: 0x30000 (VALUE with another bit) and 0 throw.
// Twenty names from 0x1 up to the combined 0xC0010000, and each survives a name round trip.
TEST(KuPropertyAttribNames, ExactWordsOnly)
{
    using kuPropertyAttrib::tPropertyAttrib;
    EXPECT_EQ(tPropertyAttrib::toString(0x10000), "PROPERTY_ATTRIB_VALUE");
    EXPECT_EQ(tPropertyAttrib::toString(0xC0010000), "PROPERTY_ATTRIB_RESET_CLIPPED_VALUE");
    EXPECT_EQ(tPropertyAttrib::toString(0x8000000), "PROPERTY_ATTRIB_DEBUG");
    EXPECT_EQ(tPropertyAttrib::toString(0x100), "PROPERTY_ATTRIB_KUVARIANT_RETURNTYPE");
    EXPECT_EQ(thrownText([] { tPropertyAttrib::toString(0x30000); }), "No string found in kuPropertyAttrib::tPropertyAttrib");
    EXPECT_THROW(tPropertyAttrib::toString(0), KxEnumStringMapper);
    EXPECT_EQ(tPropertyAttrib::fromString("PROPERTY_ATTRIB_STEP"), 0x100000u);
    const std::vector<uint32_t> values = tPropertyAttrib::getValues();
    ASSERT_EQ(values.size(), 20u);
    EXPECT_EQ(values.front(), 0x1u);
    EXPECT_EQ(values.back(), 0xC0010000u);
    for (uint32_t value : values)
        EXPECT_EQ(tPropertyAttrib::fromString(tPropertyAttrib::toString(value)), value);
}
