// The simulated 8-bit register chip on the bus: consecutive registers, scripted read-only
// registers, the HV71x1 and SAA7111A presets, and the refusal of wrong addressing.
#include "sim/byteregchip.h"

#include "sim/i2cbus.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Passed as the mode of every transfer to this chip; any other mode is refused and counted, as the
// 0x09 write below shows through getModeErrors.
constexpr uint8_t kOneByteSubaddress = 0x03; // I2C transfer, one subaddress byte

} // namespace

TEST(ByteRegChip, WritesAndReadsConsecutiveRegisters)
{
    sim::I2cBus bus;
    sim::ByteRegChip chip;
    bus.attach(0, 0x11, chip);
    // Three bytes from 0xFE land at 0xFE, 0xFF and 0x00, so the register address counts modulo 256
    // and 0x00 ends up holding 0x56.
    ASSERT_TRUE(bus.write(0, 0x11, kOneByteSubaddress, 0xFE, {0x12, 0x34, 0x56})); // wraps to 0x00
    EXPECT_EQ(chip.getRegister(0xFE), 0x12);
    EXPECT_EQ(chip.getRegister(0x00), 0x56);
    std::vector<uint8_t> bytes(2);
    // Reading two from 0xFF runs across the same wrap, returning 0xFF's and 0x00's values; reads
    // and writes are counted per register, so 0x00 shows one read and 0xFF one write.
    ASSERT_TRUE(bus.read(0, 0x11, kOneByteSubaddress, 0xFF, bytes));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x34, 0x56}));
    EXPECT_EQ(chip.getWrites(0xFF), (std::vector<uint8_t>{0x34}));
    EXPECT_EQ(chip.getReadCount(0x00), 1u);

    // A write with no data bytes is a format error rather than a mode error and changes no
    // register.
    EXPECT_FALSE(bus.write(0, 0x11, kOneByteSubaddress, 0x10, {}));
    EXPECT_EQ(chip.getFormatErrors(), 1u);
    EXPECT_FALSE(bus.write(0, 0x11, 0x09, 0x10, {0x01})); // two subaddress bytes
    EXPECT_EQ(chip.getModeErrors(), 1u);
    // Neither refused write reached register 0x10, which keeps its reset value.
    EXPECT_EQ(chip.getRegister(0x10), 0);
}

TEST(ByteRegChip, Presets)
{
    struct Case
    {
        sim::ByteRegChip chip;
        std::vector<uint8_t> window;
    };
    // Each preset is built with the levels {7, 8}, which it must answer at 0x57 and 0x58, next to
    // its fixed bytes at 0x10 through 0x17.
    Case cases[] = {
        {sim::ByteRegChip::hv7131({7, 8}), {0x00, 0x03, 0x00, 0x03, 0x01, 0xE2, 0x02, 0x81}},
        {sim::ByteRegChip::hv7141({7, 8}), {0x00, 0x05, 0x00, 0x05, 0x02, 0x5A, 0x03, 0x22}},
    };
    for (Case& c : cases) {
        sim::I2cBus bus;
        bus.attach(0, sim::ByteRegChip::HV71X1_ADDRESS, c.chip);
        std::vector<uint8_t> window(8), levels(2);
        ASSERT_TRUE(bus.read(0, sim::ByteRegChip::HV71X1_ADDRESS, kOneByteSubaddress, 0x10, window));
        ASSERT_TRUE(bus.read(0, sim::ByteRegChip::HV71X1_ADDRESS, kOneByteSubaddress, 0x57, levels));
        EXPECT_EQ(window, c.window);
        EXPECT_EQ(levels, (std::vector<uint8_t>{7, 8}));
    }

    // The decoder: version nibble, status script (the last value repeats), scripted registers
    // ignore writes.
    sim::I2cBus bus;
    // The 2 appears as the upper nibble of register 0x00: it reads 0x20 even after 0x00 was
    // written there.
    sim::ByteRegChip decoder = sim::ByteRegChip::saa7111a(2, {0x41, 0x41, 0x21});
    bus.attach(0, sim::ByteRegChip::SAA7111A_ADDRESS, decoder);
    std::vector<uint8_t> one(1);
    ASSERT_TRUE(bus.write(0, sim::ByteRegChip::SAA7111A_ADDRESS, kOneByteSubaddress, 0x00, {0x00}));
    ASSERT_TRUE(bus.read(0, sim::ByteRegChip::SAA7111A_ADDRESS, kOneByteSubaddress, 0x00, one));
    EXPECT_EQ(one[0], 0x20);
    std::vector<uint8_t> statuses;
    // Four reads of 0x1F against a three-value script give 0x41, 0x41, 0x21 and 0x21 again.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(bus.read(0, sim::ByteRegChip::SAA7111A_ADDRESS, kOneByteSubaddress, 0x1F, one));
        statuses.push_back(one[0]);
    }
    EXPECT_EQ(statuses, (std::vector<uint8_t>{0x41, 0x41, 0x21, 0x21}));
    // reset() rewinds the status script, so the next read of 0x1F starts over at 0x41.
    decoder.reset();
    ASSERT_TRUE(bus.read(0, sim::ByteRegChip::SAA7111A_ADDRESS, kOneByteSubaddress, 0x1F, one));
    EXPECT_EQ(one[0], 0x41);
}
