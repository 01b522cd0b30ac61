#include "hardware/khwmemfilesystem.h"

#include "foundation/log/kulog.h"
#include "foundation/records/kuserializer.h"
#include "foundation/files/kuvirtualfilesystem.h"
#include "foundation/core/kxbase.h"
#include "hardware/khwdatabuffermemory.h"
#include "hardware/khwmc24lcxx.h"
#include "hardware/khwmemfileformat.h"
#include "hardware/khwmemfilehandle.h"
#include "hardware/kxhwmemfilesystemerror.h"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <exception>

namespace {

const char* const kFw = "FW";
const char* const kSize = "SIZE";
const char* const kOld = "OLD";
// An entry of the root's list of kept bytes: a 4-byte start and a 4-byte length (little-endian).
constexpr uint32_t kUnreadEntry = 8;

// Boot image of the FX2 (C2 format): 8-byte boot header, then load records of a 2-byte length
// and a 2-byte load address (both big-endian) followed by the data; length 0x8001 ends the image.
constexpr uint32_t kFirstRecord = 8;
constexpr uint32_t kFinalRecordLength = 0x8001;
constexpr uint32_t kFwHeaderAddress = 12;
constexpr uint32_t kFwHeaderLength = 11;
constexpr uint32_t kMovedBytes = 15; // FW header (11) and 4 more go into a record at the end

KhwMemFile noFile()
{
    return KhwMemFile(nullptr, false);
}

std::string stripLeadingSlashes(const std::string& path)
{
    const size_t first = path.find_first_not_of('/');
    return first == std::string::npos ? std::string() : path.substr(first);
}

KuMemChunk bytesAt(uint32_t address, std::initializer_list<unsigned char> bytes)
{
    KuDataBuffer<unsigned char> data(uint32_t(bytes.size()));
    uint32_t i = 0;
    for (unsigned char b : bytes)
        data[i++] = b;
    return KuMemChunk(data, address);
}

// Sizes of real parts; a "SIZE" holding anything else (but 0, which stands for 64 KB) is not
// trusted.
bool isPartSize(uint32_t size)
{
    for (uint32_t t = KhwMC24LCxx::MC24LC00; t <= KhwMC24LCxx::MC24LC512; ++t)
        if (KhwMC24LCxx::getTypeInfo(static_cast<KhwMC24LCxx::eType>(t)).size == size)
            return true;
    return false;
}

// The EEPROM under a root file system while its size is still the placeholder of an unmeasured
// part (65537 bytes): nothing may be placed against that size, since a smaller part aliases the
// upper addresses onto its boot image. Null for any other memory.
KhwMC24LCxx* unmeasuredEeprom(KhwBaseMemory* memory)
{
    auto* eeprom = dynamic_cast<KhwMC24LCxx*>(memory);
    return eeprom && eeprom->getType() == KhwMC24LCxx::UNKNOWN_DUALB ? eeprom : nullptr;
}

KuMemChunk sizeBytes(uint32_t size)
{
    return bytesAt(0, {static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8)});
}

std::atomic<uint64_t> g_mountCounter{0};

} // namespace

KhwScopedMount::KhwScopedMount(KuBaseFileSystem& fileSystem)
    : m_path("//MEMFS/SERIAL" + std::to_string(g_mountCounter.fetch_add(1) + 1))
{
    KuVirtualFileSystem::mount(m_path, &fileSystem);
}

KhwScopedMount::~KhwScopedMount()
{
    KuVirtualFileSystem::unmount(m_path, false);
}

KhwMemFileSystem::KhwMemFileSystem(KhwBaseMemory& memory, uint32_t start, uint8_t linkWidth)
    : m_memory(&memory), m_start(start), m_linkWidth(linkWidth)
{
    if (linkWidth > KhwMemFileFormat::kMaxLinkWidth)
        throw KxHwMemFileSystemError("KhwMemFileSystem::KhwMemFileSystem link width out of range");
}

KhwMemFileSystem::KhwMemFileSystem(KhwMemFileImpl& file)
    : m_memory(&file), m_ownerFile(&file), m_start(0), m_linkWidth(0), m_growable(true), m_nested(true)
{
}

KhwMemFileSystem::KhwMemFileSystem(KhwBaseMemory& memory)
    : m_memory(&memory), m_start(0), m_linkWidth(0), m_growable(true)
{
}

KhwMemFileSystem::~KhwMemFileSystem()
{
    try {
        bool dirty = false;
        for (const auto& [name, file] : m_files)
            dirty = dirty || file->isDirty();
        if (dirty)
            kuLogI << "KhwMemFileSystem::~KhwMemFileSystem files still dirty" << KuLogStream::endLine;
        else if (!m_writeCache.empty())
            kuLogI << "KhwMemFileSystem::~KhwMemFileSystem write cache is not empty" << KuLogStream::endLine;
    } catch (...) {
    }
    detachAll();
}

void KhwMemFileSystem::detachAll()
{
    for (auto& [name, file] : m_files)
        file->m_fileSystem = nullptr;
    m_files.clear();
    m_used = 0;
}

void KhwMemFileSystem::setRootFlags(bool root, bool keepOld)
{
    m_root = root;
    m_keepOld = keepOld;
}

uint32_t KhwMemFileSystem::getHeaderSize(const std::string& name, uint32_t size) const
{
    return KhwMemFileFormat::getHeaderSize(m_linkWidth, uint32_t(name.size()), size);
}

std::vector<std::string> KhwMemFileSystem::getFileNames() const
{
    std::vector<std::string> names;
    for (const auto& entry : m_files)
        names.push_back(entry.first);
    return names;
}

void KhwMemFileSystem::addToWriteCache(const KuMemChunkList& chunks)
{
    for (const KuMemChunk& chunk : chunks)
        m_writeCache.append(chunk);
}

KhwMemFileSystem* KhwMemFileSystem::getOutermost()
{
    KhwMemFileSystem* fs = this;
    while (fs->m_nested) {
        if (!fs->m_ownerFile || !fs->m_ownerFile->getFileSystem())
            return nullptr;
        fs = fs->m_ownerFile->getFileSystem();
    }
    return fs;
}

// ---- files ----

KhwMemFile KhwMemFileSystem::openFile(const std::string& name, uint32_t flags)
{
    if (flags & CREATE) {
        if (name.empty())
            throw KxHwMemFileSystemError("KhwMemFileSystem::openFile zero-length filenames not allowed");
        if (name.size() > KhwMemFileFormat::kMaxNameLength)
            throw KxHwMemFileSystemError("KhwMemFileSystem::openFile filename too long");
    }
    const auto found = m_files.find(name);
    if (found != m_files.end())
        return (flags & OPEN_EXISTING) ? found->second : noFile();
    if (!(flags & CREATE) || m_readOnly)
        return noFile();
    KhwMemFile file(new KhwMemFileImpl(this, name), true);
    m_files.emplace(name, file);
    m_used += file->getHeaderLength();
    m_broken = false;
    return file;
}

KhwMemFile KhwMemFileSystem::getFile(const std::string& name) const
{
    const auto found = m_files.find(name);
    return found == m_files.end() ? noFile() : found->second;
}

bool KhwMemFileSystem::fileExists(const std::string& name) const
{
    return m_files.count(name) != 0;
}

