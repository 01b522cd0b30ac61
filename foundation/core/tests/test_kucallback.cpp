/*
 * Tests the callback source and sink pair from outside. A source delivers a payload to its
 * connected sinks in first-connection order and collects their answers. Blocking defers emissions
 * to one delivery at the outermost unblock. Both sides keep their connection records consistent
 * through disconnects, destruction, copies and handlers that re-enter the source. Listener logs
 * each delivery as name:value@sender, so each test compares the exact order of deliveries and
 * detach notices. A final test checks the fields that the property payload constructors set.
 */
#include "foundation/core/kucallback.h"
#include "foundation/properties/kupropertycallbacks.h"

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace callbacktest {

// Declared ahead because the record names its sender type before Emitter, which derives from a
// source of that record, can be defined.
class Emitter;

struct Payload
{
    // Reached on a delivered record as event.value and printed after the colon in the log.
    int value = 0;
};

// Handlers answer an int, so results show their order.
struct Event : KuCallbackRecord<Emitter, Payload, int>
{
    using KuCallbackRecord::KuCallbackRecord;
};

// The name lets the log show which object a delivery's sender points at; every test that keeps the
// default logs "emitter".
class Emitter : public KuCallbackSource<Event>
{
public:
    explicit Emitter(std::string n = "emitter") : name(std::move(n)) {}
    std::string name;
};

// All sinks of a test share one log by reference, so deliveries and detach notices land in a
// single interleaved record; the log must outlive the listener.
class Listener : public KuCallbackSink<Event>
{
public:
    Listener(std::vector<std::string>& log, std::string name, int answer)
        : m_log(log), m_name(std::move(name)), m_answer(answer)
    {
    }

    // Logs before running the action, so a delivery whose action throws still shows in the log;
    // the returned answer is what call collects into its results.
    int onCallback(const Event& event) override
    {
        m_log.push_back(m_name + ":" + std::to_string(event.value) + "@" + event.sender->name);
        if (action)
            action(event);
        return m_answer;
    }
    // Called once per dying source, even for a sink connected to it twice, as
    // DyingSourceDetachesItsSinks shows.
    void onSourceDetached(KuCallbackSource<Event>* source) override
    {
        detached.push_back(source);
        m_log.push_back(m_name + ":detached");
    }

    // Runs inside the handler, after the delivery was logged.
    std::function<void(const Event&)> action;
    std::vector<KuCallbackSource<Event>*> detached;

private:
    // A reference member: a copied Listener writes to the same log as the original.
    std::vector<std::string>& m_log;
    std::string m_name;
    int m_answer;
};

using Results = std::list<int>;
using Log = std::vector<std::string>;

} // namespace callbacktest

using namespace callbacktest;

TEST(KuCallback, ConnectionOrderResultsAndSender)
{
    Log log;
    Emitter source("src");
    Listener a(log, "a", 1), b(log, "b", 2), c(log, "c", 3);
    source.connect(&b);
    source.connect(&a);
    source.connect(&c);
    // b was connected first, so its answer 2 leads; results follow connection order, not
    // construction order.
    EXPECT_EQ(source.call(Payload{7}), (Results{2, 1, 3}));
    EXPECT_EQ(log, (Log{"b:7@src", "a:7@src", "c:7@src"}));
    EXPECT_EQ(source.getEmissionDepth(), 0u);
}

TEST(KuCallback, RepeatedConnectionsCountButDeliverOnce)
{
    Log log;
    Emitter source;
    Listener a(log, "a", 1), b(log, "b", 2);
    source.connect(&a);
    source.connect(&b);
    source.connect(&a); // no new entry, a stays first
    EXPECT_EQ(source.getSinkCount(), 2u);
    // The per-sink count rises to 2 while the sink list stays at 2 entries, and the emission
    // reaches a once.
    EXPECT_EQ(source.getConnectionCount(&a), 2u);
    EXPECT_EQ(source.call(Payload{1}), (Results{1, 2}));

    // One removal drops one connection: a stays listed on both sides and still receives.
    source.unregisterSink(&a);
    EXPECT_EQ(source.getConnectionCount(&a), 1u);
    EXPECT_EQ(a.getSources().count(&source), 1u);
    EXPECT_EQ(source.call(Payload{2}), (Results{1, 2}));

    // The second removal takes the count to 0, drops a from the list and clears this source from
    // a's side.
    source.unregisterSink(&a);
    EXPECT_EQ(source.getConnectionCount(&a), 0u);
    EXPECT_TRUE(a.getSources().empty());
    EXPECT_EQ(source.call(Payload{3}), (Results{2}));

    source.unregisterSink(&a); // not connected: ignored
    EXPECT_EQ(source.getSinkCount(), 1u);
    EXPECT_EQ(log, (Log{"a:1@emitter", "b:1@emitter", "a:2@emitter", "b:2@emitter",
                        "b:3@emitter"}));
}

