#pragma once
// The one entry of all pixel conversions: plain image descriptors, process-wide mirror flags and
// the kernel signature every kernel family shares.

#include <cstdint>

class KipImage;

namespace KipImageConverterFunctions {

struct tImageDescriptor
{
    uint32_t size = sizeof(tImageDescriptor);
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t colorFormat = 0; // kip::eColorFormat
    uint32_t modifier = 0;    // kip::eImageFormatModifier bits
    uint8_t* data = nullptr;
    uint32_t capacity = 0; // bytes writable from data on
    uint32_t dataSize = 0; // valid bytes at data (stream length for run-length data)
    uint32_t pitch = 0;
    const uint8_t* lut = nullptr;
    uint32_t lutSize = 0;
};

// A kernel returns null on success or a static error text.
using Kernel = const char* (*)(const tImageDescriptor& source, tImageDescriptor& target);

// Set by convertImage before anything else; read by the kernels. Not re-entrant (GUI thread only).
extern uint8_t g_horizontalMirror;
extern uint8_t g_verticalMirror;

// 1024 bytes, entry i = i mod 256: four identical channels, the correction of an 8-bit source
// that carries no table of its own.
const uint8_t* identityCorrectionTable();

// A descriptor of the image: its format's size, colour format and modifier; data = the data
// buffer's read pointer, capacity = its available length, dataSize = its length; the pitch; the
// LUT's read pointer and length. For a source: the pointer is not for writing.
tImageDescriptor describeImage(const KipImage& image);
// The same for a conversion target: data is the write pointer, taken after the copy-on-write
// detach, so that the kernel's writes reach no other image sharing the bytes.
tImageDescriptor describeTargetImage(KipImage& image);

// Converts source into target by the kernel that the size difference, the source format (with its
// run-length bit) and the target format select. Returns null on success or a static text:
// "convertImage invalid source format", "convertImage invalid target format",
// "convertImage source buffer too small" (a pitch shorter than a row, or dataSize does not hold
// the source rows), "convertImage target buffer too small" (a pitch shorter than a row, or
// capacity does not hold the rows the kernel writes),
// "convertImage missing lut" (a palette, 10-to-16 or 16-to-8 table shorter than the kernel reads),
// a run-length decoder's text, or a run-length encoder's "GRAYtoGRAYRLE target buffer too small" /
// "BGRtoBGRRLE target buffer too small" (capacity below the longest stream, 2 x units + 2). Nothing is written when convertImage refuses. An 8-bit
// correction table that the source's modifier names but does not carry in full is replaced by
// the identity table. A conversion that writes no pixel (a target of width or height 0) from rows
// succeeds without looking at either image's data; a run-length decoder still reads its stream,
// and touches no target row. Sets the mirror flags first, also when it fails.
const char* convertImage(const tImageDescriptor& source, tImageDescriptor& target);

} // namespace KipImageConverterFunctions
