/*
 * Drives a simulated FX2 through the test harness, with a 64 KiB memory chip at address 0x48 on
 * each of three I2C buses, and compares the vendor requests the device logs. A bus-selection
 * request (0xC5, bus number in wValue) goes out only when the target bus differs from the last one
 * selected. Data moves in 0xB0 requests carrying the chip address and option bits in wValue, the
 * 16-bit offset in wIndex, and a length of at most 4096. Each fixture test clears the request log
 * in SetUp and reads it through takeRequests, which also empties it.
 */
#include "usb/tests/fx2harness.h"

#include "foundation/core/kxbase.h"
#include "foundation/transfers/kxioerror.h"
#include "hardware/khwmc24lcxx.h"
#include "sim/i2cmemorychip.h"
#include "usb/kusbfx2i2cchannel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace usbtest;
using platform::UsbSetupPacket;

namespace {

// The request number that the simulated device is configured to treat as bus selection, and that
// the tests register with setI2cBusSelect.
constexpr uint8_t kSelect = 0xC5;
constexpr uint8_t kChip = 0x48;
// two subaddress bytes (0x08) on an I2C transfer (0x01)
constexpr uint8_t kChipOptions = 0x09;

// The fields of a setup packet that the tests compare. Defaulted equality and the printer below
// let gtest compare and show whole sequences.
struct tRequest
{
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
    bool operator==(const tRequest&) const = default;
};

std::ostream& operator<<(std::ostream& os, const tRequest& r)
{
    return os << std::hex << "{0x" << int(r.request) << ", 0x" << r.value << ", 0x" << r.index << ", " << std::dec
              << r.length << "}";
}

std::vector<tRequest> summary(const std::vector<UsbSetupPacket>& log)
{
    std::vector<tRequest> out;
    for (const UsbSetupPacket& s : log)
        out.push_back({s.bRequest, s.wValue, s.wIndex, s.wLength});
    return out;
}

class KusbFX2I2cTest : public Fx2Test
{
protected:
    void SetUp() override
    {
        Fx2Test::SetUp();
        sim::Fx2Device::tFx2Config config = sim::Fx2Device::makeConfig(0x0B12, 0x1000);
        config.busSelectRequest = kSelect;
        m_dev = openFx2(config);
        for (uint32_t bus = 0; bus < 3; ++bus) {
            m_chips.push_back(std::make_unique<sim::I2cMemoryChip>(sim::I2cChip::SUB_TWO_BYTES, 0x10000));
            // Cell i on bus b holds i * 7 + b (mod 256), so a read shows both the offset and the
            // bus it came from.
            for (uint32_t i = 0; i < 0x10000; ++i)
                m_chips.back()->cells()[i] = uint8_t(i * 7 + bus);
            m_fx2->getI2cBus().attach(bus, kChip, *m_chips.back());
        }
        // Attaching the chips may itself log requests, and clearing here leaves each test only its
        // own.
        m_fx2->clearRequestLog();
    }
    void TearDown() override
    {
        // The device under test is released before the harness tears down.
        m_dev.reset();
        Fx2Test::TearDown();
    }
    // Channels default to two subaddress bytes on an I2C transfer, matching the chips'
    // SUB_TWO_BYTES mode.
    KhwIoChannelPtr channel(uint32_t bus, uint8_t options = kChipOptions)
    {
        return m_dev->createChannel(kChip, options, bus);
    }
    std::vector<tRequest> takeRequests()
    {
        std::vector<tRequest> r = summary(m_fx2->getRequestLog());
        m_fx2->clearRequestLog();
        return r;
    }

    std::unique_ptr<KusbFX2> m_dev;
    std::vector<std::unique_ptr<sim::I2cMemoryChip>> m_chips;
};

} // namespace

// Option bit 0 goes to wValue bit 15, bit 1 to bit 14, and so on down to bit 5 at bit 10, and bits
// 6 and 7 are dropped. For example, 0x0B sets bits 0, 1 and 3, giving 0xD000 | 0x51 = 0xD051.
TEST(KusbFX2I2cChannelStatic, OptionBitsGoToTheTopOfWValueInReverseOrder)
{
    const struct
    {
        uint8_t address, options;
        uint16_t value;
    } cases[] = {
        {0x48, 0x00, 0x0048}, {0x48, 0x01, 0x8048}, {0x48, 0x02, 0x4048}, {0x48, 0x04, 0x2048},
        {0x48, 0x08, 0x1048}, {0x48, 0x10, 0x0848}, {0x48, 0x20, 0x0448}, {0x51, 0x0B, 0xD051},
        {0x51, 0x0F, 0xF051}, {0x30, 0xC0, 0x0030}, {0x30, 0xFF, 0xFC30},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KusbFX2I2cChannel::makeRequestValue(c.address, c.options), c.value)
            << std::hex << int(c.address) << " " << int(c.options);
}

