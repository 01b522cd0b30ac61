/*
 * Finds data bits of an image that never changed or that always moved together. processImage picks
 * a path by encoding and pixel width: run-length data samples its value bytes; 1- and 2-byte
 * pixels first try summarise, which reads rows as 16-byte vectors and hands the final state to the
 * checker, and fall back to sampleDistinct when more than one linked group remains; 3- and 4-byte
 * pixels sample every pixel. Every path leaves the checker reset with its mask before report()
 * logs at most one warning for the image.
 */
#include "grabber/plugins/kgrbstuckbitscheckplugin.h"

#include "foundation/log/kulogstream.h"
#include "image/kipimageformat.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// "#9 #8 #0": bit 31 down to bit 0.
std::string bitList(uint32_t bits)
{
    // Bits are listed from high to low; no bits gives an empty string.
    std::string text;
    for (int bit = 31; bit >= 0; --bit) {
        if (!(bits & (1u << bit)))
            continue;
        if (!text.empty())
            text += ' ';
        text += '#';
        text += std::to_string(bit);
    }
    return text;
}

// Rows of the image that its data holds completely.
uint32_t wholeRows(const KipImage& image, uint64_t lineBytes)
{
    const uint64_t length = image.getDataBuffer().getLength();
    const uint64_t pitch = image.getPitch();
    const uint64_t height = image.getFormat().getHeight();
    // Example: length 1000, lineBytes 100, pitch 128, height 10 gives (1000 - 100) / 128 + 1 = 8
    // rows, the eighth ending at byte 996. A pitch below the line length makes the rows overlap,
    // and only the first row is counted.
    if (lineBytes == 0 || height == 0 || length < lineBytes)
        return 0;
    if (pitch < lineBytes)
        return 1;
    return uint32_t(std::min<uint64_t>(height, (length - lineBytes) / pitch + 1));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// KgrbBitStuckChecker

void KgrbBitStuckChecker::reset(uint32_t mask)
{
    m_mask = mask;
    m_alwaysOne = mask;
    m_everOne = 0;
    m_groups.clear();
    // Mask 0x3FF gives 45 pairs: bit 0 with bits 1 to 9, then bit 1 with bits 2 to 9, and so on.
    for (uint32_t low = 0; low < 31; ++low) {
        if (!(mask & (1u << low)))
            continue;
        for (uint32_t high = low + 1; high < 31; ++high)
            if (mask & (1u << high))
                m_groups.push_back((1u << low) | (1u << high));
    }
}

std::string KgrbBitStuckChecker::reportText()
{
    // Merge groups that share a bit until a full pass changes nothing.
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t i = 0; i < m_groups.size(); ++i) {
            // j is not advanced after a removal, so the group moved in from the back is tested
            // too. Example: {0|1, 1|2, 4|5} becomes {0|1|2, 4|5}.
            for (size_t j = i + 1; j < m_groups.size();) {
                if (m_groups[i] & m_groups[j]) {
                    m_groups[i] |= m_groups[j];
                    m_groups[j] = m_groups.back();
                    m_groups.pop_back();
                    changed = true;
                } else {
                    ++j;
                }
            }
        }
    }
    // A bit that always equals a static bit is static itself, so a group touching a static bit
    // holds only static bits and is left to the static lists.
    const uint32_t stuckZero = m_mask & ~m_everOne;
    const uint32_t stuckOne = m_alwaysOne;
    for (size_t i = 0; i < m_groups.size();) {
        if (m_groups[i] & (stuckZero | stuckOne)) {
            m_groups[i] = m_groups.back();
            m_groups.pop_back();
        } else {
            ++i;
        }
    }
    if (stuckOne == 0 && stuckZero == 0 && m_groups.empty())
        return std::string();
    std::string line = "KgrbBitStuckChecker detected: ";
    // Appended piece by piece: no temporary strings.
    const auto add = [&line](const char* before, uint32_t bits, const char* after) {
        line += before;
        line += bitList(bits);
        line += after;
    };
    // Example: stuckZero 0x300 appends "static '0': #9 #8   ".
    if (stuckZero)
        add("static '0': ", stuckZero, "   ");
    if (stuckOne)
        add("static '1': ", stuckOne, "   ");
    if (!m_groups.empty()) {
        line += "correlations: ";
        for (uint32_t group : m_groups)
            add("[", group, "]  ");
    }
    return line;
}

