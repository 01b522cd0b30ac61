#pragma once
// KhwMemFileSystem: the memory file system (format in khwmemfileformat.h) behind the file-system
// interface. It keeps a table of files by name and a write cache of chunks that belong to no
// file; it reads headers when it scans and writes nothing until it commits. Three kinds:
// - root: the camera's EEPROM (start 12, link width 2), with the system files "FW" (boot image,
//   fixed at 12 with an 11-byte header), "SIZE" (EEPROM size, 2 bytes LE), "OLD" (configuration
//   memory of older firmware, data fixed at 8064..8191) and "unread" (the byte ranges that a scan
//   could not read, which no later commit places a file over);
// - directory: the data of one file (start 0, link width 0, nested, growable);
// - host buffer: a KhwDataBufferMemory (start 0, link width 0, growable).
//
// One thread uses a file system, its files and its handles.

#include "foundation/memory/kurangeset.h"
#include "foundation/files/kubasefilesystem.h"
#include "foundation/core/kucallback.h"
#include "foundation/memory/kumemchunk.h"
#include "foundation/memory/kumemchunklist.h"
#include "foundation/variants/kuvariant.h"
#include "hardware/khwbasememory.h"
#include "hardware/khwmemfileformat.h"
#include "hardware/khwmemfileimpl.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class KhwMemFileSystem;
class KuSerializer;
class KhwMC24LCxx;

struct KhwMemFileSystemFlushedPayload
{
};
// Sent after each flush; every sink answers the transfer of the device work it started.
using KhwMemFileSystemFlushedCallback = KuCallbackRecord<KhwMemFileSystem, KhwMemFileSystemFlushedPayload, KhwTransfer>;

