/*
 * Drives the simulated FPGA through the FX2 the way the USB stack would. Vendor requests 0xCE and
 * 0xCF command the configuration and read its state. Bulk OUT endpoint 0x08 carries first the
 * configuration stream and then, once the design runs, register and RAM tokens, and their answers
 * come back on bulk IN 0x86. Board wraps those transfers, and its run() takes a board through
 * clear, length, stream and start to status 6 with empty logs. The tests cover state changes and
 * refusals, stream checking, the clock logged with each status, both register banks, sparse RAM
 * runs, answer packets, pipe resets and the bit file builder.
 */
#include "sim/fpgamodel.h"

#include "foundation/records/kubitfile.h"
#include "foundation/core/kxbase.h"
#include "sim/bitfilemaker.h"
#include "sim/fx2fpgadevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace sim;
using platform::UsbDeviceModel;
using platform::UsbSetupPacket;
using Bytes = std::vector<uint8_t>;

namespace {

using eHandshake = UsbDeviceModel::eHandshake;

constexpr uint8_t kCommand = 0xCE;
constexpr uint8_t kStatus = 0xCF;

// Little-endian bytes of a 32-bit value, the form the length command's data takes.
Bytes le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// Takes the bytes by value and reverses the bit order of each byte in that copy, giving the stream
// a reversing board expects.
Bytes reversedBytes(Bytes bytes)
{
    KuBitFile::reverseBitOrder(bytes.data(), bytes.size());
    return bytes;
}

// The simulated FX2 with its FPGA, driven the way the USB stack drives it.
struct Board
{
    explicit Board(const Fx2FpgaDevice::tConfig& config = Fx2FpgaDevice::makeConfig(0xFC12, 0x1000))
        : device(config), fpga(device.getFpga())
    {
    }

    // Sends a vendor request of type 0x40 (host to device) with index 0 and the data as its
    // payload, and returns only the handshake.
    eHandshake command(uint16_t value, Bytes data = {})
    {
        const UsbSetupPacket s{0x40, kCommand, value, 0, uint16_t(data.size())};
        return device.control(s, data.data(), data.size()).handshake;
    }
    // Reads the single status byte with request type 0xC0. 0xEE stays if nothing is written, and
    // the ACK is checked here so callers get only the byte.
    uint8_t status()
    {
        uint8_t b = 0xEE;
        const UsbSetupPacket s{0xC0, kStatus, 0, 0, 1};
        EXPECT_EQ(device.control(s, &b, 1).handshake, eHandshake::ACK);
        return b;
    }
    void send(const Bytes& bytes) { device.bulkOut(0x08, bytes.data(), bytes.size(), 0); }
    // One IN transaction series of at most length bytes.
    UsbDeviceModel::tResult receive(size_t length, Bytes& into)
    {
        into.assign(length, 0xEE);
        const UsbDeviceModel::tResult r = device.bulkIn(0x86, into.data(), length, 0);
        into.resize(r.bytes);
        return r;
    }
    Bytes receive(size_t length)
    {
        Bytes b;
        receive(length, b);
        return b;
    }
    // Sends command 3 (clear), then 0 with the length, then the stream, then 0x101 (start). Status
    // 6 is the running design, and clearing the logs leaves later checks only their own traffic.
    void run(const Bytes& stream = FpgaModel::makeStream(64, 1))
    {
        ASSERT_EQ(command(3), eHandshake::ACK);
        ASSERT_EQ(command(0, le32(uint32_t(stream.size()))), eHandshake::ACK);
        send(stream);
        ASSERT_EQ(command(0x101), eHandshake::ACK);
        ASSERT_EQ(fpga.getStatus(), 6);
        fpga.clearLogs();
    }

    Fx2FpgaDevice device;
    FpgaModel& fpga;
};

} // namespace