void KhwMemFileSystem::deleteFile(const std::string& name)
{
    const auto found = m_files.find(name);
    if (found == m_files.end())
        throw KxHwMemFileSystemError("KhwMemFileSystem::deleteFile file not found");
    KhwMemFile file = found->second;
    KhwMemFileSystem* directory = file->getDirectoryFileSystem();
    if (directory->isScanned()) {
        // Changes inside a deleted directory are discarded.
        try {
            directory->commitChanges();
        } catch (const std::exception&) {
        }
    }
    if (m_root && name == kOld)
        m_oldMarkers.push_back(file->getAddress() + file->getHeaderLength());
    forget(name);
    m_broken = false;
}

void KhwMemFileSystem::forget(const std::string& name)
{
    const auto found = m_files.find(name);
    if (found == m_files.end())
        return;
    found->second->m_fileSystem = nullptr;
    m_used -= found->second->getHeaderLength() + found->second->getSize();
    m_files.erase(found);
}

void KhwMemFileSystem::format()
{
    detachAll();
    m_converted = false;
    m_broken = false;
    m_firmwareRebuilt = false;
    m_setAside = KuRangeSet();
    m_scanned = true;
    m_chain.clear();
    m_chainKnown = true;
    m_writeCache.append(KhwMemFileFormat::makeEmptyChainMarker(m_start));
}

int64_t KhwMemFileSystem::getBytesFree()
{
    if (m_nested) {
        KhwMemFileSystem* outer = getOutermost();
        return outer ? outer->getBytesFree() : 0;
    }
    if (m_growable)
        return 0;
    const int64_t free = int64_t(m_memory->getSize()) - int64_t(m_used) - int64_t(m_start) - int64_t(setAsideBytes());
    if (free < 0)
        throw KxFileError("KhwMemFileSystem::getBytesFree failed");
    return free;
}

uint64_t KhwMemFileSystem::getBytesFree(const std::string& /*path*/)
{
    return uint64_t(getBytesFree());
}

// ---- scan ----

bool KhwMemFileSystem::scan()
{
    if (m_scanned)
        return true;
    detachAll();
    m_writeCache.clear();
    m_oldMarkers.clear();
    m_converted = false;
    m_scanned = true;
    m_broken = false;
    m_firmwareRebuilt = false;
    m_setAside = KuRangeSet();
    if (m_growable && m_memory->getSize() == 0)
        return false;

    bool ok = true;
    try {
        scanChain(ok);
    } catch (...) {
        // A chain read in part is no table to commit against: a commit would drop the files not
        // read yet.
        detachAll();
        m_scanned = false;
        m_chainKnown = false;
        m_memoryUnknown = true;
        throw;
    }
    m_memoryUnknown = false;
    bool converting = false;
    if (m_root && !ok && m_files.empty() && m_memory->getSize() > 0 && m_memory->readChunk(0, 1)[0] == 0xC2) {
        converting = true;
        kuLogW << "KhwMemFileSystem::scan performs config mem format conversion!" << KuLogStream::endLine;
        m_converted = true;
        m_chainKnown = false;
        // (the image of older firmware is no broken chain: nothing of it is set aside)
        m_setAside = KuRangeSet();
        try {
            reformatFromOld();
        } catch (...) {
            // Nothing of a failed conversion may reach a commit.
            detachAll();
            m_writeCache.clear();
            m_converted = false;
            m_scanned = false;
            throw;
        }
    }
    m_broken = !ok && !converting;
    if (!converting && !m_growable)
        kuLogI.printf("KhwMemFileSystem::scan %d files, %d bytes, integrity %s", int(m_files.size()), int(m_used),
                      ok ? "ok" : "broken");
    if (m_root && !m_growable) {
        checkSizeFile();
        readKeptRanges();
    }
    return ok;
}

bool KhwMemFileSystem::rescan()
{
    m_writeCache.clear();
    m_oldMarkers.clear();
    detachAll();
    m_scanned = false;
    return scan();
}

void KhwMemFileSystem::readAgainAfterFailure()
{
    try {
        rescan();
    } catch (const std::exception& e) {
        kuLogW << "KhwMemFileSystem::flush memory cannot be read again: " << e.what() << KuLogStream::endLine;
    }
}

KhwMemFile KhwMemFileSystem::findFile(const std::string& path)
{
    const std::string name = stripLeadingSlashes(path);
    const size_t slash = name.find('/');
    if (slash == std::string::npos)
        return getFile(name);
    KhwMemFile directory = getFile(name.substr(0, slash));
    if (!directory.get() || !directory->isDirectory())
        return noFile();
    KhwMemFileSystem* inner = directory->getDirectoryFileSystem();
    if (!inner->scan())
        return noFile();
    return inner->findFile(name.substr(slash + 1));
}

void KhwMemFileSystem::scanChain(bool& ok)
{
    uint32_t memorySize = m_memory->getSize();
    // Every header visited: a chain that returns to any of them (named or not) is broken.
    std::set<uint32_t> visited;
    uint32_t address = m_start;
    m_chain.clear();
    m_chainKnown = false;
    // The broken headers, each with where the chain goes on after it (0: nowhere).
    std::vector<std::pair<uint32_t, uint32_t>> breaks;
    // A header that cannot be read: the chain goes on where the link it holds leads, when an
    // intact chain runs from there to its end (a link of 0: it was the last record); else where
    // an intact one starts after it (with links, records may lie anywhere). Without links nothing
    // after it can be found.
    const auto goOnAfter = [&](uint32_t broken, const KuMemChunk& bytes) {
        ok = false;
        // Only within a memory whose size is known (an EEPROM of unknown size repeats its bytes
        // past its end): from "SIZE", when it was read before the break.
        if (m_linkWidth == 0 || !knowsMemorySize()) {
            m_chainKnown = false;
            return false;
        }
        memorySize = m_memory->getSize();
        uint32_t written = UINT32_MAX;
        if (bytes.getLength() >= 4u + m_linkWidth) {
            written = 0;
            for (uint32_t i = 0; i < m_linkWidth; ++i)
                written |= uint32_t(bytes[4 + i]) << (8 * i);
        }
        const uint32_t next = written == 0 ? 0 : findChainAfter(broken, visited, written == UINT32_MAX ? 0 : written);
        breaks.emplace_back(broken, next);
        // (the chain as read is what the memory links: the record before the break still links
        // to it, and a commit splices around it)
        m_chainKnown = true;
        if (next == 0)
            return false;
        address = next;
        return true;
    };
    for (;;) {
        if (!visited.insert(address).second || address >= memorySize) {
            ok = false;
            m_chainKnown = false;
            break;
        }
        const uint32_t n = std::min(memorySize - address, KhwMemFileFormat::kMaxHeaderLength);
        const KuMemChunk bytes = m_memory->readChunk(address, n);
        KhwMemFileFormat::tHeader header;
        KhwMemFileFormat::eHeaderKind kind = KhwMemFileFormat::parseHeader(bytes, m_linkWidth, memorySize, header);
        if (kind == KhwMemFileFormat::HEADER_INVALID && address == m_start && m_root && m_linkWidth != 0 &&
            firmwareAround(bytes, visited, header)) {
            ok = false;
            memorySize = m_memory->getSize();
            kind = KhwMemFileFormat::HEADER_FILE;
        }
        if (kind == KhwMemFileFormat::HEADER_INVALID) {
            if (goOnAfter(address, bytes))
                continue;
            break;
        }
        if (kind == KhwMemFileFormat::HEADER_NO_FILE) {
            if (address != m_start)
                ok = false;
            m_chainKnown = ok;
            break;
        }
        // Data past the end of the memory: no file of this memory.
        if (uint64_t(header.address) + header.headerLength + header.size > memorySize) {
            if (goOnAfter(address, bytes))
                continue;
            break;
        }
        // (a header read around its broken bytes is not on the memory as the table holds it)
        m_chain.push_back({header.address, header.headerLength, header.size, header.link, header.name, header.fixed,
                           m_firmwareRebuilt && address == m_start});
        if (!header.name.empty()) {
            forget(header.name); // a second file of the same name replaces the first
            KhwMemFile file(new KhwMemFileImpl(this, header.name, header.address, header.headerLength, header.size,
                                               header.link, header.fixed),
                            true);
            // A size field wider than its size needs: the header is written anew in the shortest
            // form, which every placement and rewrite assumes.
            const uint32_t shortest = getHeaderSize(header.name, header.size);
            if (shortest != header.headerLength)
                file->shortenHeader(shortest);
            // (a header read around its broken bytes is written whole by the next commit)
            if (m_firmwareRebuilt && address == m_start)
                file->m_headerDirty = true;
            m_files.emplace(header.name, file);
            m_used += file->getHeaderLength() + header.size;
        } else if ((!header.fixed || header.size != 0) && !m_readOnly) {
            kuLogW << "KhwMemFileSystem::scan found future header, switching to read-only" << KuLogStream::endLine;
            m_readOnly = true;
        }
        if (header.link == 0) {
            // (a chain that went on past a broken header is known as the memory links it: the
            // record before the break links to the broken bytes, which no commit writes)
            m_chainKnown = true;
            break;
        }
        address = header.link - 1;
    }
    // A broken record ends before the next record of the chain above it; one with none above it
    // where the written bytes end.
    for (const auto& [broken, next] : breaks) {
        uint32_t end = 0;
        for (const tLiveRecord& r : m_chain)
            if (r.address > broken && (end == 0 || r.address < end))
                end = r.address;
        if (end == 0)
            end = writtenEnd(broken);
        m_setAside.add(broken, end - broken);
        if (next != 0)
            kuLogW.printf("KhwMemFileSystem::scan header at %u broken: bytes %u to %u set aside, the chain goes on at %u",
                          broken, broken, end - 1, next);
    }
}

