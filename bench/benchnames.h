#pragma once
// Image sizes and benchmark names shared by the image benchmarks.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace zelbench {

struct Size
{
    uint32_t w, h;
};

// The parts joined by "/" (appended piecewise; GCC 12 warns falsely on operator+ chains of strings
// at -O3).
inline std::string name(std::initializer_list<std::string> parts)
{
    std::string n;
    for (const std::string& p : parts) {
        if (!n.empty())
            n.append("/");
        n.append(p);
    }
    return n;
}

// "<width>x<height>".
inline std::string sizeName(Size s)
{
    std::string n = std::to_string(s.w);
    n.append("x");
    n.append(std::to_string(s.h));
    return n;
}

// main() of a program whose benchmarks are registered at run time by registerAll.
inline int runBenchmarks(int argc, char** argv, void (*registerAll)())
{
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace zelbench
