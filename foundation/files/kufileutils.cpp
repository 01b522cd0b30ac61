/*
 * Whole-file reads and writes, existence probes, directory creation, removal and copying on
 * virtual paths, built on KuFile, KuDir and the file system a path resolves to. Reads size a file
 * by seeking to its end and read it in one buffer. The directory helpers split a path into its
 * file system and relative path, call that file system directly, and recurse through KuDir
 * listings.
 */
#include "foundation/files/kufileutils.h"

#include "foundation/files/kudir.h"
#include "foundation/files/kufile.h"
#include "foundation/files/kunativefilesystem.h"
#include "foundation/files/kuvirtualfilesystem.h"
#include "foundation/core/kxbase.h"
#include "platform/filereplace.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

namespace {

constexpr uint32_t kDefaultChunkSize = 1048576;

} // namespace

KuDataBuffer<unsigned char> kuReadFile(const std::string& path)
{
    return kuReadFile(path, 0xFFFFFFFFu);
}

KuDataBuffer<unsigned char> kuReadFile(const std::string& path, uint32_t maxLength)
{
    KuFile file(path, KuBaseFileSystem::ACCESS_READ, KuBaseFileSystem::OPEN_EXISTING_ONLY, KuBaseFileSystem::HINT_RANDOM);
    // Seeking to the end yields the length; KuFile's constructor has already thrown if the file
    // could not be opened.
    const uint64_t length = file.seek(0, KuBaseFileHandle::SEEK_FROM_END);
    // Buffers count in 32 bits: a longer file would be read as a silent prefix.
    if (length > maxLength)
        throw KxFileError("kuReadFile file too large", path);
    file.seek(0, KuBaseFileHandle::SEEK_FROM_BEGINNING);
    return file.read(static_cast<uint32_t>(length));
}

void kuWriteFile(const std::string& path, const KuDataBuffer<unsigned char>& buffer)
{
    // A file of the computer's own file system is replaced whole (a temporary file beside it,
    // pushed to the disk, renamed over it): a crash or a full disk leaves the old bytes, never an
    // empty or torn file. Device files and the files of other file systems are written in place.
    std::string relativePath;
    KuBaseFileSystem* fileSystem = KuVirtualFileSystem::getFileSystem(path, relativePath);
    auto* native = fileSystem->getType() == KuBaseFileSystem::TYPE_NATIVE ? dynamic_cast<KuNativeFileSystem*>(fileSystem)
                                                                           : nullptr;
    // A path with a zero byte would be cut at that byte by the C calls below, so it is written
    // through KuFile instead.
    if (native && path.find('\0') == std::string::npos) {
        std::string target = native->getNativePath(relativePath);
        // A symbolic link stays; the file it names is replaced.
        if (char* resolved = ::realpath(target.c_str(), nullptr)) {
            target = resolved;
            std::free(resolved);
        }
        struct stat st;
        // stat failing, as for a file not yet created, counts as replaceable; a directory or
        // device fails S_ISREG and is written through KuFile below.
        if (::stat(target.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
            try {
                platform::replaceFile(target, buffer.getConstPtr(), buffer.getLength(), 0666, "kuWriteFile");
            } catch (const platform::ReplaceFailure& e) {
                // Rethrown as KxFileError with the virtual path, the error type the other paths of
                // this function throw.
                throw KxFileError(e.what(), path, e.inWords());
            }
            return;
        }
    }
    KuFile file(path, KuBaseFileSystem::ACCESS_WRITE, KuBaseFileSystem::CREATE_OR_TRUNCATE, KuBaseFileSystem::HINT_RANDOM);
    file.write(buffer);
}

void kuWriteTextFile(const std::string& path, const std::string& text, bool lineEnds)
{
    if (!lineEnds) {
        kuWriteFile(path, kuStringToDataBuffer(text));
        return;
    }
    std::string converted;
    converted.reserve(text.size() + text.size() / 16);
    // Every line feed gains a carriage return before it, even one already preceded by one:
    // "a\r\nb" becomes "a\r\r\nb".
    for (char c : text) {
        if (c == '\n')
            converted += '\r';
        converted += c;
    }
    kuWriteFile(path, kuStringToDataBuffer(converted));
}

void kuReadTextLines(const std::string& path, std::vector<std::string>& lines, bool stripCR, uint32_t maxLength)
{
    lines.clear();
    const KuDataBuffer<unsigned char> data = kuReadFile(path, maxLength);
    const char* bytes = reinterpret_cast<const char*>(data.getConstPtr());
    // A null data pointer, as for an empty file, gives length 0; strnlen stops at the first zero
    // byte or at the buffer's end, so no terminator is needed.
    const size_t length = bytes ? strnlen(bytes, data.getLength()) : 0; // text ends at the first zero byte
    if (KuVirtualFileSystem::getType(path) == KuBaseFileSystem::TYPE_CAMERA_MEMORY)
        stripCR = true;

    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] != '\n')
            continue;
        // With stripCR set, "a\r\nb" gives "a" at the line feed and "b" from the tail; a file
        // ending in a line feed adds no empty last line.
        size_t end = i;
        if (stripCR && end > start && bytes[end - 1] == '\r')
            --end;
        lines.emplace_back(bytes + start, end - start);
        start = i + 1;
    }
    if (start < length)
        lines.emplace_back(bytes + start, length - start);
}

