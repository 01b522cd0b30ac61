#pragma once
// The scene the simulated sensors look at, and what a sensor makes of it.
//
// The scene (per row band, top to bottom): grey steps (eight bands from black to near white), colour
// patches (red, green, blue, yellow, cyan, magenta), fine detail (one-pixel lines and a checker
// board beside a mid-grey field) with a bright bar that moves across it, and at the bottom a strip
// whose ramp scrolls by four levels per frame, so that every column changes from one frame to the
// next. Over the middle of the patches and the detail (8/25 to 17/25 of either axis) a neutral
// mid-grey card is held up, as for a white balance, which measures the middle third of the image;
// the bar passes in front of it. Coordinates are taken relative to the image size, so every window
// shows the whole scene.
//
// The scene and the colour filter both lie on the sensor's array: the array's pixel (ax, ay) sees
// the scene at (ax, ay) through the filter of (ax, ay) (none on grey sensors; on colour sensors a
// Bayer pattern, each pixel seeing the one channel of its filter, named by the colours of the
// array's pixels (0, 0), (1, 0), (0, 1), (1, 1)). It scales that by exposure time x analogue gain
// and by its own response per channel, saturating at full scale. At the sensor's reference
// exposure (its sensitivity: 16 ms unless the camera's sensor says otherwise; gain 1, response 1) a
// pixel carries the scene's value; doubling the exposure doubles it up to saturation. The scene's
// mean is mid-grey (about 127 of 255 at the reference exposure), so a camera whose default exposure
// is kDefaultExposureShare of its reference shows it a little below mid-grey, with room both ways.
//
// A frame is what the sensor reads out of a window on its array: the frame's pixel (x, y) is the
// array's pixel at the window's place (x0 + x x step, y0 + y x step), counted in the order the
// sensor reads (a colour sensor that skips pixels reads neighbouring pairs, so that its frames keep
// the filter's pattern). A sensor may read mirrored, rows bottom to top or each row right to left
// (the image format's mirror bits say so: a chip that reads its rows from the right end, or a board
// whose sensor is mounted half a turn round): the array's pixel is then the mirror image of that
// place across the whole array, and the conversion that undoes the mirroring shows the scene
// upright. So the Bayer order of a frame is the filter's at the array's pixel of the frame's first
// one: a window of the other parity, or a mirrored read-out of an array of even size, changes it,
// and the program's format must follow. A window shows the mirror image of its place: the part a
// viewer marks on the upright picture is mirrored back onto the array by the same conversion.
//
// sensorPixel is the one function that says what a pixel is: the cameras fill their frames with
// fillSensorRow, which gives the same values, and tests compare pixels with sensorPixel.

#include <array>
#include <cstddef>
#include <cstdint>

