// Cost of the typed property rules behind every settings write: a checked value write through a
// reference (hooks, range check, announcement), the clipped write of a rectangle, a run-time
// property's write, and the text forms an ini file or the settings GUI goes through.

#include "foundation/properties/kuproperty.h"
#include "foundation/properties/kupropertyprovider.h"
#include "foundation/properties/kurtproperty.h"

#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

namespace {

struct Properties
{
    // The members are added in the constructor body, after all of them are built; the provider
    // gets pointers to members of this same object.
    Properties()
    {
        provider.addProperty(&ring);
        provider.addProperty(&roi);
        provider.addProperty(&path);
        provider.addProperty(&hblank);
    }

    KuPropertyProvider provider;
    KuProperty<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I> ring{4, 4, 1, 1 << 30, 1, true};
    KuProperty<PROPID_GRAB_USER_ROI_RECT_I> roi{KuRect<int>(0, 0, 640, 480), KuRect<int>(0, 0, 640, 480),
                                               KuRect<int>(0, 0, 16, 16), KuRect<int>(0, 0, 640, 480),
                                               KuRect<int>(4, 2, 4, 2), true};
    KuProperty<PROPID_DEFAULT_DATA_PATH_S> path{"", "", "0", "255", "", true};
    // A run-time property under the raw id 0x1010, which BM_RunTimeIntWrite looks up by that
    // number.
    KuRtProperty hblank{0x1010, "CAM_HBLANK_DURATION_I", "", KuBaseProperty::PROPERTY_TYPE_INT, KuVariant(0), true,
                        KuVariant(0), KuVariant(0), KuVariant(1 << 30), KuVariant(1), KuBaseProperty::PROPERTY_TYPE_ACTION};
};

// Built on first use, before any timed loop, and shared by all four benchmarks.
Properties& properties()
{
    static Properties instance;
    return instance;
}

void BM_CheckedIntWrite(benchmark::State& state)
{
    const KuPropertyReference reference = properties().provider.getPropertyReference(PROPID_GRAB_HOST_RINGBUFFER_SIZE_I);
    // Pre-incremented from 1, so the timed writes are 2, 3, 4 and on, and no write repeats the
    // previous one.
    int value = 1;
    for (auto _ : state)
        benchmark::DoNotOptimize(reference.set(++value));
}
BENCHMARK(BM_CheckedIntWrite);

void BM_ClippedRectWrite(benchmark::State& state)
{
    const KuPropertyReference reference = properties().provider.getPropertyReference(PROPID_GRAB_USER_ROI_RECT_I);
    int x = 0;
    for (auto _ : state) {
        // x runs 7, 14, ... 693, then 700 % 700 = 0 starts it over. y is x / 2, so the 101x77
        // rectangle's origin moves both inside and beyond a 640x480 area.
        x = (x + 7) % 700;
        benchmark::DoNotOptimize(reference.setClipped(KuRect<int>(x, x / 2, 101, 77)));
    }
}
BENCHMARK(BM_ClippedRectWrite);

void BM_RunTimeIntWrite(benchmark::State& state)
{
    const KuPropertyReference reference = properties().provider.getPropertyReference(0x1010u);
    int value = 1;
    for (auto _ : state)
        benchmark::DoNotOptimize(reference.set(++value));
}
BENCHMARK(BM_RunTimeIntWrite);

void BM_StringPrintAndScan(benchmark::State& state)
{
    const KuPropertyReference reference = properties().provider.getPropertyReference(PROPID_DEFAULT_DATA_PATH_S);
    const KuVariant value(std::string("/home/user/data/\"zelbart\"/captures"));
    for (auto _ : state) {
        // Each pass prints the value to text and scans it back from a fresh stream; the path holds
        // slashes and embedded double quotes.
        std::istringstream is(reference.printValue(value));
        benchmark::DoNotOptimize(reference.scan(is));
    }
}
BENCHMARK(BM_StringPrintAndScan);

} // namespace

BENCHMARK_MAIN();
