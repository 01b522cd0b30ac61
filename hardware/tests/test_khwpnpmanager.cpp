/*
 * Tests KhwPnpManager. For each enumerator, the manager keeps one entry holding the last list it
 * saw. A poll scans the enumerators that have pending changes and sends each registered handler
 * the difference from what that handler was last told. A handler hears LISTCHANGE first, then
 * DISAPPEARED, BUSYCHANGE and APPEARED events, each group ordered by product name, and every event
 * carries OPENED while a KhwDeviceBase exists for that key. The tests also cover values returned
 * by handlers, unregistration with and without disappear events, handler connections, the static
 * instance, event names, open-device tracking, and flags set concurrently from several threads.
 */
#include "hardware/khwdevicebase.h"
#include "hardware/khwpnpenumeratorfilter.h"
#include "hardware/khwpnpmanager.h"
#include "hardware/tests/fixtures/pnprecorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace zeltest;
using Events = std::vector<PnpEvent>;
using Names = std::vector<std::string>;

namespace {

// Creating a Device with a key is how these tests mark that key as open for the manager, and
// destroying it clears the mark.
class Device : public KhwDeviceBase
{
public:
    using KhwDeviceBase::KhwDeviceBase;
};

// A manager, one simulated enumerator and one recorded registration on it.
class PnpManagerTest : public ::testing::Test
{
protected:
    // The manager writes the new registration into handle, which the caller later passes to
    // unregisterHandler.
    void registerRecorder(PnpRecorder& recorder, KhwPnpManager::tHandle& handle)
    {
        manager.registerHandler(handle, recorder.handler(), &enumerator);
    }

    KhwPnpManager manager;
    sim::SimPnpEnumerator enumerator;
    PnpRecorder recorder;
    KhwPnpManager::tHandle handle = nullptr;
};

} // namespace

// Registration alone sends nothing and leaves the handler's list empty. The first poll then sends
// LISTCHANGE and an APPEARED event for each key, sorted: the list B, A arrives as A, B. A second
// poll with no change returns false and does not scan again.
TEST_F(PnpManagerTest, ANewHandlerGetsTheWholeListOnce)
{
    enumerator.setNextList(listOf({camera("B"), camera("A")}));
    registerRecorder(recorder, handle);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(recorder.events.empty()); // nothing before the next poll
    EXPECT_TRUE(manager.getDeviceKeyList(handle).empty());

    EXPECT_TRUE(manager.poll());
    EXPECT_EQ(recorder.take(), (Events{{LISTCHANGE, "", 0}, {APPEARED, "A", 0}, {APPEARED, "B", 0}}));
    EXPECT_EQ(namesOf(manager.getDeviceKeyList(handle)), (Names{"A", "B"}));

    EXPECT_FALSE(manager.poll());
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_EQ(enumerator.getScanCount(), 1u);
}

// This poll returns true even though the list is empty and no event is sent, because taking on the
// new handler counts as work.
TEST_F(PnpManagerTest, ANewHandlerOnAnEmptyListGetsNothing)
{
    registerRecorder(recorder, handle);
    EXPECT_TRUE(manager.poll()); // the pass had work: a handler was added, the list taken over
    EXPECT_TRUE(recorder.events.empty());
    enumerator.setNextList(listOf({camera("A")}));
    EXPECT_TRUE(manager.poll());
    EXPECT_EQ(recorder.take(), (Events{{LISTCHANGE, "", 0}, {APPEARED, "A", 0}}));
}