TEST(KuCallback, EmissionWithoutSinks)
{
    Emitter source;
    // With no sinks the result list is empty and the depth is back at 0.
    EXPECT_TRUE(source.call(Payload{1}).empty());
    EXPECT_EQ(source.getEmissionDepth(), 0u);
}

// notify is call without the answers: same order, same blocking, same handling of a throw.
TEST(KuCallback, NotifyDeliversAsCallDoes)
{
    Log log;
    Emitter source;
    Listener a(log, "a", 1);
    Listener b(log, "b", 2);
    source.connect(&a);
    source.connect(&b);
    source.notify(Payload{1});
    EXPECT_EQ(log, (Log{"a:1@emitter", "b:1@emitter"}));

    // While blocked, notify only marks the source pending; the unblock then delivers payload 3 and
    // returns the answers, even though the suppressed emission was a notify.
    source.block();
    source.notify(Payload{2});
    EXPECT_EQ(log.size(), 2u);
    EXPECT_TRUE(source.isPending());
    EXPECT_EQ(source.unblock(Payload{3}), (Results{1, 2}));

    // The throw leaves notify as it would leave call: a's delivery is logged, b never runs and the
    // depth is restored.
    a.action = [](const Event&) { throw std::runtime_error("a failed"); };
    EXPECT_THROW(source.notify(Payload{4}), std::runtime_error);
    EXPECT_EQ(source.getEmissionDepth(), 0u);
    EXPECT_EQ(log, (Log{"a:1@emitter", "b:1@emitter", "a:3@emitter", "b:3@emitter", "a:4@emitter"}));
}

TEST(KuCallback, BlockedEmissionsDeliverOnceWithTheUnblockPayload)
{
    Log log;
    Emitter source;
    Listener a(log, "a", 1);
    source.connect(&a);
    source.block();
    // A blocked call returns an empty list at once; the three suppressed emissions collapse into
    // one delivery that carries the unblock's 9, not 1, 2 or 3.
    EXPECT_TRUE(source.call(Payload{1}).empty());
    EXPECT_TRUE(source.call(Payload{2}).empty());
    EXPECT_TRUE(source.call(Payload{3}).empty());
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(source.isPending());
    EXPECT_EQ(source.unblock(Payload{9}), (Results{1}));
    EXPECT_EQ(log, (Log{"a:9@emitter"}));
    EXPECT_FALSE(source.isPending());
    EXPECT_EQ(source.getBlockCounter(), 0u);
}

TEST(KuCallback, NestedBlocksDeliverAtTheOutermostUnblock)
{
    Log log;
    Emitter source;
    Listener a(log, "a", 1);
    source.connect(&a);
    source.block();
    source.block();
    (void)source.call(Payload{1});
    // The inner unblock only lowers the counter from 2 to 1 and delivers nothing; delivery waits
    // for the counter to reach 0.
    EXPECT_TRUE(source.unblock(Payload{2}).empty());
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(source.unblock(Payload{3}), (Results{1}));
    EXPECT_EQ(log, (Log{"a:3@emitter"}));
}