bool KgrbBitStuckChecker::report()
{
    const std::string line = reportText();
    if (line.empty())
        return true;
    kuLogW << line << KuLogStream::endLine;
    return false;
}

// ---------------------------------------------------------------------------------------------
// KgrbStuckBitsCheckPlugin

KgrbStuckBitsCheckPlugin::KgrbStuckBitsCheckPlugin(const std::string& name, KgrbDevice* device,
                                                   uint32_t sensorPortIndex)
    : KgrbPluginBase(name, device, sensorPortIndex, PROPID_PLUGIN_STUCK_BITS_CHECK_B, HOOK_PROCESS_IMAGE),
      m_enable(false, false, false, true, true, true)
{
    addProperty(&m_enable);
}

KgrbStuckBitsCheckPlugin::~KgrbStuckBitsCheckPlugin() = default;

void KgrbStuckBitsCheckPlugin::processImage(KgrbImage& image)
{
    if (!kgrbStoredValue<bool>(m_enable))
        return;
    // Run-length data is read as byte pairs whose second byte, when zero, ends the data.
    if (image.getModifier() & kip::RUN_LENGTH_ENCODED) {
        sampleRunLength(image);
    } else {
        const uint32_t format = image.getColorFormat();
        const uint32_t bytes = image.getFormat().getBytesPerPixel();
        if (bytes == 1) {
            if (!summarise<uint8_t>(image, 0xFF))
                sampleDistinct<uint8_t>(image, 0xFF);
        } else if (bytes == 2) {
            // Ten-bit formats test only bits 0 to 9, so the six unused bits of each 16-bit word
            // are not reported as static '0'.
            const bool tenBit = format == kip::GRAY_10_WORD || (format & kip::BAYER_10_FORMATS);
            const uint32_t mask = tenBit ? 0x3FF : 0xFFFF;
            if (!summarise<uint16_t>(image, mask))
                sampleDistinct<uint16_t>(image, mask);
        } else {
            sampleWide(image, bytes);
        }
    }
    m_checker.report();
}

