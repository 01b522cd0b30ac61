/*
 * Runs the KhwCY22393 driver against a simulated clock chip on a simulated I2C bus, and checks
 * both the writes it sends and the clocks the chip then produces. Each test builds a Bench,
 * connects the driver, and calls setters. Each setter's returned KhwTransfer is either completed
 * with checkPending or expected to be empty because nothing needs sending. Bus traffic is compared
 * as log text giving port, address, the subaddress after s and the bytes written from there, so
 * the order of writes is tested too. Locks are set on both driver and chip before connecting.
 */
#include "foundation/log/tests/kutestlogcapture.h"
#include "hardware/khwcy22393.h"
#include "sim/i2ccy22393.h"
#include "sim/simi2chost.h"
#include "sim/simiomanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

using Log = std::vector<std::string>;

namespace {

// Shared rig: the chip, fed a 48 MHz reference, is attached on port 0 at the given address. The
// constructor body runs after every member is built, so chip already exists when it is attached.
struct Bench
{
    explicit Bench(uint8_t address = 0x69) { bus.attach(0, address, chip); }
    sim::SimIoManager io;
    sim::I2cBus bus;
    sim::SimI2cHost host{io, bus};
    sim::Cy22393 chip{48e6};
    KhwCY22393 clock;

    // Clearing the log after connecting leaves only the traffic caused by each test's own calls.
    void connect()
    {
        host.connectI2cDevice(clock, 0, 0);
        bus.clearLog();
    }
};

bool contains(const std::vector<std::string>& lines, const std::string& text)
{
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

} // namespace

// With the chip at 0x6A, the driver probes 0x69 first and gets a NAK, then finds the chip at 0x6A;
// every write that follows goes there.
TEST(KhwCY22393, ConnectWritesTheStoppedConfigurationInTwoNormalisedLists)
{
    Bench b(0x6A);
    b.host.connectI2cDevice(b.clock, 0, 0);
    const std::string w = "write p0 6a f03 ";
    EXPECT_EQ(b.bus.getLogText(),
              (Log{"select p0", "probe p0 69 f03 nak", "probe p0 6a f03",
                   // stop outputs, then PLL controls, then PLL2 and PLL3 (PLL1's shadow is zero)
                   w + "s8 [00 00 00 00 00 00]", w + "sf [50]", w + "s42 [00]", w + "s45 [00]", w + "s48 [00]",
                   w + "s4b [00]", w + "s4e [00]", w + "s51 [00]", w + "s54 [00]", w + "s57 [00]", w + "s13 [00]",
                   w + "s16 [00]", w + "s11 [00 00 00]", w + "s14 [00 00 00]",
                   // restore outputs A to D and 0x0E-0x0F
                   w + "s8 [00 00 00 00 00 00 00 50]"}));
    EXPECT_EQ(b.chip.getModeErrors(), 0u);

    // A driver built with argument 1 holds 0x58 in its 0x0F shadow, 0x08 more than the 0x50 the
    // default driver writes; no bus is needed to check a shadow.
    KhwCY22393 option(1);
    EXPECT_EQ(option.getShadow(0x0F), 0x58);
}

// Each case sets the driver's reference and asks PLL2 for the target. It then checks the chosen P
// and Q, the frequency reference × P / Q, and the bytes the chip received in 0x11 to 0x13.
TEST(KhwCY22393, PllDividerSearchAndEncoding)
{
    const struct
    {
        double reference, target;
        uint16_t P, Q;
        uint8_t qReg, pReg, control;
    } cases[] = {
        {48e6, 240e6, 10, 2, 0x00, 0x02, 0x40},    // exact at Q 2, pump 0
        {48e6, 100e6, 25, 12, 0x0A, 0x09, 0x44},   // exact only at Q 12; odd P
        {1e6, 300e6, 600, 2, 0x00, 0x29, 0x49},    // pump 1, PB bit 8
        {1e6, 350e6, 700, 2, 0x00, 0x5B, 0x51},    // pump 2
        {1e6, 500e6, 1000, 2, 0x00, 0xF1, 0x59},   // pump 3
        {1e6, 700e6, 1400, 2, 0x00, 0xB9, 0x62},   // pump 4
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Bench b;
        // This chip, built with the case's reference, is attached at the bench's address, and the
        // register and PLL checks below read it rather than b.chip.
        sim::Cy22393 chip(c.reference);
        b.bus.attach(0, 0x69, chip);
        b.connect();
        b.clock.setPllFrequency(KhwCY22393::REFERENCE, c.reference).checkPending();
        b.clock.setPllFrequency(KhwCY22393::PLL2, c.target).checkPending();
        const KhwCY22393::tPll& pll = b.clock.getPll(KhwCY22393::PLL2);
        EXPECT_EQ(pll.P, c.P);
        EXPECT_EQ(pll.Q, c.Q);
        // Example: 48 MHz × 25 / 12 is exactly 100 MHz, so the exact double comparison holds.
        EXPECT_DOUBLE_EQ(pll.actual, c.reference * c.P / c.Q);
        EXPECT_TRUE(pll.enabled);
        EXPECT_EQ(chip.reg(0x11), c.qReg);
        EXPECT_EQ(chip.reg(0x12), c.pReg);
        EXPECT_EQ(chip.reg(0x13), c.control);
        // pll(1) is the frequency the simulated chip derives from the written registers, so it
        // matches the driver only if the encoding is right.
        EXPECT_DOUBLE_EQ(chip.pll(1), pll.actual);
    }
}

TEST(KhwCY22393, FindClockSettingTriesTheLargestDividerFirst)
{
    KhwCY22393 clock;
    clock.setPllFrequency(KhwCY22393::REFERENCE, 48e6);
    // 400/10, 360/9 and 240/6 MHz are all exact: the first divider tried wins.
    const KhwCY22393::ClockSetting s = clock.findClockSetting(40e6);
    EXPECT_EQ(s.divider, 10);
    EXPECT_DOUBLE_EQ(s.vcoFrequency, 400e6);
    EXPECT_DOUBLE_EQ(s.getOutputFrequency(), 40e6);
    // 27 MHz: divider 14 (378 MHz) is the largest allowed; 48 x 63 / 8 = 378 MHz is exact.
    const KhwCY22393::ClockSetting t = clock.findClockSetting(27e6);
    EXPECT_EQ(t.divider, 14);
    EXPECT_DOUBLE_EQ(t.getOutputFrequency(), 27e6);
}

TEST(KhwCY22393, FindClockSettingWithoutSolution)
{
    const struct
    {
        double reference, target;
    } cases[] = {
        {48e6, 0.0},
        {48e6, -40e6},
        {48e6, std::numeric_limits<double>::quiet_NaN()},
        {0.0, 40e6},
        {48e6, 500e6}, // above 400 MHz no divider is allowed; the search still ends
        {48e6, std::numeric_limits<double>::infinity()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        KhwCY22393 clock;
        clock.setPllFrequency(KhwCY22393::REFERENCE, c.reference);
        const KhwCY22393::ClockSetting s = clock.findClockSetting(c.target);
        EXPECT_EQ(s.divider, 0);
        EXPECT_EQ(s.vcoFrequency, 0.0);
        // With divider 0 the output must still be 0.0, not the NaN that 0 / 0 would give.
        EXPECT_EQ(s.getOutputFrequency(), 0.0);
    }
}

TEST(KhwCY22393, OutputClockFromPllDecodedByTheChip)
{
    Bench b;
    b.connect();
    KuTestLogCapture log;
    b.clock.setPllFrequency(KhwCY22393::REFERENCE, 48e6).checkPending();
    EXPECT_EQ(b.chip.reg(0x17), 1); // 25 < 48 <= 50 MHz
    b.clock.setOutputEnable(KhwCY22393::CLKB, true).checkPending();
    EXPECT_DOUBLE_EQ(b.chip.clock(KhwCY22393::CLKB), 48e6); // the reference, divider 1

    b.clock.setOutputClock(b.clock.findClockSetting(40e6), KhwCY22393::PLL2, KhwCY22393::CLKB).checkPending();
    EXPECT_NEAR(b.chip.clock(KhwCY22393::CLKB), 40e6, 1.0);
    // findClockSetting(40e6) yields divider 10 with a 400 MHz VCO, so PLL2, index 1 in the chip,
    // runs at 400 MHz.
    EXPECT_DOUBLE_EQ(b.chip.pll(1), 400e6);
    EXPECT_DOUBLE_EQ(b.clock.getOutputFrequency(KhwCY22393::CLKB), 40e6);
    EXPECT_TRUE(b.clock.isOutputEnabled(KhwCY22393::CLKB));
    EXPECT_EQ(b.chip.getLockViolations(), 0u);
    EXPECT_TRUE(contains(log.lines, "I KhwCY22393:setOutputEnable output CLKB enabled: 48MHz"));
    EXPECT_TRUE(contains(log.lines, "I KhwCY22393:setOutputEnable output CLKB enabled: 40MHz"));

    // Every field already holds its value: nothing is sent.
    b.bus.clearLog();
    const KhwTransfer again[] = {
        b.clock.setOutputDivider(KhwCY22393::CLKB, 10),
        b.clock.setOutputSource(KhwCY22393::PLL2, KhwCY22393::CLKB, 0),
        b.clock.setOutputEnable(KhwCY22393::CLKB, true),
        b.clock.setPllFrequency(KhwCY22393::PLL2, 400e6),
        b.clock.setOutputMode(KhwCY22393::CLKC, 0),
    };
    for (const KhwTransfer& t : again)
        EXPECT_TRUE(t.isEmpty());
    EXPECT_TRUE(b.bus.getLog().empty());

    b.clock.setOutputMode(KhwCY22393::CLKD, 2).checkPending();
    EXPECT_EQ(b.bus.getLogText(), Log{"write p0 69 f03 s10 [20]"});
}

// A divider set while the output is stopped stays in the driver. The enable then sends it in one
// write to 0x0C, and 48 MHz / 5 gives the 9.6 MHz checked below.
TEST(KhwCY22393, DividerOfAStoppedOutputWaitsForEnable)
{
    Bench b;
    b.connect();
    b.clock.setPllFrequency(KhwCY22393::REFERENCE, 48e6).checkPending();
    b.bus.clearLog();
    EXPECT_TRUE(b.clock.setOutputDivider(KhwCY22393::CLKC, 5).isEmpty());
    EXPECT_TRUE(b.bus.getLog().empty());
    EXPECT_EQ(b.chip.clock(KhwCY22393::CLKC), 0.0);
    b.clock.setOutputEnable(KhwCY22393::CLKC, true).checkPending();
    EXPECT_EQ(b.bus.getLogText(), Log{"write p0 69 f03 sc [05]"});
    EXPECT_DOUBLE_EQ(b.chip.clock(KhwCY22393::CLKC), 9.6e6);

    // Output E and XBUF live in 0x0F.
    b.clock.setOutputEnable(KhwCY22393::XBUF, true).checkPending();
    EXPECT_DOUBLE_EQ(b.chip.clock(KhwCY22393::XBUF), 48e6);
    b.clock.setOutputEnable(KhwCY22393::XBUF, false).checkPending();
    EXPECT_EQ(b.chip.clock(KhwCY22393::XBUF), 0.0);
}

// Locks are set before connecting because the connect is where the driver reads 0x0E and 0x0F
// back, as the log checks show. The chip's lock-violation count must stay zero throughout.
TEST(KhwCY22393, LockedItemsAreReadBackAndNeverWritten)
{
    Bench b;
    // As the firmware left it: output A from PLL1 at divider 5, E running, PLL1 configured.
    b.chip.setReg(0x08, 0x85);
    b.chip.setReg(0x09, 0x12);
    b.chip.setReg(0x0E, 0xFD);
    b.chip.setReg(0x0F, 0x57);
    // 0x40-0x42 hold the same bytes as the first divider case, P 10 and Q 2. So PLL1 runs at 48
    // MHz × 10 / 2 = 240 MHz, and output A at divider 5 gives 48 MHz.
    b.chip.setReg(0x40, 0x00);
    b.chip.setReg(0x41, 0x02);
    b.chip.setReg(0x42, 0x40);
    for (uint32_t o : {KhwCY22393::CLKA, KhwCY22393::CLKE})
        b.chip.lockOutput(o);
    b.chip.lockPll(0);
    b.clock.setOutputLocked(KhwCY22393::CLKA, true);
    b.clock.setOutputLocked(KhwCY22393::CLKE, true);
    b.clock.setPllLocked(KhwCY22393::PLL1, true);
    b.host.connectI2cDevice(b.clock, 0, 0);
    const Log log = b.bus.getLogText();
    EXPECT_TRUE(contains(log, "read p0 69 f03 se [fd]"));
    EXPECT_TRUE(contains(log, "read p0 69 f03 sf [57]"));
    EXPECT_EQ(b.clock.getShadow(0x0E), 0x01);      // bits 1-0 of what was read
    EXPECT_EQ(b.clock.getShadow(0x0F), 0x50 | 0x03); // reset value with E's divider bits
    EXPECT_EQ(b.chip.getLockViolations(), 0u);
    EXPECT_EQ(b.chip.reg(0x08), 0x85);
    EXPECT_EQ(b.chip.reg(0x0E), 0x01);
    EXPECT_EQ(b.chip.reg(0x0F), 0x53);
    EXPECT_DOUBLE_EQ(b.chip.clock(KhwCY22393::CLKA), 48e6 * 10 / 2 / 5);

    b.bus.clearLog();
    b.clock.setPllFrequency(KhwCY22393::REFERENCE, 48e6).checkPending();
    // Setters on locked CLKA, CLKE and PLL1 must return empty transfers. Routing CLKB through the
    // locked PLL1 is completed and then checked by the loop below, like the full writes after it.
    const KhwTransfer locked[] = {
        b.clock.setOutputEnable(KhwCY22393::CLKA, true),
        b.clock.setOutputDivider(KhwCY22393::CLKA, 3),
        b.clock.setOutputSource(KhwCY22393::PLL2, KhwCY22393::CLKA, 0),
        b.clock.setOutputMode(KhwCY22393::CLKE, 3),
        b.clock.setPllFrequency(KhwCY22393::PLL1, 300e6),
        b.clock.setOutputClock(b.clock.findClockSetting(40e6), KhwCY22393::PLL1, KhwCY22393::CLKB),
    };
    EXPECT_TRUE(locked[0].isEmpty());
    EXPECT_TRUE(locked[1].isEmpty());
    EXPECT_TRUE(locked[2].isEmpty());
    EXPECT_TRUE(locked[3].isEmpty());
    EXPECT_TRUE(locked[4].isEmpty());
    locked[5].checkPending();
    b.clock.writeConfiguration().checkPending();
    b.clock.clearConfiguration().checkPending();
    EXPECT_EQ(b.chip.getLockViolations(), 0u);
    // No write may overlap the preset 0x08-0x09, and each must end below 0x41, so none touches
    // 0x40 or above. For example, a two-byte write at 0x3F ends at 0x41 and fails.
    for (const sim::I2cOp& op : b.bus.getLog()) {
        if (op.kind != sim::I2cOp::WRITE)
            continue;
        SCOPED_TRACE(op.toString());
        EXPECT_FALSE(op.subaddress <= 0x09 && op.subaddress + op.bytes.size() > 0x08);
        EXPECT_LT(op.subaddress + op.bytes.size(), 0x41u);
    }
    // After the full write and clear, the low two bits of 0x0E and 0x0F still hold what the
    // connect read back.
    EXPECT_EQ(b.chip.reg(0x0E) & 3, 0x01);
    EXPECT_EQ(b.chip.reg(0x0F) & 3, 0x03);
}

// On a failed read-back the driver logs an error, and its 0x0E shadow stays 0x00 instead of taking
// the chip's 0x03.
TEST(KhwCY22393, FailedReadBackIsLoggedAndKeepsTheResetBits)
{
    Bench b;
    b.chip.setReg(0x0E, 0x03);
    b.clock.setOutputLocked(KhwCY22393::CLKA, true);
    KuTestLogCapture log;
    // Operation 1 is the port selection of the connect, 2 the read-back.
    b.io.failOperation(2, 1);
    b.host.connectI2cDevice(b.clock, 0, 0);
    EXPECT_TRUE(contains(log.lines, "E KhwCY22393::clearConfiguration failed to read locked config"));
    EXPECT_EQ(b.clock.getShadow(0x0E), 0x00);
}
