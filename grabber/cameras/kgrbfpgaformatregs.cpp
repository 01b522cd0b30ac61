/*
 * Turns one format entry and its camera setup into the FPGA register words it needs, without
 * touching the device. compute starts from the incoming port and grab flags, hands the block
 * contents to computeVideo for product 0xFCC1 or to computeSensor for every other product, and
 * then adds the run-length layout and the control word. setRing and setRingSize fill the ring
 * words later and read the frame size from frame buffer words 2-3, so they need a frame buffer
 * already holding compute's words.
 */
#include "grabber/cameras/kgrbfpgaformatregs.h"

#include <algorithm>

namespace KgrbFpgaRegs {

namespace {

bool isIn(uint32_t colorFormat, uint32_t set)
{
    // Zero is excluded because it is a subset of every set; otherwise every bit of colorFormat
    // must lie in set.
    return colorFormat != 0 && (colorFormat & set) == colorFormat;
}

bool isIndexedOrNone(uint32_t colorFormat)
{
    return colorFormat == kip::INDEXED_8_BYTE || colorFormat == kip::UNDEFINED_COLORFORMAT;
}

// Out-of-range values saturate: -3 gives 0 and 70000 gives 0xFFFF.
uint16_t clip16(int64_t value)
{
    return uint16_t(std::clamp<int64_t>(value, 0, 0xFFFF));
}

// Product 0xFCC1: the video decoder's fixed formats, recognised by their index.
void computeVideo(const tSetup& s, tResult& r, uint16_t& outputCode)
{
    r.sensorPath = false;
    r.input[2] = 0x0B;
    outputCode = 3;
    r.portFlags |= PORT_CLASS_100 | PORT_CLASS_300_400_600;
    r.maxFrames = VIDEO_MAX_FRAMES;
    r.frameBuffer[6] = clip16(s.sensorSize.width());
    // Only entries 4 and 5 (the interlaced pair) use the entry's own size; all the others take the
    // sensor's size.
    const bool ownSize = s.formatIndex == 4 || s.formatIndex == 5;
    const KuSize<int> size = ownSize ? s.entry.getSize() : s.sensorSize;
    r.acquisitionSize = size;
    r.output[0] = r.input[0] = clip16(size.width());
    r.output[1] = r.input[1] = clip16(size.height());
    // A negative dimension counts as 0, so the frame then has no words.
    r.frameWords = uint32_t(std::max(0, size.width())) * uint32_t(std::max(0, size.height()));
    put32(&r.frameBuffer[2], r.frameWords);

    const uint32_t index = s.formatIndex;
    // Indices above 7 keep the incoming field bits and control word unchanged.
    if (index <= 3)
        r.portFlags &= uint16_t(~(PORT_FIELD_A | PORT_FIELD_B));
    if (index == 4 || index == 5) {
        r.portFlags = uint16_t((r.portFlags | PORT_FIELD_A) & ~PORT_FIELD_B);
        r.control = CONTROL_FIELDS_INTERLACED;
    }
    if (index == 6 || index == 7)
        r.portFlags = uint16_t((r.portFlags | PORT_FIELD_B) & ~PORT_FIELD_A);
    if (index == 2)
        r.control = CONTROL_FIELD_REDUCED_GRAY;
    if (index == 3)
        r.control = CONTROL_FIELD_REDUCED_COLOR;
    // the colour entries are the odd ones
    if (index <= 7 && (index & 1))
        outputCode |= 8;
    // The footer bits are always cleared on this path.
    r.grabFlags &= ~GRAB_FOOTER_BITS;
}

// Every other product: what the sensor must deliver for the entry.
void computeSensor(const tSetup& s, tResult& r, uint16_t& outputCode)
{
    const KipImageFormat& e = s.entry;
    const uint32_t colorFormat = e.getColorFormat();
    const uint32_t modifier = e.getModifier();
    const std::string& description = e.getDescription();
    const bool subsampled = (modifier & kip::SUBSAMPLED) != 0;

    int w = e.getSize().width();
    int h = e.getSize().height();
    r.binningFactor = 1;
    // The Sub descriptions widen the sensor read: a 640 x 480 "Sub1/4" entry reads 1280 x 960 with
    // binning factor 2. The Bin descriptions only set the code and keep the size. "Sub1/4" is
    // tested first.
    if (subsampled) {
        if (description.find("Sub1/4") != std::string::npos) {
            w *= 2;
            h *= 2;
            r.control |= CONTROL_SUB4;
            r.binningFactor = 2;
        } else if (description.find("Sub1/9") != std::string::npos) {
            w *= 3;
            h *= 3;
            r.control |= CONTROL_SUB9;
            r.binningFactor = 3;
        } else if (description.find("Bin1/4") != std::string::npos) {
            r.binningCode = 1;
        } else if (description.find("Bin1/16") != std::string::npos) {
            r.binningCode = 3;
        }
    }

    // Without the feature flag, the binning bits keep their incoming value.
    if (s.fpgaBinning)
        r.portFlags = uint16_t((r.portFlags & ~PORT_BINNING_MASK) | (r.binningCode << PORT_BINNING_SHIFT));
    r.portFlags &= uint16_t(~(PORT_CLASS_100 | PORT_CLASS_300_400_600));
    if (s.sensorClass == 0x100)
        r.portFlags |= PORT_CLASS_100;
    if (s.sensorClass == 0x300 || s.sensorClass == 0x400 || s.sensorClass == 0x600)
        r.portFlags |= PORT_CLASS_300_400_600;
    if (s.bitsPerPixel == 10)
        r.input[2] |= 0x4;
    if (s.bitsPerPixel == 16)
        r.input[2] |= 0x8;

    if (s.monochrome) {
        r.input[2] |= 0x1;
    } else {
        r.control |= (s.orientationIndex & 3u) << CONTROL_ORIENTATION_SHIFT;
        // Raw Bayer data passes through unchanged. Any other colour output needs a demosaicing
        // margin, so a 640 x 480 entry with bayerHq reads 644 x 484.
        const bool rawBayer =
            (isIn(colorFormat, kip::BAYER_8_FORMATS) && !subsampled) || isIn(colorFormat, kip::BAYER_10_FORMATS);
        if (!rawBayer) {
            const int d = s.bayerHq ? 4 : 2;
            if (s.bayerHq)
                r.control |= CONTROL_BAYER_HQ;
            w += d;
            h += d;
        }
    }
    // This margin adds to the colour margin, so an indexed entry on a colour sensor reads 4 more
    // pixels each way without HQ.
    if (isIndexedOrNone(colorFormat)) {
        w += 2;
        h += 2;
    }

    outputCode = pixelCode(colorFormat);
    if (isIndexedOrNone(colorFormat))
        r.control |= CONTROL_INDEXED;
    if ((modifier & (kip::LUT_CORRECTION_1CHANNEL_8_TO_8 | kip::LUT_CORRECTION_4CHANNEL_8_TO_8)) == 0)
        r.control |= CONTROL_NO_8BIT_LUT;
    r.portFlags = uint16_t((r.portFlags & ~PORT_CAPABILITY) | (s.sensorCapability ? PORT_CAPABILITY : 0));
    r.acquisitionSize = KuSize<int>(w, h);
    r.output[0] = clip16(e.getSize().width());
    r.output[1] = clip16(e.getSize().height());
    r.input[0] = clip16(w);
    r.input[1] = clip16(h);

    const uint64_t width = uint64_t(std::max(0, w));
    // Type 11 packs two pixels per word whatever the bit depth. Otherwise the line is rounded up
    // to whole words: 644 pixels at 10 bits give (6440 + 15) / 16 = 403.
    const uint64_t lineWords =
        s.cameraType == 11 ? width * 8 / 16 : (width * s.bitsPerPixel + 15) / 16;
    if (s.cameraType == 10 || s.cameraType == 11) {
        // 403 words x 484 lines = 195052 frame words; the product is capped at 32 bits.
        r.frameWords = uint32_t(std::min<uint64_t>(lineWords * uint64_t(std::max(0, h)), 0xFFFFFFFFu));
        r.frameBuffer[6] = clip16(int64_t(lineWords));
        put32(&r.frameBuffer[2], r.frameWords);
        // A frame of no words (a 0 x 0 user-ROI entry of a stored configuration) gives no limit.
        const uint64_t divisor = uint64_t(s.previousExtraBytes / 2) + r.frameWords;
        if (divisor != 0)
            r.maxFrames = uint32_t(std::min<uint64_t>(RING_MEMORY_WORDS / divisor, 0xFFFF)) /
                          std::max<uint32_t>(s.sensorPortCount, 1);
    }
}

} // namespace

KipImageFormat lutFormatOf(const KipImageFormat& entry, bool monochrome)
{
    uint32_t modifier = entry.getModifier();
    if ((modifier & 0x30C0u) == 0)
        modifier |= monochrome ? kip::LUT_CORRECTION_1CHANNEL_10_TO_16 : kip::LUT_CORRECTION_4CHANNEL_10_TO_16;
    // The modifier and the colour format are changed only in the copy; the entry itself is left as
    // it is.
    const uint32_t colorFormat = entry.getColorFormat() == 0 ? uint32_t(kip::INDEXED_8_BYTE) : entry.getColorFormat();
    return KipImageFormat(colorFormat, modifier, entry.getSize(), entry.getDescription());
}

uint16_t pixelCode(uint32_t colorFormat)
{
    // Colour formats that match no kind keep kind 0. BGR_3X8_BYTE at 3 bytes gives 2 | (3 << 2) =
    // 14.
    const bool tenBit = colorFormat == kip::GRAY_10_WORD || isIn(colorFormat, kip::BAYER_10_FORMATS);
    uint16_t kind = 0;
    if (tenBit)
        kind = 3;
    else if (colorFormat == kip::GRAY_8_BYTE || isIndexedOrNone(colorFormat))
        kind = 1;
    else if (colorFormat == kip::RGB_565_WORD || colorFormat == kip::BGR_3X8_BYTE)
        kind = 2;
    uint16_t size = 0;
    switch (kip::getBytesPerPixel(colorFormat)) {
    case 2: size = tenBit ? 1 : 2; break;
    case 3: size = 3; break;
    default: break;
    }
    return uint16_t(kind | (size << 2));
}

uint32_t bytesPerPixelOfCode(uint16_t code)
{
    // Size codes 1 and 2 both mean two bytes, so the 10-bit distinction is lost here.
    switch ((code >> 2) & 3) {
    case 0: return 1;
    case 3: return 3;
    default: return 2;
    }
}

tResult compute(const tSetup& s)
{
    tResult r;
    r.lutFormat = lutFormatOf(s.entry, s.monochrome);
    r.portFlags = s.portFlags;
    r.grabFlags = s.grabFlags;
    // Colour format 0 leaves the image and line sizes at 0.
    if (s.entry.getColorFormat() != 0) {
        r.imageSize = s.entry.getImageSize();
        r.lineSize = s.entry.getLineBytes();
    }

    uint16_t outputCode = 0;
    if (s.productId == PRODUCT_VIDEO)
        computeVideo(s, r, outputCode);
    else
        computeSensor(s, r, outputCode);
    r.output[2] = outputCode;

    r.extraSize = s.footerBytes;
    // Each pipeline has its own run-length flag: pipeline 2 uses 0x40000.
    const uint32_t runLengthBit = GRAB_RUN_LENGTH_BIT << s.pipelineIndex;
    if (s.entry.getModifier() & kip::RUN_LENGTH_ENCODED) {
        r.control |= CONTROL_RUN_LENGTH;
        r.imageSize += 4;
        const uint64_t m = s.maxTransferSize;
        // The chunk count is the buffer size rounded up to whole transfers: 100004 bytes with m =
        // 16384 give 7. A zero transfer size gives 0 chunks.
        const uint64_t chunks = m ? (r.imageSize + r.extraSize + m - 1) / m : 0;
        put32(&r.pipeControl[3], uint32_t((m / 2) & 0x1FFFFF) | uint32_t((chunks & 0x7FF) << 21));
        r.grabFlags |= runLengthBit;
    } else {
        r.grabFlags &= ~runLengthBit;
    }
    // This is written last so it holds the path's bits and the run-length bits.
    put32(&r.pipeControl[0], r.control);

    if (s.cameraType == 10)
        r.designMode = 1;
    else if (s.cameraType == 11)
        r.designMode = 0x0B;
    return r;
}

void setRingSize(uint16_t* frameBuffer, uint32_t ringSize, uint32_t extraBytes)
{
    // Only the low 16 bits of ringSize are stored.
    frameBuffer[1] = uint16_t(ringSize);
    // Ring 4, 195052 frame words and 8 extra bytes give 4 x 195056 - 1 = 780223.
    const uint64_t end = uint64_t(ringSize) * (get32(&frameBuffer[2]) + uint64_t(extraBytes / 2));
    put32(&frameBuffer[4], uint32_t(end - 1));
}

void setRing(uint16_t* frameBuffer, uint32_t modeIndex, uint32_t ringSize, uint32_t extraBytes)
{
    frameBuffer[0] = uint16_t(modeIndex);
    setRingSize(frameBuffer, ringSize, extraBytes);
}

} // namespace KgrbFpgaRegs
