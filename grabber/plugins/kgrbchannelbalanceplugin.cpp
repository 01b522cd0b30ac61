/*
 * Balances the four sites of 2×2 pixel cells against each other. Each image run through a
 * four-channel correction table is measured with a private copy of the port-0 table, whose colour
 * record prepareTable keeps equal to the live one. Cells are sorted into dark, grey and bright
 * levels by their bottom-right pixel, and per level the mean corrected value of sites 0 to 2 is
 * compared with that of site 3. step then nudges the gamma, luminance or contrast of each colour
 * group, and the master luminance, in the live table while its notifications are held back.
 */
#include "grabber/plugins/kgrbchannelbalanceplugin.h"

#include "foundation/log/kulogstream.h"
#include "foundation/properties/kupropids.h"
#include "grabber/kgrbdevice.h"
#include "grabber/plugins/kgrbpluginsupport.h"

#include <algorithm>
#include <bit>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// A byte belongs to the level whose centre it is within 4 of (28..36, 124..132, 220..228): 30 is
// dark, and 133 is at no level.
constexpr std::array<int, 3> LEVEL_CENTRES{32, 128, 224};
constexpr std::array<const char*, 3> LEVEL_NAMES{"dark", "gray", "bright"};
constexpr uint8_t NO_LEVEL = 3;
constexpr uint32_t FOUR_CHANNEL_MODIFIERS = kip::LUT_CORRECTION_4CHANNEL_8_TO_8 | kip::LUT_CORRECTION_4CHANNEL_10_TO_16;

// The colour groups' gamma ids; luminance is id + 1, contrast id + 2.
constexpr std::array<uint32_t, 3> GROUP_GAMMA{PROPID_FILTER_RED_GAMMA_F, PROPID_FILTER_GREEN_GAMMA_F,
                                              PROPID_FILTER_BLUE_GAMMA_F};

// Only the nine colour fields are compared; other fields of the records are not looked at.
bool sameColours(KipConfigs::CorrectionLUT3Config& a, const KipConfigs::CorrectionLUT3Config& b)
{
    return kgrbStoredValue<float>(a.redGamma) == kgrbStoredValue<float>(b.redGamma) &&
           kgrbStoredValue<int>(a.redLuminance) == kgrbStoredValue<int>(b.redLuminance) &&
           kgrbStoredValue<float>(a.redContrast) == kgrbStoredValue<float>(b.redContrast) &&
           kgrbStoredValue<float>(a.greenGamma) == kgrbStoredValue<float>(b.greenGamma) &&
           kgrbStoredValue<int>(a.greenLuminance) == kgrbStoredValue<int>(b.greenLuminance) &&
           kgrbStoredValue<float>(a.greenContrast) == kgrbStoredValue<float>(b.greenContrast) &&
           kgrbStoredValue<float>(a.blueGamma) == kgrbStoredValue<float>(b.blueGamma) &&
           kgrbStoredValue<int>(a.blueLuminance) == kgrbStoredValue<int>(b.blueLuminance) &&
           kgrbStoredValue<float>(a.blueContrast) == kgrbStoredValue<float>(b.blueContrast);
}

// Reads, adds and writes back without clipping; the result of set is discarded.
void addInt(KipCorrectionLut& lut, uint32_t id, int delta)
{
    const KuPropertyReference property = lut.getPropertyReference(id);
    (void)property.set(property.get<int>() + delta);
}

void addFloat(KipCorrectionLut& lut, uint32_t id, float delta)
{
    const KuPropertyReference property = lut.getPropertyReference(id);
    (void)property.set(property.get<float>() + delta);
}

} // namespace

