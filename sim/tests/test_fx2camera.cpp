/*
 * Drives a simulated FX2 camera the way a host would: control transfers carry vendor requests, and
 * bulk reads come from image endpoint 0x82. Answers are checked against CameraSpec presets and
 * overrides. The helpers build vendor setup packets from a direction, request, value, index and
 * data, and trim IN answers to the byte count the camera reports. Frame tests arm capture with a
 * READ request, whose value word picks the mode and the pixel size, because the image endpoint
 * sends nothing before it.
 */
#include "sim/fx2camera.h"

#include "hardware/khwdatabuffermemory.h"
#include "hardware/khwmemfilesystem.h"
#include "sim/wordregchip.h"
#include "usb/kusbcamerafx2requests.h"
#include "usb/kusbfx2vendorrequests.h"

#include <gtest/gtest.h>

#include <vector>

using namespace sim;
using platform::UsbDeviceModel;
using platform::UsbSetupPacket;
using Bytes = std::vector<uint8_t>;
using Cam = KusbCameraFX2Requests;
using Req = KusbFx2VendorRequests;

namespace {

using eHandshake = UsbDeviceModel::eHandshake;

// Outcome of one control transfer: the handshake, plus the bytes the camera returned for an IN
// transfer (empty for OUT).
struct Answer
{
    eHandshake handshake;
    Bytes bytes;
};

Answer send(Fx2Camera& camera, bool in, uint8_t request, uint16_t value, uint16_t index, Bytes data)
{
    // 0xC0 and 0x40 are the standard bmRequestType values for a vendor request to the device, IN
    // and OUT. wLength is the data size, so an IN asks for exactly as many bytes as the buffer
    // holds.
    const UsbSetupPacket setup{uint8_t(in ? 0xC0 : 0x40), request, value, index, uint16_t(data.size())};
    const UsbDeviceModel::tResult r = camera.control(setup, data.data(), data.size());
    // An IN answer may be shorter than asked; cutting to r.bytes lets tests compare whole vectors,
    // and a short answer shows up as a short vector.
    if (in)
        data.resize(r.bytes);
    // OUT transfers return no bytes, so their tests check only the handshake.
    return {r.handshake, in ? data : Bytes()};
}

Answer in(Fx2Camera& camera, uint8_t request, uint16_t value, uint16_t index, size_t length)
{
    // The buffer starts as 0xEE, so a byte the camera counts as sent but never writes stands out
    // instead of reading as zero.
    return send(camera, true, request, value, index, Bytes(length, 0xEE));
}

Answer out(Fx2Camera& camera, uint8_t request, uint16_t value, uint16_t index, Bytes data = {})
{
    // With no data the request is a zero-length OUT whose meaning lies only in value and index, as
    // with READ and TRIGGER here.
    return send(camera, false, request, value, index, std::move(data));
}

// The status {code, sub-code} the FX2 core reports (and clears).
std::pair<uint8_t, uint8_t> status(Fx2Camera& camera)
{
    // Asks for six bytes. The code sits at offset 2 and the sub-code at offset 3. If fewer than
    // four bytes come back, at() throws and the test fails.
    const Bytes s = in(camera, Req::STATUS, 0, 0, 6).bytes;
    return {s.at(2), s.at(3)};
}

// Reads from the image endpoint into a buffer of that size (one bulkIn call).
UsbDeviceModel::tResult readImage(Fx2Camera& camera, Bytes& buffer)
{
    // The whole buffer is offered in one call, so the result's byte count and complete flag show
    // how much one read delivered.
    return camera.bulkIn(0x82, buffer.data(), buffer.size(), 0);
}

} // namespace

