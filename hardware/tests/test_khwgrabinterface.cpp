/*
 * Checks the base grab interface's own behaviour through TestCamera, whose overrides give fixed
 * answers, so only the base's parts are exercised: stall-reason texts, default capabilities and
 * trigger modes, the port list with its port-id map and pipeline lookup, and the two callback
 * sources. TestCamera makes the protected sensor and pipeline counts public so a test can set them
 * after adding ports, since getPipelineIndex checks against the sensor count. raisedText turns a
 * thrown KxBase into its message, or "none", so expected failures sit in tables as strings. The
 * sinks record each callback's sender and count calls, and CountingLock counts its own destruction
 * so the lifetime of returned locks can be observed.
 */
#include "hardware/khwgrabinterface.h"

#include "foundation/transfers/khwsingletransfer.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

// The smallest camera: the pure operations answer nothing of interest.
class TestCamera : public KhwGrabInterface
{
public:
    // The key is a default-constructed member returned by reference, so it lives exactly as long
    // as the camera.
    const KhwDeviceKey& getDeviceKey() const override { return m_key; }
    uint32_t getMaxPacketSize(uint32_t) override { return 512; }
    KhwTransfer cameraPrepareRead(uint32_t, uint32_t) override { return KhwTransfer(); }
    KhwTransfer readImageData(uint32_t, KuDataBuffer<unsigned char>&) override { return KhwTransfer(); }
    KhwTransfer grabTerminate(uint32_t) override { return KhwTransfer(); }
    uint32_t getStallReason(const KxIoError&) override { return 1; }
    KuBaseAllocator* getBufferAllocator() override { return nullptr; }

    using KhwGrabInterface::m_pipelineCount;
    using KhwGrabInterface::m_sensorCount;

private:
    KhwDeviceKey m_key;
};

// A camera whose ports share pipelines in pairs, as the four-port FPGA camera does.
class PairedPipelineCamera : public TestCamera
{
public:
    // Port ids start at 1 here: ids 1 and 2 give 0 / 2 and 1 / 2, pipeline 0; ids 3 and 4 give
    // pipeline 1. The tests pass only ids from 1.
    uint32_t getPipelineOfPort(const uint32_t& portId) override { return (portId - 1) / 2; }
};

// Runs the call and returns the what() text of a KxBase it throws, or "none" when it returns
// normally; any other exception type is not caught and reaches gtest as a test failure.
std::string raisedText(const std::function<void()>& call)
{
    try {
        call();
    } catch (const KxBase& error) {
        return error.what();
    }
    return "none";
}

class CountingLock : public KhwGrabRestartLockData
{
public:
    explicit CountingLock(int& released) : m_released(released) {}
    // Counting in the destructor lets a test see the moment the camera's returned lock list lets
    // the lock go.
    ~CountingLock() override { ++m_released; }

private:
    // Refers to the sink's counter, so every lock has to be destroyed before its sink; in the
    // tests the lock lists are scoped or declared after the sinks.
    int& m_released;
};

class RestartSink : public KuCallbackSink<KhwGrabRestartCallback>
{
public:
    // Records which interface raised the callback and hands out a fresh lock each time, so the
    // number of calls and of released locks can be compared.
    KhwGrabInterface::tRestartLock onCallback(const KhwGrabRestartCallback& record) override
    {
        senders.push_back(record.sender);
        return KhwGrabInterface::tRestartLock(new CountingLock(released), true);
    }
    std::vector<KhwGrabInterface*> senders;
    int released = 0;
};

class FormatSink : public KuCallbackSink<KhwGrabUpdateFormatCallback>
{
public:
    explicit FormatSink(bool fails) : m_fails(fails) {}
    KhwTransfer onCallback(const KhwGrabUpdateFormatCallback& record) override
    {
        // Counted before the throw, so a failing sink still shows that it was reached.
        ++calls;
        EXPECT_NE(record.sender, nullptr);
        if (m_fails)
            throw KxBase("FormatSink refused");
        return KhwTransfer::makeSingle(KhwSingleTransfer(true, 0));
    }
    int calls = 0;

private:
    bool m_fails;
};

} // namespace

