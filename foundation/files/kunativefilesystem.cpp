/*
 * Maps paths onto the local disk below an optional root and carries out the KuBaseFileSystem
 * operations there with std::filesystem and KuNativeFileHandle. Each operation builds its native
 * path through getNativePath or getNativeDirectoryPath. Expected outcomes such as a missing file,
 * a missing parent or a non-empty directory come back as a null handle or false. Other error codes
 * become a KxFileError that names the operation and the native path.
 */
#include "foundation/files/kunativefilesystem.h"

#include "foundation/files/kunativefilehandle.h"
#include "foundation/files/kuvirtualfilesystem.h"
#include "foundation/core/kxbase.h"
#include "platform/filereplace.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Only error codes of the generic or system category carry an operating-system error number, so
// only those are turned into platform wording; the others leave that part empty.
[[noreturn]] void throwFileSystemError(const char* operation, const std::error_code& ec, const std::string& path)
{
    throw KxFileError(std::string("KuNativeFileSystem::") + operation + " failed: " + ec.message(), path,
                      ec.category() == std::generic_category() || ec.category() == std::system_category()
                          ? platform::fileErrorInWords(path, ec.value())
                          : std::string());
}

} // namespace

KuNativeFileSystem::KuNativeFileSystem(const std::string& root) : m_root(kuNormalizePath(root)) {}

std::string KuNativeFileSystem::getNativePath(const std::string& path) const
{
    // With root "/data", "a/b" becomes "/data/a/b"; an empty root passes the path through
    // unchanged.
    return m_root.empty() ? path : m_root + "/" + path;
}

std::string KuNativeFileSystem::getNativeDirectoryPath(const std::string& path) const
{
    std::string native = getNativePath(path);
    // An empty path under an empty root stays empty rather than becoming "/", which would name the
    // disk root.
    if (!native.empty())
        native += "/";
    return native;
}

uint32_t KuNativeFileSystem::getType()
{
    return TYPE_NATIVE;
}

std::unique_ptr<KuBaseFileHandle> KuNativeFileSystem::openFile(const std::string& path, uint32_t access,
                                                               uint32_t creation, uint32_t hint)
{
    if (path.find('\0') != std::string::npos)
        return nullptr; // the system would see the path cut at the NUL: another file
    auto handle = std::make_unique<KuNativeFileHandle>(getNativePath(path));
    // A failed open drops the handle here, so the caller gets null and never a closed handle.
    if (!handle->open(access, creation, hint))
        return nullptr;
    return handle;
}

bool KuNativeFileSystem::listDirectory(std::vector<KuDirEntry>& entries, const std::string& path,
                                       const std::string& displayPath)
{
    if (path.find('\0') != std::string::npos)
        return false; // no directory has such a name
    const std::string native = getNativeDirectoryPath(path);
    std::error_code ec;
    // A missing path, a file where a directory is expected and an over-long name all give false,
    // meaning no such directory; any other error, such as refused access, throws.
    if (!fs::exists(fs::path(native), ec)) {
        // a name longer than the system takes names no directory either
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory &&
            ec != std::errc::filename_too_long)
            throwFileSystemError("listDirectory", ec, native);
        return false;
    }
    fs::directory_iterator it(fs::path(native), ec);
    if (ec)
        throwFileSystemError("listDirectory", ec, native);
    // An increment error is checked at the top of the next pass and again after the loop,
    // whichever the iterator reaches first.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            throwFileSystemError("listDirectory", ec, native);
        // Per-entry errors are not thrown: an entry whose status or size cannot be read is still
        // listed, as a non-directory or with size 0.
        std::error_code entryEc;
        const fs::file_status status = it->status(entryEc); // follows links; a dangling one is "not found"
        const bool directory = fs::is_directory(status);
        uint64_t size = 0;
        if (fs::is_regular_file(status)) {
            const uintmax_t fileSize = fs::file_size(it->path(), entryEc);
            size = entryEc ? 0 : static_cast<uint64_t>(fileSize);
        }
        std::string name = it->path().filename().string();
        std::string full = KuDirEntry::joinPath(displayPath, name);
        entries.emplace_back(std::move(name), directory, size, std::move(full));
    }
    if (ec)
        throwFileSystemError("listDirectory", ec, native);
    return true;
}

bool KuNativeFileSystem::makeDirectory(const std::string& path)
{
    const std::string native = getNativeDirectoryPath(path);
    std::error_code ec;
    fs::create_directory(fs::path(native), ec);
    if (!ec)
        return true; // created, or it existed already
    if (ec == std::errc::no_such_file_or_directory)
        return false; // the parent is missing: kuCreateDirectories creates it and retries
    throwFileSystemError("makeDirectory", ec, native);
}

bool KuNativeFileSystem::remove(const std::string& path)
{
    const std::string native = getNativePath(path);
    std::error_code ec;
    fs::remove(fs::path(native), ec);
    if (!ec)
        return true; // removed, or there was nothing to remove
    // Some systems report a non-empty directory as file_exists, so both codes mean the same thing
    // here.
    if (ec == std::errc::directory_not_empty || ec == std::errc::file_exists)
        return false; // a recursive kuRemove empties it first
    throwFileSystemError("remove", ec, native);
}

uint64_t KuNativeFileSystem::getBytesFree(const std::string& path)
{
    const std::string native = getNativePath(path);
    std::error_code ec;
    const fs::space_info info = fs::space(fs::path(native), ec);
    if (ec)
        throwFileSystemError("getBytesFree", ec, native);
    return static_cast<uint64_t>(info.free);
}

bool KuNativeFileSystem::isDirectory()
{
    // Tells KuVirtualFileSystem::listDirectory to list a mount of this file system as a directory,
    // not as one file whose size it reads.
    return true;
}
