/*
 * Tests of the simulated 24LC EEPROM, alone and on the I2C bus. They cover its erased start,
 * addresses taken modulo its size, and page writes that wrap inside their page. They also cover
 * the sizes it refuses, its subaddress modes and busy cycle, and image files. The last tests cover
 * the write handler, which sees the whole memory after each accepted write and can refuse a write
 * with a reason.
 */
#include "foundation/core/kxbase.h"
#include "platform/tests/testsupport.h"
#include "sim/eeprom24lc.h"
#include "sim/i2cbus.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

TEST(SimEeprom24LC, ErasedAliasedAndRollingOver)
{
    // Constructor arguments are the size in bytes and the page size; every byte starts erased at
    // 0xFF.
    sim::Eeprom24LC chip(8192, 32);
    EXPECT_EQ(chip.getImage(), Bytes(8192, 0xFF));
    ASSERT_TRUE(chip.write(8192 + 5, {0x11}));      // aliases onto 5
    ASSERT_TRUE(chip.write(65535, {0x22}));         // 65535 mod 8192 = 8191
    Bytes got(3, 0);
    // A read that passes the last byte continues at address 0, so the three bytes come from 8191,
    // 0 and 1.
    ASSERT_TRUE(chip.read(8191, got));              // rolls over to 0
    EXPECT_EQ(got, (Bytes{0x22, 0xFF, 0xFF}));
    ASSERT_TRUE(chip.read(5, got));
    EXPECT_EQ(got[0], 0x11);
}

TEST(SimEeprom24LC, APageWriteWrapsInsideItsPage)
{
    sim::Eeprom24LC chip(4096, 16);
    Bytes data(6);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(0xA0 + i);
    ASSERT_TRUE(chip.write(30, data)); // page 16..31: 30, 31, then 16, 17, 18, 19
    const Bytes& m = chip.getImage();
    EXPECT_EQ(m[30], 0xA0);
    EXPECT_EQ(m[31], 0xA1);
    EXPECT_EQ((Bytes(m.begin() + 16, m.begin() + 20)), (Bytes{0xA2, 0xA3, 0xA4, 0xA5}));
    EXPECT_EQ(m[32], 0xFF); // the next page is untouched
    // One six-byte write counts once and wears only page index 1, which holds 16 to 31;
    // resetCounters clears the write count, the byte count and the wear.
    EXPECT_EQ(chip.getWriteCount(), 1u);
    EXPECT_EQ(chip.getBytesWritten(), 6u);
    EXPECT_EQ(chip.getPageWear()[1], 1u);
    EXPECT_EQ(chip.getPageWear()[2], 0u);
    chip.resetCounters();
    EXPECT_EQ(chip.getWriteCount(), 0u);
    EXPECT_EQ(chip.getPageWear()[1], 0u);
}

TEST(SimEeprom24LC, RefusesSizesItCannotBe)
{
    const struct
    {
        uint32_t size, page;
    } bad[] = {{2048, 16}, {131072, 128}, {8000, 32}, {8192, 0}, {8192, 24}, {4096, 8192}};
    for (const auto& c : bad)
        EXPECT_THROW(sim::Eeprom24LC(c.size, c.page), std::invalid_argument) << c.size << " " << c.page;
    EXPECT_NO_THROW(sim::Eeprom24LC(65536, 128));
}

TEST(SimEeprom24LC, OnTheBusTwoSubaddressBytesAndTheWriteCycle)
{
    sim::I2cBus bus;
    sim::Eeprom24LC chip(65536, 128);
    bus.attach(0, 0x51, chip);
    // One subaddress byte is not this part's mode.
    EXPECT_FALSE(bus.write(0, 0x51, 0x07, 0, {1}));
    EXPECT_EQ(chip.getModeErrors(), 1u);
    // 65536 reaches byte 0 through the 16-bit subaddress.
    EXPECT_TRUE(bus.write(0, 0x51, 0x0F, 65536, {0x42}));
    EXPECT_EQ(chip.getImage()[0], 0x42);

    // The part stays busy for three cycles after the next write; the refusal count at the end
    // shows three accesses were turned away in that time.
    chip.setBusyCycles(3);
    EXPECT_TRUE(bus.write(0, 0x51, 0x0F, 1, {0x43}));
    // Without acknowledge polling the access during the write cycle fails...
    Bytes got(1, 0);
    EXPECT_FALSE(bus.read(0, 0x51, 0x0B, 1, got));
    // ...with polling it waits out the cycle.
    EXPECT_TRUE(bus.read(0, 0x51, 0x0F, 1, got));
    EXPECT_EQ(got[0], 0x43);
    EXPECT_EQ(chip.getBusyRefusals(), 3u);

    // A dead part refuses the write, and byte 2 stays erased.
    chip.setDead(true);
    EXPECT_FALSE(bus.write(0, 0x51, 0x0F, 2, {0x44}));
    EXPECT_EQ(chip.getImage()[2], 0xFF);
}

