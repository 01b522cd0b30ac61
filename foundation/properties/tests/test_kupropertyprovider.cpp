/*
 * Tests how KuPropertyProvider gathers properties and child providers into a tree. This covers how
 * it numbers them, finds them by id or name, and passes attribute reads and writes from properties
 * up to providers. It also covers how value, attribute and set changes are relayed upward, with
 * each provider naming itself as sender. Further tests cover shadowing a child's id, enum values
 * announcing their enum, moving a property between providers, children joining and leaving,
 * destruction on either side, and KuPublicPropertyProvider's get and set notifications. The
 * property classes, Recorder, AttribChange and thrownText come from testproperties.h.
 */
#include "foundation/properties/kupropertyattribwithcallbacks.h"
#include "foundation/properties/kupropertyprovider.h"
#include "foundation/properties/kupublicpropertyprovider.h"

#include "testproperties.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace proptest;

namespace {

// Root (0x3001, 0x3002) with one child (0x1010, 0x1011).
struct Tree
{
    // The root gets 0x3002 before 0x3001, yet numbering lists 0x3001 first, so the order of adding
    // does not decide the order of numbering.
    Tree()
    {
        root.addProperty(&ringSize);
        root.addProperty(&origin);
        child.addProperty(&hblank);
        child.addProperty(&vblank);
        root.addChildProvider(&child);
    }

    // root and child are declared before the properties, so the properties are destroyed first and
    // unlink themselves while their providers still exist.
    KuPropertyProvider root;
    KuPropertyProvider child;
    IntProperty ringSize{0x3002, "PROPID_GRAB_HOST_RINGBUFFER_SIZE_I", 4, 0, 16};
    IntProperty origin{0x3001, "PROPID_GRAB_READOUT_ORIGIN_POINT_I", 0, 0, 8};
    IntProperty hblank{0x1010, "PROPID_CAM_HBLANK_DURATION_I", 10, 0, 100};
    IntProperty vblank{0x1011, "PROPID_CAM_VBLANK_DURATION_I", 20, 0, 100};
};

// The count is read again on every turn, and the index runs from 0 to count minus 1, the range
// getPropertyId accepts.
std::vector<uint32_t> idsOf(KuPropertyInterface& properties)
{
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < properties.getPropertyCount(); ++i)
        ids.push_back(properties.getPropertyId(i));
    return ids;
}

} // namespace

TEST(KuPropertyProvider, NumbersOwnIdsAscendingThenTheChildren)
{
    Tree tree;
    EXPECT_EQ(tree.root.getPropertyCount(), 4u);
    EXPECT_EQ(idsOf(tree.root), (std::vector<uint32_t>{0x3001, 0x3002, 0x1010, 0x1011}));
    // Index 4 equals the count of 4 and throws; an empty provider throws already at index 0.
    EXPECT_EQ(thrownText([&] { tree.root.getPropertyId(4); }), "KuPropertyProvider::getPropertyId index too large");
    KuPropertyProvider empty;
    EXPECT_EQ(thrownText([&] { empty.getPropertyId(0); }), "KuPropertyProvider::getPropertyId index too large");
    // Counts are asked anew: a property added to the child shows at once.
    IntProperty extra(0x1005, "PROPID_CAM_MASTER_CLOCK_DIVIDER_I", 1, 0, 4);
    tree.child.addProperty(&extra);
    // 0x1005 sorts before 0x1010 inside the child's part, which still follows the root's own ids.
    EXPECT_EQ(idsOf(tree.root), (std::vector<uint32_t>{0x3001, 0x3002, 0x1005, 0x1010, 0x1011}));
}

