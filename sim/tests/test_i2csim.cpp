/*
 * Tests the I2C side of the simulation. One test checks how transport flags choose a subaddress
 * mode, another how the bus logs operations and refuses absent chips. The CY22393 clock chip tests
 * cover decoding of PLLs and outputs and refusal of writes to locked items. The FPGA control
 * memory tests cover how it routes a switch and decodes an MT9M413 sensor block. Each test builds
 * its own objects, so none shares state with another.
 */
#include "sim/fpgacontrolmemory.h"
#include "sim/i2cbus.h"
#include "sim/i2ccy22393.h"
#include "sim/i2cdacs.h"
#include "sim/i2cmemorychip.h"
#include "sim/simiomanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

using Log = std::vector<std::string>;

// By these cases bit 4 selects no subaddress, bit 3 with bit 0 selects two bytes, and bits 0 and 1
// together select one byte. Bit 0 or bit 1 alone, or no flags, is invalid.
TEST(SimI2cBus, FlagsSelectTheSubaddressMode)
{
    const struct
    {
        uint8_t flags;
        sim::I2cChip::eSubaddressMode mode;
    } cases[] = {
        {0x03, sim::I2cChip::SUB_ONE_BYTE}, {0x07, sim::I2cChip::SUB_ONE_BYTE}, {0x0F, sim::I2cChip::SUB_TWO_BYTES},
        {0x09, sim::I2cChip::SUB_TWO_BYTES}, {0x11, sim::I2cChip::SUB_NONE}, {0x1B, sim::I2cChip::SUB_NONE},
        {0x02, sim::I2cChip::SUB_INVALID}, {0x01, sim::I2cChip::SUB_INVALID}, {0x00, sim::I2cChip::SUB_INVALID},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sim::subaddressModeOf(c.flags), c.mode) << int(c.flags);
}

TEST(SimI2cBus, SubaddressesAreCutTo16BitsAndAbsentChipsNak)
{
    sim::I2cBus bus;
    sim::I2cMemoryChip eeprom(sim::I2cChip::SUB_TWO_BYTES, 0x10000);
    bus.attach(0, 0x50, eeprom);
    // The subaddress 0x10000 keeps only its low 16 bits and lands in cell 0, as the log's s0
    // shows.
    EXPECT_TRUE(bus.write(0, 0x50, 0x0F, 0x10000, {0xAB}));
    EXPECT_EQ(eeprom.cells()[0], 0xAB);
    std::vector<uint8_t> got(1, 0x55);
    // No chip is on port 1, so the read fails, logs a nak and leaves the buffer at 0x55.
    EXPECT_FALSE(bus.read(1, 0x50, 0x0F, 0, got));
    EXPECT_EQ(got[0], 0x55);
    EXPECT_FALSE(bus.probe(0, 0x51, 0x0F));
    EXPECT_EQ(bus.getLogText(), (Log{"write p0 50 f0f s0 [ab]", "read p1 50 f0f s0 [] nak", "probe p0 51 f0f nak"}));
}

TEST(SimCy22393, DecodesRegistersIndependently)
{
    sim::Cy22393 chip(48e6);
    // PLL2: Qreg 0 (Q 2), PB 2 with PO 0 (P 10), enabled: 240 MHz.
    chip.setReg(0x11, 0x00);
    chip.setReg(0x12, 0x02);
    chip.setReg(0x13, 0x40);
    // CLKB from PLL2 (code 4: bit 7 clear, 0x0E bits 3-2 = 2), divider 6.
    chip.setReg(0x0A, 0x06);
    chip.setReg(0x0E, 0x08);
    // CLKC from the reference, divider 4; XBUF on.
    chip.setReg(0x0C, 0x04);
    chip.setReg(0x0F, 0x04);
    // PLL2 (index 1) runs at 48 MHz x 10 / 2 = 240 MHz, which divided by 6 gives CLKB's 40 MHz.
    // CLKC is 48 MHz / 4 = 12 MHz. PLL1 and CLKA are unset and read 0. Index 5 is XBUF, which
    // passes the reference.
    EXPECT_DOUBLE_EQ(chip.pll(1), 240e6);
    EXPECT_EQ(chip.pll(0), 0.0);
    EXPECT_DOUBLE_EQ(chip.clock(1), 40e6);
    EXPECT_DOUBLE_EQ(chip.clock(2), 12e6);
    EXPECT_EQ(chip.clock(0), 0.0);
    EXPECT_DOUBLE_EQ(chip.clock(5), 48e6);
    // PB bits 9-8 and PO: PB 0x129, PO 1 gives P 601.
    chip.setReg(0x14, 0x00);
    chip.setReg(0x15, 0x29);
    chip.setReg(0x16, 0x45);
    // Both P values fit P = 2 x (PB + 3) + PO: 2 x (2 + 3) + 0 = 10 and 2 x (297 + 3) + 1 = 601,
    // with Q = 2 from Qreg 0.
    EXPECT_DOUBLE_EQ(chip.pll(2), 48e6 * 601 / 2);
}

