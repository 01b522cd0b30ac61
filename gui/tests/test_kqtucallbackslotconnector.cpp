/*
 * Tests the connector that turns a callback of a callback source into the Qt signal callback,
 * whose arguments are the callback record wrapped in a KuVariant and a pointer to a result
 * variant, and converts what the slot writes there into the callback's return value. Two test
 * callbacks are defined: one answered with an int and one whose result type is KuEmpty. The
 * receiver records each delivered value, sender, thread and whether the result was empty on entry,
 * then writes its answer. Tests cover conversion of results, failed and repeated binding,
 * destruction of the connector, receiver or source in either order, and a receiver living in
 * another thread.
 */
#include "grabber/kgrbbase.h"
#include "gui/kqtucallbackslotconnector.h"
#include "gui/tests/guitestsupport.h"

#include <QMetaObject>
#include <QMetaType>
#include <QThread>
#include <QVariant>

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Payload of both callbacks; its value is what the receiver records.
struct TestPayload
{
    int value = 0;
};

// Declared ahead because each callback record names its source type and each source names its
// callback type.
class IntSource;
class EmptySource;

// A callback answered with an int, and one without result.
struct IntCallback : KuCallbackRecord<IntSource, TestPayload, int>
{
    using KuCallbackRecord::KuCallbackRecord;
};
// With the KuEmpty result type, the slot has to leave the result empty.
struct EmptyCallback : KuCallbackRecord<EmptySource, TestPayload, KuEmpty>
{
    using KuCallbackRecord::KuCallbackRecord;
};

class IntSource : public KuCallbackSource<IntCallback>
{
};
class EmptySource : public KuCallbackSource<EmptyCallback>
{
};

// The slot in the form SLOT() encodes it, used by most tests.
const char* const kSlot = SLOT(slotCallback(KuVariant,KuVariant*));

} // namespace

// The grabber's look-up-table notification is the callback the device settings widget binds.
template class KqtuCallbackSlotConnector::Endpoint<KgrbLutChangedCallback>;

// Records what reaches its slot and puts `answer` into the result.
class SlotConnectorTestReceiver : public QObject
{
    Q_OBJECT

public:
    // Copied into the result on each call; left empty, the callback gets the default result.
    KuVariant answer;
    std::vector<int> values;
    std::vector<const void*> senders;
    std::vector<std::thread::id> threads;
    // Shows whether the connector hands the slot an empty result variant.
    std::vector<bool> resultEmptyOnEntry;

public slots:
    void slotCallback(const KuVariant& fc_params, KuVariant* fp_returns)
    {
        // Tells the two record types apart by the variant's type; every other record is read as
        // EmptyCallback.
        if (fc_params.isType<IntCallback>()) {
            values.push_back(fc_params.getcr<IntCallback>().value);
            senders.push_back(fc_params.getcr<IntCallback>().sender);
        } else {
            values.push_back(fc_params.getcr<EmptyCallback>().value);
            senders.push_back(fc_params.getcr<EmptyCallback>().sender);
        }
        threads.push_back(std::this_thread::get_id());
        resultEmptyOnEntry.push_back(fp_returns->isEmpty());
        *fp_returns = answer;
    }
};

namespace {

class KqtuCallbackSlotConnectorTest : public ::testing::Test
{
protected:
    void SetUp() override { guitest::app(); }

    // Emits the connector's signal by hand: reaches the slot only while it is connected.
    size_t emitReaches(KqtuCallbackSlotConnector& connector, SlotConnectorTestReceiver& r)
    {
        const size_t before = r.values.size();
        KuVariant result;
        // Sender null, payload 99: only the number of calls matters, and the result is dropped.
        emit connector.callback(KuVariant(IntCallback(nullptr, TestPayload{99})), &result);
        return r.values.size() - before;
    }

