#include "hardware/khwconfigmanager.h"

#include "foundation/files/kubasefilesystem.h"
#include "foundation/files/kufile.h"
#include "foundation/files/kufileutils.h"
#include "foundation/log/kulog.h"
#include "foundation/files/kuvirtualfilesystem.h"
#include "foundation/core/kxbase.h"
#include "hardware/khwmemfileformat.h"
#include "hardware/khwmemfilesystem.h"
#include "hardware/kxhwmemfilesystemerror.h"
#include "foundation/transfers/kxioerror.h"
#include "foundation/records/kubitfilebuffer.h"

#include <algorithm>
#include <set>
#include <vector>

namespace {

void append(std::list<KuVariant>& results, std::list<KuVariant>&& more)
{
    results.splice(results.end(), more);
}

// The camera memory file system that holds the path, with the path inside it (no leading
// slash); null for a path elsewhere.
KhwMemFileSystem* memoryAt(const std::string& path, std::string& relative)
{
    KuBaseFileSystem* fileSystem = KuVirtualFileSystem::getFileSystem(path, relative);
    const size_t first = relative.find_first_not_of('/');
    relative = first == std::string::npos ? std::string() : relative.substr(first);
    if (!fileSystem || fileSystem->getType() != KuBaseFileSystem::TYPE_CAMERA_MEMORY)
        return nullptr;
    return dynamic_cast<KhwMemFileSystem*>(fileSystem);
}

// How the configuration's directory at the path reads back from the memory, as the next start reads
// it (a file system of its own from the memory's first header on), against the bytes built for it:
// empty when they are equal, else what differs.
std::string readsBackAs(KhwMemFileSystem& holder, const std::string& relative, const KuMemChunk& built)
{
    KhwMemFileSystem* root = holder.getOutermost();
    if (!root || root != &holder)
        return std::string(); // a directory file system: its bytes are checked through its root
    KhwMemFileSystem fresh(root->getMemory(), root->getStart(), root->getLinkWidth());
    fresh.scan();
    KhwMemFile directory = fresh.findFile(relative);
    if (!directory.get())
        return "without its folder (the chain of the memory's files does not lead to it)";
    if (directory->getSize() != built.getLength())
        return "with " + std::to_string(directory->getSize()) + " bytes, not " + std::to_string(built.getLength());
    const KuMemChunk bytes = directory->readChunk(0, directory->getSize());
    for (uint32_t i = 0; i < bytes.getLength(); ++i)
        if (bytes.getConstPtr()[i] != built.getConstPtr()[i])
            return "otherwise from its byte " + std::to_string(i) + " on";
    return std::string();
}

// What the slot's folder holds now, as the next start reads it, against what it held before the
// store (before: its bytes, empty when it had no folder) and what the store built: for a store
// that failed after it began to write.
std::string slotNowHolds(KhwMemFileSystem& holder, const std::string& relative, uint32_t n, const KuMemChunk& before,
                         bool hadFolder, const KuMemChunk& built)
{
    const std::string which = "configuration " + std::to_string(n);
    KhwMemFileSystem* root = holder.getOutermost();
    if (!root || root != &holder)
        return std::string();
    try {
        KhwMemFileSystem fresh(root->getMemory(), root->getStart(), root->getLinkWidth());
        fresh.scan();
        KhwMemFile directory = fresh.findFile(relative);
        const auto holds = [&directory](const KuMemChunk& bytes) {
            if (directory->getSize() != bytes.getLength())
                return false;
            const KuMemChunk found = directory->readChunk(0, directory->getSize());
            return std::equal(found.getConstPtr(), found.getConstPtr() + found.getLength(), bytes.getConstPtr());
        };
        if (!directory.get())
            return hadFolder ? which + " is no longer found on the camera" : which + " is still empty";
        if (hadFolder && holds(before))
            return which + " still holds what was stored before";
        if (holds(built))
            return which + " holds this store";
        return which + " now holds neither what was stored before nor this store";
    } catch (const std::exception& e) {
        return "what " + which + " now holds cannot be read (" + std::string(e.what()) + ")";
    }
}

} // namespace

KhwConfigManager::KhwConfigManager(const std::string& path, uint32_t maxConfigurations)
    : m_serializer(path), m_maxConfigurations(maxConfigurations)
{
}

KhwConfigManager::~KhwConfigManager() = default;

void KhwConfigManager::setPath(const std::string& path, uint32_t maxConfigurations)
{
    m_serializer.setName(path);
    m_maxConfigurations = maxConfigurations;
}

std::string KhwConfigManager::directoryOf(uint32_t n) const
{
    return getPath() + "/cfg" + std::to_string(n);
}

