#pragma once
// The designs a simulated FPGA can run (FpgaModel), and the ".bit" files that carry them.
//
// A design file made here holds a configuration stream that begins as every stream does
// (FpgaModel::kStreamTag), followed by the mark "ZSIMDSGN" and one byte naming the design; the
// model reads that byte when the loading ends and runs the matching FpgaDesignModel. The design
// follows from the file name's start, as the camera names its files: "fmt_wqz_" WqzFmt, "bmt_wqz_"
// WqzBmt, "grb_gq1_" Gqx, "grb_gq2_" Ydk, "bmt_qkv_" Qkv.
//
// Each design knows where its register blocks lie in the control bank (first register of the
// control block, of each sensor port's block, of the trigger/strobe block, of the interface block
// and of its own block) and how many status registers it answers. Register behaviour is added by
// overriding onStart and onControlWrite; both run while the model holds its lock and work on the
// banks they are given, never on the model.
//
// The multi-sensor design (Ydk) carries the I2C switch of its board: traffic on the switched port
// of the FX2's bus goes to branch i (0 to 3, port ids 1 to 4) while bit 6 of that port's block
// word 0 (registers 9, 19, 29, 39) is the only such bit set, and nowhere otherwise.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

enum class FpgaDesignKind : uint8_t { NONE = 0, WQZ_FMT = 1, WQZ_BMT = 2, GQX = 3, YDK = 4, QKV = 5 };

// The register banks a design works on: the control bank the host writes and the status bank
// register reads answer.
struct FpgaBanks
{
    std::array<uint16_t, 256>& control;
    std::array<uint16_t, 256>& status;
};

class FpgaDesignModel
{
public:
    // First registers of the blocks; -1: the design has no such block.
    struct tLayout
    {
        // Bytes of the register image the host uploads.
        uint32_t imageBytes = 0;
        int32_t controlBlock = 0;
        // Per port id 1 to 4 (index 0 for port id 1).
        std::array<int32_t, 4> portBlocks{-1, -1, -1, -1};
        int32_t triggerStrobeBlock = -1;
        int32_t interfaceBlock = -1;
        // The marker-tracking records (WqzFmt: one per port, 38 registers apart), the blob block
        // (WqzBmt) or the kind 12 block (Qkv).
        int32_t designBlock = -1;
        uint32_t designBlockStride = 0;
        // Status registers the camera reads as its status block.
        uint32_t statusRegisters = 0;
        // The camera kind the design belongs to.
        uint32_t cameraKind = 0;
    };

    static std::unique_ptr<FpgaDesignModel> make(FpgaDesignKind kind);
    static const tLayout& layoutOf(FpgaDesignKind kind);
    // "WqzFmt", "WqzBmt", "Gqx", "Ydk", "Qkv"; "none".
    static const char* nameOf(FpgaDesignKind kind);

    explicit FpgaDesignModel(FpgaDesignKind kind) : m_kind(kind) {}
    virtual ~FpgaDesignModel();
    FpgaDesignModel(const FpgaDesignModel&) = delete;
    FpgaDesignModel& operator=(const FpgaDesignModel&) = delete;

    FpgaDesignKind getKind() const { return m_kind; }
    const tLayout& getLayout() const { return layoutOf(m_kind); }

    // The design (re)starts: nothing here (the banks were cleared with the FPGA).
    virtual void onStart(FpgaBanks& banks);
    // The host wrote control register index (previous value given); nothing here.
    virtual void onControlWrite(FpgaBanks& banks, uint8_t index, uint16_t previous, uint16_t value);
    // The branch of the board's I2C switch that the control bank connects; -1: none (and always
    // for designs without the switch).
    virtual int32_t routedI2cBranch(const std::array<uint16_t, 256>& control) const;

private:
    FpgaDesignKind m_kind;
};

// ---- design files

// The stream mark after the common stream tag.
inline constexpr std::array<uint8_t, 8> kDesignStreamMark = {'Z', 'S', 'I', 'M', 'D', 'S', 'G', 'N'};

// A configuration stream of that length (at least 17 bytes) that runs the design.
std::vector<uint8_t> makeDesignStream(FpgaDesignKind kind, uint32_t length);
// The design a stream runs (its bytes as the file holds them); NONE for any other stream.
FpgaDesignKind designOfStream(const std::vector<uint8_t>& stream);
// The design a camera's ".bit" file name stands for; NONE for an unknown name.
FpgaDesignKind designOfFileName(const std::string& fileName);
// A ".bit" file of the design the name stands for (a stream of 4096 bytes), for the part and
// date given; an unknown name gives a design of NONE.
std::vector<uint8_t> makeDesignBitFile(const std::string& fileName, const std::string& part, const std::string& date);
// Writes makeDesignBitFile under directory + fileName (directory ends with '/').
void writeDesignBitFile(const std::string& directory, const std::string& fileName, const std::string& part,
                        const std::string& date);

} // namespace sim
