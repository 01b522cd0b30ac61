/*
 * Tests the virtual file system, a process-wide table of file systems mounted at normalised paths.
 * A path resolves to the mount whose path is its longest whole-component prefix, plus the path
 * relative to that mount; with no mount it falls back, and an unmounted "//MEMFS/" path gets a
 * memory-type fallback that opens nothing. Repeated separators, "." and ".." are resolved before
 * the mount is chosen, and a path whose ".." climbs above a mount it reached is refused. Listings
 * add mount points to their parent directories. KuFile and KuDir reach memory and native files
 * through this table, and MountGuard unmounts each test's mounts.
 */
#include "foundation/files/kudir.h"
#include "foundation/files/kufile.h"
#include "foundation/files/kuvirtualfilesystem.h"
#include "foundation/core/kxbase.h"
#include "foundation/files/tests/kutempdir.h"
#include "foundation/log/tests/kutestlogcapture.h"
#include "foundation/files/tests/kutestmemoryfilesystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

// Mounts a file system for the lifetime of the guard.
class MountGuard
{
public:
    // The guard does not own fs: unmount with false leaves it alive, while unmount with true
    // deletes it, as RemountReplacesAndUnmountCanDelete shows.
    MountGuard(const std::string& path, KuBaseFileSystem* fs) : m_path(path) { KuVirtualFileSystem::mount(path, fs); }
    ~MountGuard() { KuVirtualFileSystem::unmount(m_path, false); }
    // Copies are deleted so that one mount is never unmounted twice.
    MountGuard(const MountGuard&) = delete;
    MountGuard& operator=(const MountGuard&) = delete;

private:
    std::string m_path;
};

std::vector<std::string> namesOf(const KuDir& dir)
{
    std::vector<std::string> names;
    for (const KuDirEntry& e : dir)
        names.push_back(e.getName());
    // Sorting makes comparisons independent of the order a listing returns.
    std::sort(names.begin(), names.end());
    return names;
}

