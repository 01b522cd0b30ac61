/*
 * Tests the whole-file helpers on both a private temporary folder and a KuTestMemoryFileSystem
 * mounted under a "//MEMFS/..." path. Each helper is thus seen going through KuVirtualFileSystem
 * to either kind of file system. Failures surface as KxBase exceptions, and thrownText turns them
 * into their message, so the tests compare exact texts that include the file's name. MountGuard
 * ties each mount to a scope so later tests see a clean mount table.
 */
#include "foundation/files/kudir.h"
#include "foundation/files/kufile.h"
#include "foundation/files/kufileutils.h"
#include "foundation/files/kuvirtualfilesystem.h"
#include "foundation/core/kxbase.h"
#include "foundation/files/tests/kutempdir.h"
#include "foundation/files/tests/kutestmemoryfilesystem.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace {

class MountGuard
{
public:
    MountGuard(const std::string& path, KuBaseFileSystem* fs) : m_path(path) { KuVirtualFileSystem::mount(path, fs); }
    // false: the file system lives on the test's stack, so the unmount must not delete it.
    ~MountGuard() { KuVirtualFileSystem::unmount(m_path, false); }
    MountGuard(const MountGuard&) = delete;
    MountGuard& operator=(const MountGuard&) = delete;

private:
    std::string m_path;
};