template <class Pixel>
bool KgrbStuckBitsCheckPlugin::summarise(const KgrbImage& image, uint32_t mask)
{
    // LANES pixels fill one 8-byte word: 8 bytes or 4 words.
    constexpr uint32_t BITS = 8 * sizeof(Pixel);
    constexpr uint32_t LANES = 8 / sizeof(Pixel);
    // Two 8-byte words at a time (a vector extension of the compilers; no instruction set
    // beyond the baseline is assumed).
    typedef uint64_t Pair __attribute__((vector_size(16)));
    // Mask 0x3FF gives 10 value bits, so distances k run from 1 to 9.
    const uint32_t valueBits = uint32_t(std::bit_width(mask));
    const uint32_t width = image.getFormat().getWidth();
    const uint32_t rows = wholeRows(image, uint64_t(width) * sizeof(Pixel));
    const unsigned char* data = image.getDataBuffer().getConstPtr();
    const size_t pitch = image.getPitch();

    // Fold the lanes of a word (OR, or AND).
    const auto lanesOr = [](uint64_t w) {
        uint32_t r = 0;
        for (uint32_t lane = 0; lane < LANES; ++lane)
            r |= uint32_t(w >> (lane * BITS)) & ((1u << BITS) - 1);
        return r;
    };
    const auto lanesAnd = [](uint64_t w) {
        uint32_t r = (1u << BITS) - 1;
        for (uint32_t lane = 0; lane < LANES; ++lane)
            r &= uint32_t(w >> (lane * BITS));
        return r;
    };
    // Pairs (i, i + k) that can be split: both bits in the mask, below bit 31.
    uint32_t splittable[BITS] = {};
    // Example: mask 0xFF and k 3 give 0x1F, bits 0 to 4 paired with bits 3 to 7; the bits that w
    // >> 3 shifts in from the next lane sit at 5 to 7 and fall outside.
    for (uint32_t k = 1; k < valueBits; ++k)
        splittable[k] = mask & (mask >> k) & (0x7FFFFFFFu >> k);

    // The AND starts at all ones and the OR at zero, so the first pixel sets both.
    Pair allAnd = ~Pair{0, 0}, allOr = Pair{0, 0};
    Pair differ[BITS] = {};
    const auto take = [&](Pair w) {
        allAnd &= w;
        allOr |= w;
        // Bits shifted in from the next lane land above bit BITS - 1 - k: no pair of the lane.
        for (uint32_t k = 1; k < BITS; ++k)
            if (k < valueBits)
                differ[k] |= w ^ (w >> k);
    };
    const auto fold = [&](const Pair& p) { return p[0] | p[1]; };
    // Once every pair was split, the pairs are done: the rest of the image can only change the
    // AND and the OR (a stuck bit keeps the check reading to the last row); once, besides, every
    // bit was 0 and 1, no further pixel changes the outcome.
    const auto pairsSplit = [&]() {
        for (uint32_t k = 1; k < valueBits; ++k)
            if ((lanesOr(fold(differ[k])) & splittable[k]) != splittable[k])
                return false;
        return true;
    };
    const auto bitsSettled = [&]() {
        // True when no bit was always 1 and every bit was once 1. Groups are then already gone, so
        // further rows cannot change the outcome.
        return (lanesAnd(allAnd[0] & allAnd[1]) & mask) == 0 && (lanesOr(fold(allOr)) & mask) == mask;
    };

    // Example: width 100 with byte pixels gives 6 pairs of words (96 pixels), and the tail reads
    // the last 4 pixels.
    const uint32_t wholePairs = width / (2 * LANES);
    // The row's last pixels, each filling a pair of words (repeats change nothing).
    const auto tail = [&](const unsigned char* row, const auto& use) {
        for (uint32_t x = wholePairs * 2 * LANES; x < width; ++x) {
            // The pixel is copied into every lane of both words, so a repeat leaves the AND, the
            // OR and the differ masks as one copy would.
            uint64_t v = row[x * sizeof(Pixel)];
            if constexpr (sizeof(Pixel) == 2)
                v |= uint64_t(row[x * 2 + 1]) << 8;
            uint64_t w = 0;
            for (uint32_t lane = 0; lane < LANES; ++lane)
                w |= v << (lane * BITS);
            use(Pair{w, w});
        }
    };
    uint32_t y = 0;
    bool split = false;
    for (; y < rows && !split; ++y) {
        const unsigned char* row = data + size_t(y) * pitch;
        for (uint32_t i = 0; i < wholePairs; ++i) {
            Pair w;
            // memcpy reads the 16 bytes whatever the row's alignment.
            std::memcpy(&w, row + size_t(i) * 16, 16); // little-endian lanes, as the pixels are stored
            take(w);
        }
        tail(row, take);
        // Pairs are tested once per row, not once per word.
        split = pairsSplit();
    }
    if (split) {
        const auto andOr = [&](Pair w) {
            allAnd &= w;
            allOr |= w;
        };
        for (; y < rows && !bitsSettled(); ++y) {
            const unsigned char* row = data + size_t(y) * pitch;
            // Four pairs of words at a time, each into its own AND and OR.
            Pair and1 = allAnd, and2 = allAnd, and3 = allAnd, or1 = allOr, or2 = allOr, or3 = allOr;
            uint32_t i = 0;
            for (; i + 4 <= wholePairs; i += 4) {
                Pair w[4];
                std::memcpy(w, row + size_t(i) * 16, 64);
                allAnd &= w[0];
                allOr |= w[0];
                and1 &= w[1];
                or1 |= w[1];
                and2 &= w[2];
                or2 |= w[2];
                and3 &= w[3];
                or3 |= w[3];
            }
            allAnd &= and1 & and2 & and3;
            allOr |= or1 | or2 | or3;
            for (; i < wholePairs; ++i) {
                Pair w;
                std::memcpy(&w, row + size_t(i) * 16, 16);
                andOr(w);
            }
            tail(row, andOr);
        }
    }

    // When no pixel was read, this matches the state reset() leaves: always one is the whole mask.
    uint32_t alwaysOne = rows && width ? lanesAnd(allAnd[0] & allAnd[1]) & mask : mask;
    const uint32_t everOne = lanesOr(fold(allOr)) & mask;
    std::vector<uint32_t> groups;
    uint32_t linked = 0; // bits of pairs that never differed, stuck bits aside
    const uint32_t stuck = (mask & ~everOne) | alwaysOne;
    for (uint32_t low = 0; low < 31 && low < BITS; ++low) {
        for (uint32_t high = low + 1; high < 31 && high < valueBits; ++high) {
            const uint32_t k = high - low;
            // A pair is a group only when it can be split and its two bits never differed.
            if (!(splittable[k] & (1u << low)) || (lanesOr(fold(differ[k])) & (1u << low)))
                continue;
            groups.push_back((1u << low) | (1u << high));
            // Pairs touching a static bit still go to the checker, which filters them in
            // reportText, but they are kept out of the linked bits.
            if (!(stuck & ((1u << low) | (1u << high))))
                linked |= (1u << low) | (1u << high);
        }
    }
    // Two or more separate groups: their order in the report follows the samples' order.
    uint32_t component = 0;
    if (linked) {
        // Example: linked 0b1100 gives ~linked + 1 ending in ...0100, and the AND keeps 0b0100.
        component = linked & (~linked + 1); // lowest bit
        for (bool grown = true; grown;) {
            grown = false;
            for (uint32_t g : groups)
                if ((g & component) && (g & ~component) && !(g & stuck)) {
                    component |= g;
                    grown = true;
                }
        }
    }
    // Example: groups 0|1 and 4|5 give linked 0x33, while the component grown from bit 0 is 0x3.
    // The groups' report order would depend on the checker's removals, so sampleDistinct takes
    // over. With no linked bits both values are 0 and the summary is used.
    if (component != linked)
        return false;
    m_checker.reset(mask);
    m_checker.setState(alwaysOne, everOne, std::move(groups));
    return true;
}

