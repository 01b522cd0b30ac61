// zelsimdesigns: writes the FPGA design files (".bit") that the simulated FPGA cameras of the
// given products load, into a folder that exists; the program finds them there when the folder is
// named by ZELBART_PATHS_FPGAPROGRAMFILES1. Products without FPGA need none. Usage:
//   zelsimdesigns FOLDER PRODUCTS      (PRODUCTS as ZELBART_SIM_USB takes them: "0x0B12,0xFC12")
// A product id that no simulated camera has is refused. Exit code 0 when written, 1 for a failure,
// 2 for a usage error.
#include "sim/simusbbus.h"
#include "tools/common/simproducts.h"
#include "tools/common/toolusage.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

const zeltool::Usage kUsage{
    "zelsimdesigns", "usage: zelsimdesigns FOLDER PRODUCTS\n",
    "Writes the FPGA design files that the simulated FPGA cameras of PRODUCTS load into FOLDER (a\n"
    "folder that exists); zelbrisko finds them there when ZELBART_PATHS_FPGAPROGRAMFILES1 names it.\n"
    "  PRODUCTS    product ids as ZELBART_SIM_USB takes them, e.g. \"0x0B12,0xFC12\"; products without\n"
    "              FPGA need no files (an empty list: none)\n"
    "  -h, --help  this text\n"};

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (zeltool::isHelp(argv[i]))
            return kUsage.help();
    if (argc != 3)
        return kUsage.error(argc < 3 ? "FOLDER and PRODUCTS are required" : "too many arguments");
    std::vector<uint16_t> products;
    try {
        products = sim::SimUsbBus::parseProductList(argv[2]);
    } catch (const std::exception& e) {
        return kUsage.error(e.what());
    }
    for (const uint16_t product : products)
        if (!zeltool::isSimulatedProduct(product))
            return kUsage.error(zeltool::unknownProductText(product));
    try {
        sim::SimUsbBus::writeDesignFiles(argv[1], products);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zelsimdesigns: %s\n", e.what());
        return 1;
    }
    return 0;
}
