// libFuzzer target: the ini-file parser and the edits on what it parsed. The input is written to a
// private file, opened quietly and with exceptions in read-write mode, read, edited and saved; any
// failure must be a KxIni error, never a crash or a leak.

#include "foundation/kuinireader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

// The input file, removed at exit. On tmpfs when there is one: each run writes and rewrites it.
struct FuzzFile
{
    FuzzFile()
    {
        path = access("/dev/shm", W_OK) == 0 ? "/dev/shm/zelfuzz-ini-XXXXXX"
                                             : "/tmp/zelfuzz-ini-XXXXXX";
        const int fd = mkstemp(path.data());
        if (fd < 0)
            std::abort();
        close(fd);
    }
    ~FuzzFile() { unlink(path.c_str()); }
    std::string path;
};

const std::string& fuzzPath()
{
    static const FuzzFile file;
    return file.path;
}

void exercise(bool quiet)
{
    KuIniReader ini(fuzzPath(), quiet, KuIniReader::MODE_READ_WRITE, true);
    std::string text;
    int i = 0;
    unsigned long u = 0;
    bool b = false;
    KuDataBuffer<unsigned char> buffer;
    for (const char* section : {"a", "s", " a "}) {
        for (const char* key : {"k", "a", "x"}) {
            ini.readSectionEntryValue(section, key, text);
            try {
                ini.readValueDef<int>(section, key, i, 1);
            } catch (const KxIniReader&) {
            }
            try {
                ini.readValueDef<unsigned long>(section, key, u, 1);
            } catch (const KxIniReader&) {
            }
            try {
                ini.readValueDef<bool>(section, key, b, true);
            } catch (const KxIniReader&) {
            }
            try {
                ini.readValueDef(section, key, buffer, buffer);
            } catch (const KxIniReader&) {
            }
        }
    }
    try {
        ini.writeEntryComment("a", "k", "c");
        ini.writeValue("a", "k", "\"v;#%\"");
        ini.writeValue("a", "n", "1");
        ini.writeEntryComment("a", "n", "");
        ini.deleteSection("s");
        ini.writeValue("s", "k", "2");
    } catch (const KxIniReader&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        std::ofstream out(fuzzPath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    try {
        exercise(false);
    } catch (const KxIniReader&) {
    }
    exercise(true);
    return 0;
}
