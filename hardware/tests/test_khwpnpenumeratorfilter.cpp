/*
 * Tests KhwPnpEnumeratorFilter. The filter merges the device key lists of the enumerators added to
 * it, keeps the keys its predicate accepts, and tells its connected sinks of each scan along with
 * that scan's change flags. Bit 0 (value 1) is the filter's own request for a scan: it is set when
 * the filter is new, when it gains a member and when it loses one. A member's flags are or'ed into
 * the filter's flags when they are queried before a scan. Each scan publishes the pending flags
 * once and then clears them. FlagSink records every publication, so the tests can check which
 * flags reached a listener and in what order.
 */
#include "hardware/khwpnpenumeratorfilter.h"
#include "hardware/tests/fixtures/pnprecorder.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using zeltest::camera;
using zeltest::listOf;
using zeltest::namesOf;
using Names = std::vector<std::string>;

namespace {

// Keeps every key, so a test sees exactly what the members report.
bool acceptAll(const KhwDeviceKey&)
{
    return true;
}

// Drops every key, so a test can show that flags still reach the sinks when the merged list is
// empty.
bool rejectAll(const KhwDeviceKey&)
{
    return false;
}

// Drops only keys whose product name is "B", so a test can tell a filtered key from a merged one.
bool notB(const KhwDeviceKey& key)
{
    return key.getProductName() != "B";
}

// Records the flags of every list-updated call of one enumerator.
class FlagSink : public KuCallbackSink<KhwDeviceKeyListUpdatedCallback>
{
public:
    // Connects at construction, so it also hears the first scan, which carries the filter's
    // initial flag.
    explicit FlagSink(KhwPnpEnumeratorInterface& source) { source.connect(this); }
    KuEmpty onCallback(const KhwDeviceKeyListUpdatedCallback& record) override
    {
        // senders and flags grow together, one element per callback, so the same index in both
        // belongs to the same call.
        senders.push_back(record.sender);
        flags.push_back(record.changeFlags);
        return KuEmpty();
    }
    std::vector<KhwPnpEnumeratorInterface*> senders;
    std::vector<uint32_t> flags;
};

} // namespace

// A new filter with no members still has bit 0 pending, so its first scan calls the sink with 1. A
// second scan with nothing new calls the sink again, this time with 0.
TEST(KhwPnpEnumeratorFilter, NewFilterWantsOneScanAndThenPublishesEmpty)
{
    KhwPnpEnumeratorFilter filter(acceptAll);
    FlagSink sink(filter);
    EXPECT_EQ(filter.getChangeFlags(), 1u);
    filter.scan();
    EXPECT_EQ(filter.getChangeFlags(), 0u);
    EXPECT_TRUE(filter.getDeviceKeyList().empty());
    EXPECT_EQ(sink.flags, std::vector<uint32_t>{1});
    EXPECT_EQ(sink.senders, std::vector<KhwPnpEnumeratorInterface*>{&filter});
    filter.scan();
    EXPECT_EQ(sink.flags, (std::vector<uint32_t>{1, 0}));
}

// The member has already been scanned and reports nothing, yet adding it still sets the filter's
// bit 0 and connects the filter to it.
TEST(KhwPnpEnumeratorFilter, AddingAnEnumeratorAsksForAScan)
{
    sim::SimPnpEnumerator quiet;
    quiet.scan(); // nothing to report any more
    ASSERT_EQ(quiet.getChangeFlags(), 0u);
    KhwPnpEnumeratorFilter filter(acceptAll);
    filter.scan();
    ASSERT_EQ(filter.getChangeFlags(), 0u);
    filter.addEnumerator(&quiet);
    EXPECT_EQ(filter.getChangeFlags(), 1u);
    EXPECT_EQ(quiet.getSinkCount(), 1u); // the filter listens to it
}