TEST(KuCallback, BlockWithoutEmissionDeliversNothing)
{
    Log log;
    Emitter source;
    Listener a(log, "a", 1);
    source.connect(&a);
    source.block();
    // Unblocking with nothing suppressed returns empty and calls no sink.
    EXPECT_TRUE(source.unblock(Payload{1}).empty());
    EXPECT_TRUE(log.empty());
    // A new block forgets what an earlier, abandoned one suppressed.
    source.block();
    (void)source.call(Payload{2});
    source.unblock(Payload{3});
    // The delivery at 3 consumed the pending mark, so this block starts clean and its unblock has
    // nothing to deliver.
    source.block();
    EXPECT_FALSE(source.isPending());
    EXPECT_TRUE(source.unblock(Payload{4}).empty());
    EXPECT_EQ(log, (Log{"a:3@emitter"}));
}

TEST(KuCallback, ClearedPendingMarkDeliversNothingAtUnblock)
{
    Log log;
    Emitter source;
    Listener a(log, "a", 1);
    source.connect(&a);
    source.block();
    source.block();
    (void)source.call(Payload{1});
    // The mark is cleared while the counter stands at 2, so neither unblock delivers; later
    // emissions go out as usual.
    source.clearPending();
    EXPECT_FALSE(source.isPending());
    source.unblock(Payload{2});
    EXPECT_TRUE(source.unblock(Payload{3}).empty());
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(source.call(Payload{4}), (Results{1}));
}

TEST(KuCallback, UnblockWithoutBlockIsHarmless)
{
    Log log;
    Emitter source;
    Listener a(log, "a", 1);
    source.connect(&a);
    // With no block held, unblock finds nothing pending and delivers nothing, even though a sink
    // is connected.
    EXPECT_TRUE(source.unblock(Payload{1}).empty());
    EXPECT_EQ(source.getBlockCounter(), 0u);
    // The counter did not wrap: emissions still go out.
    EXPECT_EQ(source.call(Payload{2}), (Results{1}));
}

TEST(KuCallback, ThrowingHandlerEndsTheEmission)
{
    Log log;
    Emitter source;
    Listener a(log, "a", 1), b(log, "b", 2), c(log, "c", 3);
    source.connect(&a);
    source.connect(&b);
    source.connect(&c);
    bool fail = true;
    b.action = [&fail](const Event&) {
        if (fail)
            throw std::runtime_error("handler failed");
    };
    // b throws after a answered and after b's delivery was logged; c never runs, and the answers
    // gathered so far are lost with the exception.
    EXPECT_THROW((void)source.call(Payload{1}), std::runtime_error);
    EXPECT_EQ(log, (Log{"a:1@emitter", "b:1@emitter"}));
    // The throw restores the depth to 0 and keeps all three connections, so the next emission
    // reaches every sink.
    EXPECT_EQ(source.getEmissionDepth(), 0u);
    EXPECT_EQ(source.getSinkCount(), 3u);
    fail = false;
    EXPECT_EQ(source.call(Payload{2}), (Results{1, 2, 3}));
}

TEST(KuCallback, SinkConnectedDuringAnEmissionGetsThatEmission)
{
    Log log;
    Emitter source;
    Listener a(log, "a", 1), b(log, "b", 2), late(log, "late", 4);
    source.connect(&a);
    source.connect(&b);
    // a connects late during its own delivery; the emission, still before b, reaches late after b
    // as the newest entry, and its answer 4 joins the results.
    a.action = [&](const Event&) { source.connect(&late); };
    EXPECT_EQ(source.call(Payload{5}), (Results{1, 2, 4}));
    EXPECT_EQ(log, (Log{"a:5@emitter", "b:5@emitter", "late:5@emitter"}));
}

TEST(KuCallback, SinkDisconnectedBeforeItsTurnIsSkipped)
{
    Log log;
    Emitter source;
    Listener a(log, "a", 1), b(log, "b", 2), c(log, "c", 3);
    source.connect(&a);
    source.connect(&b);
    source.connect(&c);
    // b is removed while the emission stands at a, so b is skipped and also forgets the source on
    // its side.
    a.action = [&](const Event&) { source.unregisterSink(&b); };
    EXPECT_EQ(source.call(Payload{1}), (Results{1, 3}));
    EXPECT_EQ(source.getSinkCount(), 2u);
    EXPECT_TRUE(b.getSources().empty());
}

