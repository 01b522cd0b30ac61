// zelsimdesigns: writes the FPGA design files (".bit") that the simulated FPGA cameras of the
// given products load, into a folder that exists; the program finds them there when the folder is
// named by ZELBART_PATHS_FPGAPROGRAMFILES1. Products without FPGA need none. Usage:
//   zelsimdesigns FOLDER PRODUCTS      (PRODUCTS as ZELBART_SIM_USB takes them: "0x0B12,0xFC12")
// Exit code 0 when written, 1 for a failure, 2 for a usage error.
#include "sim/simusbbus.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: zelsimdesigns FOLDER PRODUCTS\n");
        return 2;
    }
    try {
        sim::SimUsbBus::writeDesignFiles(argv[1], sim::SimUsbBus::parseProductList(argv[2]));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zelsimdesigns: %s\n", e.what());
        return 1;
    }
    return 0;
}