bool KhwConfigManager::exists(uint32_t n) const
{
    std::vector<KuDirEntry> entries;
    return KuVirtualFileSystem::listDirectory(entries, directoryOf(n));
}

KhwMemFileSystem* KhwConfigManager::findMemoryFileSystem() const
{
    std::string relative;
    return memoryAt(getPath(), relative);
}

void KhwConfigManager::forgetEarlierFailures()
{
    KhwMemFileSystem* memory = findMemoryFileSystem();
    if (!memory)
        return;
    // Failures noted before this operation belong to earlier ones, which logged them.
    try {
        memory->checkUnreportedFlushes();
    } catch (const std::exception& e) {
        kuLogW << "KhwConfigManager: earlier write failure: " << e.what() << KuLogStream::endLine;
    }
    // A memory that could not be read after a failed write is read now: this operation builds on
    // what it holds (its commits fail while it stays unknown).
    if (memory->isMemoryUnknown()) {
        try {
            memory->rescan();
        } catch (const std::exception& e) {
            kuLogW << "KhwConfigManager: camera memory still cannot be read: " << e.what() << KuLogStream::endLine;
        }
    }
}

void KhwConfigManager::checkWritten()
{
    KhwMemFileSystem* memory = findMemoryFileSystem();
    if (!memory)
        return;
    // Each closed file has flushed already; what is left is written now, and failures that the
    // closes and removals could only log are raised here.
    KhwMemFileSystem::checkEveryMember(memory->flush());
    memory->checkUnreportedFlushes();
}

std::list<KuVariant> KhwConfigManager::storeConfiguration(uint32_t n)
{
    std::list<KuVariant> results;
    KhwConfigStoreCallbackParams params;
    params->phase = 0;
    params->serializer = m_serializer;
    params->proceed = true;
    params->index = n;

    forgetEarlierFailures();
    m_storeOutcome.clear();
    append(results, tStoreSource::call(params));
    if (params->proceed) {
        kuLogI.printf("KhwConfigManager::storeConfiguration %u", n);
        storeObjects(params->serializer, n, params->emptySlot);
    }
    params->phase = 1;
    append(results, tStoreSource::call(params));
    checkWritten();
    if (n == 0)
        params->serializer.makeCurrentDefaults();
    kuLogI.printf("KhwConfigManager::storeConfiguration %llu bytes free",
                  static_cast<unsigned long long>(kuGetBytesFree(getPath())));
    return results;
}

