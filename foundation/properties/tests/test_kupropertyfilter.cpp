/*
 * Tests KuPropertyFilter, which shows the ids of a source KuPropertyInterface in ascending order,
 * each once. Its flags and an ordered list of allowed and denied id ranges decide which ids are
 * visible. The filter listens to its source and passes set changes and attribute changes on under
 * its own name, but attribute changes only for visible ids. Replacing or losing the source is
 * announced as well. Source builds a two-level provider tree with an enum property. SilentSource
 * never announces anything itself. Recorder counts the set changes and records the attribute
 * changes that a filter announces.
 */
#include "foundation/properties/kupropertyattribwithcallbacks.h"
#include "foundation/properties/kupropertyfilter.h"
#include "foundation/properties/kupropertyprovider.h"

#include "testproperties.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

using namespace proptest;

namespace {

using Ids = std::vector<uint32_t>;

// Walks the interface by index from 0 to count-1, so the list keeps the interface's own order. For
// a provider that is its own properties and then its children's. For a filter it is ascending.
Ids idsOf(KuPropertyInterface& properties)
{
    Ids ids;
    for (uint32_t i = 0; i < properties.getPropertyCount(); ++i)
        ids.push_back(properties.getPropertyId(i));
    return ids;
}

// A sensor-like source: own grabber ids (added out of order) and a child with camera ids and the
// values of an enum property 0x3005.
struct Source
{
    // The root's own ids are added in the order 0x3002, 0x3001, 0x30FF, 0x3005, yet the first test
    // sees the root list them as 0x3001, 0x3002, 0x3005, 0x30FF, followed by the child's ids.
    Source()
    {
        root.addProperty(&ringSize);
        root.addProperty(&origin);
        root.addProperty(&lastInBlock);
        root.addProperty(&mode);
        child.addProperty(&hblank);
        child.addProperty(&modeValue0);
        child.addProperty(&modeValue1);
        root.addChildProvider(&child);
    }

    KuPropertyProvider root;
    KuPropertyProvider child;
    IntProperty ringSize{0x3002, "PROPID_GRAB_HOST_RINGBUFFER_SIZE_I", 4, 0, 16};
    IntProperty origin{0x3001, "PROPID_GRAB_READOUT_ORIGIN_POINT_I", 0, 0, 8};
    IntProperty lastInBlock{0x30FF, "LAST_IN_BLOCK_I", 1, 0, 8};
    // The enum property sits in the root while its values 0x30050000 and 0x30050001 sit in the
    // child. The filter flags and the enum tests rely on this split.
    IntProperty mode{0x3005, "MODE_E", 0, 0, 1};
    IntProperty hblank{0x1010, "PROPID_CAM_HBLANK_DURATION_I", 10, 0, 100};
    BoolProperty modeValue0{0x30050000, "MODE_VALUE_0", true, false, true};
    BoolProperty modeValue1{0x30050001, "MODE_VALUE_1", true, false, true};
};

// A source that announces nothing when it dies, so that only the filter's own bookkeeping empties
// the filter.
class SilentSource : public KuPropertyInterface
{
public:
    // Keeps raw pointers to properties it does not own; they must outlive it.
    explicit SilentSource(std::initializer_list<KuBaseProperty*> properties) : m_properties(properties) {}

    uint32_t getPropertyCount() override { return static_cast<uint32_t>(m_properties.size()); }
    uint32_t getPropertyId(uint32_t index) override
    {
        return static_cast<uint32_t>(m_properties.at(index)->getId());
    }
    // A lookup by name never finds anything. It returns an invalid reference keyed by the name.
    KuPropertyReference getPropertyReference(const std::string& name) override
    {
        return KuPropertyReference(this, nullptr, nullptr, KuVariant(name));
    }
    // Linear search by id. A hit gives a reference with this object as provider and no lock. A
    // miss gives an invalid reference keyed by the id as unsigned long.
    KuPropertyReference getPropertyReference(uint32_t id) override
    {
        for (KuBaseProperty* property : m_properties) {
            if (property->getId() == id)
                return KuPropertyReference(this, property, nullptr, KuVariant());
        }
        return KuPropertyReference(this, nullptr, nullptr, KuVariant(static_cast<unsigned long>(id)));
    }
    // Stores the parent the filter registers, so a test can check that the filter attached itself.
    void setParentListener(KuPropertyParentInterface* parent) override { lastParent = parent; }
    uint32_t notifyAttribsChanged(uint32_t, uintptr_t) override { return 0; }