// Worked case: the old list is A, B, C, E and the new one is B busy, D, C, F busy, E busy. A
// disappears, B and E change busy state, D appears, and F appears already busy; C is unchanged and
// sends nothing. Events come in the order disappeared, busy, appeared.
TEST_F(PnpManagerTest, OnePassOrdersDisappearedBusyAppeared)
{
    enumerator.setNextList(listOf({camera("A"), camera("B"), camera("C"), camera("E")}));
    registerRecorder(recorder, handle);
    manager.poll();
    recorder.take();
    enumerator.setNextList(
        listOf({camera("B", true), camera("D"), camera("C"), camera("F", true), camera("E", true)}));
    EXPECT_TRUE(manager.poll());
    EXPECT_EQ(recorder.take(), (Events{{LISTCHANGE, "", 0},
                                       {DISAPPEARED, "A", 0},
                                       {BUSYCHANGE, "B", 0, true},
                                       {BUSYCHANGE, "E", 0, true},
                                       {APPEARED, "D", 0},
                                       {APPEARED, "F", 0, true}}));
    // A scan that finds the same list sends nothing but counts as work.
    enumerator.setNextList(enumerator.getNextList());
    // A scan happened, so poll returns true, but no event follows.
    EXPECT_TRUE(manager.poll());
    EXPECT_TRUE(recorder.events.empty());
}

// Each toggle of busy gives exactly one BUSYCHANGE event. A different payload text with the same
// busy state gives no event at all.
TEST_F(PnpManagerTest, ABusyChangeIsNeverADisappearAndAppearPair)
{
    enumerator.setNextList(listOf({camera("A")}));
    registerRecorder(recorder, handle);
    manager.poll();
    recorder.take();
    for (const bool busy : {true, false, true}) {
        enumerator.setNextList(listOf({camera("A", busy)}));
        manager.poll();
        EXPECT_EQ(recorder.take(), (Events{{LISTCHANGE, "", 0}, {BUSYCHANGE, "A", 0, busy}}));
    }
    // The payload's text alone is no change.
    enumerator.setNextList(listOf({camera("A", true, "other text")}));
    manager.poll();
    EXPECT_TRUE(recorder.events.empty());
}

// recorder.answers sets what the handler returns for each key's APPEARED event. The manager stores
// that value and passes it back with that key's later events: B's 7 comes back with its BUSYCHANGE
// and its DISAPPEARED. DISAPPEARED also carries the last busy state.
TEST_F(PnpManagerTest, ValuesFromAppearedComeBack)
{
    recorder.answers = {{"A", 0}, {"B", 7}};
    enumerator.setNextList(listOf({camera("A"), camera("B")}));
    registerRecorder(recorder, handle);
    manager.poll();
    EXPECT_EQ(recorder.take(), (Events{{LISTCHANGE, "", 0}, {APPEARED, "A", 0}, {APPEARED, "B", 0}}));

    enumerator.setNextList(listOf({camera("A", true), camera("B", true)}));
    manager.poll();
    EXPECT_EQ(recorder.take(),
              (Events{{LISTCHANGE, "", 0}, {BUSYCHANGE, "A", 0, true}, {BUSYCHANGE, "B", 7, true}}));

    enumerator.setNextList({});
    manager.poll();
    EXPECT_EQ(recorder.take(),
              (Events{{LISTCHANGE, "", 0}, {DISAPPEARED, "A", 0, true}, {DISAPPEARED, "B", 7, true}}));

    // The value went with the disappearance; an answer of 0 the next time leaves none.
    recorder.answers["B"] = 0;
    enumerator.setNextList(listOf({camera("B")}));
    manager.poll();
    enumerator.setNextList({});
    manager.poll();
    EXPECT_EQ(recorder.take(), (Events{{LISTCHANGE, "", 0},
                                       {APPEARED, "B", 0},
                                       {LISTCHANGE, "", 0},
                                       {DISAPPEARED, "B", 0}}));
}