    IntSource source;
    SlotConnectorTestReceiver receiver;
};

TEST_F(KqtuCallbackSlotConnectorTest, RegistersKuVariantAsQtMetaType)
{
    // Making a connector registers KuVariant as a Qt meta type, found here by name; the connector
    // has no parent.
    const KqtuCallbackSlotConnector connector;
    const QMetaType type = QMetaType::fromName("KuVariant");
    ASSERT_TRUE(type.isValid());
    EXPECT_EQ(type.id(), qMetaTypeId<KuVariant>());
    EXPECT_EQ(KqtuCallbackSlotConnector::kuVariantMetaTypeId(), type.id());
    EXPECT_EQ(connector.parent(), nullptr);

    // A value survives the trip through QVariant that a queued signal argument takes.
    const QVariant carried = QVariant::fromValue(KuVariant(std::string("lut")));
    EXPECT_EQ(carried.value<KuVariant>().getcr<std::string>(), "lut");
}

TEST_F(KqtuCallbackSlotConnectorTest, DeliversTheRecordAndReturnsTheSlotsResult)
{
    // The slot as SLOT() encodes it, and as written by hand with a const by-value parameter.
    for (const char* slot : {kSlot, "1slotCallback(const KuVariant, KuVariant*)"}) {
        SlotConnectorTestReceiver r;
        KqtuCallbackSlotConnector connector;
        connector.connect(&source, &r, slot);
        EXPECT_EQ(source.getSinkCount(), 1u) << slot;

        r.answer = KuVariant(42);
        // call returns one result per registered sink, here one.
        const auto results = source.call(TestPayload{7});

        EXPECT_EQ(results, (std::list<int>{42})) << slot;
        EXPECT_EQ(r.values, (std::vector<int>{7})) << slot;
        EXPECT_EQ(r.senders, (std::vector<const void*>{&source})) << slot;
        EXPECT_EQ(r.resultEmptyOnEntry, (std::vector<bool>{true})) << slot;
    }
}

struct ResultCase
{
    const char* name;
    KuVariant answer;
    int expected;
};

TEST_F(KqtuCallbackSlotConnectorTest, SlotResultBecomesTheCallbacksReturnValue)
{
    // An empty answer gives 0, the int default; unsigned and bool answers are converted to int.
    const std::vector<ResultCase> cases = {
        {"empty gives the default", KuVariant(), 0},
        {"int", KuVariant(-5), -5},
        {"unsigned converted", KuVariant(17u), 17},
        {"bool converted", KuVariant(true), 1},
    };
    KqtuCallbackSlotConnector connector;
    connector.connect(&source, &receiver, kSlot);
    for (const ResultCase& c : cases) {
        receiver.answer = c.answer;
        EXPECT_EQ(source.call(TestPayload{1}), (std::list<int>{c.expected})) << c.name;
    }
}

TEST_F(KqtuCallbackSlotConnectorTest, UnconvertibleResultThrowsInTheFiringCode)
{
    KqtuCallbackSlotConnector connector;
    connector.connect(&source, &receiver, kSlot);
    receiver.answer = KuVariant(std::string("not a number"));
    // The string cannot become an int, so KxBase is thrown out of source.call, in the code that
    // fired the callback.
    EXPECT_THROW(source.call(TestPayload{1}), KxBase);

    // The emission ended cleanly: the next one is delivered.
    receiver.answer = KuVariant(3);
    // The failed conversion left the connection usable: the next call is delivered and converted.
    EXPECT_EQ(source.call(TestPayload{2}), (std::list<int>{3}));
    EXPECT_EQ(receiver.values, (std::vector<int>{1, 2}));
}

TEST_F(KqtuCallbackSlotConnectorTest, CallbackWithoutResultRefusesAFilledResult)
{
    EmptySource empty;
    KqtuCallbackSlotConnector connector;
    connector.connect(&empty, &receiver, kSlot);

    // Left empty: the callback returns normally.
    EXPECT_EQ(empty.call(TestPayload{4}).size(), 1u);
    EXPECT_EQ(receiver.senders, (std::vector<const void*>{&empty}));

    receiver.answer = KuVariant(1);
    try {
        empty.call(TestPayload{5});
        FAIL() << "a filled result of a callback without result must throw";
    } catch (const KxBase& error) {
        // The error message names the KuEmpty result type.
        EXPECT_NE(std::string(error.what()).find("KuEmpty"), std::string::npos) << error.what();
    }
    // The slot ran on both calls; the throw comes after it returned.
    EXPECT_EQ(receiver.values, (std::vector<int>{4, 5}));
}

TEST_F(KqtuCallbackSlotConnectorTest, MissingSourceReceiverOrSlotLeavesItUnbound)
{
    struct Case
    {
        const char* name;
        bool withSource, withReceiver, withSlot;
    };
    const Case cases[] = {
        {"no source", false, true, true},
        {"no receiver", true, false, true},
        {"no slot", true, true, false},
    };
    for (const Case& c : cases) {
        KqtuCallbackSlotConnector connector;
        // Bound first, so that the failed binding also has to take the old one away.
        connector.connect(&source, &receiver, kSlot);
        ASSERT_EQ(emitReaches(connector, receiver), 1u) << c.name;

        // The cast gives the null source the IntSource type, so the same connect is chosen as for
        // the bound source.
        connector.connect(c.withSource ? &source : static_cast<IntSource*>(nullptr),
                          c.withReceiver ? &receiver : nullptr, c.withSlot ? kSlot : nullptr);
        // After the failed binding nothing is registered with the source, the signal reaches no
        // slot and call yields an empty list.
        EXPECT_EQ(source.getSinkCount(), 0u) << c.name;
        EXPECT_EQ(emitReaches(connector, receiver), 0u) << c.name;
        EXPECT_TRUE(source.call(TestPayload{1}).empty()) << c.name;
    }
}

TEST_F(KqtuCallbackSlotConnectorTest, RebindingMovesToTheNewSourceAndReceiver)
{
    IntSource other;
    SlotConnectorTestReceiver otherReceiver;
    KqtuCallbackSlotConnector connector;
    connector.connect(&source, &receiver, kSlot);
    // The second connect takes the sink away from the first source and moves it to the other
    // source.
    connector.connect(&other, &otherReceiver, kSlot);

    EXPECT_EQ(source.getSinkCount(), 0u);
    EXPECT_EQ(other.getSinkCount(), 1u);
    other.call(TestPayload{8});
    source.call(TestPayload{9});
    EXPECT_TRUE(receiver.values.empty());
    EXPECT_EQ(otherReceiver.values, (std::vector<int>{8}));
}

TEST_F(KqtuCallbackSlotConnectorTest, DestroyingTheConnectorUnregistersFromTheSource)
{
    {
        KqtuCallbackSlotConnector connector;
        connector.connect(&source, &receiver, kSlot);
        EXPECT_EQ(source.getSinkCount(), 1u);
    }
    // The destructor removed the sink, so call reaches nobody.
    EXPECT_EQ(source.getSinkCount(), 0u);
    EXPECT_TRUE(source.call(TestPayload{1}).empty());
    EXPECT_TRUE(receiver.values.empty());
}

TEST_F(KqtuCallbackSlotConnectorTest, DestroyedReceiverYieldsTheDefaultResult)
{
    KqtuCallbackSlotConnector connector;
    {
        SlotConnectorTestReceiver gone;
        gone.answer = KuVariant(5);
        connector.connect(&source, &gone, kSlot);
        EXPECT_EQ(source.call(TestPayload{1}), (std::list<int>{5}));
    }
    // The sink is still registered, but with the receiver gone the callback yields the default 0.
    EXPECT_EQ(source.call(TestPayload{2}), (std::list<int>{0}));
}

TEST_F(KqtuCallbackSlotConnectorTest, SourceDestroyedFirstLeavesTheConnectorReusable)
{
    KqtuCallbackSlotConnector connector;
    {
        IntSource gone;
        connector.connect(&gone, &receiver, kSlot);
        gone.call(TestPayload{1});
    }
    // The endpoint outlived its source; binding again drops it without touching the dead source.
    receiver.answer = KuVariant(6);
    // Binding again drops the endpoint that outlived its source and registers a new one with the
    // live source.
    connector.connect(&source, &receiver, kSlot);
    EXPECT_EQ(source.call(TestPayload{2}), (std::list<int>{6}));
    EXPECT_EQ(receiver.values, (std::vector<int>{1, 2}));
}

TEST_F(KqtuCallbackSlotConnectorTest, SlotMayDeleteTheConnector)
{
    auto connector = std::make_unique<KqtuCallbackSlotConnector>();
    connector->connect(&source, &receiver, kSlot);
    receiver.answer = KuVariant(4);
    // Qt calls the receiver's slot before this lambda, since it was connected earlier.
    QObject::connect(connector.get(), &KqtuCallbackSlotConnector::callback,
                     [&connector](const KuVariant&, KuVariant*) { connector.reset(); });
    // Connected after the receiver's slot: the result is already set when the connector goes.
    EXPECT_EQ(source.call(TestPayload{1}), (std::list<int>{4}));
    // Deleting the connector from inside the emission also unregisters it from the source.
    EXPECT_EQ(connector, nullptr);
    EXPECT_EQ(source.getSinkCount(), 0u);
    EXPECT_TRUE(source.call(TestPayload{2}).empty());
}

// A receiver that lives in another thread would get a queued call from an automatic connection,
// after the emission and its result are gone; the connector calls it directly.
TEST_F(KqtuCallbackSlotConnectorTest, ReceiverOfAnotherThreadIsCalledDirectly)
{
    QThread thread;
    thread.start();
    SlotConnectorTestReceiver remote;
    remote.answer = KuVariant(11);
    // The receiver now belongs to another thread, yet the slot still runs in the thread that calls
    // the source, as checked at the end.
    remote.moveToThread(&thread);

    KqtuCallbackSlotConnector connector;
    connector.connect(&source, &remote, kSlot);
    const auto results = source.call(TestPayload{3});

    QThread* const home = QThread::currentThread();
    // Qt lets an object be moved only from its own thread, so the move back runs in that thread
    // while the test waits; the thread is then stopped before the results are checked.
    QMetaObject::invokeMethod(&remote, [&] { remote.moveToThread(home); }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();

    EXPECT_EQ(results, (std::list<int>{11}));
    EXPECT_EQ(remote.values, (std::vector<int>{3}));
    EXPECT_EQ(remote.threads, (std::vector<std::thread::id>{std::this_thread::get_id()}));
}

} // namespace

#include "test_kqtucallbackslotconnector.moc"