    KuPropertyParentInterface* lastParent = nullptr;

private:
    std::vector<KuBaseProperty*> m_properties;
};

// Upcasts to the parent interface so the pointer compares equal to what getParent and lastParent
// hold.
KuPropertyParentInterface* asParent(KuPropertyFilter& filter)
{
    return &filter;
}

} // namespace

// The root lists its own ids before the child's. The filter sorts all seven, so the child's 0x1010
// comes first.
TEST(KuPropertyFilter, ShowsEveryIdOfTheSourceAscendingEachOnce)
{
    Source source;
    EXPECT_EQ(idsOf(source.root), (Ids{0x3001, 0x3002, 0x3005, 0x30FF, 0x1010, 0x30050000, 0x30050001}));
    KuPropertyFilter filter("", &source.root, 0);
    EXPECT_EQ(idsOf(filter), (Ids{0x1010, 0x3001, 0x3002, 0x3005, 0x30FF, 0x30050000, 0x30050001}));

    // An own property shadowing the child's: the source lists the id twice, the filter once.
    IntProperty shadow(0x1010, "PROPID_CAM_HBLANK_DURATION_I", 12, 0, 100);
    // Both the root and the child now hold 0x1010, so the root counts 8 entries. The filter still
    // shows 0x1010 once and resolves it to the root's own property, not the child's.
    source.root.addProperty(&shadow);
    EXPECT_EQ(source.root.getPropertyCount(), 8u);
    EXPECT_EQ(idsOf(filter), (Ids{0x1010, 0x3001, 0x3002, 0x3005, 0x30FF, 0x30050000, 0x30050001}));
    EXPECT_EQ(filter.getPropertyReference(0x1010u).getProperty(), shadow.base());

    // Index 7 equals the visible count of 7, the first index past the end.
    EXPECT_EQ(thrownText([&] { filter.getPropertyId(7); }), "KuPropertyFilter::getPropertyId index too large");
    // With no source the filter is empty, and every lookup, by id or by name, gives an invalid
    // reference.
    KuPropertyFilter unbound("m_filter", nullptr, 0);
    EXPECT_EQ(unbound.getPropertyCount(), 0u);
    EXPECT_EQ(thrownText([&] { unbound.getPropertyId(0); }), "KuPropertyFilter::getPropertyId index too large");
    EXPECT_FALSE(unbound.getPropertyReference(0x3001u).isValid());
    EXPECT_FALSE(unbound.getPropertyReference("GRAB_HOST_RINGBUFFER_SIZE_I").isValid());
}