TEST(KuPropertyProvider, LooksUpByIdOwnFirstThenThroughChildren)
{
    Tree tree;
    // The unsigned literal selects the lookup by id; the string overloads are tested further down.
    const KuPropertyReference own = tree.root.getPropertyReference(0x3002u);
    EXPECT_EQ(own.getProperty(), tree.ringSize.base());
    EXPECT_EQ(own.getProvider(), &tree.root);
    EXPECT_EQ(own.getId(), 0x3002ul);

    // Found through the child: the provider is the one asked, the key the id.
    const KuPropertyReference viaChild = tree.root.getPropertyReference(0x1011u);
    EXPECT_EQ(viaChild.getProperty(), tree.vblank.base());
    EXPECT_EQ(viaChild.getProvider(), &tree.root);
    EXPECT_TRUE(viaChild.getKey().isType<unsigned long>());
    EXPECT_EQ(viaChild.getId(), 0x1011ul);
    // The reference names the root, yet the property's own parent stays the child that holds it.
    EXPECT_EQ(tree.vblank.getParentProvider(), &tree.child);

    // A failed lookup still yields a reference that keeps the asked provider and id and only
    // reports itself invalid.
    const KuPropertyReference missing = tree.root.getPropertyReference(0x7003u);
    EXPECT_FALSE(missing.isValid());
    EXPECT_EQ(missing.getProvider(), &tree.root);
    EXPECT_EQ(missing.getId(), 0x7003ul);
    EXPECT_TRUE(tree.root.hasProperty(0x1010));
    EXPECT_FALSE(tree.root.hasProperty(0x7003));
    // Asking whether an unknown id is writable gives false rather than an error.
    EXPECT_TRUE(tree.root.isPropertyWritable(0x1010));
    EXPECT_FALSE(tree.root.isPropertyWritable(0x7003));
}

TEST(KuPropertyProvider, LooksUpByNameUpperCasedWithoutPrefix)
{
    KuPropertyProvider provider;
    BoolProperty stayOnTop(0x7000, "PROPID_STAY_ON_TOP_B", false, false, true);
    provider.addProperty(&stayOnTop);

    // The query is upper-cased and matched against the stored name without PROPID_, so
    // stay_on_top_b and Stay_On_Top_B both reach STAY_ON_TOP_B. A query that keeps the prefix is
    // not stripped, so it misses.
    EXPECT_EQ(provider.getPropertyReference("stay_on_top_b").getProperty(), stayOnTop.base());
    EXPECT_EQ(provider.getPropertyReference(std::string("Stay_On_Top_B")).getId(), 0x7000ul);
    EXPECT_FALSE(provider.getPropertyReference("PROPID_STAY_ON_TOP_B").isValid());

    // The key of a missed name lookup is the text as given, not upper-cased, and the id is 0.
    const KuConstPropertyReference missing = provider.getConstPropertyReference("no_Such_Name");
    EXPECT_FALSE(missing.isValid());
    ASSERT_TRUE(missing.getKey().isType<std::string>());
    EXPECT_EQ(missing.getKey().getcr<std::string>(), "no_Such_Name");
    EXPECT_EQ(missing.getId(), 0ul);

    // Through a child the name is passed on unchanged (the child upper-cases it itself).
    KuPropertyProvider root;
    root.addChildProvider(&provider);
    const KuPropertyReference viaChild = root.getPropertyReference("stay_on_top_b");
    EXPECT_EQ(viaChild.getProperty(), stayOnTop.base());
    EXPECT_EQ(viaChild.getProvider(), &root);
    // A hit through a child comes back keyed by the id, not by the name that was asked.
    EXPECT_EQ(viaChild.getKey().getcr<unsigned long>(), 0x7000ul);
}

TEST(KuPropertyProvider, AStoredNameWithLowerCaseLettersCannotBeFoundByName)
{
    KuPropertyProvider provider;
    // The stored name has lower-case letters and no prefix. Every query is upper-cased to
    // MIXED_NAME_I before matching, so no text can find it, while the id lookup still works.
    IntProperty odd(0x7100, "Mixed_Name_I", 0, 0, 1);
    provider.addProperty(&odd);
    EXPECT_FALSE(provider.getPropertyReference("Mixed_Name_I").isValid());
    EXPECT_TRUE(provider.getPropertyReference(0x7100u).isValid());
}

