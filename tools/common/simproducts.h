// The product ids that the simulated USB cameras have, for the tools that take one on their
// command line.
#pragma once

#include "sim/fx2cameraprofile.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zeltool {

// A preset of a camera without FPGA or of one with FPGA.
inline bool isSimulatedProduct(uint16_t product)
{
    std::vector<uint16_t> known = sim::CameraSpec::presetProducts();
    const std::vector<uint16_t> fpga = sim::CameraSpec::fpgaPresetProducts();
    known.insert(known.end(), fpga.begin(), fpga.end());
    return std::find(known.begin(), known.end(), product) != known.end();
}

// "no simulated camera has the product id 0x1234": the usage error for another id.
inline std::string unknownProductText(uint16_t product)
{
    char text[64];
    std::snprintf(text, sizeof text, "no simulated camera has the product id 0x%04X", unsigned(product));
    return text;
}

} // namespace zeltool