TEST_F(KusbFX2I2cTest, ALongReadGoesOutIn4096BytePiecesAfterOneSelection)
{
    m_dev->setI2cBusSelect(3, kSelect);
    KhwIoChannelPtr c = channel(1);
    KuDataBuffer<unsigned char> buffer(10000, static_cast<unsigned char>(0));
    c->read(0x100, buffer).checkPending();
    const uint16_t v = KusbFX2I2cChannel::makeRequestValue(kChip, kChipOptions);
    // 10000 bytes split as 4096 + 4096 + 1808, with each wIndex advanced by 0x1000. Bus 1 is
    // selected once, before the first piece.
    const std::vector<tRequest> expected = {
        {kSelect, 1, 0, 0}, {0xB0, v, 0x100, 4096}, {0xB0, v, 0x1100, 4096}, {0xB0, v, 0x2100, 1808}};
    EXPECT_EQ(takeRequests(), expected);
    for (uint32_t i = 0; i < 10000; ++i)
        ASSERT_EQ(buffer[i], uint8_t((0x100 + i) * 7 + 1)) << i;

    // the same chip again: no selection
    KuDataBuffer<unsigned char> data(5000, static_cast<unsigned char>(0x5A));
    c->write(0x20, data).checkPending();
    // 5000 = 4096 + 904. The byte after the written range keeps bus 1's pattern.
    const std::vector<tRequest> written = {{0xB0, v, 0x20, 4096}, {0xB0, v, 0x1020, 904}};
    EXPECT_EQ(takeRequests(), written);
    EXPECT_EQ(m_chips[1]->cells()[0x20 + 4999], 0x5A);
    EXPECT_EQ(m_chips[1]->cells()[0x20 + 5000], uint8_t((0x20 + 5000) * 7 + 1));
}

TEST_F(KusbFX2I2cTest, AnEmptyAccessSendsOnlyADueSelection)
{
    m_dev->setI2cBusSelect(3, kSelect);
    KhwIoChannelPtr c = channel(2);
    KuDataBuffer<unsigned char> empty;
    c->read(0x10, empty).checkPending();
    // A zero-length access sends no 0xB0 transfer. Once the bus is selected, further empty reads
    // and writes send nothing at all.
    EXPECT_EQ(takeRequests(), (std::vector<tRequest>{{kSelect, 2, 0, 0}}));
    c->read(0x10, empty).checkPending();
    c->write(0x10, empty).checkPending();
    EXPECT_TRUE(takeRequests().empty());
}

TEST_F(KusbFX2I2cTest, SelectionsFollowTheBusOfEachAccess)
{
    const struct
    {
        const char* name;
        uint8_t request;           // the camera's selection request
        std::vector<uint32_t> buses; // of the channels used one after the other
        std::vector<uint16_t> selected;
    } cases[] = {
        {"two channels on one bus", kSelect, {1, 1}, {1}},
        {"alternating buses", kSelect, {0, 2, 0, 2}, {0, 2, 0, 2}},
        {"one bus after another", kSelect, {0, 0, 1, 1, 2}, {0, 1, 2}},
        {"no selection request", 0, {0, 1, 2, 0}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_dev->setI2cBusSelect(3, c.request);
        // Bus 0xFFFF forgets the current bus, so each case starts with a selection due.
        m_dev->selectPort(0xFFFF, 0);
        std::vector<KhwIoChannelPtr> channels;
        for (uint32_t bus : c.buses)
            channels.push_back(channel(bus));
        // Each channel does one 2-byte read, so the transfer count equals the number of channels.
        // With request 0 no selection is ever sent.
        for (auto& ch : channels) {
            KuDataBuffer<unsigned char> b(2);
            ch->read(0, b).checkPending();
        }
        std::vector<uint16_t> selected;
        size_t transfers = 0;
        for (const tRequest& r : takeRequests()) {
            if (r.request == kSelect)
                selected.push_back(r.value);
            else if (r.request == 0xB0)
                ++transfers;
        }
        EXPECT_EQ(selected, c.selected);
        EXPECT_EQ(transfers, c.buses.size());
    }
}

TEST_F(KusbFX2I2cTest, ForgettingTheBusSelectsItAgain)
{
    m_dev->setI2cBusSelect(3, kSelect);
    m_dev->selectPort(2, 0).checkPending();
    m_dev->selectPort(2, 0).checkPending();
    // Forgetting sends nothing and returns an empty transfer. Two selections of bus 2 are logged
    // in all: the repeat before forgetting sent none.
    EXPECT_TRUE(m_dev->selectPort(0xFFFF, 0).isEmpty());
    EXPECT_EQ(m_dev->getCurrentI2cBus(), 0xFFFF);
    m_dev->selectPort(2, 0).checkPending();
    EXPECT_EQ(takeRequests(), (std::vector<tRequest>{{kSelect, 2, 0, 0}, {kSelect, 2, 0, 0}}));
    EXPECT_EQ(m_fx2->getI2cPort(), 2u);
}

TEST_F(KusbFX2I2cTest, OffsetsTravelIn16BitsAndNoAccessCrossesA64KiBBoundary)
{
    m_dev->setI2cBusSelect(3, kSelect);
    m_dev->selectPort(0, 0).checkPending();
    takeRequests();
    const struct
    {
        uint32_t offset;
        uint32_t length;
        bool refused;
        uint16_t index; // of the first piece
    } cases[] = {
        {0xFFFF, 2, true, 0},       {0xFFFF, 1, false, 0xFFFF}, {0xF000, 0x1000, false, 0xF000},
        {0xF001, 0x1000, true, 0},  {0x10000, 1, false, 0},     {0x10005, 3, false, 5},
        {0x2FFFE, 2, false, 0xFFFE}, {0x2FFFE, 3, true, 0},
    };
    KhwIoChannelPtr c = channel(0);
    // Only the low 16 bits of the offset reach wIndex (0x10005 gives 5). An access is refused when
    // that low part plus the length exceeds 0x10000, so 0xFFFF + 1 passes and 0xFFFF + 2 throws.
    // Both reads and writes follow this rule.
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << k.offset << " + " << k.length);
        for (bool write : {false, true}) {
            KuDataBuffer<unsigned char> b(k.length, static_cast<unsigned char>(1));
            if (k.refused) {
                // A refusal throws before any request is sent.
                EXPECT_THROW(write ? c->write(k.offset, b) : c->read(k.offset, b), KxBase);
                EXPECT_TRUE(takeRequests().empty());
            } else {
                (write ? c->write(k.offset, b) : c->read(k.offset, b)).checkPending();
                const std::vector<tRequest> sent = takeRequests();
                ASSERT_FALSE(sent.empty());
                EXPECT_EQ(sent.front().index, k.index);
            }
        }
    }
}

