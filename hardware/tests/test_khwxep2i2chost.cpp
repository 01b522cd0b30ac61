/*
 * Exercises a switching I2C host layered on a simulated inner host. Bench wires the simulated I/O
 * manager, bus, inner host, control memory and design together, with the switch attached on
 * INNER_PORT. A port selection first routes the inner bus to INNER_PORT, then uploads the switch
 * registers and reads them back. The tests check the uploaded register values, the control-memory
 * and bus logs, that every device access repeats the selection, and that a failing selection
 * throws before the control memory is written.
 */
#include "foundation/transfers/kxioerror.h"
#include "hardware/khwbasei2cdevicewordregs.h"
#include "hardware/khwfpgadesigns.h"
#include "hardware/khwxep2i2chost.h"
#include "sim/fpgacontrolmemory.h"
#include "sim/i2cmemorychip.h"
#include "sim/simi2chost.h"
#include "sim/simiomanager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Log = std::vector<std::string>;

namespace {

using Ports = std::vector<KhwGrabInterface::tSensorPort>;

// Builds port entries with only portId set; list order decides which entry is entry 0, the
// fallback for an unlisted port.
Ports portList(std::initializer_list<uint32_t> ids)
{
    Ports ports;
    for (uint32_t id : ids) {
        KhwGrabInterface::tSensorPort p;
        p.portId = id;
        ports.push_back(p);
    }
    return ports;
}

class Sensor : public KhwBaseI2cDeviceWordRegs
{
public:
    // Device stub answering at 0x48 with flags 0x03; those flags appear as f03 in the branch logs
    // below.
    std::vector<uint8_t> getI2cAddresses() const override { return {0x48}; }
    uint8_t getI2cFlags() const override { return 0x03; }
};

constexpr uint16_t INNER_PORT = 3;

struct Bench
{
    explicit Bench(Ports list = portList({1, 2})) : ports(std::move(list))
    {
        // The switch hangs on the same inner port the host is given, so nothing reaches a branch
        // unless the inner host selects INNER_PORT first.
        memory.attachSwitch(bus, INNER_PORT);
    }
    sim::SimIoManager io;
    sim::I2cBus bus;
    sim::SimI2cHost inner{io, bus};
    sim::FpgaControlMemory memory{io, 204};
    Ports ports;
    KhwYdkFpgaDesign design{memory, ports};
    // Members are built in declaration order, and host needs inner and design, which need io, bus,
    // memory and ports, all declared above it.
    KhwXep2I2cHost host{inner, INNER_PORT, design};

    // Registers 9, 19, 29, 39 as uploaded.
    std::vector<uint16_t> switchRegs() const
    {
        return {memory.reg(9), memory.reg(19), memory.reg(29), memory.reg(39)};
    }
};

} // namespace

TEST(KhwXep2I2cHost, SelectPortRoutesTheSwitchUploadsAndReadsBack)
{
    // Each case gives the port list, the port to select and the four expected registers. Port 4
    // with list {2, 3} falls back to entry 0, port 2, so register 19 keeps 0x0041. 0xFFFF and an
    // empty list leave every register at 0x0001.
    const struct
    {
        Ports ports;
        uint32_t port;
        std::vector<uint16_t> regs;
    } cases[] = {
        {portList({1, 2}), 2, {0x0001, 0x0041, 0x0001, 0x0001}},
        {portList({1, 2}), 1, {0x0041, 0x0001, 0x0001, 0x0001}},
        {portList({3, 4}), 4, {0x0001, 0x0001, 0x0001, 0x0041}},
        {portList({2, 3}), 4, {0x0001, 0x0041, 0x0001, 0x0001}}, // not in the list: entry 0
        {portList({}), 2, {0x0001, 0x0001, 0x0001, 0x0001}},      // empty list: no bit
        {portList({1, 2}), 0xFFFF, {0x0001, 0x0001, 0x0001, 0x0001}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.port) + " of " + std::to_string(c.ports.size()));
        Bench b(c.ports);
        for (uint32_t p = 1; p <= 4; ++p)
            *b.design.portControl(p) = 0x0041;
        b.host.selectPort(c.port, 0).checkPending();
        EXPECT_EQ(b.switchRegs(), c.regs);
        // One selection is exactly one write and one read-back of the control memory, and on the
        // bus a deselect (p65535) followed by selecting INNER_PORT.
        EXPECT_EQ(b.memory.getLog(), (Log{"write 0 204", "read 0 2"}));
        EXPECT_EQ(b.bus.getLogText(), (Log{"select p65535", "select p3"}));
    }
}

TEST(KhwXep2I2cHost, ChannelsReachTheirBranchAndReselectOnEveryAccess)
{
    Bench b;
    sim::I2cMemoryChip onPort1(sim::I2cChip::SUB_ONE_BYTE, 256);
    sim::I2cMemoryChip onPort2(sim::I2cChip::SUB_ONE_BYTE, 256);
    // Identical chips at one address on branches 0 and 1 can only be told apart if the switch
    // routes to the right branch.
    b.memory.branch(0).attach(0, 0x48, onPort1);
    b.memory.branch(1).attach(0, 0x48, onPort2);
    Sensor first, second;
    b.host.connectI2cDevice(first, 1, 0);
    b.host.connectI2cDevice(second, 2, 0);
    auto* channel = dynamic_cast<KhwXepI2cChannel*>(second.getChannel());
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->getPort(), 2);
    EXPECT_EQ(dynamic_cast<sim::SimI2cChannel*>(channel->getInnerChannel())->getPort(), INNER_PORT);

    // Cleared so the log holds just the two writes below, each of which must redo the full
    // selection.
    b.memory.clearLog();
    second.writeReg(0x20, uint16_t(0x1234)).checkPending();
    first.writeReg(0x20, uint16_t(0xABCD)).checkPending();
    // Word registers are stored high byte first: 0x1234 lands as 0x12 at 0x20 and 0x34 at 0x21.
    EXPECT_EQ(onPort2.cells()[0x20], 0x12);
    EXPECT_EQ(onPort2.cells()[0x21], 0x34);
    EXPECT_EQ(onPort1.cells()[0x20], 0xAB);
    EXPECT_EQ(b.memory.getLog(), (Log{"write 0 204", "read 0 2", "write 0 204", "read 0 2"}));
    EXPECT_EQ(second.readRegs(0x20, 1)[0], 0x1234);
    EXPECT_EQ(b.memory.branch(1).getLogText(),
              (Log{"write p0 48 f03 s20 [12 34]", "read p0 48 f03 s20 [12 34]"}));

    // Probing goes through the switch as the last selection left it.
    EXPECT_TRUE(b.host.isI2cDevicePresent(first, 2));
    b.memory.branch(1).detach(0, 0x48);
    EXPECT_FALSE(b.host.isI2cDevicePresent(first, 2));
    // Deselecting every port leaves no branch on the bus, so the probe fails even though a chip
    // still sits on branch 0.
    b.host.selectPort(0xFFFF, 0).checkPending();
    EXPECT_FALSE(b.host.probe(0x48, 0x03)); // no branch connected
}

TEST(KhwXep2I2cHost, FailedInnerSelectionThrows)
{
    Bench b;
    // Fails an I/O operation two past the current count. The control-memory log must stay empty,
    // so the throw comes before any upload.
    b.io.failOperation(b.io.getOperationCount() + 2, 1);
    EXPECT_THROW(b.host.selectPort(1, 0), KxIoError);
    EXPECT_TRUE(b.memory.getLog().empty());
}
