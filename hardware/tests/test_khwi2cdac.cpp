/*
 * Drives the DACx571, MAX538x and DAC6573 drivers against chip models on a simulated I2C bus and
 * checks the codes they compute, the bytes they send and what the models end up holding. Each
 * Bench joins an I/O manager, a bus and a host; a model is attached at a bus address, the driver
 * is connected through the host, and checkPending completes each returned transfer before the bus
 * log or model is read. Codes are clamped to the chip's range, port numbers are checked before any
 * traffic, and a driver with no connection returns empty transfers.
 */
#include "foundation/core/kxbase.h"
#include "foundation/transfers/kxioerror.h"
#include "hardware/khwdac6573.h"
#include "hardware/khwdacx571.h"
#include "hardware/khwmax538x.h"
#include "sim/i2cdacs.h"
#include "sim/simi2chost.h"
#include "sim/simiomanager.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using Log = std::vector<std::string>;

namespace {

// host is declared after io and bus, so both exist before it is built from them.
struct Bench
{
    sim::SimIoManager io;
    sim::I2cBus bus;
    sim::SimI2cHost host{io, bus};
};

} // namespace

TEST(KhwI2cDac, CodesAndCommandBytes)
{
    const struct
    {
        const char* chip;
        float volts;
        uint32_t code;
        const char* sent;
        double modelVolts;
    } cases[] = {
        {"DACx571", 2.0f, 2048, "write p0 48 f11 s0 [08 00]", 4.0 * 2048 / 4095},
        {"DACx571", 5.0f, 4095, "write p0 48 f11 s0 [0f ff]", 4.0},
        {"DACx571", 1e12f, 4095, "write p0 48 f11 s0 [0f ff]", 4.0},
        {"DACx571", -std::numeric_limits<float>::infinity(), 0, "write p0 48 f11 s0 [00 00]", 0.0},
        {"DACx571", std::numeric_limits<float>::quiet_NaN(), 0, "write p0 48 f11 s0 [00 00]", 0.0},
        {"MAX538x", 1.0f, 100, "write p0 32 f11 s0 [64]", 1.0},
        {"MAX538x", -1.0f, 0, "write p0 32 f11 s0 [00]", 0.0},
        {"MAX538x", 1e12f, 255, "write p0 32 f11 s0 [ff]", 2.55},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.chip) + " " + std::to_string(c.volts));
        Bench b;
        sim::DacX571Model x571;
        sim::Max538xModel max538x;
        // Both models are attached every time; only the one at the driver's address sees traffic.
        b.bus.attach(0, 0x48, x571);
        b.bus.attach(0, 0x32, max538x);
        std::unique_ptr<KhwI2cDac> dac;
        sim::I2cDacModel* model;
        double reference;
        if (std::string(c.chip) == "DACx571") {
            dac = std::make_unique<KhwDACx571>(4.0f);
            model = &x571;
            reference = 4.0;
        } else {
            dac = std::make_unique<KhwMAX538x>(2.55f);
            model = &max538x;
            reference = 2.55;
        }
        b.host.connectI2cDevice(*dac, 0, 0);
        // Clears what connecting may have put on the log so only setVoltage's command is compared.
        b.bus.clearLog();
        dac->setVoltage(c.volts, KhwDacPort(0)).checkPending();
        EXPECT_EQ(dac->getCode(KhwDacPort(0)), c.code);
        EXPECT_EQ(b.bus.getLogText(), Log{c.sent});
        EXPECT_EQ(model->code(0), c.code);
        EXPECT_NEAR(model->volts(0, reference), c.modelVolts, 1e-6);
        // NaN compares unequal to itself, so the NaN row skips this check; the other rows, clamped
        // ones included, read back the requested voltage.
        if (c.volts == c.volts) { // the request is kept, not the clamp
            EXPECT_EQ(dac->getVoltage(KhwDacPort(0)), c.volts);
        }
    }
}

TEST(KhwI2cDac, Dac6573PortsControlByteAndPowerDown)
{
    Bench b;
    sim::Dac6573Model model(0x0F);
    b.bus.attach(0, 0x4F, model);
    KhwDac6573 dac(2.5f, 0x0F);
    EXPECT_EQ(dac.getI2cAddresses(), std::vector<uint8_t>{0x4F});
    b.host.connectI2cDevice(dac, 0, 0);

    // The code as setVoltage would store it: 0xABCD of 65535 at 2.5 V.
    dac.setVoltage(float(0xABCD) * 2.5f / 65535.f, KhwDacPort(2)).checkPending();
    EXPECT_EQ(dac.getCode(KhwDacPort(2)), 0xABCD);
    // Three bytes: a control byte, then the 16-bit code high byte first; power-down sends a
    // different control byte and a zero code.
    EXPECT_EQ(b.bus.getLogText(), Log{"write p0 4f f11 s0 [d4 ab cd]"});
    EXPECT_EQ(model.code(2), 0xABCDu);
    EXPECT_FALSE(model.isPoweredDown(2));
    // Port 1 was never written, so the model still has it powered down.
    EXPECT_TRUE(model.isPoweredDown(1));

    b.bus.clearLog();
    dac.powerDown(KhwDacPort(2)).checkPending();
    EXPECT_EQ(b.bus.getLogText(), Log{"write p0 4f f11 s0 [d5 00 00]"});
    EXPECT_TRUE(model.isPoweredDown(2));

    // A3/A2 pins that differ from the chip's are refused by the chip.
    KhwDac6573 wrongPins(2.5f, 0x03);
    b.host.connectI2cDevice(wrongPins, 0, 0);
    // The refusal surfaces only when checkPending runs, as a KxIoError.
    EXPECT_THROW(wrongPins.setVoltage(1.0f, KhwDacPort(0)).checkPending(), KxIoError);
}