// Every preset must build a camera that passes four checks. Its sensor is the chip at the spec's
// port and bus address. The second chip's port holds a chip at 0x69. The board revision request
// answers boardAnswer or stalls. The EEPROM image holds a memory file system with "feat" and "FW".
TEST(SimFx2Camera, EveryPresetBuildsItsBoard)
{
    for (uint16_t product : CameraSpec::presetProducts()) {
        SCOPED_TRACE(testing::Message() << std::hex << product);
        const CameraSpec spec = CameraSpec::preset(product);
        Fx2Camera camera(spec);
        const CameraSpec::tChip* sensor = spec.sensorChip();
        ASSERT_NE(sensor, nullptr);
        // The camera's sensor pointer must be the very chip object that the board lookup finds.
        EXPECT_EQ(camera.getSensorChip(), camera.findChip(sensor->port, sensor->busAddress()));
        EXPECT_NE(camera.findChip(spec.chips[1].port, 0x69), nullptr) << "the clock synthesiser";
        const Answer board = in(camera, Cam::BOARD_REVISION, 0, 0, 1);
        // A negative boardAnswer marks a preset whose camera refuses the board revision request
        // with a STALL.
        if (spec.boardAnswer < 0) {
            EXPECT_EQ(board.handshake, eHandshake::STALL);
        } else {
            ASSERT_EQ(board.bytes.size(), 1u);
            EXPECT_EQ(board.bytes[0], spec.boardAnswer);
        }
        // the EEPROM holds the CameraSpec's files in its memory file system
        const std::vector<uint8_t> image = camera.getEepromImage();
        // The EEPROM bytes are wrapped as memory and scanned with the same file system arguments
        // and root flags that the device tests use. scan must run before fileExists can see any
        // file.
        KuDataBuffer<unsigned char> buffer(uint32_t(image.size()), image.data());
        KhwDataBufferMemory memory(buffer);
        KhwMemFileSystem fileSystem(memory, 12, 2);
        fileSystem.setRootFlags(true, false);
        fileSystem.scan();
        EXPECT_TRUE(fileSystem.fileExists("feat"));
        EXPECT_TRUE(fileSystem.fileExists("FW"));
    }
    // Exactly 21 presets exist. An unknown product such as 0x1234 still yields a spec, but one
    // with no sensor chip.
    EXPECT_EQ(CameraSpec::presetProducts().size(), 21u);
    EXPECT_EQ(CameraSpec::preset(0x1234).sensorChip(), nullptr);
}

TEST(SimFx2Camera, RequestsAreKeptAndChecked)
{
    // The overrides set three answers: resetRetries answers a RESET IN with value 1, statusBits
    // answers one with index 1, and softStrobeAnswer answers SOFT_STROBE.
    CameraSpec spec = CameraSpec::preset(0x0B12);
    spec.resetRetries = 2;
    spec.statusBits = 0x07;
    spec.softStrobeAnswer = 1;
    Fx2Camera camera(spec);

    EXPECT_EQ(in(camera, Cam::RESET, 1, 0, 1).bytes, Bytes{2});
    EXPECT_EQ(in(camera, Cam::RESET, 0, 1, 1).bytes, Bytes{7});
    EXPECT_EQ(in(camera, Cam::SOFT_STROBE, 0, 0, 1).bytes, Bytes{1});
    // Lengths of 10, 15 and 14 bytes are accepted. The table below shows that one byte fewer for
    // TRIGGER_CONFIG, or one more for STROBE_CONFIG, is refused.
    EXPECT_EQ(out(camera, Cam::TRIGGER_CONFIG, 0, 0, Bytes(10, 1)).handshake, eHandshake::ACK);
    EXPECT_EQ(out(camera, Cam::STROBE_CONFIG, 0, 0, Bytes(15, 2)).handshake, eHandshake::ACK);
    EXPECT_EQ(out(camera, Cam::SYNC_CONFIG, 0, 0, Bytes(14, 3)).handshake, eHandshake::ACK);

    // Each refused request must stall and leave STATUS_REQUEST_ERROR with a sub-code for the
    // reason: a wrong length, a wrong direction, or an unknown request such as 0xCD.
    const struct
    {
        bool in;
        uint8_t request;
        size_t length;
        uint8_t subCode;
    } refused[] = {
        {false, Cam::TRIGGER_CONFIG, 9, Req::REQUEST_INVALID_PARAMETER},
        {false, Cam::STROBE_CONFIG, 16, Req::REQUEST_INVALID_PARAMETER},
        {true, Cam::TRIGGER, 0, Req::REQUEST_INVALID_DIRECTION},
        {false, Cam::SOFT_STROBE, 0, Req::REQUEST_INVALID_DIRECTION},
        {false, 0xCD, 0, Req::REQUEST_INVALID},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(testing::Message() << std::hex << int(r.request));
        EXPECT_EQ(send(camera, r.in, r.request, 0, 0, Bytes(r.length, 0)).handshake, eHandshake::STALL);
        // Status is read right after each STALL, before the next request can replace it.
        const auto s = status(camera);
        EXPECT_EQ(s.first, Req::STATUS_REQUEST_ERROR);
        EXPECT_EQ(s.second, r.subCode);
    }

    // The packet log keeps refused requests too. STROBE_CONFIG shows two packets: the accepted
    // 15-byte one first, then the refused 16-byte one.
    const auto strobes = camera.getPackets(Cam::STROBE_CONFIG);
    ASSERT_EQ(strobes.size(), 2u);
    EXPECT_EQ(strobes[0].data, Bytes(15, 2));
    EXPECT_FALSE(strobes[0].in);
    // Both RESET requests were IN, and both are logged.
    EXPECT_EQ(camera.getPackets(Cam::RESET).size(), 2u);
    EXPECT_TRUE(camera.getPackets(Cam::RESET)[0].in);
}

