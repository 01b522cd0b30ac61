#pragma once
// Colour formats and format modifiers of images.

#include "foundation/geometry/kusize.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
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

// The format of an image: colour format, modifier bits, width, height and a display text.
// Sizes are computed in 64 bits: a width and height from outside (an Ethernet camera) can make
// them exceed 32 bits, which image construction refuses.
class KipImageFormat
{
public:
    KipImageFormat() = default;
    KipImageFormat(uint32_t colorFormat, uint32_t modifier, const KuSize<int>& size, std::string description);
    // The description becomes e.g. "640x480 <ARGB_4X8_DWORD><IMAGE_STANDARD" (no closing ">").
    KipImageFormat(uint32_t colorFormat, uint32_t modifier, const KuSize<int>& size);

    kip::eColorFormat getColorFormat() const { return kip::eColorFormat(m_colorFormat); }
    uint32_t getModifier() const { return m_modifier; }
    void setModifier(uint32_t modifier) { m_modifier = modifier; }
    KuSize<int> getSize() const { return KuSize<int>(int(m_width), int(m_height)); }
    void setSize(const KuSize<int>& size);
    uint32_t getWidth() const { return m_width; }
    uint32_t getHeight() const { return m_height; }
    const std::string& getDescription() const { return m_description ? *m_description : emptyDescription(); }

    uint32_t getBytesPerPixel() const { return kip::getBytesPerPixel(m_colorFormat); }
    // Bytes per pixel x width.
    uint64_t getLineBytes() const { return uint64_t(getBytesPerPixel()) * m_width; }
    // The row padded up to a multiple of 4 bytes.
    uint64_t getPitch() const { return (getLineBytes() + 3) & ~uint64_t(3); }
    // Bytes per pixel x width x height; for RUN_LENGTH_ENCODED twice that plus 2 (the longest stream).
    uint64_t getImageSize() const;

    bool isBayer(bool eightBit = true, bool tenBit = true) const;
    bool isGray(bool gray8 = true, bool gray10 = true, bool gray16 = true) const;
    // One of the field bits INTERLACED_FIELD0/1/01 (INTERLACED_FRAME alone does not count).
    bool isInterlaced() const;

    // Look-up-table geometry, from the first table bit set in the order 1CH_8_TO_8, 4CH_8_TO_8,
    // INDEX_8_TO_32, INDEX_16_TO_8, 1CH_10_TO_16, 4CH_10_TO_16.
    uint32_t getLutChannels() const;
    uint32_t getLutIndexBits() const;
    uint32_t getLutEntryBits() const;
    uint32_t getLutSize() const; // channels x 2^index bits x entry bits / 8

    // Colour format and size equal, and the modifiers equal or differing only in field bits that
    // both have. The description is not compared.
    bool operator==(const KipImageFormat& other) const;
    bool operator!=(const KipImageFormat& other) const { return !(*this == other); }

    // "<ARGB_4X8_DWORD,IMAGE_STANDARD,[640,480]>"
    std::string toString() const;

private:
    uint32_t m_colorFormat = 0;
    uint32_t m_modifier = 0;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    // Shared and never changed: copies of a format (one per image handed out) allocate nothing.
    // Null for an empty description.
    std::shared_ptr<const std::string> m_description;

    static const std::string& emptyDescription();
};

std::ostream& operator<<(std::ostream& os, const KipImageFormat& format);

namespace kip {

// The first record of the list with the given colour format, or the list's end.
template <class List>
auto findColorFormat(List& formatList, uint32_t colorFormat) -> decltype(formatList.begin())
{
    auto it = formatList.begin();
    for (; it != formatList.end(); ++it)
        if (uint32_t(it->getColorFormat()) == colorFormat)
            break;
    return it;
}

} // namespace kip