int64_t kuGetFileSize(const std::string& path)
{
    KuFile file(path, KuBaseFileSystem::ACCESS_READ, KuBaseFileSystem::OPEN_EXISTING_ONLY, KuBaseFileSystem::HINT_RANDOM);
    return static_cast<int64_t>(file.seek(0, KuBaseFileHandle::SEEK_FROM_END));
}

bool kuFileExists(const std::string& path)
{
    KuFile file;
    return file.open(path, KuBaseFileSystem::ACCESS_READ, KuBaseFileSystem::OPEN_EXISTING_ONLY, KuBaseFileSystem::HINT_RANDOM);
}

bool kuIsFileWritable(const std::string& path)
{
    KuFile file;
    return file.open(path, KuBaseFileSystem::ACCESS_WRITE, KuBaseFileSystem::OPEN_EXISTING_ONLY, KuBaseFileSystem::HINT_RANDOM);
}

bool kuCreateDirectories(const std::string& path, bool withParents)
{
    std::string relativePath;
    KuBaseFileSystem* fileSystem = KuVirtualFileSystem::getFileSystem(path, relativePath);
    // The directory is tried first and parents only when that fails; a relative path without "/"
    // has no parent within its file system to create, so the first result stands.
    const bool made = fileSystem->makeDirectory(relativePath);
    if (made || !withParents || relativePath.find('/') == std::string::npos)
        return made;
    // For p/a/b the parent p/a is created recursively from the virtual path, cut at its last "/"
    // or "\", and then the original relative path is made again.
    const std::string::size_type slash = path.find_last_of("/\\");
    if (slash == std::string::npos || !kuCreateDirectories(path.substr(0, slash), true))
        return false;
    return fileSystem->makeDirectory(relativePath);
}

uint64_t kuGetBytesFree(const std::string& path)
{
    std::string relativePath;
    KuBaseFileSystem* fileSystem = KuVirtualFileSystem::getFileSystem(path, relativePath);
    return fileSystem->getBytesFree(relativePath);
}

bool kuRemove(const std::string& path, bool recursive)
{
    std::string relativePath;
    KuBaseFileSystem* fileSystem = KuVirtualFileSystem::getFileSystem(path, relativePath);
    // A file or an empty directory goes at once; with recursive set, a failure leads to listing
    // the path as a directory.
    if (fileSystem->remove(relativePath))
        return true;
    if (!recursive)
        return false;
    KuDir dir;
    if (!dir.open(path))
        return false;
    // Members are removed depth first through their listing paths; the first failure stops the
    // removal, and what was already removed stays removed.
    for (const KuDirEntry& entry : dir) {
        if (!kuRemove(entry.getPath(), true))
            return false;
    }
    return fileSystem->remove(relativePath);
}

void kuCopyFile(const std::string& sourcePath, const std::string& targetPath, uint32_t chunkSize)
{
    KuFile source(sourcePath, KuBaseFileSystem::ACCESS_READ, KuBaseFileSystem::OPEN_EXISTING_ONLY,
                  KuBaseFileSystem::HINT_WRITE_THROUGH);
    KuFile target(targetPath, KuBaseFileSystem::ACCESS_WRITE, KuBaseFileSystem::CREATE_OR_TRUNCATE,
                  KuBaseFileSystem::HINT_WRITE_THROUGH);
    if (chunkSize == 0)
        chunkSize = kDefaultChunkSize;
    // The length is taken once before copying; a 2.5 MiB file with 1 MiB chunks is copied as 1
    // MiB, 1 MiB and 0.5 MiB.
    const uint64_t size = source.getLength();
    uint64_t done = 0;
    while (done < size) {
        const uint64_t rest = size - done;
        const uint32_t count = rest < chunkSize ? static_cast<uint32_t>(rest) : chunkSize;
        target.write(source.read(count));
        done += count;
    }
}

void kuCopyTree(const std::string& sourceDirectory, const std::string& targetDirectory)
{
    // KuDir's constructor throws KxFileError when the source cannot be listed; paths below are
    // rebuilt from the given directories and entry names.
    const KuDir dir(sourceDirectory);
    for (const KuDirEntry& entry : dir) {
        const std::string source = sourceDirectory + "/" + entry.getName();
        const std::string target = targetDirectory + "/" + entry.getName();
        if (entry.isDirectory()) {
            std::string relativePath;
            // The result is not checked, so the copy goes on whatever makeDirectory returns.
            KuVirtualFileSystem::getFileSystem(target, relativePath)->makeDirectory(relativePath);
            kuCopyTree(source, target);
        } else {
            kuCopyFile(source, target, kDefaultChunkSize);
        }
    }
}

void kuCopyDirectory(const std::string& sourceDirectory, const std::string& targetDirectory)
{
    const std::string source = kuNormalizePath(sourceDirectory);
    const std::string target = kuNormalizePath(targetDirectory);
    kuCreateDirectories(target, true);
    kuCopyTree(source, target);
}
