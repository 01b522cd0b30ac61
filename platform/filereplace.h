#pragma once
// Whole-file rewrites that survive a crash: the bytes go to a temporary file in the target's
// folder, reach the disk (fsync), and only then are renamed over the target, so that the target
// holds either its old or its new bytes whole, whatever cuts the writing short (a killed process,
// a full disk, a lost machine).

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace platform {

// Replaces the file at path by the size bytes at data through "<path>.tmp-<pid>-<n>". A new file
// gets mode (less the umask); an existing one keeps its permissions. The temporaries of writers
// no longer running are removed first. what names the caller in the messages. Failures throw
// std::runtime_error "<what> cannot <step> \"<file>\": <reason>"; the target is then unchanged.
void replaceFile(const std::string& path, const void* data, size_t size, mode_t mode, const std::string& what);

// Removes "<path>.tmp-<pid>-<n>" files whose writing process no longer runs (a writer killed
// between creating and renaming its temporary file).
void removeStaleTemporaries(const std::string& path);

} // namespace platform