// Both members report an "A". The one from the first added member wins, together with its payload
// "first" and its not-busy state, and the second member's busy A is dropped. B is removed by notB,
// and C comes from the second member. Each member is scanned exactly once.
TEST(KhwPnpEnumeratorFilter, MergesInEntryOrderWithTheFirstPayloadAndThePredicate)
{
    sim::SimPnpEnumerator first, second;
    first.setNextList(listOf({camera("A", false, "first"), camera("B", false, "first")}));
    second.setNextList(listOf({camera("A", true, "second"), camera("C", true, "second")}));
    KhwPnpEnumeratorFilter filter(notB);
    filter.addEnumerator(&first);
    filter.addEnumerator(&second);
    filter.scan();
    const KhwDeviceKeyList& list = filter.getDeviceKeyList();
    EXPECT_EQ(namesOf(list), (Names{"A", "C"}));
    EXPECT_EQ(list.at(0).getKeyData()->toString(), "first");
    EXPECT_FALSE(list.at(0).isBusy());
    EXPECT_EQ(list.at(1).getKeyData()->toString(), "second");
    EXPECT_EQ(first.getScanCount(), 1u);
    EXPECT_EQ(second.getScanCount(), 1u);
}

// The member's 0x30 or'ed with the filter's own bit 1 gives 0x31. That value is published even
// though the predicate leaves nothing, and the member's own list still holds A.
TEST(KhwPnpEnumeratorFilter, RejectingEverythingStillReportsTheFlags)
{
    sim::SimPnpEnumerator member;
    member.setNextList(listOf({camera("A")}), 0x30);
    KhwPnpEnumeratorFilter filter(rejectAll);
    FlagSink sink(filter);
    filter.addEnumerator(&member);
    EXPECT_EQ(filter.getChangeFlags(), 0x31u);
    filter.scan();
    EXPECT_TRUE(filter.getDeviceKeyList().empty());
    EXPECT_EQ(sink.flags, std::vector<uint32_t>{0x31});
    EXPECT_EQ(member.getDeviceKeyList().size(), 1u);
}

TEST(KhwPnpEnumeratorFilter, FlagsOfAMemberScanAreNotReportedAgain)
{
    sim::SimPnpEnumerator member;
    KhwPnpEnumeratorFilter filter(acceptAll);
    FlagSink sink(filter);
    filter.addEnumerator(&member);
    filter.scan();
    ASSERT_EQ(sink.flags, std::vector<uint32_t>{1});
    EXPECT_EQ(filter.getChangeFlags(), 0u);

    // With queryFirst set, getChangeFlags pulls the member's flags into the filter before the
    // scan, so that scan reports them. Without it, the scan itself scans the member, and the flags
    // that scan reports land on the member's entry after the filter has taken its value. The 0x1
    // case shows that a member's bit 0 is passed on as 1.
    const struct
    {
        uint32_t memberFlags;
        bool queryFirst; // getChangeFlags before scan collects the member's flags
        uint32_t reported;
    } cases[] = {
        {0x40, true, 0x40},
        {0x40, false, 0}, // the member's scan reports to its entry, which this scan then clears
        {0x1, true, 0x1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.memberFlags);
        member.setNextList(listOf({camera("A")}), c.memberFlags);
        if (c.queryFirst) {
            EXPECT_EQ(filter.getChangeFlags(), c.memberFlags);
        }
        const uint32_t scansBefore = member.getScanCount();
        filter.scan();
        EXPECT_EQ(member.getScanCount(), scansBefore + 1);
        EXPECT_EQ(sink.flags.back(), c.reported);
        EXPECT_EQ(namesOf(filter.getDeviceKeyList()), Names{"A"});
        EXPECT_EQ(filter.getChangeFlags(), 0u);
    }
    // A member without changes is not scanned.
    const uint32_t scans = member.getScanCount();
    // With no pending flags on the member, the filter's scan leaves it unscanned.
    filter.scan();
    EXPECT_EQ(member.getScanCount(), scans);
}