// Returns the message of a thrown KxBase, or a marker when f returns normally; other exception
// types pass through.
template <class F> std::string thrownText(F&& f)
{
    try {
        f();
    } catch (const KxBase& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

using Lines = std::vector<std::string>;

} // namespace

TEST(KuFileUtils, ReadAndWriteWholeFiles)
{
    KuTempDir dir;
    const std::string path = dir / "whole.bin";
    const std::string bytes("a\0b\xff", 4);
    kuWriteFile(path, kuStringToDataBuffer(bytes));
    EXPECT_EQ(KuTempDir::readBytes(path), bytes);
    EXPECT_EQ(kuDataBufferToString(kuReadFile(path)), bytes);
    EXPECT_EQ(kuGetFileSize(path), 4);

    kuWriteFile(path, kuStringToDataBuffer("x")); // truncates
    EXPECT_EQ(kuDataBufferToString(kuReadFile(path)), "x");
    kuWriteFile(path, KuDataBuffer<unsigned char>());
    EXPECT_EQ(kuReadFile(path).getLength(), 0u);

    // operator/ appends "none\"", so the expected message's closing quote comes with the name.
    EXPECT_EQ(thrownText([&] { kuReadFile(dir / "none"); }), "KuFile::KuFile open failed, file \"" + dir / "none\"");
    // the system's reason with the file's name
    EXPECT_EQ(thrownText([&] { kuWriteFile(dir / "no/dir", KuDataBuffer<unsigned char>()); }),
              "kuWriteFile cannot create \"" + dir / "no/dir\": No such file or directory, file \"" + dir / "no/dir\"");
    EXPECT_EQ(thrownText([&] { kuGetFileSize(dir / "none"); }), "KuFile::KuFile open failed, file \"" + dir / "none\"");
}

TEST(KuFileUtils, FilesOf4GiBAreRefused)
{
    KuTempDir dir;
    const std::string path = dir / "huge.bin";
    // An empty file that ftruncate below extends to 2^32 bytes, a size kuGetFileSize still reports
    // but kuReadFile refuses.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Sparse: no blocks are written.
    const bool sized = ::ftruncate(fd, off_t(1) << 32) == 0;
    ::close(fd);
    if (!sized)
        GTEST_SKIP() << "the temporary folder's file system has no 4 GiB files";
    EXPECT_EQ(kuGetFileSize(path), int64_t(1) << 32);
    EXPECT_EQ(thrownText([&] { kuReadFile(path); }), "kuReadFile file too large, file \"" + path + "\"");
    Lines lines{"stale"};
    EXPECT_EQ(thrownText([&] { kuReadTextLines(path, lines, true); }),
              "kuReadFile file too large, file \"" + path + "\"");
    // The failed read leaves the output empty, not holding the old "stale" line.
    EXPECT_TRUE(lines.empty());
}

TEST(KuFileUtils, TextFiles)
{
    KuTempDir dir;
    const std::string path = dir / "t.txt";
    kuWriteTextFile(path, "a\nb\r\n\nc", true);
    // With true every "\n" becomes "\r\n", even one already preceded by "\r", which gives
    // "\r\r\n".
    EXPECT_EQ(KuTempDir::readBytes(path), "a\r\nb\r\r\n\r\nc");
    kuWriteTextFile(path, "a\nb", false);
    EXPECT_EQ(KuTempDir::readBytes(path), "a\nb");

    struct Case { std::string bytes; bool strip; Lines lines; };
    // With stripping, only a "\r" directly before a line feed goes. A final line feed adds no
    // empty line, but a leading one does: "\nfirst" gives "" and "first".
    const Case cases[] = {
        {"a\r\n\nb", true, {"a", "", "b"}},
        {"a\r\n\nb", false, {"a\r", "", "b"}},
        {"\nfirst", true, {"", "first"}},
        {"x\n", true, {"x"}},
        {"x\r", true, {"x\r"}}, // no line feed after it: kept
        {"\r\n", true, {""}},
        {"", true, {}},
        {std::string("ab\ncd\0ef\ngh", 11), true, {"ab", "cd"}}, // the text ends at a zero byte
        {"a\r\r\nb\n", true, {"a\r", "b"}},
    };
    for (const Case& c : cases) {
        KuTempDir::writeBytes(path, c.bytes);
        Lines lines{"stale"};
        kuReadTextLines(path, lines, c.strip);
        EXPECT_EQ(lines, c.lines) << testing::PrintToString(c.bytes) << (c.strip ? " stripped" : "");
    }
}

TEST(KuFileUtils, MemoryFileSystemTextAlwaysStripsCarriageReturns)
{
    KuTestMemoryFileSystem mem;
    MountGuard g("//MEMFS/T", &mem);
    mem.addFile("t", "a\r\nb\r\n");
    Lines lines;
    // strip is false, yet the memory file system's lines still lose their "\r".
    kuReadTextLines("//MEMFS/T/t", lines, false);
    EXPECT_EQ(lines, (Lines{"a", "b"}));

    kuWriteTextFile("//MEMFS/T/w", "1\n2\n", true);
    EXPECT_EQ(mem.content("w"), "1\r\n2\r\n");
}

TEST(KuFileUtils, ExistsAndWritable)
{
    KuTempDir dir;
    KuTempDir::writeBytes(dir / "f", "1");
    EXPECT_TRUE(kuFileExists(dir / "f"));
    EXPECT_TRUE(kuIsFileWritable(dir / "f"));
    EXPECT_EQ(KuTempDir::readBytes(dir / "f"), "1"); // not truncated
    EXPECT_FALSE(kuFileExists(dir / "g"));
    EXPECT_FALSE(kuIsFileWritable(dir / "g"));
    EXPECT_FALSE(std::filesystem::exists(dir / "g")); // nothing created
    // A directory counts as neither an existing file nor a writable one.
    EXPECT_FALSE(kuFileExists(dir.path()));
    EXPECT_FALSE(kuIsFileWritable(dir.path()));
    if (geteuid() != 0) { // root writes anyway
        std::filesystem::permissions(dir / "f", std::filesystem::perms::owner_read);
        EXPECT_TRUE(kuFileExists(dir / "f"));
        EXPECT_FALSE(kuIsFileWritable(dir / "f"));
    }

    KuTestMemoryFileSystem mem;
    MountGuard g("//MEMFS/E", &mem);
    mem.addFile("cfg0", "");
    EXPECT_TRUE(kuFileExists("//MEMFS/E/cfg0"));
    EXPECT_TRUE(kuIsFileWritable("//MEMFS/E/cfg0"));
    EXPECT_FALSE(kuFileExists("//MEMFS/E/cfg1"));
    EXPECT_FALSE(kuIsFileWritable("//MEMFS/E/cfg1"));
    // Asking whether a missing memory file is writable does not create it.
    EXPECT_EQ(mem.files.count("cfg1"), 0u);
}

TEST(KuFileUtils, CreateDirectoriesWithParents)
{
    KuTestMemoryFileSystem mem;
    MountGuard g("//MEMFS/D", &mem);
    // Without parents the first missing level fails, and nothing is created: only the root ""
    // remains.
    EXPECT_FALSE(kuCreateDirectories("//MEMFS/D/a/b/c", false));
    EXPECT_EQ(mem.directories.size(), 1u);
    EXPECT_TRUE(kuCreateDirectories("//MEMFS/D/a/b/c", true));
    EXPECT_EQ(mem.directories, (std::set<std::string>{"", "a", "a/b", "a/b/c"}));
    // The trailing "/" is normalised away, and directories that already exist count as success.
    EXPECT_TRUE(kuCreateDirectories("//MEMFS/D/a/b/c/", true));
    // A file in the way cannot become a directory.
    mem.addFile("a/f", "");
    EXPECT_FALSE(kuCreateDirectories("//MEMFS/D/a/f/g", true));

    KuTempDir dir;
    EXPECT_FALSE(kuCreateDirectories(dir / "x/y", false));
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));
    EXPECT_TRUE(kuCreateDirectories(dir / "x/y/z", true));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "x/y/z"));
    // Backslashes are normalised to "/" before the directories are made.
    EXPECT_TRUE(kuCreateDirectories(dir.path() + "\\p\\q", true));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "p/q"));
}

