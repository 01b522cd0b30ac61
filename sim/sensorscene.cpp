#include "sim/sensorscene.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

constexpr uint32_t kFull = 1023;
// Row bands of sixteenths: grey steps, colour patches, fine detail, scrolling strip.
constexpr uint32_t kPatchesFrom = 4;
constexpr uint32_t kDetailFrom = 8;
constexpr uint32_t kStripFrom = 14;

// The neutral grey card (mid-grey) held up over the middle of the scene, where a white balance
// measures (the middle third of the image): from 8/25 to 17/25 of either axis, a margin round the
// third for the interpolation's border; the patches keep a strip above it.
constexpr uint32_t kCardValue = 512;

bool onCard(uint32_t x, uint32_t y, uint32_t width, uint32_t height)
{
    return uint64_t(x) * 25 >= uint64_t(width) * 8 && uint64_t(x) * 25 < uint64_t(width) * 17 &&
           uint64_t(y) * 25 >= uint64_t(height) * 8 && uint64_t(y) * 25 < uint64_t(height) * 17;
}

// Red, green, blue, yellow, cyan, magenta.
constexpr uint32_t kPatches[6][3] = {{900, 120, 120}, {120, 900, 120}, {120, 120, 900},
                                     {900, 900, 120}, {120, 900, 900}, {900, 120, 900}};

uint32_t bandOf(uint32_t y, uint32_t height)
{
    return height ? uint32_t(uint64_t(y) * 16 / height) : 0;
}

// The scene's value of a pixel whose row lies in that band (card: the pixel lies on the grey card).
uint32_t valueInBand(uint32_t band, uint32_t channel, uint32_t x, uint32_t y, uint32_t width, uint32_t frame,
                     bool card)
{
    if (band < kPatchesFrom)
        return uint32_t(uint64_t(x) * 8 / width) * 136;
    if (band < kDetailFrom)
        return card ? kCardValue : kPatches[std::min<uint64_t>(uint64_t(x) * 6 / width, 5)][channel];
    if (band < kStripFrom) {
        // a bright bar, a sixteenth of the width, moving 8 pixels per frame (in front of the card)
        const uint32_t bar = (frame * 8) % width;
        if (x >= bar && x - bar < std::max(width / 16, 1u))
            return 1000;
        if (card)
            return kCardValue;
        if (x < width / 4)
            return x & 1 ? 800 : 200;
        if (x < width / 2)
            return (x ^ y) & 1 ? 800 : 200;
        return 512;
    }
    return (uint32_t(uint64_t(x) * 1024 / width) + frame * 16) & kFull;
}

} // namespace

uint32_t SensorScene::sceneValue(uint32_t channel, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                                 uint32_t frame)
{
    if (width == 0 || height == 0)
        return 0;
    return valueInBand(bandOf(y, height), channel, x, y, width, frame, onCard(x, y, width, height));
}

uint32_t SensorScene::filterChannel(eColorFilter filter, uint32_t x, uint32_t y)
{
    // channel of (x & 1, y & 1) for each filter: rows 0 then 1
    static constexpr uint8_t kChannels[5][4] = {
        {1, 1, 1, 1}, {0, 1, 1, 2}, {1, 0, 2, 1}, {1, 2, 0, 1}, {2, 1, 1, 0}};
    return kChannels[uint32_t(filter)][(y & 1) * 2 + (x & 1)];
}

SensorScene::SensorScene(const tSensorLight& light, uint32_t width, uint32_t height)
    : SensorScene(light, width, height, tSceneWindow{0, 0, 1, width, height})
{
}

SensorScene::SensorScene(const tSensorLight& light, uint32_t width, uint32_t height, const tSceneWindow& window,
                         const tLevelTable* table)
    : m_light(light), m_width(width), m_height(height), m_window(window), m_table(table)
{
    m_window.step = std::max(m_window.step, 1u);
    m_pairs = light.filter != eColorFilter::NONE && m_window.step % 2 == 0;
    const double reference = light.referenceExposureMs > 0.0 ? light.referenceExposureMs : kSceneReferenceExposureMs;
    const double exposure = std::max(light.exposureMs, 0.0) * std::max(light.gain, 0.0) / reference;
    for (uint32_t c = 0; c < 3; ++c) {
        // clipped well above saturation: any value at that scale saturates
        const double scale = std::min(exposure * std::max(light.response[c], 0.0), 4096.0);
        m_scale[c] = uint64_t(std::llround(scale * 65536.0));
    }
}

