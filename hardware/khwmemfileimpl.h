#pragma once
// KhwMemFileImpl: one file of a memory file system. It knows where its header and data lie in the
// file system's memory, keeps the file's bytes in a write-back cache and records which byte ranges
// are cached and which are dirty; nothing reaches the device before its file system commits. It
// is also a memory over its own data (addresses are offsets in the file), which lets a file hold a
// file system of its own: a directory.
//
// Shared through KhwMemFile between its file system's table and the open handles. When its file
// system is formatted, rescanned or destroyed, or deletes it, the file is detached (no file
// system): handles keep working on the cached bytes, and a read of bytes never cached fails.

#include "foundation/memory/kurangeset.h"
#include "foundation/memory/kushareddata.h"
#include "hardware/khwbasememory.h"

#include <cstdint>
#include <memory>
#include <string>

class KhwMemFileSystem;

class KhwMemFileImpl : public KhwBaseMemory
{
public:
    // Detached, without name: the empty value of the shared record.
    KhwMemFileImpl();
    // A new file: not on the memory, relocatable, header dirty.
    KhwMemFileImpl(KhwMemFileSystem* fileSystem, std::string name);
    // A file read from the memory: on the memory, clean, nothing cached.
    KhwMemFileImpl(KhwMemFileSystem* fileSystem, std::string name, uint32_t address, uint32_t headerLength,
                   uint32_t size, uint32_t link, bool fixed);
    ~KhwMemFileImpl() override;

    const std::string& getName() const { return m_name; }
    KhwMemFileSystem* getFileSystem() const { return m_fileSystem; }
    // The file system kept in this file's data (start 0, link width 0, nested, growable).
    KhwMemFileSystem* getDirectoryFileSystem() const { return m_directory.get(); }
    uint32_t getHeaderSize() const;
    bool isDirty() const { return m_headerDirty || !m_dirty.isEmpty(); }
    // The directory file system was read already, or the data begin with a header.
    bool isDirectory();

    uint32_t getAddress() const { return m_address; }
    uint32_t getHeaderLength() const { return m_headerLength; }
    uint32_t getLink() const { return m_link; }
    bool isOnMemory() const { return m_onMemory; }
    bool isRelocatable() const { return m_relocatable; }
    bool isHeaderDirty() const { return m_headerDirty; }
    const KuRangeSet& getCachedRanges() const { return m_cached; }
    const KuRangeSet& getDirtyRanges() const { return m_dirty; }

    // KhwBaseMemory over the file's data. Writes change the cache only and return empty
    // transfers; reads fetch what is not cached and complete at once.
    using KhwBaseMemory::write;
    KhwTransfer writeChunks(const KuMemChunkList& chunks) override;
    KhwTransfer write(const KuMemChunk& chunk) override;
    // A view of the cached bytes (no copy) with the offset as its address.
    KuMemChunk readChunk(uint32_t offset, uint32_t length) override;
    KhwTransfer read(KuMemChunk& chunk) override;
    uint32_t getSize() const override { return m_size; }
    bool isResizable() const override { return true; }
    // New bytes read as 0. Growing beyond a fixed memory throws KxHwMemFileSystemError
    // "KhwMemFileImpl::resize memory overflow"; the file is then as before.
    void resize(uint32_t size) override;

    // The file's content becomes the chunk's bytes (shared, copy on write).
    void setData(const KuMemChunk& chunk);
    // The header and every byte are written at the next commit, the same as they are (what the
    // memory holds may differ from them). Bytes not cached are read first.
    void rewriteAll();
    // Moves the whole file to the address: every byte is read first, and all is written there.
    void relocate(uint32_t address);
    void makeFixed(uint32_t address);
    // Reads the not yet cached part of [offset, offset + count), its end raised to a multiple of
    // 64 and limited to the size, into the cache. The caller completes the transfer before it
    // uses the cache.
    KhwTransfer fetch(uint32_t offset, uint32_t count);
    KuMemChunk makeHeaderChunk() const;
    // The dirty header, then every dirty range as a view of the cache at its memory address; the
    // file is then clean and on the memory.
    KuMemChunkList takeWriteChunks();
    // The flush of the outermost file system that holds this file; empty when detached.
    KhwTransfer flushRoot();
    // Changes of this file went into a commit whose writes failed (or that failed itself): they
    // are not on the memory, and the file was detached when the memory was read again.
    bool hasLostChanges() const { return m_lostChanges; }
    // Detached, or in a directory that is: nothing written to it reaches a memory any more.
    bool isDetached() const;

private:
    friend class KhwMemFileSystem;

    // Takes the shorter header length of a header read with a wider size field than needed; the
    // data move down to the shorter header.
    void shortenHeader(uint32_t headerLength);
    // fetch, completed; on failure the range counts as not cached.
    void fetchNow(uint32_t offset, uint32_t count);
    void ensureCache(uint32_t length);
    void checkInside(const char* where, uint32_t offset, uint32_t count) const;

    KhwMemFileSystem* m_fileSystem = nullptr;
    std::unique_ptr<KhwMemFileSystem> m_directory;
    std::string m_name;
    uint32_t m_address = 0;
    uint32_t m_headerLength = 0;
    uint32_t m_size = 0;
    uint32_t m_link = 0;
    bool m_onMemory = false;
    bool m_relocatable = true;
    bool m_headerDirty = false;
    KuDataBuffer<unsigned char> m_cache;
    KuRangeSet m_cached;
    KuRangeSet m_dirty;
    // Scratch of a commit.
    bool m_mapped = false;
    bool m_lostChanges = false;
    uint32_t m_newAddress = 0;
};

using KhwMemFile = KuSharedData<KhwMemFileImpl>;