TEST(KhwI2cDac, PortOutsideTheChipThrowsBeforeAnyBusTraffic)
{
    Bench b;
    sim::Dac6573Model model(0x0F);
    b.bus.attach(0, 0x4F, model);
    KhwDac6573 dac(2.5f, 0x0F);
    b.host.connectI2cDevice(dac, 0, 0);
    const std::string text = "Selected I2C DAC port does not exist! (port >= m_num_ports)";
    // 4 is past the chip's ports, and -1 and 100 are refused the same way, each with the same
    // message from all four calls.
    for (int32_t port : {4, -1, 100}) {
        SCOPED_TRACE(port);
        const std::vector<std::function<void()>> calls = {
            [&] { dac.setVoltage(1.0f, KhwDacPort(port)); },
            [&] { dac.getVoltage(KhwDacPort(port)); },
            [&] { dac.writePort(KhwDacPort(port)); },
            [&] { dac.powerDown(KhwDacPort(port)); },
        };
        for (const auto& call : calls) {
            try {
                call();
                // Reaching here means the call returned; FAIL ends the test.
                FAIL() << "no exception";
            } catch (const KxBase& e) {
                EXPECT_EQ(e.what(), text);
            }
        }
    }
    // Nothing on the bus and no I/O operation at all, so the range check comes before any transfer
    // is built.
    EXPECT_TRUE(b.bus.getLog().empty());
    EXPECT_EQ(b.io.getOperationCount(), 0u);

    // A one-output chip ignores the port in its commands but not in setVoltage.
    KhwDACx571 x571(4.0f);
    EXPECT_THROW(x571.setVoltage(1.0f, KhwDacPort(1)), KxBase);
}

TEST(KhwI2cDac, WithoutChannelNothingIsSent)
{
    Bench b;
    KhwDACx571 x571(4.0f);
    KhwMAX538x max538x(2.55f);
    // None of these drivers is connected to the host.
    KhwDac6573 dac6573(2.5f, 0);
    for (KhwI2cDac* dac : std::vector<KhwI2cDac*>{&x571, &max538x, &dac6573}) {
        // Without a connection both calls return empty transfers, yet getVoltage keeps the request
        // and the code for 1 V is still computed, so it is non-zero.
        EXPECT_TRUE(dac->setVoltage(1.0f, KhwDacPort(0)).isEmpty());
        EXPECT_TRUE(dac->powerDown(KhwDacPort(0)).isEmpty());
        EXPECT_EQ(dac->getVoltage(KhwDacPort(0)), 1.0f);
        EXPECT_NE(dac->getCode(KhwDacPort(0)), 0u);
    }
}

TEST(KhwI2cDac, PowerDownCommandsOfTheOneOutputChips)
{
    Bench b;
    sim::DacX571Model x571Model;
    sim::Max538xModel maxModel;
    b.bus.attach(0, 0x48, x571Model);
    b.bus.attach(0, 0x31, maxModel);
    KhwDACx571 x571(4.0f);
    KhwMAX538x max538x(2.55f);
    b.host.connectI2cDevice(x571, 0, 0);
    b.host.connectI2cDevice(max538x, 0, 0);
    x571.setVoltage(1.0f, KhwDacPort(0));
    max538x.setVoltage(1.0f, KhwDacPort(0));
    b.bus.clearLog();
    x571.powerDown(KhwDacPort(0)).checkPending();
    max538x.powerDown(KhwDacPort(0)).checkPending();
    // The DACx571 power-down is a write of 30 00; the MAX538x one is a one-byte read at 0x31,
    // where its model sits in this test.
    EXPECT_EQ(b.bus.getLogText(), (Log{"write p0 48 f11 s0 [30 00]", "read p0 31 f11 s0 [64]"}));
    EXPECT_TRUE(x571Model.isPoweredDown(0));
    EXPECT_TRUE(maxModel.isPoweredDown(0));
    // A powered-down DACx571 model reports 0 V whatever code it last held.
    EXPECT_EQ(x571Model.volts(0, 4.0), 0.0);
}
