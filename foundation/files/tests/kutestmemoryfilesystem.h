/*
 * Keeps files as byte buffers keyed by relative path, and directories as a set of relative paths
 * whose root is the empty string. Opening, listing, making and removing consult only these two
 * containers, so a test can build a tree by filling them directly and inspect them afterwards. An
 * opened file is a handle over the buffer stored in the map, so its writes land in the map. Every
 * read and write through such a handle also appends to operations, which lets tests check the
 * chunk sizes a copy used.
 */
#pragma once
// A small file system over byte buffers, shaped like a camera memory file system (type 2): a
// directory can only be made when its parent exists, a directory with members cannot be removed.
// It records the sizes of reads and writes.

#include "foundation/files/kubasefilesystem.h"
#include "foundation/files/kudatabufferfilehandle.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class KuTestMemoryFileSystem : public KuBaseFileSystem
{
public:
    std::map<std::string, KuDataBuffer<unsigned char>> files; // relative path -> content
    // The root is "", and parentOf of a top-level name returns "", so top-level files and
    // directories need this entry to exist.
    std::set<std::string> directories{""};
    std::vector<std::string> operations; // "read 4", "write 4", in order
    // When false, the empty path opens as a file rather than being a directory, and isDirectory
    // reports false.
    bool presentsAsDirectory = true;
    // Point it at a flag the test owns to see whether unmounting with deletion destroyed this
    // object.
    bool* destroyed = nullptr;
    uint64_t bytesFree = 123456;

    ~KuTestMemoryFileSystem() override
    {
        if (destroyed)
            *destroyed = true;
    }

    // Everything before the last "/": "a/b/c" gives "a/b", and "x" gives "", the root.
    static std::string parentOf(const std::string& path)
    {
        const auto slash = path.rfind('/');
        return slash == std::string::npos ? std::string() : path.substr(0, slash);
    }
    static std::string nameOf(const std::string& path)
    {
        const auto slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }

    void addFile(const std::string& path, const std::string& content)
    {
        files[path] = kuStringToDataBuffer(content);
    }
    std::string content(const std::string& path) const
    {
        auto it = files.find(path);
        return it == files.end() ? std::string("(missing)") : kuDataBufferToString(it->second);
    }

    uint32_t getType() override { return TYPE_CAMERA_MEMORY; }

    std::unique_ptr<KuBaseFileHandle> openFile(const std::string& path, uint32_t access, uint32_t creation,
                                               uint32_t /*hint*/) override
    {
        // Unless the root is presented as a file, a path that is itself a directory opens nothing.
        // So does a path whose parent is not in directories: "a/f" fails until "a" is made.
        const bool rootFile = path.empty() && !presentsAsDirectory;
        if (!rootFile && (directories.count(path) || !directories.count(parentOf(path))))
            return nullptr;
        auto it = files.find(path);
        if (creation == OPEN_EXISTING_ONLY && it == files.end())
            return nullptr;
        // An existing file opened for reading only is refused here; otherwise the content is
        // emptied, or a new empty file is created.
        if (creation == CREATE_OR_TRUNCATE) {
            if (it != files.end() && access == ACCESS_READ)
                return nullptr;
            files[path] = KuDataBuffer<unsigned char>();
        } else if (creation == OPEN_OR_CREATE_APPEND) {
            // operator[] adds an empty buffer for a missing file and leaves an existing file's
            // content as it is.
            files[path];
        } else if (creation != OPEN_EXISTING_ONLY) {
            return nullptr;
        }
        // The handle keeps a pointer into the map. std::map nodes do not move on insertion, so the
        // pointer stays valid until that entry is erased.
        auto handle = std::make_unique<Handle>(&files[path], operations);
        if (creation == OPEN_OR_CREATE_APPEND)
            handle->seek(0, KuBaseFileHandle::SEEK_FROM_END);
        return handle;
    }

    bool listDirectory(std::vector<KuDirEntry>& entries, const std::string& path,
                       const std::string& displayPath) override
    {
        if (!directories.count(path))
            return false;
        // Directories are listed before files, each group in the sorted order of its container.
        // Entries carry the display path joined with the name, not the relative path.
        for (const std::string& d : directories)
            if (!d.empty() && parentOf(d) == path)
                entries.emplace_back(nameOf(d), true, 0, KuDirEntry::joinPath(displayPath, nameOf(d)));
        for (const auto& [p, data] : files)
            if (!p.empty() && parentOf(p) == path)
                entries.emplace_back(nameOf(p), false, data.getLength(), KuDirEntry::joinPath(displayPath, nameOf(p)));
        return true;
    }

    bool makeDirectory(const std::string& path) override
    {
        if (directories.count(path))
            return true;
        // Fails when the parent is missing, so nested directories must be made outermost first.
        // Also fails when a file already has the name.
        if (!directories.count(parentOf(path)) || files.count(path))
            return false;
        directories.insert(path);
        return true;
    }

    bool remove(const std::string& path) override
    {
        if (files.erase(path))
            return true;
        if (path.empty() || !directories.count(path))
            return false;
        // Refuses while any subdirectory or file sits directly inside; the root "" was already
        // refused above.
        for (const std::string& d : directories)
            if (!d.empty() && parentOf(d) == path)
                return false;
        for (const auto& entry : files)
            if (parentOf(entry.first) == path)
                return false;
        directories.erase(path);
        return true;
    }

    uint64_t getBytesFree(const std::string& /*path*/) override { return bytesFree; }
    bool isDirectory() override { return presentsAsDirectory; }

private:
    // Works on the map's buffer in place (second argument false), so writes reach the file system.
    // A read logs the length it actually returned; a write logs the requested length before
    // writing.
    class Handle : public KuDataBufferFileHandle
    {
    public:
        Handle(KuDataBuffer<unsigned char>* buffer, std::vector<std::string>& operations)
            : KuDataBufferFileHandle(buffer, false), m_operations(operations)
        {
        }
        KuDataBuffer<unsigned char> read(uint32_t count) override
        {
            KuDataBuffer<unsigned char> result = KuDataBufferFileHandle::read(count);
            m_operations.push_back("read " + std::to_string(result.getLength()));
            return result;
        }
        uint32_t write(const KuDataBuffer<unsigned char>& buffer) override
        {
            m_operations.push_back("write " + std::to_string(buffer.getLength()));
            return KuDataBufferFileHandle::write(buffer);
        }

    private:
        std::vector<std::string>& m_operations;
    };
};
