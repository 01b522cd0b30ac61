/*
 * Exercises KuPropertyReference and KuConstPropertyReference, which reach a property held by a
 * KuPropertyProvider through its id, its name or its object. The tests check several behaviours:
 * every typed call on an invalid reference throws one message naming the requested key; reads and
 * writes accept only the stored type and never convert it; writes pass the property's range and
 * writability checks; and a supplied mutex is held across each call and released when the call
 * throws. Later tests cover equality, attribute diffs, the provider's shortcuts keyed by
 * compile-time id, and the provider's text dump. Most tests share a fixture provider that holds
 * six properties.
 */
#include "foundation/properties/kupropertyidregistry.h"
#include "foundation/properties/kupropertyprovider.h"
#include "foundation/properties/kupropertyreference.h"

#include "testproperties.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace proptest;

namespace {

// Counts how deep it is held; the properties below check it while they are asked.
class CountingMutex : public KuMutexBase
{
public:
    // Raises both counters. The depth shows whether the mutex is held right now, and locks is a
    // running total that lets a test prove a call took the lock, or skipped it.
    void lock() override
    {
        ++depth;
        ++locks;
    }
    // Only the depth goes down, so locks stays cumulative, and balanced lock/unlock pairs bring
    // the depth back to 0.
    void unlock() override { --depth; }
    int depth = 0;
    int locks = 0;
};

// An int property that records whether the lock was held whenever it was read or written.
class LockCheckedProperty : public IntProperty
{
public:
    // Uses the id and name of the fixture's ring property, but with a range of 0..16. The lock
    // test's setClipped(99) therefore stores 16.
    LockCheckedProperty(CountingMutex& mutex) : IntProperty(0x3002, "PROPID_GRAB_HOST_RINGBUFFER_SIZE_I", 4, 0, 16), m_mutex(mutex) {}

    // Each hook records the lock state and then delegates, so the result of the check is the same
    // as IntProperty's.
    bool checkValueImpl(const KuVariant& value) override
    {
        record();
        return IntProperty::checkValueImpl(value);
    }
    void clipValueImpl(KuVariant& value) override
    {
        record();
        IntProperty::clipValueImpl(value);
    }
    std::string printValueImpl(const KuVariant& value) override
    {
        record();
        return IntProperty::printValueImpl(value);
    }

    // An access counts as unlocked when the depth is 0 at the moment the property is asked. Any
    // nonzero total means a reference called into the property outside its lock.
    void record() { unlockedAccesses += m_mutex.depth == 0 ? 1 : 0; }
    int unlockedAccesses = 0;

private:
    // Held by reference, so the mutex must outlive this property.
    CountingMutex& m_mutex;
};

struct KuPropertyReferenceTest : ::testing::Test
{
    // Registers all six properties, so tests can find each one by id or by name.
    KuPropertyReferenceTest()
    {
        provider.addProperty(&stayOnTop);
        provider.addProperty(&ringSize);
        provider.addProperty(&gamma);
        provider.addProperty(&anything);
        provider.addProperty(&action);
        provider.addProperty(&readOnly);
    }

    KuPropertyProvider provider;
    BoolProperty stayOnTop{0x7000, "PROPID_STAY_ON_TOP_B", true, false, true, true, "stay on top"};
    // Default 4 and range 0..100, writable, with the description "ring". The attribute, clipping
    // and reset tests expect exactly these numbers.
    IntProperty ringSize{0x3002, "PROPID_GRAB_HOST_RINGBUFFER_SIZE_I", 4, 0, 100, true, "ring"};
    FloatProperty gamma{0x3100, "PROPID_FILTER_MASTER_GAMMA_F", 1.0f, 0.1f, 4.0f};
    AnyProperty anything{0x7100, "PROPID_ANYTHING_I"};
    ActionProperty action{0x7200, "PROPID_DO_IT"};
    // The final false makes this property not writable; the write test and the dump test rely on
    // that.
    IntProperty readOnly{0x2000, "PROPID_DEVICE_HARDWARE_REVISION_I", 3, 0, 9, false};
};

} // namespace

