#pragma once
// Whole-file rewrites that survive a crash: the bytes go to a temporary file in the target's
// folder, reach the disk (fsync), and only then are renamed over the target, so that the target
// holds either its old or its new bytes whole, whatever cuts the writing short (a killed process,
// a full disk, a lost machine).

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/types.h>

namespace platform {

// When replaceFile waits for the folder's entry to reach the disk. The temporary's bytes always
// do before the rename (renamed first, a lost machine could leave the target empty). NOW: the
// entry after the rename; LATER: not (the rename is not held up by a second sync); the caller
// calls syncFolderEntry when it may wait.
enum class eReplaceSync { NOW, LATER };

// A failure of replaceFile or syncFolderEntry: the message "<what> cannot <step> \"<file>\":
// <reason>", and its parts.
class ReplaceFailure : public std::runtime_error
{
public:
    ReplaceFailure(const std::string& message, std::string file, int error);
    const std::string& file() const { return m_file; }
    int error() const { return m_error; }
    // What keeps the file from being replaced, in words for a user, each path once: "the disk that
    // holds \"<file>\" is full", "the folder \"<folder>\" is read-only", "\"<file>\" cannot be
    // written (<reason>)".
    std::string inWords() const;

private:
    std::string m_file;
    int m_error;
};

// What keeps a file from being written (error: the system's error number), in words for a user,
// each path once: as ReplaceFailure::inWords says it.
std::string fileErrorInWords(const std::string& file, int error);

// Replaces the file at path by the size bytes at data through "<path>.tmp-<pid>-<n>". A new file
// gets mode (less the umask); an existing one keeps its permissions. The temporaries of writers
// no longer running are removed first. what names the caller in the messages. Failures throw
// ReplaceFailure "<what> cannot <step> \"<file>\": <reason>"; the target is then unchanged.
void replaceFile(const std::string& path, const void* data, size_t size, mode_t mode, const std::string& what,
                 eReplaceSync sync = eReplaceSync::NOW);

// The entry of the file at path in its folder reaches the disk (after replaceFile LATER).
// Failures throw ReplaceFailure "<what> cannot sync the folder of \"<file>\": <reason>".
void syncFolderEntry(const std::string& path, const std::string& what);

// Removes "<path>.tmp-<pid>-<n>" files whose writing process no longer runs (a writer killed
// between creating and renaming its temporary file).
void removeStaleTemporaries(const std::string& path);

// The steps of replaceFile and syncFolderEntry, for tests that stand in for the file system's
// failures (a read-only folder, a full disk, a disk that fails) or watch its order; LOCK is the
// opening of a lock file beside a file (by its holder, which asks fileStepError for it).
enum class eFileStep { CREATE, WRITE, SYNC, RENAME, SYNC_FOLDER, LOCK };
// Called before each step with the target's path, one call at a time; a nonzero error number
// fails the step as the system would with it. Null (the default): every step is the system's.
// Once setFileStepHook returns, the hook it replaced is not called again.
using FileStepHook = std::function<int(const std::string& path, eFileStep step)>;
void setFileStepHook(FileStepHook hook);
// The hook's error number for a step that the caller takes itself, 0 when none is set or it lets
// the step be.
int fileStepError(const std::string& path, eFileStep step);

} // namespace platform
