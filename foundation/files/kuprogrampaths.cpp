/*
 * Computes a special file's path by trying, in turn, an environment variable, a registry value and
 * a fixed fall-back folder for the kind, and then joins the file name to the folder it found.
 * fallbackOf maps a kind, with the thread-id flag removed, to a folder string, and makeSpecialPath
 * expands that string through platform::expandEnvironmentStrings.
 */
#include "foundation/files/kuprogrampaths.h"

#include "foundation/log/kulog.h"
#include "foundation/files/kupath.h"
#include "foundation/files/kuregistry.h"
#include "foundation/core/kusystem.h"
#include "foundation/core/kxbase.h"
#include "platform/environment.h"

#include <optional>

namespace {

constexpr uint32_t PER_USER = 0x10000;
constexpr uint32_t THREAD_ID_FLAG = 0x1000000;

struct tFallback
{
    const char* folder;   // expanded
    bool zelbartFolder;   // "Zelbart" appended
};

// The fall-back of a kind (flag removed); a null folder for kinds without one.
tFallback fallbackOf(uint32_t kind)
{
    // The per-user bit stays in the kind, so 0x1000002 looks up 2 while 0x1010002 looks up
    // 0x10002.
    switch (kind) {
    case 1:
    case 2:
        // The installed data folder already is Zelbart's own: nothing is appended.
        return {"%COMMONPROGRAMFILES%", false};
    case 3:
    case 4: return {"/var/tmp", false};
    case PER_USER | 2: return {"%APPDATA%", true};
    case PER_USER | 3:
    case PER_USER | 4: return {"%TEMP%", false};
    default: return {nullptr, false};
    }
}

bool isAsciiAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

namespace kuSpecialDir {

std::string overrideVariableName(const std::string& overrideName)
{
    std::string name = "ZELBART_PATHS_";
    // For example "log-file" gives "ZELBART_PATHS_LOG_FILE"; only ASCII letters and digits are
    // kept, so every other byte, UTF-8 included, becomes "_".
    for (char c : overrideName) {
        if (!isAsciiAlnum(c))
            name += '_';
        else if (c >= 'a' && c <= 'z')
            name += char(c - 'a' + 'A');
        else
            name += c;
    }
    return name;
}

std::string makeSpecialPath(uint32_t kind, const std::string& baseName, const std::string& extension,
                            const std::string& overrideName)
{
    std::string folder;
    bool haveFolder = false;
    if (!overrideName.empty()) {
        const std::string complete = kuGetEnvironmentVariable(overrideVariableName(overrideName));
        // The complete path is returned as given, with no thread id or extension appended.
        if (!complete.empty())
            return complete;
        haveFolder = kuReadRegistryString((kind & PER_USER) != 0, "Software\\Zelbart\\Paths",
                                          overrideName, folder, true);
    }
    // A registry value that reads as an empty string still counts as found, so the fall-back is
    // skipped and the file name stands alone.
    if (!haveFolder) {
        const tFallback fallback = fallbackOf(kind & ~THREAD_ID_FLAG);
        // Kinds without a fall-back leave the folder empty, and kuMakePath then returns the bare
        // file name.
        if (fallback.folder) {
            std::string problem;
            const std::optional<std::string> expanded =
                platform::expandEnvironmentStrings(fallback.folder, &problem);
            if (!expanded) {
                if (problem.empty())
                    problem = std::string("the folder ") + fallback.folder + " cannot be determined";
                kuLogA << "no path for " << baseName << ": " << problem << KuLogStream::endLine;
                throw KxBase(problem);
            }
            folder = fallback.zelbartFolder ? kuMakePath(*expanded, "Zelbart") : *expanded;
        }
    }
    std::string fileName = baseName;
    // appended piece by piece: gcc 12 warns (falsely, -Wrestrict) on "." + a temporary string
    if (kind & THREAD_ID_FLAG)
        fileName.append(".").append(std::to_string(kuCurrentThreadId()));
    if (!extension.empty())
        fileName.append(".").append(extension);
    return kuMakePath(folder, fileName);
}

} // namespace kuSpecialDir

std::string kuGetEnvironmentVariable(const std::string& name)
{
    return platform::getEnvironmentVariable(name).value_or(std::string());
}
