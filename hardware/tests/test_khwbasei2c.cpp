/*
 * Tests the I2C base layer on a simulated bus, whose log text records every select, probe, read
 * and write with its port, address, flags, subaddress and data. Word-register devices send one
 * big-endian transfer per register, with register numbers wrapping in 8 bits. The host probes a
 * device's candidate addresses in order, ORs in extra flags and keeps the old channel when none
 * answers; channels offer chunk-list and immediate forms, and the simulated chip refuses a
 * mismatched subaddress mode. Each test builds a Bench of I/O manager, bus, host and a 256-cell
 * memory chip, and connects a WordChipDriver whose candidates and flags come from its constructor.
 */
#include "foundation/transfers/kxioerror.h"
#include "hardware/khwbasei2cdevicewordregs.h"
#include "hardware/khwbasei2chost.h"
#include "sim/i2cbus.h"
#include "sim/i2cmemorychip.h"
#include "sim/simi2chost.h"
#include "sim/simiomanager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Log = std::vector<std::string>;

namespace {

// Gives the host its candidate addresses in probing order, and the I2C flags, 0x03 unless a test
// passes others.
class WordChipDriver : public KhwBaseI2cDeviceWordRegs
{
public:
    explicit WordChipDriver(std::vector<uint8_t> addresses, uint8_t flags = 0x03)
        : m_addresses(std::move(addresses)), m_flags(flags)
    {
    }
    std::vector<uint8_t> getI2cAddresses() const override { return m_addresses; }
    uint8_t getI2cFlags() const override { return m_flags; }

private:
    std::vector<uint8_t> m_addresses;
    uint8_t m_flags;
};

struct Bench
{
    sim::SimIoManager io;
    sim::I2cBus bus;
    sim::SimI2cHost host{io, bus};
    // Byte-wide cells with one-byte subaddresses, so a 16-bit register access touches two
    // neighbouring cells.
    sim::I2cMemoryChip chip{sim::I2cChip::SUB_ONE_BYTE, 256};
};

} // namespace

TEST(KhwBaseI2cDeviceWordRegs, WriteRegsSendsOneBigEndianWritePerRegisterAndWraps)
{
    Bench b;
    b.bus.attach(1, 0x48, b.chip);
    WordChipDriver dev({0x48});
    b.host.connectI2cDevice(dev, 1, 0);
    EXPECT_TRUE(b.bus.getLog().empty()); // a single candidate is taken without probing

    const unsigned short v[] = {0x0102, 0xA0B0, 0xFFEE};
    KuDataBuffer<unsigned short> values(3, v);
    const KuDataBuffer<unsigned short> keep(values); // shares the storage
    // Three registers from 0xFE go to 0xFE, 0xFF and then 0x00, each high byte first: 0x0102 is
    // sent as [01 02].
    KhwTransfer t = dev.writeRegs(0xFE, values);
    t.checkPending();
    EXPECT_EQ(t.getTransfers().size(), 3u);
    EXPECT_EQ(b.bus.getLogText(), (Log{"write p1 48 f03 sfe [01 02]", "write p1 48 f03 sff [a0 b0]",
                                       "write p1 48 f03 s0 [ff ee]"}));
    // Converting to bus byte order leaves both the caller's buffer and the copy sharing its
    // storage unchanged.
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(values[i], v[i]);
        EXPECT_EQ(keep[i], v[i]);
    }

    b.bus.clearLog();
    dev.writeReg(0x20, uint16_t(0x1234)).checkPending();
    EXPECT_EQ(b.bus.getLogText(), (Log{"write p1 48 f03 s20 [12 34]"}));
}

