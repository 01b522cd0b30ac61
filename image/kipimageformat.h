#pragma once
// Colour formats and format modifiers of images.

#include <cstdint>
#include <string>

class KipEnumNameTable;

namespace kip {

// Each colour format is one bit; a 10-bit Bayer code is its 8-bit counterpart shifted left by 6.
enum eColorFormat : uint32_t {
    UNDEFINED_COLORFORMAT = 0x0,
    ARGB_4X8_DWORD = 0x1,
    RGB_565_WORD = 0x2,
    BGR_3X8_BYTE = 0x4,
    YUYV_4X8_BYTE = 0x8,
    HLS_3X8_BYTE = 0x10,
    HSV_3X8_BYTE = 0x20,
    GRAY_8_BYTE = 0x40,
    AGRAY_2X8_BYTE = 0x80,
    GRAY_16_WORD = 0x100,
    INDEXED_8_BYTE = 0x200,
    BAYER_GBRG_8_BYTE = 0x400,
    BAYER_BGGR_8_BYTE = 0x800,
    BAYER_GRBG_8_BYTE = 0x1000,
    BAYER_RGGB_8_BYTE = 0x2000,
    HDI_3X8_BYTE = 0x4000,
    GRAY_10_WORD = 0x8000,
    BAYER_GBRG_10_WORD = 0x10000,
    BAYER_BGGR_10_WORD = 0x20000,
    BAYER_GRBG_10_WORD = 0x40000,
    BAYER_RGGB_10_WORD = 0x80000,
    HSL_3X8_BYTE = 0x100000,
    BGR_3X16_WORD = 0x200000,
};

enum eImageFormatModifier : uint32_t {
    IMAGE_STANDARD = 0x0,
    VERTICAL_MIRRORED = 0x1,
    HORIZONTAL_MIRRORED = 0x2,
    INTERLACED_FIELD0 = 0x4,
    INTERLACED_FIELD1 = 0x8,
    INTERLACED_FIELD01 = 0x10,
    INTERLACED_FRAME = 0x20,
    LUT_CORRECTION_1CHANNEL_8_TO_8 = 0x40,
    LUT_CORRECTION_4CHANNEL_8_TO_8 = 0x80,
    LUT_INDEX_8_TO_32 = 0x100,
    LUT_INDEX_16_TO_8 = 0x200,
    FOOTER = 0x400,
    IMAGE_MASKED = 0x800,
    LUT_CORRECTION_1CHANNEL_10_TO_16 = 0x1000,
    LUT_CORRECTION_4CHANNEL_10_TO_16 = 0x2000,
    USER_ROI = 0x4000,
    SUBSAMPLED = 0x8000,
    RUN_LENGTH_ENCODED = 0x10000,
    MARKER_DATA_3D = 0x20000,
    ALAW_COMPRESSED = 0x40000,
    ORDER_TFF = 0x80000,
    ORDER_BFF = 0x100000,
};

constexpr uint32_t BAYER_8_FORMATS = BAYER_GBRG_8_BYTE | BAYER_BGGR_8_BYTE | BAYER_GRBG_8_BYTE | BAYER_RGGB_8_BYTE;
constexpr uint32_t BAYER_10_FORMATS = BAYER_8_FORMATS << 6;

// Bytes per pixel of a colour format; 0 for any value that is not one format.
uint32_t getBytesPerPixel(uint32_t colorFormat);

// The colour format's name; empty for a value without a name. "<null>" after the tables died.
std::string toString(eColorFormat colorFormat);
// "IMAGE_STANDARD" for 0, else the names of the known bits in ascending order joined by ",".
std::string toString(eImageFormatModifier modifier);

// The exact table "kip::eColorFormat" and the bit-set table "kip::eImageFormatModifier"
// (separator ","); built on first use, null once destroyed at program end.
const KipEnumNameTable* colorFormatNames();
const KipEnumNameTable* modifierNames();

} // namespace kip

// The colour format of a Bayer image whose origin moves to (x, y) of the uncropped image; any
// other colour format unchanged. Phases (column, row): GBRG (0,0), BGGR (1,0), RGGB (0,1), GRBG (1,1).
uint32_t KipShiftBayerFormat(uint32_t colorFormat, int x, int y);
