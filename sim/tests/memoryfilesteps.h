#pragma once
// For tests of the simulated cameras' memory files: a stand-in for the file system's steps under
// them (platform/filereplace.h) for a scope, which paths are memory files, and the faults of the
// disk under a memory file that a store meets, with what is said of each.

#include "platform/filereplace.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

namespace simtest {

// A test's stand-in for the file system under the memory files, for its scope.
class FileSteps
{
public:
    explicit FileSteps(platform::FileStepHook hook) { platform::setFileStepHook(std::move(hook)); }
    ~FileSteps() { platform::setFileStepHook(nullptr); }
    FileSteps(const FileSteps&) = delete;
    FileSteps& operator=(const FileSteps&) = delete;
};

inline bool isMemoryFile(const std::string& path)
{
    return std::filesystem::path(path).extension() == ".eeprom";
}

// A fault of the disk under a camera's memory file, and how the reason for a refused store reads.
struct tMemoryFault
{
    const char* what; // a test's name for it
    enum eKind { LOCK_FOLDER, READ_ONLY_FOLDER, FULL_DISK } kind;
    const char* said;    // how the reason begins, after "because "
    const char* meaning; // what it says of the file
};

inline constexpr tMemoryFault kMemoryFaults[] = {
    {"LockFolder", tMemoryFault::LOCK_FOLDER, "its lock \"", ".eeprom.lock\" is a folder, not a lock file"},
    {"ReadOnlyFolder", tMemoryFault::READ_ONLY_FOLDER, "the folder \"", "\" is read-only"},
    {"FullDisk", tMemoryFault::FULL_DISK, "the disk that holds \"", ".eeprom\" is full"},
};

inline void PrintTo(const tMemoryFault& fault, std::ostream* out)
{
    *out << fault.what;
}

// Brings the fault about for the memory file `file`, before its camera is plugged: a folder where
// its lock goes, or the file system's steps failing for as long as the steps returned live.
inline std::optional<FileSteps> induceMemoryFault(const tMemoryFault& fault, const std::string& file)
{
    switch (fault.kind) {
    case tMemoryFault::LOCK_FOLDER:
        std::filesystem::create_directories(file + ".lock");
        return std::nullopt;
    case tMemoryFault::READ_ONLY_FOLDER:
        return std::optional<FileSteps>(std::in_place, [](const std::string& path, platform::eFileStep step) {
            return step == platform::eFileStep::LOCK || (step == platform::eFileStep::CREATE && isMemoryFile(path))
                       ? EROFS
                       : 0;
        });
    case tMemoryFault::FULL_DISK:
        break;
    }
    return std::optional<FileSteps>(std::in_place, [](const std::string& path, platform::eFileStep step) {
        return step == platform::eFileStep::WRITE && isMemoryFile(path) ? ENOSPC : 0;
    });
}

} // namespace simtest
