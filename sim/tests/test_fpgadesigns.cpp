// The simulated FPGA designs: the design files name their design, the model runs the design the
// loaded stream names, each design's register blocks, and the multi-sensor design's I2C switch.
#include "sim/fpgadesigns.h"

#include "foundation/records/kubitfile.h"
#include "sim/fx2fpgadevice.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

using namespace sim;
using platform::UsbDeviceModel;
using platform::UsbSetupPacket;
using K = FpgaDesignKind;

namespace {

// The stream a design file carries, as the host's loader takes it out of the file.
std::vector<uint8_t> streamOf(const std::vector<uint8_t>& file, const std::string& part, const std::string& date)
{
    // The part and date passed here match the ones given to makeDesignBitFile in the caller, so
    // loadBitFile can take the stream out of the file.
    KuDataBuffer<unsigned char> contents(uint32_t(file.size()), file.data());
    const KuDataBuffer<unsigned char> stream = KuBitFile::loadBitFile(contents, part, date, "", false);
    return std::vector<uint8_t>(&stream[0], &stream[0] + stream.getLength());
}

// Loads the stream into the FPGA of a simulated FX2 and starts it.
void load(Fx2FpgaDevice& device, std::vector<uint8_t> stream, bool reversed)
{
    // The reversed bit order matches config.fpga.reversedStream, which the caller sets from the
    // same flag.
    if (reversed)
        KuBitFile::reverseBitOrder(stream.data(), stream.size());
    const auto command = [&](uint16_t value, std::vector<uint8_t> data) {
        // 0x40 is a vendor request from host to device. The value word selects the loader step.
        const UsbSetupPacket s{0x40, 0xCE, value, 0, uint16_t(data.size())};
        return device.control(s, data.data(), data.size()).handshake;
    };
    const uint32_t n = uint32_t(stream.size());
    // The steps run in order: value 3 clears the FPGA (the same request clears the design in
    // ModelRunsTheLoadedDesignUntilCleared), value 0 gives the stream length low byte first, the
    // stream goes out on bulk endpoint 0x08, and value 1 starts it.
    ASSERT_EQ(command(3, {}), UsbDeviceModel::eHandshake::ACK);
    ASSERT_EQ(command(0, {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)}),
              UsbDeviceModel::eHandshake::ACK);
    device.bulkOut(0x08, stream.data(), stream.size(), 0);
    ASSERT_EQ(command(1, {}), UsbDeviceModel::eHandshake::ACK);
}

} // namespace

TEST(FpgaDesigns, DesignFileNamesTheDesignItsStreamRuns)
{
    const struct
    {
        const char* name;
        K kind;
        uint32_t cameraKind;
    } cases[] = {
        {"fmt_wqz_1_3s400fg320_0.bit", K::WQZ_FMT, 9},
        {"bmt_wqz_1_3s400fg320_0.bit", K::WQZ_BMT, 9},
        {"grb_gq1_2_3s1000fg320_uca2_1_scx_1_3.bit", K::GQX, 10},
        {"grb_gq2_1_3s1000fg320_uca2_1_xep2_1_3.bit", K::YDK, 11},
        {"bmt_qkv_1_3s1000fg320_uca2_1_sc10_1_3.bit", K::QKV, 12},
        {"other.bit", K::NONE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each name is checked two ways: by name alone, and by the stream built from it, which
        // must carry the same design. "other.bit" yields NONE and camera kind 0.
        EXPECT_EQ(designOfFileName(c.name), c.kind);
        const std::vector<uint8_t> stream = streamOf(makeDesignBitFile(c.name, "3s400fg320", "2010/04/13"),
                                                     "3s400fg320", "2010/04/13");
        EXPECT_EQ(designOfStream(stream), c.kind);
        EXPECT_EQ(FpgaDesignModel::layoutOf(c.kind).cameraKind, c.cameraKind);
    }
    // a plain stream runs no design of ours
    EXPECT_EQ(designOfStream(FpgaModel::makeStream(4096, 7)), K::NONE);
}

TEST(FpgaDesigns, ModelRunsTheLoadedDesignUntilCleared)
{
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed);
        Fx2FpgaDevice::tConfig config = Fx2FpgaDevice::makeConfig(0xFC12, 0x1000);
        config.fpga.reversedStream = reversed;
        Fx2FpgaDevice device(config);
        load(device, makeDesignStream(K::YDK, 256), reversed);
        // Status 6 follows any successful load, whether or not the stream names one of these
        // designs.
        EXPECT_EQ(device.getFpga().getStatus(), 6);
        EXPECT_EQ(device.getFpga().getDesignKind(), K::YDK);

        // Value 3 with no data clears the design. A plain stream loaded afterwards leaves the kind
        // at NONE.
        const UsbSetupPacket clear{0x40, 0xCE, 3, 0, 0};
        device.control(clear, nullptr, 0);
        EXPECT_EQ(device.getFpga().getDesignKind(), K::NONE);

        load(device, FpgaModel::makeStream(256, 3), reversed);
        EXPECT_EQ(device.getFpga().getStatus(), 6);
        EXPECT_EQ(device.getFpga().getDesignKind(), K::NONE);
    }
}

