#pragma once
// What the grabbing designs of the simulated FPGA read from their control bank to shape the images
// they send: per pipeline the output and input format blocks, the pipe control block and the frame
// buffer block; per sensor port its block (flags, ROI origin, test pattern, auto-exposure region).
// Pure decoding of a bank snapshot; the image stream asks it for the sizes it must deliver.
//
// Block layout (first register; 16-bit registers, 32-bit fields low register first):
//   single-sensor design (Gqx): port 9, input 19, output 22, frame buffer 25, pipe control 37
//   multi-sensor design (Ydk): port of id p 10p - 1, pipeline n: input 49 + 24n, output 52 + 24n,
//                              pipe control 55 + 24n, frame buffer 66 + 24n

#include "sim/fpgadesigns.h"
#include "sim/fpgagrabengine.h"

#include <array>
#include <cstdint>
#include <optional>

namespace sim {

struct FpgaPipelineFormat
{
    uint16_t outputWidth = 0;
    uint16_t outputHeight = 0;
    // Bits 0-1 kind, bits 2-3 size (0 one byte, 1 or 2 two bytes, 3 three bytes per pixel).
    uint16_t pixelCode = 0;
    uint16_t inputWidth = 0;
    uint16_t inputHeight = 0;
    uint16_t sensorDataCode = 0;
    uint32_t control = 0;
    // Run-length transfer layout: half the host's transfer size (words) and chunks per buffer.
    uint32_t halfTransferWords = 0;
    uint32_t chunks = 0;
    uint16_t ramGrabMode = 0;
    uint16_t ringFrames = 0;
    uint32_t frameWords = 0;
    uint32_t ringEnd = 0;
    uint16_t lineWords = 0;

    bool runLength() const { return (control & 0x600000) == 0x600000; }
    // Sensor pixels per image pixel and axis: 2 with "Sub1/4" (0x4000000), 3 with "Sub1/9"
    // (0x8000000), else 1.
    uint32_t subsampleStep() const { return control & 0x4000000 ? 2 : control & 0x8000000 ? 3 : 1; }
    // The design's look-up table applies: the format has no host-side 8-to-8 table (0x20000).
    bool designLut() const { return (control & 0x20000) != 0; }
    uint32_t bytesPerPixel() const;
    // What the design makes of a colour sensor's pixels: grey 8 (kind 1), RGB565 or BGR24 (kind 2)
    // interpolated; the sensor's own pixels for the other kinds and on a monochrome sensor (input
    // code bit 0).
    FpgaGrabEngine::tPort::ePixels pixels() const;
    // The filter colour of the acquired region's first pixel (bits 15-16: 0 BGGR, 1 GRBG, 2 GBRG,
    // 3 RGGB) and the interpolation's border (4 with 0x4000, else 2).
    uint32_t bayerOrder() const { return (control >> 15) & 3; }
    uint32_t border() const { return control & 0x4000 ? 4 : 2; }
    // Bytes of one plain image: output width x height x bytes per pixel.
    uint32_t imageBytes() const { return uint32_t(outputWidth) * outputHeight * bytesPerPixel(); }
};

struct FpgaPortSettings
{
    uint16_t flags = 0;
    uint16_t roiX = 0;
    uint16_t roiY = 0;
    bool testPattern = false;
    uint16_t columnStep = 0;
    uint8_t rowStep = 0;
    uint8_t frameStep = 0;
    std::array<uint16_t, 4> aeRegion{};
    bool defectFixing() const { return (flags & 0x200) != 0; }
    uint32_t binningCode() const { return (flags >> 13) & 3; }
};

// Pipeline n (0 or 1) of the design; none for a design without format blocks or a pipeline it lacks.
std::optional<FpgaPipelineFormat> decodePipelineFormat(FpgaDesignKind design, const std::array<uint16_t, 256>& control,
                                                       uint32_t pipeline);
// The block of port id 1 to 4; none where the design has none.
std::optional<FpgaPortSettings> decodePortSettings(FpgaDesignKind design, const std::array<uint16_t, 256>& control,
                                                   uint32_t portId);
// The test pattern's 10-bit value of pixel (x, y) of frame n, as a design with the pattern on
// sends it: (x x column step + y x row step + n x frame step) mod 1024.
uint16_t testPatternValue(const FpgaPortSettings& port, uint32_t x, uint32_t y, uint32_t frame);

// The image stream's set-up for what the bank asks: every port of a pipeline sends the pipeline's
// output size in its pixel code's bytes per pixel (a pipeline whose output size is 0 keeps the
// base's geometry), interpolated as the pixel code says (the window then at the acquired region's
// corner, else centred in it); a run-length pipeline sends run-length data for a host reading N
// chunks of twice the half transfer size (of the byte pattern: a quarter of its plain image, whole
// words); every port with a block takes its test-pattern word.
FpgaGrabEngine::tConfig configFromRegisters(const FpgaGrabEngine::tConfig& base, FpgaDesignKind design,
                                            const std::array<uint16_t, 256>& control);

} // namespace sim