KgrbChannelBalancePlugin::KgrbChannelBalancePlugin(const std::string& name, KgrbDevice* device,
                                                   uint32_t sensorPortIndex)
    : KgrbPluginBase(name, device, sensorPortIndex, PROPID_PLUGIN_AUTO_CHANNEL_BALANCE_FILTER_B, HOOK_PROCESS_IMAGE),
      m_enable(false, false, false, true, true, true)
{
    // The level table is built even when the plug-in ends up publishing nothing.
    for (int v = 0; v < 256; ++v) {
        m_levelOf[size_t(v)] = NO_LEVEL;
        for (uint8_t level = 0; level < 3; ++level)
            if (std::abs(v - LEVEL_CENTRES[level]) < 5)
                m_levelOf[size_t(v)] = level;
    }
    KgrbBase* grabber = device ? device->getGrabber() : nullptr;
    if (!grabber)
        return;
    const KuPropertyReference mono = grabber->getPropertyReference(uint32_t(PROPID_CAM_MONOCHROME_MODE_B));
    // Only a grabber whose monochrome-mode setting exists and is on, and whose three colour
    // contrasts are writable, gets the switch published.
    if (!mono.isValid() || !mono.get<bool>())
        return;
    for (uint32_t id : {PROPID_FILTER_RED_CONTRAST_F, PROPID_FILTER_GREEN_CONTRAST_F, PROPID_FILTER_BLUE_CONTRAST_F})
        if (!kgrbplugin::hasWritable(grabber, id))
            return;
    addProperty(&m_enable);
}

KgrbChannelBalancePlugin::~KgrbChannelBalancePlugin() = default;

void KgrbChannelBalancePlugin::onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result)
{
    if (id != PROPID_PLUGIN_AUTO_CHANNEL_BALANCE_FILTER_B) {
        KgrbPluginBase::onPropertySet(id, previous, changed, result);
        return;
    }
    // Turning the switch on resets both records of the port-0 table to factory defaults, so the
    // balance starts from them; turning it off changes nothing.
    if (!changed || !kgrbStoredValue<bool>(m_enable))
        return;
    KipCorrectionLut& lut = getDevice()->getGrabber()->getCorrectionLut(0);
    lut.setValue(KipCorrectionLut::tLutObject::CURRENT, lut.KipCorrectionLut::tLutObject::getFactoryDefaults());
    lut.setValue(KipCorrectionLut::tLut3Object::CURRENT, lut.KipCorrectionLut::tLut3Object::getFactoryDefaults());
}

void KgrbChannelBalancePlugin::prepareTable(const KipImageFormat& format, KipCorrectionLut& master)
{
    // The copy is given the image's format before its table is read in measure.
    m_table.setFormat(format);
    KipConfigs::CorrectionLUT3Config& mine = m_table.KipCorrectionLut::tLut3Object::getrConfig(0);
    const KipConfigs::CorrectionLUT3Config& theirs = master.KipCorrectionLut::tLut3Object::getCurrent();
    // Rebuilding the table costs more than a frame's measurement: only a change is applied.
    if (!sameColours(mine, theirs))
        m_table.setValue(KipCorrectionLut::tLut3Object::CURRENT, theirs);
}

void KgrbChannelBalancePlugin::processImage(KgrbImage& image)
{
    if (!kgrbStoredValue<bool>(m_enable))
        return;
    const uint32_t modifier = image.getModifier();
    // One table per site is read: only four-channel tables can be measured.
    if (!(modifier & FOUR_CHANNEL_MODIFIERS))
        return;
    KipCorrectionLut& master = getDevice()->getGrabber()->getCorrectionLut(0);
    prepareTable(image.getFormat(), master);
    // Sizes are rounded down to even so that only whole cells count: 641×481 is measured as
    // 640×480.
    const uint32_t width = image.getFormat().getWidth() & ~1u;
    const uint32_t height = image.getFormat().getHeight() & ~1u;
    // A four-channel table other than 8-to-8 is the 10-to-16 one, whose pixels take two bytes.
    const bool tenBit = (modifier & kip::LUT_CORRECTION_4CHANNEL_8_TO_8) == 0;
    if (tenBit)
        measure<true>(image, width, height);
    else
        measure<false>(image, width, height);

    std::array<std::array<double, 3>, 3> d{};
    bool enough = true;
    // Each level needs at least MIN_CELLS cells. Every short level is logged and no step is taken;
    // otherwise d[level][site] is the site's mean minus site 3's mean at that level.
    for (uint32_t level = 0; level < 3; ++level) {
        const uint64_t n = m_measurement.cells[level];
        if (n < MIN_CELLS) {
            kuLogI << "KgrbChannelBalancePlugin::postProcessImage too less " << LEVEL_NAMES[level] << " pixels!"
                   << KuLogStream::endLine;
            enough = false;
            continue;
        }
        const auto& sums = m_measurement.sums[level];
        const double reference = double(sums[3]) / double(n);
        for (uint32_t site = 0; site < 3; ++site)
            d[level][site] = double(sums[site]) / double(n) - reference;
    }
    if (!enough)
        return;
    step(master, d, modifier);
}