TEST(FpgaDesigns, BlocksLieWhereTheCameraWritesThem)
{
    const auto& gqx = FpgaDesignModel::layoutOf(K::GQX);
    EXPECT_EQ(gqx.imageBytes, 96u);
    // GQX reaches all four ports through the one block 9, while YDK has a block per port, 10
    // apart.
    EXPECT_EQ(gqx.portBlocks, (std::array<int32_t, 4>{9, 9, 9, 9}));
    EXPECT_EQ(gqx.triggerStrobeBlock, 32);
    EXPECT_EQ(gqx.interfaceBlock, 8);
    EXPECT_EQ(gqx.statusRegisters, 46u);
    const auto& ydk = FpgaDesignModel::layoutOf(K::YDK);
    EXPECT_EQ(ydk.imageBytes, 204u);
    EXPECT_EQ(ydk.portBlocks, (std::array<int32_t, 4>{9, 19, 29, 39}));
    EXPECT_EQ(ydk.triggerStrobeBlock, 97);
    EXPECT_EQ(ydk.statusRegisters, 56u);
    const auto& qkv = FpgaDesignModel::layoutOf(K::QKV);
    EXPECT_EQ(qkv.imageBytes, 74u);
    EXPECT_EQ(qkv.triggerStrobeBlock, 21);
    EXPECT_EQ(qkv.designBlock, 8);
    EXPECT_EQ(qkv.statusRegisters, 6u);
    const auto& fmt = FpgaDesignModel::layoutOf(K::WQZ_FMT);
    EXPECT_EQ(fmt.imageBytes, 244u);
    EXPECT_EQ(fmt.designBlock, 8);
    EXPECT_EQ(fmt.designBlockStride, 38u);
    EXPECT_EQ(FpgaDesignModel::layoutOf(K::WQZ_BMT).imageBytes, 50u);
}

TEST(FpgaDesigns, MultiSensorSwitchConnectsTheOneSelectedBranch)
{
    const struct
    {
        std::vector<uint8_t> selected; // registers with bit 6 set
        int32_t branch;
    } cases[] = {
        {{}, -1}, {{9}, 0}, {{19}, 1}, {{29}, 2}, {{39}, 3}, {{9, 29}, -1}, {{8}, -1},
    };
    const std::unique_ptr<FpgaDesignModel> ydk = FpgaDesignModel::make(K::YDK);
    const std::unique_ptr<FpgaDesignModel> gqx = FpgaDesignModel::make(K::GQX);
    for (const auto& c : cases) {
        std::array<uint16_t, 256> control{};
        for (uint8_t r : c.selected)
            control[r] = 0x8040;
        EXPECT_EQ(ydk->routedI2cBranch(control), c.branch);
        EXPECT_EQ(gqx->routedI2cBranch(control), -1);
    }
}
