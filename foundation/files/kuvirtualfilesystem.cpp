#include "foundation/files/kuvirtualfilesystem.h"

#include "foundation/log/kulog.h"
#include "foundation/files/kunativefilesystem.h"
#include "foundation/core/kusafeglobalinstance.h"

#include <algorithm>
#include <string_view>

namespace {

struct KuMountEntry
{
    std::string path; // normalised
    KuBaseFileSystem* fileSystem;
};

// Sorted by descending path length, so the first match is the longest.
struct KuMountTable
{
    std::vector<KuMountEntry> entries;
};

using MountTable = KuSafeGlobalInstance<KuMountTable>;
// The file system of every path under no mount point.
using NativeFileSystem = KuSafeGlobalInstance<KuNativeFileSystem>;

} // namespace

std::string kuNormalizePath(const std::string& path)
{
    std::string result = path;
    std::replace(result.begin(), result.end(), '\\', '/');
    // A lone "/" is the root of the native disk and stays.
    if (result.size() > 1 && result.back() == '/')
        result.pop_back();
    return result;
}

namespace {

bool holdsNul(const std::string& path)
{
    return path.find('\0') != std::string::npos;
}

const std::string kMemoryRoot = "//MEMFS";

struct tCanonicalPath
{
    std::string path;
    // A ".." took the path above a mount point it had reached (or above "//MEMFS").
    bool leavesMount = false;
};

// The path as the mount table sees it: "/" separators, one "//" or "/" root kept as written, no
// empty or "." components, and each ".." taking away the component before it. A ".." at the root
// stays at the root; a leading ".." of a relative path is kept (it lies under no mount point).
// With a table, the walk also notes a ".." that climbs out of a mount point it reached: such a
// path names nothing, whatever it resolves to.
tCanonicalPath canonicalize(const std::string& path, const KuMountTable* table)
{
    std::string p = path;
    std::replace(p.begin(), p.end(), '\\', '/');
    size_t i = 0;
    while (i < p.size() && p[i] == '/')
        ++i;
    const std::string root = i >= 2 ? "//" : i == 1 ? "/" : "";
    const auto isMountPoint = [&](const std::string& prefix) {
        if (prefix == kMemoryRoot)
            return true;
        return std::any_of(table->entries.begin(), table->entries.end(),
                           [&](const KuMountEntry& entry) { return entry.path == prefix; });
    };
    tCanonicalPath result;
    std::string current = root;
    std::vector<std::string_view> parts;
    std::vector<size_t> lengths; // of current before each part
    size_t floor = 0;            // parts of the deepest mount point reached
    const std::string_view rest = std::string_view(p).substr(i);
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string_view::npos)
            end = rest.size();
        const std::string_view part = rest.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == ".." && !parts.empty() && parts.back() != "..") {
            if (parts.size() <= floor)
                result.leavesMount = true;
            current.resize(lengths.back());
            lengths.pop_back();
            parts.pop_back();
            continue;
        }
        if (part == ".." && !root.empty())
            continue; // ".." at the root stays there
        lengths.push_back(current.size());
        parts.push_back(part);
        if (current.size() > root.size())
            current += '/';
        current += part;
        if (table && isMountPoint(current))
            floor = parts.size();
    }
    result.path = current;
    return result;
}

std::string canonicalPath(const std::string& path)
{
    return canonicalize(path, nullptr).path;
}

// Where a "//MEMFS/..." path meets no mount (the camera memory it names is not there), and where
// a path climbs out of the mount it entered: it opens, lists and changes nothing, so that such a
// path never reaches the native disk ("/MEMFS/..." on Linux, or whatever lies above the mount).
class KuUnmountedMemoryFileSystem : public KuBaseFileSystem
{
public:
    uint32_t getType() override { return TYPE_CAMERA_MEMORY; }
    std::unique_ptr<KuBaseFileHandle> openFile(const std::string&, uint32_t, uint32_t, uint32_t) override
    {
        return nullptr;
    }
    bool listDirectory(std::vector<KuDirEntry>&, const std::string&, const std::string&) override { return false; }
    bool makeDirectory(const std::string&) override { return false; }
    bool remove(const std::string&) override { return false; }
    uint64_t getBytesFree(const std::string&) override { return 0; }
    bool isDirectory() override { return true; }
};

KuBaseFileSystem& unmountedMemory()
{
    static KuUnmountedMemoryFileSystem instance; // trivially destructible state, safe at exit
    return instance;
}

bool isMemoryPath(const std::string& path)
{
    const std::string canonical = canonicalPath(path);
    return canonical.compare(0, kMemoryRoot.size(), kMemoryRoot) == 0 &&
           (canonical.size() == kMemoryRoot.size() || canonical[kMemoryRoot.size()] == '/');
}

// A path under no mount that must not reach the native file system either.
bool namesNothing(const std::string& path)
{
    const KuMountTable* table = MountTable::get();
    return isMemoryPath(path) || (table && canonicalize(path, table).leavesMount);
}

} // namespace

std::string kuGetFirstPathComponent(const std::string& path)
{
    return path.substr(0, path.find('/'));
}

void KuVirtualFileSystem::mount(const std::string& virtualPath, KuBaseFileSystem* fileSystem)
{
    KuMountTable* table = MountTable::get();
    if (!table) {
        kuLogE << "KuVirtualFileSystem::mount already destroyed" << KuLogStream::endLine;
        return;
    }
    const std::string normalized = canonicalPath(virtualPath);
    for (KuMountEntry& entry : table->entries) {
        if (entry.path == normalized) {
            kuLogW << "KuVirtualFileSystem::mount overwriting already mounted virtual path (" << virtualPath << ")"
                   << KuLogStream::endLine;
            entry.fileSystem = fileSystem; // the old one stays with its owner
            return;
        }
    }
    table->entries.push_back(KuMountEntry{normalized, fileSystem});
    std::stable_sort(table->entries.begin(), table->entries.end(),
                     [](const KuMountEntry& a, const KuMountEntry& b) { return a.path.size() > b.path.size(); });
}