// A default-built reference prints its key as <unknown>, a numeric id as four hex digits (0x1a
// becomes 0x001a), and a name exactly as it was given.
TEST(KuPropertyReference, InvalidReferencesNameWhatWasAskedFor)
{
    KuPropertyProvider provider;
    const KuPropertyReference unknown;
    EXPECT_EQ(thrownText([&] { unknown.get<bool>(); }), "KuPropertyReference: <unknown> invalid or not found");
    EXPECT_EQ(thrownText([&] { provider.getPropertyReference(0x7003u).get<int>(); }),
              "KuPropertyReference: 0x7003 invalid or not found");
    EXPECT_EQ(thrownText([&] { provider.getPropertyReference(0x1au).set(1); }),
              "KuPropertyReference: 0x001a invalid or not found");
    EXPECT_EQ(thrownText([&] { provider.getPropertyReference("no_such_Thing").printValue(); }),
              "KuPropertyReference: no_such_Thing invalid or not found");
    // Identity operations never throw.
    EXPECT_FALSE(unknown.isValid());
    EXPECT_EQ(unknown.getId(), 0ul);
    EXPECT_EQ(unknown.getProvider(), nullptr);
    // A missed lookup by id still reports the id that was asked for, while a missed lookup by name
    // reports 0 instead of throwing.
    EXPECT_EQ(provider.getPropertyReference(0x7003u).getId(), 0x7003ul);
    EXPECT_EQ(provider.getPropertyReference("x").getId(), 0ul);
    EXPECT_TRUE(unknown == KuPropertyReference());

    // Every typed operation checks first.
    const KuPropertyReference missing = provider.getPropertyReference(0x7003u);
    // Passed only to scan, which must throw before it reads anything.
    std::istringstream in("1");
    const std::vector<std::string> texts = {
        thrownText([&] { missing.getDefault<int>(); }),  thrownText([&] { missing.getMin<int>(); }),
        thrownText([&] { missing.getMax<int>(); }),      thrownText([&] { missing.getStep<int>(); }),
        thrownText([&] { missing.getType(); }),          thrownText([&] { missing.getName(); }),
        thrownText([&] { missing.isWritable(); }),       thrownText([&] { missing.clipValue(1); }),
        thrownText([&] { missing.scan(in); }),           thrownText([&] { missing.setClipped(1); }),
        thrownText([&] { missing.checkValue(1); }),      thrownText([&] { missing.resetToDefault(); }),
        thrownText([&] { missing.getAttrib(PROPERTY_ATTRIB_ID); }),
        thrownText([&] { missing.printValue(KuVariant(1)); }),
    };
    // All fourteen messages match, which shows each accessor checks validity before doing its own
    // work.
    for (const std::string& text : texts)
        EXPECT_EQ(text, "KuPropertyReference: 0x7003 invalid or not found");
}

TEST_F(KuPropertyReferenceTest, ReadsTheAttributesWithTheirTypes)
{
    const KuPropertyReference ring = provider.getPropertyReference(0x3002u);
    EXPECT_EQ(ring.get<int>(), 4);
    EXPECT_EQ(ring.getDefault<int>(), 4);
    EXPECT_EQ(ring.getMin<int>(), 0);
    EXPECT_EQ(ring.getMax<int>(), 100);
    EXPECT_EQ(ring.get<KuVariant>().get<int>(), 4);
    EXPECT_TRUE(ring.get<KuVariant>().isType<int>());
    EXPECT_EQ(ring.getType(), KuBaseProperty::PROPERTY_TYPE_INT);
    EXPECT_EQ(ring.getReturnType(), KuBaseProperty::PROPERTY_TYPE_ACTION);
    // The name comes back without the PROPID_ prefix that was given at construction.
    EXPECT_STREQ(ring.getName(), "GRAB_HOST_RINGBUFFER_SIZE_I");
    EXPECT_STREQ(ring.getDescription(), "ring");
    EXPECT_STREQ(ring.getAttribString(PROPERTY_ATTRIB_NAME), "GRAB_HOST_RINGBUFFER_SIZE_I");
    EXPECT_EQ(ring.getReadMask(), 0xF01FF);
    EXPECT_EQ(ring.getWriteMask(), 0x30010);
    EXPECT_TRUE(ring.isWritable());
    EXPECT_EQ(ring.getAttrib(PROPERTY_ATTRIB_ID).get<unsigned long>(), 0x3002ul);
    EXPECT_EQ(ring.printValue(), "4");
    EXPECT_EQ(ring.printValue(KuVariant(17)), "17");
    // clipValue returns the value pulled into range: 1000 is above the maximum of 100, so the
    // result is 100.
    EXPECT_EQ(ring.clipValue(1000), 100);
    std::istringstream in("12 rest");
    // The scan consumes "12" and leaves " rest" in the stream.
    EXPECT_EQ(ring.scan(in).get<int>(), 12);
    EXPECT_EQ(provider.getConstPropertyReference(0x7000u).printValue(), "true");
}