TEST(KuPropertyFilter, FlagsAndListsChooseTheVisibleIds)
{
    struct Range
    {
        uint32_t first;
        bool allow;
        uint32_t count;
    };
    // Each case applies its ranges in order, and a later range overrides an earlier one where they
    // overlap. Traced: with flag 1, allowing 0x3000 to 0x30FF and then denying 0x3002 to 0x3005
    // leaves 0x3001 and 0x30FF. A range from 0x30050001 with count 0xFFFFFFFF runs past 32 bits,
    // yet it shows only 0x30050001 and nothing below it. Count 0 leaves the flag's default in
    // force.
    const struct
    {
        const char* what;
        uint32_t flags;
        std::vector<Range> ranges;
        Ids visible;
    } cases[] = {
        {"defaults", 0, {}, {0x1010, 0x3001, 0x3002, 0x3005, 0x30FF, 0x30050000, 0x30050001}},
        {"unlisted hidden, a block allowed", 1, {{0x3000, true, 0x100}}, {0x3001, 0x3002, 0x3005, 0x30FF}},
        {"unlisted hidden, nothing allowed", 1, {}, {}},
        {"enum values hidden", 2, {}, {0x1010, 0x3001, 0x3002, 0x3005, 0x30FF}},
        {"enum values hidden, one allowed", 2, {{0x30050001, true, 1}}, {0x1010, 0x3001, 0x3002, 0x3005, 0x30FF, 0x30050001}},
        {"both hidden, enum values allowed", 3, {{0x30050000, true, 2}}, {0x30050000, 0x30050001}},
        {"not attached", 4, {}, {0x1010, 0x3001, 0x3002, 0x3005, 0x30FF, 0x30050000, 0x30050001}},
        {"one denied", 0, {{0x3002, false, 1}}, {0x1010, 0x3001, 0x3005, 0x30FF, 0x30050000, 0x30050001}},
        {"denied enum values", 0, {{0x30050000, false, 0x10000}}, {0x1010, 0x3001, 0x3002, 0x3005, 0x30FF}},
        {"allowed then partly denied", 1, {{0x3000, true, 0x100}, {0x3002, false, 4}}, {0x3001, 0x30FF}},
        {"denied then allowed again", 0, {{0x3000, false, 0x100}, {0x3005, true, 1}}, {0x1010, 0x3005, 0x30050000, 0x30050001}},
        {"the whole id space allowed", 3, {{0, true, 0xFFFFFFFF}}, {0x1010, 0x3001, 0x3002, 0x3005, 0x30FF, 0x30050000, 0x30050001}},
        {"a range past the end of the ids", 1, {{0x30050001, true, 0xFFFFFFFF}}, {0x30050001}},
        {"count 0 changes nothing", 1, {{0x3000, true, 0}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Source source;
        // A fresh Source and filter for each case, so no range carries over to the next case.
        KuPropertyFilter filter("", &source.root, c.flags);
        for (const Range& range : c.ranges)
            filter.setAllowed(range.first, range.allow, range.count);
        EXPECT_EQ(idsOf(filter), c.visible);
        // hasProperty must agree with the listing for every id of the source, hidden ones
        // included.
        for (uint32_t id : {0x1010u, 0x3001u, 0x3002u, 0x3005u, 0x30FFu, 0x30050000u, 0x30050001u}) {
            const bool visible = std::find(c.visible.begin(), c.visible.end(), id) != c.visible.end();
            EXPECT_EQ(filter.hasProperty(id), visible) << std::hex << id;
        }
    }
}

TEST(KuPropertyFilter, AllowedRangesFollowTheSourceAsItChanges)
{
    Source source;
    KuPropertyFilter filter("", &source.root, KuPropertyFilter::FILTER_HIDE_UNLISTED);
    filter.setAllowed(0x3000, true, 0x100);
    Recorder recorder(filter);

    // Added to the source inside the allowed block: shown.
    IntProperty extra(0x3010, "EXTRA_I", 0, 0, 1);
    // 0x3010 lies in the allowed block 0x3000 to 0x30FF, so it appears, and the visible set
    // changes once.
    source.child.addProperty(&extra);
    EXPECT_EQ(idsOf(filter), (Ids{0x3001, 0x3002, 0x3005, 0x3010, 0x30FF}));
    EXPECT_EQ(recorder.setChanges, 1);

    // Outside it: not shown (the source's set change is still passed on).
    IntProperty outside(0x1011, "PROPID_CAM_VBLANK_DURATION_I", 0, 0, 1);
    source.child.addProperty(&outside);
    EXPECT_EQ(idsOf(filter), (Ids{0x3001, 0x3002, 0x3005, 0x3010, 0x30FF}));
    EXPECT_FALSE(filter.getPropertyReference(0x1011u).isValid());

    // Removed from the source: gone.
    source.root.removeProperty(source.ringSize.base());
    EXPECT_EQ(idsOf(filter), (Ids{0x3001, 0x3005, 0x3010, 0x30FF}));
    // A whole child provider removed.
    source.root.removeChildProvider(&source.child);
    EXPECT_EQ(idsOf(filter), (Ids{0x3001, 0x3005, 0x30FF}));
    source.root.addChildProvider(&source.child);
    EXPECT_EQ(idsOf(filter), (Ids{0x3001, 0x3005, 0x3010, 0x30FF}));
    // A property that dies unlinks itself.
    {
        // Destroyed at the closing brace without an explicit remove. The filter must still lose
        // it.
        IntProperty shortLived(0x3020, "SHORT_LIVED_I", 0, 0, 1);
        source.root.addProperty(&shortLived);
        EXPECT_TRUE(filter.hasProperty(0x3020));
    }
    EXPECT_FALSE(filter.hasProperty(0x3020));
    EXPECT_EQ(idsOf(filter), (Ids{0x3001, 0x3005, 0x3010, 0x30FF}));
}

TEST(KuPropertyFilter, ListChangesAnnounceOnlyWhenTheVisibleSetChanges)
{
    Source source;
    KuPropertyFilter filter("", &source.root, 0);
    Recorder recorder(filter);

    // Hiding affects only the filter; the source keeps the property.
    filter.setAllowed(0x1010, false, 1);
    EXPECT_FALSE(filter.hasProperty(0x1010));
    EXPECT_TRUE(source.root.hasProperty(0x1010));
    EXPECT_EQ(recorder.setChanges, 1);

    // Each of these five calls leaves the visible set as it was, so none of them adds a set change
    // and the count stays 1.
    filter.setAllowed(0x1010, false, 1); // already hidden
    filter.setAllowed(0x1000, false, 0x10); // the source has none of these
    filter.setAllowed(0x3001, true, 1);  // already shown
    filter.setAllowed(0x3001, false, 0); // count 0
    filter.clearRange(0x3001, 1);        // shown by the default rule as well
    EXPECT_EQ(recorder.setChanges, 1);

    // Clearing the deny lets the default rule of flags 0 show 0x1010 again. A second clear finds
    // nothing to change.
    filter.clearRange(0x1010, 1);
    EXPECT_TRUE(filter.hasProperty(0x1010));
    EXPECT_EQ(recorder.setChanges, 2);
    filter.clearRange(0x1010, 1);
    EXPECT_EQ(recorder.setChanges, 2);

    // A denied block cleared again shows every id of it at once, with one announcement.
    filter.setAllowed(0x3000, false, 0x100);
    EXPECT_EQ(idsOf(filter), (Ids{0x1010, 0x30050000, 0x30050001}));
    filter.clearRange(0x3000, 0x100);
    EXPECT_EQ(idsOf(filter), (Ids{0x1010, 0x3001, 0x3002, 0x3005, 0x30FF, 0x30050000, 0x30050001}));
    EXPECT_EQ(recorder.setChanges, 4);
    EXPECT_TRUE(recorder.changes.empty());
}

TEST(KuPropertyFilter, ClearRangeAppliesTheFlagsAgain)
{
    Source source;
    KuPropertyFilter filter("", &source.root,
                            KuPropertyFilter::FILTER_HIDE_UNLISTED_ENUM_VALUES | KuPropertyFilter::FILTER_DONT_ATTACH);
    // With flags 2 and 4 the enum values are hidden unless they are listed. The listed range makes
    // both of them visible.
    filter.setAllowed(0x30050000, true, 2);
    EXPECT_TRUE(filter.hasProperty(0x30050001));
    Recorder recorder(filter);
    // Unlisted again: enum values fall back to hidden, the enum property stays.
    filter.clearRange(0x30050001, 1);
    EXPECT_EQ(idsOf(filter), (Ids{0x1010, 0x3001, 0x3002, 0x3005, 0x30FF, 0x30050000}));
    EXPECT_EQ(recorder.setChanges, 1);

    KuPropertyFilter strict("", &source.root, KuPropertyFilter::FILTER_HIDE_UNLISTED);
    // This allows 0x1000 to 0x3FFF: the five plain ids but not the enum values. Clearing 0x3000 to
    // 0x300F sends 0x3001, 0x3002 and 0x3005 back to hidden under flag 1. 0x30FF is outside the
    // cleared range and stays visible.
    strict.setAllowed(0x1000, true, 0x3000);
    EXPECT_EQ(idsOf(strict), (Ids{0x1010, 0x3001, 0x3002, 0x3005, 0x30FF}));
    strict.clearRange(0x3000, 0x10);
    EXPECT_EQ(idsOf(strict), (Ids{0x1010, 0x30FF}));
}

TEST(KuPropertyFilter, RebindingWithFlagsClearsTheListsRebindingAloneKeepsThem)
{
    Source source;
    Source other;
    KuPropertyFilter filter("", &source.root, KuPropertyFilter::FILTER_HIDE_UNLISTED);
    filter.setAllowed(0x3001, true, 2);
    EXPECT_EQ(idsOf(filter), (Ids{0x3001, 0x3002}));

    // The one-argument form keeps the lists and flags, so the same two ids show, now resolved in
    // the other source.
    filter.setSource(&other.root);
    EXPECT_EQ(filter.getSource(), &other.root);
    EXPECT_EQ(idsOf(filter), (Ids{0x3001, 0x3002}));
    EXPECT_EQ(filter.getPropertyReference(0x3001u).getProperty(), other.origin.base());

    // The form with flags discards every range. With flags 0 all ids show; with HIDE_UNLISTED and
    // nothing listed none do.
    filter.setSource(&source.root, 0);
    EXPECT_EQ(idsOf(filter), (Ids{0x1010, 0x3001, 0x3002, 0x3005, 0x30FF, 0x30050000, 0x30050001}));
    filter.setSource(&source.root, KuPropertyFilter::FILTER_HIDE_UNLISTED);
    EXPECT_EQ(filter.getPropertyCount(), 0u);

    // The old source is no longer heard.
    filter.setSource(&other.root, 0);
    Recorder recorder(filter);
    source.ringSize.store(5);
    IntProperty extra(0x3010, "EXTRA_I", 0, 0, 1);
    source.root.addProperty(&extra);
    EXPECT_EQ(recorder.setChanges, 0);
    EXPECT_TRUE(recorder.changes.empty());
    EXPECT_FALSE(filter.hasProperty(0x3010));
}

TEST(KuPropertyFilter, ReplacingTheSourceAnnouncesWhatDiffersForIdsShownBeforeAndAfter)
{
    Source source;
    KuPropertyProvider other;
    IntProperty origin(0x3001, "PROPID_GRAB_READOUT_ORIGIN_POINT_I", 0, 0, 8);      // same attributes
    IntProperty ringSize(0x3002, "PROPID_GRAB_HOST_RINGBUFFER_SIZE_I", 6, 0, 32);   // value (default) and max differ
    IntProperty fresh(0x3003, "FRESH_I", 0, 0, 1);                                  // not shown before
    other.addProperty(&origin);
    other.addProperty(&ringSize);
    other.addProperty(&fresh);

    // Flags 0 and 4 must give the same announcements whether or not the filter attaches itself to
    // the source.
    for (const uint32_t flags : {0u, 4u}) {
        SCOPED_TRACE(flags);
        KuPropertyFilter filter("", &source.root, flags);
        Recorder recorder(filter);
        // Only ids shown before and after get an attribute change. 0x3001 is reported with bits 0.
        // 0x3002 goes from 4/0/16 to 6/0/32, so value, default and max are flagged and min is not.
        // 0x3003 was not shown before and is not reported. Ids that vanish are not reported
        // either. The whole switch counts one set change.
        filter.setSource(&other);
        EXPECT_EQ(recorder.setChanges, 1);
        EXPECT_EQ(recorder.changes,
                  (std::vector<AttribChange>{{&filter, 0x3001, 0, 0},
                                             {&filter, 0x3002,
                                              PROPERTY_ATTRIB_VALUE | PROPERTY_ATTRIB_DEFAULT | PROPERTY_ATTRIB_MAX, 0}}));

        // Binding the same source again does nothing.
        recorder.clear();
        filter.setSource(&other);
        EXPECT_EQ(recorder.setChanges, 0);
        EXPECT_TRUE(recorder.changes.empty());
        // The full form always recomputes, but compares only against another source.
        filter.setSource(&other, flags);
        EXPECT_EQ(recorder.setChanges, 1);
        EXPECT_TRUE(recorder.changes.empty());
    }
}

// 0x3001 is denied, so the later store to origin is heard but not passed on.
TEST(KuPropertyFilter, ReannouncesAttributeChangesOfVisibleIdsOnly)
{
    Source source;
    KuPropertyFilter filter("", &source.root, 0);
    filter.setAllowed(0x3001, false, 1);
    Recorder recorder(filter);

    source.ringSize.store(7);
    source.origin.store(3); // hidden
    ASSERT_EQ(recorder.changes.size(), 1u);
    EXPECT_EQ(recorder.changes[0], (AttribChange{&filter, 0x3002, PROPERTY_ATTRIB_VALUE, 0}));

    // A value write through the filter's reference: the write's result address travels along.
    recorder.clear();
    // A reference through the filter names the filter as provider, and its write lands in the
    // source's property.
    const KuPropertyReference reference = filter.getPropertyReference(0x1010u);
    EXPECT_EQ(reference.getProvider(), &filter);
    const KuVariant result = reference.set(20);
    EXPECT_EQ(source.hblank.stored(), 20);
    ASSERT_EQ(recorder.changes.size(), 1u);
    EXPECT_EQ(recorder.changes[0].sender, &filter);
    EXPECT_EQ(recorder.changes[0].id, 0x1010u);
    EXPECT_EQ(recorder.changes[0].bits, PROPERTY_ATTRIB_VALUE);
    EXPECT_NE(recorder.changes[0].arg, 0u);

    // Shadowing in the source announces the differing attributes of the id (the shadowed one holds
    // 20 with default 10 and maximum 100); the filter passes them on.
    recorder.clear();
    // The value is not flagged because both properties hold 20.
    IntProperty shadow(0x1010, "PROPID_CAM_HBLANK_DURATION_I", 20, 0, 50);
    source.root.addProperty(&shadow);
    EXPECT_EQ(recorder.setChanges, 1);
    EXPECT_EQ(recorder.changes,
              (std::vector<AttribChange>{{&filter, 0x1010, PROPERTY_ATTRIB_DEFAULT | PROPERTY_ATTRIB_MAX, 0}}));

    // An enum value joining the enum property's provider announces the enum property's value
    // attributes.
    recorder.clear();
    // 0x30050002 joins the root, the enum's own provider. The enum 0x3005 is announced with four
    // value attributes, and with flags 0 the new value is visible at once.
    BoolProperty modeValue2(0x30050002, "MODE_VALUE_2", true, false, true);
    source.root.addProperty(&modeValue2);
    EXPECT_EQ(recorder.changes,
              (std::vector<AttribChange>{{&filter, 0x3005,
                                          PROPERTY_ATTRIB_VALUE | PROPERTY_ATTRIB_DEFAULT | PROPERTY_ATTRIB_MIN |
                                              PROPERTY_ATTRIB_MAX,
                                          0}}));
    EXPECT_TRUE(filter.hasProperty(0x30050002));
    // Hidden, the enum property's announcement is not passed on.
    filter.setAllowed(0x3005, false, 1);
    recorder.clear();
    source.root.removeProperty(modeValue2.base());
    EXPECT_TRUE(recorder.changes.empty());
    EXPECT_EQ(recorder.setChanges, 1);
}

TEST(KuPropertyFilter, LooksUpByIdAndNameThroughTheFilter)
{
    Source source;
    KuPropertyFilter filter("", &source.root, KuPropertyFilter::FILTER_HIDE_UNLISTED);
    filter.setAllowed(0x3000, true, 0x100);

    // A reference found by id carries the filter as provider and no lock.
    const KuPropertyReference byId = filter.getPropertyReference(0x3002u);
    EXPECT_EQ(byId.getProperty(), source.ringSize.base());
    EXPECT_EQ(byId.getProvider(), &filter);
    EXPECT_EQ(byId.getLock(), nullptr);
    EXPECT_EQ(byId.getId(), 0x3002ul);
    EXPECT_EQ(byId.get<int>(), 4);

    // The lower-case name still finds the property. A hit by name is keyed by the id as unsigned
    // long, not by the name.
    const KuPropertyReference byName = filter.getPropertyReference("grab_host_ringbuffer_size_i");
    EXPECT_EQ(byName.getProperty(), source.ringSize.base());
    EXPECT_EQ(byName.getProvider(), &filter);
    EXPECT_TRUE(byName.getKey().isType<unsigned long>());
    EXPECT_EQ(byName.getId(), 0x3002ul);

    // The source has them, but they are hidden.
    const KuPropertyReference hiddenById = filter.getPropertyReference(0x1010u);
    EXPECT_FALSE(hiddenById.isValid());
    EXPECT_EQ(hiddenById.getProvider(), &filter);
    EXPECT_EQ(hiddenById.getId(), 0x1010ul);
    EXPECT_TRUE(source.root.getPropertyReference("CAM_HBLANK_DURATION_I").isValid());
    // A hidden name gives an invalid reference keyed by the string. Reading it throws with that
    // name in the message.
    const KuPropertyReference hiddenByName = filter.getPropertyReference("CAM_HBLANK_DURATION_I");
    EXPECT_FALSE(hiddenByName.isValid());
    EXPECT_EQ(hiddenByName.getProvider(), &filter);
    ASSERT_TRUE(hiddenByName.getKey().isType<std::string>());
    EXPECT_EQ(hiddenByName.getKey().getcr<std::string>(), "CAM_HBLANK_DURATION_I");
    EXPECT_EQ(thrownText([&] { hiddenByName.get<int>(); }),
              "KuPropertyReference: CAM_HBLANK_DURATION_I invalid or not found");

    // Missing from the source altogether.
    EXPECT_FALSE(filter.getPropertyReference(0x3050u).isValid());
    EXPECT_FALSE(filter.getPropertyReference("NO_SUCH_I").isValid());
}

TEST(KuPropertyFilter, ADestroyedSourceIsForgotten)
{
    // The properties outlive the provider, which lets go of them with one set change.
    IntProperty a(0x3001, "A_I", 0, 0, 1);
    IntProperty b(0x3002, "B_I", 0, 0, 1);
    // b is added before a so the provider's order differs from the filter's ascending one.
    auto source = std::make_unique<KuPropertyProvider>();
    source->addProperty(&b);
    source->addProperty(&a);
    KuPropertyFilter filter("", source.get(), 0);
    Recorder recorder(filter);
    // Destroying the provider clears the properties' parent and the filter's source. The filter
    // ends up empty after one set change.
    source.reset();
    EXPECT_EQ(a.getParentProvider(), nullptr);
    EXPECT_EQ(filter.getSource(), nullptr);
    EXPECT_EQ(filter.getPropertyCount(), 0u);
    EXPECT_EQ(thrownText([&] { filter.getPropertyId(0); }), "KuPropertyFilter::getPropertyId index too large");
    EXPECT_FALSE(filter.getPropertyReference(0x3001u).isValid());
    EXPECT_EQ(recorder.setChanges, 1);

    // Still usable: rebound to another source.
    Source other;
    // The emptied filter can be bound again and then shows all 7 ids of the new source.
    filter.setSource(&other.root);
    EXPECT_EQ(filter.getPropertyCount(), 7u);
}

TEST(KuPropertyFilter, ASourceThatDiesSilentlyEmptiesTheFilterWithOneAnnouncement)
{
    IntProperty a(0x3001, "A_I", 0, 0, 1);
    IntProperty b(0x3002, "B_I", 0, 0, 1);
    auto source = std::make_unique<SilentSource>(std::initializer_list<KuBaseProperty*>{b.base(), a.base()});
    KuPropertyFilter filter("", source.get(), 0);
    // On construction the filter registers itself as the source's parent listener.
    EXPECT_EQ(source->lastParent, asParent(filter));
    EXPECT_EQ(idsOf(filter), (Ids{0x3001, 0x3002}));
    Recorder recorder(filter);
    // The source's death empties the filter with one set change, though SilentSource never
    // announces anything.
    source.reset();
    EXPECT_EQ(filter.getPropertyCount(), 0u);
    EXPECT_EQ(recorder.setChanges, 1);

    // An empty filter whose source dies announces nothing.
    auto empty = std::make_unique<SilentSource>(std::initializer_list<KuBaseProperty*>{});
    KuPropertyFilter emptyFilter("", empty.get(), 0);
    Recorder emptyRecorder(emptyFilter);
    // The visible set was already empty, so nothing is announced, but the source is still
    // forgotten.
    empty.reset();
    EXPECT_EQ(emptyRecorder.setChanges, 0);
    EXPECT_EQ(emptyFilter.getSource(), nullptr);
}

TEST(KuPropertyFilter, AFilterOfAFilterSurvivesTheInnerSource)
{
    auto source = std::make_unique<Source>();
    auto inner = std::make_unique<KuPropertyFilter>("", &source->root, KuPropertyFilter::FILTER_HIDE_UNLISTED);
    // The inner filter shows 0x3001, 0x3002 and 0x3005 from the block 0x3000 to 0x300F. The outer
    // filter denies 0x3002, which leaves two ids.
    inner->setAllowed(0x3000, true, 0x10);
    KuPropertyFilter outer("", inner.get(), 0);
    outer.setAllowed(0x3002, false, 1);
    EXPECT_EQ(idsOf(outer), (Ids{0x3001, 0x3005}));
    Recorder recorder(outer);
    // The change passes through both filters and reaches the recorder with the outer filter as
    // sender.
    source->origin.store(2);
    EXPECT_EQ(recorder.changes, (std::vector<AttribChange>{{&outer, 0x3001, PROPERTY_ATTRIB_VALUE, 0}}));

    // When the source dies, the outer filter empties but keeps the inner filter as its source.
    // Only the inner filter's own death clears that.
    source.reset();
    EXPECT_EQ(outer.getPropertyCount(), 0u);
    EXPECT_EQ(outer.getSource(), inner.get());
    inner.reset();
    EXPECT_EQ(outer.getSource(), nullptr);
}

TEST(KuPropertyFilter, AttachedTheSourceInheritsTheFiltersAttributes)
{
    Source source;
    KuPropertyProvider top;
    KuPropertyAttribSelector topSelector(0x3090ul);
    top.addAttrib(&topSelector);
    {
        KuPropertyFilter filter("", &source.root, KuPropertyFilter::FILTER_HIDE_UNLISTED);
        filter.setAllowed(0x3001, true, 2);
        // Without FILTER_DONT_ATTACH the filter makes itself the source root's parent.
        EXPECT_EQ(source.root.getParent(), asParent(filter));

        // The filter between the source and a parent provider: attributes come down through it.
        top.addChildProvider(&filter);
        // The parent sees only the filter's visible ids. The hidden 0x1010 still inherits the top
        // provider's selector through the filter.
        EXPECT_EQ(idsOf(top), (Ids{0x3001, 0x3002}));
        EXPECT_EQ(source.hblank.getImpl(PROPERTY_ATTRIB_SELECTOR).get<unsigned long>(), 0x3090ul);

        // A change of the filter's own attributes is announced by the source's tree; the filter
        // passes on the visible ids.
        KuPropertyAttribSelector selector(0x3091ul);
        Recorder recorder(filter);
        // The filter's own selector now overrides the top provider's for the source's properties.
        filter.addAttrib(&selector);
        EXPECT_EQ(source.hblank.getImpl(PROPERTY_ATTRIB_SELECTOR).get<unsigned long>(), 0x3091ul);
        recorder.clear();
        // Only the visible ids 0x3001 and 0x3002 are reported, each with the selector bit.
        selector.setValue(0x3092ul);
        EXPECT_EQ(recorder.changes, (std::vector<AttribChange>{{&filter, 0x3001, PROPERTY_ATTRIB_SELECTOR, 0},
                                                               {&filter, 0x3002, PROPERTY_ATTRIB_SELECTOR, 0}}));
    }
    // The filter let go of the source when it died.
    EXPECT_EQ(source.root.getParent(), nullptr);
    // With the filter gone the source has no parent, so no selector attribute can be found.
    EXPECT_THROW(source.hblank.getImpl(PROPERTY_ATTRIB_SELECTOR), KxPropertyError);
}

TEST(KuPropertyFilter, NotAttachedTheSourceKeepsItsParent)
{
    Source source;
    KuPropertyProvider top;
    top.addChildProvider(&source.root);
    KuPropertyFilter filter("", &source.root,
                            KuPropertyFilter::FILTER_HIDE_UNLISTED_ENUM_VALUES | KuPropertyFilter::FILTER_DONT_ATTACH);
    // With FILTER_DONT_ATTACH the source keeps its parent. The filter's attributes never reach it,
    // and a change to them reports nothing.
    EXPECT_EQ(source.root.getParent(), static_cast<KuPropertyParentInterface*>(&top));
    KuPropertyAttribSelector selector(0x3091ul);
    Recorder recorder(filter);
    filter.addAttrib(&selector);
    selector.setValue(0x3092ul);
    EXPECT_TRUE(recorder.changes.empty());
    EXPECT_THROW(source.hblank.getImpl(PROPERTY_ATTRIB_SELECTOR), KxPropertyError);
    // Unbinding leaves the source's own parent untouched.
    filter.setSource(nullptr);
    EXPECT_EQ(source.root.getParent(), static_cast<KuPropertyParentInterface*>(&top));
}

TEST(KuPropertyFilter, DestroyingTheFilterAnnouncesOneSetChange)
{
    // Connected straight to the filter's set-change source, it outlives the filter.
    struct Counter : KuCallbackSink<KuPropertySetChangedCallback>
    {
        // Counts each set-change callback. It returns an empty value because the callback needs no
        // answer.
        KuEmpty onCallback(const KuPropertySetChangedCallback&) override
        {
            ++count;
            return KuEmpty();
        }
        int count = 0;
    };
    Source source;
    Counter bound;
    Counter unbound;
    auto filter = std::make_unique<KuPropertyFilter>("", &source.root, 0);
    auto empty = std::make_unique<KuPropertyFilter>("", nullptr, 0);
    // The cast selects the filter's set-change source base so the counter connects to it directly.
    static_cast<KuPropertyInterface::tSetChangedSource&>(*filter).connect(&bound);
    static_cast<KuPropertyInterface::tSetChangedSource&>(*empty).connect(&unbound);
    // The filter with visible ids announces once as it dies. The empty filter announces nothing.
    filter.reset();
    empty.reset();
    EXPECT_EQ(bound.count, 1);
    EXPECT_EQ(unbound.count, 0);
    // The source no longer reaches the filter: a change after it died touches nothing of it.
    EXPECT_EQ(source.root.getParent(), nullptr);
    source.ringSize.store(9);
    IntProperty extra(0x3010, "EXTRA_I", 0, 0, 1);
    source.root.addProperty(&extra);
    // No sink is left on the source's set-change source, so later changes reach nothing of the
    // dead filter.
    EXPECT_EQ(static_cast<KuPropertyInterface::tSetChangedSource&>(source.root).getSinkCount(), 0u);
}
