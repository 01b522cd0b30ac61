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

struct Usage
{
    const char* tool;
    const char* synopsis; // the usage line(s)
    const char* options;  // what the tool does and its options

    // The synopsis and the options on standard output; exit code 0.
    int help() const
    {
        std::fputs(synopsis, stdout);
        std::fputs(options, stdout);
        return 0;
    }
    // "tool: why" and the synopsis on standard error; exit code 2.
    int error(const std::string& why) const
    {
        std::fprintf(stderr, "%s: %s\n", tool, why.c_str());
        std::fputs(synopsis, stderr);
        return EXIT_USAGE;
    }
};

} // namespace zeltool