uint32_t KhwMemFileSystem::findChainAfter(uint32_t broken, const std::set<uint32_t>& visited, uint32_t written) const
{
    const uint32_t memorySize = m_memory->getSize();
    const uint32_t base = broken + 1;
    if (base >= memorySize || m_start >= memorySize)
        return 0;
    // (read in blocks that no device read boundary splits)
    KuDataBuffer<unsigned char> buffer(memorySize - m_start, static_cast<unsigned char>(0));
    for (uint32_t at = m_start; at < memorySize;) {
        const uint32_t length = std::min(memorySize - at, kFindBlock - at % kFindBlock);
        const KuMemChunk block = m_memory->readChunk(at, length);
        std::memcpy(buffer.getPtr() + (at - m_start), block.getConstPtr(), length);
        at += length;
    }
    const KuMemChunk rest(buffer, m_start);
    const unsigned char* bytes = rest.getConstPtr() + (base - m_start);
    // The records read before the break: no header of what follows lies inside one.
    KuRangeSet read;
    for (const tLiveRecord& r : m_chain)
        if (r.length() > 0)
            read.add(r.address, r.length());
    // Every header from the candidate on must be a file's, with its two checks right, up to the
    // last: a chance match of bytes inside a file's data does not lead to such a chain. (A chain
    // may go back below the break: records lie wherever there was room.)
    const auto intactFrom = [&](uint32_t candidate) {
        std::set<uint32_t> seen;
        uint32_t at = candidate;
        for (;;) {
            if (at < m_start || at >= memorySize || visited.count(at) || !seen.insert(at).second ||
                read.overlaps(at, 1))
                return false;
            KhwMemFileFormat::tHeader header;
            const uint32_t n = std::min(memorySize - at, KhwMemFileFormat::kMaxHeaderLength);
            if (KhwMemFileFormat::parseHeader(rest.getRange(at - m_start, n), m_linkWidth, memorySize, header) !=
                    KhwMemFileFormat::HEADER_FILE ||
                uint64_t(at) + header.headerLength + header.size > memorySize ||
                (header.name.empty() && (!header.fixed || header.size != 0)))
                return false;
            if (header.link == 0)
                return true;
            at = header.link - 1;
        }
    };
    if (written > m_start && written - 1 != broken && intactFrom(written - 1))
        return written - 1;
    // The link itself is broken: where a byte of it was hit, the others still tell where it led.
    // A start whose link agrees with it in the lowest byte that agrees at all goes first (the low
    // bytes set an address apart; a high byte only its block), then the lowest; a record of an
    // earlier store that still reads whole is taken only where nothing agrees better.
    uint32_t best = 0;
    uint32_t bestAgreement = m_linkWidth + 1;
    for (uint32_t candidate = base; candidate + 4 <= memorySize; ++candidate) {
        const unsigned char* h = bytes + (candidate - base);
        if (h[0] != KhwMemFileFormat::kMagic1 || h[1] != KhwMemFileFormat::kMagic2 || uint8_t(h[0] + h[1] + h[2]) != h[3])
            continue;
        uint32_t agreement = m_linkWidth;
        for (uint32_t i = 0; i < m_linkWidth && agreement == m_linkWidth; ++i)
            if (written != 0 && uint8_t((candidate + 1) >> (8 * i)) == uint8_t(written >> (8 * i)))
                agreement = i;
        if (agreement >= bestAgreement || !intactFrom(candidate))
            continue;
        best = candidate;
        bestAgreement = agreement;
        if (agreement == 0)
            break;
    }
    return best;
}

bool KhwMemFileSystem::firmwareAround(const KuMemChunk& broken, const std::set<uint32_t>& visited,
                                      KhwMemFileFormat::tHeader& header)
{
    // The boot image's own records say where "FW" lies: its header is the data of the first
    // record (kFwHeaderLength bytes loaded at 0), its data the records after it up to the end
    // record. An image of older firmware has no such first record, and is converted instead.
    if (m_start != kFwHeaderAddress || broken.getLength() < kFwHeaderLength)
        return false;
    const KuMemChunk boot = m_memory->readChunk(0, kFwHeaderAddress);
    const unsigned char firstRecord[4] = {0x00, kFwHeaderLength, 0x00, 0x00};
    if (boot[0] != 0xC2 || std::memcmp(boot.getConstPtr() + kFirstRecord, firstRecord, 4) != 0)
        return false;
    // (the memory's size bounds the walk: known from the part, as for any break)
    if (!knowsMemorySize())
        return false;
    const uint32_t memorySize = m_memory->getSize();
    const uint32_t data = kFwHeaderAddress + kFwHeaderLength;
    uint64_t at = data;
    for (;;) {
        if (at + 5 > memorySize)
            return false;
        const KuMemChunk record = m_memory->readChunk(uint32_t(at), 4);
        const uint32_t length = uint32_t(record[0]) << 8 | record[1];
        if (length == kFinalRecordLength) {
            at += 5;
            break;
        }
        at += 4 + uint64_t(length);
    }
    const uint32_t size = uint32_t(at) - data;
    if (getHeaderSize(kFw, size) != kFwHeaderLength)
        return false;
    // The link as the header holds it, where it leads to an intact chain; else the next one.
    const unsigned char* p = broken.getConstPtr();
    const uint32_t written = uint32_t(p[4]) | uint32_t(p[5]) << 8;
    const uint32_t next = findChainAfter(uint32_t(at) - 1, visited, written);
    if (next == 0) {
        // nothing after it can be read: what follows the image is kept as it is
        if (uint32_t(at) < memorySize)
            m_setAside.add(uint32_t(at), writtenEnd(uint32_t(at)) - uint32_t(at));
    } else if (next != uint32_t(at) && next != written - 1) {
        m_setAside.add(uint32_t(at), next - uint32_t(at));
    }
    header.address = kFwHeaderAddress;
    header.headerLength = kFwHeaderLength;
    header.size = size;
    header.link = next ? next + 1 : 0;
    header.fixed = true;
    header.name = kFw;
    m_firmwareRebuilt = true;
    kuLogW.printf("KhwMemFileSystem::scan the header of \"FW\" is broken: read from the boot records (%u bytes), "
                  "the chain goes on at %u; the next store writes it whole",
                  size, next);
    return true;
}

