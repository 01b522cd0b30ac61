/*
 * Keeps one file's bytes in a write-back cache over its file system's memory. Reads go through
 * fetch and fetchNow, which read only the ranges not yet cached, from address + header length +
 * offset, and record them in m_cached. Writes, resize, setData, relocate and rewriteAll change
 * only the cache, m_dirty and m_headerDirty. takeWriteChunks turns that dirty state into chunks at
 * memory addresses and clears it. Every size change takes the old header and data out of the file
 * system's m_used and puts the new ones back, restoring them when it throws.
 */
#include "hardware/khwmemfileimpl.h"

#include "foundation/memory/kudatabuffer.h"
#include "hardware/khwmemfileformat.h"
#include "hardware/khwmemfilesystem.h"
#include "hardware/kxhwmemfilesystemerror.h"

#include <algorithm>
#include <cstring>

namespace {

// Power of two: fetch raises a read's end with a mask of this minus one.
constexpr uint32_t kFetchAlign = 64;
// Step for the cache length in resize: a size of 3000 gets a 3072-byte cache.
constexpr uint32_t kCacheStep = 1024;

uint32_t roundUp(uint32_t value, uint32_t step)
{
    // The 64-bit sum cannot wrap: roundUp(1500, 1024) gives 2048.
    const uint64_t r = (uint64_t(value) + step - 1) / step * step;
    // Past 4 GB the value comes back unrounded.
    return r > UINT32_MAX ? value : uint32_t(r);
}

} // namespace

KhwMemFileImpl::KhwMemFileImpl() : m_directory(std::make_unique<KhwMemFileSystem>(*this)) {}

KhwMemFileImpl::KhwMemFileImpl(KhwMemFileSystem* fileSystem, std::string name)
    : m_fileSystem(fileSystem), m_directory(std::make_unique<KhwMemFileSystem>(*this)), m_name(std::move(name)),
      m_headerDirty(true)
{
    // m_name is set by now, and m_size is 0, so this is the header of an empty file.
    m_headerLength = getHeaderSize();
}

KhwMemFileImpl::KhwMemFileImpl(KhwMemFileSystem* fileSystem, std::string name, uint32_t address,
                               uint32_t headerLength, uint32_t size, uint32_t link, bool fixed)
    : m_fileSystem(fileSystem), m_directory(std::make_unique<KhwMemFileSystem>(*this)), m_name(std::move(name)),
      m_address(address), m_headerLength(headerLength), m_size(size), m_link(link), m_onMemory(true),
      m_relocatable(!fixed)
{
}

KhwMemFileImpl::~KhwMemFileImpl() = default;

uint32_t KhwMemFileImpl::getHeaderSize() const
{
    // A detached file counts with link width 0.
    const uint32_t linkWidth = m_fileSystem ? m_fileSystem->getLinkWidth() : 0;
    return KhwMemFileFormat::getHeaderSize(linkWidth, uint32_t(m_name.size()), m_size);
}

bool KhwMemFileImpl::isDirectory()
{
    if (m_directory->isScanned())
        return true;
    // Fewer than 4 bytes cannot hold the start check, and nothing is read.
    if (m_size < 4)
        return false;
    return KhwMemFileFormat::isFileSystemStart(readChunk(0, 4));
}

void KhwMemFileImpl::checkInside(const char* where, uint32_t offset, uint32_t count) const
{
    // In 64 bits, offset 0xFFFFFFF0 with count 0x20 exceeds the size instead of wrapping to 0x10.
    if (uint64_t(offset) + count > m_size)
        throw KxDataBufferError(where, "out of data buffer bounds.");
}

void KhwMemFileImpl::ensureCache(uint32_t length)
{
    if (m_cache.getLength() < length)
        m_cache.setLength(length, static_cast<unsigned char>(0));
}

KhwTransfer KhwMemFileImpl::writeChunks(const KuMemChunkList& chunks)
{
    for (const KuMemChunk& chunk : chunks)
        write(chunk);
    return KhwTransfer();
}

KhwTransfer KhwMemFileImpl::write(const KuMemChunk& chunk)
{
    const uint32_t n = chunk.getLength();
    if (n == 0)
        return KhwTransfer();
    const uint32_t offset = chunk.getAddress();
    checkInside("KhwMemFileImpl::write", offset, n);
    ensureCache(m_size);
    // Only a cached range can be compared: uncached cache bytes are zeros, not the memory's
    // content.
    if (m_cached.contains(offset, n) && std::memcmp(m_cache.getConstPtr() + offset, chunk.getConstPtr(), n) == 0)
        return KhwTransfer();
    // Written bytes count as cached without a read, since they now define the content.
    m_cache.setRange(offset, chunk.getConstPtr(), n);
    m_cached.add(offset, n);
    m_dirty.add(offset, n);
    return KhwTransfer();
}

