#pragma once
// An independent reading of packed bit fields: Python's little-endian integer of the bytes,
// v = int.from_bytes(b, 'little'), field(p, n) = (v >> p) & ((1 << n) - 1).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zeltest {

// The fields of the given widths, from bit firstBit on. With bitRecord, the record file's fill count
// (v & 7) and its meaningful bit count (8 x size - fill) come first. When the interpreter cannot
// run (python3 is one of the test dependencies) the calling test fails and the result is empty:
// a missing cross-check never counts as a pass.
inline std::vector<uint64_t> fieldsByPython(const std::vector<unsigned char>& bytes,
                                            const std::vector<uint32_t>& widths, bool bitRecord,
                                            const std::string& interpreter = "/usr/bin/python3")
{
    std::string hex, list;
    char pair[3];
    for (const unsigned char b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        hex += pair;
    }
    for (const uint32_t n : widths)
        list += std::to_string(n) + ",";
    const std::string command =
        interpreter + (" -c \"import sys\n"
                       "b = bytes.fromhex(sys.argv[1]); v = int.from_bytes(b, 'little'); p = 0\n") +
        (bitRecord ? "fill = v & 7; print(fill); print(8 * len(b) - fill); p = 3\n" : "") +
        "for n in [int(x) for x in sys.argv[2].split(',') if x]:\n"
        "    print((v >> p) & ((1 << n) - 1)); p += n\n\" " +
        hex + " " + list;
    std::vector<uint64_t> values;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot start " << interpreter << " for the cross-check";
        return values;
    }
    unsigned long long value = 0;
    while (std::fscanf(pipe, "%llu", &value) == 1)
        values.push_back(value);
    const int status = pclose(pipe);
    if (status != 0 || values.empty()) {
        ADD_FAILURE() << interpreter << " did not run the cross-check (status " << status << ")";
        values.clear();
    }
    return values;
}

} // namespace zeltest
