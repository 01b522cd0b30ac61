// The simulated 16-bit register chip on the bus: byte order, consecutive registers, read-only
// scripted registers, reset values, and the refusal of wrong addressing.
#include "sim/wordregchip.h"

#include "sim/i2cbus.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Every transfer in these tests uses this flags value. The refusal test shows that dropping bit 0,
// as in 0x02, is not acknowledged.
constexpr uint8_t kOneByteSubaddress = 0x03; // I2C transfer, one subaddress byte

} // namespace

TEST(WordRegChip, WritesAndReadsMostSignificantByteFirst)
{
    sim::I2cBus bus;
    sim::WordRegChip chip;
    bus.attach(2, 0x48, chip);
    // The first data byte becomes the high byte, so 0x12, 0x34 stores 0x1234 in register 0x35.
    ASSERT_TRUE(bus.write(2, 0x48, kOneByteSubaddress, 0x35, {0x12, 0x34}));
    EXPECT_EQ(chip.getRegister(0x35), 0x1234);
    // Two registers in one write, wrapping from 0xFF to 0x00.
    ASSERT_TRUE(bus.write(2, 0x48, kOneByteSubaddress, 0xFF, {0xAB, 0xCD, 0x00, 0x07}));
    EXPECT_EQ(chip.getRegister(0xFF), 0xABCD);
    EXPECT_EQ(chip.getRegister(0x00), 0x0007);
    // Four bytes from 0x35 cover registers 0x35 and 0x36. 0x36 was never written and reads as 0.
    std::vector<uint8_t> bytes(4);
    ASSERT_TRUE(bus.read(2, 0x48, kOneByteSubaddress, 0x35, bytes));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x12, 0x34, 0x00, 0x00}));
    // getWrites keeps each value written to a register, in order. 0x35 got one.
    EXPECT_EQ(chip.getWrites(0x35), (std::vector<uint16_t>{0x1234}));
    // The read above touched 0x36 once, as the second register of its four bytes.
    EXPECT_EQ(chip.getReadCount(0x36), 1u);
}

TEST(WordRegChip, RefusesWrongAddressingAndHalfRegisters)
{
    sim::I2cBus bus;
    sim::WordRegChip chip;
    bus.attach(0, 0x48, chip);
    // Two subaddress bytes, no subaddress, no I2C flag: not acknowledged, counted.
    for (const uint8_t flags : {uint8_t(0x09), uint8_t(0x11), uint8_t(0x02)})
        EXPECT_FALSE(bus.write(0, 0x48, flags, 0x10, {0x00, 0x01})) << int(flags);
    // Each refused flags value adds one mode error, and none of them stores data.
    EXPECT_EQ(chip.getModeErrors(), 3u);
    EXPECT_EQ(chip.getRegister(0x10), 0);
    // One byte is half a register, so the write is not acknowledged and counts as a format error
    // instead.
    EXPECT_FALSE(bus.write(0, 0x48, kOneByteSubaddress, 0x10, {0x01}));
    EXPECT_EQ(chip.getFormatErrors(), 1u);
    EXPECT_EQ(chip.getRegister(0x10), 0);
}

TEST(WordRegChip, ScriptedRegistersAreReadOnly)
{
    sim::I2cBus bus;
    sim::WordRegChip chip;
    bus.attach(0, 0x48, chip);
    // Reads of 0xBA return the scripted values in turn, and the last one repeats once they run
    // out: 16, 40, 40.
    chip.script(0xBA, {16, 40});
    std::vector<uint8_t> bytes(2);
    for (const uint16_t expected : {16, 40, 40}) {
        ASSERT_TRUE(bus.read(0, 0x48, kOneByteSubaddress, 0xBA, bytes));
        // Reassembles the word, most significant byte first.
        EXPECT_EQ(bytes[0] << 8 | bytes[1], expected);
    }
    // A write to a scripted register is acknowledged and recorded, but the next read still gives
    // the script's value, 40.
    EXPECT_TRUE(bus.write(0, 0x48, kOneByteSubaddress, 0xBA, {0x00, 0x63}));
    ASSERT_TRUE(bus.read(0, 0x48, kOneByteSubaddress, 0xBA, bytes));
    EXPECT_EQ(bytes[1], 40);
    EXPECT_EQ(chip.getWrites(0xBA), (std::vector<uint16_t>{0x63}));
    chip.reset(); // the script starts over
    ASSERT_TRUE(bus.read(0, 0x48, kOneByteSubaddress, 0xBA, bytes));
    EXPECT_EQ(bytes[1], 16);
}