// Returns the message of a KxBase thrown by f; if nothing is thrown, a marker string makes the
// comparison fail visibly. Other exception types propagate.
template <class F> std::string thrownText(F&& f)
{
    try {
        f();
    } catch (const KxBase& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

} // namespace

TEST(KuVirtualFileSystem, NormalizePath)
{
    // Backslashes become slashes and one trailing separator is dropped, so "a//" keeps one. A lone
    // "/" stays, "//" becomes "/", and a leading double separator survives, as "\\\\x\\" becomes
    // "//x".
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\a\\b\\", "C:/a/b"}, {"a//", "a/"}, {"a/b", "a/b"}, {"", ""},
        {"/", "/"}, // the root of the native disk stays
        {"//", "/"}, {"\\\\x\\", "//x"}, {"//MEMFS/0A1B/", "//MEMFS/0A1B"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(kuNormalizePath(in), out) << in;
    EXPECT_EQ(kuGetFirstPathComponent("0A1B/cfg/x"), "0A1B");
    EXPECT_EQ(kuGetFirstPathComponent("0A1B"), "0A1B");
    // A path starting with "/" has an empty first component.
    EXPECT_EQ(kuGetFirstPathComponent("/x"), "");
}

TEST(KuVirtualFileSystem, LongestWholeComponentPrefixWins)
{
    KuTestMemoryFileSystem device, config, ab;
    MountGuard g1("//MEMFS/0A1B", &device);
    // The trailing backslash is stripped on mounting, so this mount sits at "//MEMFS/0A1B/cfg",
    // nested inside g1.
    MountGuard g2("//MEMFS/0A1B/cfg\\", &config); // normalised on mounting
    MountGuard g3("//MEMFS/ab", &ab);

    struct Case { const char* path; KuBaseFileSystem* fs; const char* relative; };
    // A prefix must end at a component boundary, so "cfgx" goes to the device and not to cfg. A
    // path equal to a mount point has relative "". Without a mount, relative is the whole
    // normalised path, for example "/tmp/x\\y\\" becoming "/tmp/x/y".
    const Case cases[] = {
        {"//MEMFS/0A1B/cfg/x", &config, "x"},
        {"//MEMFS/0A1B/cfg/x/y", &config, "x/y"},
        {"//MEMFS/0A1B/cfgx", &device, "cfgx"},
        {"//MEMFS/0A1B/cfg", &config, ""},
        {"//MEMFS/0A1B/cfg/", &config, ""},
        {"\\\\MEMFS\\0A1B\\cfg\\x", &config, "x"},
        {"//MEMFS/0A1B", &device, ""},
        {"//MEMFS/0A1B/", &device, ""},
        {"//MEMFS/0A1B/feat", &device, "feat"},
        {"//MEMFS/ab/f", &ab, "f"},
        {"//memfs/ab/f", nullptr, "//memfs/ab/f"}, // case matters
        {"//MEMFS/a", nullptr, "//MEMFS/a"},
        {"//MEMFS/abc", nullptr, "//MEMFS/abc"},
        {"//MEMFS/0A1", nullptr, "//MEMFS/0A1"},
        {"/tmp/x\\y\\", nullptr, "/tmp/x/y"},
    };
    for (const Case& c : cases) {
        // Starts as "junk" to prove that resolve overwrites relative in every case.
        std::string relative = "junk";
        // A non-negative index means a mount was found; -1 means none.
        const int index = KuVirtualFileSystem::resolve(c.path, relative);
        EXPECT_EQ(relative, c.relative) << c.path;
        EXPECT_EQ(index >= 0, c.fs != nullptr) << c.path;
        std::string relative2;
        KuBaseFileSystem* fs = KuVirtualFileSystem::getFileSystem(c.path, relative2);
        EXPECT_EQ(relative2, c.relative);
        // An unmounted "//MEMFS/..." path stays a camera memory path that opens nothing.
        const bool unmountedMemory = !c.fs && std::string(c.path).rfind("//MEMFS/", 0) == 0;
        if (c.fs) {
            EXPECT_EQ(fs, c.fs) << c.path;
        } else {
            // Without a mount, getFileSystem still returns a file system, whose type separates
            // unmounted memory paths from native ones.
            EXPECT_EQ(fs->getType(), unmountedMemory ? 2u : 0u) << c.path;
        }
        EXPECT_EQ(KuVirtualFileSystem::getType(c.path), c.fs || unmountedMemory ? 2u : 0u) << c.path;
    }
}

// Every spelling of a path under a mount point reaches that mount with a plain relative path,
// and no ".." leads above a mount point: repeated "/", "." and ".." are resolved before the mount
// is chosen.
TEST(KuVirtualFileSystem, MountIsChosenOnTheResolvedPath)
{
    KuTestMemoryFileSystem cam, memfs;
    MountGuard g1("//MEMFS/CAM", &cam);
    // This spelling normalises to "//MEMFS/CAM", so the second mount replaces the first; both name
    // cam, so the cases do not depend on which one wins.
    MountGuard g2("//MEMFS/CAM/./", &cam); // the same mount point, replaced
    cam.addFile("a", "in cam");
    struct Case { const char* path; KuBaseFileSystem* fs; const char* relative; };
    // Every spelling is first resolved to "//MEMFS/CAM/a" or the mount point itself, then matched.
    const Case cases[] = {
        {"//MEMFS//CAM/a", &cam, "a"},
        {"//MEMFS/./CAM/a", &cam, "a"},
        {"//MEMFS/CAM/./a", &cam, "a"},
        {"//MEMFS/CAM//a/", &cam, "a"},
        {"///MEMFS/CAM/a", &cam, "a"},
        {"//MEMFS/CAM/b/../a", &cam, "a"},
        {"//MEMFS/X/../CAM/a", &cam, "a"},
        {"\\\\MEMFS\\.\\CAM\\\\a", &cam, "a"},
        {"//MEMFS/CAM/sub/..", &cam, ""},
        {"//../MEMFS/CAM/a", &cam, "a"}, // ".." stops at the root
    };
    for (const Case& c : cases) {
        std::string relative = "junk";
        const int index = KuVirtualFileSystem::resolve(c.path, relative);
        EXPECT_EQ(index >= 0, c.fs != nullptr) << c.path;
        EXPECT_EQ(relative, c.relative) << c.path;
        std::string relative2;
        EXPECT_EQ(KuVirtualFileSystem::getFileSystem(c.path, relative2), c.fs) << c.path;
    }
    // KuFile resolves the path the same way, so the odd spelling still reads cam's file.
    EXPECT_EQ(kuDataBufferToString(KuFile("//MEMFS/./CAM//a", 0, 1, 1).read(100)), "in cam");
    // a listing of the parent in any spelling shows the mount point
    for (const char* parent : {"//MEMFS", "//MEMFS/.", "//MEMFS//"}) {
        KuDir dir;
        EXPECT_TRUE(dir.open(parent)) << parent;
        EXPECT_EQ(namesOf(dir), std::vector<std::string>{"CAM"}) << parent;
    }
}

// A ".." that climbs above a mount point the path reached leaves the mount: the path names
// nothing, neither in the mount nor in the native file system behind it, whatever it resolves to.
TEST(KuVirtualFileSystem, APathThatClimbsOutOfItsMountIsRefused)
{
    KuTempDir dir;
    KuTempDir::writeBytes(dir / "secret", "native secret");
    std::filesystem::create_directory(dir / "cam");
    KuTestMemoryFileSystem cam;
    cam.addFile("a", "in cam");
    // Mounts over a real native directory, so a refused path could otherwise fall through to the
    // disk.
    MountGuard overNative(dir / "cam", &cam);
    MountGuard memory("//MEMFS/CAM", &cam);
    // resolved is the normalised path that resolve leaves in relative. The last case resolves back
    // into the mount, yet it is still refused because it climbed out on the way.
    const struct
    {
        std::string path;
        std::string resolved;
    } cases[] = {
        {dir / "cam/../secret", dir / "secret"},
        {dir / "cam/x/../../secret", dir / "secret"},
        {"//MEMFS/CAM/../../etc/passwd", "//etc/passwd"},
        {"\\\\MEMFS\\CAM\\..\\..\\etc", "//etc"},
        {"//MEMFS/CAM/..", "//MEMFS"},
        {"//MEMFS/../tmp", "//tmp"},
        {"//MEMFS/CAM/../../../../MEMFS/CAM/a", "//MEMFS/CAM/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string relative;
        EXPECT_EQ(KuVirtualFileSystem::resolve(c.path, relative), -1);
        EXPECT_EQ(relative, c.resolved);
        // Even the cases that resolve to native paths report the camera memory type and not the
        // native one, so nothing routes them to the disk.
        EXPECT_EQ(KuVirtualFileSystem::getType(c.path), uint32_t(KuBaseFileSystem::TYPE_CAMERA_MEMORY)); // not native
        // Opening and listing both fail as well, so a refused path names nothing anywhere.
        EXPECT_EQ(KuVirtualFileSystem::openFile(c.path, 0, 1, 1), nullptr);
        std::vector<KuDirEntry> entries;
        EXPECT_FALSE(KuVirtualFileSystem::listDirectory(entries, c.path));
        EXPECT_TRUE(entries.empty());
    }
    // Inside the mount a ".." is harmless, and the native file stays reachable by its own path.
    EXPECT_EQ(kuDataBufferToString(KuFile(dir / "cam/x/../a", 0, 1, 1).read(100)), "in cam");
    EXPECT_EQ(kuDataBufferToString(KuFile(dir / "secret", 0, 1, 1).read(100)), "native secret");
}

// A NUL byte would cut the path where the system reads it and name another file; a path longer
// than the system takes names no directory. Each operation fails its own documented way.
TEST(KuVirtualFileSystem, PathsNoFileCanHaveFailQuietly)
{
    KuTempDir dir;
    KuTempDir::writeBytes(dir / "x", "native x");
    KuTestMemoryFileSystem cam;
    MountGuard g("//MEMFS/CAM", &cam);
    cam.addFile("x", "cam x");
    const std::string nul(1, '\0');
    // Without a check, the system would read each path only up to the NUL and open the existing
    // "x" instead.
    for (const std::string& path : {dir / "x" + nul + "junk", dir / "x" + nul, "//MEMFS/CAM/x" + nul + "y"}) {
        EXPECT_EQ(KuVirtualFileSystem::openFile(path, 0, 1, 1), nullptr) << path.size();
        KuFile file;
        EXPECT_FALSE(file.open(path, 0, 1, 1)) << path.size();
    }
    // The stale entry shows that a failed listing still clears the output vector.
    std::vector<KuDirEntry> entries{KuDirEntry("stale", false, 0, "stale")};
    EXPECT_FALSE(KuVirtualFileSystem::listDirectory(entries, dir.path() + nul + "zz"));
    EXPECT_TRUE(entries.empty());
    // A single component of 1 MiB is beyond what the system accepts.
    const std::string longPath = dir.path() + "/" + std::string(1 << 20, 'a');
    EXPECT_FALSE(KuVirtualFileSystem::listDirectory(entries, longPath));
    EXPECT_EQ(KuVirtualFileSystem::openFile(longPath, 0, 1, 1), nullptr);
    // The KuDir constructor throws where listDirectory and open only return false.
    EXPECT_EQ(thrownText([&] { KuDir d(longPath); }), "KuDir::KuDir open failed, file \"" + longPath + "\"");
}

TEST(KuVirtualFileSystem, ShortPrefixDoesNotCaptureLongerName)
{
    KuTestMemoryFileSystem a, ab;
    MountGuard ga("//MEMFS/a", &a);
    MountGuard gab("//MEMFS/ab", &ab);
    // The same file name in both mounts shows which mount each path reaches.
    a.addFile("f", "in a");
    ab.addFile("f", "in ab");
    EXPECT_EQ(kuDataBufferToString(KuFile("//MEMFS/a/f", 0, 1, 1).read(100)), "in a");
    EXPECT_EQ(kuDataBufferToString(KuFile("//MEMFS/ab/f", 0, 1, 1).read(100)), "in ab");
}

TEST(KuVirtualFileSystem, RemountReplacesAndUnmountCanDelete)
{
    bool firstDestroyed = false, secondDestroyed = false;
    auto first = std::make_unique<KuTestMemoryFileSystem>();
    auto second = std::make_unique<KuTestMemoryFileSystem>();
    // The flags let the test see which file system a later step deleted.
    first->destroyed = &firstDestroyed;
    second->destroyed = &secondDestroyed;
    std::string relative;
    KuTestLogCapture log;

    KuVirtualFileSystem::mount("//MEMFS/R", first.get());
    EXPECT_TRUE(log.lines.empty());
    // The replacement is logged with the path as it was passed, trailing slash included.
    KuVirtualFileSystem::mount("//MEMFS/R/", second.get()); // same mount point
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "W KuVirtualFileSystem::mount overwriting already mounted virtual path (//MEMFS/R/)"}));
    EXPECT_EQ(KuVirtualFileSystem::getFileSystem("//MEMFS/R/x", relative), second.get());
    // Replacing a mount does not delete the old file system.
    EXPECT_FALSE(firstDestroyed); // the replaced one stays with its owner

    KuVirtualFileSystem::unmount("//MEMFS/R", true);
    // unmount(..., true) already deleted second, so releasing it keeps the unique_ptr from
    // deleting it again.
    second.release(); // deleted by the unmount
    EXPECT_TRUE(secondDestroyed);
    EXPECT_EQ(KuVirtualFileSystem::resolve("//MEMFS/R/x", relative), -1);
    EXPECT_FALSE(firstDestroyed);

    KuVirtualFileSystem::mount("//MEMFS/R", first.get());
    // With false the file system survives, so first can still be freed by its unique_ptr.
    KuVirtualFileSystem::unmount("//MEMFS/R", false);
    EXPECT_FALSE(firstDestroyed);
    EXPECT_EQ(KuVirtualFileSystem::resolve("//MEMFS/R", relative), -1);
    EXPECT_EQ(log.lines.size(), 1u); // replacing logged once, mounting and unmounting nothing

    // This spelling normalises to "//MEMFS/R", which is no longer mounted, so the unmount fails
    // and the warning quotes the raw spelling.
    KuVirtualFileSystem::unmount("//MEMFS/R\\", false);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[1], "W KuVirtualFileSystem::unmount failed to unmount virtual path (//MEMFS/R\\)");
}

