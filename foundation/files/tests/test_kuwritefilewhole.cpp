// Whole-file rewrites (kuWriteFile, and through it the ini files) leave the old bytes or the new
// ones, never an empty or torn file: under kill -9 in the middle of a save, on a full disk; and the
// ini reader refuses files too large to be ini files.

#include "foundation/files/kufileutils.h"
#include "foundation/files/kuinireader.h"
#include "foundation/core/kxbase.h"
#include "foundation/files/tests/kutempdir.h"
#include "foundation/log/tests/levellogcapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

KuDataBuffer<unsigned char> bufferOf(const std::string& text)
{
    return KuDataBuffer<unsigned char>(uint32_t(text.size()), reinterpret_cast<const unsigned char*>(text.data()));
}

std::set<std::string> namesIn(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// A process killed at many points of its saves leaves each time one of the two contents whole.
TEST(KuWriteFileWhole, AKillDuringASaveLeavesTheOldOrTheNewFile)
{
    KuTempDir dir;
    const std::string path = dir / "prefs.ini";
    const std::string first(1 << 20, 'a');
    const std::string second(1 << 19, 'b');
    kuWriteFile(path, bufferOf(first));
    std::mt19937 random(82);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int beats[2];
        ASSERT_EQ(::pipe(beats), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(beats[0]);
            const KuDataBuffer<unsigned char> contents[2] = {bufferOf(second), bufferOf(first)};
            // One byte before each save: the parent kills once a save has begun.
            for (uint32_t n = 0;; ++n) {
                const char beat = 1;
                if (::write(beats[1], &beat, 1) != 1)
                    ::_exit(2);
                try {
                    kuWriteFile(path, contents[n % 2]);
                } catch (...) {
                    ::_exit(3);
                }
            }
        }
        ::close(beats[1]);
        const int saves = 1 + int(random() % 3);
        char beat;
        for (int i = 0; i < saves; ++i)
            ASSERT_EQ(::read(beats[0], &beat, 1), 1);
        // A varying delay moves the kill across the save.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(beats[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process ended by itself: " << status;
        const std::string now = KuTempDir::readBytes(path);
        EXPECT_TRUE(now == first || now == second) << now.size() << " bytes";
    }
    // The next save removes what the killed ones left.
    kuWriteFile(path, bufferOf("done"));
    EXPECT_EQ(KuTempDir::readBytes(path), "done");
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"prefs.ini"}));
}

// Under a file-size limit (standing in for a full disk): a save that does not fit fails with the
// reason and leaves the old file as it was; so does an ini file's save. "" when all holds. Runs in
// a child process that has the limit.
std::string saveOverTheLimit(const std::string& path, const std::string& old)
{
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64 * 1024, 64 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return "setrlimit failed";
    std::string message;
    try {
        kuWriteFile(path, bufferOf(std::string(128 * 1024, 'x')));
    } catch (const KxFileError& e) {
        message = e.what();
    }
    if (message.find("File too large") == std::string::npos || message.find(path) == std::string::npos)
        return "message: " + message;
    if (KuTempDir::readBytes(path) != old)
        return "the file changed";
    KuIniReader ini(path, false, KuIniReader::MODE_READ_WRITE, false);
    ini.writeValue("section", "key", std::string(100 * 1024, 'y'));
    try {
        ini.save();
        return "the ini file was saved";
    } catch (const KxBase&) {
    }
    return KuTempDir::readBytes(path) == old ? "" : "the ini file changed";
}

TEST(KuWriteFileWhole, ASaveThatDoesNotFitKeepsTheOldFile)
{
    KuTempDir dir;
    const std::string path = dir / "prefs.ini";
    const std::string old = "[section]\r\nkey = old\r\n";
    kuWriteFile(path, bufferOf(old));
    EXPECT_EXIT(
        {
            const std::string failure = saveOverTheLimit(path, old);
            std::fprintf(stderr, "%s\n", failure.c_str());
            std::fflush(stderr);
            ::_exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(KuTempDir::readBytes(path), old);
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"prefs.ini"}));
}

// A rewrite keeps what else the file was: its permissions, and the link that names it.
TEST(KuWriteFileWhole, ARewriteKeepsPermissionsAndLinks)
{
    KuTempDir dir;
    const std::string path = dir / "export.kcc";
    kuWriteFile(path, bufferOf("one"));
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    std::filesystem::create_symlink(path, dir / "link.kcc");
    kuWriteFile(dir / "link.kcc", bufferOf("two"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.kcc"));
    EXPECT_EQ(KuTempDir::readBytes(path), "two");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // A file in a folder that does not exist: the reason, nothing created.
    EXPECT_THROW(kuWriteFile(dir / "missing/x.kcc", bufferOf("x")), KxFileError);
}

// Ini files above 1 MB are not read: quietly a W line and the defaults, and the file is never
// saved over; with exceptions the reader's error.
TEST(KuIniReaderSize, FilesAboveOneMegabyteAreRefused)
{
    struct Case
    {
        uint32_t size;
        bool read;
    };
    for (const Case& c : {Case{KuIniReader::kMaxFileSize, true}, Case{KuIniReader::kMaxFileSize + 1, false}}) {
        SCOPED_TRACE(c.size);
        KuTempDir dir;
        const std::string path = dir / "big.ini";
        std::string text = "[s]\nkey = 1\n";
        text.resize(c.size, ';');
        KuTempDir::writeBytes(path, text);
        {
            LevelLogCapture log;
            KuIniReader ini(path, true, KuIniReader::MODE_READ_WRITE, false);
            int32_t value = 0;
            EXPECT_EQ(ini.readValue("s", "key", value), c.read);
            EXPECT_EQ(log.find("not read, the defaults apply").empty(), c.read);
            if (!c.read) {
                EXPECT_EQ(log.levelOf("not read, the defaults apply"), KULOG_WARNING);
                ini.writeValue("s", "key", std::string("2"));
                EXPECT_FALSE(ini.save());
            }
        }
        if (!c.read) {
            EXPECT_EQ(std::filesystem::file_size(path), c.size) << "the large file stays";
            try {
                KuIniReader ini(path, false, KuIniReader::MODE_READ_ONLY, false);
                ADD_FAILURE() << "read with exceptions";
            } catch (const KxIniReader& e) {
                EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << e.what();
            }
        }
    }
}

} // namespace