// With READ armed for external triggers, three triggers raise the first little-endian word of the
// four-byte SYNC_CONFIG answer to 3, while the second word reads 2. The next read answers zeros,
// so reading resets both.
TEST(SimFx2Camera, TriggerCountersAreClearedByReading)
{
    Fx2Camera camera(CameraSpec::preset(0x0B12));
    out(camera, Cam::READ, Cam::READ_EXTERNAL_TRIGGER | 1, 0);
    camera.externalTrigger();
    camera.externalTrigger();
    camera.externalTrigger();
    EXPECT_EQ(in(camera, Cam::SYNC_CONFIG, 0, 0, 4).bytes, (Bytes{3, 0, 2, 0}));
    EXPECT_EQ(in(camera, Cam::SYNC_CONFIG, 0, 0, 4).bytes, (Bytes{0, 0, 0, 0}));
}

TEST(SimFx2Camera, FramesOfTheSensorWindow)
{
    Fx2Camera camera(CameraSpec::preset(0x0B12));
    // The sensor sits on port 1 at address 0x48. Writing four bytes from register 0x03 sets
    // big-endian row and column counts: 0x0010 = 16 and 0x0020 = 32.
    auto* sensor = camera.chip<WordRegChip>(1, 0x48);
    ASSERT_NE(sensor, nullptr);
    sensor->write(0x03, {0x00, 0x10, 0x00, 0x20}); // 16 rows of 32 pixels
    Bytes buffer(512, 0);
    // Before any READ request the image endpoint answers NAK.
    EXPECT_EQ(readImage(camera, buffer).handshake, eHandshake::NAK) << "not reading yet";

    // READ value 0x101 starts free-running capture. The frame is 16 x 32 = 512 bytes at one byte
    // per pixel, so each 512-byte read returns one whole frame.
    out(camera, Cam::READ, 0x101, 0);
    EXPECT_EQ(camera.getStreamGeometry().frameBytes(), 512u);
    for (uint32_t frame = 0; frame < 2; ++frame) {
        const UsbDeviceModel::tResult r = readImage(camera, buffer);
        EXPECT_EQ(r.handshake, eHandshake::ACK);
        EXPECT_EQ(r.bytes, 512u);
        EXPECT_TRUE(r.complete);
        for (uint32_t i = 0; i < 512; ++i)
            ASSERT_EQ(buffer[i], Fx2Camera::patternByte(frame, i)) << frame << " " << i;
    }
    // READ value 0 stops capture, and the endpoint goes back to NAK.
    out(camera, Cam::READ, 0, 0);
    EXPECT_EQ(readImage(camera, buffer).handshake, eHandshake::NAK);

    // triggered: one frame per trigger
    out(camera, Cam::READ, Cam::READ_SOFT_TRIGGER | 1, 0);
    // In soft-trigger mode nothing is sent until TRIGGER. Each trigger releases exactly one frame,
    // and the read after it is NAK again.
    EXPECT_EQ(readImage(camera, buffer).handshake, eHandshake::NAK);
    out(camera, Cam::TRIGGER, 0, 0);
    EXPECT_EQ(readImage(camera, buffer).bytes, 512u);
    EXPECT_EQ(readImage(camera, buffer).handshake, eHandshake::NAK);
}