// The Device for A exists before the first poll, so all of A's events carry OPENED. By the
// EventNames table, 0x1000004 is DISAPPEARED together with OPENED.
TEST_F(PnpManagerTest, EventsOfAnOpenDeviceCarryTheOpenedFlag)
{
    enumerator.setNextList(listOf({camera("A"), camera("B")}));
    const auto open = std::make_unique<Device>(camera("A"));
    registerRecorder(recorder, handle);
    manager.poll();
    EXPECT_EQ(recorder.take(),
              (Events{{LISTCHANGE, "", 0}, {APPEARED | OPENED, "A", 0}, {APPEARED, "B", 0}}));
    enumerator.setNextList(listOf({camera("B", true)}));
    manager.poll();
    const Events events = recorder.take();
    EXPECT_EQ(events, (Events{{LISTCHANGE, "", 0}, {DISAPPEARED | OPENED, "A", 0}, {BUSYCHANGE, "B", 0, true}}));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].event, 0x1000004u);
}

// The opened flag is looked up for each handler call. The first handler opens A while handling
// APPEARED, so its own event has no OPENED, while the second handler, called later in the same
// pass, sees OPENED.
TEST_F(PnpManagerTest, OpeningInAHandlerFlagsTheLaterEventsOfThatKey)
{
    std::vector<std::unique_ptr<Device>> opened;
    recorder.reaction = [&](uint32_t event, const KhwDeviceKey& key) {
        if (event & APPEARED)
            opened.push_back(std::make_unique<Device>(key));
    };
    PnpRecorder later;
    KhwPnpManager::tHandle laterHandle = nullptr;
    enumerator.setNextList(listOf({camera("A")}));
    registerRecorder(recorder, handle);
    registerRecorder(later, laterHandle);
    manager.poll();
    EXPECT_EQ(recorder.take(), (Events{{LISTCHANGE, "", 0}, {APPEARED, "A", 0}}));
    // The second handler runs after the first opened the device.
    EXPECT_EQ(later.take(), (Events{{LISTCHANGE, "", 0}, {APPEARED | OPENED, "A", 0}}));
    enumerator.setNextList(listOf({camera("A", true)}));
    manager.poll();
    EXPECT_EQ(recorder.take(), (Events{{LISTCHANGE, "", 0}, {BUSYCHANGE | OPENED, "A", 0, true}}));
}

// Two handlers on one enumerator share a single entry: one scan serves both, and both get the same
// events. Once one handler is unregistered, only the other hears of changes. Once the last is
// unregistered, the entry goes away, so poll returns false and does not scan.
TEST_F(PnpManagerTest, HandlersOfOneEnumeratorShareOneEntry)
{
    enumerator.setNextList(listOf({camera("A")}));
    PnpRecorder second;
    KhwPnpManager::tHandle secondHandle = nullptr;
    registerRecorder(recorder, handle);
    registerRecorder(second, secondHandle);
    EXPECT_NE(handle, secondHandle);
    manager.poll();
    EXPECT_EQ(enumerator.getScanCount(), 1u); // one entry: one scan for both
    EXPECT_EQ(second.take(), recorder.take());

    manager.unregisterHandler(handle, false);
    EXPECT_EQ(handle, nullptr);
    enumerator.setNextList(listOf({camera("B")}));
    manager.poll();
    EXPECT_EQ(enumerator.getScanCount(), 2u);
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_EQ(second.take(), (Events{{LISTCHANGE, "", 0}, {DISAPPEARED, "A", 0}, {APPEARED, "B", 0}}));

    manager.unregisterHandler(secondHandle, false);
    EXPECT_TRUE(manager.getDeviceKeyList(secondHandle).empty());
    enumerator.setNextList(listOf({camera("C")}));
    EXPECT_FALSE(manager.poll()); // no entry left: the enumerator is not asked
    EXPECT_EQ(enumerator.getScanCount(), 2u);

    // A new registration starts a new entry from an empty list.
    registerRecorder(recorder, handle);
    EXPECT_TRUE(manager.poll());
    EXPECT_EQ(recorder.take(), (Events{{LISTCHANGE, "", 0}, {APPEARED, "C", 0}}));
}

