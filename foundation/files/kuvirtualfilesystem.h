#pragma once
// The process-wide mount table: maps virtual path prefixes to file systems. A path under no mount
// point reaches the native file system, except a "//MEMFS/..." path (camera memory file systems are
// mounted there, and such a path under no mount opens and lists nothing) and a path that climbs
// out of a mount it entered ("//MEMFS/CAM/../../etc/passwd"), which names nothing.
//
// No lock: mounts, unmounts and lookups happen on one thread at a time (the GUI thread).

#include "foundation/files/kubasefilesystem.h"

#include <memory>
#include <string>
#include <vector>

// Backslashes become "/", then one trailing "/" is removed.
std::string kuNormalizePath(const std::string& path);
// The part before the first "/", the whole path when it has none.
std::string kuGetFirstPathComponent(const std::string& path);

class KuVirtualFileSystem
{
public:
    KuVirtualFileSystem() = delete;

    // Mounts fileSystem (not owned) under the path; a mount of the same path is replaced.
    static void mount(const std::string& virtualPath, KuBaseFileSystem* fileSystem);
    // Removes the mount; with deleteFileSystem set the file system is deleted too.
    static void unmount(const std::string& virtualPath, bool deleteFileSystem);
    // Index of the mount that holds the path, or -1; relativePath receives the path inside it (the
    // normalised path when no mount holds it). Matching is by whole path components of the path
    // with repeated "/", "." and ".." resolved, and the relative path inside a mount holds none of
    // them. Mount points are kept in that form too. A path whose ".." climbs above a mount point
    // it reached (or above "//MEMFS") is held by no mount and reaches no file system: -1, with the
    // resolved path as relativePath.
    static int resolve(const std::string& path, std::string& relativePath);
    // The mounted file system that holds the path, else the native file system (for an unmounted
    // "//MEMFS/..." path, and for a path that climbs out of its mount, one that refuses
    // everything).
    static KuBaseFileSystem* getFileSystem(const std::string& path, std::string& relativePath);
    static uint32_t getType(const std::string& path);
    // Null when the file cannot be opened, and for a path holding a NUL byte.
    static std::unique_ptr<KuBaseFileHandle> openFile(const std::string& path, uint32_t access, uint32_t creation,
                                                      uint32_t hint);
    // Replaces entries with the listing of the directory, mount points below it included. False when
    // neither the directory nor a mount point below it exists, and for a path holding a NUL byte.
    static bool listDirectory(std::vector<KuDirEntry>& entries, const std::string& path);
};