TEST(KuFileUtils, RemoveRecursively)
{
    KuTempDir dir;
    kuCreateDirectories(dir / "t/a/b", true);
    KuTempDir::writeBytes(dir / "t/f", "1");
    KuTempDir::writeBytes(dir / "t/a/b/g", "2");
    KuTempDir::writeBytes(dir / "outside", "3");
    std::filesystem::create_directory_symlink(dir.path(), dir / "t/a/loop"); // removed as a link, not followed
    // Without recursion a non-empty directory stays, and so does its content.
    EXPECT_FALSE(kuRemove(dir / "t", false));
    EXPECT_TRUE(std::filesystem::exists(dir / "t/f"));
    EXPECT_TRUE(kuRemove(dir / "t", true));
    EXPECT_FALSE(std::filesystem::exists(dir / "t"));
    // The "loop" link points back at the temporary root, so "outside" surviving shows the removal
    // did not follow it.
    EXPECT_EQ(KuTempDir::readBytes(dir / "outside"), "3");
    EXPECT_TRUE(kuRemove(dir / "outside", false));
    EXPECT_FALSE(std::filesystem::exists(dir / "outside"));

    KuTestMemoryFileSystem mem;
    MountGuard g("//MEMFS/Rm", &mem);
    mem.directories.insert("d");
    mem.directories.insert("d/e");
    mem.addFile("d/e/x", "1");
    mem.addFile("d/y", "2");
    mem.addFile("keep", "3");
    EXPECT_FALSE(kuRemove("//MEMFS/Rm/d", false));
    EXPECT_TRUE(kuRemove("//MEMFS/Rm/d", true));
    // d's files and subdirectories went before d itself, since the memory file system refuses to
    // remove a non-empty directory.
    EXPECT_EQ(mem.directories, (std::set<std::string>{""}));
    EXPECT_EQ(mem.files.size(), 1u);
    EXPECT_FALSE(kuRemove("//MEMFS/Rm/none", true));
}

