// The Ethernet grabber's handling of each server notification and reply, with its guards against
// malformed data.
#include "foundation/core/kusystem.h"
#include "grabber/kgrbpluginbase.h"
#include "hardware/kxhwdeviceerror.h"
#include "grabber/tests/ethgrabfixture.h"
#include "grabber/tests/grbtestlog.h"

#include <gtest/gtest.h>

using namespace KethCamProtocol;
using ethtest::frameOf;
using ethtest::messageOf;
using grbtest::EthGrabFixture;

namespace {

// Packs each value as four little-endian bytes, low byte first, so u32s({0x0102}) gives 02 01 00
// 00; the grabber's frames carry their words this way.
std::vector<uint8_t> u32s(std::initializer_list<uint32_t> values)
{
    std::vector<uint8_t> out;
    for (const uint32_t v : values)
        for (int b = 0; b < 4; ++b)
            out.push_back(uint8_t(v >> (8 * b)));
    return out;
}

// Builds one 80-byte format-list entry: four words (format, 0, width, height) in bytes 0 to 15,
// then up to 64 bytes of text from byte 16, zero-padded. A 64-character text fills bytes 16 to 79
// and leaves no terminating zero.
std::vector<uint8_t> formatEntry(uint32_t w, uint32_t h, const std::string& text)
{
    std::vector<uint8_t> entry = u32s({kip::GRAY_8_BYTE, 0, w, h});
    entry.resize(80, 0);
    std::copy(text.begin(), text.begin() + std::min<size_t>(64, text.size()), entry.begin() + 16);
    return entry;
}

class EthGrabberProtocol : public ::testing::Test, public EthGrabFixture
{
protected:
    // The grabber is released before the camera it was built on, and both before the server stops.
    void TearDown() override
    {
        grabber.reset();
        camera.reset();
        server.stop();
    }
    // A finished buffer as the camera's image input leaves it.
    KgrbPipeline::IoBuffer buffer(uint32_t counter, uint32_t length = 64 * 48, int64_t timestamp = 0,
                                  int64_t finishTime = 777)
    {
        // The data buffer is always 64 x 48 bytes; only the byte count in the parameters changes,
        // so a length above 3072 claims more than the buffer holds and a smaller one claims less
        // than the image needs.
        KgrbPipeline::IoBuffer b;
        b.data = KuDataBuffer<unsigned char>(64 * 48);
        // The finish time rides in the transfer's info and the image parameters in its user data;
        // createImageFromBuffer reads both from here.
        KhwSingleTransfer single(true, 0);
        single.getInfo()->finishTime = finishTime;
        CmdReplyImageParams params;
        params.byteCount = length;
        params.frameCounter = counter;
        params.timestamp = timestamp;
        single.getUserData() = KuVariantNoOps(params);
        b.transfer = KhwTransfer::makeSingle(single);
        return b;
    }
};

// A plug-in during whose run the server changes its format (as after a property command the
// plug-in sent): the notification arrives in the middle of a lock.
class NotifyingPlugin : public KgrbPluginBase
{
public:
    // Hooked for image processing only, so processImage runs inside lockNextImage while the image
    // is held.
    NotifyingPlugin(KgrbEthCamera* grabber, sim::EthCameraServer* server)
        : KgrbPluginBase("", nullptr, 0, 0, HOOK_PROCESS_IMAGE), m_grabber(grabber), m_server(server)
    {
    }
    // Acts once per arming: it has the server select format 1, then pumps the camera's control
    // pipe until the grabber records a pending notification or the hang guard runs out. It notes
    // the pending count, so the test can tell the notification arrived during the lock.
    void processImage(KgrbImage&) override
    {
        if (!armed)
            return;
        armed = false;
        m_server->selectFormat(1);
        const auto deadline = std::chrono::steady_clock::now() + zeltest::HANG_GUARD;
        while (m_grabber->getPendingCount() == 0 && std::chrono::steady_clock::now() < deadline)
            m_grabber->getCamera()->getrControlPipe().process();
        pendingDuringLock = m_grabber->getPendingCount();
    }
    bool armed = false;
    size_t pendingDuringLock = 0;

private:
    KgrbEthCamera* m_grabber;
    sim::EthCameraServer* m_server;
};

TEST_F(EthGrabberProtocol, FormatNotificationDuringALockIsAppliedAtTheNextLock)
{
    open();
    expose();
    // The raw pointer stays in the test so it can arm the plug-in and read what it saw.
    auto* plugin = new NotifyingPlugin(grabber.get(), &server);
    grabber->addPlugin(0, plugin);
    grabber->start();
    // Armed only after start, so the format change happens inside the first lock and not during
    // start-up.
    plugin->armed = true;
    KgrbImage first = grabber->lockNextImage(0);
    EXPECT_EQ(plugin->pendingDuringLock, 1u);
    // The pending format must not touch the image already locked or the pipeline's current format.
    EXPECT_EQ(first.getFormat().getWidth(), 64u);
    EXPECT_EQ(grabber->getPipeline(0).m_currentFormat.getWidth(), 64u);
    grabber->unlockNextImage(first);
    // The next lock applies the pending format: 32 x 16 Mono8, so 512 bytes of data.
    KgrbImage next = grabber->lockNextImage(0);
    EXPECT_EQ(grabber->getPendingCount(), 0u);
    EXPECT_EQ(next.getFormat().getWidth(), 32u);
    EXPECT_EQ(next.getDataBuffer().getLength(), 32u * 16u);
    EXPECT_TRUE(grbtest::matchesPattern(next, next.getImageInfo().frameCounter));
    grabber->unlockNextImage(next);
    grabber->stop();
}

TEST_F(EthGrabberProtocol, FormatListLengthMustBeWholeEntriesAndIsCheckedBeforeStopping)
{
    open();
    expose();
    // Two entries, 160 bytes, a whole multiple of the 80-byte entry size.
    std::vector<uint8_t> two = formatEntry(16, 8, "A");
    std::vector<uint8_t> second = formatEntry(8, 4, std::string(64, 'x')); // no terminator
    two.insert(two.end(), second.begin(), second.end());
    grabber->cmdNotifySourceFormatList(frameOf(CMD_NOTIFY_SOURCE_FORMAT_LIST, two));
    ASSERT_EQ(grabber->getPipeline(0).m_sourceFormats.size(), 2u);
    // The unterminated description is read as exactly its 64 bytes.
    EXPECT_EQ(grabber->getPipeline(0).m_sourceFormats[1].getDescription(), std::string(64, 'x'));

    // From the server while grabbing: the error escapes the next lock, grabbing goes on.
    grabber->start();
    KgrbImage image = grabber->lockNextImage(0);
    grabber->unlockNextImage(image);
    // 100 bytes is not a whole number of 80-byte entries, so the list is refused and the two
    // formats already known stay.
    server.notifyFormatList(std::vector<uint8_t>(100, 0));
    std::string message;
    // The notification comes from the server's thread, so locks are retried until one of them
    // reports the refusal.
    zeltest::waitUntil([&] {
        message = messageOf([&] {
            KgrbImage again = grabber->lockNextImage(0);
            grabber->unlockNextImage(again);
        });
        return !message.empty();
    });
    EXPECT_EQ(message, "KgrbEthCamera::cmdNotifySourceFormatList unknown format list format");
    EXPECT_TRUE(grabber->isGrabbing());
    EXPECT_EQ(grabber->getPipeline(0).m_sourceFormats.size(), 2u);
    grabber->stop();
}

TEST_F(EthGrabberProtocol, SyncReplySetsTheMidpointAndLogsTheRoundTrip)
{
    open();
    grbtest::LogCapture log;
    // A fixed host counter stands for the time the reply arrives.
    grabber->m_hostCounter = [] { return int64_t(3000000); };
    // Words 0 and 1 are the echoed host time (1000000), words 2 and 3 are unused, 4 and 5 the
    // server time (5000), 6 and 7 the server tick rate (1e9).
    std::vector<uint8_t> reply = u32s({1000000, 0, 0, 0, 5000, 0, 1000000000, 0});
    grabber->cmdReplySyncTimestamps(frameOf(CMD_REPLY_SYNC_TIMESTAMPS, reply));
    // The host sync time is the midpoint of send and arrival: (1000000 + 3000000) / 2 = 2000000.
    // The round trip of 2000000 ticks is logged as 2 ms.
    EXPECT_EQ(grabber->getHostSyncTime(), 2000000);
    EXPECT_EQ(grabber->getServerSyncTime(), 5000);
    EXPECT_EQ(grabber->getServerTickRate(), 1000000000);
    EXPECT_TRUE(log.contains("KgrbEthCamera::cmdReplySyncTimestamps max diff= 2.000000ms"));
    // Same rate: the server's sync time maps onto the host's.
    EXPECT_EQ(grabber->serverToHostTicks(5000), 2000000);
    // A four-byte reply is shorter than the 32 bytes needed.
    EXPECT_EQ(messageOf([&] { grabber->cmdReplySyncTimestamps(frameOf(CMD_REPLY_SYNC_TIMESTAMPS, u32s({1}))); }),
              "KgrbEthCamera::cmdReplySyncTimestamps invalid command format");
}

// Read by the captureless host-counter lambda, so each case sets "now" by assigning here.
int64_t s_hostNow = 0;

// Lays out a 32-byte sync reply: echoed host time in bytes 0 to 7, bytes 8 to 15 zero, server time
// in 16 to 23, rate in 24 to 31, each little-endian.
std::vector<uint8_t> syncReply(int64_t echoed, int64_t serverTime, int64_t rate)
{
    std::vector<uint8_t> out(32, 0);
    for (int b = 0; b < 8; ++b) {
        out[size_t(b)] = uint8_t(uint64_t(echoed) >> (8 * b));
        out[size_t(16 + b)] = uint8_t(uint64_t(serverTime) >> (8 * b));
        out[size_t(24 + b)] = uint8_t(uint64_t(rate) >> (8 * b));
    }
    return out;
}

TEST_F(EthGrabberProtocol, ClockConversionNeverOverflowsAndSaturates)
{
    open();
    expose();
    grabber->m_hostCounter = [] { return s_hostNow; };
    // The expected values assume a host counter of 1e9 ticks a second, the same rate as most
    // cases' server.
    ASSERT_EQ(kuPerformanceFrequency(), 1000000000);
    struct Case
    {
        int64_t echoed, now, serverSync, rate;
        int64_t hostSync;
        int64_t serverTime, host; // a server time and its host ticks
    };
    const Case cases[] = {
        {1000, 3000, 5000, 1000000000, 2000, 6000, 3000},                    // ordinary
        {INT64_MAX, INT64_MAX - 2, 0, 1000000000, INT64_MAX - 1, 0, INT64_MAX}, // midpoint at the top
        {INT64_MIN, INT64_MAX, 0, 1000000000, 0, 0, 0},                       // midpoint of the extremes
        {0, 0, INT64_MIN, 1000000000, 0, INT64_MAX, INT64_MAX},               // difference past the top
        {0, 0, INT64_MAX, 1000000000, 0, INT64_MIN, INT64_MIN},               // ... and the bottom
        {0, 0, 0, 1, 0, INT64_MAX / 2, INT64_MAX},                            // a slow server clock
    };
    for (const Case& c : cases) {
        s_hostNow = c.now;
        grabber->cmdReplySyncTimestamps(frameOf(CMD_REPLY_SYNC_TIMESTAMPS, syncReply(c.echoed, c.serverSync, c.rate)));
        EXPECT_EQ(grabber->getHostSyncTime(), c.hostSync) << c.echoed << " " << c.now;
        EXPECT_EQ(grabber->serverToHostTicks(c.serverTime), c.host) << c.serverTime;
    }
    // Images never get a timestamp before the host counter's start.
    KgrbPipeline::IoBuffer early = buffer(1, 64 * 48, INT64_MIN + 1);
    KgrbImage image;
    grabber->createImageFromBuffer(image, early, 64 * 48, grabber->getPipeline(0));
    EXPECT_EQ(image.getImageInfo().timestamp, 0u);

    // A clock that does not run forward is refused; the synchronisation stays as it was.
    for (const int64_t rate : {int64_t(0), int64_t(-1), INT64_MIN}) {
        EXPECT_EQ(messageOf([&] {
                      grabber->cmdReplySyncTimestamps(frameOf(CMD_REPLY_SYNC_TIMESTAMPS, syncReply(5, 7, rate)));
                  }),
                  "KgrbEthCamera::cmdReplySyncTimestamps invalid command format")
            << rate;
        EXPECT_EQ(grabber->getServerTickRate(), 1);
        EXPECT_EQ(grabber->getServerSyncTime(), 0);
    }
}

TEST_F(EthGrabberProtocol, FramesSkippedFollowTheCountersAndUnsyncedImagesTakeTheTransferTime)
{
    open();
    expose();
    // Counters restart, so the first image's counter alone decides its skipped count.
    grabber->resetFrameCounters();
    KgrbPipeline& pipeline = grabber->getPipeline(0);
    // A grabber whose clock is not synchronised yet (its sync reply has not come): the transfer's
    // finish time stands in for the server time.
    KgrbEthCamera unsynced("", camera.get());
    // A tick rate of 0 marks a grabber with no sync reply yet.
    ASSERT_EQ(unsynced.getServerTickRate(), 0);
    std::vector<uint32_t> skipped;
    for (const uint32_t counter : {10u, 11u, 14u}) {
        KgrbPipeline::IoBuffer b = buffer(counter, 64 * 48, 99999, 4242);
        KgrbImage image;
        unsynced.createImageFromBuffer(image, b, 64 * 48, pipeline);
        skipped.push_back(image.getImageInfo().framesSkipped);
        // The transfer's finish time, 4242, replaces the server timestamp of 99999.
        EXPECT_EQ(image.getImageInfo().timestamp, 4242u);
        EXPECT_EQ(image.getDataBuffer().getLength(), 64u * 48u);
    }
    // Counter 10 after the reset counts frames 0 to 9 as skipped, 11 follows directly, and 14
    // skips 12 and 13.
    EXPECT_EQ(skipped, (std::vector<uint32_t>{10, 0, 2}));

    // Data longer than the buffer and images without parameters are invalid images.
    KgrbPipeline::IoBuffer oversize = buffer(15, 64 * 48 + 1);
    KgrbImage image;
    EXPECT_THROW(grabber->createImageFromBuffer(image, oversize, 0, pipeline), KxGrbInvalidImage);
    // 100 bytes is less than the 64 x 48 image.
    KgrbPipeline::IoBuffer shortImage = buffer(16, 100);
    EXPECT_THROW(grabber->createImageFromBuffer(image, shortImage, 0, pipeline), KxGrbInvalidImage);
    KgrbPipeline::IoBuffer bare = buffer(16);
    // With the user data cleared the buffer has no image parameters.
    bare.transfer.getTransfers().front().getUserData() = KuVariant();
    EXPECT_THROW(grabber->createImageFromBuffer(image, bare, 0, pipeline), KxGrbInvalidImage);
}

TEST_F(EthGrabberProtocol, OldServersGetNoRoiMappingAndWidenedTables)
{
    // Opened with 0x20003, below the version that maps ROIs.
    open(0x20003);
    grbtest::LogCapture log;
    const KuRect<int> rect(1, 2, 30, 40);
    // ROIs are returned unchanged with a warning, and no mapping request reaches the server.
    EXPECT_EQ(grabber->mapRoiPropToSourceImage(0, 0, rect), rect);
    EXPECT_TRUE(log.contains("KgrbEthCamera::mapRoiPropToSourceImage not implemented, server too old! ROI will be broken"));
    EXPECT_EQ(grabber->mapRoiSourceImageToProp(0, 0, rect), rect);
    EXPECT_EQ(server.getGrabberCounters().roiMaps.load(), 0u);

    // Converter configurations are asked for from 0x20002 on.
    grabber->requestConverterConfig(0, nullptr).checkPending();
    EXPECT_TRUE(pumpUntil([&] { return server.getGrabberCounters().converterConfigs.load() == 1; }));

    // A 16-bit-entry table arrives with 8-bit entries and is widened b -> b, b.
    const KipImageFormat format(kip::GRAY_8_BYTE, 0x1000, KuSize<int>(64, 48));
    const uint32_t size = format.getLutSize();
    ASSERT_GT(size, 0u);
    // Sensor index 0, then the format's four fields; the table bytes follow.
    std::vector<uint8_t> payload = u32s({0, kip::GRAY_8_BYTE, 0x1000, 64, 48});
    // Half the table's size in bytes, one byte per 16-bit entry.
    for (uint32_t i = 0; i < size / 2; ++i)
        payload.push_back(uint8_t(i * 7));
    grabber->cmdNotifyLut(frameOf(CMD_NOTIFY_LUT, payload));
    const KuDataBuffer<unsigned char>& table = grabber->getCorrectionLut(0).getLutBuffer();
    ASSERT_EQ(table.getLength(), size);
    EXPECT_EQ(table[0], 0);
    // Byte 1 (7) becomes entries 2 and 3; byte 0 fills entries 0 and 1.
    EXPECT_EQ(table[2], 7);
    EXPECT_EQ(table[3], 7);

    // A table of the wrong length is ignored with a warning.
    payload.push_back(1);
    grabber->cmdNotifyLut(frameOf(CMD_NOTIFY_LUT, payload));
    EXPECT_EQ(log.countContaining("KgrbEthCamera::cmdNotifyLut ignoring LUT of "), 1u);
    EXPECT_EQ(grabber->getCorrectionLut(0).getLutBuffer().getLength(), size);
}

TEST_F(EthGrabberProtocol, RoiMappingAsksTheServerAndRefusesShortReplies)
{
    sim::EthCameraServer::GrabberModel model = defaultModel();
    // The simulated server shifts x and y by 5, so (1, 2) becomes (6, 7).
    model.roiShift = 5;
    open(0x20007, model);
    const KuRect<int> mapped = grabber->mapRoiPropToSourceImage(1, 2, KuRect<int>(1, 2, 30, 40));
    EXPECT_EQ(mapped, KuRect<int>(6, 7, 30, 40));
    const std::vector<sim::EthCameraServer::Frame> frames = [&] {
        std::vector<sim::EthCameraServer::Frame> out;
        for (auto& f : server.getReceivedFrames())
            if (f.code == CMD_MAP_ROI_PROP2SOURCE)
                out.push_back(f);
        return out;
    }();
    ASSERT_EQ(frames.size(), 1u);
    // The request carries the two indices, then the rectangle's x, y, width and height as words.
    EXPECT_EQ(frames[0].payload, u32s({1, 2, 1, 2, 30, 40}));
}

TEST_F(EthGrabberProtocol, ShortStartAndRoiRepliesAreDeviceErrors)
{
    sim::EthCameraServer::GrabberModel model = defaultModel();
    // Replies shorter than the grabber expects.
    model.startReplySize = 1;
    model.roiReplySize = 20;
    open(0x20007, model);
    expose();
    EXPECT_NE(messageOf([&] { grabber->start(); }).find("KgrbEthCamera::start unknown reply format"), std::string::npos);
    EXPECT_FALSE(grabber->isGrabbing());
    try {
        grabber->mapRoiSourceImageToProp(0, 0, KuRect<int>(0, 0, 1, 1));
        ADD_FAILURE() << "no error";
    } catch (const KxHwDeviceError& error) {
        // rfind at position 0 checks that the message begins with this text.
        EXPECT_EQ(std::string(error.what()).rfind("KgrbEthCamera::mapRoiSourceImageToProp unknown reply format", 0), 0u);
    }
}

TEST_F(EthGrabberProtocol, LutForAPortTheCameraLacksIsIgnored)
{
    // Opened with two ports, so sensor index 3 lies outside them.
    open(0x20007, defaultModel(), 2);
    grbtest::LogCapture log;
    grabber->cmdNotifyLut(frameOf(CMD_NOTIFY_LUT, u32s({3, kip::GRAY_8_BYTE, 0, 64, 48})));
    EXPECT_TRUE(log.contains("KgrbEthCamera::cmdNotifyLut ignoring LUT for invalid sensor index"));
    // Two words are too short for a LUT notification, which throws instead of warning.
    EXPECT_EQ(messageOf([&] { grabber->cmdNotifyLut(frameOf(CMD_NOTIFY_LUT, u32s({0, 1}))); }),
              "KgrbEthCamera::cmdNotifyLut unknown format list format");
}

// A bad format notification: port index, line length in bytes, image size in bytes, and the
// expected error.
struct BadFormat
{
    uint32_t index, line, size;
    const char* message;
};

TEST_F(EthGrabberProtocol, FormatNotificationsFromTheServerAreChecked)
{
    open();
    expose();
    // 64 x 48 Mono8 at index 0.
    const BadFormat cases[] = {
        {0, 63, 64 * 48, "KgrbEthCamera::cmdNotifyFormat unknown format list format"},        // line < w x bpp
        {0, 64, 64 * 47, "KgrbEthCamera::cmdNotifyFormat unknown format list format"},        // size < line x h
        {0, 64, 4 * 64 * 48 + 65537, "KgrbEthCamera::cmdNotifyFormat unknown format list format"}, // too large
        {2, 64, 64 * 48, "KgrbEthCamera::cmdNotifyFormat invalid index"},
    };
    grabber->start();
    for (const BadFormat& c : cases) {
        SCOPED_TRACE(c.message);
        server.notifyFormat(c.index, c.line, c.size);
        std::string message;
        zeltest::waitUntil([&] {
            message = messageOf([&] {
                KgrbImage image = grabber->lockNextImage(0);
                grabber->unlockNextImage(image);
            });
            return !message.empty();
        });
        EXPECT_EQ(message, c.message);
        EXPECT_TRUE(grabber->isGrabbing());
        // After each refusal grabbing goes on and the pipeline's image size stays 64 x 48.
        EXPECT_EQ(grabber->getPipeline(0).m_imageSize, 64u * 48u);
    }
    // Two words are too short for a format notification.
    EXPECT_EQ(messageOf([&] { grabber->cmdNotifyFormat(frameOf(CMD_NOTIFY_FORMAT, u32s({0, 64}))); }),
              "KgrbEthCamera::cmdNotifyFormat unknown format list format");
    grabber->stop();
}

TEST_F(EthGrabberProtocol, MalformedImagesFromTheServerAreSkippedWithoutError)
{
    open();
    expose();
    sim::EthCameraServer::ImagePlan plan;
    // Only image 3 claims 3072 extra bytes, twice what its buffer holds.
    plan.replyLengthExtra = 64 * 48; // image 3 claims more data than its buffer holds
    plan.onlyImage = 3;
    server.setImagePlan(plan);
    grabber->start();
    uint32_t frames = 0, skipped = 0;
    for (; frames < 20; ++frames) {
        KgrbImage image = grabber->lockNextImage(0);
        skipped += image.getImageInfo().framesSkipped;
        EXPECT_TRUE(grbtest::matchesPattern(image, image.getImageInfo().frameCounter));
        grabber->unlockNextImage(image);
    }
    grabber->stop();
    EXPECT_EQ(frames, 20u);
    // The bad image is dropped without an error, and at least one skipped frame shows where it
    // went.
    EXPECT_GE(skipped, 1u);
}

} // namespace