TEST(WordRegChip, SensorPresetAnswersItsVersion)
{
    for (const uint16_t version : {uint16_t(0x1311), uint16_t(0x1313), uint16_t(0x1324)}) {
        sim::I2cBus bus;
        // The gain script is {20} and the exposure script {300}, so the 0xBB read below gets 300.
        sim::WordRegChip chip = sim::WordRegChip::mt9v022(version, {20}, {300});
        bus.attach(0, sim::WordRegChip::MT9V022_ADDRESS, chip);
        std::vector<uint8_t> bytes(2);
        // 0x48 equals the preset's address, so the read reaches the chip attached above.
        ASSERT_TRUE(bus.read(0, 0x48, kOneByteSubaddress, 0x00, bytes));
        EXPECT_EQ(bytes[0] << 8 | bytes[1], version);
        ASSERT_TRUE(bus.read(0, 0x48, kOneByteSubaddress, 0xBB, bytes));
        EXPECT_EQ(bytes[0] << 8 | bytes[1], 300);
        // Register 0x0F's reset value differs only for version 0x1324.
        EXPECT_EQ(chip.getRegister(0x0F), version == 0x1324 ? 0x100 : 0x11);
        // The version cannot be overwritten; other registers return to their reset values.
        bus.write(0, 0x48, kOneByteSubaddress, 0x00, {0, 0});
        // Register 0x0B resets to 480, so the 9 written here is gone after reset.
        bus.write(0, 0x48, kOneByteSubaddress, 0x0B, {0, 9});
        chip.reset();
        ASSERT_TRUE(bus.read(0, 0x48, kOneByteSubaddress, 0x00, bytes));
        EXPECT_EQ(bytes[0] << 8 | bytes[1], version);
        EXPECT_EQ(chip.getRegister(0x0B), 480);
    }
}

TEST(WordRegChip, Mt9x001AndMt9v403PresetsAnswerTheirVersions)
{
    struct Case
    {
        sim::WordRegChip chip;
        uint8_t address;
        uint16_t version;
        uint8_t reg;       // a power-on value that tells the chips apart
        uint16_t powerOn;
    };
    // 0x1620 and 0x8431 are told apart by register 0x09. 0x1621 is checked at 0x05, whose power-on
    // value 142 it shares with 0x1620.
    Case cases[] = {
        {sim::WordRegChip::mt9x001(0x1620), sim::WordRegChip::MT9X001_ADDRESS, 0x1620, 0x09, 0x619},
        {sim::WordRegChip::mt9x001(0x1621), sim::WordRegChip::MT9X001_ADDRESS, 0x1621, 0x05, 142},
        {sim::WordRegChip::mt9x001(0x8431), sim::WordRegChip::MT9X001_ADDRESS, 0x8431, 0x09, 0x419},
        {sim::WordRegChip::mt9v403(0x0403), sim::WordRegChip::MT9V403_ADDRESS, 0x0403, 0x09, 502},
    };
    EXPECT_EQ(sim::WordRegChip::MT9X001_ADDRESS, 0x5D);
    EXPECT_EQ(sim::WordRegChip::MT9V403_ADDRESS, 0x5C);
    for (Case& c : cases) {
        // Labels any failure in this iteration with the version under test.
        SCOPED_TRACE(c.version);
        sim::I2cBus bus;
        bus.attach(0, c.address, c.chip);
        std::vector<uint8_t> bytes(2);
        ASSERT_TRUE(bus.read(0, c.address, kOneByteSubaddress, 0x00, bytes));
        EXPECT_EQ(bytes[0] << 8 | bytes[1], c.version);
        EXPECT_EQ(c.chip.getRegister(c.reg), c.powerOn);
        // Whether this write is acknowledged is not checked, only that the version still reads
        // back afterwards.
        bus.write(0, c.address, kOneByteSubaddress, 0x00, {0, 0});
        ASSERT_TRUE(bus.read(0, c.address, kOneByteSubaddress, 0x00, bytes));
        EXPECT_EQ(bytes[0] << 8 | bytes[1], c.version);
    }
}