TEST(KuPropertyProvider, AttributeReadsFallThroughToTheProviders)
{
    Tree tree;
    KuPropertyAttribSelector selector(0x3090ul, true);
    tree.root.addAttrib(&selector);
    // Every property below the root inherits the attribute, also through the child provider.
    EXPECT_EQ(tree.ringSize.getImpl(PROPERTY_ATTRIB_SELECTOR).get<unsigned long>(), 0x3090ul);
    EXPECT_EQ(tree.vblank.getImpl(PROPERTY_ATTRIB_SELECTOR).get<unsigned long>(), 0x3090ul);
    // The read mask includes the inherited bit as well, both on the property and on a reference
    // fetched through the root.
    EXPECT_TRUE(static_cast<uint32_t>(tree.vblank.getImpl(PROPERTY_ATTRIB_READMASK).get<int>()) &
                PROPERTY_ATTRIB_SELECTOR);
    EXPECT_TRUE(tree.root.getPropertyReference(0x1010u).getReadMask() & PROPERTY_ATTRIB_SELECTOR);

    // A write that the property does not take goes to the providers.
    tree.hblank.setImpl(PROPERTY_ATTRIB_SELECTOR, KuVariant(0x3091ul));
    // The selector held by the root took hblank's write, so its value moved from 0x3090 to 0x3091.
    EXPECT_EQ(selector.getValue(), 0x3091ul);

    // What nobody answers is an error named after the property, not after a provider.
    KuPropertyProvider plain;
    // A bare property in a provider without attributes: neither side answers MIN, so both get and
    // set throw.
    KuBasePropertyImpl named(0x7000, "PROPID_STAY_ON_TOP_B", "");
    plain.addProperty(&named);
    EXPECT_EQ(thrownText([&] { named.getImpl(PROPERTY_ATTRIB_MIN); }),
              "KuBaseProperty::getImpl invalid or non-readable attribute specified (STAY_ON_TOP_B)");
    EXPECT_EQ(thrownText([&] { named.setImpl(PROPERTY_ATTRIB_MIN, KuVariant(1)); }),
              "KuBaseProperty::setImpl invalid or non-writeable attribute specified (STAY_ON_TOP_B)");
}

TEST(KuPropertyProvider, ChangesOfTheProvidersOwnAttributesReachEveryPropertyBelow)
{
    Tree tree;
    KuPropertyAttribSelector selector(0x3090ul);
    tree.root.addAttrib(&selector);
    Recorder recorder(tree.root);
    // One attribute change on the root fans out into one record per property below, in numbering
    // order: 0x3001 and 0x3002 first, then the child's 0x1010 and 0x1011.
    selector.setValue(0x3092ul);
    // Each property reports the change as its own, the root's first, then the child's.
    std::vector<uint32_t> ids;
    for (const AttribChange& change : recorder.changes) {
        EXPECT_EQ(change.bits, PROPERTY_ATTRIB_SELECTOR);
        EXPECT_EQ(change.sender, &tree.root);
        ids.push_back(change.id);
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{0x3001, 0x3002, 0x1010, 0x1011}));
}

TEST(KuPropertyProvider, ConvertersOwnListIsNotPassedDown)
{
    // When built with false, the provider keeps its attribute changes from its properties, so the
    // recorder hears nothing. Reads still fall through to the attribute and see 2.
    KuPropertyProvider quiet(false);
    IntProperty property(0x4000, "PROPID_CONVERTER_BAYER_HQ_B", 0, 0, 1);
    quiet.addProperty(&property);
    Recorder recorder(quiet);
    KuPropertyAttribSelector selector(1ul);
    quiet.addAttrib(&selector);
    selector.setValue(2ul);
    EXPECT_TRUE(recorder.changes.empty());
    // The attribute is still inherited on reads.
    EXPECT_EQ(property.getImpl(PROPERTY_ATTRIB_SELECTOR).get<unsigned long>(), 2ul);
}