// The second handler is registered while the entry still holds A but before any poll for it. It is
// told only of the current list (APPEARED B), never of A's disappearance.
TEST_F(PnpManagerTest, ALaterHandlerGetsTheListNotTheDifference)
{
    enumerator.setNextList(listOf({camera("A")}));
    registerRecorder(recorder, handle);
    manager.poll();
    recorder.take();
    PnpRecorder second;
    KhwPnpManager::tHandle secondHandle = nullptr;
    registerRecorder(second, secondHandle);
    enumerator.setNextList(listOf({camera("B")}));
    manager.poll();
    EXPECT_EQ(recorder.take(), (Events{{LISTCHANGE, "", 0}, {DISAPPEARED, "A", 0}, {APPEARED, "B", 0}}));
    EXPECT_EQ(second.take(), (Events{{LISTCHANGE, "", 0}, {APPEARED, "B", 0}}));
}

// Unregistering with disappear events sends DISAPPEARED for every key the handler was told of.
// These carry the stored values and the opened flag, and no LISTCHANGE is sent. After that, the
// handler hears nothing more.
TEST_F(PnpManagerTest, UnregisterWithDisappearEvents)
{
    recorder.answers = {{"B", 5}};
    enumerator.setNextList(listOf({camera("A"), camera("B"), camera("C")}));
    const auto open = std::make_unique<Device>(camera("C"));
    registerRecorder(recorder, handle);
    manager.poll();
    recorder.take();
    const KhwPnpManager::tHandle stale = handle;
    manager.unregisterHandler(handle, true);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(recorder.take(), (Events{{DISAPPEARED, "A", 0},
                                       {DISAPPEARED, "B", 5},
                                       {DISAPPEARED | OPENED, "C", 0}}));
    enumerator.setNextList(listOf({camera("D")}));
    manager.poll();
    EXPECT_TRUE(recorder.events.empty());

    // Unknown and null handles are ignored, and the caller's handle is cleared.
    KhwPnpManager::tHandle unknown = stale;
    manager.unregisterHandler(unknown, true);
    EXPECT_EQ(unknown, nullptr);
    manager.unregisterHandler(unknown, true);
    EXPECT_TRUE(manager.getDeviceKeyList(stale).empty());
    EXPECT_TRUE(recorder.events.empty());
}

// The handler was never told of A, so unregistering it with disappear events sends nothing.
TEST_F(PnpManagerTest, UnregisterBeforeAnyPollSendsNoDisappearEvents)
{
    enumerator.setNextList(listOf({camera("A")}));
    PnpRecorder first;
    KhwPnpManager::tHandle firstHandle = nullptr;
    registerRecorder(first, firstHandle);
    manager.poll();
    registerRecorder(recorder, handle); // the entry's list already holds A
    manager.unregisterHandler(handle, true);
    EXPECT_TRUE(recorder.events.empty()); // it was never told of A
}

// An exception from a handler leaves poll at once. The failing handler has already got LISTCHANGE,
// A and B, and the second handler has got nothing yet. The next poll sends each handler only what
// it has not yet been told.
TEST_F(PnpManagerTest, AThrowingHandlerLosesNoEventOfTheOthers)
{
    recorder.reaction = [](uint32_t event, const KhwDeviceKey& key) {
        if ((event & APPEARED) && key.getProductName() == "B")
            throw std::runtime_error("handler failed");
    };
    PnpRecorder second;
    KhwPnpManager::tHandle secondHandle = nullptr;
    registerRecorder(recorder, handle);
    registerRecorder(second, secondHandle);
    enumerator.setNextList(listOf({camera("A"), camera("B"), camera("C")}));
    EXPECT_THROW(manager.poll(), std::runtime_error);
    EXPECT_EQ(recorder.take(), (Events{{LISTCHANGE, "", 0}, {APPEARED, "A", 0}, {APPEARED, "B", 0}}));
    EXPECT_TRUE(second.events.empty());

    // The next poll delivers the rest, without repeating what was delivered.
    EXPECT_TRUE(manager.poll());
    EXPECT_EQ(recorder.take(), (Events{{LISTCHANGE, "", 0}, {APPEARED, "C", 0}}));
    EXPECT_EQ(second.take(), (Events{{LISTCHANGE, "", 0},
                                     {APPEARED, "A", 0},
                                     {APPEARED, "B", 0},
                                     {APPEARED, "C", 0}}));
    EXPECT_FALSE(manager.poll());

    // The manager goes on as before.
    enumerator.setNextList(listOf({camera("A"), camera("C")}));
    EXPECT_TRUE(manager.poll());
    EXPECT_EQ(recorder.take(), (Events{{LISTCHANGE, "", 0}, {DISAPPEARED, "B", 0}}));
    EXPECT_EQ(second.take(), (Events{{LISTCHANGE, "", 0}, {DISAPPEARED, "B", 0}}));
    manager.unregisterHandler(handle, true);
    EXPECT_EQ(recorder.take(), (Events{{DISAPPEARED, "A", 0}, {DISAPPEARED, "C", 0}}));
}