TEST(SimFpgaModel, ConfigurationStatesFollowTheCommands)
{
    Board b;
    const Bytes stream = FpgaModel::makeStream(64, 7);
    // Each step is one command or one stream piece, with its expected handshake, the new
    // configuration status and the refusal sub-code. The status goes 1 before anything, 3 after
    // clear, 4 while the stream is awaited, 5 once it is complete, and 6 after a start.
    const struct
    {
        const char* step;
        int value; // a command, or -1: send these stream bytes
        Bytes data;
        eHandshake handshake;
        uint8_t status;
        uint8_t refusal; // the FX2 status sub-code left by a stall
    } steps[] = {
        {"start unprogrammed", 1, {}, eHandshake::STALL, 1, 4},
        {"halt unprogrammed", 4, {}, eHandshake::STALL, 1, 4},
        {"reset unprogrammed", 2, {}, eHandshake::STALL, 1, 4},
        {"configure before clear", 0, le32(64), eHandshake::STALL, 1, 4},
        {"clear", 3, {}, eHandshake::ACK, 3, 0},
        {"length of 3 bytes", 0, {64, 0, 0}, eHandshake::STALL, 3, 2},
        {"configure", 0, le32(64), eHandshake::ACK, 4, 0},
        {"first half", -1, Bytes(stream.begin(), stream.begin() + 32), eHandshake::ACK, 4, 0},
        {"start while loading", 0x101, {}, eHandshake::STALL, 4, 4},
        {"second half", -1, Bytes(stream.begin() + 32, stream.end()), eHandshake::ACK, 5, 0},
        {"start", 0x101, {}, eHandshake::ACK, 6, 0},
        {"halt", 4, {}, eHandshake::ACK, 5, 0},
        {"reset", 2, {}, eHandshake::ACK, 6, 0},
        {"unknown command", 7, {}, eHandshake::STALL, 6, 2},
        {"clear running", 3, {}, eHandshake::ACK, 3, 0},
    };
    EXPECT_EQ(b.status(), 1);
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        // Clearing the FX2 status first makes each step's refusal code its own.
        b.device.setStatus({});
        if (s.value < 0)
            b.send(s.data);
        else
            EXPECT_EQ(b.command(uint16_t(s.value), s.data), s.handshake);
        EXPECT_EQ(b.status(), s.status);
        const Fx2Device::tStatus fx2 = b.device.getStatus();
        // A refusal leaves code 3, its sub-code (4 for the wrong state, 2 for a bad length or
        // unknown command) and the request 0xCE as value. An accepted step leaves all three at 0.
        EXPECT_EQ(fx2.code, s.refusal ? 3 : 0);
        EXPECT_EQ(fx2.subCode, s.refusal);
        EXPECT_EQ(fx2.value, s.refusal ? kCommand : 0);
    }
    // The last step cleared a running design, so no stream is kept.
    EXPECT_EQ(b.fpga.getStream(), Bytes()) << "a clear forgets the stream";

    const UsbSetupPacket wrongWay{0xC0, kCommand, 3, 0, 1};
    uint8_t byte = 0;
    // 0xCE sent device-to-host is refused with sub-code 3, and the status request cannot be sent
    // host-to-device.
    EXPECT_EQ(b.device.control(wrongWay, &byte, 1).handshake, eHandshake::STALL);
    EXPECT_EQ(b.device.getStatus().subCode, 3);
    const UsbSetupPacket statusOut{0x40, kStatus, 0, 0, 0};
    EXPECT_EQ(b.device.control(statusOut, nullptr, 0).handshake, eHandshake::STALL);
}

