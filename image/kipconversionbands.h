#pragma once
// Frames split into horizontal bands over a small pool of worker threads. A kernel converts the
// rows that kernelRows() names on the calling thread (all rows unless a band runner set a range);
// every row keeps the target position it has in the whole frame, so a banded conversion gives
// exactly the bytes of an unbanded one.

#include "image/kipimageconverterfunctions.h"

#include <algorithm>
#include <cstdint>

namespace KipImageConverterFunctions {

// Threads a large conversion may use, the calling one included (process-wide). The default is the
// number of cores, at most 8; 1 converts on the caller only. Values below 1 count as 1, above 64
// as 64. The workers are started on the first banded conversion after a change, never per frame.
void setConversionThreads(int count);
int conversionThreads();
// Joins the workers, for a process that leaves main with no thread of its own running; the next
// banded conversion starts them again. Not while a conversion runs.
void endConversionWorkers();
// The name the workers carry in the system's thread lists (/proc/<pid>/task/<tid>/comm).
inline constexpr char kConversionWorkerName[] = "kipbands";

// A frame is split only when it holds at least two times this many source pixels; smaller frames
// stay on the calling thread. Measured with bench/bands.cpp: two bands first beat one at about
// 640x480 (a plain copy and YUYV into ARGB); below that, waking a worker costs more than it saves.
constexpr uint32_t kDefaultBandPixels = 160 * 1024;
// A split frame is cut into up to this many bands per thread, each of at least
// bandPixels / kBandsPerThread source pixels; the threads take bands until none is left, so a
// thread that starts late or is preempted holds a small part of the frame, not a whole share.
constexpr uint32_t kBandsPerThread = 4;
// Changes the threshold (0 restores the default); for tests that band small frames.
void setConversionBandPixels(uint32_t pixels);

// The kernel row range [first, end) of the current call: source rows of same-size kernels,
// target rows of Bayer kernels. Band boundaries are even, so the parity of a row (Bayer phase,
// 4-channel tables) is the frame's.
struct KernelRows
{
    uint32_t first = 0;
    uint32_t end = UINT32_MAX;
};
// The calling thread's range: the whole frame outside a band runner.
KernelRows currentKernelRows();

// The rows of a kernel of `rows` rows to convert on this call, clipped to 0 .. rows; iterable.
struct RowSpan
{
    int from, to; // [from, to)
    struct Iterator
    {
        int y;
        int operator*() const { return y; }
        Iterator& operator++()
        {
            ++y;
            return *this;
        }
        bool operator!=(Iterator other) const { return y != other.y; }
    };
    Iterator begin() const { return {from}; }
    Iterator end() const { return {to}; }
};
inline RowSpan kernelRows(int rows)
{
    const KernelRows r = currentKernelRows();
    const int to = int(std::min<uint64_t>(r.end, uint64_t(rows > 0 ? rows : 0)));
    return {int(std::min<uint64_t>(r.first, uint64_t(to))), to};
}

// Runs kernel over `rows` kernel rows of a frame of `pixels` source pixels (weighted by the
// kernel's work per pixel, in units of a plain copy's): in bands on the pool
// when the frame is large enough and more than one thread is set, else in one call. The bands
// are of even height (the last one takes what is left) and are converted in any order. Returns the
// kernel's result (a kernel refuses on its descriptors alone, so every band gives the same).
// Not re-entrant: one conversion at a time, like convertImage.
const char* runInBands(Kernel kernel, const tImageDescriptor& source, tImageDescriptor& target, uint32_t rows,
                       uint64_t pixels);

} // namespace KipImageConverterFunctions
