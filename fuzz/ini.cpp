// libFuzzer target: the ini-file parser and the edits on what it parsed. The input is a file, opened
// quietly and with exceptions in read-write mode, read, edited and saved; any failure must be a KxIni
// error, never a crash or a leak.

#include "foundation/files/kuinireader.h"
#include "foundation/files/kuvirtualfilesystem.h"
#include "foundation/files/tests/kutestmemoryfilesystem.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// The input lives in a memory file system, as camera files do.
const std::string kPath = "//MEMFS/FUZZ/f.ini";

KuTestMemoryFileSystem& memory()
{
    static KuTestMemoryFileSystem fileSystem;
    static const bool mounted = (KuVirtualFileSystem::mount("//MEMFS/FUZZ", &fileSystem), true);
    (void)mounted;
    return fileSystem;
}

void exercise(bool quiet)
{
    KuIniReader ini(kPath, quiet, KuIniReader::MODE_READ_WRITE, true);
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
    memory().files["f.ini"] = KuDataBuffer<unsigned char>(uint32_t(size), data);
    memory().operations.clear();
    try {
        exercise(false);
    } catch (const KxIniReader&) {
    }
    exercise(true);
    return 0;
}