namespace sim {

enum class eColorFilter : uint32_t {
    NONE, // grey sensor
    RGGB, // the colours of the first two pixels of rows 0 and 1: R G / G B
    GRBG,
    GBRG,
    BGGR,
};

// The reference exposure of a sensor that names no other.
constexpr double kSceneReferenceExposureMs = 16.0;
// The part of its sensor's reference exposure that a simulated camera's default exposure and gain
// give: the scene a little below mid-grey (its mean about 89 of 255, the brighter middle of the
// picture about 105).
constexpr double kDefaultExposureShare = 0.7;

struct tSensorLight
{
    eColorFilter filter = eColorFilter::NONE;
    // Exposure time in ms and analogue gain (1.0: unity).
    double exposureMs = 16.0;
    double gain = 1.0;
    // Response of the red, green and blue pixels (grey sensors use green's).
    std::array<double, 3> response{1.0, 1.0, 1.0};
    // The exposure (ms, at unity gain) at which a pixel carries the scene's value.
    double referenceExposureMs = kSceneReferenceExposureMs;
    // Read-out order, as the mirror bits of an image format: bit 0 rows bottom to top, bit 1 each
    // row right to left.
    uint32_t mirror = 0;
};

constexpr uint32_t kReadoutRowsReversed = 0x1;
constexpr uint32_t kReadoutColumnsReversed = 0x2;

// The part of the sensor an image shows: pixel (x, y) of the image is read at the window's place
// (x0 + x x step, y0 + y x step) of a sensor of fullWidth x fullHeight pixels (in pairs on a colour
// sensor whose step is even), which is that pixel of the array or, read out mirrored, the mirror
// image of that place on the array. Without one an image shows the whole scene.
struct tSceneWindow
{
    uint32_t x0 = 0;
    uint32_t y0 = 0;
    uint32_t step = 1;
    uint32_t fullWidth = 0;
    uint32_t fullHeight = 0;
    bool operator==(const tSceneWindow&) const = default;
};

class SensorScene
{
public:
    // The scene's value (0 to 1023) of channel c (0 red, 1 green, 2 blue) at pixel (x, y) of a
    // width x height image, frame n.
    static uint32_t sceneValue(uint32_t channel, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                               uint32_t frame);
    // The filter's channel at the array's pixel (x, y).
    static uint32_t filterChannel(eColorFilter filter, uint32_t x, uint32_t y);

    // A sensor with that light, for images of that size.
    SensorScene(const tSensorLight& light, uint32_t width, uint32_t height);
    // A sensor whose images of that size show the window of its scene; with a table (per channel,
    // the 8-bit output of each 10-bit value, as a design's look-up table gives it) one-byte pixels
    // carry table[channel][value] instead of the value's upper 8 bits. The table outlives the scene.
    using tLevelTable = std::array<std::array<uint8_t, 1024>, 3>;
    SensorScene(const tSensorLight& light, uint32_t width, uint32_t height, const tSceneWindow& window,
                const tLevelTable* table = nullptr);

    // The 10-bit value of pixel (x, y) of frame n.
    uint32_t sensorPixel(uint32_t x, uint32_t y, uint32_t frame) const;
    // Pixels [x0, x0 + count) of row y of frame n: 8 bits (the upper 8 of 10) or two bytes as the
    // 10-bit formats lay them out (putTenBitPixel), by bytesPerPixel (1 or 2).
    void fillSensorRow(uint32_t y, uint32_t x0, uint32_t count, uint32_t frame, uint32_t bytesPerPixel,
                       uint8_t* out) const;
    // Bytes [offset, offset + length) of frame n, rows one after the other without padding.
    void fillFrameBytes(uint32_t frame, uint32_t offset, uint32_t bytesPerPixel, uint8_t* data, size_t length) const;

    const tSensorLight& light() const { return m_light; }
    uint32_t width() const { return m_width; }
    uint32_t height() const { return m_height; }

private:
    // The array's column and row that the frame's pixel column x and row y read.
    uint32_t arrayColumn(uint32_t x) const;
    uint32_t arrayRow(uint32_t y) const;

    tSensorLight m_light;
    uint32_t m_width;
    uint32_t m_height;
    tSceneWindow m_window;
    const tLevelTable* m_table = nullptr;
    // A colour sensor skipping pixels reads them in neighbouring pairs.
    bool m_pairs = false;
    // Per channel: the scale from scene value to sensor value, 16.16 fixed point.
    std::array<uint64_t, 3> m_scale{};
};

// The same bytes for a byte offset of a frame: what a test compares a received byte with.
uint8_t sensorFrameByte(const SensorScene& scene, uint32_t frame, uint32_t offset, uint32_t bytesPerPixel);

// A 10-bit value as a two-byte pixel of the 10-bit formats: its upper 8 bits (9 to 2) in the first
// byte, its lowest two bits in bits 1 and 0 of the second.
inline void putTenBitPixel(uint8_t* out, uint32_t value)
{
    out[0] = uint8_t(value >> 2);
    out[1] = uint8_t(value & 3);
}

} // namespace sim
