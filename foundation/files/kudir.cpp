/*
 * Lists a directory of the virtual file system into entries kept by KuDir, after normalising its
 * path, and searches them by name.
 */
#include "foundation/files/kudir.h"

#include "foundation/files/kuvirtualfilesystem.h"
#include "foundation/core/kxbase.h"

#include <algorithm>

KuDir::KuDir(const std::string& path)
{
    if (!open(path))
        throw KxFileError("KuDir::KuDir open failed", path);
}

bool KuDir::open(const std::string& path)
{
    m_path = kuNormalizePath(path);
    return KuVirtualFileSystem::listDirectory(m_entries, m_path);
}

KuDir::const_iterator KuDir::find(const std::string& name) const
{
    // A linear scan, so with duplicate names the first listed entry wins.
    return std::find_if(m_entries.begin(), m_entries.end(),
                        [&](const KuDirEntry& entry) { return entry.getName() == name; });
}
