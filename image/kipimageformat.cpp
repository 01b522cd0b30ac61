/*
 * Answers questions about image formats: bytes per pixel for each colour format, name tables for
 * colour formats and modifier bits, the Bayer phase after a crop, and KipImageFormat's sizes,
 * table geometry, comparison and text. Each name table is built once, under the global enum-name
 * lock, and kept in a function-local static. When that static is destroyed it sets a
 * constant-initialised flag, so a call made during program exit gets null (or "<null>" from
 * toString) instead of a destroyed table. KipImageFormat gets every byte count from
 * getBytesPerPixel, and all of its table queries read the modifier through lutGeometry.
 */
#include "image/kipimageformat.h"

#include "foundation/core/kumutex.h"
#include "foundation/core/kusafeglobalinstance.h"
#include "foundation/core/kxbase.h"
#include "image/kipenumnametable.h"

#include <bit>
#include <memory>
#include <ostream>
#include <sstream>

namespace kip {
namespace {

// Pairs an enumerator with its own spelling, e.g. {GRAY_8_BYTE, "GRAY_8_BYTE"}.
#define KIP_NAME(v) {v, #v}

// Holds a table from its first use to program end; afterwards lookups see null.
class TableHolder
{
public:
    TableHolder(bool& destroyed, KipEnumNameTable table) : m_destroyed(destroyed), m_table(std::move(table)) {}
    // Marks the table as gone, so colorFormatNames and modifierNames return null from then on
    // instead of the address of a destroyed member.
    ~TableHolder() { m_destroyed = true; }
    const KipEnumNameTable& table() const { return m_table; }

private:
    // Refers to one of the namespace-scope flags below, which static destruction does not reset.
    bool& m_destroyed;
    KipEnumNameTable m_table;
};

// Builds a table while the enum-name lock is held.
template <class F>
KipEnumNameTable filled(F build)
{
    // The lock covers only the building of the table; the language's guarded initialisation of the
    // function-local static keeps the build to a single run.
    KuScopedLock lock(KuSafeGlobalInstance<KuSafeGlobalEnumStringMapperMutex_type>::get());
    return build();
}

// Constant-initialised, so they stay readable during and after static destruction.
bool g_colorTableDestroyed = false;
bool g_modifierTableDestroyed = false;

} // namespace

uint32_t getBytesPerPixel(uint32_t colorFormat)
{
    switch (colorFormat) {
    case ARGB_4X8_DWORD: return 4;
    case RGB_565_WORD: return 2;
    case BGR_3X8_BYTE: return 3;
    case YUYV_4X8_BYTE: return 2;
    case HLS_3X8_BYTE:
    case HSV_3X8_BYTE: return 3;
    case GRAY_8_BYTE: return 1;
    case AGRAY_2X8_BYTE:
    case GRAY_16_WORD: return 2;
    case INDEXED_8_BYTE:
    case BAYER_GBRG_8_BYTE:
    case BAYER_BGGR_8_BYTE:
    case BAYER_GRBG_8_BYTE:
    case BAYER_RGGB_8_BYTE: return 1;
    case HDI_3X8_BYTE: return 3;
    case GRAY_10_WORD:
    case BAYER_GBRG_10_WORD:
    case BAYER_BGGR_10_WORD:
    case BAYER_GRBG_10_WORD:
    case BAYER_RGGB_10_WORD: return 2;
    case HSL_3X8_BYTE: return 3;
    case BGR_3X16_WORD: return 6;
    default: return 0;
    }
}

const KipEnumNameTable* colorFormatNames()
{
    // This check must come before the static. Once the holder is destroyed, reaching its
    // declaration again does not rebuild it, so without the check the function would hand out a
    // dead table.
    if (g_colorTableDestroyed)
        return nullptr;
    static const TableHolder holder(g_colorTableDestroyed, filled([] {
        return KipEnumNameTable("kip::eColorFormat", KipEnumNameTable::EXACT,
                         {KIP_NAME(UNDEFINED_COLORFORMAT), KIP_NAME(ARGB_4X8_DWORD), KIP_NAME(RGB_565_WORD),
                          KIP_NAME(BGR_3X8_BYTE), KIP_NAME(YUYV_4X8_BYTE), KIP_NAME(HLS_3X8_BYTE),
                          KIP_NAME(HSV_3X8_BYTE), KIP_NAME(GRAY_8_BYTE), KIP_NAME(AGRAY_2X8_BYTE),
                          KIP_NAME(GRAY_16_WORD), KIP_NAME(INDEXED_8_BYTE), KIP_NAME(BAYER_GBRG_8_BYTE),
                          KIP_NAME(BAYER_BGGR_8_BYTE), KIP_NAME(BAYER_GRBG_8_BYTE), KIP_NAME(BAYER_RGGB_8_BYTE),
                          KIP_NAME(HDI_3X8_BYTE), KIP_NAME(GRAY_10_WORD), KIP_NAME(BAYER_GBRG_10_WORD),
                          KIP_NAME(BAYER_BGGR_10_WORD), KIP_NAME(BAYER_GRBG_10_WORD),
                          KIP_NAME(BAYER_RGGB_10_WORD), KIP_NAME(HSL_3X8_BYTE), KIP_NAME(BGR_3X16_WORD)});
    }));
    return &holder.table();
}

const KipEnumNameTable* modifierNames()
{
    if (g_modifierTableDestroyed)
        return nullptr;
    static const TableHolder holder(g_modifierTableDestroyed, filled([] {
        return KipEnumNameTable("kip::eImageFormatModifier", KipEnumNameTable::BITSET,
                         {KIP_NAME(IMAGE_STANDARD), KIP_NAME(VERTICAL_MIRRORED), KIP_NAME(HORIZONTAL_MIRRORED),
                          KIP_NAME(INTERLACED_FIELD0), KIP_NAME(INTERLACED_FIELD1), KIP_NAME(INTERLACED_FIELD01),
                          KIP_NAME(INTERLACED_FRAME), KIP_NAME(LUT_CORRECTION_1CHANNEL_8_TO_8),
                          KIP_NAME(LUT_CORRECTION_4CHANNEL_8_TO_8), KIP_NAME(LUT_INDEX_8_TO_32),
                          KIP_NAME(LUT_INDEX_16_TO_8), KIP_NAME(FOOTER), KIP_NAME(IMAGE_MASKED),
                          KIP_NAME(LUT_CORRECTION_1CHANNEL_10_TO_16), KIP_NAME(LUT_CORRECTION_4CHANNEL_10_TO_16),
                          KIP_NAME(USER_ROI), KIP_NAME(SUBSAMPLED), KIP_NAME(RUN_LENGTH_ENCODED),
                          KIP_NAME(MARKER_DATA_3D), KIP_NAME(ALAW_COMPRESSED), KIP_NAME(ORDER_TFF),
                          KIP_NAME(ORDER_BFF)},
                         ",");
    }));
    return &holder.table();
}

std::string toString(eColorFormat colorFormat)
{
    const KipEnumNameTable* table = colorFormatNames();
    if (!table)
        return "<null>";
    // A value the table cannot map is turned into an empty string.
    try {
        return table->toString(colorFormat);
    } catch (const KxEnumStringMapper&) {
        return {};
    }
}

std::string toString(eImageFormatModifier modifier)
{
    const KipEnumNameTable* table = modifierNames();
    if (!table)
        return "<null>";
    try {
        return table->toString(modifier);
    } catch (const KxEnumStringMapper&) {
        return {};
    }
}

} // namespace kip