bool KhwMemFileSystem::knowsMemorySize()
{
    auto* eeprom = dynamic_cast<KhwMC24LCxx*>(m_memory);
    if (!eeprom || eeprom->getType() != KhwMC24LCxx::UNKNOWN_DUALB)
        return true;
    // "SIZE", when it was read before the break; else (or where it is not believed) the part
    // tells its size, read only.
    return sizeFromFile(*eeprom) || eeprom->getType() != KhwMC24LCxx::UNKNOWN_DUALB || eeprom->readMemorySize();
}

bool KhwMemFileSystem::sizeFromFile(KhwMC24LCxx& eeprom)
{
    KhwMemFile file = getFile(kSize);
    if (!file.get())
        return false;
    uint32_t value = 0;
    std::string why;
    if (file->getSize() >= 2) {
        const KuMemChunk bytes = file->readChunk(0, 2);
        value = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8;
    }
    if (file->getSize() < 2 || !(value == 0 || isPartSize(value)))
        why = "no EEPROM size";
    // (0 stands for 64 KB)
    const uint64_t named = value == 0 ? 0x10000 : value;
    // The records read so far, and the bytes set aside, lie inside the memory.
    uint64_t reach = 0;
    for (const tLiveRecord& r : m_chain)
        reach = std::max<uint64_t>(reach, uint64_t(r.address) + r.length());
    for (const KuRangeSet::tRange& r : m_setAside.getRanges())
        reach = std::max<uint64_t>(reach, uint64_t(r.start) + r.count);
    if (why.empty() && reach > named)
        why = "the files run to byte " + std::to_string(reach - 1);
    // The part itself, where its aliasing shows its size (read only).
    if (why.empty() && eeprom.readMemorySize() && eeprom.getSize() != named)
        why = "the part holds " + std::to_string(eeprom.getSize()) + " bytes";
    if (why.empty()) {
        if (eeprom.getType() == KhwMC24LCxx::UNKNOWN_DUALB)
            eeprom.setMemorySize(value);
        return true;
    }
    kuLogW.printf("KhwMemFileSystem::scan SIZE holds %u, which is not the memory's size (%s): the part's size is taken",
                  value, why.c_str());
    // The part's size, where it can be read; the next commit stores it.
    if (eeprom.getType() == KhwMC24LCxx::UNKNOWN_DUALB)
        eeprom.readMemorySize();
    if (eeprom.getType() != KhwMC24LCxx::UNKNOWN_DUALB && eeprom.getSize() != named)
        file->setData(sizeBytes(eeprom.getSize()));
    return false;
}

void KhwMemFileSystem::readKeptRanges()
{
    KhwMemFile kept = getFile(kKeptList);
    if (!kept.get())
        return;
    KuMemChunk bytes;
    try {
        bytes = kept->readChunk(0, kept->getSize());
    } catch (const std::exception& e) {
        kuLogW << "KhwMemFileSystem::scan the list of kept bytes cannot be read: " << e.what() << KuLogStream::endLine;
        return;
    }
    const auto field = [&](uint32_t at) {
        return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
               uint32_t(bytes[at + 3]) << 24;
    };
    const uint64_t memorySize = m_memory->getSize();
    for (uint32_t at = 0; at + kUnreadEntry <= bytes.getLength(); at += kUnreadEntry) {
        const uint32_t start = field(at);
        const uint32_t count = field(at + 4);
        // (a range that a record of the chain lies in is no longer what was kept)
        bool overRecord = false;
        for (const tLiveRecord& r : m_chain)
            overRecord = overRecord || (r.length() > 0 && uint64_t(start) < uint64_t(r.address) + r.length() &&
                                        uint64_t(r.address) < uint64_t(start) + count);
        if (count == 0 || start < m_start || uint64_t(start) + count > memorySize || overRecord) {
            kuLogW.printf("KhwMemFileSystem::scan kept bytes %u (%u bytes) do not lie in free room: not kept", start,
                          count);
            continue;
        }
        m_setAside.add(start, count);
        kuLogW.printf("KhwMemFileSystem::scan bytes %u to %u, which an earlier scan could not read, are kept as they are",
                      start, start + count - 1);
    }
}

void KhwMemFileSystem::noteKeptRanges()
{
    const std::vector<KuRangeSet::tRange> ranges = m_setAside.getRanges();
    KuDataBuffer<unsigned char> list(uint32_t(ranges.size()) * kUnreadEntry, static_cast<unsigned char>(0));
    unsigned char* p = list.getPtr();
    for (const KuRangeSet::tRange& r : ranges) {
        const uint32_t values[2] = {r.start, uint32_t(r.count)};
        for (uint32_t value : values)
            for (int i = 0; i < 4; ++i)
                *p++ = static_cast<unsigned char>(value >> (8 * i));
    }
    KhwMemFile kept = getFile(kKeptList);
    if (kept.get() && kept->getSize() == list.getLength()) {
        const KuMemChunk held = kept->readChunk(0, kept->getSize());
        if (std::memcmp(held.getConstPtr(), list.getConstPtr(), list.getLength()) == 0)
            return;
    }
    openFile(kKeptList, OPEN_EXISTING | CREATE)->setData(KuMemChunk(list, 0));
}

uint32_t KhwMemFileSystem::writtenEnd(uint32_t from) const
{
    const uint32_t memorySize = m_memory->getSize();
    uint32_t end = from + 1;
    for (uint32_t at = from; at < memorySize;) {
        const uint32_t length = std::min(memorySize - at, kFindBlock - at % kFindBlock);
        const KuMemChunk block = m_memory->readChunk(at, length);
        for (uint32_t i = length; i-- > 0;)
            if (block[i] != 0xFF) {
                end = std::max(end, at + i + 1);
                break;
            }
        at += length;
    }
    return std::min(end, memorySize);
}

uint32_t KhwMemFileSystem::setAsideBytes() const
{
    uint64_t bytes = 0;
    for (const KuRangeSet::tRange& r : m_setAside.getRanges())
        bytes += r.count;
    return uint32_t(bytes);
}

void KhwMemFileSystem::checkSizeFile()
{
    auto* eeprom = dynamic_cast<KhwMC24LCxx*>(m_memory);
    if (!eeprom || eeprom->getType() != KhwMC24LCxx::UNKNOWN_DUALB)
        return;
    KhwMemFile size = getFile(kSize);
    if (!size.get() || sizeFromFile(*eeprom))
        return;
    if (eeprom->getType() != KhwMC24LCxx::UNKNOWN_DUALB)
        return;
    // A wrong size would let placement alias onto the boot image: measure the part instead.
    kuLogW << "KhwMemFileSystem::scan the part's size cannot be read, probing" << KuLogStream::endLine;
    eeprom->probeMemorySize();
    if (eeprom->getType() == KhwMC24LCxx::UNKNOWN_DUALB) {
        kuLogW << "KhwMemFileSystem::scan EEPROM size unknown, switching to read-only" << KuLogStream::endLine;
        m_readOnly = true;
        return;
    }
    // The next commit stores the measured size, so that later opens trust it instead of probing
    // (each probe briefly overwrites byte 0 of the boot image).
    size->setData(sizeBytes(eeprom->getSize()));
}

