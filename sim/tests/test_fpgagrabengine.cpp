// The simulated FPGA's register actions and image stream.
#include "sim/fpgagrabengine.h"

#include "sim/fx2fpgadevice.h"

#include <gtest/gtest.h>

#include <array>
#include <utility>
#include <vector>

using namespace sim;
using platform::UsbDeviceModel;
using Bytes = std::vector<uint8_t>;

namespace {

using eHandshake = UsbDeviceModel::eHandshake;

// Reads four bytes as a little-endian 32-bit value, the byte order of the footer's frame counter.
uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Builds four ports of the given size on the multi-sensor design, with a 16-byte footer, its
// trigger block at word 97 and four serial buses in the mask. The first test checks that ports 1
// and 2 go to pipeline 0 and ports 3 and 4 to pipeline 1.
FpgaGrabEngine::tConfig ydkConfig(uint32_t width = 8, uint32_t height = 4)
{
    FpgaGrabEngine::tConfig c;
    c.kind = 11;
    c.productId = 0xFC00;
    c.triggerBlock = 97;
    c.footerBytes = 16;
    c.serialBusMask = 0x0F;
    c.ports.clear();
    for (uint32_t id = 1; id <= 4; ++id)
        c.ports.push_back({id, width, height, 1});
    return c;
}

// The three-port tracking design: no footer, 82 bytes of extra data per port.
FpgaGrabEngine::tConfig wqzConfig()
{
    FpgaGrabEngine::tConfig c;
    c.kind = 9;
    c.productId = 0x00F2;
    c.extraBytesPerPort = 82;
    c.ports = {{1, 8, 4, 1}, {2, 8, 4, 1}, {3, 8, 4, 1}};
    return c;
}

// A simulated FX2 with FPGA and the engine on it, the control bank written as the host does.
struct Rig
{
    // device is declared before engine, so it is built first and exists when the engine takes it
    // and its FPGA. A product id of 0 falls back to 0xFC12.
    explicit Rig(const FpgaGrabEngine::tConfig& config)
        : device(Fx2FpgaDevice::makeConfig(config.productId ? config.productId : 0xFC12, 0x1000)),
          engine(device, device.getFpga(), config)
    {
        // Starting held lets a test set words such as 6 and 97 before any frame is made; start()
        // then releases the hold.
        bank[1] = 0x0001; // hold
        write();
    }
    // Every write hands the engine the whole 256-word bank, as a host writing its register image
    // does.
    void write() { engine.onControlWrite(bank.data(), bank.size()); }
    // Sets the bit and clears it again with one write each, so the engine sees the bit go up and
    // back down within one call.
    void pulse(uint32_t reg, uint16_t bit)
    {
        bank[reg] |= bit;
        write();
        bank[reg] &= uint16_t(~bit);
        write();
    }
    // Clears the hold bit of word 1 and sets bit 1 of word 5 in the same write.
    void start()
    {
        bank[1] &= uint16_t(~1u);
        bank[5] |= 2;
        write();
    }
    // Any change of bit 13 in the block's first word is a trigger, so each call counts one,
    // whether the bit goes up or down.
    void toggleSoftTrigger(uint32_t triggerBlock)
    {
        bank[triggerBlock] ^= 0x2000;
        write();
    }
    // Fills the buffer with 0xEE before the read and cuts it to the bytes the device returned, so
    // an empty result means no data came.
    UsbDeviceModel::tResult read(uint8_t endpoint, size_t length, Bytes& into)
    {
        into.assign(length, 0xEE);
        const UsbDeviceModel::tResult r = device.bulkIn(endpoint, into.data(), length, 0);
        into.resize(r.bytes);
        return r;
    }
    Bytes read(uint8_t endpoint, size_t length)
    {
        Bytes b;
        read(endpoint, length, b);
        return b;
    }

