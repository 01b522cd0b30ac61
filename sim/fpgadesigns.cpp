/*
 * Holds the register layout and name of each FPGA design and builds its model: YDK gets the
 * subclass with the I2C switch, NONE gets none, and every other kind gets the plain base model. A
 * design stream is FpgaModel::makeStream output with kDesignStreamMark and a kind byte written
 * just after the common tag. designOfStream checks the tag, the mark and the kind byte at those
 * same offsets. makeDesignBitFile picks the design from the file name's prefix and wraps a
 * 4096-byte stream in a bit file. writeDesignBitFile then stores it through platform::replaceFile.
 */
#include "sim/fpgadesigns.h"

#include "platform/filereplace.h"

#include "sim/bitfilemaker.h"
#include "sim/fpgamodel.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

using K = FpgaDesignKind;

// Takes its arguments in the order of the layoutOf table; controlBlock keeps its default of 0.
FpgaDesignModel::tLayout layout(uint32_t imageBytes, std::array<int32_t, 4> ports, int32_t triggerStrobe,
                                int32_t interface, int32_t design, uint32_t stride, uint32_t status, uint32_t kind)
{
    FpgaDesignModel::tLayout l;
    l.imageBytes = imageBytes;
    l.portBlocks = ports;
    l.triggerStrobeBlock = triggerStrobe;
    l.interfaceBlock = interface;
    l.designBlock = design;
    l.designBlockStride = stride;
    l.statusRegisters = status;
    l.cameraKind = kind;
    return l;
}

// The multi-sensor design: its I2C switch.
class YdkDesign : public FpgaDesignModel
{
public:
    YdkDesign() : FpgaDesignModel(K::YDK) {}

    int32_t routedI2cBranch(const std::array<uint16_t, 256>& control) const override
    {
        int32_t routed = -1;
        for (int32_t i = 0; i < 4; ++i) {
            // Reads word 0 of each port's block (registers 9, 19, 29, 39 for Ydk). With only
            // control[19] holding 0x0040 the result is 1; with both control[9] and control[29]
            // holding it, the result is -1.
            if (!(control[size_t(getLayout().portBlocks[size_t(i)])] & 0x0040))
                continue;
            if (routed >= 0)
                return -1; // two branches at once: the switch connects none
            routed = i;
        }
        return routed;
    }
};

struct tNamePrefix
{
    const char* prefix;
    FpgaDesignKind kind;
};
// Matched only at the start of the name, so "grb_gq2_a.bit" gives YDK. No prefix is a prefix of
// another, so at most one entry can match.
constexpr tNamePrefix kNamePrefixes[] = {
    {"fmt_wqz_", K::WQZ_FMT}, {"bmt_wqz_", K::WQZ_BMT}, {"grb_gq1_", K::GQX},
    {"grb_gq2_", K::YDK},     {"bmt_qkv_", K::QKV},
};

constexpr uint32_t kDesignStreamLength = 4096;

} // namespace

FpgaDesignModel::~FpgaDesignModel() = default;

void FpgaDesignModel::onStart(FpgaBanks&) {}

void FpgaDesignModel::onControlWrite(FpgaBanks&, uint8_t, uint16_t, uint16_t) {}

int32_t FpgaDesignModel::routedI2cBranch(const std::array<uint16_t, 256>&) const
{
    return -1;
}

const FpgaDesignModel::tLayout& FpgaDesignModel::layoutOf(FpgaDesignKind kind)
{
    // image bytes, port blocks by port id, trigger/strobe, interface, design block and stride,
    // status registers, camera kind
    static const tLayout none;
    // Under WqzFmt, 244 image bytes and design block 8 with 38 registers per port. Under Gqx, all
    // four ports share block 9.
    static const tLayout wqzFmt = layout(244, {-1, -1, -1, -1}, -1, -1, 8, 38, 0, 9);
    static const tLayout wqzBmt = layout(50, {-1, -1, -1, -1}, -1, -1, 8, 0, 0, 9);
    static const tLayout gqx = layout(96, {9, 9, 9, 9}, 32, 8, -1, 0, 46, 10);
    static const tLayout ydk = layout(204, {9, 19, 29, 39}, 97, 8, -1, 0, 56, 11);
    static const tLayout qkv = layout(74, {-1, -1, -1, -1}, 21, -1, 8, 0, 6, 12);
    switch (kind) {
    case K::WQZ_FMT:
        return wqzFmt;
    case K::WQZ_BMT:
        return wqzBmt;
    case K::GQX:
        return gqx;
    case K::YDK:
        return ydk;
    case K::QKV:
        return qkv;
    case K::NONE:
        break;
    }
    // NONE gets a default layout: zero image bytes, every block -1 except controlBlock 0.
    return none;
}