// An exact type match is required. A failing read names KuConstPropertyReference and a failing
// write names KuPropertyReference, each followed by the property name.
TEST_F(KuPropertyReferenceTest, TypeChecksConvertNothing)
{
    const KuPropertyReference ring = provider.getPropertyReference(0x3002u);
    EXPECT_EQ(thrownText([&] { ring.get<float>(); }),
              "KuConstPropertyReference::get type mismatch (GRAB_HOST_RINGBUFFER_SIZE_I)");
    EXPECT_EQ(thrownText([&] { ring.getDefault<unsigned int>(); }),
              "KuConstPropertyReference::getDefault type mismatch (GRAB_HOST_RINGBUFFER_SIZE_I)");
    EXPECT_EQ(thrownText([&] { ring.getMin<bool>(); }),
              "KuConstPropertyReference::getMin type mismatch (GRAB_HOST_RINGBUFFER_SIZE_I)");
    EXPECT_EQ(thrownText([&] { ring.getMax<double>(); }),
              "KuConstPropertyReference::getMax type mismatch (GRAB_HOST_RINGBUFFER_SIZE_I)");
    EXPECT_EQ(thrownText([&] { ring.getStep<float>(); }),
              "KuConstPropertyReference::getStep type mismatch (GRAB_HOST_RINGBUFFER_SIZE_I)");
    EXPECT_EQ(thrownText([&] { ring.printValue(KuVariant(1.5f)); }),
              "KuConstPropertyReference::printValue type mismatch (GRAB_HOST_RINGBUFFER_SIZE_I)");
    EXPECT_EQ(thrownText([&] { ring.clipValue(true); }),
              "KuConstPropertyReference::clipValue type mismatch (GRAB_HOST_RINGBUFFER_SIZE_I)");
    const KuPropertyReference gammaRef = provider.getPropertyReference(0x3100u);
    // An int 2 is refused rather than widened to the float property's 2.0f.
    EXPECT_EQ(thrownText([&] { gammaRef.set(2); }), "KuPropertyReference::set type mismatch (FILTER_MASTER_GAMMA_F)");
    EXPECT_EQ(thrownText([&] { gammaRef.setClipped(2); }),
              "KuPropertyReference::setClipped type mismatch (FILTER_MASTER_GAMMA_F)");
    EXPECT_EQ(thrownText([&] { gammaRef.checkValue(2); }),
              "KuPropertyReference::checkValue type mismatch (FILTER_MASTER_GAMMA_F)");
    EXPECT_EQ(thrownText([&] { gammaRef.set(KuVariant(2)); }),
              "KuPropertyReference::set type mismatch (FILTER_MASTER_GAMMA_F)");
    EXPECT_TRUE(gammaRef.checkValue(2.0f));
    // A value out of range makes checkValue return false, here 5.0 against a maximum of 4.0, while
    // a wrong type throws.
    EXPECT_FALSE(gammaRef.checkValue(5.0f));
    EXPECT_TRUE(gammaRef.checkValue(KuVariant(2.0f)));
    // stored() reads the property directly and still finds the default 1.0, so neither checks nor
    // refused writes stored anything.
    EXPECT_EQ(gamma.stored(), 1.0f); // nothing was written

    // A property of values of any type accepts every type.
    const KuPropertyReference any = provider.getPropertyReference(0x7100u);
    // The any-typed property takes an int and gives it back unchanged inside a KuVariant.
    any.set(7);
    EXPECT_EQ(any.get<KuVariant>().get<int>(), 7);
}

TEST_F(KuPropertyReferenceTest, WritesGoThroughThePropertysChecks)
{
    // The lookup ignores case and the PROPID_ prefix, so the lowercase name finds the ring
    // property.
    const KuPropertyReference ring = provider.getPropertyReference("grab_host_ringbuffer_size_i");
    // A successful set on a value property returns an empty variant.
    EXPECT_TRUE(ring.set(50).isType<KuEmpty>());
    EXPECT_EQ(ring.get<int>(), 50);
    ring.setClipped(1000000);
    EXPECT_EQ(ring.get<int>(), 100);
    // A plain set refuses a value out of range, and the earlier 100 stays stored.
    EXPECT_EQ(thrownText([&] { ring.set(1000000); }), "StorePart::setAttribImpl value out of range (GRAB_HOST_RINGBUFFER_SIZE_I)");
    EXPECT_EQ(ring.get<int>(), 100);
    ring.resetToDefault();
    EXPECT_EQ(ring.get<int>(), 4);
    // Extraction into a reference scans past the leading space and stores 33.
    std::istringstream in(" 33");
    in >> ring;
    EXPECT_EQ(ring.get<int>(), 33);

    const KuPropertyReference fixed = provider.getPropertyReference(0x2000u);
    EXPECT_FALSE(fixed.isWritable());
    EXPECT_EQ(thrownText([&] { fixed.set(4); }), "StorePart::setAttribImpl property is read-only (DEVICE_HARDWARE_REVISION_I)");
    // The description stays writable although the value is not.
    EXPECT_TRUE(fixed.getWriteMask() & PROPERTY_ATTRIB_DESCRIPTION);
    // The provider answers writability by id without going through a reference.
    EXPECT_FALSE(provider.isPropertyWritable(0x2000));
    EXPECT_TRUE(provider.isPropertyWritable(0x3002));
}