void KhwConfigManager::storeObjects(KuSerializer& serializer, uint32_t n, bool emptySlot)
{
    std::string relative;
    KhwMemFileSystem* memory = memoryAt(directoryOf(n), relative);
    if (!memory) {
        // Elsewhere there is no commit to hold both: the old records go first.
        if (emptySlot) {
            std::vector<KuDirEntry> entries;
            if (KuVirtualFileSystem::listDirectory(entries, directoryOf(n)))
                for (const KuDirEntry& entry : entries)
                    kuRemove(directoryOf(n) + "/" + entry.getName(), true);
        }
        serializer.store("cfg" + std::to_string(n), 0);
        return;
    }
    // Its commits write nothing: a store would report success for a configuration not there.
    if (memory->isReadOnly())
        throw KxBase("KhwConfigManager::storeConfiguration camera memory is read-only");
    // On the camera's memory the whole configuration is built aside: the records of the
    // registered objects written over a copy of the stored directory (records of objects not
    // registered now, such as a sensor's own, stay as they are, unless the slot is emptied), then
    // written back as that directory's data. The one commit that makes it current holds all of
    // it: stored file by file, each record written, emptied or put in a new sub-folder would be a
    // commit of its own, and a cut in between would leave a configuration that is neither the old
    // nor the new.
    KhwMemFile directory = memory->findFile(relative);
    KuDataBuffer<unsigned char> stored;
    // (the folder's bytes before the store, to say what a failed store left)
    const bool hadFolder = directory.get() != nullptr;
    const KuMemChunk before = hadFolder ? directory->readChunk(0, directory->getSize()) : KuMemChunk();
    if (directory.get() && directory->isDirectory()) {
        // A slot in a later format revision of the memory is read only: what it holds that this
        // program does not know would be lost, and its commits write nothing.
        if (directory->getDirectoryFileSystem()->scan() && directory->getDirectoryFileSystem()->isReadOnly())
            throw KxBase("KhwConfigManager::storeConfiguration configuration " + std::to_string(n) +
                         " is stored in a newer format and cannot be changed");
        if (!emptySlot)
            stored = KuDataBuffer<unsigned char>(before.getLength(), before.getConstPtr());
    }
    const KuMemChunk built = KhwMemFileSystem::serializeToBuffer(serializer, 0, stored);
    if (!directory.get()) {
        // No object wrote anything: no directory, as a store into a new directory makes none.
        if (built.getLength() <= KhwMemFileFormat::kMarkerLength)
            return;
        const size_t slash = relative.find_last_of('/');
        KhwMemFileSystem* parent = memory;
        if (slash != std::string::npos && slash > 0) {
            KhwMemFile above = memory->findFile(relative.substr(0, slash));
            if (!above.get() || !above->isDirectory() || !above->getDirectoryFileSystem()->scan())
                throw KxBase("KhwConfigManager::storeConfiguration no folder for configuration " + std::to_string(n));
            parent = above->getDirectoryFileSystem();
        }
        directory = parent->openFile(relative.substr(slash == std::string::npos ? 0 : slash + 1),
                                     KhwMemFileSystem::OPEN_EXISTING | KhwMemFileSystem::CREATE);
        if (!directory.get())
            throw KxBase("KhwConfigManager::storeConfiguration cannot create configuration " + std::to_string(n));
    }
    directory->setData(built);
    // What was read of the old directory goes; it is read again from the new data.
    directory->getDirectoryFileSystem()->rescan();
    // A failure once writing began says what the slot holds now: the old configuration, the new,
    // or (a memory that did not keep what it took) neither.
    const auto nowHolds = [&] {
        m_storeOutcome = slotNowHolds(*memory, relative, n, before, hadFolder, built);
        return m_storeOutcome;
    };
    const auto flushed = [&] {
        try {
            KhwMemFileSystem::checkEveryMember(directory->flushRoot());
        } catch (const KxIoError& e) {
            throw KxIoError(std::string(e.what()) + "; " + nowHolds(), e.getTransferInfo());
        } catch (const KxHwMemFileSystemError& e) {
            throw KxHwMemFileSystemError(std::string(e.what()) + "; " + nowHolds());
        }
    };
    flushed();
    // Done means that the next start reads what was built: the memory is read back as a start
    // reads it. A byte that did not take (a record left broken, a write the part did not keep)
    // gets the whole directory written once more; what still reads back otherwise fails the store.
    std::string differs = readsBackAs(*memory, relative, built);
    if (differs.empty())
        return;
    kuLogW << "KhwConfigManager::storeConfiguration configuration " << n << " reads back " << differs
           << ": written again" << KuLogStream::endLine;
    directory->rewriteAll();
    flushed();
    differs = readsBackAs(*memory, relative, built);
    if (!differs.empty())
        throw KxBase("KhwConfigManager::storeConfiguration configuration " + std::to_string(n) +
                     " was not stored: the camera's memory reads it back " + differs + "; " + nowHolds());
}

std::list<KuVariant> KhwConfigManager::loadConfiguration(uint32_t n, const KuDataBuffer<unsigned char>& data)
{
    std::list<KuVariant> results;
    KhwConfigLoadCallbackParams params;
    params->serializer = m_serializer;
    params->index = n;
    params->proceed = true;
    params->phase = 0;
    params->defaults = true;

    append(results, tLoadSource::call(params));
    if (params->proceed) {
        kuLogI << "KhwConfigManager::loadConfiguration loading defaults" << KuLogStream::endLine;
        if (n != 0)
            append(results, params->serializer.load("cfg0", true, &params->loadedKeys));
        else
            append(results, params->serializer.reset(true));
    }
    params->phase = 1;
    append(results, tLoadSource::call(params));

    params->proceed = true;
    params->phase = 2;
    params->defaults = false;
    append(results, tLoadSource::call(params));
    m_loadProblem.clear();
    if (params->proceed) {
        if (data.getLength() == 0) {
            kuLogI.printf("KhwConfigManager::loadConfiguration loading values %u", n);
            const KuRejectedReads rejected;
            append(results, params->serializer.load("cfg" + std::to_string(n), false, &params->loadedKeys));
            m_loadProblem = brokenRecords(n, params->serializer, params->loadedKeys);
            if (!rejected.getNames().empty()) {
                // A value that no setting can take: a record stored by another camera or firmware,
                // or bytes of the record changed on the memory.
                std::string names;
                for (const std::string& name : rejected.getNames())
                    names += (names.empty() ? "" : ", ") + name;
                m_loadProblem += (m_loadProblem.empty() ? "" : " ") + std::string("Configuration ") +
                                 std::to_string(n) + " holds values that cannot be used: " + names +
                                 " take their defaults, because the camera's memory holds values no setting "
                                 "can take.";
            }
            if (!m_loadProblem.empty())
                kuLogW << "KhwConfigManager::loadConfiguration " << m_loadProblem << KuLogStream::endLine;
        } else {
            kuLogI << "KhwConfigManager::loadConfiguration loading values from data stream" << KuLogStream::endLine;
            append(results, KhwMemFileSystem::deserializeFromBuffer(params->serializer, data, false,
                                                                    &params->loadedKeys));
        }
    }
    params->phase = 3;
    append(results, tLoadSource::call(params));
    return results;
}