TEST_F(KusbFX2I2cTest, TheChipsOptionsTravelInWValue)
{
    // 0x0B: I2C transfer, one and two subaddress bytes; the bus takes the two-byte mode
    KhwIoChannelPtr c = channel(0, 0x0B);
    KuDataBuffer<unsigned char> b(3, static_cast<unsigned char>(9));
    c->write(0x40, b).checkPending();
    const std::vector<tRequest> sent = takeRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value, kChip | 0x8000 | 0x4000 | 0x1000);
    EXPECT_EQ(m_fx2->getI2cBus().getLogText().back(), "write p0 48 f0b s40 [09 09 09]");
}

TEST_F(KusbFX2I2cTest, ProbeAsksTheSelectedBus)
{
    m_dev->setI2cBusSelect(3, kSelect);
    m_dev->selectPort(1, 0).checkPending();
    takeRequests();
    EXPECT_TRUE(m_dev->probe(kChip, 0x0F));
    EXPECT_FALSE(m_dev->probe(0x49, 0x0F));
    // A probe is a one-byte 0xB0 request with wValue 0 and the chip address in wIndex, sent on the
    // bus already selected.
    EXPECT_EQ(takeRequests(), (std::vector<tRequest>{{0xB0, 0, kChip, 1}, {0xB0, 0, 0x49, 1}}));
    // the boot EEPROM sits on bus 0 only
    EXPECT_FALSE(m_dev->probe(0x51, 0));
    m_dev->selectPort(0, 0).checkPending();
    EXPECT_TRUE(m_dev->probe(0x51, 0));
}

TEST_F(KusbFX2I2cTest, AnAccessNobodyAnswersFailsWhenWaitedFor)
{
    KhwIoChannelPtr c = m_dev->createChannel(0x49, kChipOptions, 0);
    KuDataBuffer<unsigned char> b(4);
    // The failure does not show when the read is started, only when the transfer is waited on. The
    // device status then records the failed request number, 0xB0, in its value.
    KhwTransfer t = c->read(0, b);
    EXPECT_THROW(t.checkPending(), KxIoError);
    const sim::Fx2Device::tStatus status = m_fx2->getStatus();
    EXPECT_EQ(status.code, 3);
    EXPECT_EQ(status.subCode, 5);
    EXPECT_EQ(status.value, 0xB0);
}

TEST_F(KusbFX2I2cTest, ProbeMemorySizeFindsThePartThroughTheFx2)
{
    for (uint32_t size : {4096u, 8192u, 16384u, 65536u}) {
        SCOPED_TRACE(size);
        m_dev.reset();
        unplug(m_fx2);
        sim::Fx2Device::tFx2Config config = sim::Fx2Device::makeConfig(0x0B12, 0x1000);
        config.eepromSize = size;
        config.eepromPage = 32;
        m_dev = openFx2(config);
        std::vector<uint8_t> image(size);
        // Mixing in the high byte makes pages differ, so a probe cannot mistake one region for
        // another.
        for (uint32_t i = 0; i < size; ++i)
            image[i] = uint8_t(i ^ (i >> 8));
        m_fx2->getBootEeprom().setImage(image);

        KhwMC24LCxx eeprom(KhwMC24LCxx::UNKNOWN_DUALB, 1);
        m_dev->connectI2cDevice(eeprom, 0, 0);
        eeprom.probeMemorySize();
        EXPECT_EQ(eeprom.getSize(), size);
        // The image is compared whole, so any byte the size probe wrote must have been restored.
        EXPECT_EQ(m_fx2->getEepromImage(), image) << "the probe puts back what it changed";
    }
}
