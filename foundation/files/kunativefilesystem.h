#pragma once
// The native file system: paths below a root directory on the local disk.

#include "foundation/files/kubasefilesystem.h"

class KuNativeFileSystem : public KuBaseFileSystem
{
public:
    // An empty root uses paths unchanged.
    explicit KuNativeFileSystem(const std::string& root = std::string());

    uint32_t getType() override;
    std::unique_ptr<KuBaseFileHandle> openFile(const std::string& path, uint32_t access, uint32_t creation,
                                               uint32_t hint) override;
    bool listDirectory(std::vector<KuDirEntry>& entries, const std::string& path,
                       const std::string& displayPath) override;
    // False when the parent directory is missing; other failures throw KxFileError.
    bool makeDirectory(const std::string& path) override;
    // False for a directory that is not empty; other failures throw KxFileError.
    bool remove(const std::string& path) override;
    uint64_t getBytesFree(const std::string& path) override;
    bool isDirectory() override;

    const std::string& getRoot() const { return m_root; }
    std::string getNativePath(const std::string& path) const;
    // A non-empty native path with a trailing "/".
    std::string getNativeDirectoryPath(const std::string& path) const;

private:
    std::string m_root;
};