TEST(KhwGrabInterface, StallReasonTexts)
{
    // The index into this table is the reason code, so codes 0 to 11 have names.
    const std::array<const char*, 12> names = {
        "none",           "generic stall",           "transfer sync lost", "fifo overflow",
        "vsync timeout",  "fieldsync lost",          "trigger timeout",    "fpga parameters changed",
        "invalid image",  "deserializer(s) failed to lock", "remote permanent stall", "device not ready",
    };
    for (uint32_t reason = 0; reason < names.size(); ++reason)
        EXPECT_EQ(KhwGrabInterface::stallReasonToString(reason), names[reason]);
    // Anything from 12 upward, up to the largest uint32_t, reads "unknown".
    for (uint32_t reason : {12u, 100u, 0xFFFFFFFFu})
        EXPECT_EQ(KhwGrabInterface::stallReasonToString(reason), "unknown");
}

TEST(KhwGrabInterface, FreshInterface)
{
    TestCamera camera;
    // Both counts start at 1 though no port has been added.
    EXPECT_EQ(camera.getSensorCount(), 1u);
    EXPECT_EQ(camera.getPipelineCount(), 1u);
    EXPECT_TRUE(camera.isFreeRunSupported());
    EXPECT_FALSE(camera.isSoftTriggerSupported());
    EXPECT_FALSE(camera.isExternalTriggerSupported());
    EXPECT_FALSE(camera.isFreeRunSequentialSupported());
    EXPECT_FALSE(camera.isSynchronizedFreeRunSupported());
    EXPECT_FALSE(camera.isInternalTriggerSupported());
    EXPECT_TRUE(camera.getPorts().empty());
    EXPECT_TRUE(camera.getPortIndexMap().empty());
    EXPECT_TRUE(camera.softTrigger().isEmpty());
    // The default asks for a stop for each restart argument tried.
    EXPECT_TRUE(camera.needsStopForRestart(1));
    EXPECT_TRUE(camera.needsStopForRestart(6));
    EXPECT_EQ(camera.getPipelineOfPort(5), 0u);
    // One sensor is counted before the camera adds any port: no port, no pipeline.
    EXPECT_EQ(raisedText([&] { camera.getPipelineIndex(0); }),
              "KgrbBase::getPipelineIndex: sensor index out of range");
}

TEST(KhwGrabInterface, DefaultTriggerModes)
{
    const std::string refused = "KhwGrabInterface::setTriggerMode trigger modes not supported";
    // Each row gives setTriggerMode's five flags in argument order and whether the call goes
    // through; only the all-false row is accepted, and it returns an empty transfer.
    const struct
    {
        std::array<bool, 5> modes;
        bool accepted;
    } cases[] = {
        {{false, false, false, false, false}, true}, {{true, false, false, false, false}, false},
        {{false, true, false, false, false}, false}, {{false, false, true, false, false}, false},
        {{false, false, false, true, false}, false}, {{false, false, false, false, true}, false},
        {{true, true, true, true, true}, false},
    };
    TestCamera camera;
    for (const auto& c : cases) {
        const auto& m = c.modes;
        // Preset to a non-empty transfer so a refused call, which never assigns, leaves it
        // non-empty while an accepted one empties it.
        KhwTransfer result = KhwTransfer::makeSingle(KhwSingleTransfer(true, 0));
        const std::string text = raisedText([&] { result = camera.setTriggerMode(m[0], m[1], m[2], m[3], m[4]); });
        EXPECT_EQ(text, c.accepted ? "none" : refused);
        EXPECT_EQ(result.isEmpty(), c.accepted);
    }
}