void KhwMemFileSystem::reformatFromOld()
{
    const uint32_t memorySize = m_memory->getSize();
    const char* const unsupported = "KhwMemFileSystem::reformatFromOld unsupported firmware format";
    struct tRecord
    {
        uint32_t offset, length, address;
    };
    std::vector<tRecord> records;
    uint64_t offset = kFirstRecord;
    uint32_t finalOffset = 0;
    for (;;) {
        if (offset + 4 > memorySize)
            throw KxHwMemFileSystemError(unsupported);
        const KuMemChunk head = m_memory->readChunk(uint32_t(offset), 4);
        const tRecord record{uint32_t(offset), uint32_t(head[0]) << 8 | head[1], uint32_t(head[2]) << 8 | head[3]};
        records.push_back(record);
        if (record.length == kFinalRecordLength) {
            finalOffset = record.offset;
            break;
        }
        offset += uint64_t(record.length) + 4;
    }
    const tRecord& first = records.front();
    // The first record must hold the FW header and 4 more bytes; the moved bytes and a new final
    // record must fit behind the old final record.
    if (records.size() < 2 || first.length < kMovedBytes || uint64_t(finalOffset) + 24 > memorySize)
        throw KxHwMemFileSystemError(unsupported);
    const KuMemChunk moved = m_memory->readChunk(kFwHeaderAddress, kMovedBytes);

    const uint32_t restLength = first.length - kMovedBytes;
    const uint32_t restAddress = (first.address + kMovedBytes) & 0xFFFF;
    KuMemChunkList records4;
    records4.append(bytesAt(kFirstRecord, {0x00, 0x0B, 0x00, 0x00}));
    records4.append(bytesAt(kFwHeaderAddress + kFwHeaderLength,
                            {static_cast<unsigned char>(restLength >> 8), static_cast<unsigned char>(restLength),
                             static_cast<unsigned char>(restAddress >> 8), static_cast<unsigned char>(restAddress)}));
    records4.append(bytesAt(finalOffset, {0x00, 0x0F, static_cast<unsigned char>(first.address >> 8),
                                          static_cast<unsigned char>(first.address)}));
    records4.append(KuMemChunk(moved, finalOffset + 4));
    records4.append(bytesAt(finalOffset + 19, {0x80, 0x01, 0xE6, 0x00, 0x00}));
    addToWriteCache(records4);

    KhwMemFile fw = openFile(kFw, OPEN_EXISTING | CREATE);
    fw->resize(finalOffset + 1);
    fw->makeFixed(kFwHeaderAddress);
    if (fw->getHeaderLength() != kFwHeaderLength)
        throw KxHwMemFileSystemError("KhwMemFileSystem::reformatFromOld incompatible format");
    // Its data are the image itself, completed by the write cache: only the header is new.
    fw->m_cached = KuRangeSet();
    fw->m_dirty = KuRangeSet();
    fw->m_onMemory = true;

    // "OLD" exists only where its data lie inside the memory (8 KB and larger parts); a part of
    // unknown size is measured first, as the first commit would, and gets no "OLD" when that
    // fails: on a smaller part its place would alias into the boot image.
    if (m_keepOld) {
        if (KhwMC24LCxx* eeprom = unmeasuredEeprom(m_memory))
            eeprom->probeMemorySize();
    }
    if (m_keepOld && !unmeasuredEeprom(m_memory) && uint64_t(m_memory->getSize()) >= kOldDataAddress + kOldSize) {
        KhwMemFile old = openFile(kOld, OPEN_EXISTING | CREATE);
        old->resize(kOldSize);
        old->makeFixed(kOldDataAddress - old->getHeaderLength());
        old->m_cached = KuRangeSet();
        old->m_dirty = KuRangeSet();
        old->m_onMemory = true;
    }
}

// ---- the interface ----

std::unique_ptr<KuBaseFileHandle> KhwMemFileSystem::openFile(const std::string& path, uint32_t access,
                                                             uint32_t creation, uint32_t hint)
{
    uint32_t flags = OPEN_EXISTING;
    if (creation == CREATE_OR_TRUNCATE || creation == OPEN_OR_CREATE_APPEND)
        flags |= CREATE;
    const std::string name = stripLeadingSlashes(path);
    const bool pureRead = access == ACCESS_READ && creation == OPEN_EXISTING_ONLY;
    if (m_root && !pureRead && (name == kFw || name == kSize || name == kKeptList))
        return nullptr;

    const size_t slash = name.find('/');
    if (slash != std::string::npos) {
        const std::string directoryName = name.substr(0, slash);
        const bool existed = fileExists(directoryName);
        KhwMemFile directory = openFile(directoryName, flags);
        if (!directory.get())
            return nullptr;
        KhwMemFileSystem* inner = directory->getDirectoryFileSystem();
        if (!existed)
            inner->format();
        if (!directory->isDirectory() || !inner->scan())
            return nullptr;
        return inner->openFile(name.substr(slash + 1), access, creation, hint);
    }

    const bool existed = fileExists(name);
    KhwMemFile file = openFile(name, flags);
    if (!file.get())
        return nullptr;
    auto handle = std::make_unique<KhwMemFileHandle>(file, access);
    if (creation == CREATE_OR_TRUNCATE)
        handle->setEof();
    if (m_root && name == kOld && !file->isOnMemory()) {
        try {
            file->setData(KuMemChunk(KuDataBuffer<unsigned char>(kOldSize, static_cast<unsigned char>(0)), 0));
            file->makeFixed(kOldDataAddress - file->getHeaderLength());
        } catch (...) {
            // All or nothing: an "OLD" made by this call that cannot take its place leaves no
            // entry, which a commit would otherwise place as a movable empty file.
            if (!existed)
                forget(name);
            throw;
        }
    }
    if (creation == OPEN_OR_CREATE_APPEND)
        handle->seek(0, KuBaseFileHandle::SEEK_FROM_END);
    return handle;
}

bool KhwMemFileSystem::listDirectory(std::vector<KuDirEntry>& entries, const std::string& path,
                                     const std::string& displayPath)
{
    const std::string name = stripLeadingSlashes(path);
    if (!name.empty()) {
        const size_t slash = name.find('/');
        const std::string first = name.substr(0, slash);
        KhwMemFile directory = openFile(first, OPEN_EXISTING);
        if (!directory.get() || !directory->isDirectory())
            return false;
        KhwMemFileSystem* inner = directory->getDirectoryFileSystem();
        inner->scan();
        return inner->listDirectory(entries, slash == std::string::npos ? std::string() : name.substr(slash + 1),
                                    KuDirEntry::joinPath(displayPath, first));
    }
    for (auto& [fileName, file] : m_files) {
        const bool directory = file->isDirectory();
        const uint64_t size = directory ? uint64_t(file->getHeaderLength()) + file->getSize() : file->getSize();
        entries.emplace_back(fileName, directory, size, KuDirEntry::joinPath(displayPath, fileName));
    }
    return true;
}