KhwTransfer KhwMemFileImpl::fetch(uint32_t offset, uint32_t count)
{
    if (count > 0) {
        checkInside("KhwMemFileImpl::fetch", offset, count);
        // Example: offset 10 and count 20 end at 30, which rounds to 64; with a size of 50 the
        // count becomes 40.
        const uint64_t end = std::min<uint64_t>((uint64_t(offset) + count + kFetchAlign - 1) & ~uint64_t(kFetchAlign - 1),
                                                m_size);
        count = uint32_t(end - offset);
    }
    if (count == 0 || m_cached.contains(offset, count))
        return KhwTransfer();
    if (!m_fileSystem)
        throw KxHwMemFileSystemError("KhwMemFileImpl::fetch file \"" + m_name +
                                     "\" is detached and its bytes were never read");
    ensureCache(m_size);
    KhwBaseMemory& memory = m_fileSystem->getMemory();
    const uint32_t dataStart = m_address + m_headerLength;
    KhwTransfer result;
    // Marked cached before the read; the catch takes the same ranges out again if a read throws.
    const KuRangeSet fresh = m_cached.add(offset, count);
    try {
        for (const KuRangeSet::tRange& r : fresh.getRanges()) {
            // A modifying range of the cache at the memory address of those bytes, so the transfer
            // fills the cache directly.
            KuMemChunk piece(m_cache.getModifyingRange(r.start, uint32_t(r.count)), dataStart + r.start);
            result += memory.read(piece);
        }
    } catch (...) {
        for (const KuRangeSet::tRange& r : fresh.getRanges())
            m_cached.remove(r.start, uint32_t(r.count));
        throw;
    }
    return result;
}

void KhwMemFileImpl::fetchNow(uint32_t offset, uint32_t count)
{
    // Also covers a failure that checkPending reports after fetch has already returned and marked
    // the ranges.
    const KuRangeSet before = m_cached;
    try {
        fetch(offset, count).checkPending();
    } catch (...) {
        m_cached = before; // bytes that did not arrive are not cached
        throw;
    }
}

KuMemChunk KhwMemFileImpl::readChunk(uint32_t offset, uint32_t length)
{
    // Needs no fetch, so a zero-length read works even on a detached file.
    if (length == 0)
        return KuMemChunk(KuDataBuffer<unsigned char>(), offset);
    fetchNow(offset, length);
    return KuMemChunk(m_cache.getRange(offset, length), offset);
}

KhwTransfer KhwMemFileImpl::read(KuMemChunk& chunk)
{
    const uint32_t n = chunk.getLength();
    if (n == 0)
        return KhwTransfer();
    fetchNow(chunk.getAddress(), n);
    chunk.setRange(0, m_cache.getConstPtr() + chunk.getAddress(), n);
    return KhwTransfer();
}

void KhwMemFileImpl::resize(uint32_t n)
{
    if (n == m_size)
        return;
    const uint32_t oldSize = m_size;
    const uint32_t oldHeaderLength = m_headerLength;
    const uint32_t newHeaderLength = KhwMemFileFormat::getHeaderSize(
        m_fileSystem ? m_fileSystem->getLinkWidth() : 0, uint32_t(m_name.size()), n);
    if (m_fileSystem) {
        // The file's own share is taken out first, so the check below counts only the other files.
        m_fileSystem->m_used -= oldHeaderLength + oldSize;
        if (!m_fileSystem->isGrowable()) {
            const uint64_t need = uint64_t(m_fileSystem->m_used) + newHeaderLength + n;
            // The start is clamped to the memory size, so the room never underflows.
            const uint64_t room = uint64_t(m_fileSystem->getMemory().getSize()) - std::min<uint64_t>(
                m_fileSystem->getStart(), m_fileSystem->getMemory().getSize());
            if (need > room) {
                m_fileSystem->m_used += oldHeaderLength + oldSize;
                throw KxHwMemFileSystemError("KhwMemFileImpl::resize memory overflow");
            }
        }
    }
    // Restored when the fetch of a fixed file's kept data fails.
    const KuRangeSet oldCached = m_cached;
    const KuRangeSet oldDirty = m_dirty;
    const bool oldHeaderDirty = m_headerDirty;
    const uint32_t oldAddress = m_address;
    try {
        m_cache.setLength(roundUp(n, kCacheStep), static_cast<unsigned char>(0));
        if (n > oldSize) {
            // A smaller size never clears the cache, so bytes from before a shrink may still lie
            // here.
            std::memset(m_cache.getPtr() + oldSize, 0, n - oldSize); // new bytes read as 0
            m_cached.add(oldSize, n - oldSize);
            m_dirty.add(oldSize, n - oldSize);
        } else {
            m_cached.clip(n);
            m_dirty.clip(n);
        }
        m_size = n;
        m_headerDirty = true;
        // The header length follows the size, since the size field's width depends on it.
        if (newHeaderLength != oldHeaderLength && m_onMemory) {
            if (m_relocatable) {
                // The data stay where they are; the header grows or shrinks in front of them.
                m_address = m_address + oldHeaderLength - newHeaderLength;
            } else {
                // The header stays; the kept data move with the data start.
                const uint32_t kept = std::min(oldSize, n);
                // m_headerLength is still the old one (it is set only after the try), so the kept
                // bytes are read from their old data start. Marking them dirty then writes them at
                // the new one.
                fetchNow(0, kept);
                m_dirty.add(0, kept);
            }
        }
    } catch (...) {
        m_size = oldSize;
        m_cached = oldCached;
        m_dirty = oldDirty;
        m_headerDirty = oldHeaderDirty;
        m_address = oldAddress;
        if (m_fileSystem)
            m_fileSystem->m_used += oldHeaderLength + oldSize;
        throw;
    }
    // Set only here, after every step that can throw.
    m_headerLength = newHeaderLength;
    if (m_fileSystem)
        m_fileSystem->m_used += m_headerLength + m_size;
}