TEST(SimFpgaModel, TheStreamIsCountedAndCheckedByItsTag)
{
    // Flipping a bit of byte 5 spoils the stream's tag. When the model expects one byte less, it
    // keeps 99 bytes, drops the last one and still reaches status 5; one byte more leaves it
    // waiting at 4.
    const Bytes stream = FpgaModel::makeStream(100, 3);
    Bytes untagged = stream;
    untagged[5] ^= 1;
    const struct
    {
        const char* name;
        bool reversedBoard;
        Bytes sent;
        bool stuck;
        int32_t lengthError;
        uint8_t status;
        size_t kept;
    } cases[] = {
        {"tagged", false, stream, false, 0, 5, 100},
        {"tag broken", false, untagged, false, 0, 4, 100},
        {"reversing board, reversed stream", true, reversedBytes(stream), false, 0, 5, 100},
        {"reversing board, plain stream", true, stream, false, 0, 4, 100},
        {"stuck", false, stream, true, 0, 4, 100},
        {"expects one byte more", false, stream, false, 1, 4, 100},
        {"expects one byte less", false, stream, false, -1, 5, 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fx2FpgaDevice::tConfig config = Fx2FpgaDevice::makeConfig(0xFC12, 0x1000);
        config.fpga.reversedStream = c.reversedBoard;
        Board b(config);
        b.fpga.setLoadingStuck(c.stuck);
        b.fpga.setLengthError(c.lengthError);
        b.command(3);
        b.command(0, le32(uint32_t(c.sent.size())));
        // The stream goes in two transfers, one byte and then the rest, so the byte count has to
        // span them.
        b.send(Bytes(c.sent.begin(), c.sent.begin() + 1));
        b.send(Bytes(c.sent.begin() + 1, c.sent.end()));
        EXPECT_EQ(b.status(), c.status);
        EXPECT_EQ(b.fpga.getStream(), Bytes(c.sent.begin(), c.sent.begin() + long(c.kept)));
        EXPECT_EQ(b.fpga.getDroppedBytes(), c.sent.size() - c.kept);
    }
}

TEST(SimFpgaModel, DllFailuresAnswerTheNextStartsAndResets)
{
    Board b;
    // The next two start or reset commands fail, each with a STALL, sub-code 5 and status 0xFE.
    // The sequence is a failed start, an accepted halt back at 5, a failed reset, and then a reset
    // that runs at 6.
    b.fpga.failNextStarts(2);
    b.command(3);
    const Bytes stream = FpgaModel::makeStream(16, 1);
    b.command(0, le32(16));
    b.send(stream);
    EXPECT_EQ(b.command(0x101), eHandshake::STALL);
    EXPECT_EQ(b.status(), 0xFE);
    EXPECT_EQ(b.device.getStatus().subCode, 5);
    EXPECT_EQ(b.command(4), eHandshake::ACK);
    EXPECT_EQ(b.status(), 5);
    EXPECT_EQ(b.command(2), eHandshake::STALL);
    EXPECT_EQ(b.status(), 0xFE);
    EXPECT_EQ(b.command(2), eHandshake::ACK);
    EXPECT_EQ(b.status(), 6);
    // The event log lists each command, each new status and each refusal with its sub-code, in
    // order.
    EXPECT_EQ(b.fpga.getEventLog(),
              (std::vector<std::string>{"command 0x3", "status 3", "command 0x0 length 16", "status 4", "status 5",
                                        "command 0x101", "status 254", "refused 0x101 5", "command 0x4", "status 5",
                                        "command 0x2", "status 254", "refused 0x2 5", "command 0x2", "status 6"}));
}

TEST(SimFpgaModel, RecordsTheFpgaClockWithEveryStatus)
{
    Board b;
    Cy22393& chip = b.device.getClockChip();
    chip.setReg(0x08, 2); // output A: the 48 MHz reference / 2
    b.command(3);
    const Bytes stream = FpgaModel::makeStream(64, 1);
    b.command(0, le32(64));
    b.send(Bytes(stream.begin(), stream.begin() + 10));
    chip.setReg(0x08, 4);
    b.send(Bytes(stream.begin() + 10, stream.end()));
    chip.setReg(0x08, 3);
    b.command(1);
    const std::vector<FpgaModel::tStatusEntry> log = b.fpga.getStatusLog();
    // The reference divided by 2, 4 and 3 gives 24, 12 and 16 MHz. The clear and the length come
    // at 24 MHz, the stream's completion after the change to 4, and the start after the change to
    // 3.
    const std::vector<std::pair<int, double>> expected = {{3, 24e6}, {4, 24e6}, {4, 12e6}, {5, 12e6}, {6, 16e6}};
    ASSERT_EQ(log.size(), expected.size());
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].status, expected[i].first) << i;
        EXPECT_DOUBLE_EQ(log[i].clockHz, expected[i].second) << i;
    }
}