bool KhwMemFileSystem::makeDirectory(const std::string& path)
{
    if (path.empty())
        return false;
    if (openFile(path, ACCESS_READ, OPEN_EXISTING_ONLY, HINT_RANDOM))
        return false;
    std::unique_ptr<KuBaseFileHandle> handle = openFile(path, ACCESS_WRITE, CREATE_OR_TRUNCATE, HINT_RANDOM);
    if (!handle)
        return false;
    KhwMemFile& file = static_cast<KhwMemFileHandle&>(*handle).getFile();
    KhwMemFileSystem* owner = file->getFileSystem();
    if (!(owner && owner->m_root && file->getName() == kOld))
        file->getDirectoryFileSystem()->format();
    handle.reset(); // flushes
    return true;
}

bool KhwMemFileSystem::remove(const std::string& path)
{
    std::unique_ptr<KuBaseFileHandle> handle = openFile(path, ACCESS_READ, OPEN_EXISTING_ONLY, HINT_RANDOM);
    if (!handle)
        return false;
    KhwMemFile file = static_cast<KhwMemFileHandle&>(*handle).getFile();
    handle.reset();
    KhwMemFileSystem* owner = file->getFileSystem();
    if (!owner)
        return false;
    if (owner->m_root && (file->getName() == kFw || file->getName() == kSize || file->getName() == kKeptList))
        return false;
    if (owner->m_readOnly)
        return false;
    owner->deleteFile(file->getName());
    if (KhwMemFileSystem* outer = owner->getOutermost()) {
        // The flush has waited for its writes, but a removal returns no transfer: it is kept so
        // that the owner learns of a failure. Finished transfers that succeeded are dropped, so
        // that the list stays short for owners that never check.
        KhwTransfer kept = outer->m_unwaitedFlushes;
        outer->m_unwaitedFlushes.makeEmpty();
        KhwTransfer failed;
        KhwTransfer pending;
        kept.partitionByState(nullptr, &failed, &pending);
        outer->m_unwaitedFlushes += failed;
        outer->m_unwaitedFlushes += pending;
        outer->m_unwaitedFlushes += outer->flush();
    }
    return true;
}

// ---- commit ----

KuMemChunkList KhwMemFileSystem::commitChanges()
{
    m_steps.clear();
    if (m_readOnly) {
        kuLogW << "KhwMemFileSystem::commitChanges ignored (compatibility read-only mode)" << KuLogStream::endLine;
        m_writeCache.clear();
        m_oldMarkers.clear();
        return KuMemChunkList();
    }
    try {
        // The memory was not read since a write to it failed: the changes were made against a
        // table that may not be what it holds, and written they could report success for data
        // that is not there.
        if (m_memoryUnknown)
            throw KxHwMemFileSystemError("KhwMemFileSystem::commitChanges memory state unknown after a failed access");
        if (!m_scanned) {
            // Nothing is known of the memory: writing a chain would overwrite whatever it holds.
            kuLogW << "KhwMemFileSystem::commitChanges ignored (not scanned)" << KuLogStream::endLine;
            return KuMemChunkList();
        }
        if (m_broken && m_growable && m_writeCache.empty() && m_oldMarkers.empty()) {
            // A directory read in part keeps the bytes it could not read until it is changed:
            // packed now, it would lose them.
            std::vector<KhwMemFile> changed;
            collectChangedFiles(changed);
            if (changed.empty())
                return KuMemChunkList();
        }
        return commitSteps();
    } catch (...) {
        kuLogW << "KhwMemFileSystem::commitChanges discarding ALL changes" << KuLogStream::endLine;
        m_writeCache.clear();
        m_oldMarkers.clear();
        detachAll();
        m_scanned = false;
        try {
            scan();
        } catch (const std::exception& e) {
            kuLogW << "KhwMemFileSystem::commitChanges rescan failed: " << e.what() << KuLogStream::endLine;
        }
        throw;
    }
}

void KhwMemFileSystem::runPasses(tPlacement& placement, bool remapAll, const KuRangeSet* live)
{
    placement.used = KuRangeSet();
    placement.layout.clear();
    placement.end = 0;
    placement.used.add(0, m_start);
    for (const KuRangeSet::tRange& r : m_setAside.getRanges())
        placement.used.add(r.start, uint32_t(r.count));
    for (auto& [name, file] : m_files)
        file->m_mapped = false;

    const auto lengthOf = [](const KhwMemFileImpl& file) { return file.getHeaderLength() + file.getSize(); };
    const auto isFree = [&](uint32_t address, uint32_t length) {
        return uint64_t(address) + length <= uint64_t(UINT32_MAX) + 1 && !placement.used.overlaps(address, length);
    };
    const auto place = [&](KhwMemFileImpl& file, uint32_t address) {
        const uint32_t length = lengthOf(file);
        placement.used.add(address, length);
        placement.layout[address] = &file;
        file.m_newAddress = address;
        file.m_mapped = true;
        placement.end = std::max<uint64_t>(placement.end, uint64_t(address) + length);
    };

    // Pass 1: fixed files exactly where they are.
    for (auto& [name, file] : m_files) {
        if (file->isRelocatable())
            continue;
        if (!isFree(file->getAddress(), lengthOf(*file)))
            throw KxHwMemFileSystemError("KhwMemFileSystem::commitChanges mapping of non relocatable files failed");
        place(*file, file->getAddress());
    }
    if (!remapAll) {
        // Pass 2: clean files stay; pass 3: changed files keep their place when it is free.
        for (int pass = 2; pass <= 3; ++pass) {
            for (auto& [name, file] : m_files) {
                if (file->m_mapped || !file->isOnMemory() || (pass == 2 && file->isDirty()))
                    continue;
                // A changed file gets a new record; the first one stays, as the chain starts there.
                if (pass == 3 && live && !keepsItsRecord(*file) && file->getAddress() != m_start)
                    continue;
                if (isFree(file->getAddress(), lengthOf(*file)))
                    place(*file, file->getAddress());
            }
        }
    }
    // Pass 4: first fit.
    for (auto& [name, file] : m_files) {
        if (file->m_mapped)
            continue;
        const uint32_t length = lengthOf(*file);
        uint64_t address = 0;
        KuRangeSet blocked = placement.used;
        if (live)
            for (const KuRangeSet::tRange& r : live->getRanges())
                blocked.add(r.start, uint32_t(r.count));
        for (const KuRangeSet::tRange& r : blocked.getRanges()) {
            if (address + length <= r.start)
                break;
            address = std::max<uint64_t>(address, uint64_t(r.start) + r.count);
        }
        if (address + length > uint64_t(UINT32_MAX) + 1)
            throw KxHwMemFileSystemError("KhwMemFileSystem::commitChanges memory overflow");
        place(*file, uint32_t(address));
    }
}

KuMemChunkList KhwMemFileSystem::placeOldMarkers(const KuRangeSet& used)
{
    KuMemChunkList markers;
    // The zeroes of a deleted "OLD" (an old configuration memory that reads as empty) go only to
    // bytes that no file of this commit occupies: a file placed there keeps its own bytes.
    const uint32_t memorySize = m_memory->getSize();
    for (uint32_t address : m_oldMarkers) {
        for (uint32_t i = 0; i < 4; ++i) {
            const uint64_t at = uint64_t(address) + i;
            if (at < memorySize && !used.overlaps(uint32_t(at), 1))
                markers.append(KuMemChunk(KuDataBuffer<unsigned char>(1, static_cast<unsigned char>(0)), uint32_t(at)));
        }
    }
    m_oldMarkers.clear();
    return markers;
}

