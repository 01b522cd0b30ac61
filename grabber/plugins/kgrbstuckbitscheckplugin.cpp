#include "grabber/plugins/kgrbstuckbitscheckplugin.h"

#include "foundation/kulogstream.h"
#include "image/kipimageformat.h"

#include <algorithm>
#include <cstring>

namespace {

// "#9 #8 #0": bit 31 down to bit 0.
std::string bitList(uint32_t bits)
{
    std::string text;
    for (int bit = 31; bit >= 0; --bit) {
        if (!(bits & (1u << bit)))
            continue;
        if (!text.empty())
            text += ' ';
        text += '#' + std::to_string(bit);
    }
    return text;
}

// Rows of the image that its data holds completely.
uint32_t wholeRows(const KipImage& image, uint64_t lineBytes)
{
    const uint64_t length = image.getDataBuffer().getLength();
    const uint64_t pitch = image.getPitch();
    const uint64_t height = image.getFormat().getHeight();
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
    if (stuckZero)
        line += "static '0': " + bitList(stuckZero) + "   ";
    if (stuckOne)
        line += "static '1': " + bitList(stuckOne) + "   ";
    if (!m_groups.empty()) {
        line += "correlations: ";
        for (uint32_t group : m_groups)
            line += "[" + bitList(group) + "]  ";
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
    if (image.getModifier() & kip::RUN_LENGTH_ENCODED) {
        sampleRunLength(image);
    } else {
        const uint32_t format = image.getColorFormat();
        const uint32_t bytes = image.getFormat().getBytesPerPixel();
        if (bytes == 1) {
            sampleDistinct<uint8_t>(image, 0xFF);
        } else if (bytes == 2) {
            const bool tenBit = format == kip::GRAY_10_WORD || (format & kip::BAYER_10_FORMATS);
            sampleDistinct<uint16_t>(image, tenBit ? 0x3FF : 0xFFFF);
        } else {
            sampleWide(image, bytes);
        }
    }
    m_checker.report();
}

template <class Pixel>
void KgrbStuckBitsCheckPlugin::sampleDistinct(const KgrbImage& image, uint32_t mask)
{
    m_checker.reset(mask);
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
    for (uint32_t v : m_order)
        m_checker.sample(v);
}

void KgrbStuckBitsCheckPlugin::sampleWide(const KgrbImage& image, uint32_t bytesPerPixel)
{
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
    for (size_t i = 0; i + 1 < length; i += 2) {
        if (data[i + 1] == 0)
            break;
        m_checker.sample(data[i]);
    }
}
