/*
 * Wraps a POSIX file descriptor. open turns the access, creation and hint constants into open(2)
 * flags. read, write, seek, tell, eof, truncate and flush all work on that one descriptor, so open
 * must succeed before any of them is called. Read and write loop until the full count is done,
 * retry on EINTR and throw KxFileError on other errors. The destructor closes the descriptor if
 * one is held.
 */
#include "foundation/files/kunativefilehandle.h"

#include "foundation/files/kubasefilesystem.h"
#include "foundation/log/kulog.h"
#include "foundation/core/kxbase.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opens with the flags; retried while interrupted. -1 on failure.
int openRetrying(const std::string& path, int flags)
{
    // O_CLOEXEC keeps the descriptor from being inherited across exec, and the process umask
    // narrows mode 0666 for files that open creates.
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

KuNativeFileHandle::KuNativeFileHandle(std::string path) : m_path(std::move(path)) {}

KuNativeFileHandle::~KuNativeFileHandle()
{
    if (m_fd < 0)
        return;
    // close() is not retried on EINTR: on Linux the descriptor is released either way.
    if (::close(m_fd) != 0) {
        try {
            kuLogW << "KuNativeFileHandle::~KuNativeFileHandle close failed" << KuLogStream::endLine;
        } catch (...) {
        }
    }
}

bool KuNativeFileHandle::open(uint32_t access, uint32_t creation, uint32_t hint)
{
    // A second open on a handle that already holds a descriptor is refused, so the first
    // descriptor is neither replaced nor leaked.
    if (m_fd >= 0)
        return false;

    int flags;
    switch (access) {
    case KuBaseFileSystem::ACCESS_READ: flags = O_RDONLY; break;
    case KuBaseFileSystem::ACCESS_WRITE: flags = O_WRONLY; break;
    case KuBaseFileSystem::ACCESS_READ_WRITE: flags = O_RDWR; break;
    default: return false; // a handle without access rights is of no use here
    }
    // With O_DSYNC each write returns only once its data has reached storage.
    if (hint == KuBaseFileSystem::HINT_WRITE_THROUGH)
        flags |= O_DSYNC;

    int fd = -1;
    switch (creation) {
    case KuBaseFileSystem::CREATE_OR_TRUNCATE:
        // Truncating needs write access: a read-only open keeps an existing file and fails on it,
        // and only creates a missing one.
        fd = openRetrying(m_path, access == KuBaseFileSystem::ACCESS_READ ? flags | O_CREAT | O_EXCL
                                                                          : flags | O_CREAT | O_TRUNC);
        break;
    case KuBaseFileSystem::OPEN_EXISTING_ONLY: fd = openRetrying(m_path, flags); break;
    case KuBaseFileSystem::OPEN_OR_CREATE_APPEND: fd = openRetrying(m_path, flags | O_CREAT); break;
    default: return false;
    }
    if (fd < 0)
        return false;

    // Directories open read-only on POSIX; they are not files.
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return false;
    }
    // Appending only positions the descriptor at the end once, because O_APPEND is not set, so a
    // later seek moves where writes go.
    if (creation == KuBaseFileSystem::OPEN_OR_CREATE_APPEND && ::lseek(fd, 0, SEEK_END) < 0) {
        ::close(fd);
        return false;
    }
    // Advice only; a failure changes nothing.
    if (hint == KuBaseFileSystem::HINT_SEQUENTIAL)
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    else if (hint == KuBaseFileSystem::HINT_RANDOM)
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);

    m_fd = fd;
    return true;
}

KuDataBuffer<unsigned char> KuNativeFileHandle::read(uint32_t count)
{
    // If end of file comes first, the buffer is shortened to the bytes read. For example, asking
    // for 100 bytes with 40 left returns length 40. A count of 0 never touches the data pointer.
    KuDataBuffer<unsigned char> buffer(count);
    unsigned char* data = count ? buffer.getPtr() : nullptr;
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = ::read(m_fd, data + done, count - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw KxFileError("KuNativeFileHandle::read failed", m_path);
        }
        if (n == 0)
            break; // end of file
        done += static_cast<uint32_t>(n);
    }
    if (done < count)
        buffer.setLength(done);
    return buffer;
}

uint32_t KuNativeFileHandle::write(const KuDataBuffer<unsigned char>& buffer)
{
    const uint32_t count = buffer.getLength();
    const unsigned char* data = buffer.getConstPtr();
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = ::write(m_fd, data + done, count - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw KxFileError("KuNativeFileHandle::write failed", m_path);
        }
        // A zero-byte write while bytes remain would loop forever, so it counts as a failure.
        if (n == 0)
            throw KxFileError("KuNativeFileHandle::write failed", m_path);
        done += static_cast<uint32_t>(n);
    }
    // This always equals the buffer length, because partial writes are continued until done.
    return done;
}

uint64_t KuNativeFileHandle::tell()
{
    off_t pos = ::lseek(m_fd, 0, SEEK_CUR);
    if (pos < 0)
        throw KxFileError("KuNativeFileHandle::tell failed", m_path);
    return static_cast<uint64_t>(pos);
}

uint64_t KuNativeFileHandle::seek(int64_t offset, uint32_t origin)
{
    int whence = SEEK_SET;
    if (origin == KuBaseFileHandle::SEEK_FROM_CURRENT)
        whence = SEEK_CUR;
    else if (origin == KuBaseFileHandle::SEEK_FROM_END)
        whence = SEEK_END;
    off_t pos = ::lseek(m_fd, static_cast<off_t>(offset), whence);
    if (pos < 0)
        throw KxFileError("KuNativeFileHandle::seek failed", m_path);
    return static_cast<uint64_t>(pos);
}

bool KuNativeFileHandle::eof()
{
    struct stat st;
    off_t pos = ::lseek(m_fd, 0, SEEK_CUR);
    if (pos < 0 || ::fstat(m_fd, &st) != 0)
        throw KxFileError("KuNativeFileHandle::eof failed", m_path);
    // A position moved past the end by seek makes this false even though no data is left.
    return pos == st.st_size;
}

bool KuNativeFileHandle::truncate()
{
    // The file is cut at the current position. For example, writing 10 bytes at the start of a
    // 50-byte file opened without truncation and then calling truncate leaves a 10-byte file.
    off_t pos = ::lseek(m_fd, 0, SEEK_CUR);
    if (pos < 0)
        return false;
    int rc;
    do {
        rc = ::ftruncate(m_fd, pos);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

void KuNativeFileHandle::startWriteBack()
{
    // Queues the dirty pages for writing and returns; a failure changes nothing.
    (void)::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// Unlike startWriteBack, this waits until data and metadata are on storage, and it reports whether
// that worked.
bool KuNativeFileHandle::flush()
{
    int rc;
    do {
        rc = ::fsync(m_fd);
    } while (rc != 0 && errno == EINTR);
    // EINVAL: a special file that keeps nothing to synchronise.
    return rc == 0 || errno == EINVAL;
}
