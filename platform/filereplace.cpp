/*
 * Writes a whole file through a uniquely named temporary beside it. The temporary's bytes are
 * synced before it is renamed over the target, and the folder entry is synced afterwards when
 * asked. Before each file step, a test hook held under a mutex is consulted and may fail the step
 * with an error number. Failures are thrown as ReplaceFailure, which carries the path and errno
 * and can phrase the cause for a user. Temporaries left by processes that no longer exist are
 * deleted before each replacement.
 */
#include "platform/filereplace.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// The folder part of a path: "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

[[noreturn]] void fail(const std::string& what, const char* step, const std::string& file, int error)
{
    throw ReplaceFailure(what + " cannot " + step + " \"" + file + "\": " + std::strerror(error), file, error);
}

// Loops until every byte is written and retries writes interrupted by a signal. A write that takes
// no bytes is reported as ENOSPC, so a false return always comes with errno set.
bool writeAll(int fd, const unsigned char* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

std::mutex g_hookLock;
FileStepHook g_hook;

// The error number a test's hook gives the step, 0 for none. (Called under the lock: once
// setFileStepHook returns, the hook it replaced runs no more.)
int injected(const std::string& path, eFileStep step)
{
    const std::lock_guard<std::mutex> g(g_hookLock);
    return g_hook ? g_hook(path, step) : 0;
}

// The folder entry of a rename reaches the disk: true, or false with errno set.
bool syncFolderOf(const std::string& path)
{
    if (const int e = injected(path, eFileStep::SYNC_FOLDER)) {
        errno = e;
        return false;
    }
    const int fd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    // fsync's errno is saved first, because close may overwrite it.
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

// The step done by call (true: done, else errno set), or the hook's failure.
template <class Call>
bool step(const std::string& path, eFileStep which, Call call)
{
    if (const int e = injected(path, which)) {
        errno = e;
        return false;
    }
    return call();
}

} // namespace

void removeStaleTemporaries(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string dir = folderOf(path);
    const std::string prefix = path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp-";
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return;
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name.substr(0, prefix.size()) != prefix)
            continue;
        const std::string_view rest = name.substr(prefix.size());
        const size_t dash = rest.find('-');
        if (dash == 0 || dash == std::string_view::npos || dash > 9)
            continue;
        pid_t pid = 0;
        bool digits = true;
        for (char c : rest.substr(0, dash)) {
            digits = digits && c >= '0' && c <= '9';
            pid = pid * 10 + (c - '0');
        }
        if (!digits || pid <= 0)
            continue;
        // Signal 0 only probes for the process. ESRCH means it no longer exists; EPERM means one
        // runs under another user, and that temporary is kept.
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            stale.emplace_back(dir + "/" + std::string(name));
    }
    ::closedir(d);
    for (const std::string& file : stale)
        ::unlink(file.c_str());
}

ReplaceFailure::ReplaceFailure(const std::string& message, std::string file, int error)
    : std::runtime_error(message), m_file(std::move(file)), m_error(error)
{
}

std::string ReplaceFailure::inWords() const
{
    return fileErrorInWords(m_file, m_error);
}

// Turns the common errno values into a sentence about the file or its folder; any other value
// falls back to the system's text.
std::string fileErrorInWords(const std::string& file, int error)
{
    const std::string quoted = "\"" + file + "\"";
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        return "the disk that holds " + quoted + " is full";
    case EROFS:
        return "the folder \"" + folderOf(file) + "\" is read-only";
    case EACCES:
    case EPERM:
        return "the folder \"" + folderOf(file) + "\" may not be written by this user";
    case EIO:
        return "the disk failed while writing " + quoted;
    case ENOTDIR:
        return "a file stands in the path of the folder \"" + folderOf(file) + "\"";
    default:
        return quoted + " cannot be written (" + std::strerror(error) + ")";
    }
}

void replaceFile(const std::string& path, const void* data, size_t size, mode_t mode, const std::string& what,
                 eReplaceSync sync)
{
    removeStaleTemporaries(path);
    static std::atomic<unsigned> counter{0};
    // The pid plus a per-process counter make each call's name unique, e.g. "cfg.tmp-4711-0" then
    // "cfg.tmp-4711-1", and let removeStaleTemporaries tell which process wrote it.
    const std::string temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    int fd = -1;
    if (!step(path, eFileStep::CREATE, [&] {
            // O_EXCL and O_NOFOLLOW refuse to open an existing name or a symbolic link at the
            // temporary's path rather than write through it.
            fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            return fd >= 0;
        }))
        fail(what, "create", path, errno);
    // An existing file keeps its permissions.
    struct stat st;
    // Only the permission bits of a regular-file target are copied. A failed fchmod is ignored,
    // and the new file then keeps mode less the umask.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        (void)::fchmod(fd, st.st_mode & 07777);
    // The bytes reach the disk before the rename: a machine lost between the two then leaves the
    // old file, not one whose new bytes were never written.
    bool ok = step(path, eFileStep::WRITE,
                   [&] { return writeAll(fd, static_cast<const unsigned char*>(data), size); }) &&
              step(path, eFileStep::SYNC, [&] { return ::fsync(fd) == 0; });
    int error = errno;
    // A close failure is recorded only when writing and syncing succeeded, so the first error is
    // the one reported.
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        fail(what, "write", path, error);
    }
    // rename swaps the target in one step. If it fails, the temporary is deleted and the target is
    // left as it was.
    if (!step(path, eFileStep::RENAME, [&] { return ::rename(temp.c_str(), path.c_str()) == 0; })) {
        error = errno;
        ::unlink(temp.c_str());
        fail(what, "rename to", path, error);
    }
    // A failure here costs durability only, not the write.
    if (sync == eReplaceSync::NOW)
        (void)syncFolderOf(path);
}

void syncFolderEntry(const std::string& path, const std::string& what)
{
    if (!syncFolderOf(path))
        fail(what, "sync the folder of", path, errno);
}

int fileStepError(const std::string& path, eFileStep step)
{
    return injected(path, step);
}

void setFileStepHook(FileStepHook hook)
{
    // This takes the same lock that injected holds while it calls the hook, so a hook already
    // running finishes before its replacement takes effect.
    const std::lock_guard<std::mutex> g(g_hookLock);
    g_hook = std::move(hook);
}

} // namespace platform
