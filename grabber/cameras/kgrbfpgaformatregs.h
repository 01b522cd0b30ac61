#pragma once
// The FPGA register words that one source format of an FPGA camera (types 10 to 12) asks for, as a
// pure computation: the grabber copies the result into the design's register blocks, sets the
// sensors and the pipeline from it, and writes the register image.
//
// Blocks (16-bit words; 32-bit fields low word first):
//   output format  0 width, 1 height, 2 pixel code: bits 0-1 kind (1 grey 8 / indexed / none,
//                  2 RGB565 / BGR24, 3 10-bit grey or Bayer), bits 2-3 size (0 one byte, 1 two
//                  bytes of a 10-bit format, 2 other two bytes, 3 three bytes)
//   input format   0 acquisition width, 1 acquisition height, 2 sensor data code: bit 0
//                  monochrome, bit 2 10-bit data, bit 3 16-bit data
//   pipe control   0-1 control word (CONTROL_*), 2 zero, 3-4 run-length layout: bits 0-20 half
//                  the USB transfer size, bits 21-31 chunks of one buffer
//   frame buffer   0 RAM-grab mode index, 1 device ring size (frames), 2-3 frame size (words),
//                  4-5 ring end (last word address), 6 line length (words)
//   port word 0    bit 0 sensor capability, bit 1 sensor class 0x100, bit 2 classes 0x300, 0x400,
//                  0x600, bits 3 and 6 video field modes, bit 9 FPGA defect fixing, bits 13-14
//                  binning code

#include "foundation/geometry/kusize.h"
#include "image/kipimageformat.h"

#include <array>
#include <cstdint>
#include <optional>