void KhwMemFileImpl::shortenHeader(uint32_t headerLength)
{
    // The header keeps its address (the first one must stay at the start); the data move down.
    fetchNow(0, m_size);
    m_dirty.add(0, m_size);
    m_headerLength = headerLength;
    m_headerDirty = true;
}

void KhwMemFileImpl::setData(const KuMemChunk& chunk)
{
    const uint32_t n = chunk.getLength();
    const uint32_t newHeaderLength = KhwMemFileFormat::getHeaderSize(
        m_fileSystem ? m_fileSystem->getLinkWidth() : 0, uint32_t(m_name.size()), n);
    if (m_fileSystem) {
        m_fileSystem->m_used -= m_headerLength + m_size;
        // Same room check as resize, here against the whole memory size without the start.
        if (!m_fileSystem->isGrowable() &&
            uint64_t(m_fileSystem->getMemory().getSize()) < uint64_t(n) + newHeaderLength + m_fileSystem->m_used) {
            m_fileSystem->m_used += m_headerLength + m_size;
            throw KxHwMemFileSystemError("KhwMemFileImpl::setData would cause memory overflow");
        }
    }
    // Equal content of equal size changes nothing; a new size always rewrites the header.
    const bool same = n == m_size && m_cached.contains(0, n) &&
                      (n == 0 || std::memcmp(m_cache.getConstPtr(), chunk.getConstPtr(), n) == 0);
    if (!same) {
        m_size = n;
        // The cache becomes the chunk's bytes, and all of them count as cached and dirty.
        m_cache = chunk.getPlainView();
        m_headerLength = newHeaderLength;
        m_headerDirty = true;
        m_cached = KuRangeSet();
        m_dirty = KuRangeSet();
        m_cached.add(0, n);
        m_dirty.add(0, n);
    }
    if (m_fileSystem)
        m_fileSystem->m_used += m_headerLength + m_size;
}

void KhwMemFileImpl::rewriteAll()
{
    // A file not yet on the memory has nothing to read; its uncached bytes are written as the
    // zeros ensureCache gives.
    if (m_onMemory)
        fetchNow(0, m_size);
    ensureCache(m_size);
    m_headerDirty = true;
    m_dirty.add(0, m_size);
}

void KhwMemFileImpl::relocate(uint32_t address)
{
    if (m_onMemory) {
        if (address == m_address)
            return;
        // Read at the old address, before m_address changes.
        fetchNow(0, m_size);
    }
    ensureCache(m_size);
    m_headerDirty = true;
    m_address = address;
    m_dirty.add(0, m_size);
}

void KhwMemFileImpl::makeFixed(uint32_t address)
{
    if (!m_relocatable)
        return;
    m_relocatable = false;
    // The fixed flag is encoded in the header. Relocate returns early when the address is
    // unchanged, so the header is marked here.
    m_headerDirty = true;
    relocate(address);
}

KuMemChunk KhwMemFileImpl::makeHeaderChunk() const
{
    return KhwMemFileFormat::encodeHeader(m_address, m_size, m_name, !m_relocatable, m_link,
                                          m_fileSystem ? m_fileSystem->getLinkWidth() : 0);
}

KuMemChunkList KhwMemFileImpl::takeWriteChunks()
{
    KuMemChunkList chunks;
    if (m_headerDirty)
        chunks.append(makeHeaderChunk());
    // Uses the address and header length as they are now, after any relocate or shortenHeader.
    const uint32_t dataStart = m_address + m_headerLength;
    for (const KuRangeSet::tRange& r : m_dirty.getRanges())
        chunks.append(KuMemChunk(m_cache.getRange(r.start, uint32_t(r.count)), dataStart + r.start));
    m_onMemory = true;
    m_headerDirty = false;
    m_dirty = KuRangeSet();
    return chunks;
}

bool KhwMemFileImpl::isDetached() const
{
    // A file in a directory whose owning file was detached counts as detached too.
    return !m_fileSystem || !m_fileSystem->getOutermost();
}

KhwTransfer KhwMemFileImpl::flushRoot()
{
    if (!m_fileSystem)
        return KhwTransfer();
    // Changes reach a memory only through the outermost file system's flush.
    KhwMemFileSystem* outer = m_fileSystem->getOutermost();
    return outer ? outer->flush() : KhwTransfer();
}