TEST(KuCallback, HandlerDisconnectingItselfLetsTheEmissionGoOn)
{
    Log log;
    Emitter source;
    Listener a(log, "a", 1), b(log, "b", 2), c(log, "c", 3);
    source.connect(&a);
    source.connect(&b);
    source.connect(&c);
    // b removes itself during its own delivery: its answer still counts and c still runs; only the
    // next emission leaves b out.
    b.action = [&](const Event&) { source.unregisterSink(&b); };
    EXPECT_EQ(source.call(Payload{1}), (Results{1, 2, 3}));
    EXPECT_EQ(source.call(Payload{2}), (Results{1, 3}));
    // reconnected after removal: goes to the end
    source.connect(&b);
    // Results 1, 3, 2 show that b now answers after c.
    EXPECT_EQ(source.call(Payload{3}), (Results{1, 3, 2}));
}

namespace callbacktest {

// A sink whose handler destroys a later sink and then itself; after that it touches only locals.
class SelfDestroyingListener : public KuCallbackSink<Event>
{
public:
    SelfDestroyingListener(std::unique_ptr<SelfDestroyingListener>& owner,
                           std::unique_ptr<Listener>& victim)
        : m_owner(owner), m_victim(victim)
    {
    }
    int onCallback(const Event&) override
    {
        // The owner reference is copied to a local first, because owner.reset() destroys this
        // object and m_owner cannot be read afterwards; the victim is reset while this is still
        // alive.
        std::unique_ptr<SelfDestroyingListener>& owner = m_owner;
        m_victim.reset();
        owner.reset();
        // A constant return touches no member, so it stays valid after the object's own
        // destruction.
        return 2;
    }

private:
    std::unique_ptr<SelfDestroyingListener>& m_owner;
    std::unique_ptr<Listener>& m_victim;
};

} // namespace callbacktest

TEST(KuCallback, HandlerDestroyingSinksDuringAnEmission)
{
    Log log;
    Emitter source;
    Listener a(log, "a", 1);
    std::unique_ptr<SelfDestroyingListener> self;
    auto later = std::make_unique<Listener>(log, "later", 3);
    Listener last(log, "last", 4);
    // self holds a reference to its own owning pointer; the reference binds to the variable, so it
    // is valid before the assignment fills it.
    self = std::make_unique<SelfDestroyingListener>(self, later);
    source.connect(&a);
    source.connect(self.get());
    source.connect(later.get());
    source.connect(&last);
    // a answers 1 and self 2; later, destroyed by self before its turn, is skipped; last answers
    // 4.
    EXPECT_EQ(source.call(Payload{1}), (Results{1, 2, 4}));
    EXPECT_EQ(self, nullptr);
    EXPECT_EQ(later, nullptr);
    // Both destroyed sinks left the source's list, taking it from 4 entries to 2.
    EXPECT_EQ(source.getSinkCount(), 2u);
    EXPECT_EQ(source.call(Payload{2}), (Results{1, 4}));
}

TEST(KuCallback, NestedEmissions)
{
    Log log;
    Emitter source;
    Listener a(log, "a", 1), b(log, "b", 2);
    source.connect(&a);
    source.connect(&b);
    uint32_t innerDepth = 0;
    a.action = [&](const Event& event) {
        if (event.value != 1)
            return;
        // a starts an inner emission from within the outer one, which reaches both a and b.
        EXPECT_EQ(source.call(Payload{2}), (Results{1, 2}));
        // removed inside the inner emission, while the outer one stands before b
        source.unregisterSink(&b);
    };
    // b records 2 when reached from the inner emission, the outer one counting as 1.
    b.action = [&](const Event&) { innerDepth = source.getEmissionDepth(); };
    // The outer emission, stopped before b, skips it because the inner handler removed it: only
    // a's answer 1 comes back.
    EXPECT_EQ(source.call(Payload{1}), (Results{1}));
    EXPECT_EQ(innerDepth, 2u);
    EXPECT_EQ(source.getEmissionDepth(), 0u);
    EXPECT_EQ(log, (Log{"a:1@emitter", "a:2@emitter", "b:2@emitter"}));
}

