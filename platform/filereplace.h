#pragma once
// Whole-file rewrites that survive a crash: the bytes go to a temporary file in the target's
// folder, reach the disk (fsync), and only then are renamed over the target, so that the target
// holds either its old or its new bytes whole, whatever cuts the writing short (a killed process,
// a full disk, a lost machine).

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace platform {

// When replaceFile waits for the disk. NOW: the temporary reaches it before the rename, the
// folder's entry after it. LATER: neither (a killed process still leaves the old or the new bytes
// whole, and the rename is not held up by the disk); the caller calls syncFile when it may wait.
enum class eReplaceSync { NOW, LATER };

// Replaces the file at path by the size bytes at data through "<path>.tmp-<pid>-<n>". A new file
// gets mode (less the umask); an existing one keeps its permissions. The temporaries of writers
// no longer running are removed first. what names the caller in the messages. Failures throw
// std::runtime_error "<what> cannot <step> \"<file>\": <reason>"; the target is then unchanged.
void replaceFile(const std::string& path, const void* data, size_t size, mode_t mode, const std::string& what,
                 eReplaceSync sync = eReplaceSync::NOW);

// The file at path, and its entry in its folder, reach the disk (after replaceFile LATER).
// Failures throw std::runtime_error "<what> cannot sync \"<file>\": <reason>".
void syncFile(const std::string& path, const std::string& what);

// Removes "<path>.tmp-<pid>-<n>" files whose writing process no longer runs (a writer killed
// between creating and renaming its temporary file).
void removeStaleTemporaries(const std::string& path);

} // namespace platform