TEST(KhwBaseI2cDeviceWordRegs, ReadRegsReturnsHostOrderAndCountZeroSendsNothing)
{
    Bench b;
    b.bus.attach(0, 0x5D, b.chip);
    b.chip.cells()[0xFF] = 0x13;
    b.chip.cells()[0x00] = 0x11;
    b.chip.cells()[0x01] = 0x22;
    WordChipDriver dev({0x5D});
    b.host.connectI2cDevice(dev, 0, 0);

    // A count of zero returns an empty buffer and puts nothing on the bus.
    EXPECT_EQ(dev.readRegs(0x10, 0).getLength(), 0u);
    EXPECT_TRUE(b.bus.getLog().empty());

    // Registers 0xFF and 0x00: the register number wraps in 8 bits.
    const KuDataBuffer<unsigned short> r = dev.readRegs(0xFF, 2);
    ASSERT_EQ(r.getLength(), 2u);
    // The reads overlap because each register spans two neighbouring cells: register 0xFF reads
    // cells 0xFF and 0x00 (13 11, so 0x1311), and register 0x00 reads cells 0x00 and 0x01
    // (0x1122).
    EXPECT_EQ(r[0], 0x1311);
    EXPECT_EQ(r[1], 0x1122);
    EXPECT_EQ(b.bus.getLogText(), (Log{"read p0 5d f03 sff [13 11]", "read p0 5d f03 s0 [11 22]"}));
}

TEST(KhwBaseI2cHost, ProbesCandidatesInOrderUntilOneAnswers)
{
    Bench b;
    b.bus.attach(2, 0x32, b.chip);
    // Only 0x32 has a chip, so probing stops there and 0x33 is never tried. The extra flags 0x02
    // join the device flags 0x11 as 0x13.
    WordChipDriver dev({0x30, 0x31, 0x32, 0x33}, 0x11);
    b.host.connectI2cDevice(dev, 2, 0x02);
    EXPECT_EQ(b.bus.getLogText(),
              (Log{"select p2", "probe p2 30 f11 nak", "probe p2 31 f11 nak", "probe p2 32 f11"}));
    auto* channel = dynamic_cast<sim::SimI2cChannel*>(dev.getChannel());
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->getAddress(), 0x32);
    EXPECT_EQ(channel->getFlags(), 0x13); // device flags OR extra flags
    EXPECT_EQ(channel->getPort(), 2u);

    b.bus.clearLog();
    EXPECT_TRUE(b.host.isI2cDevicePresent(dev, 2));
    // Checking presence repeats the same select and three probes.
    EXPECT_EQ(b.bus.getLog().size(), 4u);
    b.bus.clearLog();
    // Nothing sits on port 3, so all four candidates are probed and refused.
    EXPECT_FALSE(b.host.isI2cDevicePresent(dev, 3));
    EXPECT_EQ(b.bus.getLogText(), (Log{"select p3", "probe p3 30 f11 nak", "probe p3 31 f11 nak",
                                       "probe p3 32 f11 nak", "probe p3 33 f11 nak"}));
}

TEST(KhwBaseI2cHost, SingleAbsentCandidateConnectsAndTheFirstAccessFails)
{
    Bench b;
    WordChipDriver dev({0x48});
    // No chip is attached, yet the lone candidate connects without a probe. The failure shows only
    // at the first access, with error code 1, and readRegs throws at once.
    b.host.connectI2cDevice(dev, 0, 0);
    ASSERT_TRUE(dev.hasChannel());
    KhwTransfer t = dev.writeReg(0x01, uint16_t(7));
    try {
        t.checkPending();
        FAIL() << "no failure";
    } catch (const KxIoError& e) {
        EXPECT_EQ(e.getTransferInfo().errorCode, 1u);
    }
    EXPECT_THROW(dev.readRegs(0x01, 1), KxIoError);
}

TEST(KhwBaseI2cHost, NoAnswerThrowsAndKeepsTheChannel)
{
    // Cases: no candidates, two addresses with no chip behind them, and a lone 0x00; the chip
    // answers only at 0x40.
    const std::vector<std::vector<uint8_t>> cases = {{}, {0x30, 0x31}, {0x00}};
    for (const auto& candidates : cases) {
        SCOPED_TRACE(candidates.size());
        Bench b;
        b.bus.attach(0, 0x40, b.chip);
        WordChipDriver dev(candidates);
        // A channel set beforehand must survive the failed connect.
        dev.setChannel(b.host.createChannel(0x40, 0x03, 0));
        KhwBaseIoChannel* before = dev.getChannel();
        try {
            b.host.connectI2cDevice(dev, 0, 0);
            FAIL() << "connected";
        } catch (const KxIoError& e) {
            EXPECT_STREQ(e.what(), "KhwBaseI2cHost::connectI2cDevice cannot detect I2C address");
            // The error carries no transfer id or tag, since no transfer was made.
            EXPECT_EQ(e.getTransferInfo().transferId, 0u);
            EXPECT_EQ(e.getTransferInfo().tag, 0u);
        }
        EXPECT_EQ(dev.getChannel(), before);
    }
}

