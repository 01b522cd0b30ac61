#pragma once
// The listing of a directory of the virtual file system, mount points below it included.

#include "foundation/files/kubasefilesystem.h"

#include <string>
#include <vector>

class KuDir
{
public:
    using const_iterator = std::vector<KuDirEntry>::const_iterator;

    KuDir() = default;
    // Lists the directory; throws KxFileError when it cannot be listed.
    explicit KuDir(const std::string& path);

    // False when the directory does not exist.
    bool open(const std::string& path);
    // The normalised path of the listed directory.
    const std::string& getPath() const { return m_path; }

    // The first entry of exactly that name, or end().
    const_iterator find(const std::string& name) const;
    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }
    size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }

private:
    std::vector<KuDirEntry> m_entries;
    std::string m_path;
};