TEST(KuPropertyProvider, AValueChangeReachesEveryAncestorOnce)
{
    Tree tree;
    KuPropertyProvider top;
    top.addChildProvider(&tree.root);
    Recorder rootRecorder(tree.root);
    Recorder topRecorder(top);
    Recorder childRecorder(tree.child);

    // The write starts at hblank in the child. The child, root and top each emit the change once,
    // and no set change is seen.
    const KuVariant result = tree.root.getPropertyReference(0x1010u).set(42);
    ASSERT_EQ(topRecorder.changes.size(), 1u);
    ASSERT_EQ(rootRecorder.changes.size(), 1u);
    ASSERT_EQ(childRecorder.changes.size(), 1u);
    // Each provider re-emits the record with itself as sender; id, bits and arg pass unchanged.
    EXPECT_EQ(childRecorder.changes[0].sender, &tree.child);
    EXPECT_EQ(rootRecorder.changes[0].sender, &tree.root);
    EXPECT_EQ(topRecorder.changes[0].sender, &top);
    EXPECT_EQ(topRecorder.changes[0].id, 0x1010u);
    EXPECT_EQ(topRecorder.changes[0].bits, PROPERTY_ATTRIB_VALUE);
    // The arg passes up unchanged and is non-zero; its content is not checked here.
    EXPECT_EQ(topRecorder.changes[0].arg, childRecorder.changes[0].arg);
    EXPECT_NE(topRecorder.changes[0].arg, 0u);
    EXPECT_EQ(topRecorder.setChanges, 0);
    // getValue with a compile-time id reads through both levels and sees the 42 just written.
    EXPECT_EQ(top.getValue<PROPID_CAM_HBLANK_DURATION_I>(), 42);
}

TEST(KuPropertyProvider, AnOwnPropertyShadowsAChildsProperty)
{
    Tree tree;
    Recorder recorder(tree.root);
    IntProperty shadow(0x1010, "PROPID_CAM_HBLANK_DURATION_I", 77, 0, 100);
    // An own property with the child's id 0x1010 shadows hblank for both id and name lookups. The
    // set change comes with a change record for 0x1010, because the shadow's 77 differs from
    // hblank's 10.
    tree.root.addProperty(&shadow);

    EXPECT_EQ(tree.root.getPropertyReference(0x1010u).getProperty(), shadow.base());
    EXPECT_EQ(tree.root.getPropertyReference("CAM_HBLANK_DURATION_I").getProperty(), shadow.base());
    EXPECT_EQ(recorder.setChanges, 1);
    // Value and default differ (the masks are the provider's own read-mask bits and are left out).
    ASSERT_EQ(recorder.changes.size(), 1u);
    EXPECT_EQ(recorder.changes[0], (AttribChange{&tree.root, 0x1010, PROPERTY_ATTRIB_VALUE | PROPERTY_ATTRIB_DEFAULT, 0}));
    // Both are numbered: the own one, and the child's under the child's part.
    EXPECT_EQ(idsOf(tree.root), (std::vector<uint32_t>{0x1010, 0x3001, 0x3002, 0x1010, 0x1011}));

    // Removing the own one uncovers the child's again.
    recorder.clear();
    // Removal clears the shadow's parent and announces the same records as adding did, because the
    // uncovered hblank differs from the shadow in the same way.
    tree.root.removeProperty(&shadow);
    EXPECT_EQ(shadow.getParentProvider(), nullptr);
    EXPECT_EQ(tree.root.getPropertyReference(0x1010u).getProperty(), tree.hblank.base());
    EXPECT_EQ(recorder.setChanges, 1);
    ASSERT_EQ(recorder.changes.size(), 1u);
    EXPECT_EQ(recorder.changes[0], (AttribChange{&tree.root, 0x1010, PROPERTY_ATTRIB_VALUE | PROPERTY_ATTRIB_DEFAULT, 0}));
}

TEST(KuPropertyProvider, AShadowThatDiffersInNothingIsAnnouncedOnlyAsASetChange)
{
    Tree tree;
    Recorder recorder(tree.root);
    IntProperty twin(0x1011, "PROPID_CAM_VBLANK_DURATION_I", 20, 0, 100);
    // twin matches vblank in every value, so taking over 0x1011 yields a set change and no
    // attribute change.
    tree.root.addProperty(&twin);
    EXPECT_EQ(recorder.setChanges, 1);
    EXPECT_TRUE(recorder.changes.empty());
    tree.root.addProperty(&twin); // an id already present is ignored
    EXPECT_EQ(recorder.setChanges, 1);
}