    Fx2FpgaDevice device;
    FpgaGrabEngine engine;
    std::array<uint16_t, 256> bank{};
};

TEST(SimFpgaGrabEngine, StreamsBothPipelinesWithValidFootersAndConsecutiveCounters)
{
    Rig rig(ydkConfig());
    // 8 x 4 one-byte pixels plus the 16-byte footer make 48 bytes.
    const uint32_t image = rig.engine.imageBytes(0);
    ASSERT_EQ(image, 8u * 4u + 16u);
    ASSERT_EQ(rig.engine.getPipelineCount(), 2u);
    EXPECT_TRUE(rig.read(0x82, image).empty()) << "nothing while held";

    rig.start();
    std::array<int64_t, 4> lastCounter = {-1, -1, -1, -1};
    // Twelve reads alternate endpoints, six per pipeline, and each pipeline alternates its two
    // ports, so every port gives three frames.
    for (int i = 0; i < 12; ++i) {
        const uint8_t endpoint = i % 2 ? 0x84 : 0x82;
        const Bytes b = rig.read(endpoint, image);
        ASSERT_EQ(b.size(), image);
        // The footer fields used below are bytes 8 to 11 for the frame counter, bits 2 and 3 of
        // byte 12 for the port index, and bytes 14 and 15 for the checksum, low byte first.
        const uint8_t* footer = b.data() + image - 16;
        EXPECT_EQ(footer[14] | footer[15] << 8, FpgaGrabEngine::footerChecksum(footer));
        const uint32_t portId = ((footer[12] >> 2) & 3) + 1;
        EXPECT_EQ(rig.engine.pipelineOf(portId), i % 2u) << "ports 1, 2 on 0x82; 3, 4 on 0x84";
        const uint32_t counter = le32(footer + 8);
        EXPECT_EQ(int64_t(counter), lastCounter[portId - 1] + 1) << "port " << portId;
        lastCounter[portId - 1] = counter;
        // pixels: uint8(k + frame + 16 x port index)
        EXPECT_EQ(b[5], uint8_t(5 + counter + 16 * (portId - 1)));
    }
    // Port 1 delivered frames 0, 1 and 2, so its count reads 3. Word 7 shows all four buses of the
    // 0x0F mask as locked.
    EXPECT_EQ(rig.engine.getStatus(31), 3) << "the first port's frames";
    EXPECT_EQ(rig.engine.getStatus(7), 0x0F) << "every bus locked";
    EXPECT_EQ(rig.engine.getStatus(5), 0);
}

TEST(SimFpgaGrabEngine, PulsesResetTheCountersAndTheStall)
{
    Rig rig(ydkConfig());
    const uint32_t image = rig.engine.imageBytes(0);
    rig.start();
    // Four reads on 0x82 alternate ports 1 and 2, which gives port 1 two frames.
    for (int i = 0; i < 4; ++i)
        rig.read(0x82, image);
    EXPECT_EQ(rig.engine.getStatus(31), 2);

    // Bit 15 of word 1 resets the frame counters. image - 8 is footer byte 8, the start of the
    // counter.
    rig.pulse(1, 0x8000);
    EXPECT_EQ(rig.engine.getCounters().counterResets, 1u);
    EXPECT_EQ(rig.engine.getStatus(31), 0);
    Bytes b = rig.read(0x82, image);
    EXPECT_EQ(le32(b.data() + image - 8), 0u) << "the counter restarts at 0";

    // A stall on all four bits shows in status word 5 and stops data without halting the pipe, so
    // reads come back empty.
    rig.engine.injectStall(0x000F, false);
    EXPECT_EQ(rig.engine.getStatus(5), 0x000F);
    EXPECT_TRUE(rig.read(0x82, image).empty()) << "data stopped";
    // Bit 0 of word 5 is the camera reset that clears the stall.
    rig.pulse(5, 0x0001);
    EXPECT_EQ(rig.engine.getCounters().cameraResets, 1u);
    EXPECT_EQ(rig.engine.getStatus(5), 0);
    EXPECT_EQ(rig.read(0x82, image).size(), image) << "data flows again after the reset";

    // hold stops the flow
    rig.bank[1] |= 1;
    // Setting the hold bit again stops the engine at once, with no pulse needed.
    rig.write();
    EXPECT_FALSE(rig.engine.isRunning());
    EXPECT_TRUE(rig.read(0x82, image).empty());
}

TEST(SimFpgaGrabEngine, TheGrabFlagsChooseTheStreamingPorts)
{
    // Word 6 as the grabber writes it: per port a data bit (0x8, 0x10, 0x20, 0x100) and a footer
    // bit (0x1, 0x2, 0x4, 0x80). Port ids read from the footers of four images per pipeline.
    struct tCase
    {
        uint16_t flags;
        std::vector<uint32_t> on82;
        std::vector<uint32_t> on84;
    };
    // In the fourth case ports 1 and 2 have data and footer bits, port 3 only its data bit and
    // port 4 nothing. So 0x82 alternates 1 and 2 while 0x84 carries only 3. The third case names
    // only footer bits, yet ports 2 and 3 stream.
    const tCase cases[] = {
        {0x0008, {1, 1, 1, 1}, {}},
        {0x0010 | 0x0100, {2, 2, 2, 2}, {4, 4, 4, 4}},
        {0x0002 | 0x0004, {2, 2, 2, 2}, {3, 3, 3, 3}},
        {0x0008 | 0x0001 | 0x0010 | 0x0002 | 0x0020, {1, 2, 1, 2}, {3, 3, 3, 3}},
        {0x0200, {1, 2, 1, 2}, {3, 4, 3, 4}}, // no port named: every port
    };
    for (const tCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags);
        Rig rig(ydkConfig());
        const uint32_t image = rig.engine.imageBytes(0);
        rig.bank[6] = c.flags;
        rig.start();
        for (const auto& [endpoint, expected] : {std::pair{uint8_t(0x82), c.on82}, std::pair{uint8_t(0x84), c.on84}}) {
            std::vector<uint32_t> ids;
            for (int i = 0; i < 4; ++i) {
                const Bytes b = rig.read(endpoint, image);
                // b[image - 4] is footer byte 12. Short or empty reads are not counted, so an
                // endpoint without a streaming port yields an empty list.
                if (b.size() == image)
                    ids.push_back(((b[image - 4] >> 2) & 3) + 1);
            }
            EXPECT_EQ(ids, expected) << "endpoint 0x" << std::hex << int(endpoint);
        }
    }