TEST(KuCallback, DyingSourceDetachesItsSinks)
{
    Log log;
    Listener a(log, "a", 1), b(log, "b", 2);
    auto source = std::make_unique<Emitter>();
    Emitter other;
    source->connect(&a);
    // a is connected twice, yet the dying source reports to it only once.
    source->connect(&a);
    source->connect(&b);
    other.connect(&a);
    KuCallbackSource<Event>* address = source.get();
    // Destroying the source passes its address to each sink's detach handler and removes it from
    // their source sets, while a keeps other.
    source.reset();
    EXPECT_EQ(a.detached, (std::vector<KuCallbackSource<Event>*>{address}));
    EXPECT_EQ(b.detached, (std::vector<KuCallbackSource<Event>*>{address}));
    EXPECT_EQ(a.getSources().size(), 1u);
    EXPECT_EQ(a.getSources().count(&other), 1u);
    EXPECT_TRUE(b.getSources().empty());
}

TEST(KuCallback, DyingSinkDisconnectsSilently)
{
    Log log;
    Emitter first("first"), second("second");
    Listener stays(log, "stays", 1);
    auto goes = std::make_unique<Listener>(log, "goes", 2);
    first.connect(goes.get());
    first.connect(goes.get());
    second.connect(goes.get());
    first.connect(&stays);
    second.connect(&stays);
    // A dying sink leaves both sources without notice: each keeps only stays, and stays gets no
    // detach call.
    goes.reset();
    EXPECT_EQ(first.getSinkCount(), 1u);
    EXPECT_EQ(second.getSinkCount(), 1u);
    EXPECT_EQ(first.call(Payload{1}), (Results{1}));
    EXPECT_EQ(second.call(Payload{2}), (Results{1}));
    EXPECT_TRUE(stays.detached.empty());
}

TEST(KuCallback, HandlerDestroyingTheEmittingSource)
{
    Log log;
    auto source = std::make_unique<Emitter>();
    Listener a(log, "a", 1), b(log, "b", 2), c(log, "c", 3);
    source->connect(&a);
    source->connect(&b);
    source->connect(&c);
    // b destroys the very source that is calling it.
    b.action = [&](const Event&) { source.reset(); };
    // The emission stops after the handler; the sinks were detached by the dying source.
    EXPECT_EQ(source->call(Payload{1}), (Results{1, 2}));
    // The three detach notices come right after b's delivery, from inside the emission, and c
    // never receives payload 1.
    EXPECT_EQ(log, (Log{"a:1@emitter", "b:1@emitter", "a:detached", "b:detached", "c:detached"}));
    // c's source set is empty once the dying source has detached it.
    EXPECT_TRUE(c.getSources().empty());
}

TEST(KuCallback, CopiedSourceKeepsSinksAndBlockState)
{
    Log log;
    Emitter source;
    Listener a(log, "a", 1), b(log, "b", 2);
    source.connect(&a);
    source.connect(&a);
    source.connect(&b);
    source.block();
    (void)source.call(Payload{1});

    // The copy registers itself with each sink, keeping a's double connection, and takes over the
    // block counter and pending mark, but starts at depth 0.
    Emitter copy(source);
    EXPECT_EQ(copy.getConnectionCount(&a), 2u);
    EXPECT_EQ(copy.getConnectionCount(&b), 1u);
    EXPECT_EQ(a.getSources().size(), 2u);
    EXPECT_EQ(a.getSources().count(&copy), 1u);
    EXPECT_EQ(copy.getBlockCounter(), 1u);
    EXPECT_TRUE(copy.isPending());
    EXPECT_EQ(copy.getEmissionDepth(), 0u);

    // Unblocking the copy delivers to both sinks in the original's connection order; the sender
    // name is the copy's, which copied the default name.
    EXPECT_EQ(copy.unblock(Payload{5}), (Results{1, 2}));
    EXPECT_EQ(source.getBlockCounter(), 1u); // the original stays blocked
    EXPECT_EQ(log, (Log{"a:5@emitter", "b:5@emitter"}));
}

TEST(KuCallback, AssignmentKeepsOwnConnections)
{
    Log log;
    Emitter source, target;
    Listener a(log, "a", 1), b(log, "b", 2);
    source.connect(&a);
    target.connect(&b);
    // Assignment leaves target's own connection to b and does not connect target to a: only b
    // answers, and a still knows one source.
    target = source;
    EXPECT_EQ(target.call(Payload{1}), (Results{2}));
    EXPECT_EQ(a.getSources().size(), 1u);
}

