/*
 * Tests the native file system against real files in temporary folders. They cover which
 * combinations of access and creation codes open a file, with what size and position; the
 * enforcement of read and write rights; seeking, truncating and flushing; and directory listings
 * under a display path, including symbolic links. They also cover the prefixing of a root folder,
 * creating and removing folders, free space, and a failed close in a destructor being logged
 * rather than thrown. Failures are compared by their exception text through thrownText.
 */
#include "foundation/files/kufile.h"
#include "foundation/files/kunativefilehandle.h"
#include "foundation/files/kunativefilesystem.h"
#include "foundation/core/kxbase.h"
#include "foundation/files/tests/kutempdir.h"
#include "foundation/log/tests/kutestlogcapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

KuDataBuffer<unsigned char> bytesOf(const std::string& text)
{
    return kuStringToDataBuffer(text);
}

std::string textOf(const KuDataBuffer<unsigned char>& buffer)
{
    return kuDataBufferToString(buffer);
}

// Returns the text of a thrown KxBase, or a marker string when f returns normally, so a missing
// throw shows up as a readable mismatch. Exceptions of other types pass through.
template <class F> std::string thrownText(F&& f)
{
    try {
        f();
    } catch (const KxBase& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// One row of the open matrix: the codes passed to openFile, the state of the file before, and what
// is expected after.
struct OpenCase
{
    uint32_t access;
    uint32_t creation;
    bool exists;       // a 10-byte file is there before opening
    // Whether openFile returns a handle rather than null.
    bool opens;
    bool existsAfter;  // the file is there after the handle is closed
    // Checked only when existsAfter is true.
    uint64_t sizeAfter;
    // Compared with tell() only when the file opened, e.g. 10 when opening at the end of the
    // existing 10-byte file.
    uint64_t position; // right after opening
};

// access 0 read, 1 write, 2 both; creation 0 create-or-truncate, 1 existing only, 2 open-or-create at the end.
const OpenCase kOpenCases[] = {
    {0, 0, true, false, true, 10, 0}, // read-only never truncates
    {0, 0, false, true, true, 0, 0},  // ... but creates a missing file
    {1, 0, true, true, true, 0, 0},
    {2, 0, true, true, true, 0, 0},
    {1, 0, false, true, true, 0, 0},
    {0, 1, true, true, true, 10, 0},
    {0, 1, false, false, false, 0, 0},
    {2, 1, false, false, false, 0, 0},
    {1, 2, true, true, true, 10, 10},
    {0, 2, true, true, true, 10, 10},
    {2, 2, false, true, true, 0, 0},
    {3, 1, true, false, true, 10, 0}, // unknown access
    {1, 3, true, false, true, 10, 0}, // unknown creation
    {1, 3, false, false, false, 0, 0},
};

} // namespace

TEST(KuNativeFileSystem, CreationAndAccessMatrix)
{
    // Each case runs in its own temporary folder, so no case sees another's file.
    for (const OpenCase& c : kOpenCases) {
        SCOPED_TRACE("access " + std::to_string(c.access) + " creation " + std::to_string(c.creation) +
                     (c.exists ? " existing" : " missing"));
        KuTempDir dir;
        const std::string path = dir / "f.bin";
        if (c.exists)
            KuTempDir::writeBytes(path, "0123456789");
        KuNativeFileSystem fs;
        {
            std::unique_ptr<KuBaseFileHandle> h = fs.openFile(path, c.access, c.creation, 1);
            ASSERT_EQ(h != nullptr, c.opens);
            if (h) {
                EXPECT_EQ(h->tell(), c.position);
            }
        }
        // The inner scope has already destroyed the handle, so this checks the file left once it
        // is closed.
        ASSERT_EQ(std::filesystem::exists(path), c.existsAfter);
        if (c.existsAfter) {
            EXPECT_EQ(std::filesystem::file_size(path), c.sizeAfter);
        }
        // An existing file whose size stayed at 10 must also keep its bytes, not just its length.
        if (c.exists && c.sizeAfter == 10) {
            EXPECT_EQ(KuTempDir::readBytes(path), "0123456789");
        }
    }
}

TEST(KuNativeFileSystem, AccessRightsAreEnforced)
{
    KuTempDir dir;
    const std::string path = dir / "f.bin";
    KuTempDir::writeBytes(path, "abc");
    KuNativeFileSystem fs;
    auto reader = fs.openFile(path, 0, 1, 0);
    ASSERT_TRUE(reader);
    // A handle opened read-only refuses to write, and the error names the file.
    EXPECT_EQ(thrownText([&] { reader->write(bytesOf("x")); }),
              "KuNativeFileHandle::write failed, file \"" + path + "\"");
    auto writer = fs.openFile(path, 1, 1, 0);
    ASSERT_TRUE(writer);
    EXPECT_EQ(thrownText([&] { writer->read(1); }), "KuNativeFileHandle::read failed, file \"" + path + "\"");
    // Reads "ab", which leaves the position at 2. The write then replaces "c" and extends the
    // file, so "abc" becomes "abXY" and write returns the 2 bytes written.
    auto both = fs.openFile(path, 2, 1, 2); // write-through
    ASSERT_TRUE(both);
    EXPECT_EQ(textOf(both->read(2)), "ab");
    EXPECT_EQ(both->write(bytesOf("XY")), 2u);
    // The bytes are read while the handle is still open.
    EXPECT_EQ(KuTempDir::readBytes(path), "abXY");
}

TEST(KuNativeFileSystem, AppendOpeningWritesAtTheEnd)
{
    KuTempDir dir;
    const std::string path = dir / "log.txt";
    KuTempDir::writeBytes(path, "one\n");
    KuNativeFileSystem fs;
    {
        // Open-or-create at the end places the position at 4, just past "one\n", so the first
        // write appends.
        auto h = fs.openFile(path, 1, 2, 0);
        ASSERT_TRUE(h);
        h->write(bytesOf("two\n"));
        // Not an O_APPEND file: a seek moves the writing position.
        h->seek(0, 0);
        // Overwrites the first three bytes in place and leaves the appended "two\n" intact.
        h->write(bytesOf("ONE"));
    }
    EXPECT_EQ(KuTempDir::readBytes(path), "ONE\ntwo\n");
}

TEST(KuNativeFileSystem, ReadsAreShortAtTheEnd)
{
    KuTempDir dir;
    const std::string path = dir / "f.bin";
    KuTempDir::writeBytes(path, std::string(40, 'z'));
    KuNativeFileSystem fs;
    auto h = fs.openFile(path, 0, 1, 0);
    ASSERT_TRUE(h);
    // seek returns the new position.
    EXPECT_EQ(h->seek(10, 0), 10u);
    EXPECT_FALSE(h->eof());
    // Asking for 100 bytes from position 10 of a 40-byte file returns the 30 that remain.
    EXPECT_EQ(h->read(100).getLength(), 30u);
    // Reaching the end makes eof() true; later reads return empty buffers, and so does a read of
    // zero bytes.
    EXPECT_TRUE(h->eof());
    EXPECT_EQ(h->read(100).getLength(), 0u);
    EXPECT_EQ(h->read(0).getLength(), 0u);
}

TEST(KuNativeFileSystem, SeekTellTruncate)
{
    KuTempDir dir;
    const std::string path = dir / "f.bin";
    KuTempDir::writeBytes(path, "0123456789");
    KuNativeFileSystem fs;
    auto h = fs.openFile(path, 2, 1, 1);
    ASSERT_TRUE(h);
    // Origin 2 counts from the end, so 10 - 4 = 6; origin 1 counts from the current position, so 6
    // - 2 = 4.
    EXPECT_EQ(h->seek(-4, 2), 6u);
    EXPECT_EQ(h->seek(-2, 1), 4u);
    EXPECT_EQ(h->tell(), 4u);
    EXPECT_EQ(h->seek(3, 9), 3u); // an unknown origin counts from the beginning
    // A position before the beginning throws.
    EXPECT_EQ(thrownText([&] { h->seek(-20, 0); }), "KuNativeFileHandle::seek failed, file \"" + path + "\"");
    // Past the end the position is not the end.
    EXPECT_EQ(h->seek(12, 0), 12u);
    // eof() is true only at the exact end, not beyond it.
    EXPECT_FALSE(h->eof());
    h->seek(4, 0);
    // Cuts the file at the current position 4, which makes that position the end.
    EXPECT_TRUE(h->truncate());
    EXPECT_TRUE(h->eof());
    EXPECT_EQ(std::filesystem::file_size(path), 4u);
    EXPECT_EQ(textOf(h->read(10)), "");
    h->seek(0, 0);
    EXPECT_EQ(textOf(h->read(10)), "0123");
}

TEST(KuNativeFileSystem, FlushPushesWrittenData)
{
    KuTempDir dir;
    const std::string path = dir / "f.bin";
    // Goes through KuFile with the named constants instead of the numeric codes.
    KuFile file(path, KuBaseFileSystem::ACCESS_WRITE, KuBaseFileSystem::CREATE_OR_TRUNCATE,
                KuBaseFileSystem::HINT_SEQUENTIAL);
    file.write(bytesOf("0123"));
    EXPECT_TRUE(file.flush());
    EXPECT_EQ(KuTempDir::readBytes(path), "0123");
    file.close();
    // flush() reports false once the file has been closed.
    EXPECT_FALSE(file.flush()) << "a closed file has nothing to push";
}

TEST(KuNativeFileSystem, DirectoriesAreNotFiles)
{
    KuTempDir dir;
    KuNativeFileSystem fs;
    // Opening the folder itself fails for each of the nine access and creation combinations.
    for (uint32_t access : {0u, 1u, 2u})
        for (uint32_t creation : {0u, 1u, 2u})
            EXPECT_FALSE(fs.openFile(dir.path(), access, creation, 0)) << access << "/" << creation;
}

TEST(KuNativeFileSystem, ListsWithDisplayPath)
{
    KuTempDir dir;
    KuTempDir::writeBytes(dir / "a.txt", "12345");
    std::filesystem::create_directory(dir / "sub");
    KuTempDir::writeBytes(dir / "sub/inner", "x");
    std::filesystem::create_symlink(dir / "a.txt", dir / "link");
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");

    KuNativeFileSystem fs;
    std::vector<KuDirEntry> entries;
    // Each entry's path is the display path, a '/', and the name, not the native path.
    ASSERT_TRUE(fs.listDirectory(entries, dir.path(), "//VIEW/x"));
    // Sorted by name so the test does not depend on the order the listing returns.
    std::sort(entries.begin(), entries.end(),
              [](const KuDirEntry& a, const KuDirEntry& b) { return a.getName() < b.getName(); });
    ASSERT_EQ(entries.size(), 4u);
    struct Expected { const char* name; bool directory; uint64_t size; };
    // A link to a file counts as a file with its target's size. A dangling link counts as a file
    // of size 0 and does not make the listing fail.
    const Expected expected[] = {{"a.txt", false, 5}, {"dangling", false, 0}, {"link", false, 5}, {"sub", true, 0}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(entries[i].getName(), expected[i].name);
        EXPECT_EQ(entries[i].isDirectory(), expected[i].directory) << expected[i].name;
        EXPECT_EQ(entries[i].isFile(), !expected[i].directory);
        EXPECT_EQ(entries[i].getSize(), expected[i].size) << expected[i].name;
        EXPECT_EQ(entries[i].getPath(), std::string("//VIEW/x/") + expected[i].name);
    }

    // Entries are appended; an empty display path gives the bare names.
    ASSERT_TRUE(fs.listDirectory(entries, dir / "sub", ""));
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries.back().getPath(), "inner");
    EXPECT_EQ(entries.back().getSize(), 1u);

    EXPECT_FALSE(fs.listDirectory(entries, dir / "missing", "m"));
    EXPECT_FALSE(fs.listDirectory(entries, dir / "a.txt", "m")); // a file is not a directory
    // Both failed listings return false and add nothing.
    EXPECT_EQ(entries.size(), 5u);
}

