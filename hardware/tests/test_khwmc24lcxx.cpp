/*
 * Checks the 24LC-series EEPROM driver against simulated memory chips: its type table and I2C
 * address, page-split writes, range checks made before any bus traffic, polling while a write
 * cycle runs, and the size probe with its save and restore of the bytes it touches. Each Bench
 * joins an I/O manager, a bus and a host; the driver is connected through the host, and its write
 * transfers are completed with checkPending before the bus log is compared. counting fills a chunk
 * with 1, 2, 3 and so on, so each byte on the bus shows its offset in the chunk, and
 * KuTestLogCapture collects the lines the driver logs, marked I, W or E.
 */
#include "foundation/core/kxbase.h"
#include "foundation/transfers/kxioerror.h"
#include "foundation/log/tests/kutestlogcapture.h"
#include "hardware/khwmc24lcxx.h"
#include "sim/eeprom24lc.h"
#include "sim/i2cmemorychip.h"
#include "sim/simi2chost.h"
#include "sim/simiomanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

using Log = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

namespace {

struct Bench
{
    sim::SimIoManager io;
    sim::I2cBus bus;
    sim::SimI2cHost host{io, bus};
};

// Byte i holds i + 1, truncated to 8 bits, and the chunk is placed at the given EEPROM address;
// e.g. counting(14, 7) puts 01 to 07 at addresses 14 to 20.
KuMemChunk counting(uint32_t address, uint32_t n)
{
    KuDataBuffer<unsigned char> data(n);
    for (uint32_t i = 0; i < n; ++i)
        data[i] = static_cast<unsigned char>(i + 1);
    return KuMemChunk(data, address);
}

// Copies the buffer so it can be compared with == and printed by gtest.
Bytes bytesOf(const KuDataBuffer<unsigned char>& data)
{
    const unsigned char* p = data.getConstPtr();
    return Bytes(p, p + data.getLength());
}

bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A part whose write protection is on: it acknowledges writes and keeps nothing.
class WriteProtectedChip : public sim::I2cMemoryChip
{
public:
    // 65536 cells with a two-byte subaddress; write reports success but stores nothing, so nothing
    // the probe writes ever reads back.
    WriteProtectedChip() : sim::I2cMemoryChip(SUB_TWO_BYTES, 65536) {}
    bool write(uint32_t, const std::vector<uint8_t>&) override { return true; }
};

} // namespace

TEST(KhwMC24LCxx, TypeTableAddressAndFlags)
{
    const struct
    {
        KhwMC24LCxx::eType type;
        const char* name;
        uint16_t page;
        uint32_t size;
        uint8_t flags;
    } rows[] = {
        {KhwMC24LCxx::MC24LC00, "MC24LC00", 1, 16, 7},
        {KhwMC24LCxx::MC24LC01, "MC24LC01", 8, 128, 7},
        {KhwMC24LCxx::MC24LC02, "MC24LC02", 8, 256, 7},
        {KhwMC24LCxx::MC24LC04, "MC24LC04", 16, 512, 15},
        {KhwMC24LCxx::MC24LC08, "MC24LC08", 16, 1024, 15},
        {KhwMC24LCxx::MC24LC16, "MC24LC16", 16, 2048, 15},
        {KhwMC24LCxx::MC24LC32, "MC24LC32", 32, 4096, 15},
        {KhwMC24LCxx::MC24LC64, "MC24LC64", 32, 8192, 15},
        {KhwMC24LCxx::MC24LC128, "MC24LC128", 64, 16384, 15},
        {KhwMC24LCxx::MC24LC256, "MC24LC256", 64, 32768, 15},
        {KhwMC24LCxx::MC24LC512, "MC24LC512", 128, 65536, 15},
        {KhwMC24LCxx::UNKNOWN, "UNKNOWN", 1, 65537, 15},
        {KhwMC24LCxx::UNKNOWN_SINGLEB, "UNKNOWN_SINGLEB", 1, 257, 15},
        {KhwMC24LCxx::UNKNOWN_DUALB, "UNKNOWN_DUALB", 16, 65537, 15},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const KhwMC24LCxx eeprom(r.type, 3);
        EXPECT_STREQ(KhwMC24LCxx::getTypeInfo(r.type).name, r.name);
        EXPECT_EQ(eeprom.getPageSize(), r.page);
        EXPECT_EQ(eeprom.getSize(), r.size);
        EXPECT_EQ(eeprom.getI2cFlags(), r.flags);
        EXPECT_EQ(eeprom.getI2cAddresses(), Bytes{0x53});
        EXPECT_FALSE(eeprom.isResizable());
    }
    // A type outside the table is refused as the system's own error.
    try {
        // kTypeCount is one past the last row, index 14, and has to be rejected as a KxBase with
        // its index in the text.
        KhwMC24LCxx::getTypeInfo(static_cast<KhwMC24LCxx::eType>(KhwMC24LCxx::kTypeCount));
        ADD_FAILURE() << "no exception";
    } catch (const KxBase& e) {
        EXPECT_STREQ(e.what(), "KhwMC24LCxx::getTypeInfo type 14 out of range");
    } catch (...) {
        ADD_FAILURE() << "not a KxBase";
    }
}