TEST(KuPropertyProvider, EnumValuesAnnounceTheirEnumProperty)
{
    KuPropertyProvider provider;
    IntProperty design(0x2140, "PROPID_CAM_FPGA_DESIGN_E", 0, 0, 3);
    provider.addProperty(&design);
    Recorder recorder(provider);
    // 0x21400002 is a value of the enum 0x2140, the id in its upper 16 bits. Adding it announces a
    // change of 0x2140 with bits 0xF0000, along with the set change.
    IntProperty value2(0x21400002, "PROPID_CAM_FPGA_DESIGN_SMALL", 2, 2, 2, false);
    provider.addProperty(&value2);
    EXPECT_EQ(recorder.setChanges, 1);
    ASSERT_EQ(recorder.changes.size(), 1u);
    EXPECT_EQ(recorder.changes[0], (AttribChange{&provider, 0x2140, 0xF0000, 0}));

    // A description change of the value is the enum's change too.
    recorder.clear();
    // The value's own description change comes first, then the same change record for its enum.
    value2.setImpl(PROPERTY_ATTRIB_DESCRIPTION, KuVariant("small design"));
    ASSERT_EQ(recorder.changes.size(), 2u);
    EXPECT_EQ(recorder.changes[0], (AttribChange{&provider, 0x21400002, PROPERTY_ATTRIB_DESCRIPTION, 0}));
    EXPECT_EQ(recorder.changes[1], (AttribChange{&provider, 0x2140, 0xF0000, 0}));

    recorder.clear();
    // Removing the value announces the enum again, just as adding did.
    provider.removeProperty(&value2);
    EXPECT_EQ(recorder.setChanges, 1);
    ASSERT_EQ(recorder.changes.size(), 1u);
    EXPECT_EQ(recorder.changes[0], (AttribChange{&provider, 0x2140, 0xF0000, 0}));

    // Without the enum property nothing but the set change is announced.
    KuPropertyProvider lonely;
    Recorder lonelyRecorder(lonely);
    // value2 was removed above, so it has no provider; here no 0x2140 property exists to be
    // announced.
    lonely.addProperty(&value2);
    EXPECT_EQ(lonelyRecorder.setChanges, 1);
    EXPECT_TRUE(lonelyRecorder.changes.empty());
}

TEST(KuPropertyProvider, AddingAPropertyOfAnotherProviderMovesIt)
{
    KuPropertyProvider a;
    KuPropertyProvider b;
    IntProperty property(0x3002, "PROPID_GRAB_HOST_RINGBUFFER_SIZE_I", 4, 0, 16);
    a.addProperty(&property);
    Recorder aRecorder(a);
    Recorder bRecorder(b);
    // Adding to b takes the property out of a, including a's name map, and each provider sends one
    // set change.
    b.addProperty(&property);
    EXPECT_FALSE(a.hasProperty(0x3002));
    EXPECT_FALSE(a.getPropertyReference("GRAB_HOST_RINGBUFFER_SIZE_I").isValid());
    EXPECT_TRUE(b.hasProperty(0x3002));
    EXPECT_EQ(property.getParentProvider(), &b);
    EXPECT_EQ(aRecorder.setChanges, 1);
    EXPECT_EQ(bRecorder.setChanges, 1);
    // Its changes now reach b only.
    property.store(5);
    EXPECT_TRUE(aRecorder.changes.empty());
    EXPECT_EQ(bRecorder.changes.size(), 1u);
}