// From within a handler, the code registers a new handler, unregisters another, and unregisters
// itself. A nested poll returns false and does nothing. The new handler is served by a later pass
// of the same outer poll.
TEST_F(PnpManagerTest, HandlersMayRegisterAndUnregisterWhilePolled)
{
    PnpRecorder added, victim;
    KhwPnpManager::tHandle addedHandle = nullptr, victimHandle = nullptr;
    recorder.reaction = [&](uint32_t event, const KhwDeviceKey&) {
        if (event == LISTCHANGE && !addedHandle) {
            registerRecorder(added, addedHandle);
            manager.unregisterHandler(victimHandle, false);
            manager.unregisterHandler(handle, false); // itself: no further events
            EXPECT_FALSE(manager.poll());             // no nested poll
        }
    };
    registerRecorder(recorder, handle);
    registerRecorder(victim, victimHandle);
    enumerator.setNextList(listOf({camera("A")}));
    EXPECT_TRUE(manager.poll());
    EXPECT_EQ(recorder.take(), (Events{{LISTCHANGE, "", 0}}));
    EXPECT_TRUE(victim.events.empty());
    EXPECT_EQ(victimHandle, nullptr);
    // Registered during the pass: served by the next pass of the same poll.
    EXPECT_EQ(added.take(), (Events{{LISTCHANGE, "", 0}, {APPEARED, "A", 0}}));
    EXPECT_EQ(namesOf(manager.getDeviceKeyList(addedHandle)), Names{"A"});
}

// Destroying the connection unregisters its handle without disappear events. That was the entry's
// only handler, so the entry goes too, and poll returns false.
TEST_F(PnpManagerTest, ConnectionUnregistersOnDestruction)
{
    enumerator.setNextList(listOf({camera("A")}));
    KhwPnpManager::tHandle copy = nullptr;
    {
        KhwPnpHandlerConnection connection;
        manager.registerHandler(connection.getHandle(), recorder.handler(), &enumerator);
        copy = connection.getHandle();
        manager.poll();
        EXPECT_EQ(namesOf(manager.getDeviceKeyList(copy)), Names{"A"});
        recorder.take();
    }
    EXPECT_TRUE(recorder.events.empty()); // no disappear events
    EXPECT_TRUE(manager.getDeviceKeyList(copy).empty());
    enumerator.setNextList(listOf({camera("B")}));
    EXPECT_FALSE(manager.poll());
    EXPECT_TRUE(recorder.events.empty());
}

// The refused registration throws KxBase and leaves handle null.
TEST_F(PnpManagerTest, NullEnumeratorIsRefused)
{
    EXPECT_THROW(manager.registerHandler(handle, recorder.handler(), nullptr), KxBase);
    EXPECT_EQ(handle, nullptr);
}