TEST(SimFpgaModel, RegisterWritesGoToTheControlBankAndReadsComeFromTheStatusBank)
{
    Board b;
    b.run();
    b.fpga.setStatusRegister(0x10, 0xBEEF);
    b.fpga.setStatusRegister(0x11, 0x0102);
    // 0x01 0x10 sets the index to 0x10, and 0x42 2 writes two little-endian words there (0x1234,
    // 0x5678). Then the index is set to 0xFF and two more words follow: 0x00AA at 0xFF and 0x00BB
    // at index 0 after the wrap.
    b.send({0x01, 0x10, 0x42, 0x02, 0x34, 0x12, 0x78, 0x56, 0x01, 0xFF, 0x42, 0x02, 0xAA, 0x00, 0xBB, 0x00});
    EXPECT_EQ(b.fpga.getControlRegister(0x10), 0x1234);
    EXPECT_EQ(b.fpga.getControlRegister(0x11), 0x5678);
    EXPECT_EQ(b.fpga.getControlRegister(0xFF), 0x00AA);
    EXPECT_EQ(b.fpga.getControlRegister(0x00), 0x00BB) << "the index wraps at 256";
    // 0x82 2 answers two words from the status bank at index 0x10, low byte first.
    b.send({0x01, 0x10, 0x82, 0x02});
    EXPECT_EQ(b.receive(512), (Bytes{0xEF, 0xBE, 0x02, 0x01}));
    using T = FpgaModel::tToken;
    // The token log records each opcode with its count byte and leaves out the data words. 0x77 is
    // no opcode and is only counted.
    EXPECT_EQ(b.fpga.getTokenLog(),
              (std::vector<T>{{0x01, 0x10}, {0x42, 2}, {0x01, 0xFF}, {0x42, 2}, {0x01, 0x10}, {0x82, 2}}));
    EXPECT_EQ(b.fpga.getUnknownTokens(), 0u);
    b.send({0x77, 0x01});
    EXPECT_EQ(b.fpga.getUnknownTokens(), 1u);
}

TEST(SimFpgaModel, RamRunsStartAtRegistersTwoAndThreeAndContinue)
{
    // the same traffic split into transfers of these sizes, tokens and words cut anywhere
    for (size_t piece : {size_t(1), size_t(3), size_t(7), size_t(512), size_t(100000)}) {
        SCOPED_TRACE(piece);
        Board b;
        b.run();
        // Three words and then 256 words of patterned data, 518 bytes in all.
        Bytes data(3 * 2 + 256 * 2);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = uint8_t(i * 13 + 5);
        // 0x42 2 at index 2 puts word address 0x1000 into registers 2 and 3, low half first. 0x43
        // 3 writes three words there, and 0x43 0x00 (a count of 0 meaning 256) writes the rest
        // from where the first run ended.
        Bytes traffic = {0x01, 0x02, 0x42, 0x02, 0x00, 0x10, 0x00, 0x00, 0x43, 0x03};
        traffic.insert(traffic.end(), data.begin(), data.begin() + 6);
        traffic.insert(traffic.end(), {0x43, 0x00});
        traffic.insert(traffic.end(), data.begin() + 6, data.end());
        for (size_t at = 0; at < traffic.size(); at += piece)
            b.send(Bytes(traffic.begin() + long(at), traffic.begin() + long(std::min(traffic.size(), at + piece))));
        EXPECT_EQ(b.fpga.getControlRegister(2), 0x1000);
        // Register 2 stays 0x1000 while the running address has moved on by 3 + 256 words. Word
        // address 0x1000 is byte 0x2000, and the bytes just before it stay zero.
        EXPECT_EQ(b.fpga.getRamAddress(), 0x1000u + 3 + 256);
        EXPECT_EQ(b.fpga.readRam(0x2000, uint32_t(data.size())), data);
        EXPECT_EQ(b.fpga.readRam(0x2000 - 2, 2), Bytes(2, 0));

        // read back: the address again, then a run of 256 and one of 3
        b.send({0x01, 0x02, 0x42, 0x02, 0x00, 0x10, 0x00, 0x00, 0x83, 0x00, 0x83, 0x03});
        // 0x83 0x00 and 0x83 0x03 queue 256 + 3 words, 518 bytes, which leave as a full 512-byte
        // packet and then a 6-byte one.
        EXPECT_EQ(b.fpga.getPendingAnswerBytes(), data.size());
        Bytes first = b.receive(512);
        const Bytes second = b.receive(512);
        first.insert(first.end(), second.begin(), second.end());
        EXPECT_EQ(first, data);
    }
}