// A scan started by someone other than the filter still reaches it through the connection: the
// member's 0x8 plus the filter's bit 1 gives 0x9.
TEST(KhwPnpEnumeratorFilter, ARescanOfAMemberOutsideTheFilterMarksItsEntry)
{
    sim::SimPnpEnumerator member;
    KhwPnpEnumeratorFilter filter(acceptAll);
    filter.addEnumerator(&member);
    filter.scan();
    ASSERT_EQ(filter.getChangeFlags(), 0u);
    member.setNextList(listOf({camera("A")}), 0x8);
    member.scan(); // someone else scans it: the filter hears of it
    EXPECT_EQ(filter.getChangeFlags(), 0x9u);
    filter.scan();
    EXPECT_EQ(namesOf(filter.getDeviceKeyList()), Names{"A"});
}

// Removing all members disconnects from them (sink count 0) and sets bit 1, so the next scan
// publishes the now empty list with flag 1.
TEST(KhwPnpEnumeratorFilter, RemoveAllEnumeratorsEmptiesTheListAndAsksForAScan)
{
    sim::SimPnpEnumerator member;
    member.setNextList(listOf({camera("A")}));
    KhwPnpEnumeratorFilter filter(acceptAll);
    FlagSink sink(filter);
    filter.addEnumerator(&member);
    filter.scan();
    ASSERT_EQ(filter.getDeviceKeyList().size(), 1u);
    filter.removeAllEnumerators();
    EXPECT_EQ(member.getSinkCount(), 0u);
    EXPECT_EQ(filter.getChangeFlags(), 1u);
    filter.scan();
    EXPECT_TRUE(filter.getDeviceKeyList().empty());
    EXPECT_EQ(sink.flags.back(), 1u);
}

// A filter can itself be a member of another filter. A new list on usb makes outer's flags 1
// through inner, and outer's next scan picks up the change.
TEST(KhwPnpEnumeratorFilter, FiltersNestAsTheProgramUsesThem)
{
    sim::SimPnpEnumerator usb, eth;
    usb.setNextList(listOf({camera("A"), camera("B")}));
    eth.setNextList(listOf({sim::SimPnpEnumerator::makeKey(KhwDeviceKey::ETH, 1, 2, "E", 1)}));
    KhwPnpEnumeratorFilter inner(notB);
    inner.addEnumerator(&usb);
    inner.addEnumerator(&eth);
    KhwPnpEnumeratorFilter outer(acceptAll);
    outer.addEnumerator(&inner);
    ASSERT_NE(outer.getChangeFlags(), 0u);
    outer.scan();
    EXPECT_EQ(namesOf(outer.getDeviceKeyList()), (Names{"A", "E"}));
    EXPECT_EQ(outer.getChangeFlags(), 0u);
    usb.setNextList(listOf({camera("C")}));
    EXPECT_EQ(outer.getChangeFlags(), 1u);
    outer.scan();
    EXPECT_EQ(namesOf(outer.getDeviceKeyList()), (Names{"C", "E"}));
}

// Destroying a member while the filter lives drops it and sets bit 1, so the next scan publishes
// an empty list.
TEST(KhwPnpEnumeratorFilter, AMemberDestroyedFirstIsDropped)
{
    KhwPnpEnumeratorFilter filter(acceptAll);
    {
        sim::SimPnpEnumerator member;
        member.setNextList(listOf({camera("A")}));
        filter.addEnumerator(&member);
        filter.scan();
        ASSERT_EQ(filter.getDeviceKeyList().size(), 1u);
    }
    EXPECT_EQ(filter.getChangeFlags(), 1u);
    filter.scan();
    EXPECT_TRUE(filter.getDeviceKeyList().empty());
}

// A null predicate and a null member both throw KxBase. After the refused add, the filter is still
// in its initial state: flag 1 until the first scan.
TEST(KhwPnpEnumeratorFilter, NullArgumentsAreRefused)
{
    EXPECT_THROW(KhwPnpEnumeratorFilter(nullptr), KxBase);
    KhwPnpEnumeratorFilter filter(acceptAll);
    EXPECT_THROW(filter.addEnumerator(nullptr), KxBase);
    EXPECT_EQ(filter.getChangeFlags(), 1u);
    filter.scan();
    EXPECT_EQ(filter.getChangeFlags(), 0u);
}