TEST(KhwGrabInterface, PortsAndPipelines)
{
    PairedPipelineCamera camera;
    // Arguments, as the table below confirms: sensor class, port flag, port id, driver.
    camera.addSensorPort(0x602, 0, 1, nullptr);
    camera.addSensorPort(0x602, 1, 2, nullptr);
    camera.addSensorPort(0x2A01, 0, 3, nullptr);
    camera.addSensorPort(0x7, 4, 4, nullptr);
    // Counts are set by hand after the ports; getPipelineIndex refuses indices at or beyond
    // m_sensorCount.
    camera.m_sensorCount = 4;
    camera.m_pipelineCount = 2;

    const struct
    {
        uint32_t index;
        uint32_t sensorClass;
        uint8_t flag;
        uint32_t portId;
        uint32_t pipeline;
    } ports[] = {{0, 0x600, 0, 1, 0}, {1, 0x600, 1, 2, 0}, {2, 0x2A00, 0, 3, 1}, {3, 0x0, 4, 4, 1}};
    for (const auto& p : ports) {
        SCOPED_TRACE(p.index);
        EXPECT_EQ(camera.getSensorClass(p.index), p.sensorClass);
        EXPECT_EQ(camera.getSensor(p.index), nullptr);
        EXPECT_EQ(camera.getPorts()[p.index].portFlag, p.flag);
        EXPECT_EQ(camera.getPorts()[p.index].portId, p.portId);
        EXPECT_EQ(camera.getSensorIndexOfPortId(p.portId), static_cast<int32_t>(p.index));
        EXPECT_EQ(camera.getPipelineIndex(p.index), p.pipeline);
    }
    EXPECT_EQ(camera.getPortIndexMap().size(), 4u);
    // Unknown port ids give -1 rather than throwing.
    EXPECT_EQ(camera.getSensorIndexOfPortId(0), -1);
    EXPECT_EQ(camera.getSensorIndexOfPortId(5), -1);
}