// instance() points to the manager only while that manager lives. A connection registered with it
// can be destroyed after the manager is gone.
TEST(KhwPnpManager, InstanceLivesWithTheManager)
{
    EXPECT_EQ(KhwPnpManager::instance(), nullptr);
    sim::SimPnpEnumerator enumerator;
    PnpRecorder recorder;
    KhwPnpHandlerConnection orphan;
    {
        KhwPnpManager manager;
        EXPECT_EQ(KhwPnpManager::instance(), &manager);
        manager.registerHandler(orphan.getHandle(), recorder.handler(), &enumerator);
        ASSERT_NE(orphan.getHandle(), nullptr);
    }
    EXPECT_EQ(KhwPnpManager::instance(), nullptr);
    // A connection that outlives every manager is destroyed without effect (checked by ASan).
}

// Each event bit set in a value adds its name to the text, joined by commas. 0x8, which no listed
// name covers, gives an empty string, while 0 throws KxEnumStringMapper. The stream operator gives
// the same text as eventToString.
TEST(KhwPnpManager, EventNames)
{
    const struct
    {
        uint32_t flags;
        const char* text;
    } cases[] = {
        {0x1000001, "EVENT_APPEARED,EVENT_FLAG_OPENED"},
        {0x1, "EVENT_APPEARED"},
        {0x2, "EVENT_BUSYCHANGE"},
        {0x1000004, "EVENT_DISAPPEARED,EVENT_FLAG_OPENED"},
        {0x10000, "EVENT_LISTCHANGE"},
        {0x1010007, "EVENT_APPEARED,EVENT_BUSYCHANGE,EVENT_DISAPPEARED,EVENT_LISTCHANGE,EVENT_FLAG_OPENED"},
        {0x8, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KhwPnpManager::eventToString(c.flags), c.text) << std::hex << c.flags;
        std::ostringstream os;
        os << static_cast<KhwPnpManager::eEvent>(c.flags);
        EXPECT_EQ(os.str(), c.text);
    }
    try {
        (void)KhwPnpManager::eventToString(0);
        ADD_FAILURE() << "no exception";
    } catch (const KxEnumStringMapper& e) {
        EXPECT_STREQ(e.what(), "No string found in KhwPnpManager::eEvent");
    }
}

// A Device made before any manager exists is never found by a later manager. Open devices are
// matched by key even when busy state and payload differ. findOpenDevice returns the earliest
// Device still alive, and destroying one Device removes only its own record.
TEST(KhwDeviceBase, OpenDevicesAreTrackedPerObject)
{
    const KhwDeviceKey a = camera("A");
    const auto early = std::make_unique<Device>(a); // no manager yet: never registered
    KhwPnpManager manager;
    EXPECT_EQ(manager.findOpenDevice(a), nullptr);

    const Device none{KhwDeviceKey()};
    EXPECT_EQ(manager.findOpenDevice(KhwDeviceKey()), nullptr);
    EXPECT_EQ(manager.getOpenedFlag(KhwDeviceKey()), 0u);

    auto first = std::make_unique<Device>(a);
    auto second = std::make_unique<Device>(camera("A", true, "other payload"));
    EXPECT_TRUE(first->isPresent());
    EXPECT_EQ(manager.findOpenDevice(a), first.get());
    EXPECT_EQ(manager.findOpenDeviceUnlocked(a), first.get());
    EXPECT_EQ(manager.getOpenedFlag(camera("A")), 0x1000000u);
    EXPECT_EQ(manager.getOpenedFlag(camera("B")), 0u);
    EXPECT_EQ(manager.findOpenDevice(camera("B")), nullptr);

    first.reset(); // only its own entry goes
    EXPECT_EQ(manager.findOpenDevice(a), second.get());
    EXPECT_EQ(manager.getOpenedFlag(a), 0x1000000u);
    second.reset();
    EXPECT_EQ(manager.findOpenDevice(a), nullptr);
    EXPECT_EQ(manager.getOpenedFlag(a), 0u);
}