namespace {

// The array's coordinate of the frame's pixel i on an axis of `full` pixels: the window's place
// origin + i x step in the read-out order (pairs of neighbours, 2 x step apart, where the step
// would otherwise keep one colour of the filter), and read out mirrored its mirror image on the
// array.
uint32_t arrayPlace(uint32_t i, uint32_t origin, uint32_t step, bool pairs, uint32_t full, bool mirrored)
{
    const uint32_t at = origin + (pairs ? (i & ~1u) * step + (i & 1u) : i * step);
    if (!mirrored || full == 0)
        return at;
    return full - 1 - std::min(at, full - 1);
}

} // namespace

uint32_t SensorScene::arrayColumn(uint32_t x) const
{
    return arrayPlace(x, m_window.x0, m_window.step, m_pairs, m_window.fullWidth,
                      (m_light.mirror & kReadoutColumnsReversed) != 0);
}

uint32_t SensorScene::arrayRow(uint32_t y) const
{
    return arrayPlace(y, m_window.y0, m_window.step, m_pairs, m_window.fullHeight,
                      (m_light.mirror & kReadoutRowsReversed) != 0);
}

uint32_t SensorScene::sensorPixel(uint32_t x, uint32_t y, uint32_t frame) const
{
    const uint32_t ax = arrayColumn(x);
    const uint32_t ay = arrayRow(y);
    const uint32_t channel = filterChannel(m_light.filter, ax, ay);
    const uint64_t v =
        (uint64_t(sceneValue(channel, ax, ay, m_window.fullWidth, m_window.fullHeight, frame)) * m_scale[channel]) >> 16;
    return uint32_t(std::min<uint64_t>(v, kFull));
}

void SensorScene::fillSensorRow(uint32_t y, uint32_t x0, uint32_t count, uint32_t frame, uint32_t bytesPerPixel,
                                uint8_t* out) const
{
    if (m_width == 0 || m_height == 0)
        return;
    if (m_window.fullWidth == 0 || m_window.fullHeight == 0) {
        std::fill(out, out + size_t(std::min(x0 + count, m_width) - std::min(x0, m_width)) * bytesPerPixel, uint8_t(0));
        return;
    }
    // the array's row and columns that the frame's row and pixels read: the scene there, through
    // the filter there
    const uint32_t ay = arrayRow(y);
    const uint32_t band = bandOf(ay, m_window.fullHeight);
    const uint32_t end = std::min(x0 + count, m_width);
    for (uint32_t x = x0; x < end; ++x) {
        const uint32_t ax = arrayColumn(x);
        const uint32_t channel = filterChannel(m_light.filter, ax, ay);
        const bool card = onCard(ax, ay, m_window.fullWidth, m_window.fullHeight);
        const uint64_t scaled =
            (uint64_t(valueInBand(band, channel, ax, ay, m_window.fullWidth, frame, card)) * m_scale[channel]) >> 16;
        const uint32_t v = uint32_t(std::min<uint64_t>(scaled, kFull));
        if (bytesPerPixel == 2) {
            putTenBitPixel(out, v);
            out += 2;
        } else {
            *out++ = m_table ? (*m_table)[channel][v] : uint8_t(v >> 2);
        }
    }
}

void SensorScene::fillFrameBytes(uint32_t frame, uint32_t offset, uint32_t bytesPerPixel, uint8_t* data,
                                 size_t length) const
{
    const uint32_t bpp = bytesPerPixel == 2 ? 2 : 1;
    const uint64_t rowBytes = uint64_t(m_width) * bpp;
    if (rowBytes == 0) {
        std::fill(data, data + length, uint8_t(0));
        return;
    }
    uint64_t at = offset;
    while (length > 0) {
        const uint32_t y = uint32_t(at / rowBytes);
        const uint32_t inRow = uint32_t(at % rowBytes);
        if (y >= m_height) {
            std::fill(data, data + length, uint8_t(0));
            return;
        }
        // a pixel cut by the start or the end of the range goes through a scratch pair
        if (inRow % bpp || length < bpp) {
            uint8_t pair[2];
            fillSensorRow(y, inRow / bpp, 1, frame, bpp, pair);
            const size_t n = std::min<size_t>(bpp - inRow % bpp, length);
            std::copy(pair + inRow % bpp, pair + inRow % bpp + n, data);
            data += n;
            at += n;
            length -= n;
            continue;
        }
        const uint32_t pixels = uint32_t(std::min<uint64_t>((rowBytes - inRow) / bpp, length / bpp));
        fillSensorRow(y, inRow / bpp, pixels, frame, bpp, data);
        data += size_t(pixels) * bpp;
        at += uint64_t(pixels) * bpp;
        length -= size_t(pixels) * bpp;
    }
}

uint8_t sensorFrameByte(const SensorScene& scene, uint32_t frame, uint32_t offset, uint32_t bytesPerPixel)
{
    uint8_t byte = 0;
    scene.fillFrameBytes(frame, offset, bytesPerPixel, &byte, 1);
    return byte;
}

} // namespace sim
