// The mount table after its destruction at process exit: mounting and unmounting do nothing,
// resolution falls back to the native file system and listing throws.

#include "foundation/files/kuvirtualfilesystem.h"
#include "foundation/core/kxbase.h"
#include "foundation/files/tests/kutestmemoryfilesystem.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

bool g_checkAfterExit = false;

// Registered before main, so it runs after every process-wide object built later is gone.
void checkAfterExit()
{
    if (!g_checkAfterExit)
        return;
    int failures = 0;
    KuTestMemoryFileSystem fs;
    KuVirtualFileSystem::mount("//MEMFS/late", &fs);
    KuVirtualFileSystem::unmount("//MEMFS/late", false);
    KuVirtualFileSystem::unmount("//MEMFS/early", true); // must not delete anything
    std::string relative;
    if (KuVirtualFileSystem::resolve("//MEMFS/early/x\\", relative) != -1 || relative != "//MEMFS/early/x")
        ++failures;
    std::vector<KuDirEntry> entries;
    try {
        KuVirtualFileSystem::listDirectory(entries, "//MEMFS");
        ++failures;
    } catch (const KxBase& e) {
        if (std::string(e.what()) != "KuSafeGlobalInstance: reference to invalid global object")
            ++failures;
    }
    std::fprintf(stderr, failures ? "after exit: failed\n" : "after exit: ok\n");
    std::fflush(stderr);
    _exit(failures ? 1 : 0);
}

const int g_registered = std::atexit(checkAfterExit);

} // namespace

TEST(KuVirtualFileSystemDeathTest, TableAfterProcessExit)
{
    ASSERT_EQ(g_registered, 0);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static KuTestMemoryFileSystem early;
            KuVirtualFileSystem::mount("//MEMFS/early", &early);
            g_checkAfterExit = true;
            std::exit(0);
        },
        testing::ExitedWithCode(0), "after exit: ok");
}