KuMemChunkList KhwMemFileSystem::commitSteps()
{
    // The root records the memory's size in its size file; an EEPROM whose size is not known yet is
    // measured first.
    if (m_root && !fileExists(kSize)) {
        if (KhwMC24LCxx* eeprom = unmeasuredEeprom(m_memory))
            eeprom->probeMemorySize();
    }
    // Files placed against the size of an unmeasured part could wrap onto its boot image, and
    // "SIZE" would record the placeholder.
    if (m_root && !m_files.empty() && unmeasuredEeprom(m_memory))
        throw KxHwMemFileSystemError("KhwMemFileSystem::commitChanges aborting, memory size unknown");
    if (m_root && !fileExists(kSize) && !m_files.empty())
        openFile(kSize, OPEN_EXISTING | CREATE)->setData(sizeBytes(m_memory->getSize()));
    // The bytes a scan could not read stay out of the free room in every later run: the chain
    // holds their list once a commit links around them.
    if (m_root && !m_growable && !m_setAside.isEmpty() && !m_files.empty())
        noteKeptRanges();
    // A fixed memory must hold what the files use from the start address on.
    if (!m_growable && uint64_t(m_memory->getSize()) < uint64_t(m_used) + m_start)
        throw KxHwMemFileSystemError("KhwMemFileSystem::commitChanges aborting, not enough memory");

    KuMemChunkList fileChunks;
    KuMemChunkList markers;
    bool ordered = false;
    if (m_files.empty()) {
        // No files left: the memory is formatted empty (a growable one shrinks to the marker).
        format();
        if (m_growable)
            m_memory->resize(KhwMemFileFormat::kMarkerLength);
        KuRangeSet used;
        used.add(0, m_start + KhwMemFileFormat::kMarkerLength);
        markers = placeOldMarkers(used);
    } else {
        // Pass 0: the changes of directories become dirty bytes of their files.
        for (auto& [name, file] : m_files) {
            KhwMemFileSystem* directory = file->getDirectoryFileSystem();
            if (directory->isScanned())
                directory->flush().checkPending();
        }
        // On a fixed memory whose chain is known, changed files first go where no record of
        // the chain lies, so that a cut write leaves their old records readable.
        KuRangeSet live;
        const bool keepLive = !m_growable && m_chainKnown;
        if (keepLive)
            for (const tLiveRecord& r : m_chain)
                if (r.length() > 0)
                    live.add(r.address, r.length());
        tPlacement placement;
        runPasses(placement, false, keepLive ? &live : nullptr);
        bool besideLive = keepLive;
        // Why this commit writes changed records in place, where a cut can tear them: said once.
        std::string inPlace;
        if (!m_growable) {
            // The bytes that could not be read leave too little room beside the stored records:
            // written in place, a cut could tear a record, and the room they hold is not free.
            if (placement.end > m_memory->getSize() && besideLive && !m_setAside.isEmpty())
                throw KxHwMemFileSystemError(keptBytesNeeded());
            if (placement.end > m_memory->getSize() && besideLive) {
                // No room beside the old records: placed as before, written in address order.
                runPasses(placement, false, nullptr);
                besideLive = false;
                inPlace = "no room beside the stored records for " + changedFileNames();
            }
            if (placement.end > m_memory->getSize()) {
                kuLogI << "KhwMemFileSystem::commitChanges remapping of all files required" << KuLogStream::endLine;
                runPasses(placement, true, nullptr);
                // The bytes a scan could not read may hold files of the camera that a break hid:
                // they are no free space, and a commit that would need them fails instead.
                if (placement.end > m_memory->getSize() && !m_setAside.isEmpty())
                    throw KxHwMemFileSystemError(keptBytesNeeded());
                if (placement.end > m_memory->getSize())
                    throw KxHwMemFileSystemError("KhwMemFileSystem::commitChanges memory overflow");
            }
        } else {
            const auto packed = [&] {
                const std::vector<KuRangeSet::tRange> ranges = placement.used.getRanges();
                return ranges.empty() || (ranges.size() == 1 && ranges[0].start == 0);
            };
            if (!packed()) {
                runPasses(placement, true, nullptr);
                if (!packed()) // a fixed file leaves a gap that packing cannot close
                    throw KxHwMemFileSystemError("KhwMemFileSystem::commitChanges memory overflow");
            }
        }
        // The lowest file must sit at the start address, where the chain of links begins.
        if (placement.layout.begin()->first != m_start)
            throw KxHwMemFileSystemError("KhwMemFileSystem::commitChanges illegal file layout");
        ordered = besideLive && orderWrites(placement, inPlace);
        if (!ordered)
            relinkInAddressOrder(placement, fileChunks);
        // The chain is whole again (the bytes set aside stay out of it).
        m_broken = false;
        if (!inPlace.empty())
            kuLogW << "KhwMemFileSystem::commitChanges writes in place: " << inPlace << KuLogStream::endLine;
        markers = placeOldMarkers(placement.used);
        if (m_growable && m_memory->getSize() != placement.end)
            m_memory->resize(uint32_t(placement.end));
    }
    if (ordered) {
        // The write cache went out in the first step.
        m_writeCache.clear();
        markers.normalize(0, true);
        if (!markers.empty())
            m_steps.push_back(markers);
    } else {
        // The bytes of the files win over raw bytes of the write cache at the same addresses
        // (boot records of a conversion, markers): a file placed over them is written as it is.
        KuMemChunkList single;
        single.appendList(m_writeCache);
        single.appendList(markers);
        for (const KuMemChunk& chunk : fileChunks)
            single.insert(chunk);
        if (!m_growable)
            single.normalize(0, true);
        m_steps.clear();
        m_steps.push_back(single);
    }
    KuMemChunkList result;
    for (const KuMemChunkList& step : m_steps)
        for (const KuMemChunk& chunk : step)
            result.append(chunk);
    return result;
}

std::string KhwMemFileSystem::keptBytesNeeded() const
{
    return "KhwMemFileSystem::commitChanges not enough memory: " + std::to_string(setAsideBytes()) +
           " bytes of the memory that could not be read are kept, as they may hold the camera's files";
}

std::string KhwMemFileSystem::changedFileNames() const
{
    std::string names;
    for (const auto& [name, file] : m_files)
        if (file->isDirty() || !file->isOnMemory())
            names += (names.empty() ? "\"" : ", \"") + name + "\"";
    return names;
}

void KhwMemFileSystem::relinkInAddressOrder(tPlacement& placement, KuMemChunkList& chunks)
{
    // Pass 5: relink from the top down; the chain runs upward from start.
    uint32_t next = 0;
    for (auto it = placement.layout.rbegin(); it != placement.layout.rend(); ++it) {
        KhwMemFileImpl& file = *it->second;
        if (!file.isOnMemory() || file.m_newAddress != file.getAddress())
            file.relocate(file.m_newAddress);
        else if (file.getLink() != next)
            file.m_headerDirty = true;
        file.m_link = next;
        next = file.m_newAddress + 1;
    }
    // Pass 6: collect.
    m_chain.clear();
    for (auto it = placement.layout.rbegin(); it != placement.layout.rend(); ++it) {
        if (it->second->isDirty()) {
            KuMemChunkList fileChunks = it->second->takeWriteChunks();
            chunks.appendList(fileChunks);
        }
    }
    for (const auto& [address, file] : placement.layout)
        m_chain.push_back({address, file->getHeaderLength(), file->getSize(), file->getLink(), file->getName(),
                           !file->isRelocatable()});
    m_chainKnown = true;
}

