// Hostile FPGA image buffers: arbitrary bytes, byte count, format (plain or run-length, camera with
// or without footer, extra data, look-up-table modifier) and port table go into the FPGA camera
// grabber's image building. Every buffer must become an image whose views lie inside the bytes
// received, or be refused as an invalid image; any other outcome (another exception, a read outside
// the buffer) is a finding.
#include "fuzz/fuzzinput.h"
#include "grabber/tests/usbgrabfixture.h"

#include <cstdlib>
#include <vector>

namespace {

const std::vector<uint32_t> kPortTables[4] = {{1}, {1, 2}, {2, 3}, {1, 2, 3, 4}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const uint8_t mode = in.byte();
    const bool runLength = mode & 1;
    const uint32_t kind = (mode & 2) ? 10 + ((mode >> 4) & 1) : 12;
    const std::vector<uint32_t>& ports = kPortTables[(mode >> 2) & 3];
    const uint32_t modifier = (runLength ? 0x10000u : 0u) | ((mode & 0x20) ? 0x1000u : 0u);
    const uint32_t width = 1 + in.below(64);
    const uint32_t height = 1 + in.below(64);
    const uint32_t extra = in.below(2048);
    const uint32_t chunk = in.below(4096);
    const uint32_t counter = in.dword();
    const std::vector<uint8_t> bytes(in.rest(), in.rest() + in.left());
    // Mostly the bytes received, sometimes a count beyond them.
    const uint32_t byteCount = (mode & 0x40) ? uint32_t(bytes.size()) + (mode >> 7) * 3 : uint32_t(bytes.size());

    grbtest::FpgaRig rig(kind, ports);
    rig.link.maxTransfer = chunk;
    rig.link.last.assign(ports.size(), counter);
    rig.grabber->takeTimeBase(counter, 0, (mode & 0x80) ? 0 : 25000000);
    KgrbPipeline& pipeline = rig.format(modifier, width * height, extra, width);
    pipeline.m_currentFormat = KipImageFormat(kip::GRAY_10_WORD, modifier, KuSize<int>(int(width), int(height)));
    pipeline.m_lineSize = width * 2;
    pipeline.m_imageSize = width * height * 2;
    rig.grabber->getCorrectionLut(0).setExternalLut(
        KuDataBuffer<unsigned char>(pipeline.m_currentFormat.getLutSize(), uint8_t(0)));
    KgrbPipeline::IoBuffer buffer = grbtest::ioBuffer(bytes);
    try {
        KgrbImage image;
        rig.grabber->createImageFromBuffer(image, buffer, byteCount, pipeline);
        const uint64_t used = uint64_t(image.getDataBuffer().getLength()) + image.getFooterBuffer().getLength();
        if (byteCount > bytes.size() || used > byteCount)
            std::abort();
        if (image.getImageInfo().sensorPortIndex >= ports.size())
            std::abort();
    } catch (const KxGrbInvalidImage&) {
    }
    return 0;
}
