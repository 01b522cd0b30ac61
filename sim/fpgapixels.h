#pragma once
// What a simulated grabbing design makes of its sensor's pixels besides sending them as they come:
// a colour sensor's mosaic interpolated into grey, RGB565 or blue-green-red pixels, and an image
// encoded in runs. Pure functions over caller-owned buffers, written for whole frames.

#include "sim/fpgagrabengine.h"
#include "sim/sensorscene.h"

#include <cstddef>
#include <cstdint>

namespace sim {

// The 8-bit mosaic of (width + border) x (height + border) pixels (rows one after the other),
// whose first pixel lies under the filter colour that `order` names (the colours of its pixels
// (0, 0), (1, 0), (0, 1), (1, 1)), interpolated from each pixel's 3 x 3 neighbourhood: image pixel
// (x, y) is the colour at mosaic pixel (x + border / 2, y + border / 2), written as `pixels` says
// (grey (77 R + 151 G + 28 B) / 256; RGB565 little-endian words R 5, G 6, B 5 bits from the top;
// bytes B, G, R) in rows without padding. border is 2 or more and even.
void interpolateMosaic(const uint8_t* mosaic, uint32_t width, uint32_t height, uint32_t border, eColorFilter order,
                       FpgaGrabEngine::tPort::ePixels pixels, uint8_t* out);

// The bytes [data, data + length) in runs: tokens of two bytes, the value and how many bytes in a
// row have it (1 to 255), ended by the token 0, 0. Runs that would not fit in capacity bytes are
// replaced by the token 1, 0 (the rest of the image is 0), which ends the runs. Returns the bytes
// written; capacity is at least 2.
size_t encodeRuns(const uint8_t* data, size_t length, uint8_t* out, size_t capacity);

} // namespace sim