// Handles are never reused: a connection that outlives its manager names no registration of the
// manager that comes next, whatever memory that one's registrations take over, and destroying it
// leaves them alone.
TEST(KhwPnpManager, AConnectionOfAnEarlierManagerLeavesALaterOneAlone)
{
    // Shows that handles differ across managers, including short-lived ones, and that a connection
    // reset after its manager is gone neither unregisters nor disturbs the later manager's
    // handler.
    sim::SimPnpEnumerator enumerator;
    enumerator.setNextList(listOf({camera("A")}));
    PnpRecorder first, second;
    auto connection = std::make_unique<KhwPnpHandlerConnection>();
    std::vector<KhwPnpManager::tHandle> handles;
    {
        KhwPnpManager earlier;
        earlier.registerHandler(connection->getHandle(), first.handler(), &enumerator);
        handles.push_back(connection->getHandle());
        for (int i = 0; i < 3; ++i) {
            KhwPnpManager::tHandle passing = nullptr;
            earlier.registerHandler(passing, first.handler(), &enumerator);
            handles.push_back(passing);
            earlier.unregisterHandler(passing, false);
        }
    }
    KhwPnpManager later;
    KhwPnpManager::tHandle laterHandle = nullptr;
    later.registerHandler(laterHandle, second.handler(), &enumerator);
    handles.push_back(laterHandle);
    EXPECT_EQ(std::set<KhwPnpManager::tHandle>(handles.begin(), handles.end()).size(), handles.size());

    connection.reset(); // unregisters through the later manager, the instance now
    EXPECT_TRUE(later.poll());
    EXPECT_EQ(namesOf(later.getDeviceKeyList(laterHandle)), Names{"A"});
    EXPECT_EQ(second.take(), (Events{{LISTCHANGE, "", 0}, {APPEARED, "A", 0}}));
    EXPECT_TRUE(first.events.empty());
}

TEST(KhwPnpManager, ChangeFlagsFromFourThreadsLoseNoBit)
{
    // Threads 0..3 own bits 1..31 (bit 0 is the layer's own); each round every bit is set exactly
    // once while this thread polls, and the scans must report every bit.
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    constexpr uint32_t kAllBits = 0xFFFFFFFEu;
    KhwPnpManager manager;
    sim::SimPnpEnumerator enumerator;
    PnpRecorder recorder;
    KhwPnpManager::tHandle handle = nullptr;
    manager.registerHandler(handle, recorder.handler(), &enumerator);
    manager.poll();

    struct Collector : KuCallbackSink<KhwDeviceKeyListUpdatedCallback>
    {
        KuEmpty onCallback(const KhwDeviceKeyListUpdatedCallback& record) override
        {
            seen |= record.changeFlags;
            return KuEmpty();
        }
        uint32_t seen = 0;
    } collector;
    // Connected directly to the enumerator, so it receives the change flags of every scan that a
    // poll triggers.
    enumerator.connect(&collector);

    // Rounds start together on a spinning flag, so that the writers overlap as much as they can.
    std::atomic<int> round{-1};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                while (round.load() != r)
                    std::this_thread::yield();
                // Thread t sets bits t+1, t+5 and so on below 32. For example, t=0 sets 1, 5, …,
                // 29 and t=3 sets 4, …, 28, so the four threads together cover bits 1 to 31
                // exactly once, which is kAllBits.
                for (uint32_t bit = 1 + t; bit < 32; bit += kThreads)
                    enumerator.addChangeFlags(1u << bit);
                finished.fetch_add(1);
            }
        });
    }
    int failures = 0;
    for (int r = 0; r < kRounds; ++r) {
        // seen and finished are cleared before the round is released, so that no thread's work for
        // round r is counted against an earlier round.
        collector.seen = 0;
        finished.store(0);
        round.store(r);
        while (finished.load() != kThreads)
            manager.poll();
        // One more poll after all threads have finished collects any bits set after the last
        // poll's scan.
        manager.poll();
        // Only the first three failing rounds are reported, but every failing round is counted.
        if (collector.seen != kAllBits && ++failures <= 3)
            ADD_FAILURE() << "round " << r << std::hex << ": seen 0x" << collector.seen;
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(recorder.events.empty()); // the list never changed
}
