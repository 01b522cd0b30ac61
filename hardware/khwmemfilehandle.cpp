/*
 * Reads and writes one file of a memory file system through a position, and settles its changes
 * when the handle goes away. Each call first clamps the position to the current size, since the
 * size can drop below it. Writes grow and change the file and set m_modified. The destructor then
 * flushes through the file and turns every failure into a log line and a note in the failure text
 * taken from the file system at open, so destruction never throws.
 */
#include "hardware/khwmemfilehandle.h"

#include "foundation/log/kulog.h"
#include "foundation/core/kxbase.h"
#include "hardware/khwmemfilesystem.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>

KhwMemFileHandle::KhwMemFileHandle(const KhwMemFile& file, uint32_t access)
    : m_file(file), m_access(access), m_modified(!file->isOnMemory())
{
    if (KhwMemFileSystem* fileSystem = file->getFileSystem())
        m_failureNote = fileSystem->getFailedFlushNote();
}

KhwMemFileHandle::~KhwMemFileHandle()
{
    try {
        if (!m_modified)
            return;
        // Lost changes end here with their own note and log line, and no flush is tried for them.
        if (m_file->hasLostChanges() || (m_file->isDetached() && m_file->isDirty())) {
            noteFailure("its changes are not on the memory (the file was detached after a failed write)");
            kuLogE.printf("KhwMemFileHandle::~KhwMemFileHandle changes of file \"%s\" lost", m_file->getName().c_str());
            return;
        }
        if (!m_file->isDirty())
            return;
        KhwMemFileSystem* fileSystem = m_file->getFileSystem();
        if (fileSystem && fileSystem->isRoot() && m_file->getName() == "OLD" &&
            m_file->getSize() != KhwMemFileSystem::kOldSize) {
            kuLogW << "KhwMemFileHandle::~KhwMemFileHandle resizing file \"OLD\" to 128 bytes" << KuLogStream::endLine;
            m_file->resize(KhwMemFileSystem::kOldSize);
        }
        // On success the inner return leaves before the final log line; every failure path falls
        // through to it.
        const KhwTransfer transfer = m_file->flushRoot();
        std::string failure;
        try {
            KhwMemFileSystem::checkEveryMember(transfer);
            return;
        } catch (const std::exception& e) {
            failure = e.what();
        }
        noteFailure(failure);
    } catch (const std::exception& e) {
        noteFailure(e.what());
    } catch (...) {
        // A non-standard exception is noted without a text.
        noteFailure(std::string());
    }
    try {
        kuLogE.printf("KhwMemFileHandle::~KhwMemFileHandle flush() failed for file \"%s\"", m_file->getName().c_str());
    } catch (...) {
    }
}

void KhwMemFileHandle::noteFailure(const std::string& text) noexcept
{
    try {
        // The first failure is kept until the owner checks it.
        if (m_failureNote && m_failureNote->empty())
            *m_failureNote = "flush failed for file \"" + m_file->getName() + "\"" +
                             (text.empty() ? std::string() : ": " + text);
    } catch (...) {
    }
}

void KhwMemFileHandle::clampPosition()
{
    if (m_position > m_file->getSize())
        m_position = m_file->getSize();
}

KuDataBuffer<unsigned char> KhwMemFileHandle::read(uint32_t count)
{
    clampPosition();
    if (m_access == KuBaseFileSystem::ACCESS_WRITE)
        throw KxFileError("KhwMemFileHandle::read not allowed", m_file->getName());
    // After the clamp the position is at most the size, so the subtraction cannot wrap. With size
    // 10, position 8 and count 5, it reads 2 bytes.
    const uint32_t n = std::min(count, m_file->getSize() - m_position);
    if (n == 0)
        return KuDataBuffer<unsigned char>();
    const KuMemChunk chunk = m_file->readChunk(m_position, n);
    m_position += n;
    return chunk.getPlainView();
}

uint32_t KhwMemFileHandle::write(const KuDataBuffer<unsigned char>& buffer)
{
    if (m_file->getDirectoryFileSystem()->isScanned())
        throw KxFileError("KhwMemFileHandle::write called on directory", m_file->getName());
    if (m_access == KuBaseFileSystem::ACCESS_READ)
        throw KxFileError("KhwMemFileHandle::write not allowed", m_file->getName());
    if (m_file->hasLostChanges() || m_file->isDetached())
        throw KxFileError("KhwMemFileHandle::write failed (the file is no longer on the memory)", m_file->getName());
    clampPosition();
    // Set before the attempt, so even a failed write makes the close try a flush.
    m_modified = true;
    const uint32_t n = buffer.getLength();
    try {
        // In 64 bits, so that position plus length cannot wrap past 2^32.
        const uint64_t end = uint64_t(m_position) + n;
        if (end > UINT32_MAX)
            throw KxBase("file size beyond 32 bits");
        // Resizing first puts the written range inside the file.
        if (end > m_file->getSize())
            m_file->resize(uint32_t(end));
        if (n > 0)
            m_file->write(KuMemChunk(buffer, m_position));
    } catch (const std::exception& e) {
        // Every failure comes out as KxFileError and leaves the position unchanged.
        throw KxFileError(std::string("KhwMemFileHandle::write failed (") + e.what() + ")", m_file->getName());
    }
    m_position += n;
    return n;
}

uint64_t KhwMemFileHandle::tell()
{
    clampPosition();
    return m_position;
}

uint64_t KhwMemFileHandle::seek(int64_t offset, uint32_t origin)
{
    clampPosition();
    const int64_t size = m_file->getSize();
    int64_t base = 0;
    if (origin == SEEK_FROM_CURRENT)
        base = m_position;
    else if (origin == SEEK_FROM_END)
        base = size;
    int64_t target;
    // With size 10 and origin end, offset -5 gives 5 and offset -20 clamps to 0. A positive offset
    // that would overflow goes straight to the end.
    if (offset > 0 && base > INT64_MAX - offset)
        target = size;
    else
        target = base + offset; // base >= 0, so no underflow
    m_position = uint32_t(std::clamp<int64_t>(target, 0, size));
    return m_position;
}

bool KhwMemFileHandle::eof()
{
    clampPosition();
    return m_position == m_file->getSize();
}

bool KhwMemFileHandle::truncate()
{
    clampPosition();
    // The handle is marked modified only when the size really changes; the call always reports
    // true.
    if (m_position != m_file->getSize())
        m_modified = true;
    m_file->resize(m_position);
    return true;
}