void KuVirtualFileSystem::unmount(const std::string& virtualPath, bool deleteFileSystem)
{
    KuMountTable* table = MountTable::get();
    if (!table)
        return;
    const std::string normalized = canonicalPath(virtualPath);
    auto it = std::find_if(table->entries.begin(), table->entries.end(),
                           [&](const KuMountEntry& entry) { return entry.path == normalized; });
    if (it == table->entries.end()) {
        kuLogW << "KuVirtualFileSystem::unmount failed to unmount virtual path (" << virtualPath << ")"
               << KuLogStream::endLine;
        return;
    }
    // Out of the table before it dies, in case its destructor looks at the table.
    std::unique_ptr<KuBaseFileSystem> owned(deleteFileSystem ? it->fileSystem : nullptr);
    table->entries.erase(it);
}

int KuVirtualFileSystem::resolve(const std::string& path, std::string& relativePath)
{
    relativePath = kuNormalizePath(path);
    KuMountTable* table = MountTable::get();
    if (!table)
        return -1;
    // The mount is chosen on the canonical path, so that "//MEMFS//CAM/a", "//MEMFS/./CAM/a" and
    // "//MEMFS/X/../CAM/a" all reach the mount at "//MEMFS/CAM", with a relative path free of "."
    // and "..". A path that climbs out of a mount it entered is held by none.
    const tCanonicalPath resolved = canonicalize(path, table);
    if (resolved.leavesMount) {
        relativePath = resolved.path;
        return -1;
    }
    const std::string& canonical = resolved.path;
    const std::string full = canonical + "/";
    for (size_t i = 0; i < table->entries.size(); ++i) {
        const std::string mountDir = table->entries[i].path + "/";
        if (full.compare(0, mountDir.size(), mountDir) == 0) {
            // The mount point itself has the empty relative path.
            relativePath = canonical.size() > mountDir.size() ? canonical.substr(mountDir.size()) : std::string();
            return static_cast<int>(i);
        }
    }
    return -1;
}

KuBaseFileSystem* KuVirtualFileSystem::getFileSystem(const std::string& path, std::string& relativePath)
{
    const int index = resolve(path, relativePath);
    if (index >= 0)
        return MountTable::get()->entries[static_cast<size_t>(index)].fileSystem;
    if (namesNothing(path))
        return &unmountedMemory();
    return &NativeFileSystem::instance();
}

uint32_t KuVirtualFileSystem::getType(const std::string& path)
{
    std::string relativePath;
    return getFileSystem(path, relativePath)->getType();
}

std::unique_ptr<KuBaseFileHandle> KuVirtualFileSystem::openFile(const std::string& path, uint32_t access,
                                                                uint32_t creation, uint32_t hint)
{
    // A NUL would cut the path at the system boundary and name another file.
    if (holdsNul(path))
        return nullptr;
    std::string relativePath;
    KuBaseFileSystem* fileSystem = getFileSystem(path, relativePath);
    return fileSystem->openFile(relativePath, access, creation, hint);
}

bool KuVirtualFileSystem::listDirectory(std::vector<KuDirEntry>& entries, const std::string& path)
{
    entries.clear();
    KuMountTable& table = MountTable::instance();
    if (holdsNul(path))
        return false; // no directory has such a name

    std::string relativePath;
    const int index = resolve(path, relativePath);
    KuBaseFileSystem* fileSystem;
    std::string displayPath;
    if (index < 0) {
        if (canonicalize(path, &table).leavesMount)
            return false;
        fileSystem = isMemoryPath(path) ? &unmountedMemory() : &NativeFileSystem::instance();
        displayPath = relativePath;
    } else {
        const KuMountEntry& mount = table.entries[static_cast<size_t>(index)];
        fileSystem = mount.fileSystem;
        displayPath = relativePath.empty() ? mount.path : mount.path + "/" + relativePath;
    }
    bool result = fileSystem->listDirectory(entries, relativePath, displayPath);

    // Mount points below the directory appear as its members.
    std::string prefix = canonicalPath(path);
    if (!prefix.empty())
        prefix = prefix.back() == '/' ? "//" : prefix + "/"; // the root "/" or "//" lists "//" mounts
    for (const KuMountEntry& mount : table.entries) {
        if (mount.path.size() <= prefix.size() || mount.path.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string child = kuGetFirstPathComponent(mount.path.substr(prefix.size()));
        const bool directory = mount.fileSystem->isDirectory();
        uint64_t size = 0;
        if (!directory) {
            // A file system that presents itself as one file: the size of its root file.
            std::unique_ptr<KuBaseFileHandle> root =
                mount.fileSystem->openFile(std::string(), KuBaseFileSystem::ACCESS_READ,
                                           KuBaseFileSystem::OPEN_EXISTING_ONLY, KuBaseFileSystem::HINT_RANDOM);
            if (root)
                size = root->seek(0, KuBaseFileHandle::SEEK_FROM_END);
        }
        KuDirEntry entry(child, directory, size, prefix + child);
        auto existing = std::find_if(entries.begin(), entries.end(),
                                     [&](const KuDirEntry& e) { return e.getName() == child; });
        if (existing != entries.end())
            *existing = std::move(entry);
        else
            entries.push_back(std::move(entry));
        result = true;
    }
    return result;
}