    // a soft trigger gives one frame of each streaming port
    FpgaGrabEngine::tConfig config = ydkConfig();
    Rig rig(config);
    const uint32_t image = rig.engine.imageBytes(0);
    // Only port 2 streams, so the one trigger gives a single port-2 frame and then nothing on
    // either endpoint.
    rig.bank[6] = 0x0010;
    rig.bank[97] |= 0x0100; // byte 1 bit 0: soft trigger mode
    rig.start();
    rig.toggleSoftTrigger(97);
    const Bytes b = rig.read(0x82, image);
    ASSERT_EQ(b.size(), image);
    EXPECT_EQ(((b[image - 4] >> 2) & 3) + 1, 2u);
    EXPECT_TRUE(rig.read(0x82, image).empty()) << "port 1 is off";
    EXPECT_TRUE(rig.read(0x84, image).empty()) << "ports 3 and 4 are off";
}

TEST(SimFpgaGrabEngine, AStallThatHaltsThePipeFailsTheRead)
{
    Rig rig(ydkConfig());
    rig.start();
    // With the halt flag, pipeline 0's endpoint answers STALL while pipeline 1's only has no data
    // and NAKs.
    rig.engine.injectStall(0x000F, true);
    Bytes b;
    EXPECT_EQ(rig.read(0x82, rig.engine.imageBytes(0), b).handshake, eHandshake::STALL);
    EXPECT_EQ(rig.read(0x84, rig.engine.imageBytes(1), b).handshake, eHandshake::NAK) << "data stopped only";
}