TEST(KuNativeFileSystem, RootIsPrefixed)
{
    KuTempDir dir;
    std::filesystem::create_directory(dir / "r");
    // The root is given with backslashes and a trailing separator.
    KuNativeFileSystem fs(dir.path() + "\\r\\");
    // The root is stored with '/' separators and no trailing one, so every path built from it gets
    // exactly one '/'.
    EXPECT_EQ(fs.getRoot(), dir.path() + "/r");
    EXPECT_EQ(fs.getNativePath("x/y"), dir.path() + "/r/x/y");
    EXPECT_EQ(fs.getNativeDirectoryPath("x"), dir.path() + "/r/x/");
    // Without a root, paths pass through unchanged, and an empty folder path gets no trailing '/'.
    EXPECT_EQ(KuNativeFileSystem().getNativePath("x/y"), "x/y");
    EXPECT_EQ(KuNativeFileSystem().getNativeDirectoryPath(""), "");
    EXPECT_EQ(fs.getType(), 0u);
    EXPECT_TRUE(fs.isDirectory());

    // Relative paths are opened below the root.
    auto h = fs.openFile("f", 1, 0, 0);
    ASSERT_TRUE(h);
    h->write(bytesOf("rooted"));
    // Closes the handle before the file is read back.
    h.reset();
    EXPECT_EQ(KuTempDir::readBytes(dir / "r/f"), "rooted");
    std::vector<KuDirEntry> entries;
    // An empty path lists the root itself, and the entry path is built from the display path
    // "top".
    ASSERT_TRUE(fs.listDirectory(entries, "", "top"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].getPath(), "top/f");
}

