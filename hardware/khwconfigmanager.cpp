#include "hardware/khwconfigmanager.h"

#include "foundation/files/kubasefilesystem.h"
#include "foundation/files/kufile.h"
#include "foundation/files/kufileutils.h"
#include "foundation/log/kulog.h"
#include "foundation/files/kuvirtualfilesystem.h"
#include "foundation/core/kxbase.h"
#include "hardware/khwmemfileformat.h"
#include "hardware/khwmemfilesystem.h"

#include <vector>

namespace {

void append(std::list<KuVariant>& results, std::list<KuVariant>&& more)
{
    results.splice(results.end(), more);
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
    KuBaseFileSystem* fileSystem = KuVirtualFileSystem::getFileSystem(getPath(), relative);
    if (!fileSystem || fileSystem->getType() != KuBaseFileSystem::TYPE_CAMERA_MEMORY)
        return nullptr;
    return dynamic_cast<KhwMemFileSystem*>(fileSystem);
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
    append(results, tStoreSource::call(params));
    if (params->proceed) {
        kuLogI.printf("KhwConfigManager::storeConfiguration %u", n);
        storeObjects(params->serializer, n);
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

void KhwConfigManager::storeObjects(KuSerializer& serializer, uint32_t n)
{
    if (!findMemoryFileSystem() || exists(n)) {
        serializer.store("cfg" + std::to_string(n), 0);
        return;
    }
    // A new configuration on the camera's memory is built aside, every record in its directory,
    // and written as that directory's data in one file: the commit that makes it appear holds all
    // of it. Made as an empty directory first and filled by later commits, a cut in between would
    // leave an empty or partial configuration that loads.
    const KuMemChunk directory = KhwMemFileSystem::serializeToBuffer(serializer, 0);
    // No object wrote anything: no directory, as a store into a new directory makes none.
    if (directory.getLength() <= KhwMemFileFormat::kMarkerLength)
        return;
    KuFile file(directoryOf(n), KuBaseFileSystem::ACCESS_WRITE, KuBaseFileSystem::CREATE_OR_TRUNCATE,
                KuBaseFileSystem::HINT_SEQUENTIAL);
    file.write(directory);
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
    if (params->proceed) {
        if (data.getLength() == 0) {
            kuLogI.printf("KhwConfigManager::loadConfiguration loading values %u", n);
            append(results, params->serializer.load("cfg" + std::to_string(n), false, &params->loadedKeys));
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
