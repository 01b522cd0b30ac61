/*
 * Checks KhwDeviceKeyList as an ordered set of device keys. at() indexes in set order and throws
 * KxBase with fixed messages when out of range. Inserting an equivalent key keeps the member
 * already there, with its payload. filter, selectNotBusy and diff sort keys into groups. Lists are
 * built from the fixture's camera keys with listOf and compared by product name with namesOf, so
 * expected orders are set orders, not insertion orders, and payload text shows which of two equal
 * keys a result holds.
 */
#include "hardware/khwdevicekeylist.h"
#include "hardware/tests/fixtures/pnprecorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using zeltest::camera;
using zeltest::listOf;
using zeltest::namesOf;

namespace {

bool isEth(const KhwDeviceKey& key)
{
    return key.getDeviceType() == KhwDeviceKey::ETH;
}

std::string payloadText(const KhwDeviceKey& key)
{
    return key.getKeyData() ? key.getKeyData()->toString() : "<none>";
}

} // namespace

TEST(KhwDeviceKeyList, AtCountsInSetOrder)
{
    const KhwDeviceKeyList list = listOf({camera("C"), camera("A"), camera("B")});
    EXPECT_EQ(list.at(0).getProductName(), "A");
    EXPECT_EQ(list.at(1).getProductName(), "B");
    EXPECT_EQ(list.at(2).getProductName(), "C");

    // Any index from the size up throws KxBase, 0xFFFFFFFF included, and an empty list has its own
    // message.
    const struct
    {
        KhwDeviceKeyList list;
        uint32_t index;
        const char* text;
    } errors[] = {
        {KhwDeviceKeyList(), 0, "KhwDeviceKeyList::at index out of bounds (list is empty)"},
        {KhwDeviceKeyList(), 5, "KhwDeviceKeyList::at index out of bounds (list is empty)"},
        {list, 3, "KhwDeviceKeyList::at index out of bounds"},
        {list, 0xFFFFFFFF, "KhwDeviceKeyList::at index out of bounds"},
    };
    for (const auto& e : errors) {
        // ADD_FAILURE fires only if at() returns; an exception of another type would escape and
        // fail the test.
        try {
            (void)e.list.at(e.index);
            ADD_FAILURE() << "no exception for index " << e.index;
        } catch (const KxBase& x) {
            EXPECT_STREQ(x.what(), e.text);
        }
    }
}