TEST(KuNativeFileSystem, MakeAndRemove)
{
    KuTempDir dir;
    KuNativeFileSystem fs;
    EXPECT_TRUE(fs.makeDirectory(dir / "d"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "d"));
    // Creating a folder that already exists counts as success.
    EXPECT_TRUE(fs.makeDirectory(dir / "d")); // already there
    // A missing parent is reported, not thrown, so that callers can create parents first.
    EXPECT_FALSE(fs.makeDirectory(dir / "x/y"));
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));

    KuTempDir::writeBytes(dir / "d/f", "1");
    // A folder that still holds a file is not removed, and remove returns false.
    EXPECT_FALSE(fs.remove(dir / "d")); // not empty
    EXPECT_TRUE(std::filesystem::exists(dir / "d/f"));
    EXPECT_TRUE(fs.remove(dir / "d/f"));
    EXPECT_TRUE(fs.remove(dir / "d"));
    EXPECT_FALSE(std::filesystem::exists(dir / "d"));
    // Removing a path that is no longer there returns true.
    EXPECT_TRUE(fs.remove(dir / "d")); // nothing left to remove

    // Other failures throw with the system's text.
    KuTempDir::writeBytes(dir / "plain", "1");
    // A parent that is a plain file is not a missing parent, so this failure throws. The message
    // starts with the method name and quotes the path with a trailing '/'.
    const std::string text = thrownText([&] { fs.makeDirectory(dir / "plain/sub"); });
    EXPECT_EQ(text.rfind("KuNativeFileSystem::makeDirectory failed: ", 0), 0u) << text;
    EXPECT_NE(text.find("file \"" + dir.path() + "/plain/sub/\""), std::string::npos) << text;
}

