// Command-line help and usage errors, the same for every tool: --help or -h prints the usage and
// the options on standard output with exit code 0; a wrong argument prints "tool: what is wrong"
// and the usage on standard error with exit code 2.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

namespace zeltool {

constexpr int EXIT_USAGE = 2;

inline bool isHelp(const char* argument)
{
    return !std::strcmp(argument, "--help") || !std::strcmp(argument, "-h");
}

// The usage line(s) and then the option descriptions, on standard output.
inline int printHelp(const char* usage, const char* options)
{
    std::fputs(usage, stdout);
    std::fputs(options, stdout);
    return 0;
}

// "tool: why" and the usage line(s), on standard error.
inline int usageError(const char* tool, const std::string& why, const char* usage)
{
    std::fprintf(stderr, "%s: %s\n", tool, why.c_str());
    std::fputs(usage, stderr);
    return EXIT_USAGE;
}

} // namespace zeltool
