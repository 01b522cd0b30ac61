#pragma once
// For tests of the simulated cameras' memory files: a stand-in for the file system's steps under
// them (platform/filereplace.h) for a scope, and which paths are memory files.

#include "platform/filereplace.h"

#include <filesystem>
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

} // namespace simtest