TEST(KuNativeFileSystem, BytesFree)
{
    KuTempDir dir;
    KuNativeFileSystem fs;
    // Other programs write to the volume meanwhile: compare within 256 MiB.
    const uint64_t before = std::filesystem::space(dir.path()).free;
    const uint64_t got = fs.getBytesFree(dir.path());
    const uint64_t after = std::filesystem::space(dir.path()).free;
    // 256 << 20 = 268435456 bytes, the allowed difference on either side of the two measurements.
    const uint64_t slack = uint64_t(256) << 20;
    EXPECT_GT(got, 0u);
    EXPECT_LE(got, std::max(before, after) + slack);
    EXPECT_GE(got + slack, std::min(before, after));
    // A path that does not exist throws rather than returning 0.
    const std::string text = thrownText([&] { fs.getBytesFree(dir / "missing"); });
    EXPECT_EQ(text.rfind("KuNativeFileSystem::getBytesFree failed: ", 0), 0u) << text;
}

TEST(KuNativeFileSystem, FailedCloseIsLoggedNotThrown)
{
    KuTempDir dir;
    KuTestLogCapture log;
    auto handle = std::make_unique<KuNativeFileHandle>(dir / "f");
    ASSERT_TRUE(handle->open(1, 0, 0));
    {
        // A handle closed normally by its destructor logs nothing.
        auto quiet = std::make_unique<KuNativeFileHandle>(dir / "g");
        ASSERT_TRUE(quiet->open(1, 0, 0));
    }
    EXPECT_TRUE(log.lines.empty());
    // Closed behind the handle's back, so that its own close fails with EBADF.
    ASSERT_EQ(::close(handle->getDescriptor()), 0);
    // The destructor does not throw; it logs a single warning line instead.
    EXPECT_NO_THROW(handle.reset());
    EXPECT_EQ(log.lines, (std::vector<std::string>{"W KuNativeFileHandle::~KuNativeFileHandle close failed"}));
}