std::string KhwConfigManager::brokenRecords(uint32_t n, const KuSerializer& serializer,
                                            const std::set<std::string>& found)
{
    std::string relative;
    KhwMemFileSystem* memory = memoryAt(directoryOf(n), relative);
    if (!memory)
        return std::string();
    const std::string which = "configuration " + std::to_string(n);
    KhwMemFile directory = memory->findFile(relative);
    if (!directory.get()) {
        // Its folder may lie in what a break of the memory's chain set aside.
        KhwMemFileSystem* root = memory->getOutermost();
        if (!root || root->getSetAside().isEmpty())
            return std::string();
        std::string where;
        for (const KuRangeSet::tRange& r : root->getSetAside().getRanges())
            where += (where.empty() ? "" : ", ") + std::to_string(r.start) + " to " + std::to_string(r.start + r.count - 1);
        return "C" + which.substr(1) + " is not found: its settings are the defaults, because the camera's memory "
               "holds bytes that cannot be read where it lay (bytes " + where + "), kept as they are.";
    }
    // The folder and every folder inside it: a broken header ends what can be read of one.
    bool broken = false;
    std::vector<KhwMemFile> folders{directory};
    while (!folders.empty()) {
        KhwMemFile folder = folders.back();
        folders.pop_back();
        if (!folder->isDirectory()) {
            broken = true;
            continue;
        }
        KhwMemFileSystem* inside = folder->getDirectoryFileSystem();
        inside->scan();
        broken = broken || inside->isBroken();
        for (const std::string& name : inside->getFileNames()) {
            KhwMemFile file = inside->getFile(name);
            if (file.get() && file->isDirectory())
                folders.push_back(file);
        }
    }
    // (said by the names the user knows them by, each once)
    std::vector<std::string> missing;
    for (const std::string& key : serializer.getEnabledKeys()) {
        if (found.count(key))
            continue;
        const auto named = m_recordNames.find(key);
        const std::string name = named == m_recordNames.end() ? key : named->second;
        if (std::find(missing.begin(), missing.end(), name) == missing.end())
            missing.push_back(name);
        // A folder of the record's path whose first header is broken reads as a plain file.
        for (size_t slash = key.find('/'); slash != std::string::npos && !broken; slash = key.find('/', slash + 1)) {
            KhwMemFile folder = memory->findFile(relative + "/" + key.substr(0, slash));
            broken = folder.get() && !folder->isDirectory();
        }
    }
    if (!broken)
        return std::string();
    std::string settings;
    for (size_t i = 0; i < missing.size(); ++i)
        settings += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
    return "C" + which.substr(1) + " was read in part: " +
           (settings.empty() ? std::string("some of its settings take") : "its " + settings + " settings take") +
           " their defaults, because the camera's memory holds records of it that cannot be read. Its bytes are "
           "kept until a configuration is stored over it.";
}

std::string KhwConfigManager::getConfigurationName(uint32_t n)
{
    std::string name = n == 0 ? "factory defaults" : n == 1 ? "user defaults" : std::string();
    if (!exists(n))
        return name;
    if (n >= 2)
        name = "user config #" + std::to_string(n);
    KuFile file;
    if (file.open(directoryOf(n) + "/_d", KuBaseFileSystem::ACCESS_READ, KuBaseFileSystem::OPEN_EXISTING_ONLY,
                  KuBaseFileSystem::HINT_SEQUENTIAL)) {
        // The whole content, as plain bytes.
        std::string text;
        for (;;) {
            const KuDataBuffer<unsigned char> bytes = file.read(4096);
            if (bytes.getLength() == 0)
                break;
            const char* p = reinterpret_cast<const char*>(bytes.getConstPtr());
            text.append(p, p + bytes.getLength());
        }
        if (!text.empty())
            name = text;
    }
    return name;
}

void KhwConfigManager::deleteConfiguration(uint32_t n)
{
    if (!exists(n))
        return;
    kuLogI.printf("KhwConfigManager::deleteConfiguration %u", n);
    forgetEarlierFailures();
    const bool removed = kuRemove(directoryOf(n), true);
    checkWritten();
    if (!removed)
        throw KxBase("KhwConfigManager::deleteConfiguration could not remove configuration " + std::to_string(n));
}