uint32_t KipShiftBayerFormat(uint32_t colorFormat, int x, int y)
{
    using namespace kip;
    uint32_t eightBit = colorFormat;
    // The value counts as 10-bit only if every set bit is a 10-bit Bayer bit. Shifting right by 6
    // then gives the 8-bit code, e.g. 0x20000 becomes 0x800 (BGGR). A mixed value keeps its
    // original bits and returns unchanged through default.
    const bool tenBit = (colorFormat & BAYER_10_FORMATS) != 0 && (colorFormat & ~BAYER_10_FORMATS) == 0;
    if (tenBit)
        eightBit = colorFormat >> 6;
    int px, py;
    switch (eightBit) {
    case BAYER_GBRG_8_BYTE: px = 0, py = 0; break;
    case BAYER_BGGR_8_BYTE: px = 1, py = 0; break;
    case BAYER_RGGB_8_BYTE: px = 0, py = 1; break;
    case BAYER_GRBG_8_BYTE: px = 1, py = 1; break;
    default: return colorFormat;
    }
    // Parity of each sum; a negative offset counts by its parity too.
    px = (px + (x & 1)) & 1;
    py = (py + (y & 1)) & 1;
    // Indexed [row phase][column phase]; this table is the inverse of the switch above.
    static constexpr uint32_t byPhase[2][2] = {{BAYER_GBRG_8_BYTE, BAYER_BGGR_8_BYTE}, {BAYER_RGGB_8_BYTE, BAYER_GRBG_8_BYTE}};
    const uint32_t shifted = byPhase[py][px];
    return tenBit ? shifted << 6 : shifted;
}

// ---- KipImageFormat

namespace {

constexpr uint32_t kFieldBits = kip::INTERLACED_FIELD0 | kip::INTERLACED_FIELD1 | kip::INTERLACED_FIELD01;

struct LutGeometry
{
    uint32_t channels, indexBits, entryBits;
};

// The first matching bit wins, so a modifier that carries several table bits gets the geometry of
// the earliest one in this order.
LutGeometry lutGeometry(uint32_t modifier)
{
    using namespace kip;
    if (modifier & LUT_CORRECTION_1CHANNEL_8_TO_8)
        return {1, 8, 8};
    if (modifier & LUT_CORRECTION_4CHANNEL_8_TO_8)
        return {4, 8, 8};
    if (modifier & LUT_INDEX_8_TO_32)
        return {1, 8, 32};
    if (modifier & LUT_INDEX_16_TO_8)
        return {1, 16, 8};
    if (modifier & LUT_CORRECTION_1CHANNEL_10_TO_16)
        return {1, 10, 16};
    if (modifier & LUT_CORRECTION_4CHANNEL_10_TO_16)
        return {4, 10, 16};
    return {0, 0, 0};
}

} // namespace