TEST(SimEeprom24LC, ImageFiles)
{
    zeltest::TempDir dir;
    sim::Eeprom24LC chip(4096, 32);
    Bytes image(100);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 7);
    chip.setImage(image);
    const std::string path = dir / "eeprom.bin";
    chip.saveImage(path);

    sim::Eeprom24LC other(4096, 32);
    // Loading the 100 saved bytes plus the erased rest reproduces the image; byte 100 was never
    // set and is still 0xFF.
    other.loadImage(path);
    EXPECT_EQ(other.getImage(), chip.getImage());
    EXPECT_EQ(other.getImage()[100], 0xFF);

    sim::Eeprom24LC small(4096, 32);
    sim::Eeprom24LC big(8192, 32);
    big.saveImage(dir / "big.bin");
    // An image larger than the part and a missing file both raise KxFileError; setImage with one
    // byte too many raises std::invalid_argument instead.
    EXPECT_THROW(small.loadImage(dir / "big.bin"), KxFileError);
    EXPECT_THROW(small.loadImage(dir / "missing.bin"), KxFileError);
    EXPECT_THROW(small.setImage(Bytes(4097, 0)), std::invalid_argument);
}


TEST(SimEeprom24LC, TheWriteHandlerSeesTheMemoryAfterEveryWriteTaken)
{
    sim::I2cBus bus;
    sim::Eeprom24LC chip(4096, 32);
    bus.attach(0, 0x51, chip);
    std::vector<Bytes> seen;
    // An empty string returned by the handler means the memory was kept and the write is
    // acknowledged.
    chip.setWriteHandler([&seen](const Bytes& image) {
        seen.push_back(image);
        return std::string();
    });
    ASSERT_TRUE(bus.write(0, 0x51, 0x0F, 2, {0x10, 0x20}));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], chip.getImage());
    EXPECT_EQ(seen[0][2], 0x10);
    EXPECT_EQ(seen[0][3], 0x20);
    Bytes read(1);
    ASSERT_TRUE(bus.read(0, 0x51, 0x0F, 2, read));
    chip.setDead(true);
    EXPECT_FALSE(bus.write(0, 0x51, 0x0F, 2, {0x44}));
    EXPECT_EQ(seen.size(), 1u) << "neither a read nor a refused write is a change";
}

// A write whose memory the handler cannot keep is not acknowledged, as a part that cannot write:
// the memory stays as it was (the bytes of the page that the write wrapped round too), the write is
// not counted, and the next write that is kept goes through.
TEST(SimEeprom24LC, AWriteTheHandlerCannotKeepIsRefusedAndLeavesTheMemory)
{
    sim::I2cBus bus;
    sim::Eeprom24LC chip(4096, 32);
    bus.attach(0, 0x51, chip);
    bool keep = true;
    Bytes kept;
    chip.setWriteHandler([&](const Bytes& image) {
        if (keep)
            kept = image;
        return keep ? std::string() : std::string("the disk is full");
    });
    // In the 32-byte page 32 to 63, six bytes from 60 fill 60 to 63 with 1 to 4 and wrap to put 5
    // and 6 at 32 and 33.
    ASSERT_TRUE(bus.write(0, 0x51, 0x0F, 60, {1, 2, 3, 4, 5, 6}));
    const Bytes before = chip.getImage();
    EXPECT_EQ(kept, before);
    keep = false;
    // (from the page's end round to its start)
    std::string why;
    // Six bytes from 62 would cover 62, 63 and 32 to 35; because the handler refuses, none of them
    // change and the counters stay at the first write.
    EXPECT_FALSE(bus.write(0, 0x51, 0x0F, 62, {9, 9, 9, 9, 9, 9}, &why));
    EXPECT_EQ(why, "the disk is full") << "the handler's words are the chip's refusal";
    EXPECT_EQ(chip.getImage(), before);
    EXPECT_EQ(chip.getWriteCount(), 1u);
    EXPECT_EQ(chip.getBytesWritten(), 6u);
    Bytes read(6);
    ASSERT_TRUE(bus.read(0, 0x51, 0x0F, 60, read));
    // A read does not wrap inside the page: it runs on to 64 and 65, which are still erased.
    EXPECT_EQ(read, (Bytes{1, 2, 3, 4, 0xFF, 0xFF}));
    keep = true;
    ASSERT_TRUE(bus.write(0, 0x51, 0x0F, 62, {7}));
    // refusal() holds the handler's last reason until a write is accepted.
    EXPECT_EQ(chip.refusal(), "") << "a write taken leaves no refusal";
    EXPECT_EQ(chip.getImage()[62], 7);
    chip.setDead(true);
    // The string is set in advance to show that a dead part clears it rather than leaving it
    // untouched.
    why = "earlier";
    EXPECT_FALSE(bus.write(0, 0x51, 0x0F, 62, {8}, &why));
    EXPECT_EQ(why, "") << "a part that is gone says no words";
    // The handler has seen every accepted change, so its last copy matches the memory.
    EXPECT_EQ(kept, chip.getImage());
}

TEST(SimEeprom24LC, AnImageFileThatCannotBeWrittenNamesTheReason)
{
    zeltest::TempDir dir;
    sim::Eeprom24LC chip(4096, 32);
    try {
        // The parent folder does not exist, so the save fails, and the error text carries the
        // system's reason.
        chip.saveImage(dir / "missing/eeprom.bin");
        FAIL() << "no error";
    } catch (const KxFileError& e) {
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
    }
}
