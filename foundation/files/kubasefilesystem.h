#pragma once
// A file system: opens files and manages directories under paths relative to its root.

#include "foundation/files/kubasefilehandle.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One entry of a directory listing.
class KuDirEntry
{
public:
    KuDirEntry() = default;
    KuDirEntry(std::string name, bool isDirectory, uint64_t size, std::string fullPath)
        : m_name(std::move(name)), m_isDirectory(isDirectory), m_size(size), m_fullPath(std::move(fullPath))
    {
    }

    const std::string& getName() const { return m_name; }
    bool isFile() const { return !m_isDirectory; }
    bool isDirectory() const { return m_isDirectory; }
    // Bytes; 0 for directories and for entries that are not regular files.
    uint64_t getSize() const { return m_size; }
    // The listed directory's display path, "/" and the name; the name alone under an empty display path.
    const std::string& getPath() const { return m_fullPath; }

    // fullPath as a listing builds it.
    static std::string joinPath(const std::string& displayPath, const std::string& name)
    {
        return displayPath.empty() ? name : displayPath + "/" + name;
    }

private:
    std::string m_name;
    bool m_isDirectory = false;
    uint64_t m_size = 0;
    std::string m_fullPath;
};

class KuBaseFileSystem
{
public:
    // Values of getType.
    enum eType : uint32_t
    {
        TYPE_NATIVE = 0,
        TYPE_CAMERA_MEMORY = 2,
        TYPE_ETHERNET_CAMERA = 3,
    };
    // Open parameters. Any other value grants no access, names no creation mode or sets no flag.
    enum eAccess : uint32_t
    {
        ACCESS_READ = 0,
        ACCESS_WRITE = 1,
        ACCESS_READ_WRITE = 2,
    };
    enum eCreation : uint32_t
    {
        CREATE_OR_TRUNCATE = 0,
        OPEN_EXISTING_ONLY = 1,
        OPEN_OR_CREATE_APPEND = 2,
    };
    enum eHint : uint32_t
    {
        HINT_SEQUENTIAL = 0,
        HINT_RANDOM = 1,
        HINT_WRITE_THROUGH = 2,
    };

    KuBaseFileSystem() = default;
    KuBaseFileSystem(const KuBaseFileSystem&) = delete;
    KuBaseFileSystem& operator=(const KuBaseFileSystem&) = delete;
    virtual ~KuBaseFileSystem() = default;

    virtual uint32_t getType() = 0;
    // Null when the file cannot be opened.
    virtual std::unique_ptr<KuBaseFileHandle> openFile(const std::string& path, uint32_t access, uint32_t creation,
                                                       uint32_t hint) = 0;
    // Appends the members of the directory; displayPath builds each entry's full path. False when
    // the directory does not exist.
    virtual bool listDirectory(std::vector<KuDirEntry>& entries, const std::string& path,
                               const std::string& displayPath) = 0;
    // Creates one directory whose parent exists.
    virtual bool makeDirectory(const std::string& path) = 0;
    // Removes a file or an empty directory.
    virtual bool remove(const std::string& path) = 0;
    // Free bytes of the volume that holds the path.
    virtual uint64_t getBytesFree(const std::string& path) = 0;
    // True when a mount point of this file system is listed as a directory; false presents it as
    // one file, opened with the empty path.
    virtual bool isDirectory() = 0;
};