TEST(KuPropertyProvider, ChildrenJoinOnceAndLeave)
{
    KuPropertyProvider root;
    Recorder recorder(root);
    auto child = std::make_unique<KuPropertyProvider>();
    IntProperty property(0x1010, "PROPID_CAM_HBLANK_DURATION_I", 1, 0, 10);
    child->addProperty(&property);
    root.addChildProvider(child.get());
    // The second add of the same child is ignored, leaving one child and one set change.
    root.addChildProvider(child.get());
    EXPECT_EQ(root.getChildProviders().size(), 1u);
    EXPECT_EQ(recorder.setChanges, 1);
    EXPECT_EQ(root.getPropertyCount(), 1u);

    // A set change in the child is re-emitted by the parent.
    IntProperty other(0x1011, "PROPID_CAM_VBLANK_DURATION_I", 1, 0, 10);
    child->addProperty(&other);
    EXPECT_EQ(recorder.setChanges, 2);

    // Destroying the child removes it from the parent with a set change.
    recorder.clear();
    // Destroying the child detaches its property and unlinks the child from root without an
    // explicit remove.
    child.reset();
    EXPECT_TRUE(root.getChildProviders().empty());
    EXPECT_EQ(root.getPropertyCount(), 0u);
    // One relayed from the child detaching its property, one for the child itself.
    EXPECT_EQ(recorder.setChanges, 2);
    EXPECT_EQ(property.getParentProvider(), nullptr);

    // Removing a child explicitly: no longer heard, no longer the child's parent listener.
    KuPropertyProvider second;
    root.addChildProvider(&second);
    recorder.clear();
    // Removal unlinks the child in both directions: root sends one set change, and later changes
    // inside second no longer reach root.
    root.removeChildProvider(&second);
    EXPECT_EQ(recorder.setChanges, 1);
    EXPECT_EQ(second.getParent(), nullptr);
    IntProperty late(0x1020, "PROPID_CAM_GAIN_RED_I", 1, 0, 10);
    second.addProperty(&late);
    EXPECT_EQ(recorder.setChanges, 1);
    root.removeChildProvider(&second); // not a child any more: nothing
    EXPECT_EQ(recorder.setChanges, 1);
}

TEST(KuPropertyProvider, DestroyingAProviderDetachesItsPropertiesWithOneSetChange)
{
    // Counts set-changed callbacks and the notice that its source has gone away.
    struct SetCounter : KuCallbackSink<KuPropertySetChangedCallback>
    {
        KuEmpty onCallback(const KuPropertySetChangedCallback&) override
        {
            ++count;
            return KuEmpty();
        }
        void onSourceDetached(KuCallbackSource<KuPropertySetChangedCallback>*) override { ++detached; }
        int count = 0;
        int detached = 0;
    } counter;
    std::vector<std::unique_ptr<IntProperty>> properties;
    KuPropertyProvider child;
    {
        KuPropertyProvider provider;
        for (uint32_t id = 0x3010; id < 0x3015; ++id) {
            properties.push_back(std::make_unique<IntProperty>(id, "PROPID_TEST_I", 0, 0, 1));
            provider.addProperty(properties.back().get());
        }
        provider.addChildProvider(&child);
        // The cast picks the set-changed source among the provider's bases. Connecting after the
        // adds keeps those set changes out of the count, so the single count comes from the
        // destruction.
        static_cast<KuPropertyInterface::tSetChangedSource&>(provider).connect(&counter);
    }
    EXPECT_EQ(counter.count, 1);
    EXPECT_EQ(counter.detached, 1);
    // Each property has lost its provider, its listener and its parent.
    for (const auto& property : properties) {
        EXPECT_EQ(property->getParentProvider(), nullptr);
        EXPECT_EQ(property->getListener(), nullptr);
        EXPECT_EQ(property->getParent(), nullptr);
    }
    EXPECT_EQ(child.getParent(), nullptr);
    // The properties live on and work without a provider.
    properties.front()->setImpl(PROPERTY_ATTRIB_VALUE, KuVariant(1));
    EXPECT_EQ(properties.front()->stored(), 1);
}