TEST(SimFpgaModel, RamIsSparseAndWrapsAtItsSize)
{
    Fx2FpgaDevice::tConfig config = Fx2FpgaDevice::makeConfig(0xFC12, 0x1000);
    config.fpga.ramSize = 1u << 20;
    Board b(config);
    b.run();
    // No page is allocated before the first write.
    EXPECT_EQ(b.fpga.getRamPagesInUse(), 0u);
    // word address 0x17FFFF: bytes 0x2FFFFE of a 1 MiB RAM are bytes 0xFFFFE; the second word wraps to 0
    b.send({0x01, 0x02, 0x42, 0x02, 0xFF, 0xFF, 0x17, 0x00, 0x43, 0x02, 0x11, 0x22, 0x33, 0x44});
    // Word 0x17FFFF is byte 0x2FFFFE, which modulo 0x100000 is 0xFFFFE, the RAM's last two bytes,
    // so the next word lands at byte 0. The two ends touch two pages.
    EXPECT_EQ(b.fpga.readRam(0xFFFFE, 4), (Bytes{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(b.fpga.readRam(0, 2), (Bytes{0x33, 0x44}));
    EXPECT_EQ(b.fpga.getRamPagesInUse(), 2u);
    EXPECT_EQ(b.fpga.readRam(0x80000, 4), Bytes(4, 0)) << "an untouched page reads zeros";

    // A size of 0, one of 1000, and one just over 64 MiB are each refused when the device is
    // built.
    for (uint32_t size : {0u, 1000u, (64u << 20) + (64u << 10)}) {
        Fx2FpgaDevice::tConfig bad = Fx2FpgaDevice::makeConfig(0xFC12, 0x1000);
        bad.fpga.ramSize = size;
        EXPECT_THROW(Fx2FpgaDevice device(bad), std::invalid_argument) << size;
    }
}

TEST(SimFpgaModel, AReadAnswersTheRamAsItWasWhenTheTokenCame)
{
    Board b;
    b.run();
    b.fpga.writeRam(0, {1, 2, 3, 4});
    // The read token is queued before the write, so its answer keeps the 1, 2, 3, 4 that were
    // there.
    b.send({0x01, 0x02, 0x42, 0x02, 0x00, 0x00, 0x00, 0x00, 0x83, 0x02});
    b.send({0x01, 0x02, 0x42, 0x02, 0x00, 0x00, 0x00, 0x00, 0x43, 0x02, 9, 9, 9, 9});
    EXPECT_EQ(b.receive(512), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(b.fpga.readRam(0, 4), (Bytes{9, 9, 9, 9}));
}

TEST(SimFpgaModel, AnswersLeaveAsOneStreamThatAShortPacketEnds)
{
    Board b;
    b.run();
    // Index 0 and then two reads of two status words give 8 bytes, under a 512-byte packet, so the
    // transfer is complete.
    b.send({0x01, 0x00, 0x82, 0x02, 0x82, 0x02});
    Bytes got;
    UsbDeviceModel::tResult r = b.receive(512, got);
    EXPECT_EQ(got.size(), 8u) << "both answers in one short packet";
    EXPECT_TRUE(r.complete);

    b.send({0x83, 0x00}); // 512 bytes: a whole packet does not end a transfer
    // 256 words fill exactly one packet. With no shorter packet after it the transfer stays
    // incomplete, and the next read finds nothing and NAKs.
    r = b.receive(1024, got);
    EXPECT_EQ(got.size(), 512u);
    EXPECT_FALSE(r.complete);
    r = b.receive(1024, got);
    EXPECT_EQ(r.handshake, eHandshake::NAK);
}

TEST(SimFpgaModel, PipeResetsDropAnswersAndAHalfToken)
{
    Board b;
    b.run();
    // Four words are pending, and clearing the halt on 0x86 drops them.
    b.send({0x01, 0x00, 0x82, 0x04});
    EXPECT_EQ(b.fpga.getPendingAnswerBytes(), 8u);
    b.device.clearHalt(0x86);
    EXPECT_EQ(b.fpga.getPendingAnswerBytes(), 0u);
    // A lone 0x01 is half a token. The reset of 0x08 discards it, so the next bytes parse from a
    // fresh token and 0x6655 reaches register 0x20.
    b.send({0x01});
    b.device.clearHalt(0x08);
    b.send({0x01, 0x20, 0x42, 0x01, 0x55, 0x66});
    EXPECT_EQ(b.fpga.getControlRegister(0x20), 0x6655);
    b.device.clearHalt(0x82);
    // The reset of 0x82 adds no event, so the log holds only the two pipe resets.
    EXPECT_EQ(b.fpga.getEventLog(), (std::vector<std::string>{"reset pipe 0x86", "reset pipe 0x08"}));
}

TEST(SimFpgaModel, TokensOutsideTheRunningDesignAreDropped)
{
    Board b;
    // Before any design runs, the 6 register-write bytes are dropped and register 0 stays 0.
    b.send({0x01, 0x00, 0x42, 0x01, 0x34, 0x12});
    EXPECT_EQ(b.fpga.getDroppedBytes(), 6u);
    EXPECT_EQ(b.fpga.getControlRegister(0), 0);
    b.run();
    // After a halt (command 4) the 4 bytes of a read token are dropped too, 10 in all, with no
    // answer queued and no token logged.
    b.command(4);
    b.send({0x01, 0x00, 0x82, 0x01});
    EXPECT_EQ(b.fpga.getDroppedBytes(), 10u);
    EXPECT_EQ(b.fpga.getPendingAnswerBytes(), 0u);
    EXPECT_TRUE(b.fpga.getTokenLog().empty());
}

TEST(SimBitFileMaker, MakesTheLayoutTheBitFileReaderTakes)
{
    tBitFileFields fields;
    fields.designName = "x";
    fields.part = "3s400fg320";
    fields.date = "2024/01/02";
    fields.time = "03:04:05";
    fields.stream = {0x01, 0x80, 0xF0};
    const Bytes file = makeBitFile(fields);
    // After a fixed header come the key letters a to d, each with a big-endian 16-bit length: the
    // design name, then part, date and time, each with its terminating zero. Key e carries a
    // 32-bit length of 3 before the stream.
    Bytes expected = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01, 'a', 0, 2, 'x', 0,
                      'b', 0, 11};
    expected.insert(expected.end(), fields.part.begin(), fields.part.end());
    expected.insert(expected.end(), {0, 'c', 0, 11});
    expected.insert(expected.end(), fields.date.begin(), fields.date.end());
    expected.insert(expected.end(), {0, 'd', 0, 9});
    expected.insert(expected.end(), fields.time.begin(), fields.time.end());
    expected.insert(expected.end(), {0, 'e', 0, 0, 0, 3, 0x01, 0x80, 0xF0});
    EXPECT_EQ(file, expected);

    const KuDataBuffer<unsigned char> contents(uint32_t(file.size()), file.data());
    const KuDataBuffer<unsigned char> plain =
        KuBitFile::loadBitFile(contents, fields.part, fields.date, fields.time, false);
    EXPECT_EQ(Bytes(plain.getConstPtr(), plain.getConstPtr() + plain.getLength()), fields.stream);
    // Loading with bit reversal reverses each byte: 0x01 becomes 0x80, 0x80 becomes 0x01, and 0xF0
    // becomes 0x0F.
    const KuDataBuffer<unsigned char> reversed = KuBitFile::loadBitFile(contents, "", "", "", true);
    EXPECT_EQ(Bytes(reversed.getConstPtr(), reversed.getConstPtr() + reversed.getLength()),
              (Bytes{0x80, 0x01, 0x0F}));
    try {
        // A part name different from the file's is rejected with KxFileError.
        KuBitFile::loadBitFile(contents, "3s1000fg320", "", "", false);
        ADD_FAILURE() << "another part was accepted";
    } catch (const KxFileError& e) {
        EXPECT_STREQ(e.what(), "KuBitFile::loadBitFile wrong fpga type");
    }
}