namespace KgrbFpgaRegs {

constexpr uint32_t CONTROL_FIELD_REDUCED_GRAY = 0x1800;
constexpr uint32_t CONTROL_FIELD_REDUCED_COLOR = 0x1C00;
constexpr uint32_t CONTROL_FIELDS_INTERLACED = 0x3400;
constexpr uint32_t CONTROL_BAYER_HQ = 0x4000;
constexpr uint32_t CONTROL_NO_8BIT_LUT = 0x20000;
constexpr uint32_t CONTROL_RUN_LENGTH = 0x600000;
constexpr uint32_t CONTROL_INDEXED = 0x2000000;
constexpr uint32_t CONTROL_SUB4 = 0x4000000;
constexpr uint32_t CONTROL_SUB9 = 0x8000000;
constexpr uint32_t CONTROL_ORIENTATION_SHIFT = 15;

constexpr uint16_t PORT_CAPABILITY = 0x1;
constexpr uint16_t PORT_CLASS_100 = 0x2;
constexpr uint16_t PORT_CLASS_300_400_600 = 0x4;
constexpr uint16_t PORT_FIELD_A = 0x8;
constexpr uint16_t PORT_FIELD_B = 0x40;
constexpr uint16_t PORT_DEFECT_FIXING = 0x200;
constexpr uint32_t PORT_BINNING_SHIFT = 13;
constexpr uint16_t PORT_BINNING_MASK = 0x6000;

// Grab flags of the footer of ports 1, 2, 3, 4.
constexpr uint32_t GRAB_FOOTER_BITS = 0x87;
constexpr uint32_t GRAB_RUN_LENGTH_BIT = 0x10000;

constexpr uint16_t PRODUCT_VIDEO = 0xFCC1;
// The device ring buffer's memory in 16-bit words.
constexpr uint32_t RING_MEMORY_WORDS = 0x2000000;
constexpr uint32_t VIDEO_MAX_FRAMES = 0x50;

constexpr size_t OUTPUT_WORDS = 3;
constexpr size_t INPUT_WORDS = 3;
constexpr size_t PIPE_WORDS = 11;
constexpr size_t FRAME_BUFFER_WORDS = 7;
constexpr size_t PORT_WORDS = 10;

// What the computation needs to know of the camera, its sensor and the pipeline.
struct tSetup
{
    KipImageFormat entry;
    // The entry's index in its list (the video product's list is recognised by index).
    uint32_t formatIndex = 0;
    uint32_t cameraType = 10;
    uint16_t productId = 0;
    uint32_t pipelineIndex = 0;
    uint32_t sensorPortCount = 1;
    // Of the pipeline's first sensor port.
    bool monochrome = true;
    uint32_t bitsPerPixel = 8;
    uint32_t sensorClass = 0;
    bool sensorCapability = false;
    // Bayer pattern orientation as its value index (0 BGGR, 1 GRBG, 2 GBRG, 3 RGGB).
    uint32_t orientationIndex = 0;
    KuSize<int> sensorSize;
    bool bayerHq = false;
    // The camera's FPGA-binning feature flag.
    bool fpgaBinning = false;
    uint32_t footerBytes = 0;
    // The pipeline's extra size before the format is applied.
    uint32_t previousExtraBytes = 0;
    // The largest USB transfer in bytes.
    uint32_t maxTransferSize = 0;
    // Word 0 of the first port's control block before.
    uint16_t portFlags = 0;
    uint32_t grabFlags = 0;
};

struct tResult
{
    std::array<uint16_t, OUTPUT_WORDS> output{};
    std::array<uint16_t, INPUT_WORDS> input{};
    std::array<uint16_t, PIPE_WORDS> pipeControl{};
    // Words 2, 3 and 6 (types 10 and 11, and the video product); the ring words are setRing's.
    std::array<uint16_t, FRAME_BUFFER_WORDS> frameBuffer{};
    uint16_t portFlags = 0;
    uint32_t control = 0;
    uint32_t grabFlags = 0;
    // The limit of the device ring; none when it cannot be computed (a frame of no words).
    std::optional<uint32_t> maxFrames;
    // Design mode byte: 1 on type 10, 0x0B on type 11, none otherwise.
    std::optional<uint8_t> designMode;
    // The pipeline's binning factor; none: unchanged (the video product).
    std::optional<uint32_t> binningFactor;
    // Sensor binning code: 0 none, 1 "Bin1/4", 3 "Bin1/16".
    uint32_t binningCode = 0;
    // The size read from the sensor (before the binning code's multiple), and the frame's words.
    KuSize<int> acquisitionSize;
    uint32_t frameWords = 0;
    // Pipeline image size A (run-length entries: the longest stream plus the end token), line
    // size and extra size B.
    uint64_t imageSize = 0;
    uint64_t lineSize = 0;
    uint32_t extraSize = 0;
    // The format the port's correction table takes.
    KipImageFormat lutFormat;
    // The sensor path was taken (not the video product's).
    bool sensorPath = true;
};

// The look-up-table format of an entry: a copy; without any of 0x30C0 it gets the 10-to-16 table
// of one (monochrome) or four channels; colour format 0 becomes INDEXED_8_BYTE.
KipImageFormat lutFormatOf(const KipImageFormat& entry, bool monochrome);

// Output pixel code of a colour format (bits 0-3 of output word 2).
uint16_t pixelCode(uint32_t colorFormat);

// Bytes per pixel the output pixel code's size bits give.
uint32_t bytesPerPixelOfCode(uint16_t code);

// The register words of one entry.
tResult compute(const tSetup& setup);

// Frame buffer words 0, 1, 4-5 for a device ring of ringSize frames (type 10): ring end =
// ringSize x (frame words + extra bytes / 2) - 1, the frame words taken from words 2-3.
void setRing(uint16_t* frameBuffer, uint32_t modeIndex, uint32_t ringSize, uint32_t extraBytes);
// Only words 1 and 4-5.
void setRingSize(uint16_t* frameBuffer, uint32_t ringSize, uint32_t extraBytes);

// 32-bit fields in two words, low word first.
inline void put32(uint16_t* words, uint32_t value)
{
    words[0] = uint16_t(value & 0xFFFF);
    words[1] = uint16_t(value >> 16);
}
inline uint32_t get32(const uint16_t* words)
{
    return uint32_t(words[0]) | (uint32_t(words[1]) << 16);
}

} // namespace KgrbFpgaRegs