template <bool TenBit>
void KgrbChannelBalancePlugin::measure(const KgrbImage& image, uint32_t width, uint32_t height)
{
    m_measurement = tMeasurement();
    constexpr uint32_t bytes = TenBit ? 2 : 1;
    constexpr uint32_t entries = TenBit ? 1024 : 256;
    const KuDataBuffer<unsigned char>& lut = m_table.getLutBuffer();
    const size_t pitch = image.getPitch();
    const KuDataBuffer<unsigned char>& buffer = image.getDataBuffer();
    // Nothing is read outside the data or the table: whole cells of complete rows only.
    if (lut.getLength() < 4 * entries * bytes || width < 2 || height < 2 || pitch < size_t(width) * bytes)
        return;
    // These are the bytes needed through the last row's cells; when the buffer is shorter the
    // height is cut to the rows that fit, kept even. With pitch 1000, width 640, 8-bit pixels and
    // 4640 bytes, (4640 - 640)/1000 + 1 = 5 rows fit, so 4 are measured.
    const uint64_t need = uint64_t(height - 1) * pitch + uint64_t(width) * bytes;
    if (buffer.getLength() < need)
        height = uint32_t(std::min<uint64_t>(height, (buffer.getLength() - uint64_t(width) * bytes) / pitch + 1)) & ~1u;
    const unsigned char* table = lut.getConstPtr();
    const unsigned char* data = buffer.getConstPtr();
    const uint8_t* levelOf = m_levelOf.data();
    const auto corrected = [table](uint32_t site, const unsigned char* pixel) -> uint32_t {
        if constexpr (TenBit) {
            // Ten bits come from the pixel's two bytes, the high eight in byte 0 and the low two
            // in byte 1: 0x80 and 0x02 give 512 + 2 = 514.
            const uint32_t value = uint32_t(pixel[0]) * 4 + (pixel[1] & 3u);
            // The upper byte of the little-endian 16-bit entry.
            return table[(site * entries + value) * 2 + 1];
        } else {
            return table[site * entries + pixel[0]];
        }
    };
    // A cell's sites are 0 top-left, 1 top-right, 2 bottom-left and 3 bottom-right. The level
    // comes from the raw first byte of site 3, while the sums add corrected values.
    const auto cell = [&](const unsigned char* top, const unsigned char* bottom, uint32_t x) {
        const unsigned char* p3 = bottom + (x + 1) * bytes;
        const uint8_t level = levelOf[p3[0]];
        if (level == NO_LEVEL)
            return;
        auto& sums = m_measurement.sums[level];
        sums[0] += corrected(0, top + x * bytes);
        sums[1] += corrected(1, top + (x + 1) * bytes);
        sums[2] += corrected(2, bottom + x * bytes);
        sums[3] += corrected(3, p3);
        ++m_measurement.cells[level];
    };
    for (uint32_t y = 0; y < height; y += 2) {
        const unsigned char* top = data + size_t(y) * pitch;
        const unsigned char* bottom = top + pitch;
        uint32_t x = 0;
#if defined(__SSE2__)
        // Most cells are at no level: 16 cells at a time are tested for one in 32 bytes of the
        // bottom row, and only the cells at a level are read.
        constexpr uint32_t CELLS_PER_STEP = 32 / (2 * bytes);
        // Bytes that hold the level byte of a cell's bottom-right pixel.
        constexpr uint32_t LEVEL_BYTES = TenBit ? 0x44444444u : 0xAAAAAAAAu;
        const auto atLevel = [](const unsigned char* p) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            __m128i hit = _mm_setzero_si128();
            for (const int centre : LEVEL_CENTRES) {
                // |v - centre| < 5: v - (centre - 4) is at most 8 as an unsigned byte.
                const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8(char(centre - 4)));
                hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_subs_epu8(d, _mm_set1_epi8(8)), _mm_setzero_si128()));
            }
            return uint32_t(_mm_movemask_epi8(hit));
        };
        // Each pass covers 32 bytes of the bottom row, 16 cells of 8-bit pixels or 8 of 10-bit
        // ones; the scalar loop below finishes the row, or does all of it without SSE2.
        for (; x + 2 * CELLS_PER_STEP <= width; x += 2 * CELLS_PER_STEP) {
            const unsigned char* b = bottom + size_t(x) * bytes;
            // The mask keeps only the first byte of each odd pixel: bits 1, 3, … for 8-bit and
            // bytes 2, 6, … for 10-bit.
            uint32_t hits = (atLevel(b) | atLevel(b + 16) << 16) & LEVEL_BYTES;
            while (hits) {
                // The level byte of the cell's bottom-right pixel x + 1 is byte (x + 1) * bytes.
                const uint32_t pixel = uint32_t(std::countr_zero(hits)) / bytes;
                // The hit is the cell's right column, so the cell starts one pixel to its left: in
                // 8-bit, byte 5 is the cell at x + 4, and in 10-bit, byte 6 is the cell at x + 2.
                cell(top, bottom, x + pixel - 1);
                // Clears the lowest set bit, so each hit is visited once.
                hits &= hits - 1;
            }
        }