TEST(KuPropertyReference, TheLockIsHeldThroughEachOperationAlsoWhenItThrows)
{
    CountingMutex mutex;
    KuPropertyProvider provider;
    LockCheckedProperty property(mutex);
    provider.addProperty(&property);
    // Given an empty key explicitly; getId still yields 0x3002, taken from the property.
    const KuPropertyReference locked(&provider, &property, &mutex, KuVariant());
    EXPECT_EQ(mutex.depth, 0);

    locked.set(5);
    locked.setClipped(99);
    locked.printValue();
    locked.clipValue(3);
    locked.checkValue(3);
    // set(5) is followed by setClipped(99), which clips to 16. clipValue and checkValue store
    // nothing, so 16 remains.
    EXPECT_EQ(locked.get<int>(), 16);
    EXPECT_EQ(property.unlockedAccesses, 0);
    EXPECT_EQ(mutex.depth, 0);

    // The three failing calls are a read mismatch, an out-of-range set and a mismatched set. Each
    // locks exactly once, and the depth returns to 0 on the throw path.
    const int before = mutex.locks;
    EXPECT_THROW(locked.get<float>(), KxPropertyError);
    EXPECT_THROW(locked.set(1000), KxPropertyError);
    EXPECT_THROW(locked.set(1.0f), KxPropertyError);
    EXPECT_EQ(mutex.locks, before + 3);
    EXPECT_EQ(mutex.depth, 0);

    // getId of a reference keyed by id takes no lock.
    const int idBefore = mutex.locks;
    EXPECT_EQ(locked.getId(), 0x3002ul);
    EXPECT_EQ(mutex.locks, idBefore);
    // An invalid reference is refused before the lock is taken.
    const KuPropertyReference invalid(&provider, nullptr, &mutex, KuVariant(7ul));
    EXPECT_THROW(invalid.get<int>(), KxPropertyError);
    EXPECT_EQ(mutex.locks, idBefore);
}

TEST_F(KuPropertyReferenceTest, ConstructionIdentityAndComparison)
{
    const KuConstPropertyReference fromProperty(ringSize.base());
    const KuConstPropertyReference full(&provider, ringSize.base(), nullptr, KuVariant(std::string("other key")));
    // Equality compares the referenced property, not the key. full got a string key, yet it equals
    // fromProperty, and both report 0x3002 from the property.
    EXPECT_TRUE(fromProperty == full);
    EXPECT_EQ(fromProperty.getKey().getcr<unsigned long>(), 0x3002ul);
    EXPECT_EQ(full.getKey().getcr<unsigned long>(), 0x3002ul);
    // Without a provider of its own the reference names the property's parent provider.
    EXPECT_EQ(fromProperty.getProvider(), &provider);
    IntProperty loose(0x1, "PROPID_LOOSE_I", 0, 0, 1);
    // A property never added to a provider has no parent provider, so the reference reports null.
    EXPECT_EQ(KuConstPropertyReference(loose.base()).getProvider(), nullptr);
    EXPECT_FALSE(fromProperty == KuConstPropertyReference(loose.base()));
}

TEST_F(KuPropertyReferenceTest, DiffAttribs)
{
    const KuConstPropertyReference ring(ringSize.base());
    // diffAttribs returns a mask of PROPERTY_ATTRIB_* flags for attributes whose values differ,
    // and 0 when the reference is compared with itself.
    EXPECT_EQ(ring.diffAttribs(ring), 0u);
    IntProperty sameButDescribed(0x3002, "PROPID_GRAB_HOST_RINGBUFFER_SIZE_I", 4, 0, 100, true, "other text");
    EXPECT_EQ(ring.diffAttribs(KuConstPropertyReference(sameButDescribed.base())), PROPERTY_ATTRIB_DESCRIPTION);
    // Read masks differ: only what both can read is compared.
    IntProperty readOnlyTwin(0x3002, "PROPID_GRAB_HOST_RINGBUFFER_SIZE_I", 5, 0, 100, false, "ring");
    // The twin's default is 5, so its value differs too, and it is not writable; exactly those
    // three bits are set.
    EXPECT_EQ(ring.diffAttribs(KuConstPropertyReference(readOnlyTwin.base())),
              PROPERTY_ATTRIB_WRITEMASK | PROPERTY_ATTRIB_VALUE | PROPERTY_ATTRIB_DEFAULT);
    // NAME compares as text, not as pointer.
    static const char sameName[] = "PROPID_GRAB_HOST_RINGBUFFER_SIZE_I";
    // The name comes from a separate array with equal characters, and the result is still 0.
    IntProperty copyName(0x3002, sameName, 4, 0, 100, true, "ring");
    EXPECT_EQ(ring.diffAttribs(KuConstPropertyReference(copyName.base())), 0u);
    // Diffing against an invalid reference throws rather than returning a mask.
    EXPECT_THROW(ring.diffAttribs(KuConstPropertyReference()), KxPropertyError);
}