TEST(KhwDeviceKeyList, AnEquivalentKeyKeepsTheFirstPayload)
{
    KhwDeviceKeyList list;
    list.insert(camera("A", false, "first"));
    // Same identity, other payload and version: equal, so not a second member.
    list.insert(KhwDeviceKey(KhwDeviceKey::USB, 0x7A3E, 0x00C3, "Zelbart", "A", 1, 9, 9,
                             std::make_unique<sim::SimDeviceKeyData>(true, "second")));
    // One member remains, the first inserted, with its payload first; the later key's payload is
    // dropped.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(payloadText(list.at(0)), "first");
    EXPECT_EQ(list.at(0).getVersionMajor(), 1);

    KhwDeviceKeyList target = listOf({camera("A", false, "target"), camera("C", false, "target")});
    // insertAll adds only source keys that target lacks: B joins with the source payload, while A
    // keeps target's.
    KhwDeviceKeyList::insertAll(target, listOf({camera("A", true, "source"), camera("B", true, "source")}));
    EXPECT_EQ(namesOf(target), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(payloadText(target.at(0)), "target");
    EXPECT_EQ(payloadText(target.at(1)), "source");
    // Inserting a list into itself finds every key already present, so the size stays 3.
    KhwDeviceKeyList::insertAll(target, target);
    EXPECT_EQ(target.size(), 3u);
}

// filter keeps the keys whose predicate result equals the flag: true keeps only the Ethernet key,
// false the other three, in set order.
TEST(KhwDeviceKeyList, FilterAndNotBusy)
{
    // The last argument makes E busy, which is why selectNotBusy drops it along with A.
    const KhwDeviceKey eth = sim::SimPnpEnumerator::makeKey(KhwDeviceKey::ETH, 1, 2, "E", 1, true);
    const KhwDeviceKey plain(KhwDeviceKey::USB, 1, 2, "", "P", 1, 0, 0);
    const KhwDeviceKeyList list = listOf({camera("A", true), camera("B", false), eth, plain});

    EXPECT_EQ(namesOf(KhwDeviceKeyList::filter(list, isEth, true)), std::vector<std::string>{"E"});
    EXPECT_EQ(namesOf(KhwDeviceKeyList::filter(list, isEth, false)),
              (std::vector<std::string>{"P", "A", "B"}));
    EXPECT_TRUE(KhwDeviceKeyList::filter(KhwDeviceKeyList(), isEth, false).empty());
    // A key without payload counts as not busy.
    EXPECT_EQ(namesOf(KhwDeviceKeyList::selectNotBusy(list)), (std::vector<std::string>{"P", "B"}));
}

// diff looks each new key up in the old list: absent means appeared, a different busy state means
// busyChanged, otherwise unchanged. Old keys missing from the new list are disappeared. Adding a
// payload to a free key leaves it unchanged.
TEST(KhwDeviceKeyList, Diff)
{
    using Names = std::vector<std::string>;
    const KhwDeviceKey plain(KhwDeviceKey::USB, 0x7A3E, 0x00C3, "Zelbart", "A", 1, 0, 0);
    const struct
    {
        const char* name;
        KhwDeviceKeyList newList, oldList;
        Names appeared, busyChanged, unchanged, disappeared;
    } cases[] = {
        {"identical", listOf({camera("A"), camera("B", true)}), listOf({camera("A"), camera("B", true)}),
         {}, {}, {"A", "B"}, {}},
        {"both empty", {}, {}, {}, {}, {}, {}},
        {"turned busy", listOf({camera("A", true), camera("B")}), listOf({camera("A"), camera("B")}),
         {}, {"A"}, {"B"}, {}},
        {"turned free", listOf({camera("A")}), listOf({camera("A", true)}), {}, {"A"}, {}, {}},
        {"payload dropped while busy", listOf({plain}), listOf({camera("A", true)}), {}, {"A"}, {}, {}},
        {"payload added, not busy", listOf({camera("A")}), listOf({plain}), {}, {}, {"A"}, {}},
        {"only old", listOf({camera("B")}), listOf({camera("A"), camera("B")}), {}, {}, {"B"}, {"A"}},
        {"only new", listOf({camera("A"), camera("C")}), listOf({camera("A")}), {"C"}, {}, {"A"}, {}},
        {"all at once", listOf({camera("B", true), camera("C"), camera("D")}),
         listOf({camera("A"), camera("B"), camera("C")}), {"D"}, {"B"}, {"C"}, {"A"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const KhwDeviceKeyListDiff d = KhwDeviceKeyList::diff(c.newList, c.oldList);
        EXPECT_EQ(namesOf(d.appeared), c.appeared);
        EXPECT_EQ(namesOf(d.busyChanged), c.busyChanged);
        EXPECT_EQ(namesOf(d.unchanged), c.unchanged);
        EXPECT_EQ(namesOf(d.disappeared), c.disappeared);
    }
    // The groups hold the new list's keys, with their new payloads; disappeared the old ones.
    const KhwDeviceKeyListDiff d = KhwDeviceKeyList::diff(
        listOf({camera("A", true, "new"), camera("B", false, "new")}),
        listOf({camera("A", false, "old"), camera("B", false, "old"), camera("C", false, "old")}));
    // A went from free to busy, so it is in busyChanged; B differs only in payload and is
    // unchanged; C exists only in the old list.
    EXPECT_EQ(payloadText(d.busyChanged.at(0)), "new");
    EXPECT_TRUE(d.busyChanged.at(0).isBusy());
    EXPECT_EQ(payloadText(d.unchanged.at(0)), "new");
    EXPECT_EQ(payloadText(d.disappeared.at(0)), "old");
}