TEST(KuCallback, CopiedSinkStartsUnconnected)
{
    Log log;
    Emitter source;
    Listener a(log, "a", 1);
    source.connect(&a);
    // Copying a sink does not copy its source set, and the source gains no new connection.
    const Listener copy(a);
    EXPECT_TRUE(copy.getSources().empty());
    EXPECT_EQ(source.getSinkCount(), 1u);
}

TEST(KuCallback, SinkDisconnectAll)
{
    Log log;
    Emitter first, second;
    Listener a(log, "a", 1);
    first.connect(&a, 3);
    second.connect(&a);
    // disconnectAll removes a from both sources, emptying each list, and calls no detach handler
    // because no source died.
    a.disconnectAll();
    EXPECT_TRUE(a.getSources().empty());
    EXPECT_EQ(first.getSinkCount(), 0u);
    EXPECT_EQ(second.getSinkCount(), 0u);
    EXPECT_TRUE(a.detached.empty());
}

namespace callbacktest {

class VirtualEmitter;

// KuEmpty as payload and result: call takes no argument and returns one empty answer per sink.
struct VirtualEvent : KuCallbackRecord<VirtualEmitter, KuEmpty, KuEmpty>
{
    using KuCallbackRecord::KuCallbackRecord;
};

// A source reached through a virtual base names its owner all the same.
class VirtualEmitter : public virtual KuCallbackSource<VirtualEvent>
{
};

class VirtualListener : public KuCallbackSink<VirtualEvent>
{
public:
    // Keeps the sender pointer so the test can compare it with the derived object's address.
    KuEmpty onCallback(const VirtualEvent& event) override
    {
        sender = event.sender;
        return KuEmpty{};
    }
    VirtualEmitter* sender = nullptr;
};

} // namespace callbacktest

TEST(KuCallback, SenderThroughAVirtualBase)
{
    VirtualEmitter source;
    VirtualListener sink;
    source.connect(&sink);
    EXPECT_EQ(source.call().size(), 1u);
    EXPECT_EQ(sink.sender, &source);
}

TEST(KuPropertyCallbacks, PayloadConstructors)
{
    KuVariant returned;
    const KuVariant previous(3);
    // The attribute payload keeps id, bits and the pointer-sized argument as given.
    const KuPropertyAttribsChangedPayload attribs(0x3001, 0x10000, 0xdeadbeefcafe);
    EXPECT_EQ(attribs.id, 0x3001u);
    EXPECT_EQ(attribs.bits, 0x10000u);
    EXPECT_EQ(attribs.arg, uintptr_t{0xdeadbeefcafe});

    // A set notification given true reports bits 0x10000 and given false 0; both value pointers
    // are kept as given.
    const KuPropertySetNotificationPayload changed(0x3002, &previous, &returned, true);
    EXPECT_EQ(changed.id, 0x3002u);
    EXPECT_EQ(changed.bits, 0x10000u);
    EXPECT_EQ(changed.returnValue, &returned);
    EXPECT_EQ(changed.previousValue, &previous);
    const KuPropertySetNotificationPayload same(0x3002, &previous, &returned, false);
    EXPECT_EQ(same.bits, 0u);

    // A record built from a payload exposes the payload's fields directly, next to a null sender.
    const KuPropertyAttribsChangedCallback record(nullptr, attribs);
    EXPECT_EQ(record.sender, nullptr);
    EXPECT_EQ(record.id, 0x3001u);
    // Compile-time checks of each record's result and sender types.
    static_assert(std::is_same_v<KuPropertyAttribsChangedCallback::tResult, KuEmpty>);
    static_assert(std::is_same_v<KuPropertySetNotificationCallback::tSender, KuPublicPropertyProvider>);
    static_assert(std::is_same_v<KuPropertyGetNotificationCallback::tSender, KuPublicPropertyProvider>);
    static_assert(std::is_same_v<KuPropertySetChangedCallback::tSender, KuPropertyInterface>);
}
