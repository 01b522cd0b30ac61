// The 8-bit gradient-corrected interpolation on 256-bit registers. On x86-64 this file alone is
// compiled for AVX2 (image/CMakeLists.txt); kipbayerkernels.cpp calls it only when the processor
// has AVX2. It includes nothing but intrinsics and the lane templates, so no inline function of
// the standard library is ever emitted here with AVX2 instructions.

#include "image/kipbayerlanes.h"

#if defined(__SSE2__)

namespace KipImageConverterFunctions {

int gradient8RunAvx2(const uint8_t* const* rows, int x0, int n, bool firstIsColour, uint8_t* X, uint8_t* G,
                     uint8_t* Y)
{
    int i = 0;
#if defined(__AVX2__)
    // Steps advance by 32 columns: the colour of the first centre stays the same along the row.
    // The run's rest, when it has at least 32 centres, in one step that ends at its last or
    // second-last centre and overlaps the steps before: those centres get the same values again.
    const auto step = [&](int at) {
        if (firstIsColour)
            gradient8<Lanes256, true>(rows, x0 + at, X + at, G + at, Y + at);
        else
            gradient8<Lanes256, false>(rows, x0 + at, X + at, G + at, Y + at);
    };
    for (; i + 32 <= n; i += 32)
        step(i);
    if (i < n && n >= 32) {
        const int last = (n - 32) & ~1; // even, so its first centre has the colour of x0
        step(last);
        i = last + 32;
    }
#else
    (void)rows, (void)x0, (void)n, (void)firstIsColour, (void)X, (void)G, (void)Y;
#endif
    return i;
}

} // namespace KipImageConverterFunctions

#endif