#endif
        for (; x < width; x += 2)
            cell(top, bottom, x);
    }
}

void KgrbChannelBalancePlugin::step(KipCorrectionLut& lut, const std::array<std::array<double, 3>, 3>& d,
                                    uint32_t modifier)
{
    // The live table's notifications are held back while its settings change, and they are
    // released on both the normal and the exceptional path.
    KipCorrectionLut::tRecreatedSource& notifications = lut;
    notifications.block();
    try {
        for (uint32_t site = 0; site < 3; ++site) {
            const double dD = d[0][site], dG = d[1][site], dB = d[2][site];
            const uint32_t gamma = GROUP_GAMMA[site], luminance = gamma + 1, contrast = gamma + 2;
            // For each colour group the first matching rule applies: dD 0.1, dG 0.3 and dB 0.5
            // fail the first four rules, then lower contrast by 0.01 and raise luminance by 1.
            if (dD > 0.5 && dG > 0.5 && dB > 0.5) {
                addInt(lut, luminance, -1);
            } else if (dD < -0.5 && dG < -0.5 && dB < -0.5) {
                addInt(lut, luminance, 1);
            } else if (dD < 0.2 && dG < 0.2 && dB > 0.2) {
                addFloat(lut, gamma, 0.01f);
            } else if (dD > 0.2 && dG > 0.2 && dB < 0.2) {
                addFloat(lut, gamma, -0.01f);
            } else if (dD < 0.2 && dB > 0.2) {
                addFloat(lut, contrast, -0.01f);
                addInt(lut, luminance, 1);
            } else if (dD > 0.2 && dB < -0.2) {
                addFloat(lut, contrast, 0.01f);
                addInt(lut, luminance, -1);
            } else if (dB > 0.2) {
                addFloat(lut, contrast, -0.01f);
            } else if (dB < -0.2) {
                addFloat(lut, contrast, 0.01f);
            }
        }
        // The smallest getMaxValue of the four channels is compared with 255 for 8-bit tables, or
        // 65535 otherwise, and the master luminance moves one toward it.
        int32_t smallest = std::numeric_limits<int32_t>::max();
        for (uint32_t c = 0; c < 4; ++c)
            smallest = std::min(smallest, lut.getMaxValue(c));
        const int32_t top = (modifier & kip::LUT_CORRECTION_4CHANNEL_8_TO_8) ? 255 : 65535;
        if (smallest < top)
            addInt(lut, PROPID_FILTER_MASTER_LUMINANCE_I, 1);
        else if (smallest > top)
            addInt(lut, PROPID_FILTER_MASTER_LUMINANCE_I, -1);
    } catch (...) {
        notifications.unblock();
        throw;
    }
    notifications.unblock();
}