TEST(KuVirtualFileSystem, MemoryFilesBesideNativeFiles)
{
    KuTempDir dir;
    KuTestMemoryFileSystem mem;
    MountGuard guard("//MEMFS/0A1B", &mem);

    {
        // The inner scope closes both files before their contents are checked.
        KuFile out("//MEMFS/0A1B/rec", 1, 0, 1);
        EXPECT_EQ(out.getPath(), "//MEMFS/0A1B/rec");
        out.write(kuStringToDataBuffer("memory"));
        KuFile native(dir / "rec", 1, 0, 1);
        native.write(kuStringToDataBuffer("disk"));
    }
    EXPECT_EQ(mem.content("rec"), "memory");
    EXPECT_EQ(KuTempDir::readBytes(dir / "rec"), "disk");

    KuFile in("//MEMFS/0A1B/rec", 0, 1, 1);
    // Moves to offset 2, so the read after getLength starts at "mory".
    in.seek(2, 0);
    EXPECT_EQ(in.getLength(), 6u);
    EXPECT_EQ(in.tell(), 2u); // getLength keeps the position
    EXPECT_EQ(kuDataBufferToString(in.read(100)), "mory");
    EXPECT_FALSE(KuVirtualFileSystem::openFile("//MEMFS/0A1B/missing", 0, 1, 1));
}