// These provider templates take the id as a template argument and fix the value type at compile
// time.
TEST_F(KuPropertyReferenceTest, IdentifierShortcuts)
{
    EXPECT_TRUE(provider.getValue<PROPID_STAY_ON_TOP_B>());
    provider.setValue<PROPID_STAY_ON_TOP_B>(false);
    EXPECT_FALSE(stayOnTop.stored());
    EXPECT_EQ(provider.getDefault<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I>(), 4);
    provider.setValueClipped<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I>(500);
    EXPECT_EQ(provider.getValue<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I>(), 100);
    provider.resetToDefault<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I>();
    EXPECT_EQ(ringSize.stored(), 4);
    // The id's type mapping gives KuPoint, KuSize, unsigned long for the enum and std::string as
    // the return types.
    static_assert(std::is_same_v<decltype(provider.getValue<PROPID_CONTROL_WINDOW_POS_POINT_I>()), KuPoint<int>>);
    static_assert(std::is_same_v<decltype(provider.getValue<PROPID_CAM_SENSOR_SIZE_I>()), KuSize<int>>);
    static_assert(std::is_same_v<decltype(provider.getValue<PROPID_GRAB_CONFIG_E>()), unsigned long>);
    static_assert(std::is_same_v<decltype(provider.getValue<PROPID_DEFAULT_DATA_PATH_S>()), std::string>);

    KuPropertyProvider empty;
    // The shortcuts go through a reference, so a missing id gives the same hex-named message.
    EXPECT_EQ(thrownText([&] { empty.getValue<PROPID_STAY_ON_TOP_B>(); }),
              "KuPropertyReference: 0x7000 invalid or not found");
    EXPECT_EQ(thrownText([&] { empty.setValue<PROPID_DEFAULT_DATA_PATH_S>(std::string()); }),
              "KuPropertyReference: 0x7008 invalid or not found");
}

TEST(KuPropertyInterfaceDump, NamesValuesAndReadOnlyMarks)
{
    KuPropertyProvider provider;
    BoolProperty stayOnTop(0x7000, "PROPID_STAY_ON_TOP_B", true, false, true);
    ActionProperty action(0x7200, "PROPID_DO_IT");
    provider.addProperty(&stayOnTop);
    provider.addProperty(&action);
    std::ostringstream text;
    text << provider;
    // Each property is written as NAME=value between the tags. A property that is not writable
    // gets a " (read-only)" suffix, and an action prints as <action>.
    EXPECT_EQ(text.str(), "<KuPropertyInterface>\nSTAY_ON_TOP_B=true\nDO_IT=<action> (read-only)\n</KuPropertyInterface>");

    // Enum value objects are read-only and left out; a writable one would be listed.
    IntProperty enumValue(0x70040000, "PROPID_RENDERER_D3D9", 0, 0, 0, false);
    IntProperty readOnly(0x2000, "PROPID_DEVICE_HARDWARE_REVISION_I", 3, 0, 9, false);
    provider.addProperty(&enumValue);
    provider.addProperty(&readOnly);
    std::ostringstream second;
    second << provider;
    // The revision property is listed first although it was added later. Here the order follows
    // ascending id: 0x2000, then 0x7000, then 0x7200.
    EXPECT_EQ(second.str(), "<KuPropertyInterface>\nDEVICE_HARDWARE_REVISION_I=3 (read-only)\nSTAY_ON_TOP_B=true\n"
                            "DO_IT=<action> (read-only)\n</KuPropertyInterface>");

    KuPropertyProvider empty;
    std::ostringstream none;
    none << empty;
    // A provider with no properties writes only the opening and closing tags.
    EXPECT_EQ(none.str(), "<KuPropertyInterface>\n</KuPropertyInterface>");
}
