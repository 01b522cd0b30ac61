#include "image/kipimageconverterfunctions.h"

#include "image/kipbayerkernels.h"
#include "image/kipcolorspacekernels.h"
#include "image/kipconversionbands.h"
#include "image/kipgraykernels.h"
#include "image/kipimage.h"
#include "image/kipimageformat.h"
#include "image/kiprlekernels.h"

#include <bit>

namespace KipImageConverterFunctions {

uint8_t g_horizontalMirror = 0;
uint8_t g_verticalMirror = 0;

const uint8_t* identityCorrectionTable()
{
    // Built once at first use; constant afterwards.
    static const struct Table
    {
        uint8_t v[1024];
        Table()
        {
            for (int i = 0; i < 1024; ++i)
                v[i] = uint8_t(i & 0xFF);
        }
    } table;
    return table.v;
}

namespace {

tImageDescriptor describe(const KipImage& image, uint8_t* data)
{
    tImageDescriptor d;
    d.width = image.getFormat().getWidth();
    d.height = image.getFormat().getHeight();
    d.colorFormat = image.getColorFormat();
    d.modifier = image.getModifier();
    d.data = data;
    d.capacity = image.getDataBuffer().getAvailableLength();
    d.dataSize = image.getDataBuffer().getLength();
    d.pitch = image.getPitch();
    d.lut = image.getLutBuffer().getConstPtr();
    d.lutSize = image.getLutBuffer().getLength();
    return d;
}

} // namespace

tImageDescriptor describeImage(const KipImage& image)
{
    // the descriptor has one pointer type for both roles; a source's bytes are only read
    return describe(image, const_cast<uint8_t*>(image.getDataBuffer().getConstPtr()));
}

tImageDescriptor describeTargetImage(KipImage& image)
{
    return describe(image, image.getDataBuffer().getPtr());
}

namespace {

using namespace kip;

constexpr const char* kInvalidSource = "convertImage invalid source format";
constexpr const char* kInvalidTarget = "convertImage invalid target format";
constexpr const char* kSourceTooSmall = "convertImage source buffer too small";
constexpr const char* kTargetTooSmall = "convertImage target buffer too small";
constexpr const char* kMissingLut = "convertImage missing lut";

constexpr uint32_t kRgbTargets = ARGB_4X8_DWORD | RGB_565_WORD | BGR_3X8_BYTE | YUYV_4X8_BYTE | GRAY_8_BYTE;
constexpr uint32_t kWordTargets = kRgbTargets | GRAY_16_WORD | BGR_3X16_WORD;
constexpr uint32_t kHueFormats = HLS_3X8_BYTE | HSV_3X8_BYTE | HDI_3X8_BYTE | HSL_3X8_BYTE;

bool oneOf(uint32_t format, uint32_t set)
{
    return std::has_single_bit(format) && (format & set) != 0;
}

// What the selected kernel needs of the two descriptors, checked before it runs.
struct Plan
{
    Kernel kernel = nullptr;
    bool sourceIsStream = false; // run-length decoder: the decoder bounds its reading by dataSize
    bool targetIsStream = false; // run-length encoder: no rows in the target
    bool mayDoubleRows = false;  // grey/YUYV row placement: a target of 2h rows gets 2h rows
    uint32_t lutBytes = 0;       // bytes of the source table the kernel reads
    bool identityStandsIn = false; // an 8-bit correction table: the identity replaces a short one
    // Work per source pixel in units of the cheapest families' (a copy, YUYV into ARGB), which set
    // the band threshold: a costlier kernel is split at a smaller frame (bench/bands.cpp).
    uint32_t pixelCost = 1;
};

// The correction table a grey kernel applies: 1-channel wins over 4-channel.
void greyCorrection(Plan& plan, uint32_t modifier)
{
    if (modifier & LUT_CORRECTION_1CHANNEL_8_TO_8)
        plan.lutBytes = 256;
    else if (modifier & LUT_CORRECTION_4CHANNEL_8_TO_8)
        plan.lutBytes = 1024;
    plan.identityStandsIn = true;
}

// The 4-channel table of Bayer and BGR sources (channels 0..2 are read).
void colourCorrection(Plan& plan, uint32_t modifier)
{
    if (modifier & LUT_CORRECTION_4CHANNEL_8_TO_8)
        plan.lutBytes = 768;
    plan.identityStandsIn = true;
}

// Tables A and B: the source is 4 (high quality) or 2 (bilinear) pixels wider and higher.
const char* planBayer(Plan& plan, int step, const tImageDescriptor& s, uint32_t target, bool mirrored)
{
    const uint32_t source = s.colorFormat;
    const bool rle = (s.modifier & RUN_LENGTH_ENCODED) != 0;
    if (oneOf(source, BAYER_8_FORMATS)) {
        if (!oneOf(target, kRgbTargets))
            return kInvalidTarget;
        colourCorrection(plan, s.modifier);
        if (rle) {
            plan.sourceIsStream = true;
            plan.kernel = rleDecodeKernel(step, source, target, mirrored);
        } else {
            plan.kernel = bayerKernel(step == 4, source, target, mirrored);
        }
    } else if (oneOf(source, BAYER_10_FORMATS) && !rle) {
        if (!oneOf(target, kWordTargets))
            return kInvalidTarget;
        plan.lutBytes = 3 * 2048; // channels 0..2 of the 4-channel 10-to-16 table
        plan.kernel = bayerKernel(step == 4, source, target, mirrored);
        plan.pixelCost = 4; // interpolated in 16-bit lanes, then three table look-ups per pixel
    } else {
        return kInvalidSource;
    }
    return plan.kernel ? nullptr : kInvalidTarget;
}

// Table C: same size.
const char* planSameSize(Plan& plan, const tImageDescriptor& s, const tImageDescriptor& t, bool mirrored)
{
    const uint32_t source = s.colorFormat, target = t.colorFormat;
    const bool rle = (s.modifier & RUN_LENGTH_ENCODED) != 0;
    const bool encode = (t.modifier & RUN_LENGTH_ENCODED) != 0;
    switch (source) {
    case ARGB_4X8_DWORD:
        if (!oneOf(target, kRgbTargets | kHueFormats))
            return kInvalidTarget;
        plan.kernel = colorSpaceKernel(source, target, mirrored);
        break;
    case RGB_565_WORD:
        if (!oneOf(target, kRgbTargets | INDEXED_8_BYTE))
            return kInvalidTarget;
        if (target == INDEXED_8_BYTE)
            plan.lutBytes = 65536;
        plan.kernel = colorSpaceKernel(source, target, mirrored);
        break;
    case BGR_3X8_BYTE:
        if (!oneOf(target, kRgbTargets))
            return kInvalidTarget;
        if (rle) {
            plan.sourceIsStream = true;
            plan.kernel = rleDecodeKernel(0, source, target, mirrored);
        } else if (target == BGR_3X8_BYTE && encode) {
            plan.targetIsStream = true;
            colourCorrection(plan, s.modifier);
            plan.kernel = rleEncodeKernel(source);
        } else {
            plan.kernel = colorSpaceKernel(source, target, mirrored);
        }
        break;
    case YUYV_4X8_BYTE:
        if (!oneOf(target, kRgbTargets))
            return kInvalidTarget;
        plan.mayDoubleRows = true;
        plan.kernel = target == YUYV_4X8_BYTE ? colorSpaceKernel(source, target, mirrored)
                                              : graySourceKernel(source, target, mirrored);
        break;
    case GRAY_8_BYTE:
    case INDEXED_8_BYTE:
        if (!oneOf(target, kRgbTargets | INDEXED_8_BYTE))
            return kInvalidTarget;
        if (rle) {
            plan.sourceIsStream = true;
            if (source == INDEXED_8_BYTE && target != INDEXED_8_BYTE)
                plan.lutBytes = 1024; // palette
            plan.kernel = rleDecodeKernel(0, source, target, mirrored);
        } else if (target == source && encode) {
            plan.targetIsStream = true;
            if (s.modifier & LUT_CORRECTION_1CHANNEL_8_TO_8)
                plan.lutBytes = 256;
            plan.identityStandsIn = true;
            plan.kernel = rleEncodeKernel(source);
        } else if (source == GRAY_8_BYTE || target == INDEXED_8_BYTE) {
            // grey kernels, and the 8-bit copy that also serves INDEXED into INDEXED
            greyCorrection(plan, s.modifier);
            plan.mayDoubleRows = true;
            plan.kernel = graySourceKernel(source, target, mirrored);
        } else {
            plan.lutBytes = 1024; // palette
            plan.kernel = colorSpaceKernel(source, target, mirrored);
        }
        break;
    case GRAY_10_WORD:
        if (!oneOf(target, kWordTargets))
            return kInvalidTarget;
        plan.lutBytes = (s.modifier & LUT_CORRECTION_1CHANNEL_10_TO_16) ? 2048 : 8192;
        plan.kernel = colorSpaceKernel(source, target, mirrored);
        break;
    case HLS_3X8_BYTE:
    case HSV_3X8_BYTE:
    case HDI_3X8_BYTE:
    case HSL_3X8_BYTE:
        if (target != ARGB_4X8_DWORD)
            return kInvalidTarget;
        plan.kernel = colorSpaceKernel(source, target, mirrored);
        break;
    default:
        return kInvalidSource;
    }
    return plan.kernel ? nullptr : kInvalidTarget;
}

// Bytes from the first row start to the end of the last row's pixels.
uint64_t extent(uint64_t rows, uint64_t pitch, uint64_t lineBytes)
{
    return rows == 0 || lineBytes == 0 ? 0 : (rows - 1) * pitch + lineBytes;
}

} // namespace

const char* convertImage(const tImageDescriptor& source, tImageDescriptor& target)
{
    g_horizontalMirror = ((source.modifier ^ target.modifier) & HORIZONTAL_MIRRORED) ? 1 : 0;
    g_verticalMirror = ((source.modifier ^ target.modifier) & VERTICAL_MIRRORED) ? 1 : 0;
    const bool mirrored = g_horizontalMirror != 0;

    const uint32_t dw = source.width - target.width;
    const uint32_t dh = source.height - target.height;
    Plan plan;
    const bool bayerBranch = (dw == 4 && dh == 4) || (dw == 2 && dh == 2);
    const char* error = bayerBranch ? planBayer(plan, int(dw), source, target.colorFormat, mirrored)
                                    : planSameSize(plan, source, target, mirrored);
    if (error)
        return error;

    // The target rows the kernel writes: the target's size in the Bayer branches, else the
    // source's width and height (2h rows when a grey or YUYV placement doubles the lines).
    uint64_t targetWidth = source.width, targetRows = source.height;
    if (bayerBranch) {
        targetWidth = target.width;
        targetRows = target.height;
    } else if (plan.mayDoubleRows && uint64_t(target.height) == 2 * targetRows) {
        targetRows *= 2;
    }
    // No pixel to write: nothing is read or written, and no pointer is looked at (a zero-width
    // image may come without data). A run-length encoder still writes its end token, and a
    // run-length decoder still reads its stream (whose tokens must fit the image).
    if (!plan.targetIsStream && !plan.sourceIsStream && (targetWidth == 0 || targetRows == 0))
        return nullptr;

    // The source rows the kernel reads (a run-length decoder bounds itself by dataSize). Rows
    // must not overlap, whatever the buffer holds.
    if (!plan.sourceIsStream) {
        const uint64_t line = uint64_t(source.width) * getBytesPerPixel(source.colorFormat);
        if (source.pitch < line || extent(source.height, source.pitch, line) > (source.data ? source.dataSize : 0))
            return kSourceTooSmall;
    }
    if (!plan.targetIsStream) {
        const uint64_t line = targetWidth * getBytesPerPixel(target.colorFormat);
        if (target.pitch < line || extent(targetRows, target.pitch, line) > (target.data ? target.capacity : 0))
            return kTargetTooSmall;
    }

    tImageDescriptor checkedSource = source;
    const uint32_t lutSize = source.lut ? source.lutSize : 0;
    if (lutSize < plan.lutBytes) {
        if (!plan.identityStandsIn)
            return kMissingLut;
        checkedSource.lut = identityCorrectionTable();
        checkedSource.lutSize = 1024;
    }
    // A decoder into rows without pixels reads its stream and writes nothing: it gets no data,
    // so no row address is formed (any pitch passes the check above for such rows).
    if (plan.sourceIsStream && !plan.targetIsStream && targetWidth == 0) {
        tImageDescriptor empty = target;
        empty.data = nullptr;
        return plan.kernel(checkedSource, empty);
    }
    // Rows are independent in every family but the run-length streams: large frames go in bands.
    if (plan.sourceIsStream || plan.targetIsStream)
        return plan.kernel(checkedSource, target);
    return runInBands(plan.kernel, checkedSource, target, bayerBranch ? target.height : source.height,
                      uint64_t(source.width) * source.height * plan.pixelCost);
}

} // namespace KipImageConverterFunctions