TEST(KuVirtualFileSystem, ListingShowsMountPoints)
{
    KuTestMemoryFileSystem device, config;
    device.addFile("feat", "12");
    // The device has its own cfg directory, which the mount at cfg hides in listings.
    device.directories.insert("cfg");
    device.addFile("cfg/old", "123");
    config.addFile("c1", "abcd");
    MountGuard g1("//MEMFS/0A1B", &device);
    MountGuard g2("//MEMFS/0A1B/cfg", &config);

    // getPath drops the trailing slash given to the constructor.
    KuDir memfs("//MEMFS/");
    EXPECT_EQ(memfs.getPath(), "//MEMFS");
    ASSERT_EQ(memfs.size(), 1u);
    const KuDirEntry& mountEntry = *memfs.begin();
    EXPECT_EQ(mountEntry.getName(), "0A1B");
    EXPECT_TRUE(mountEntry.isDirectory());
    // A directory mount point is listed as a directory of size 0 with its full path.
    EXPECT_EQ(mountEntry.getSize(), 0u);
    EXPECT_EQ(mountEntry.getPath(), "//MEMFS/0A1B");

    // The mount at cfg replaces the device's own cfg directory in the listing.
    KuDir device_("//MEMFS/0A1B");
    EXPECT_EQ(namesOf(device_), (std::vector<std::string>{"cfg", "feat"}));
    auto feat = device_.find("feat");
    ASSERT_NE(feat, device_.end());
    EXPECT_EQ(feat->getPath(), "//MEMFS/0A1B/feat");
    EXPECT_EQ(feat->getSize(), 2u);
    // find matches whole names only.
    EXPECT_EQ(device_.find("fea"), device_.end());

    KuDir cfg("//MEMFS/0A1B/cfg");
    EXPECT_EQ(namesOf(cfg), (std::vector<std::string>{"c1"}));
    EXPECT_EQ(cfg.begin()->getPath(), "//MEMFS/0A1B/cfg/c1");

    // The constructor throws on a missing directory, while open returns false and leaves the
    // listing empty.
    EXPECT_EQ(thrownText([] { KuDir d("//MEMFS/0A1B/none"); }),
              "KuDir::KuDir open failed, file \"//MEMFS/0A1B/none\"");
    KuDir quiet;
    EXPECT_FALSE(quiet.open("//MEMFS/0A1B/none"));
    EXPECT_TRUE(quiet.empty());
}