// The read word's two-byte bit and the MT9V022's binning (read mode 0x0D) shape the frame the
// camera sends, as the grabber's formats ask for them.
TEST(SimFx2Camera, FramesFollowTheReadWordAndTheBinning)
{
    // Each case gives the frame size a READ word and read-mode byte must produce for the 16 x 32
    // window. Bit 0x800 of the word doubles the bytes per pixel. By these cases, mode bits 0-1
    // divide the rows and bits 2-3 divide the columns: 0x05 gives 8 x 16, 0x0A gives 4 x 8, and
    // 0x04 gives 16 x 16.
    const struct
    {
        uint16_t word;
        uint8_t readMode; // low byte of register 0x0D
        uint32_t bytes;
    } cases[] = {
        {0x101, 0x00, 16 * 32},          {0x901, 0x00, 16 * 32 * 2},    {0x101, 0x05, 8 * 16},
        {0x901, 0x05, 8 * 16 * 2},       {0x101, 0x0A, 4 * 8},          {0x101, 0x04, 16 * 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.word << " " << int(c.readMode));
        // A fresh camera for each case, so no sensor or stream state carries over.
        Fx2Camera camera(CameraSpec::preset(0x0B12));
        auto* sensor = camera.chip<WordRegChip>(1, 0x48);
        ASSERT_NE(sensor, nullptr);
        sensor->write(0x03, {0x00, 0x10, 0x00, 0x20}); // 16 rows of 32 pixels
        // Register 0x0D is written as a big-endian word: high byte 0x03, with the case's read mode
        // as the low byte.
        sensor->write(0x0D, {0x03, c.readMode});
        out(camera, Cam::READ, c.word, 0);
        EXPECT_EQ(camera.getStreamGeometry().frameBytes(), c.bytes);
        Bytes buffer(c.bytes, 0);
        const UsbDeviceModel::tResult r = readImage(camera, buffer);
        EXPECT_EQ(r.bytes, c.bytes);
        // A binned or two-byte frame still carries frame 0's pattern byte by byte; only its length
        // changes.
        for (uint32_t i = 0; i < c.bytes; ++i)
            ASSERT_EQ(buffer[i], Fx2Camera::patternByte(0, i)) << i;
    }
}

TEST(SimFx2Camera, FaultsOfTheStream)
{
    Fx2Camera camera(CameraSpec::preset(0x0B12));
    out(camera, Cam::READ, 0x101, 0);
    // Room for a full 752 x 480 frame at one byte per pixel, so the buffer never limits the faults
    // below.
    Bytes buffer(752 * 480, 0);
    // The injected failure makes the next read stall. It also halts endpoint 0x82 and reports
    // STATUS_FUNCTION_ERROR with the given code as sub-code. The halt must be cleared before
    // further reads.
    camera.failNextFrame(Cam::FUNCTION_VSYNC_TIMEOUT);
    EXPECT_EQ(readImage(camera, buffer).handshake, eHandshake::STALL);
    EXPECT_TRUE(camera.isHalted(0x82));
    EXPECT_EQ(status(camera), std::make_pair(Req::STATUS_FUNCTION_ERROR, Cam::FUNCTION_VSYNC_TIMEOUT));
    camera.clearHalt(0x82);

    // A frame cut to 1000 bytes ends with a short packet, so the read is complete at 1000 bytes.
    camera.shortenNextFrame(1000);
    UsbDeviceModel::tResult r = readImage(camera, buffer);
    EXPECT_EQ(r.bytes, 1000u);
    EXPECT_TRUE(r.complete) << "a short packet ends the read";

    // A frame stopped after 2048 bytes leaves the read incomplete, and the endpoint then has
    // nothing more to send.
    camera.stopNextFrameAfter(2048);
    r = readImage(camera, buffer);
    EXPECT_EQ(r.bytes, 2048u);
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(readImage(camera, buffer).handshake, eHandshake::NAK) << "nothing more";

    // With setNoData, a camera that is capturing still answers NAK.
    Fx2Camera silent(CameraSpec::preset(0x0B12));
    out(silent, Cam::READ, 0x101, 0);
    silent.setNoData(true);
    EXPECT_EQ(readImage(silent, buffer).handshake, eHandshake::NAK);
}

TEST(SimFx2Camera, ChipSilentToItsFirstProbes)
{
    CameraSpec spec = CameraSpec::preset(0x0CC1);
    // answerAtProbe = 3 keeps the chip silent to its first two probes; from the third on it
    // answers.
    spec.chips[0].answerAtProbe = 3;
    Fx2Camera camera(spec);
    // The chip is reached on bus 1, so that bus is selected first. An I2C IN with value 0 and
    // address 0x24 in the index probes it and answers 1 or 0.
    out(camera, Cam::I2C_BUS_SELECT, 1, 0);
    EXPECT_EQ(in(camera, Req::I2C, 0, 0x24, 1).bytes, Bytes{0});
    EXPECT_EQ(in(camera, Req::I2C, 0, 0x24, 1).bytes, Bytes{0});
    EXPECT_EQ(in(camera, Req::I2C, 0, 0x24, 1).bytes, Bytes{1});
    EXPECT_EQ(in(camera, Req::I2C, 0, 0x24, 1).bytes, Bytes{1});
}