TEST(KhwGrabInterface, IndicesBeyondThePorts)
{
    TestCamera camera;
    camera.addSensorPort(0x602, 0, 1, nullptr);
    camera.addSensorPort(0x602, 0, 2, nullptr);
    camera.m_sensorCount = 2;
    EXPECT_EQ(camera.getSensorIndexOfPortId(3), -1);
    // getSensor and getSensorClass are bounded by the two ports, so index 1 passes while 2 and
    // 0xFFFFFFFF throw; getPipelineIndex is bounded by m_sensorCount, here also 2.
    const struct
    {
        uint32_t index;
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {2, [&] { camera.getSensor(2); }, "KhwGrabInterface::getSensor sensor index out of range"},
        {2, [&] { camera.getSensorClass(2); }, "KhwGrabInterface::getSensorClass sensor index out of range"},
        {0xFFFFFFFF, [&] { camera.getSensor(0xFFFFFFFF); }, "KhwGrabInterface::getSensor sensor index out of range"},
        {2, [&] { camera.getPipelineIndex(2); }, "KgrbBase::getPipelineIndex: sensor index out of range"},
        {1, [&] { camera.getSensorClass(1); }, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(raisedText(c.call), c.text);
    }
    // A sensor count below the number of ports limits the pipeline lookup.
    camera.m_sensorCount = 1;
    // With m_sensorCount at 1, index 1 is refused although its port exists, so the pipeline lookup
    // follows the sensor count, not the port list.
    EXPECT_EQ(raisedText([&] { camera.getPipelineIndex(1); }),
              "KgrbBase::getPipelineIndex: sensor index out of range");
}

TEST(KhwGrabInterface, RestartCallbacksFollowTheSourceRules)
{
    TestCamera camera;
    RestartSink first, second;
    // Qualified because the camera is both a restart source and an update-format source, which
    // would make a plain connect ambiguous.
    camera.KhwGrabInterface::tRestartSource::connect(&first);
    camera.KhwGrabInterface::tRestartSource::connect(&second);
    {
        // One lock per connected sink, each sink called once with the camera as sender; the locks
        // live while this list does.
        const auto locks = camera.callRestartCallbacks();
        EXPECT_EQ(locks.size(), 2u);
        ASSERT_EQ(first.senders.size(), 1u);
        EXPECT_EQ(first.senders[0], &camera);
        EXPECT_EQ(second.senders.size(), 1u);
        EXPECT_EQ(first.released, 0); // held by the camera's list
    }
    // Leaving the block destroys the list and with it each sink's lock.
    EXPECT_EQ(first.released, 1);
    EXPECT_EQ(second.released, 1);

    // Blocked: nothing is called; unblocked: once.
    KhwGrabInterface::tRestartSource& source = camera;
    // While blocked, calls return no locks and reach no sink, but the source marks a call as
    // pending.
    source.block();
    EXPECT_TRUE(camera.callRestartCallbacks().empty());
    EXPECT_TRUE(camera.callRestartCallbacks().empty());
    EXPECT_EQ(first.senders.size(), 1u);
    EXPECT_TRUE(source.isPending());
    // Two blocked calls lead to one replay: each sink goes from one call to two, not three, and
    // the replay's two locks are returned here.
    const auto released = source.unblock();
    EXPECT_EQ(released.size(), 2u);
    EXPECT_EQ(first.senders.size(), 2u);
    EXPECT_EQ(second.senders.size(), 2u);
    EXPECT_FALSE(source.isPending());
}

TEST(KhwGrabInterface, UpdateFormatCallbacksCollectTransfers)
{
    TestCamera camera;
    // With no sink connected the result is empty.
    EXPECT_TRUE(camera.callUpdateFormatCallbacks().empty());
    FormatSink a(false), b(false), failing(true);
    camera.KhwGrabInterface::tUpdateFormatSource::connect(&a);
    camera.KhwGrabInterface::tUpdateFormatSource::connect(&b);
    const auto transfers = camera.callUpdateFormatCallbacks();
    ASSERT_EQ(transfers.size(), 2u);
    // The collected list wraps into one KhwTransfer holding one transfer per sink.
    EXPECT_EQ(KhwTransfer(transfers).getTransfers().size(), 2u);

    // A sink's exception ends the call.
    camera.KhwGrabInterface::tUpdateFormatSource::connect(&failing);
    FormatSink after(false);
    camera.KhwGrabInterface::tUpdateFormatSource::connect(&after);
    // Sinks run in connection order a, b, failing, after: a reaches its second call, failing
    // throws on its first, and the exception leaves callUpdateFormatCallbacks before after is
    // reached.
    EXPECT_EQ(raisedText([&] { camera.callUpdateFormatCallbacks(); }), "FormatSink refused");
    EXPECT_EQ(a.calls, 2);
    EXPECT_EQ(failing.calls, 1);
    EXPECT_EQ(after.calls, 0);
}

TEST(KhwGrabInterface, PortsShareTheirDrivers)
{
    // Stand-ins for two drivers: handles that own a token and are never dereferenced.
    struct Token
    {
        int id;
    };
    const auto token1 = std::make_shared<Token>(Token{1});
    const auto token2 = std::make_shared<Token>(Token{2});
    // The aliasing constructor shares each token's ownership, so token1.use_count() counts every
    // copy the camera keeps.
    const std::shared_ptr<KhwCamSensorInterface> driver1(token1, reinterpret_cast<KhwCamSensorInterface*>(token1.get()));
    const std::shared_ptr<KhwCamSensorInterface> driver2(token2, reinterpret_cast<KhwCamSensorInterface*>(token2.get()));
    {
        TestCamera camera;
        camera.addSensorPort(0x601, 0, 1, driver1);
        camera.addSensorPort(0x601, 0, 2, nullptr);
        // Class 0x101 is stored as 0x100, and port id 7 maps to the third port, index 2.
        camera.addSensorPort(0x101, 2, 7, driver2);
        EXPECT_EQ(camera.getSensor(0), driver1);
        EXPECT_EQ(camera.getSensor(1), nullptr);
        EXPECT_EQ(camera.getSensor(2), driver2);
        EXPECT_EQ(camera.getSensorClass(2), 0x100u);
        EXPECT_EQ(camera.getSensorIndexOfPortId(7), 2);
        EXPECT_EQ(token1.use_count(), 3); // token1, driver1 and the port
        // A port id added again points to the newest port.
        camera.addSensorPort(0x601, 0, 7, driver1);
        EXPECT_EQ(camera.getSensorIndexOfPortId(7), 3);
        // The earlier port with id 7 stays in the list; only the map entry moves.
        EXPECT_EQ(camera.getPorts().size(), 4u);
    }
    // Destroying the camera drops its copies, including both ports that held driver1, leaving only
    // the token and its driver handle.
    EXPECT_EQ(token1.use_count(), 2);
    EXPECT_EQ(token2.use_count(), 2);
}
