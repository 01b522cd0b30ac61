#pragma once
// The one entry of all pixel conversions: plain image descriptors, process-wide mirror flags and
// the kernel signature every kernel family shares.

#include <cstdint>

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

} // namespace KipImageConverterFunctions