TEST(SimFpgaGrabEngine, SoftTriggerTogglesGiveFramesOnlyInTriggeredModes)
{
    FpgaGrabEngine::tConfig config = ydkConfig();
    // A single-port design, with its trigger block at word 32 and no serial buses.
    config.productId = 0xFC12;
    config.kind = 10;
    config.triggerBlock = 32;
    config.serialBusMask = 0;
    config.ports = {{1, 8, 4, 1}};
    Rig rig(config);
    const uint32_t image = rig.engine.imageBytes(0);
    rig.start();
    // Outside trigger mode the toggle is counted, but frames come anyway.
    rig.toggleSoftTrigger(32);
    EXPECT_EQ(rig.engine.getCounters().softTriggers, 1u);
    EXPECT_EQ(rig.read(0x82, image).size(), image) << "free-running: frames without triggers";

    rig.bank[32] |= 0x0100; // byte 1 bit 0: soft trigger mode
    rig.write();
    EXPECT_TRUE(rig.read(0x82, image).empty());
    // Two more toggles make three triggers in all, yet the single port gives only one frame for
    // them.
    rig.toggleSoftTrigger(32);
    rig.toggleSoftTrigger(32); // a toggle back is a trigger as well
    EXPECT_EQ(rig.engine.getCounters().softTriggers, 3u);
    EXPECT_EQ(rig.read(0x82, image).size(), image);
    EXPECT_TRUE(rig.read(0x82, image).empty()) << "one frame per pending trigger, not queued beyond the ports";
}

TEST(SimFpgaGrabEngine, LostLocksAndBadFooters)
{
    Rig rig(ydkConfig());
    // Losing bus 0x04 clears that bit from 0x0F, which leaves 0x0B.
    rig.engine.loseLock(0x04);
    EXPECT_EQ(rig.engine.getStatus(7), 0x0B);
    rig.engine.restoreLock();
    EXPECT_EQ(rig.engine.getStatus(7), 0x0F);

    FpgaGrabEngine::tConfig gqx = ydkConfig();
    gqx.productId = 0xFC12;
    gqx.kind = 10;
    gqx.serialBusMask = 0;
    gqx.ports = {{1, 8, 4, 1}};
    Rig single(gqx);
    // With no serial buses, the lost lock shows as bit 5 of status word 5 rather than in word 7.
    single.engine.loseLock(1);
    EXPECT_EQ(single.engine.getStatus(5), 0x20) << "bit 5 while unlocked on other boards";
    EXPECT_EQ(single.engine.getStatus(7), 0);
    single.engine.restoreLock();

    single.start();
    // Only the next footer is corrupted; the one after it carries a valid checksum again.
    single.engine.corruptNextFooter();
    const uint32_t image = single.engine.imageBytes(0);
    Bytes b = single.read(0x82, image);
    EXPECT_NE(b[image - 2] | b[image - 1] << 8, FpgaGrabEngine::footerChecksum(b.data() + image - 16));
    b = single.read(0x82, image);
    EXPECT_EQ(b[image - 2] | b[image - 1] << 8, FpgaGrabEngine::footerChecksum(b.data() + image - 16));
}

TEST(SimFpgaGrabEngine, Kind9AppendsExtraDataPerPort)
{
    Rig rig(wqzConfig());
    // Kind 9 has no footer: 8 x 4 pixels plus 82 bytes for each of three ports, 32 + 246 = 278.
    const uint32_t image = rig.engine.imageBytes(0);
    ASSERT_EQ(image, 32u + 3u * 82u);
    rig.start();
    const Bytes b = rig.read(0x82, image);
    ASSERT_EQ(b.size(), image);
    // The second port's block starts at 32 + 82, and its byte 10 is 0x40 plus port index 1.
    EXPECT_EQ(le32(b.data() + 32 + 82), 0u) << "each block begins with the frame number";
    EXPECT_EQ(b[32 + 82 + 10], 0x41);
    EXPECT_EQ(rig.engine.getStatus(31), 0) << "no frame counter register on kind 9";
}

