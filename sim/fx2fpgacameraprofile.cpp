// CameraSpec presets of the cameras with FPGA: their boards, camera-memory files and designs.
#include "sim/fx2cameraprofile.h"

#include <string>

namespace sim {

namespace {

using K = CameraSpec::tChip::eKind;

std::vector<uint8_t> textFile(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

CameraSpec::tChip chip(K kind, uint32_t port, uint32_t parameter = 0, bool behindSwitch = false)
{
    CameraSpec::tChip c;
    c.kind = kind;
    c.port = port;
    c.parameter = parameter;
    c.behindSwitch = behindSwitch;
    return c;
}

// "feat": soft trigger, external trigger, strobe, strobe illumination, synchronized
// free-running; no external sensor, binning.
constexpr uint8_t kFpgaFeatures = 0x5F;

// The file of the tracking camera's stored settings: the tag "WQZ1" and 25 bytes of settings.
std::vector<uint8_t> oldSettingsFile()
{
    std::vector<uint8_t> bytes = {'W', 'Q', 'Z', '1'};
    bytes.resize(29, 0);
    return bytes;
}

} // namespace

std::vector<uint16_t> CameraSpec::fpgaPresetProducts()
{
    return {0xFC12, 0xFC00, 0x00F2, 0xFB10};
}

CameraSpec CameraSpec::fpgaPreset(uint16_t productId)
{
    CameraSpec spec;
    spec.productId = productId;
    spec.firmware = 0x1090;
    spec.boardAnswer = 4;
    spec.busSelectRequest = 0xC1;
    spec.eepromPort = 0;
    spec.files["feat"] = {kFpgaFeatures};
    switch (productId) {
    case 0x00F2:
        // three colour sensors on buses 1 to 3; EEPROM and clock synthesiser on bus 4
        spec.firmware = 0x1070;
        spec.boardAnswer = 1;
        spec.eepromPort = 4;
        spec.fpgaPart = "3s400fg320";
        spec.fpgaRamSize = 1u << 20;
        spec.bytesPerPixel = 2;
        spec.files["OLD"] = oldSettingsFile();
        for (uint32_t bus = 1; bus <= 3; ++bus)
            spec.chips.push_back(chip(K::HV7131, bus));
        spec.chips.push_back(chip(K::CY22393, 4));
        break;
    case 0xFB10:
        // the MT9M413 is driven through the design; its voltages come from two DACs on bus 2
        spec.files["client0.ini"] = textFile("[FPGA0]\ntype=3s1000fg320\nhardware_id=1\n"
                                             "[BOARD]\nname=ZelQKV\nram_count=1\n[RAM0]\nsize=33554432\n");
        spec.chips.push_back(chip(K::DAC6573, 2, 0));
        spec.chips.push_back(chip(K::DAC6573, 2, 1));
        spec.chips.push_back(chip(K::CY22393, 2));
        break;
    case 0xFC00:
        // four sensors behind the design's I2C switch on bus 1
        spec.files["client0.ini"] = textFile("[FPGA0]\ntype=3s1000fg320\nhardware_id=1\n"
                                             "[BOARD]\nname=ZelGQ2\nram_count=1\n[RAM0]\nsize=67108864\n");
        spec.files["client1.ini"] = textFile("[BOARD]\nname=ZelXEP2\nnum_sensors=4\n"
                                             "[SENSOR0]\ntype=MT9V024\nmonochrome=1\nsensor_port=1\n"
                                             "[SENSOR1]\ntype=MT9V024\nmonochrome=1\nsensor_port=2\n"
                                             "[SENSOR2]\ntype=MT9V022\nmonochrome=1\nsensor_port=3\n"
                                             "[SENSOR3]\ntype=MT9V022\nmonochrome=1\nsensor_port=4\n");
        for (uint32_t branch = 0; branch < 4; ++branch)
            spec.chips.push_back(chip(K::MT9V022, branch, branch < 2 ? 0x1324 : 0x1313, true));
        spec.chips.push_back(chip(K::CY22393, 2));
        break;
    default:
        // 0xFC12: one colour MT9V022 on bus 1, clock synthesiser on bus 2
        spec.files["client0.ini"] = textFile("[FPGA0]\ntype=3s1000fg320\nhardware_id=2\n"
                                             "[BOARD]\nname=ZelGQ1\nram_count=1\n[RAM0]\nsize=67108864\n");
        spec.chips.push_back(chip(K::MT9V022, 1, 0x1313));
        spec.chips.push_back(chip(K::CY22393, 2));
        break;
    }
    return spec;
}

std::vector<CameraSpec::tDesignFile> CameraSpec::fpgaDesignFiles(uint16_t productId)
{
    switch (productId) {
    case 0x00F2:
        return {{"fmt_wqz_1_3s400fg320_0.bit", "3s400fg320", "2005/06/22"},
                {"bmt_wqz_1_3s400fg320_0.bit", "3s400fg320", "2005/10/23"}};
    case 0xFB10:
        return {{"bmt_qkv_1_3s1000fg320_uca2_1_sc10_1_3.bit", "3s1000fg320", "2009/01/30"}};
    case 0xFC00:
        return {{"grb_gq2_1_3s1000fg320_uca2_1_xep2_1_3.bit", "3s1000fg320", "2010/06/09"}};
    default:
        return {{"grb_gq1_2_3s1000fg320_uca2_1_scx_1_3.bit", "3s1000fg320", "2010/04/13"}};
    }
}

} // namespace sim
