#pragma once
// Process-wide A-law tables for one-byte pixels of ALAW_COMPRESSED images. The camera compresses a
// 10-bit sample into an 8-bit code; these tables undo (or redo) that mapping.

#include <array>
#include <cstdint>

namespace kip {

// Code (0..255) to the linear 10-bit value (0..1023); codes 0..78 map to themselves.
extern const std::array<uint16_t, 256> alawExpansionTable10;
// Code to the linear 8-bit value (0..255); codes 0..78 map to code / 4.
extern const std::array<uint8_t, 256> alawExpansionTable;
// Linear 8-bit value to code: the smallest code whose 8-bit expansion is at least the value.
extern const std::array<uint8_t, 256> alawCompressionTable;
// Entry i = i: stands in for the expansion on images without ALAW_COMPRESSED.
extern const std::array<uint8_t, 256> identityTable;

} // namespace kip