// An empty description is stored as null; getDescription then falls back to emptyDescription.
KipImageFormat::KipImageFormat(uint32_t colorFormat, uint32_t modifier, const KuSize<int>& size, std::string description)
    : m_colorFormat(colorFormat), m_modifier(modifier), m_width(uint32_t(size.width())),
      m_height(uint32_t(size.height())),
      m_description(description.empty() ? nullptr : std::make_shared<const std::string>(std::move(description)))
{
}

KipImageFormat::KipImageFormat(uint32_t colorFormat, uint32_t modifier, const KuSize<int>& size)
    : KipImageFormat(colorFormat, modifier, size, std::string())
{
    // Built after the delegated constructor has left m_description null; the names come from the
    // same tables as kip::toString.
    std::ostringstream os;
    os << m_width << 'x' << m_height << " <" << kip::toString(kip::eColorFormat(m_colorFormat)) << "><"
       << kip::toString(kip::eImageFormatModifier(m_modifier));
    m_description = std::make_shared<const std::string>(os.str());
}

const std::string& KipImageFormat::emptyDescription()
{
    // Never destroyed: formats in static objects may be read at exit.
    static const std::string* const empty = new std::string();
    return *empty;
}

void KipImageFormat::setSize(const KuSize<int>& size)
{
    m_width = uint32_t(size.width());
    m_height = uint32_t(size.height());
}

uint64_t KipImageFormat::getImageSize() const
{
    // Both factors are 64-bit, so large camera sizes do not wrap. An unknown colour format gives
    // 0. Example: 640x480 GRAY_8_BYTE is 307200 bytes; with RUN_LENGTH_ENCODED it is 614402.
    const uint64_t size = getLineBytes() * m_height;
    return (m_modifier & kip::RUN_LENGTH_ENCODED) ? 2 * size + 2 : size;
}

bool KipImageFormat::isBayer(bool eightBit, bool tenBit) const
{
    // has_single_bit rejects a value that combines several formats, even if one of them is a Bayer
    // bit.
    auto one = [this](uint32_t set) { return std::has_single_bit(m_colorFormat) && (m_colorFormat & set) != 0; };
    return (eightBit && one(kip::BAYER_8_FORMATS)) || (tenBit && one(kip::BAYER_10_FORMATS));
}

bool KipImageFormat::isGray(bool gray8, bool gray10, bool gray16) const
{
    return (gray8 && m_colorFormat == kip::GRAY_8_BYTE) || (gray10 && m_colorFormat == kip::GRAY_10_WORD) ||
           (gray16 && m_colorFormat == kip::GRAY_16_WORD);
}

bool KipImageFormat::isInterlaced() const
{
    return (m_modifier & kFieldBits) != 0;
}

uint32_t KipImageFormat::getLutChannels() const
{
    return lutGeometry(m_modifier).channels;
}

uint32_t KipImageFormat::getLutIndexBits() const
{
    return lutGeometry(m_modifier).indexBits;
}

uint32_t KipImageFormat::getLutEntryBits() const
{
    return lutGeometry(m_modifier).entryBits;
}

uint32_t KipImageFormat::getLutSize() const
{
    const LutGeometry g = lutGeometry(m_modifier);
    // Examples: 4CHANNEL_10_TO_16 gives 4 x 1024 x 16 / 8 = 8192 bytes; INDEX_8_TO_32 gives 256 x
    // 4 = 1024 bytes; INDEX_16_TO_8 gives 65536 bytes.
    return g.channels == 0 ? 0 : g.channels * (uint32_t(1) << g.indexBits) * g.entryBits / 8;
}

bool KipImageFormat::operator==(const KipImageFormat& other) const
{
    if (m_colorFormat != other.m_colorFormat || m_width != other.m_width || m_height != other.m_height)
        return false;
    if (m_modifier == other.m_modifier)
        return true;
    // Example: FIELD0|VERTICAL_MIRRORED equals FIELD1|VERTICAL_MIRRORED. FIELD0 against a modifier
    // with no field bit is unequal, because both sides need a field bit.
    return (m_modifier & kFieldBits) && (other.m_modifier & kFieldBits) &&
           ((m_modifier ^ other.m_modifier) & ~kFieldBits) == 0;
}

std::string KipImageFormat::toString() const
{
    std::ostringstream os;
    // Width and height come last, after the names, unlike the description built by the
    // constructor.
    os << '<' << kip::toString(kip::eColorFormat(m_colorFormat)) << ','
       << kip::toString(kip::eImageFormatModifier(m_modifier)) << ",[" << m_width << ',' << m_height << "]>";
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const KipImageFormat& format)
{
    return os << format.toString();
}