template <class Pixel>
void KgrbStuckBitsCheckPlugin::sampleDistinct(const KgrbImage& image, uint32_t mask)
{
    m_checker.reset(mask);
    // One flag per possible raw value: 256 for bytes, 65536 for words. The buffers are reused
    // across images.
    const size_t values = size_t(1) << (8 * sizeof(Pixel));
    m_seen.assign(values, 0);
    m_order.clear();
    m_order.reserve(values);
    const uint32_t width = image.getFormat().getWidth();
    const uint32_t rows = wholeRows(image, uint64_t(width) * sizeof(Pixel));
    const unsigned char* data = image.getDataBuffer().getConstPtr();
    const size_t pitch = image.getPitch();
    uint8_t* seen = m_seen.data();
    for (uint32_t y = 0; y < rows; ++y) {
        const unsigned char* row = data + size_t(y) * pitch;
        for (uint32_t x = 0; x < width; ++x) {
            // Little-endian pixel words of the pixel's width.
            uint32_t v = row[x * sizeof(Pixel)];
            if constexpr (sizeof(Pixel) == 2)
                v |= uint32_t(row[x * 2 + 1]) << 8;
            if (!seen[v]) {
                seen[v] = 1;
                m_order.push_back(v);
            }
        }
    }
    // Sampling each value once, in order of first appearance, leaves the checker's groups in the
    // order that sampling every pixel would give.
    for (uint32_t v : m_order)
        m_checker.sample(v);
}

void KgrbStuckBitsCheckPlugin::sampleWide(const KgrbImage& image, uint32_t bytesPerPixel)
{
    // The checker is reset with this mask before the width is checked, so any other width leaves
    // it in its reset state.
    const uint32_t mask = bytesPerPixel == 3 ? 0xFFFFFFu : 0xFFFFFFFFu;
    m_checker.reset(mask);
    if (bytesPerPixel != 3 && bytesPerPixel != 4)
        return;
    const uint32_t width = image.getFormat().getWidth();
    const uint32_t rows = wholeRows(image, uint64_t(width) * bytesPerPixel);
    const unsigned char* data = image.getDataBuffer().getConstPtr();
    const size_t pitch = image.getPitch();
    for (uint32_t y = 0; y < rows; ++y) {
        const unsigned char* p = data + size_t(y) * pitch;
        for (uint32_t x = 0; x < width; ++x, p += bytesPerPixel) {
            // Pixels are assembled from little-endian bytes.
            uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
            if (bytesPerPixel == 4)
                v |= uint32_t(p[3]) << 24;
            m_checker.sample(v);
        }
    }
}

void KgrbStuckBitsCheckPlugin::sampleRunLength(const KgrbImage& image)
{
    m_checker.reset(0xFF);
    const unsigned char* data = image.getDataBuffer().getConstPtr();
    const size_t length = image.getDataBuffer().getLength();
    // The loop stops before an odd last byte, since i + 1 must lie inside the data.
    for (size_t i = 0; i + 1 < length; i += 2) {
        if (data[i + 1] == 0)
            break;
        m_checker.sample(data[i]);
    }
}