TEST(KhwMC24LCxx, AddressSelectOneAnswersAt0x51)
{
    Bench b;
    sim::Eeprom24LC chip(8192, 32);
    b.bus.attach(0, 0x51, chip);
    KhwMC24LCxx eeprom(KhwMC24LCxx::MC24LC64, 1);
    b.host.connectI2cDevice(eeprom, 0, 0);
    eeprom.write(counting(3, 2)).checkPending();
    // One write at subaddress 3 carrying both bytes, at address 0x51.
    EXPECT_EQ(b.bus.getLogText(), Log{"write p0 51 f0f s3 [01 02]"});
    EXPECT_EQ(bytesOf(eeprom.readChunk(3, 2)), bytesOf(counting(3, 2)));
}

TEST(KhwMC24LCxx, WritesNeverCrossAPage)
{
    // Writes split at each page boundary: MC24LC04 has 16-byte pages, so 7 bytes at 14 go as 2 to
    // reach 16 and then 5 at 0x10; MC24LC64 at 60 sends 4, then 32 at 0x40, 32 at 0x60 and 2 at
    // 0x80. Zero bytes send nothing, and one-byte pages send one write per byte.
    const struct
    {
        KhwMC24LCxx::eType type;
        uint32_t address, n;
        Log sent;
    } cases[] = {
        {KhwMC24LCxx::MC24LC04, 14, 7, {"write p0 50 f0f se [01 02]", "write p0 50 f0f s10 [03 04 05 06 07]"}},
        {KhwMC24LCxx::MC24LC64, 32, 40,
         {"write p0 50 f0f s20 [01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c "
          "1d 1e 1f 20]",
          "write p0 50 f0f s40 [21 22 23 24 25 26 27 28]"}},
        {KhwMC24LCxx::MC24LC64, 60, 70,
         {"write p0 50 f0f s3c [01 02 03 04]",
          "write p0 50 f0f s40 [05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f 20 "
          "21 22 23 24]",
          "write p0 50 f0f s60 [25 26 27 28 29 2a 2b 2c 2d 2e 2f 30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f 40 "
          "41 42 43 44]",
          "write p0 50 f0f s80 [45 46]"}},
        {KhwMC24LCxx::MC24LC64, 64, 5, {"write p0 50 f0f s40 [01 02 03 04 05]"}},
        {KhwMC24LCxx::MC24LC64, 70, 0, {}},
        {KhwMC24LCxx::MC24LC00, 3, 3, {"write p0 50 f07 s3 [01]", "write p0 50 f07 s4 [02]", "write p0 50 f07 s5 [03]"}},
        {KhwMC24LCxx::UNKNOWN, 8190, 3,
         {"write p0 50 f0f s1ffe [01]", "write p0 50 f0f s1fff [02]", "write p0 50 f0f s2000 [03]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(KhwMC24LCxx::getTypeInfo(c.type).name) + " at " + std::to_string(c.address));
        Bench b;
        // UNKNOWN's table size of 65537 is capped to the 65536 bytes a simulated chip can hold.
        const uint32_t size = std::min<uint32_t>(KhwMC24LCxx::getTypeInfo(c.type).size, 65536);
        // Small parts take one subaddress byte: a plain register file stands for them.
        std::unique_ptr<sim::I2cChip> chip;
        // From 4096 bytes up the paged simulated EEPROM is used; smaller parts above 256 bytes
        // still get a two-byte subaddress from the register file.
        if (size >= 4096)
            chip = std::make_unique<sim::Eeprom24LC>(size, KhwMC24LCxx::getTypeInfo(c.type).pageSize);
        else
            chip = std::make_unique<sim::I2cMemoryChip>(size > 256 ? sim::I2cChip::SUB_TWO_BYTES
                                                                    : sim::I2cChip::SUB_ONE_BYTE,
                                                        size);
        b.bus.attach(0, 0x50, *chip);
        KhwMC24LCxx eeprom(c.type, 0);
        b.host.connectI2cDevice(eeprom, 0, 0);
        eeprom.write(counting(c.address, c.n)).checkPending();
        EXPECT_EQ(b.bus.getLogText(), c.sent);
        if (c.n) { // no byte wrapped
            EXPECT_EQ(bytesOf(eeprom.readChunk(c.address, c.n)), bytesOf(counting(c.address, c.n)));
        }
    }
}

TEST(KhwMC24LCxx, SetMemorySize)
{
    KuTestLogCapture log;
    KhwMC24LCxx eeprom(KhwMC24LCxx::UNKNOWN_DUALB, 1);
    // An exact size match selects the type, copies its page size and logs the type's name once.
    eeprom.setMemorySize(8192);
    EXPECT_EQ(eeprom.getType(), KhwMC24LCxx::MC24LC64);
    EXPECT_EQ(eeprom.getPageSize(), 32);
    EXPECT_EQ(eeprom.getSize(), 8192u);
    EXPECT_EQ(log.lines, Log{"I KhwMC24LCxx::setMemorySize eeprom type MC24LC64"});

    // A size matching no row falls back to UNKNOWN with 65536 bytes and page size 1, not to the
    // requested 1000.
    eeprom.setMemorySize(1000);
    EXPECT_EQ(eeprom.getType(), KhwMC24LCxx::UNKNOWN);
    EXPECT_EQ(eeprom.getPageSize(), 1);
    EXPECT_EQ(eeprom.getSize(), 65536u);
    EXPECT_EQ(log.lines.size(), 1u); // the fall-back logs nothing

    eeprom.setMemorySize(65537); // the first row of that size
    EXPECT_EQ(eeprom.getType(), KhwMC24LCxx::UNKNOWN);
    EXPECT_EQ(eeprom.getSize(), 65537u);
}

TEST(KhwMC24LCxx, AddressesBeyondThePartAreRefusedBeforeTheBus)
{
    Bench b;
    sim::Eeprom24LC chip(8192, 32);
    b.bus.attach(0, 0x50, chip);
    KhwMC24LCxx eeprom(KhwMC24LCxx::MC24LC64, 0);
    b.host.connectI2cDevice(eeprom, 0, 0);
    // 8190 + 3 and 8192 + 1 end past the 8192-byte part, and so does 8000 + 193 = 8193 for the
    // read; 8190 + 2 ends exactly at 8192 and is accepted.
    EXPECT_THROW(eeprom.write(counting(8190, 3)), KxIoError);
    EXPECT_THROW(eeprom.write(counting(8192, 1)), KxIoError);
    EXPECT_THROW(eeprom.readChunk(8000, 193), KxIoError);
    EXPECT_TRUE(b.bus.getLog().empty());
    // The chip's image is still the erased 0xFF it started with.
    EXPECT_EQ(chip.getImage(), Bytes(8192, 0xFF));
    EXPECT_NO_THROW(eeprom.write(counting(8190, 2)).checkPending());
}

TEST(KhwMC24LCxx, BusFailuresSurfaceAsIoErrors)
{
    Bench b;
    sim::Eeprom24LC chip(8192, 32);
    b.bus.attach(0, 0x50, chip);
    KhwMC24LCxx eeprom(KhwMC24LCxx::MC24LC64, 0);
    b.host.connectI2cDevice(eeprom, 0, 0);

    // The write cycle's missing acknowledge is polled away (flag 0x04)...
    chip.setBusyCycles(2);
    eeprom.write(counting(0, 40)).checkPending();
    EXPECT_EQ(bytesOf(eeprom.readChunk(0, 40)), bytesOf(counting(0, 40)));
    EXPECT_EQ(chip.getBusyRefusals(), 4u); // after each of the two writes
    // ...a part that never answers fails the transfer.
    chip.setDead(true);
    EXPECT_THROW(eeprom.write(counting(0, 1)).checkPending(), KxIoError);
    EXPECT_THROW(eeprom.readChunk(0, 1), KxIoError);

    KhwMC24LCxx unconnected(KhwMC24LCxx::MC24LC64, 0);
    // With no host connection the write throws at once, before any transfer is returned.
    EXPECT_THROW(unconnected.write(counting(0, 1)), KxBase);
}

TEST(KhwMC24LCxx, ProbeFindsEverySizeAndLeavesTheImageAsItWas)
{
    const struct
    {
        uint32_t size, page;
        const char* name;
        KhwMC24LCxx::eType type;
    } parts[] = {
        {4096, 32, "MC24LC32", KhwMC24LCxx::MC24LC32},   {8192, 32, "MC24LC64", KhwMC24LCxx::MC24LC64},
        {16384, 64, "MC24LC128", KhwMC24LCxx::MC24LC128}, {32768, 64, "MC24LC256", KhwMC24LCxx::MC24LC256},
        {65536, 128, "MC24LC512", KhwMC24LCxx::MC24LC512},
    };
    // Fixed seed so each run probes the same images.
    std::mt19937 random(7);
    for (const auto& p : parts) {
        SCOPED_TRACE(p.name);
        Bench b;
        sim::Eeprom24LC chip(p.size, p.page);
        Bytes image(p.size);
        for (uint8_t& byte : image)
            byte = static_cast<uint8_t>(random());
        image[0] = 0xC2; // a boot image
        chip.setImage(image);
        b.bus.attach(0, 0x51, chip);
        // Only UNKNOWN_DUALB is probed, here at 0x51 from select 1.
        KhwMC24LCxx eeprom(KhwMC24LCxx::UNKNOWN_DUALB, 1);
        b.host.connectI2cDevice(eeprom, 0, 0);

        KuTestLogCapture log;
        eeprom.probeMemorySize();
        EXPECT_EQ(eeprom.getType(), p.type);
        EXPECT_EQ(eeprom.getSize(), p.size);
        EXPECT_EQ(eeprom.getPageSize(), p.page);
        EXPECT_TRUE(contains(log.lines, std::string("I KhwMC24LCxx::probeMemorySize detected ") + p.name));
        // Every byte the probe touched is back as it was.
        EXPECT_TRUE(chip.getImage() == image);
        // The read-back at 0 carries the type index of the real size.
        const Log sent = b.bus.getLogText();
        char readBack[64];
        // Formatted as the bus log prints it, in two lowercase hex digits.
        std::snprintf(readBack, sizeof readBack, "read p0 51 f0f s0 [%02x]", unsigned(p.type));
        EXPECT_TRUE(contains(sent, readBack)) << readBack;
    }
}

TEST(KhwMC24LCxx, ProbeLeavesOtherTypesAlone)
{
    Bench b;
    sim::Eeprom24LC chip(8192, 32);
    b.bus.attach(0, 0x50, chip);
    KhwMC24LCxx eeprom(KhwMC24LCxx::UNKNOWN, 0);
    b.host.connectI2cDevice(eeprom, 0, 0);
    // A probe of UNKNOWN leaves the type and the bus untouched.
    eeprom.probeMemorySize();
    EXPECT_EQ(eeprom.getType(), KhwMC24LCxx::UNKNOWN);
    EXPECT_TRUE(b.bus.getLog().empty());
}

TEST(KhwMC24LCxx, ProbeOfAPartThatKeepsNothingFailsAndRestoresAll)
{
    Bench b;
    WriteProtectedChip chip;
    chip.cells()[0] = 0xC2;
    b.bus.attach(0, 0x51, chip);
    KhwMC24LCxx eeprom(KhwMC24LCxx::UNKNOWN_DUALB, 1);
    b.host.connectI2cDevice(eeprom, 0, 0);
    KuTestLogCapture log;
    eeprom.probeMemorySize();
    // The type stays unchanged and the failure is logged as an error.
    EXPECT_EQ(eeprom.getType(), KhwMC24LCxx::UNKNOWN_DUALB);
    EXPECT_TRUE(contains(log.lines, "E KhwMC24LCxx::probeMemorySize detection failed"));
    // The size stays 65537: every saved byte goes back (65536 reaches 0), byte 0 last.
    const Log sent = b.bus.getLogText();
    // Needs at least the nine restore writes before slicing the end of the log.
    ASSERT_GE(sent.size(), 9u);
    EXPECT_EQ(Log(sent.end() - 9, sent.end()),
              (Log{"write p0 51 f0f s0 [c2]", "write p0 51 f0f s8000 [00]", "write p0 51 f0f s4000 [00]",
                   "write p0 51 f0f s2000 [00]", "write p0 51 f0f s1000 [00]", "write p0 51 f0f s800 [00]",
                   "write p0 51 f0f s400 [00]", "write p0 51 f0f s200 [00]", "write p0 51 f0f s0 [c2]"}));
}

TEST(KhwMC24LCxx, AFailedSaveWritesNothing)
{
    // The save reads are operations 1 to 9 (no probe or port select for a single candidate).
    for (uint32_t failing = 1; failing <= 9; ++failing) {
        SCOPED_TRACE(failing);
        Bench b;
        sim::Eeprom24LC chip(8192, 32);
        Bytes image(8192, 0x5A);
        image[0] = 0xC2;
        chip.setImage(image);
        b.bus.attach(0, 0x51, chip);
        KhwMC24LCxx eeprom(KhwMC24LCxx::UNKNOWN_DUALB, 1);
        b.host.connectI2cDevice(eeprom, 0, 0);
        b.io.failOperation(b.io.getOperationCount() + failing, 1);

        KuTestLogCapture log;
        eeprom.probeMemorySize();
        // Each case logs exactly one warning, carrying the I/O error's own text, and the chip sees
        // no write, so its image and the driver's type stay as they were.
        ASSERT_EQ(log.lines.size(), 1u);
        const std::string prefix = "W KhwMC24LCxx::probeMemorySize ignored expcetion: ";
        EXPECT_EQ(log.lines[0].rfind(prefix, 0), 0u) << log.lines[0];
        EXPECT_NE(log.lines[0].find("::ioError"), std::string::npos) << log.lines[0]; // the error's own text
        EXPECT_EQ(chip.getWriteCount(), 0u);
        EXPECT_TRUE(chip.getImage() == image);
        EXPECT_EQ(eeprom.getType(), KhwMC24LCxx::UNKNOWN_DUALB);
    }
}
