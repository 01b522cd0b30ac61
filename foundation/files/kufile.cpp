/*
 * Wraps one owned file handle from the virtual file system, forwarding each operation to it and
 * giving a closed file fixed results: empty reads, position 0, false from flush and an exception
 * on write.
 */
#include "foundation/files/kufile.h"

#include "foundation/files/kuvirtualfilesystem.h"
#include "foundation/core/kxbase.h"

KuFile::KuFile() = default;

KuFile::KuFile(std::unique_ptr<KuBaseFileHandle> handle) : m_handle(std::move(handle)) {}

KuFile::KuFile(const std::string& path, uint32_t access, uint32_t creation, uint32_t hint)
{
    if (!open(path, access, creation, hint))
        throw KxFileError("KuFile::KuFile open failed", path);
}

KuFile::~KuFile() = default;

bool KuFile::open(const std::string& path, uint32_t access, uint32_t creation, uint32_t hint)
{
    // Releases any earlier handle first, so a failed open leaves the file closed.
    close();
    m_path = path;
    m_handle = KuVirtualFileSystem::openFile(path, access, creation, hint);
    // The path is set before the open and cleared on failure, so getPath is empty whenever no
    // handle is held.
    if (!m_handle) {
        m_path.clear();
        return false;
    }
    return true;
}

void KuFile::close()
{
    m_handle.reset();
    m_path.clear();
}

KuDataBuffer<unsigned char> KuFile::read(uint32_t count)
{
    if (!m_handle)
        return KuDataBuffer<unsigned char>();
    return m_handle->read(count);
}

uint32_t KuFile::write(const KuDataBuffer<unsigned char>& buffer)
{
    if (!m_handle)
        throw KxFileError("KuFile::write file not open");
    return m_handle->write(buffer);
}

uint64_t KuFile::tell()
{
    return m_handle ? m_handle->tell() : 0;
}

uint64_t KuFile::seek(int64_t offset, uint32_t origin)
{
    return m_handle ? m_handle->seek(offset, origin) : 0;
}

bool KuFile::flush()
{
    return m_handle && m_handle->flush();
}

void KuFile::startWriteBack()
{
    if (m_handle)
        m_handle->startWriteBack();
}

uint64_t KuFile::getLength()
{
    if (!m_handle)
        return 0;
    // Three calls rather than a size query: from position 100 in a 500-byte file, the seek to the
    // end returns 500 and the seek back restores 100.
    const uint64_t position = m_handle->tell();
    const uint64_t end = m_handle->seek(0, KuBaseFileHandle::SEEK_FROM_END);
    m_handle->seek(static_cast<int64_t>(position), KuBaseFileHandle::SEEK_FROM_BEGINNING);
    return end;
}