// Mounts a file system under a "//MEMFS/" path unique to it while it lives; the unmount runs on
// every way out of the scope.
class KhwScopedMount
{
public:
    explicit KhwScopedMount(KuBaseFileSystem& fileSystem);
    ~KhwScopedMount();
    KhwScopedMount(const KhwScopedMount&) = delete;
    KhwScopedMount& operator=(const KhwScopedMount&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

class KhwMemFileSystem : public KuBaseFileSystem, public KuCallbackSource<KhwMemFileSystemFlushedCallback>
{
public:
    // openFile(name, flags) bits.
    static constexpr uint32_t OPEN_EXISTING = 1;
    static constexpr uint32_t CREATE = 2;
    // "OLD" data address on the root file system, and its size.
    static constexpr uint32_t kOldDataAddress = 8064;
    static constexpr uint32_t kOldSize = 128;
    // The root's file that lists the byte ranges a scan could not read, so that every later run
    // keeps them out of the free room.
    static constexpr char kKeptList[] = "unread";

    // Root kind over a device memory (not owned).
    KhwMemFileSystem(KhwBaseMemory& memory, uint32_t start, uint8_t linkWidth);
    // Directory kind over the file's data.
    explicit KhwMemFileSystem(KhwMemFileImpl& file);
    // Host-buffer kind.
    explicit KhwMemFileSystem(KhwBaseMemory& memory);
    // Detaches every file; writes nothing.
    ~KhwMemFileSystem() override;

    // KuBaseFileSystem
    uint32_t getType() override { return TYPE_CAMERA_MEMORY; }
    std::unique_ptr<KuBaseFileHandle> openFile(const std::string& path, uint32_t access, uint32_t creation,
                                               uint32_t hint) override;
    bool listDirectory(std::vector<KuDirEntry>& entries, const std::string& path,
                       const std::string& displayPath) override;
    bool makeDirectory(const std::string& path) override;
    bool remove(const std::string& path) override;
    // getBytesFree() of this file system, whatever the path.
    uint64_t getBytesFree(const std::string& path) override;
    bool isDirectory() override { return true; }

    // The file of that name: bit 0 opens an existing file, bit 1 creates a missing one. Empty
    // when nothing is opened.
    KhwMemFile openFile(const std::string& name, uint32_t flags);
    KhwMemFile getFile(const std::string& name) const;
    bool fileExists(const std::string& name) const;
    void deleteFile(const std::string& name);
    // Nested: that of the outermost file system; growable: 0; else memory size - used - start.
    int64_t getBytesFree();
    void format();
    // Reads the header chain; false when it is broken. A root file system that holds a plain C2
    // boot image is converted (and scan returns false). Where a header of a chain with links
    // cannot be read, the chain goes on where its link leads (none for a link of 0), else at a
    // header after it from which an intact chain runs to its end: the files after a broken one
    // stay readable, and the broken bytes are set aside. The chain as read is the one the next
    // commit splices.
    bool scan();
    // The last scan found the chain broken, and nothing changed the table since. A broken file
    // system whose files are unchanged commits nothing: the bytes it could not read are kept.
    bool isBroken() const { return m_broken; }
    // The byte ranges of the memory that a scan could not read as files (a broken header and what
    // follows it up to the next record of the chain, or to the last written byte), with those an
    // earlier scan could not read (the root's "unread" list): no commit places a file there, and
    // one that would need their room fails.
    const KuRangeSet& getSetAside() const { return m_setAside; }
    // The last scan read the header of "FW" around its broken bytes (see firmwareAround).
    bool isFirmwareHeaderRebuilt() const { return m_firmwareRebuilt; }
    uint32_t getHeaderSize(const std::string& name, uint32_t size) const;
    void setRootFlags(bool root, bool keepOld);
    bool isRoot() const { return m_root; }
    bool isScanned() const { return m_scanned; }
    bool wasConverted() const { return m_converted; }
    bool isReadOnly() const { return m_readOnly; }
    bool isNested() const { return m_nested; }
    bool isGrowable() const { return m_growable; }
    uint32_t getStart() const { return m_start; }
    uint8_t getLinkWidth() const { return m_linkWidth; }
    uint32_t getUsed() const { return m_used; }
    KhwBaseMemory& getMemory() const { return *m_memory; }
    // The file whose data hold this (directory) file system; null for the other kinds.
    KhwMemFileImpl* getOwnerFile() const { return m_ownerFile; }
    // Names in order.
    std::vector<std::string> getFileNames() const;
    // The outermost file system that holds this one; null when a file on the way is detached.
    KhwMemFileSystem* getOutermost();
    void addToWriteCache(const KuMemChunkList& chunks);
    const KuMemChunkList& getWriteCache() const { return m_writeCache; }

    // Places every file, relinks the chain and returns the chunks to write (ascending and merged
    // for a fixed memory). Any failure discards all changes, rescans and passes the error on.
    KuMemChunkList commitChanges();
    // Commits, writes the chunks to the memory step by step and calls the flushed callback. Each
    // step is waited for before the next one goes out, and the last one too: a failure is in the
    // returned transfer, the memory has been read again (open files detached, the files whose
    // changes were lost marked so, KhwMemFileImpl::hasLostChanges), and the next commit builds on
    // what it holds.
    KhwTransfer flush();
    // Flush results that reach no caller: a closing handle only logs a failed flush, and a
    // removal returns no transfer for its flush. The outermost file system keeps the text of the first
    // failed closing flush and the transfers of removals until its owner checks them.
    void noteFailedFlush(const std::string& text);
    // Where the outermost file system keeps that text; a handle takes it when it opens, so that a
    // file detached before it closes still reports there. Null when detached.
    std::shared_ptr<std::string> getFailedFlushNote();
    // Waits for the kept transfers of removals (the first failure throws), then throws
    // KxHwMemFileSystemError with the kept text of a failed closing flush, if any. Both are taken
    // first, so that each failure is reported once.
    void checkUnreportedFlushes();
    // checkPending of every member, each failure raised (and so reported) once; the first one is
    // passed on.
    static void checkEveryMember(const KhwTransfer& transfer);
    void reformatFromOld();
    // Drops the table and the pending changes and reads the memory again, after its owner wrote
    // to the memory past the file system (a failed firmware rewrite that was undone). Open files
    // are detached.
    bool rescan();
    // The file at the path ("dir/name"; directories on the way are read); empty when there is
    // none.
    KhwMemFile findFile(const std::string& path);
    // True after a write or a read of the memory failed and reading it again failed too: the
    // table no longer says what the memory holds, and every commit fails until a read succeeds.
    bool isMemoryUnknown() const { return m_memoryUnknown; }

    // The serializer's objects stored into a new host-buffer file system, as its bytes.
    // Stored over a copy of start when it holds a file system (files of objects that are not
    // registered stay as they are).
    static KuMemChunk serializeToBuffer(const KuSerializer& serializer, uint32_t which,
                                        const KuDataBuffer<unsigned char>& start = KuDataBuffer<unsigned char>());
    // The objects loaded from such bytes (an empty buffer holds nothing).
    static std::list<KuVariant> deserializeFromBuffer(const KuSerializer& serializer,
                                                      const KuDataBuffer<unsigned char>& buffer, bool loadDefaults,
                                                      std::set<std::string>* keys);

private:
    friend class KhwMemFileImpl;

    // Scratch of a commit: occupied ranges and the layout (address -> file).
    struct tPlacement
    {
        KuRangeSet used;
        std::map<uint32_t, KhwMemFileImpl*> layout;
        uint64_t end = 0;
    };
    // One record of the header chain as it stands on the memory (after a scan or a commit).
    struct tLiveRecord
    {
        uint32_t address = 0;
        uint32_t headerLength = 0;
        uint32_t size = 0;
        uint32_t link = 0;
        std::string name;
        bool fixed = false;
        // Its header on the memory is broken (read around): a commit writes it whole.
        bool broken = false;
        uint32_t length() const { return headerLength + size; }
    };

    void detachAll();
    // The files with changes not yet on the memory, in nested directories too.
    void collectChangedFiles(std::vector<KhwMemFile>& changed) const;
    // Detaches the file of that name and takes it out of the table and the used count, with no
    // trace for the next commit.
    void forget(const std::string& name);
    void scanChain(bool& ok);
    // Where the chain goes on after the broken header at `broken`: the header that `written`
    // (the link the broken header holds, 0 when unknown) leads to, when an intact chain runs from
    // there to its end; else the first header after the broken one from which one runs, one whose
    // address agrees with the written link in a byte taken first. 0 when there is none.
    uint32_t findChainAfter(uint32_t broken, const std::set<uint32_t>& visited, uint32_t written = 0) const;
    // The root's first header ("FW", the boot image's) that cannot be read, read around: from the
    // boot records and the next intact chain. False where the boot records do not show it.
    bool firmwareAround(const KuMemChunk& broken, const std::set<uint32_t>& visited, KhwMemFileFormat::tHeader& header);
    // The memory's size is known: any memory but an EEPROM of unknown type, whose size is then
    // taken from "SIZE" when the table holds it, else read from the part (false when neither
    // tells it).
    bool knowsMemorySize();
    // The size "SIZE" names, set on the part, where it is a part's size that neither the records
    // read so far (and the bytes set aside) nor the part's own aliasing contradict. Else false,
    // said in the log; where the part's size could be read it is set, and "SIZE" is rewritten
    // with it by the next commit.
    bool sizeFromFile(KhwMC24LCxx& eeprom);
    static constexpr uint32_t kFindBlock = 1024;
    // The end of what a break leaves when no chain follows it: one past the last byte from `from`
    // on that is not erased (0xFF), at least from + 1. The erased bytes after it hold nothing and
    // stay free room.
    uint32_t writtenEnd(uint32_t from) const;
    // The ranges listed in the root's "unread" file join the set-aside bytes (those that a record
    // of the chain now covers are dropped, said in the log).
    void readKeptRanges();
    // The root's "unread" file lists the set-aside bytes (made or replaced where it does not).
    void noteKeptRanges();
    // The failure of a commit that would need the set-aside bytes.
    std::string keptBytesNeeded() const;
    // The set-aside bytes, not counted in used.
    uint32_t setAsideBytes() const;
    // After a failed write: the table is read again from the memory, which holds every file in
    // its old or its new state; when that read fails too, the memory is unknown.
    void readAgainAfterFailure();
    // Reads back what a step wrote and writes again what differs, a few times: 0 when the memory
    // holds it, else the error code of a failed rewrite; differs says what still reads back
    // otherwise after the last rewrite (the code then 0); reason, the failed rewrite's reason (its
    // record's). A read that fails throws.
    uint32_t writeUntilItReadsBack(const KuMemChunkList& written, std::string& differs, std::string& reason);
    void checkSizeFile();
    KuMemChunkList commitSteps();
    // live: the ranges of the records on the memory; when given, changed files are placed only
    // where no such record lies (their old bytes stay readable until the new ones are linked in),
    // unless they keep their place by keepsItsRecord.
    void runPasses(tPlacement& placement, bool remapAll, const KuRangeSet* live);
    // Bytes the memory writes in one operation (a page); 0 when any write is taken whole.
    uint32_t getWriteUnit() const;
    // The file may stay in its record on the memory: same name, header length and size, and its
    // changed bytes go out in one write.
    bool keepsItsRecord(const KhwMemFileImpl& file) const;
    // The write steps of a placed layout in an order that leaves every file readable in its old
    // or its new state after any write; false when the layout does not allow it.
    // why: what made it impossible, with the file concerned.
    bool orderWrites(tPlacement& placement, std::string& why);
    // The chain and write steps of a layout written in address order.
    void relinkInAddressOrder(tPlacement& placement, KuMemChunkList& chunks);
    // The names of the files a commit writes, quoted, for its log lines.
    std::string changedFileNames() const;
    // The zeroes of deleted "OLD" files, where no file of the layout lies.
    KuMemChunkList placeOldMarkers(const KuRangeSet& used);
    // A file of this (root) file system opened for path.
    std::unique_ptr<KuBaseFileHandle> openPath(const std::string& path, uint32_t access, uint32_t creation,
                                               uint32_t hint, KhwMemFileSystem** owner);

    KhwBaseMemory* m_memory;
    KhwMemFileImpl* m_ownerFile = nullptr;
    uint32_t m_start;
    uint8_t m_linkWidth;
    bool m_root = false;
    bool m_scanned = false;
    bool m_growable = false;
    bool m_nested = false;
    bool m_converted = false;
    bool m_keepOld = false;
    bool m_readOnly = false;
    uint32_t m_used = 0;
    std::map<std::string, KhwMemFile> m_files;
    KuMemChunkList m_writeCache;
    // Data addresses of deleted "OLD" files whose first 4 bytes the next commit zeroes where no
    // file is placed.
    std::vector<uint32_t> m_oldMarkers;
    // The header chain on the memory, in chain order; known after an intact scan or a commit.
    std::vector<tLiveRecord> m_chain;
    bool m_chainKnown = false;
    bool m_memoryUnknown = false;
    bool m_broken = false;
    bool m_firmwareRebuilt = false;
    KuRangeSet m_setAside;
    // The chunks of the last commit in the steps that flush writes one after the other; each step
    // waits for the one before it.
    std::vector<KuMemChunkList> m_steps;
    // Kept for checkUnreportedFlushes (on the outermost file system only).
    std::shared_ptr<std::string> m_failedFlush = std::make_shared<std::string>();
    KhwTransfer m_unwaitedFlushes;
};