TEST(SimFx2Camera, ReadsWithoutVsyncPacketsRunOnIntoTheNextFrame)
{
    Fx2Camera camera(CameraSpec::preset(0x0B12));
    // a window whose frame is not a whole number of packets
    camera.getSensorChip()->write(0x04, {0x02, 0x81});
    const uint32_t frame = 641 * 480;
    struct Case
    {
        uint16_t word;
        size_t expected;
    } cases[] = {{0x0001, 2 * frame + 100}, {uint16_t(Cam::READ_VSYNC_PACKETS | 1), frame}};
    for (const Case& c : cases) {
        // One camera serves both cases, and each case starts and then stops capture. The check on
        // buffer[frame - 1] needs frame numbering to restart at 0 with each READ.
        out(camera, Cam::READ, c.word, 0);
        Bytes buffer(2 * frame + 100, 0);
        const UsbDeviceModel::tResult r = readImage(camera, buffer);
        EXPECT_EQ(r.bytes, c.expected) << c.word;
        // the next frame follows at once: its first byte is the pattern's of frame 1
        EXPECT_EQ(buffer[frame], c.expected > frame ? Fx2Camera::patternByte(1, 0) : 0) << c.word;
        EXPECT_EQ(buffer[frame - 1], Fx2Camera::patternByte(0, frame - 1)) << c.word;
        out(camera, Cam::READ, 0, 0);
    }
}

// Scripted counter pairs come out one per four-byte SYNC_CONFIG read, in order: 3 and 0x0102 give
// {3, 0, 2, 1}. The 24-byte read in between leaves the second pair (1, 0) for the next read. Once
// the script is used up, the stream's own counters answer.
TEST(SimFx2Camera, CounterAndTimingReads)
{
    Fx2Camera camera(CameraSpec::preset(0x0B12));
    camera.scriptTriggerCounters(3, 0x0102);
    camera.scriptTriggerCounters(1, 0);
    // The two 32-bit timing values and the 16-bit one come back little-endian at offsets 12, 16
    // and 22 of the 24-byte answer, with two zero bytes at 20.
    camera.setSyncTiming(0x11223344, 0x55667788, 0x0201);
    EXPECT_EQ(in(camera, Cam::SYNC_CONFIG, 0, 0, 4).bytes, (Bytes{3, 0, 2, 1}));
    const Bytes timing = in(camera, Cam::SYNC_CONFIG, 0, 0, 24).bytes;
    ASSERT_EQ(timing.size(), 24u);
    EXPECT_EQ(Bytes(timing.begin() + 12, timing.end()),
              (Bytes{0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0, 0, 0x01, 0x02}));
    EXPECT_EQ(in(camera, Cam::SYNC_CONFIG, 0, 0, 4).bytes, (Bytes{1, 0, 0, 0}));
    // then the stream's own counters, cleared by the read
    EXPECT_EQ(in(camera, Cam::SYNC_CONFIG, 0, 0, 4).bytes, (Bytes{0, 0, 0, 0}));
}

// The pressed button pulls bit 1 low over the set inputs, 0xFF & ~0x02 = 0xFD; releasing it
// restores 0xFF.
TEST(SimFx2Camera, PushButtonPullsGpioBitOneLow)
{
    Fx2Camera camera(CameraSpec::preset(0x0CC2));
    camera.setGpioInputs(0xFF);
    camera.setButtonPressed(true);
    EXPECT_EQ(in(camera, Cam::GPIO, 0, 0, 1).bytes, (Bytes{0xFD}));
    camera.setButtonPressed(false);
    EXPECT_EQ(in(camera, Cam::GPIO, 0, 0, 1).bytes, (Bytes{0xFF}));
    // A BOARD_REVISION request counts as exactly one keep-alive.
    const uint32_t before = camera.getKeepAlives();
    in(camera, Cam::BOARD_REVISION, 0, 0, 1);
    EXPECT_EQ(camera.getKeepAlives(), before + 1);
}
