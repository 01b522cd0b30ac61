/*
 * Reads a snapshot of the 256-register control bank into per-pipeline formats and per-port
 * settings, and turns them into a grab engine configuration. blocksOf finds the first register of
 * each block from the design kind and pipeline number. decodePipelineFormat and decodePortSettings
 * then read fields at fixed offsets from those blocks, and word32 joins register pairs into 32-bit
 * values. configFromRegisters copies a base configuration and overlays each port's test pattern,
 * auto-exposure region and geometry from the decoded blocks. It then derives the run-length read
 * sizes for pipeline 0 and, on product 0xFC00, for pipeline 1.
 */
#include "sim/fpgaformatdecoder.h"

namespace sim {

namespace {

// First register of each of a pipeline's four blocks; every field of a block sits at a fixed
// offset after its index.
struct tBlocks
{
    int32_t input;
    int32_t output;
    int32_t pipe;
    int32_t frameBuffer;
};

// Each YDK pipeline's blocks lie 24 registers past the previous pipeline's, so pipeline 1 gives
// input 73, output 76, pipe 79 and frame buffer 90. Any other design and pipeline pair, including
// GQX pipeline 1, yields no blocks, and callers then skip decoding.
std::optional<tBlocks> blocksOf(FpgaDesignKind design, uint32_t pipeline)
{
    if (design == FpgaDesignKind::GQX && pipeline == 0)
        return tBlocks{19, 22, 37, 25};
    if (design == FpgaDesignKind::YDK && pipeline < 2) {
        const int32_t n = int32_t(pipeline) * 24;
        return tBlocks{49 + n, 52 + n, 55 + n, 66 + n};
    }
    return std::nullopt;
}

// Low register first: registers holding 0x1234 and 0x0005 give 0x00051234. The highest read, frame
// buffer 90 + 4 + 1, stays inside the bank.
uint32_t word32(const std::array<uint16_t, 256>& control, int32_t first)
{
    return uint32_t(control[size_t(first)]) | (uint32_t(control[size_t(first) + 1]) << 16);
}

} // namespace

// Bit 0 of the sensor code is checked before the pixel code, so a monochrome sensor never gets an
// interpolated format.
FpgaGrabEngine::tPort::ePixels FpgaPipelineFormat::pixels() const
{
    using ePixels = FpgaGrabEngine::tPort::ePixels;
    // a monochrome sensor's pixels, Bayer and 10-bit formats go out as the sensor reads them
    if ((sensorDataCode & 1) != 0)
        return ePixels::SENSOR;
    // Example: pixelCode 0x000E has kind 2 and size field 3, so it gives BGR24. Kind 1 is grey
    // only at one byte and with control bit 0x2000000 clear.
    const uint32_t kind = pixelCode & 3;
    if (kind == 2)
        return bytesPerPixel() == 3 ? ePixels::BGR24 : ePixels::RGB565;
    if (kind == 1 && bytesPerPixel() == 1 && (control & 0x2000000) == 0)
        return ePixels::GREY8;
    return ePixels::SENSOR;
}

uint32_t FpgaPipelineFormat::bytesPerPixel() const
{
    // Size fields 1 and 2 both mean two bytes: for pixelCode 0x0005, (5 >> 2) & 3 = 1, giving 2.
    switch ((pixelCode >> 2) & 3) {
    case 0: return 1;
    case 3: return 3;
    default: return 2;
    }
}

std::optional<FpgaPipelineFormat> decodePipelineFormat(FpgaDesignKind design, const std::array<uint16_t, 256>& control,
                                                       uint32_t pipeline)
{
    // A design or pipeline without blocks yields no format at all rather than a zeroed one, so
    // callers can tell an absent pipeline from one programmed to size 0.
    const std::optional<tBlocks> b = blocksOf(design, pipeline);
    if (!b)
        return std::nullopt;
    FpgaPipelineFormat f;
    f.outputWidth = control[size_t(b->output)];
    f.outputHeight = control[size_t(b->output) + 1];
    f.pixelCode = control[size_t(b->output) + 2];
    f.inputWidth = control[size_t(b->input)];
    f.inputHeight = control[size_t(b->input) + 1];
    f.sensorDataCode = control[size_t(b->input) + 2];
    f.control = word32(control, b->pipe);
    // The layout word holds the half transfer size in its low 21 bits and the chunk count in the
    // bits above. For example, 0x00600400 gives 0x400 words and 3 chunks.
    const uint32_t layout = word32(control, b->pipe + 3);
    f.halfTransferWords = layout & 0x1FFFFF;
    f.chunks = layout >> 21;
    f.ramGrabMode = control[size_t(b->frameBuffer)];
    f.ringFrames = control[size_t(b->frameBuffer) + 1];
    f.frameWords = word32(control, b->frameBuffer + 2);
    f.ringEnd = word32(control, b->frameBuffer + 4);
    f.lineWords = control[size_t(b->frameBuffer) + 6];
    return f;
}

std::optional<FpgaPortSettings> decodePortSettings(FpgaDesignKind design, const std::array<uint16_t, 256>& control,
                                                   uint32_t portId)
{
    // GQX puts every port id from 1 to 4 on the single block at 9; YDK gives id p the block at 10p
    // - 1, so id 3 reads from 29. first stays -1 for any other id or design.
    int32_t first = -1;
    if (design == FpgaDesignKind::GQX && portId >= 1 && portId <= 4)
        first = 9;
    else if (design == FpgaDesignKind::YDK && portId >= 1 && portId <= 4)
        first = int32_t(10 * portId) - 1;
    if (first < 0)
        return std::nullopt;
    // Ten registers are read from first; the largest start, 39, ends at 48, inside the bank.
    const uint16_t* w = &control[size_t(first)];
    FpgaPortSettings p;
    p.flags = w[0];
    p.roiX = w[2];
    p.roiY = w[3];
    // Register 4 holds the row step in its low byte and the frame step in its high byte. Register
    // 5 holds a 10-bit column step, and its bit 15 switches the test pattern on.
    p.rowStep = uint8_t(w[4] & 0xFF);
    p.frameStep = uint8_t(w[4] >> 8);
    p.columnStep = uint16_t(w[5] & 0x3FF);
    p.testPattern = (w[5] & 0x8000) != 0;
    p.aeRegion = {w[6], w[7], w[8], w[9]};
    return p;
}

uint16_t testPatternValue(const FpgaPortSettings& port, uint32_t x, uint32_t y, uint32_t frame)
{
    // Unsigned wraparound is modulo 2^32, which 1024 divides, so the mask still gives the sum mod
    // 1024. Example: column step 3, row step 5, x 10, y 2 and frame 0 give 40.
    return uint16_t((x * port.columnStep + y * port.rowStep + frame * port.frameStep) & 0x3FF);
}

FpgaGrabEngine::tConfig configFromRegisters(const FpgaGrabEngine::tConfig& base, FpgaDesignKind design,
                                            const std::array<uint16_t, 256>& control)
{
    // Starting from base lets ports without a decodable format, or with a zero output size, keep
    // their base geometry.
    FpgaGrabEngine::tConfig config = base;
    for (FpgaGrabEngine::tPort& port : config.ports) {
        // 0xFC00 serves ports 3 and 4 on the second pipeline
        const uint32_t pipeline = base.productId == 0xFC00 ? (port.portId - 1) / 2 : 0;
        if (const std::optional<FpgaPortSettings> settings = decodePortSettings(design, control, port.portId)) {
            port.testPattern = settings->testPattern;
            port.columnStep = settings->columnStep;
            port.rowStep = settings->rowStep;
            port.frameStep = settings->frameStep;
        }
        const std::optional<FpgaPortSettings> settings = decodePortSettings(design, control, port.portId);
        if (settings)
            port.aeRegion = settings->aeRegion;
        const std::optional<FpgaPipelineFormat> f = decodePipelineFormat(design, control, pipeline);
        // A zero output size on either axis leaves the window, pixels, size and bytes per pixel as
        // in base; the test pattern and AE region set above still apply.
        if (!f || f->outputWidth == 0 || f->outputHeight == 0)
            continue;
        // the sensor's array (or the base geometry); the programmed region of it, centred on the
        // acquired one (which adds the colour interpolation's border)
        const uint32_t step = f->subsampleStep();
        port.window.fullWidth = port.arrayWidth ? port.arrayWidth : base.ports.front().width;
        port.window.fullHeight = port.arrayHeight ? port.arrayHeight : base.ports.front().height;
        port.window.step = step;
        // The output covers step sensor pixels per image pixel: a 640 x 480 output with Sub1/4
        // spans 1280 x 960 of the sensor.
        const uint32_t spanX = uint32_t(f->outputWidth) * step;
        const uint32_t spanY = uint32_t(f->outputHeight) * step;
        port.pixels = f->pixels();
        port.bayerOrder = f->bayerOrder();
        port.border = f->border();
        const uint32_t originX = settings ? settings->roiX : 0u;
        const uint32_t originY = settings ? settings->roiY : 0u;
        if (port.pixels == FpgaGrabEngine::tPort::ePixels::SENSOR) {
            // Example: an input width of 1300 and a span of 1280 put x0 at roiX + 10. A span wider
            // than the input starts at the ROI origin instead of underflowing.
            port.window.x0 = originX + (f->inputWidth > spanX ? (f->inputWidth - spanX) / 2 : 0u);
            port.window.y0 = originY + (f->inputHeight > spanY ? (f->inputHeight - spanY) / 2 : 0u);
        } else {
            // an interpolation reads from the acquired region's corner, its border round the image
            port.window.x0 = originX;
            port.window.y0 = originY;
        }
        port.lut = f->designLut();
        port.width = f->outputWidth;
        port.height = f->outputHeight;
        port.bytesPerPixel = f->bytesPerPixel();
    }
    // Example: a 640 x 480 one-byte image gives 76800 pattern bytes. With 0x400 half-transfer
    // words and 3 chunks, hostChunkBytes is 2048 and hostReadBytes is 6144.
    const auto reads = [&](uint32_t pipeline) {
        const std::optional<FpgaPipelineFormat> f = decodePipelineFormat(design, control, pipeline);
        FpgaGrabEngine::tRunLengthReads r;
        r.on = f && f->runLength() && f->chunks > 0;
        if (r.on) {
            r.patternBytes = (f->imageBytes() / 4) & ~1u;
            r.hostChunkBytes = 2 * f->halfTransferWords;
            r.hostReadBytes = f->chunks * r.hostChunkBytes;
        }
        return r;
    };
    const FpgaGrabEngine::tRunLengthReads first = reads(0);
    config.runLength = first.on;
    config.runLengthBytes = first.patternBytes;
    config.hostChunkBytes = first.hostChunkBytes;
    config.hostReadBytes = first.hostReadBytes;
    // Only 0xFC00 decodes a second pipeline; other products get a value-initialized
    // tRunLengthReads.
    config.secondRunLength = base.productId == 0xFC00 ? reads(1) : FpgaGrabEngine::tRunLengthReads{};
    return config;
}

} // namespace sim