void KhwMemFileSystem::collectChangedFiles(std::vector<KhwMemFile>& changed) const
{
    for (const auto& [name, file] : m_files) {
        if (file->isDirty())
            changed.push_back(file);
        if (file->getDirectoryFileSystem()->isScanned())
            file->getDirectoryFileSystem()->collectChangedFiles(changed);
    }
}

KhwTransfer KhwMemFileSystem::flush()
{
    // Marked when their changes do not reach the memory: a handle still open on one of them then
    // reports the loss instead of a success.
    std::vector<KhwMemFile> changed;
    collectChangedFiles(changed);
    const auto markLost = [&changed] {
        for (KhwMemFile& file : changed)
            file->m_lostChanges = true;
    };
    KuMemChunkList chunks;
    try {
        chunks = commitChanges();
    } catch (...) {
        markLost();
        throw;
    }
    m_converted = false;
    const std::vector<KuMemChunkList> steps = std::move(m_steps);
    m_steps.clear();
    KhwTransfer transfer;
    if (m_growable) {
        transfer = m_memory->writeChunks(chunks);
    } else {
        // Each step goes out once the one before it is on the memory: a link must never land
        // while the record it makes current failed. The last step is waited for as well: after a
        // failure the table describes a layout the memory did not receive, and the next commit
        // must build on what the memory holds.
        for (const KuMemChunkList& chunksOfStep : steps) {
            const KhwTransfer step = m_memory->writeChunks(chunksOfStep);
            uint32_t failure = 0;
            // (why the memory refused, where it said so, goes on with the failure)
            std::string reason;
            for (const KhwSingleTransfer& member : step.getTransfers()) {
                const uint32_t code = member.waitForErrorCode();
                if (code != 0 && failure == 0) {
                    failure = code;
                    reason = member.getInfo()->reason;
                }
            }
            std::string differs;
            if (failure == 0)
                failure = writeUntilItReadsBack(chunksOfStep, differs, reason);
            if (failure != 0 || !differs.empty()) {
                markLost();
                readAgainAfterFailure();
                if (!differs.empty())
                    throw KxHwMemFileSystemError("KhwMemFileSystem::flush " + differs);
                // The caller learns of the failure from the returned transfer.
                const KhwSingleTransfer failed(false, failure);
                failed.getInfo()->reason = reason;
                transfer += KhwTransfer::makeSingle(failed);
                break;
            }
            transfer += step;
        }
    }
    for (const KhwTransfer& t : call(KhwMemFileSystemFlushedPayload()))
        transfer += t;
    return transfer;
}

uint32_t KhwMemFileSystem::writeUntilItReadsBack(const KuMemChunkList& written, std::string& differs,
                                                 std::string& reason)
{
    // A step is on the memory as it was meant before the next one goes out: the next may link in
    // what this one wrote, so that a byte the part did not keep, found after the link, would leave
    // a file neither old nor new. What reads back otherwise is written again; the files the step
    // changes are still reached through their old records meanwhile.
    constexpr int kRewrites = 2;
    KuMemChunkList pending = written;
    for (int round = 0;; ++round) {
        KuMemChunkList differing;
        for (const KuMemChunk& chunk : pending) {
            const KuMemChunk found = m_memory->readChunk(chunk.getAddress(), chunk.getLength());
            if (std::memcmp(found.getConstPtr(), chunk.getConstPtr(), chunk.getLength()) != 0)
                differing.append(chunk);
        }
        if (differing.empty())
            return 0;
        const KuMemChunk& first = differing.front();
        const std::string bytes =
            "bytes " + std::to_string(first.getAddress()) + " to " + std::to_string(first.getAddress() + first.getLength() - 1);
        if (round == kRewrites) {
            differs = "the camera's memory does not keep what was written (" + bytes + " read back otherwise, written " +
                      std::to_string(kRewrites + 1) + " times)";
            kuLogE << "KhwMemFileSystem::flush " << differs << KuLogStream::endLine;
            return 0;
        }
        kuLogW << "KhwMemFileSystem::flush " << bytes << " read back otherwise: written again" << KuLogStream::endLine;
        const KhwTransfer again = m_memory->writeChunks(differing);
        uint32_t failure = 0;
        for (const KhwSingleTransfer& member : again.getTransfers()) {
            if (const uint32_t code = member.waitForErrorCode(); code != 0 && failure == 0) {
                failure = code;
                reason = member.getInfo()->reason;
            }
        }
        if (failure != 0)
            return failure;
        pending = differing;
    }
}

void KhwMemFileSystem::checkEveryMember(const KhwTransfer& transfer)
{
    // Every member is waited for and raises its own failure here, so that none is left behind
    // unreported; the first failure is passed on.
    std::exception_ptr first;
    for (const KhwSingleTransfer& member : transfer.getTransfers()) {
        try {
            member.checkPending();
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
    }
    if (first)
        std::rethrow_exception(first);
}

void KhwMemFileSystem::noteFailedFlush(const std::string& text)
{
    KhwMemFileSystem* outer = getOutermost();
    if (outer && outer->m_failedFlush->empty())
        *outer->m_failedFlush = text.empty() ? std::string("flush failed") : text;
}

std::shared_ptr<std::string> KhwMemFileSystem::getFailedFlushNote()
{
    KhwMemFileSystem* outer = getOutermost();
    return outer ? outer->m_failedFlush : nullptr;
}

void KhwMemFileSystem::checkUnreportedFlushes()
{
    KhwMemFileSystem* outer = getOutermost();
    if (!outer)
        return;
    const KhwTransfer unwaited = outer->m_unwaitedFlushes;
    outer->m_unwaitedFlushes.makeEmpty();
    const std::string failed = *outer->m_failedFlush;
    outer->m_failedFlush->clear();
    checkEveryMember(unwaited);
    if (!failed.empty())
        throw KxHwMemFileSystemError("KhwMemFileSystem::checkUnreportedFlushes " + failed);
}

// ---- host buffers ----

KuMemChunk KhwMemFileSystem::serializeToBuffer(const KuSerializer& serializer, uint32_t which,
                                               const KuDataBuffer<unsigned char>& start)
{
    KuDataBuffer<unsigned char> buffer(start.getLength(), start.getConstPtr());
    KhwDataBufferMemory memory(buffer);
    KhwMemFileSystem fileSystem(memory);
    // What a broken start still holds is kept; nothing readable, and it starts empty.
    if (buffer.getLength() == 0 || (!fileSystem.scan() && fileSystem.m_files.empty()))
        fileSystem.format();
    {
        KhwScopedMount mount(fileSystem);
        KuSerializer copy(serializer);
        copy.setName(mount.path());
        copy.store(std::string(), which);
        fileSystem.flush().checkPending();
    }
    return KuMemChunk(buffer, 0);
}

std::list<KuVariant> KhwMemFileSystem::deserializeFromBuffer(const KuSerializer& serializer,
                                                             const KuDataBuffer<unsigned char>& buffer,
                                                             bool loadDefaults, std::set<std::string>* keys)
{
    KuDataBuffer<unsigned char> copy(buffer.getLength(), buffer.getConstPtr());
    KhwDataBufferMemory memory(copy);
    KhwMemFileSystem fileSystem(memory);
    if (copy.getLength() == 0)
        fileSystem.format();
    else if (!fileSystem.scan())
        throw KxHwMemFileSystemError("KhwMemFileSystem::deserializeFromBuffer format error");
    KhwScopedMount mount(fileSystem);
    KuSerializer reader(serializer);
    reader.setName(mount.path());
    return reader.load(std::string(), loadDefaults, keys);
}