TEST(KuVirtualFileSystem, NativeListingShowsMountPointsBelowIt)
{
    KuTempDir dir;
    KuTempDir::writeBytes(dir / "plain", "x");
    std::filesystem::create_directory(dir / "dev");
    KuTestMemoryFileSystem mem;
    mem.addFile("inner", "y");
    MountGuard g(dir / "dev", &mem);
    // dir/virtual does not exist on disk; it appears only because a mount lies below it.
    MountGuard g2(dir / "virtual/deep", &mem);

    KuDir listing(dir.path() + "/");
    // The native listing gains "virtual" as a directory that leads to the mount point.
    EXPECT_EQ(namesOf(listing), (std::vector<std::string>{"dev", "plain", "virtual"}));
    EXPECT_EQ(listing.find("plain")->getPath(), dir / "plain");
    EXPECT_EQ(listing.find("virtual")->getPath(), dir / "virtual");
    EXPECT_TRUE(listing.find("virtual")->isDirectory());

    // A directory that exists only as the way to a mount point.
    KuDir way(dir / "virtual");
    EXPECT_EQ(namesOf(way), (std::vector<std::string>{"deep"}));
    KuDir deep(dir / "virtual/deep");
    EXPECT_EQ(deep.begin()->getPath(), dir / "virtual/deep/inner");
}