TEST(SimCy22393, RefusesWritesThatTouchLockedItems)
{
    sim::Cy22393 chip(48e6);
    // Register 0x0E starts at 0x01. Locking output 0 protects its divider at 0x08 and its source
    // bits in 0x0E; locking PLL 1 protects PLL2's registers.
    chip.setReg(0x0E, 0x01);
    chip.lockOutput(0);
    chip.lockPll(1);
    const struct
    {
        uint32_t sub;
        std::vector<uint8_t> bytes;
        bool accepted;
    } cases[] = {
        {0x08, {0x00}, false},       // output A's divider
        {0x07, {0x00, 0x00}, false}, // reaches 0x08
        {0x0E, {0x00}, false},       // A's source bits change
        {0x0E, {0x0D}, true},        // A's bits kept
        {0x12, {0x02}, false},       // PLL2
        {0x14, {0x01, 0x02, 0x40}, true},
        {0x57, {0x00, 0x00}, false}, // past the last register
    };
    // Five writes are refused, yet only four count as lock violations. A refused write changes
    // nothing, so 0x0E ends at 0x0D from the one accepted write to it.
    uint32_t refused = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sub);
        EXPECT_EQ(chip.write(c.sub, c.bytes), c.accepted);
        refused += c.accepted ? 0 : 1;
    }
    EXPECT_EQ(chip.getLockViolations(), refused - 1); // the out-of-range write is no lock violation
    EXPECT_EQ(chip.reg(0x0E), 0x0D);
}

TEST(SimFpgaControlMemory, SwitchRoutesToTheOnlyBranchSelected)
{
    sim::SimIoManager io;
    // 204 bytes hold two-byte registers; image[2 * r] is the first byte of register r, and 0x40
    // sets its bit 6.
    sim::FpgaControlMemory memory(io, 204);
    const struct
    {
        std::vector<uint32_t> set; // registers with bit 6
        int32_t branch;
    } cases[] = {{{}, -1}, {{9}, 0}, {{19}, 1}, {{29}, 2}, {{39}, 3}, {{19, 39}, -1}};
    for (const auto& c : cases) {
        KuDataBuffer<unsigned char> image(204, static_cast<unsigned char>(0));
        for (uint32_t r : c.set)
            image[2 * r] = 0x40;
        // checkPending brings out the transfer's result and throws when it failed.
        memory.write(image, 0).checkPending();
        EXPECT_EQ(memory.routedBranch(), c.branch);
    }
    // Beyond the memory: the transfer fails, nothing is written.
    EXPECT_THROW(memory.write(KuDataBuffer<unsigned char>(2, static_cast<unsigned char>(1)), 203).checkPending(),
                 KxBase);
    EXPECT_EQ(memory.image()[203], 0);
}

TEST(SimFpgaControlMemory, KeepsWrittenBytesAndDecodesTheSensorBlock)
{
    sim::SimIoManager io;
    sim::FpgaControlMemory memory(io, 32);
    KuDataBuffer<unsigned char> block(14, static_cast<unsigned char>(0));
    // The row fields are little-endian 16-bit words at offsets 4, 6, 10 and 12: 0x0010 = 16,
    // 0x0073 = 115, 0x05EB = 1515 and 0x09D3 = 2515.
    const uint8_t bytes[14] = {0, 1, 1, 1, 0x10, 0x00, 0x73, 0x00, 0, 0x7F, 0xEB, 0x05, 0xD3, 0x09};
    std::copy(bytes, bytes + 14, block.getPtr());
    memory.write(block, 16).checkPending();
    // Each write is logged with its address and bytes, so the block can be decoded from the logged
    // copy at offset 0.
    ASSERT_EQ(memory.getWrites().size(), 1u);
    EXPECT_EQ(memory.getWrites()[0].address, 16u);
    const sim::Mt9m413Block b = sim::decodeMt9m413Block(memory.getWrites()[0].bytes, 0);
    EXPECT_EQ(b.run, 1);
    EXPECT_EQ(b.darkOffset, 1);
    EXPECT_EQ(b.firstRow, 16);
    EXPECT_EQ(b.lastRow, 115);
    EXPECT_EQ(b.exposureRows, 1515);
    EXPECT_EQ(b.frameRows, 2515);
    EXPECT_EQ(b.constants, (std::array<uint8_t, 4>{0, 1, 0, 0x7F}));
    // Beyond the image: zeros.
    EXPECT_EQ(sim::decodeMt9m413Block(memory.image(), 24).frameRows, 0);
    // clearLog empties both the write list and the log.
    memory.clearLog();
    EXPECT_TRUE(memory.getWrites().empty());
    EXPECT_TRUE(memory.getLog().empty());
}