TEST(SimFpgaGrabEngine, Kind9SendsTheExtraDataOfThePortsWithFooterBits)
{
    struct tCase
    {
        uint16_t flags;
        std::vector<uint8_t> blocks; // fill byte of each block: 0x40 + port index
    };
    // In the second case ports 1 and 3 have footer bits, and so their blocks 0x40 and 0x42 are
    // sent. With only data bits named, no block is sent and the image is just its 32 pixel bytes.
    const tCase cases[] = {
        {0x0000, {0x40, 0x41, 0x42}}, // no port named: every port
        {0x0001 | 0x0004 | 0x0008 | 0x0020, {0x40, 0x42}},
        {0x0008 | 0x0010, {}}, // image data only
    };
    for (const tCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags);
        Rig rig(wqzConfig());
        rig.bank[6] = c.flags;
        rig.start();
        const uint32_t image = rig.engine.imageBytes(0);
        ASSERT_EQ(image, 32u + 82u * uint32_t(c.blocks.size()));
        // Asking for one block more than the image checks that the transfer stops at the image's
        // end rather than running on into the next frame.
        const Bytes b = rig.read(0x82, image + 82);
        ASSERT_EQ(b.size(), image) << "the image ends after its blocks";
        for (size_t k = 0; k < c.blocks.size(); ++k)
            EXPECT_EQ(b[32 + 82 * k + 10], c.blocks[k]) << "block " << k;
    }
}

TEST(SimFpgaGrabEngine, RunLengthDataEndsWithItsTokenAndAShortPacket)
{
    FpgaGrabEngine::tConfig config;
    config.kind = 10;
    config.productId = 0xFC12;
    config.ports = {{1, 64, 64, 1}};
    // Run-length frames, with the host reading 4096 bytes in 1024-byte chunks, four chunks per
    // read.
    config.runLength = true;
    config.hostChunkBytes = 1024;
    config.hostReadBytes = 4096;
    struct Case
    {
        uint32_t dataBytes;
        bool filler;
    };
    for (const Case c : {Case{700, true}, Case{702, false}}) {
        SCOPED_TRACE(c.dataBytes);
        config.runLengthBytes = c.dataBytes;
        Rig rig(config);
        rig.start();
        Bytes b;
        const UsbDeviceModel::tResult r = rig.read(0x82, 1024, b);
        ASSERT_TRUE(r.complete) << "a short packet ends the chunk";
        // Both cases come to 704 bytes: 700 data bytes get the 0xDEAD token and the 0xBEEF filler,
        // while 702 get only the token. Being under 1024, that packet is short.
        const size_t end = c.dataBytes + (c.filler ? 4 : 2);
        ASSERT_EQ(b.size(), end);
        EXPECT_EQ(b[c.dataBytes] | b[c.dataBytes + 1] << 8, 0xDEAD);
        if (c.filler) {
            EXPECT_EQ(b[c.dataBytes + 2] | b[c.dataBytes + 3] << 8, 0xBEEF);
        }
        // three more chunks of the host's read, one word each
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(rig.read(0x82, 1024).size(), 2u);
        // The first chunk and three two-byte ones make up the host's four chunks, so the fifth
        // read starts the next frame, again 704 bytes.
        EXPECT_EQ(rig.read(0x82, 1024).size(), end) << "then the next frame";
    }
}

TEST(SimFpgaGrabEngine, APipelineCanStopInTheMiddleOfAnImage)
{
    // 64 x 64 pixels plus 16 footer bytes give 4112 bytes per image. Pipeline 0 stops after 1000
    // of them and gives nothing more.
    Rig rig(ydkConfig(64, 64));
    rig.start();
    rig.engine.stopAfter(0, 1000);
    Bytes b;
    rig.read(0x82, rig.engine.imageBytes(0), b);
    EXPECT_EQ(b.size(), 1000u);
    EXPECT_TRUE(rig.read(0x82, rig.engine.imageBytes(0)).empty());
    EXPECT_EQ(rig.read(0x84, rig.engine.imageBytes(1)).size(), rig.engine.imageBytes(1)) << "the other goes on";
}

} // namespace