TEST(KuPropertyProvider, ADyingPropertyUnlinksItself)
{
    KuPropertyProvider provider;
    Recorder recorder(provider);
    {
        // The property dies inside this scope while the provider lives on.
        IntProperty property(0x3002, "PROPID_GRAB_HOST_RINGBUFFER_SIZE_I", 4, 0, 16);
        provider.addProperty(&property);
        EXPECT_EQ(provider.getPropertyCount(), 1u);
    }
    EXPECT_EQ(provider.getPropertyCount(), 0u);
    EXPECT_FALSE(provider.getPropertyReference("GRAB_HOST_RINGBUFFER_SIZE_I").isValid());
    // Two set changes, one for adding and one for the dying property, and no attribute change.
    EXPECT_EQ(recorder.setChanges, 2);
    EXPECT_TRUE(recorder.changes.empty());
}

TEST(KuPropertyProvider, ASharedNameMapsToTheLaterPropertyAndSurvivesTheEarlierOne)
{
    KuPropertyProvider provider;
    IntProperty first(0x7101, "PROPID_SAME_I", 1, 0, 9);
    IntProperty second(0x7102, "PROPID_SAME_I", 2, 0, 9);
    provider.addProperty(&first);
    provider.addProperty(&second);
    // Both properties share SAME_I, and the name maps to the one added later.
    EXPECT_EQ(provider.getPropertyReference("SAME_I").getProperty(), second.base());
    provider.removeProperty(&first);
    // Removing the earlier property does not erase the name entry that now belongs to the later
    // one.
    EXPECT_EQ(provider.getPropertyReference("SAME_I").getProperty(), second.base());
}

TEST(KuPublicPropertyProvider, ReportsReadsAndWritesToSinks)
{
    // Listens to both notification kinds; the set handler writes deferred into returnValue, which
    // becomes the result of set.
    struct Owner : KuCallbackSink<KuPropertySetNotificationCallback>, KuCallbackSink<KuPropertyGetNotificationCallback>
    {
        KuEmpty onCallback(const KuPropertySetNotificationCallback& record) override
        {
            log.push_back("set " + std::to_string(record.id) + " bits=" + std::to_string(record.bits) +
                          " prev=" + record.previousValue->toString());
            *record.returnValue = KuVariant(std::string("deferred"));
            return KuEmpty();
        }
        KuEmpty onCallback(const KuPropertyGetNotificationCallback& record) override
        {
            log.push_back("get " + std::to_string(record.id));
            return KuEmpty();
        }
        std::vector<std::string> log;
    } owner;

    KuPublicPropertyProvider provider;
    IntProperty property(0x1010, "PROPID_CAM_HBLANK_DURATION_I", 3, 0, 10);
    provider.addProperty(&property);
    // Owner is a sink for both kinds, so each cast picks the source it connects to.
    static_cast<KuPublicPropertyProvider::tSetNotificationSource&>(provider).connect(&owner);
    static_cast<KuPublicPropertyProvider::tGetNotificationSource&>(provider).connect(&owner);

    // 4112 is 0x1010 in decimal. Each set is logged after a get notice. The first write, from 3 to
    // 4, reports bits 65536 and prev 3; the second writes the same 4 and reports bits 0 and prev
    // 4.
    const KuVariant result = provider.getPropertyReference(0x1010u).set(4);
    EXPECT_EQ(result.get<std::string>(), "deferred");
    provider.getPropertyReference(0x1010u).set(4);
    EXPECT_EQ(owner.log, (std::vector<std::string>{"get 4112", "set 4112 bits=65536 prev=3", "get 4112",
                                                   "set 4112 bits=0 prev=4"}));
}

TEST(KuPropertyProvider, DestructionRepairsAPropertyMapThatDisagreesWithTheProperty)
{
    IntProperty property(0x3002, "PROPID_GRAB_HOST_RINGBUFFER_SIZE_I", 4, 0, 16);
    {
        KuPropertyProvider provider;
        provider.addProperty(&property);
        // The property forgets its provider behind the provider's back.
        property.setParent(nullptr);
        EXPECT_EQ(property.getParentProvider(), nullptr);
    } // logs the inconsistency and ends instead of detaching the same entry forever
    // Once the provider has ended, the property still reports no provider.
    EXPECT_EQ(property.getParentProvider(), nullptr);
}
