/*
 * Keeps a global table of mount points that maps normalised virtual paths to file systems, longest
 * path first. resolve finds the longest mount that is a whole-component prefix of a path and
 * returns the remainder. Opening, type queries and listing go to that file system, or to the
 * native one when no mount applies. The table does not delete file systems unless unmount is asked
 * to, and once the table's global instance is gone, mount logs an error and resolve reports no
 * mount.
 */
#include "foundation/kuvirtualfilesystem.h"

#include "foundation/kulog.h"
#include "foundation/kunativefilesystem.h"
#include "foundation/kusafeglobalinstance.h"

#include <algorithm>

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

// Only one trailing slash is removed: "a\b\" becomes "a/b", "a//" becomes "a/", and "/" stays.
std::string kuNormalizePath(const std::string& path)
{
    std::string result = path;
    std::replace(result.begin(), result.end(), '\\', '/');
    // A lone "/" is the root of the native disk and stays.
    if (result.size() > 1 && result.back() == '/')
        result.pop_back();
    return result;
}

// A path without a slash comes back whole: "ab/cd" gives "ab", and "ab" gives "ab".
std::string kuGetFirstPathComponent(const std::string& path)
{
    return path.substr(0, path.find('/'));
}

void KuVirtualFileSystem::mount(const std::string& virtualPath, KuBaseFileSystem* fileSystem)
{
    KuMountTable* table = MountTable::get();
    // Null once the global table has been destroyed during exit.
    if (!table) {
        kuLogE << "KuVirtualFileSystem::mount already destroyed" << KuLogStream::endLine;
        return;
    }
    const std::string normalized = kuNormalizePath(virtualPath);
    // A second mount of the same normalised path replaces only the file system pointer, so the
    // entry keeps its place in the order.
    for (KuMountEntry& entry : table->entries) {
        if (entry.path == normalized) {
            kuLogW << "KuVirtualFileSystem::mount overwriting already mounted virtual path (" << virtualPath << ")"
                   << KuLogStream::endLine;
            entry.fileSystem = fileSystem; // the old one stays with its owner
            return;
        }
    }
    table->entries.push_back(KuMountEntry{normalized, fileSystem});
    // The stable sort keeps mounts of equal length in insertion order, and the longest-first order
    // lets resolve stop at its first hit.
    std::stable_sort(table->entries.begin(), table->entries.end(),
                     [](const KuMountEntry& a, const KuMountEntry& b) { return a.path.size() > b.path.size(); });
}

void KuVirtualFileSystem::unmount(const std::string& virtualPath, bool deleteFileSystem)
{
    KuMountTable* table = MountTable::get();
    if (!table)
        return;
    const std::string normalized = kuNormalizePath(virtualPath);
    auto it = std::find_if(table->entries.begin(), table->entries.end(),
                           [&](const KuMountEntry& entry) { return entry.path == normalized; });
    // An unknown path is only logged; nothing is deleted, even when deleteFileSystem is set.
    if (it == table->entries.end()) {
        kuLogW << "KuVirtualFileSystem::unmount failed to unmount virtual path (" << virtualPath << ")"
               << KuLogStream::endLine;
        return;
    }
    // Out of the table before it dies, in case its destructor looks at the table.
    std::unique_ptr<KuBaseFileSystem> owned(deleteFileSystem ? it->fileSystem : nullptr);
    table->entries.erase(it);
}

// Returns the index of the matching entry in the sorted table, or -1 with relativePath left as the
// normalised path.
int KuVirtualFileSystem::resolve(const std::string& path, std::string& relativePath)
{
    relativePath = kuNormalizePath(path);
    KuMountTable* table = MountTable::get();
    if (!table)
        return -1;
    // The trailing "/" on both sides makes a match end at a component boundary: mount "data"
    // matches "data/x" and "data" but not "database".
    const std::string full = relativePath + "/";
    for (size_t i = 0; i < table->entries.size(); ++i) {
        const std::string mountDir = table->entries[i].path + "/";
        if (full.compare(0, mountDir.size(), mountDir) == 0) {
            // The mount point itself (with or without one trailing "/") has the empty relative path.
            relativePath = relativePath.size() > mountDir.size() ? relativePath.substr(mountDir.size()) : std::string();
            return static_cast<int>(i);
        }
    }
    return -1;
}

KuBaseFileSystem* KuVirtualFileSystem::getFileSystem(const std::string& path, std::string& relativePath)
{
    const int index = resolve(path, relativePath);
    // resolve gives an index only while the table exists, so this second lookup finds the same
    // entry.
    if (index >= 0)
        return MountTable::get()->entries[static_cast<size_t>(index)].fileSystem;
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
    std::string relativePath;
    KuBaseFileSystem* fileSystem = getFileSystem(path, relativePath);
    return fileSystem->openFile(relativePath, access, creation, hint);
}

bool KuVirtualFileSystem::listDirectory(std::vector<KuDirEntry>& entries, const std::string& path)
{
    entries.clear();
    KuMountTable& table = MountTable::instance();

    std::string relativePath;
    const int index = resolve(path, relativePath);
    KuBaseFileSystem* fileSystem;
    std::string displayPath;
    // displayPath is the virtual path of the directory: the normalised path when no mount applies,
    // otherwise the mount path plus any remainder.
    if (index < 0) {
        fileSystem = &NativeFileSystem::instance();
        displayPath = relativePath;
    } else {
        const KuMountEntry& mount = table.entries[static_cast<size_t>(index)];
        fileSystem = mount.fileSystem;
        displayPath = relativePath.empty() ? mount.path : mount.path + "/" + relativePath;
    }
    bool result = fileSystem->listDirectory(entries, relativePath, displayPath);

    // Mount points below the directory appear as its members.
    std::string prefix = kuNormalizePath(path);
    // An empty path lists from the top, where every mount with a non-empty path qualifies.
    // Example: listing "games" with a mount at "games/a/b" adds the child "a" with the path
    // "games/a".
    if (!prefix.empty())
        prefix += "/";
    for (const KuMountEntry& mount : table.entries) {
        // Only mounts strictly below the prefix count; a mount equal to the listed path itself is
        // skipped.
        if (mount.path.size() <= prefix.size() || mount.path.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string child = kuGetFirstPathComponent(mount.path.substr(prefix.size()));
        // The entry's directory flag and size come from the mount's own file system, even when the
        // mount lies more than one level below.
        const bool directory = mount.fileSystem->isDirectory();
        uint64_t size = 0;
        if (!directory) {
            // A file system that presents itself as one file: the size of its root file.
            std::unique_ptr<KuBaseFileHandle> root =
                mount.fileSystem->openFile(std::string(), KuBaseFileSystem::ACCESS_READ,
                                           KuBaseFileSystem::OPEN_EXISTING_ONLY, KuBaseFileSystem::HINT_RANDOM);
            // The size is the offset returned by seeking to the end, and stays 0 when the root
            // file cannot be opened.
            if (root)
                size = root->seek(0, KuBaseFileHandle::SEEK_FROM_END);
        }
        KuDirEntry entry(child, directory, size, prefix + child);
        auto existing = std::find_if(entries.begin(), entries.end(),
                                     [&](const KuDirEntry& e) { return e.getName() == child; });
        // A mount replaces any entry of the same name that the file system listed.
        if (existing != entries.end())
            *existing = std::move(entry);
        else
            entries.push_back(std::move(entry));
        // Any mount below the path makes the listing succeed, even when the file system's own
        // listing failed.
        result = true;
    }
    return result;
}