const char* FpgaDesignModel::nameOf(FpgaDesignKind kind)
{
    switch (kind) {
    case K::WQZ_FMT:
        return "WqzFmt";
    case K::WQZ_BMT:
        return "WqzBmt";
    case K::GQX:
        return "Gqx";
    case K::YDK:
        return "Ydk";
    case K::QKV:
        return "Qkv";
    case K::NONE:
        break;
    }
    return "none";
}

std::unique_ptr<FpgaDesignModel> FpgaDesignModel::make(FpgaDesignKind kind)
{
    switch (kind) {
    case K::NONE:
        // Callers must handle a null model for NONE.
        return nullptr;
    case K::YDK:
        return std::make_unique<YdkDesign>();
    default:
        return std::make_unique<FpgaDesignModel>(kind);
    }
}

std::vector<uint8_t> makeDesignStream(FpgaDesignKind kind, uint32_t length)
{
    // The header is the tag, the mark and one kind byte; a shorter length throws rather than
    // truncating the mark.
    const size_t header = FpgaModel::kStreamTag.size() + kDesignStreamMark.size() + 1;
    if (length < header)
        throw std::invalid_argument("sim::makeDesignStream: a stream shorter than its header");
    std::vector<uint8_t> stream = FpgaModel::makeStream(length, uint32_t(kind) + 1);
    std::copy(kDesignStreamMark.begin(), kDesignStreamMark.end(), stream.begin() + FpgaModel::kStreamTag.size());
    // The kind byte lands at the same offset that designOfStream reads as kindAt.
    stream[header - 1] = uint8_t(kind);
    return stream;
}

FpgaDesignKind designOfStream(const std::vector<uint8_t>& stream)
{
    const size_t markAt = FpgaModel::kStreamTag.size();
    const size_t kindAt = markAt + kDesignStreamMark.size();
    // A stream must reach kindAt inclusive, or it holds no kind byte.
    if (stream.size() <= kindAt)
        return K::NONE;
    const auto& tag = FpgaModel::kStreamTag;
    if (!std::equal(tag.begin(), tag.end(), stream.begin()) ||
        !std::equal(kDesignStreamMark.begin(), kDesignStreamMark.end(), stream.begin() + long(markAt)))
        return K::NONE;
    const uint8_t kind = stream[kindAt];
    // Only kinds WQZ_FMT to QKV are accepted; 0 or any byte above 5 gives NONE.
    return kind >= uint8_t(K::WQZ_FMT) && kind <= uint8_t(K::QKV) ? FpgaDesignKind(kind) : K::NONE;
}

FpgaDesignKind designOfFileName(const std::string& fileName)
{
    for (const tNamePrefix& p : kNamePrefixes)
        if (fileName.rfind(p.prefix, 0) == 0)
            return p.kind;
    return K::NONE;
}

std::vector<uint8_t> makeDesignBitFile(const std::string& fileName, const std::string& part, const std::string& date)
{
    tBitFileFields fields;
    fields.designName = fileName + ";UserID=0xFFFFFFFF";
    fields.part = part;
    fields.date = date;
    fields.time = "12:00:00";
    // An unknown name still gives a complete file, with a stream whose kind byte is NONE.
    fields.stream = makeDesignStream(designOfFileName(fileName), kDesignStreamLength);
    return makeBitFile(fields);
}

void writeDesignBitFile(const std::string& directory, const std::string& fileName, const std::string& part,
                        const std::string& date)
{
    const std::vector<uint8_t> bytes = makeDesignBitFile(fileName, part, date);
    // whole or not at all, with the reason of a failure
    platform::replaceFile(directory + fileName, bytes.data(), bytes.size(), 0644, "sim::writeDesignBitFile");
}

} // namespace sim