TEST(KuFileUtils, CopyFileInChunks)
{
    KuTestMemoryFileSystem mem;
    MountGuard g("//MEMFS/C", &mem);
    struct Case { uint32_t size; uint32_t chunk; std::vector<std::string> operations; };
    // Each case copies size bytes in chunks of chunk bytes: 10 by 4 reads 4, 4, then 2. An empty
    // file causes no read or write at all, and chunk 0 copies 3 MiB as three 1 MiB pieces.
    const Case cases[] = {
        {10, 4, {"read 4", "write 4", "read 4", "write 4", "read 2", "write 2"}},
        {8, 4, {"read 4", "write 4", "read 4", "write 4"}},
        {3, 4, {"read 3", "write 3"}},
        {0, 4, {}},
        {3u << 20, 0, {"read 1048576", "write 1048576", "read 1048576", "write 1048576", "read 1048576",
                       "write 1048576"}}, // chunk 0 means 1 MiB
    };
    for (const Case& c : cases) {
        std::string bytes(c.size, '\0');
        // Bytes that vary with their position, so a misplaced or repeated chunk changes the
        // content.
        for (uint32_t i = 0; i < c.size; ++i)
            bytes[i] = static_cast<char>(i * 7 + 1);
        mem.addFile("src", bytes);
        // dst already holds longer content, so an equal result shows the copy truncated it first.
        mem.addFile("dst", "old content");
        mem.operations.clear();
        kuCopyFile("//MEMFS/C/src", "//MEMFS/C/dst", c.chunk);
        EXPECT_EQ(mem.operations, c.operations) << c.size << "/" << c.chunk;
        EXPECT_TRUE(mem.content("dst") == bytes) << c.size << "/" << c.chunk;
    }
    EXPECT_EQ(thrownText([] { kuCopyFile("//MEMFS/C/none", "//MEMFS/C/dst", 4); }),
              "KuFile::KuFile open failed, file \"//MEMFS/C/none\"");
    // The memory file system has no directory "no", so opening the destination fails.
    EXPECT_EQ(thrownText([] { kuCopyFile("//MEMFS/C/src", "//MEMFS/C/no/dst", 4); }),
              "KuFile::KuFile open failed, file \"//MEMFS/C/no/dst\"");
}

TEST(KuFileUtils, CopyDirectoryBetweenDiskAndMemory)
{
    KuTempDir dir;
    kuCreateDirectories(dir / "src/sub/deeper", true);
    KuTempDir::writeBytes(dir / "src/a", "alpha");
    KuTempDir::writeBytes(dir / "src/sub/b", "beta");
    KuTempDir::writeBytes(dir / "src/sub/deeper/c", "");

    KuTestMemoryFileSystem mem;
    MountGuard g("//MEMFS/CP", &mem);
    mem.addFile("a", "overwritten");
    // The source ends in "/". The copy overwrites the existing "a" and makes "sub" before
    // "sub/deeper", the order the memory file system requires.
    kuCopyDirectory(dir / "src/", "//MEMFS/CP");
    EXPECT_EQ(mem.content("a"), "alpha");
    EXPECT_EQ(mem.content("sub/b"), "beta");
    EXPECT_EQ(mem.content("sub/deeper/c"), "");
    EXPECT_EQ(mem.directories, (std::set<std::string>{"", "sub", "sub/deeper"}));

    // And back to a new folder whose parents do not exist yet.
    kuCopyDirectory("//MEMFS/CP\\", dir / "back/to/here");
    // The memory source ended in a backslash and the target's parents did not exist; both were
    // handled.
    EXPECT_EQ(KuTempDir::readBytes(dir / "back/to/here/a"), "alpha");
    EXPECT_EQ(KuTempDir::readBytes(dir / "back/to/here/sub/b"), "beta");
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "back/to/here/sub/deeper/c"));

    // A missing source fails when its directory is opened, before anything is copied.
    EXPECT_EQ(thrownText([&] { kuCopyTree(dir / "none", dir / "back"); }),
              "KuDir::KuDir open failed, file \"" + dir / "none\"");
}

TEST(KuFileUtils, BytesFreeComesFromTheHoldingFileSystem)
{
    KuTestMemoryFileSystem mem;
    mem.bytesFree = 4242;
    MountGuard g("//MEMFS/F", &mem);
    // The count comes from the file system holding the path, and "x" need not exist.
    EXPECT_EQ(kuGetBytesFree("//MEMFS/F/x"), 4242u);
    KuTempDir dir;
    EXPECT_GT(kuGetBytesFree(dir.path()), 0u);
}