TEST(KuVirtualFileSystem, SingleFileMountIsListedWithItsSize)
{
    KuTestMemoryFileSystem blob;
    // Not presented as a directory, the mount is a single file whose content is stored under the
    // empty relative path.
    blob.presentsAsDirectory = false;
    blob.addFile("", "0123456789");
    MountGuard g("//MEMFS/X/eeprom0", &blob);
    KuDir dir("//MEMFS/X");
    ASSERT_EQ(dir.size(), 1u);
    EXPECT_TRUE(dir.begin()->isFile());
    // The listed size is the mount's own content, 10 bytes.
    EXPECT_EQ(dir.begin()->getSize(), 10u);
    EXPECT_EQ(dir.begin()->getPath(), "//MEMFS/X/eeprom0");
}

TEST(KuFile, OpenCloseAndAdopt)
{
    KuTempDir dir;
    KuFile file;
    EXPECT_FALSE(file.isOpen());
    // A failed open leaves the file closed with an empty path, while the constructor throws.
    EXPECT_FALSE(file.open(dir / "missing", 0, 1, 1));
    EXPECT_EQ(file.getPath(), "");
    EXPECT_EQ(thrownText([&] { KuFile f(dir / "missing", 0, 1, 1); }),
              "KuFile::KuFile open failed, file \"" + dir.path() + "/missing\"");

    ASSERT_TRUE(file.open(dir / "a", 2, 0, 1));
    EXPECT_EQ(file.getPath(), dir / "a");
    file.write(kuStringToDataBuffer("abc"));
    // Opening again closes the first file.
    ASSERT_TRUE(file.open(dir / "b", 1, 0, 1));
    EXPECT_EQ(file.getPath(), dir / "b");
    file.close();
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(file.getPath(), "");
    EXPECT_EQ(KuTempDir::readBytes(dir / "a"), "abc");

    // A closed file has no data and refuses writes.
    EXPECT_EQ(file.read(10).getLength(), 0u);
    EXPECT_EQ(file.tell(), 0u);
    EXPECT_EQ(file.seek(4, 0), 0u);
    EXPECT_EQ(file.getLength(), 0u);
    EXPECT_EQ(thrownText([&] { file.write(kuStringToDataBuffer("x")); }), "KuFile::write file not open");

    KuDataBuffer<unsigned char> record;
    // An adopted handle makes the file open without any path.
    KuFile adopted(std::make_unique<KuDataBufferFileHandle>(&record, false));
    EXPECT_TRUE(adopted.isOpen());
    EXPECT_EQ(adopted.getPath(), "");
    adopted.write(kuStringToDataBuffer("bits"));
    EXPECT_EQ(adopted.getLength(), 4u);
    EXPECT_EQ(kuDataBufferToString(record), "bits");
}

// A "//MEMFS/" path under no mount never reaches the native disk ("/MEMFS/..." on Linux).
TEST(KuVirtualFileSystem, UnmountedMemoryPathsOpenNothing)
{
    KuTestMemoryFileSystem cam;
    MountGuard g1("//MEMFS/CAM", &cam);
    // The last path climbs out of CAM into an unmounted name, so it is refused like the others.
    const char* const paths[] = {"//MEMFS/NONE/f", "//MEMFS/f", "\\\\MEMFS\\NONE\\f", "//MEMFS/CAM/../NONE/f"};
    for (const char* path : paths) {
        EXPECT_EQ(KuVirtualFileSystem::openFile(path, KuBaseFileSystem::ACCESS_WRITE,
                                                KuBaseFileSystem::CREATE_OR_TRUNCATE, KuBaseFileSystem::HINT_RANDOM),
                  nullptr)
            << path;
        std::string relative;
        // The fallback for an unmounted memory path refuses even to create a directory.
        EXPECT_FALSE(KuVirtualFileSystem::getFileSystem(path, relative)->makeDirectory(relative)) << path;
    }
    std::vector<KuDirEntry> entries;
    EXPECT_FALSE(KuVirtualFileSystem::listDirectory(entries, "//MEMFS/NONE"));
    // The mounts below "//MEMFS" are still listed there.
    EXPECT_TRUE(KuVirtualFileSystem::listDirectory(entries, "//MEMFS"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].getName(), "CAM");
    // Nothing was created on the native disk under "/MEMFS".
    EXPECT_FALSE(std::filesystem::exists("/MEMFS"));
}