TEST(KhwBaseIoChannel, BlockFormsAndNowForms)
{
    Bench b;
    b.bus.attach(0, 0x50, b.chip);
    KhwIoChannelPtr c = b.host.createChannel(0x50, 0x03, 0);

    KuMemChunkList blocks;
    blocks.append(KuMemChunk(KuDataBuffer<unsigned char>(2, static_cast<unsigned char>(0xAA)), 0x10));
    blocks.append(KuMemChunk(KuDataBuffer<unsigned char>(1, static_cast<unsigned char>(0xBB)), 0x05));
    // One transfer per chunk, each to its own subaddress.
    KhwTransfer t = c->write(blocks);
    EXPECT_EQ(t.getTransfers().size(), 2u);
    EXPECT_EQ(b.bus.getLogText(), (Log{"write p0 50 f03 s10 [aa aa]", "write p0 50 f03 s5 [bb]"}));

    const KuDataBuffer<unsigned char> r = c->readNow(0x10, 3);
    ASSERT_EQ(r.getLength(), 3u);
    EXPECT_EQ(r[0], 0xAA);
    // Cell 0x12 was never written, so the third byte reads 0.
    EXPECT_EQ(r[2], 0x00);
    KuMemChunk block(KuDataBuffer<unsigned char>(1, static_cast<unsigned char>(0)), 0x05);
    c->read(block).checkPending();
    EXPECT_EQ(block[0], 0xBB);

    // After detaching, the immediate forms throw instead of returning a transfer.
    b.bus.detach(0, 0x50);
    EXPECT_THROW(c->writeNow(0x00, KuDataBuffer<unsigned char>(1, static_cast<unsigned char>(1))), KxIoError);
    EXPECT_THROW(c->readNow(0x00, 1), KxIoError);
}

TEST(SimI2cBus, WrongSubaddressModeIsNotAcknowledged)
{
    Bench b;
    b.bus.attach(0, 0x50, b.chip);
    KhwIoChannelPtr c = b.host.createChannel(0x50, 0x11, 0); // "no subaddress" to a register chip
    EXPECT_THROW(c->writeNow(0x00, KuDataBuffer<unsigned char>(1, static_cast<unsigned char>(1))), KxIoError);
    // The chip counts the mode error and leaves cell 0 untouched.
    EXPECT_EQ(b.chip.getModeErrors(), 1u);
    EXPECT_EQ(b.chip.cells()[0], 0);
}

TEST(KhwBaseI2cDevice, ByteRegisterWritesAndUnconnectedUse)
{
    Bench b;
    b.bus.attach(0, 0x24, b.chip);
    WordChipDriver dev({0x24});
    EXPECT_FALSE(dev.hasChannel());
    // Qualified to reach the base class's byte writeReg, which the word overload hides. Without a
    // channel, both forms throw.
    EXPECT_THROW(dev.KhwBaseI2cDevice::writeReg(0x05, uint8_t(1)), KxBase);
    EXPECT_THROW(dev.writeRegs(0x05, KuDataBuffer<unsigned short>(1, static_cast<unsigned short>(1))), KxBase);

    b.host.connectI2cDevice(dev, 0, 0);
    const unsigned char three[] = {1, 2, 3};
    KhwTransfer t = dev.KhwBaseI2cDevice::writeReg(0x05, uint8_t(0x7F));
    t += dev.writeRegBytes(0x10, KuDataBuffer<unsigned char>(3, three));
    t.checkPending();
    EXPECT_EQ(b.bus.getLogText(), (Log{"write p0 24 f03 s5 [7f]", "write p0 24 f03 s10 [01 02 03]"}));
    // Three bytes from 0x10 fill cells 0x10 to 0x12, so cell 0x12 holds the last byte, 3.
    EXPECT_EQ(b.chip.cells()[0x12], 3);

    // Connecting again replaces (and releases) the channel.
    KhwBaseIoChannel* first = dev.getChannel();
    // Port 1 has no chip, but the lone candidate connects without probing.
    b.host.connectI2cDevice(dev, 1, 0);
    EXPECT_NE(dev.getChannel(), first);
    EXPECT_EQ(dynamic_cast<sim::SimI2cChannel*>(dev.getChannel())->getPort(), 1u);
}
