#pragma once
// Makes FPGA configuration files (".bit") for tests and simulated cameras, in the layout that
// foundation/records/kubitfile.h reads: the 13-byte preamble, then the fields 'a' design name, 'b' part,
// 'c' date, 'd' time (each a u16 length and the text with its NUL) and 'e' the configuration
// stream (a u32 length and the bytes); lengths big-endian. No real design file is ever needed.

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct tBitFileFields
{
    std::string designName = "design.ncd;UserID=0xFFFFFFFF";
    std::string part;
    std::string date;
    std::string time;
    // The configuration stream (FpgaModel::makeStream gives one the simulated FPGA accepts).
    std::vector<uint8_t> stream;
};

std::vector<uint8_t> makeBitFile(const tBitFileFields& fields);

} // namespace sim
