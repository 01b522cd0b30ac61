// The screen abstraction: message forms, display descriptors, the lazily built format list, the
// surface lock guard and the probe of a library bound on demand.
#include "display/screens/kg2dlibraryprobe.h"
#include "display/screens/kg2dscreen.h"
#include "display/screens/kg2dscreeninfo.h"
#include "display/screens/kg2dsurface.h"
#include "display/screens/kxg2dscreen.h"
#include "display/tests/displaytestsupport.h"
#include "foundation/log/tests/kutestlogcapture.h"
#include "platform/tests/testsupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

using displaytest::FakeScreen;
using displaytest::FakeSurface;

struct CodeCase
{
    uint32_t code;
    const char* expected;
};

TEST(KxG2dScreen, ErrorCodeInLowerCaseHexWithoutLeadingZeros)
{
    const CodeCase cases[] = {
        {0x8876086Cu, "Kg2dSurfaceD3D9::lock LockRect failed, ErrorCode=0x8876086c"},
        {5, "Kg2dSurfaceD3D9::lock LockRect failed, ErrorCode=0x5"},
        {0, "Kg2dSurfaceD3D9::lock LockRect failed, ErrorCode=0x0"},
        {0xFFFFFFFFu, "Kg2dSurfaceD3D9::lock LockRect failed, ErrorCode=0xffffffff"},
        {0x00ABCDEFu, "Kg2dSurfaceD3D9::lock LockRect failed, ErrorCode=0xabcdef"},
    };
    for (const CodeCase& c : cases) {
        // KxG2dScreen and KxG2dSurface get the same text and code here. Both must therefore build
        // the same suffix: ", ErrorCode=0x", then the code in lowercase hex with no padding. Zero
        // gives "0x0", and 0x00ABCDEF loses its leading zeros.
        EXPECT_STREQ(KxG2dScreen("Kg2dSurfaceD3D9::lock LockRect failed", c.code).what(), c.expected);
        EXPECT_STREQ(KxG2dSurface("Kg2dSurfaceD3D9::lock LockRect failed", c.code).what(), c.expected);
    }
}

TEST(KxG2dScreen, TextAloneAndWithTheLibrarysMessage)
{
    // The one-argument form keeps the text as given. The two-string form appends ", ErrorMessage:
    // " and then the library's message.
    EXPECT_STREQ(KxG2dScreen("Kg2dScreenSdl: does not support multiple windows").what(),
                 "Kg2dScreenSdl: does not support multiple windows");
    EXPECT_STREQ(KxG2dScreen("Kg2dScreenSdl::initPrimarySurface SDL_SetVideoMode failed", "No video mode").what(),
                 "Kg2dScreenSdl::initPrimarySurface SDL_SetVideoMode failed, ErrorMessage: No video mode");
    // A copy must keep the formatted text. Reading what() through a KxBase reference must give the
    // same string, so a handler that catches the base still sees the code.
    const KxG2dScreen original("x", 0x10u);
    const KxG2dScreen copy(original);
    EXPECT_STREQ(copy.what(), "x, ErrorCode=0x10");
    const KxBase& base = copy;
    EXPECT_STREQ(base.what(), "x, ErrorCode=0x10");
}

TEST(Kg2dScreenInfo, PrintedFormIsDecimalWhateverTheStreamBase)
{
    // The name holds literal backslashes and is written out unchanged between the angle brackets.
    Kg2dScreenInfo info;
    info.name = "\\\\.\\DISPLAY2";
    info.description = "Fake Adapter";
    info.monitorRect = KuRect<int>(-1280, 0, 1280, 1024);
    info.primary = false;
    std::ostringstream os;
    // std::hex is set before the info is written, yet the rectangle comes out in decimal. The 255
    // written afterwards still comes out as "ff", so the operator must print in decimal and then
    // hand the stream back with the caller's base.
    os << std::hex << info << ' ' << 255;
    // The fields are comma-separated inside angle brackets, the rectangle sits in square brackets,
    // and primary prints as 0 or 1.
    EXPECT_EQ(os.str(), "<\\\\.\\DISPLAY2,Fake Adapter,[-1280,0,1280,1024],0> ff");

    Kg2dScreenInfo failed; // a failed monitor query: empty rectangle, primary
    std::ostringstream os2;
    os2 << failed;
    EXPECT_EQ(os2.str(), "<,,[0,0,0,0],1>");
}

// A screen whose format list stays empty until told otherwise.
class ListScreen : public FakeScreen
{
public:
    // FakeScreen gets a null pointer and an empty Script. m_empty decides whether each rebuild
    // leaves the list empty or puts one 1x1 GRAY_8_BYTE format in it.
    explicit ListScreen(bool empty) : FakeScreen(nullptr, Script{}), m_empty(empty) {}
    void updateOffscreenSurfaceFormatList() override
    {
        // formatListUpdates counts how often the base class calls this override, which is how the
        // tests see when the list is rebuilt.
        ++formatListUpdates;
        // Clearing first keeps the list at zero or one entry, however many rebuilds happen.
        m_offscreen_surface_format_list.clear();
        if (!m_empty)
            m_offscreen_surface_format_list.emplace_back(kip::GRAY_8_BYTE, 0, KuSize<int>(1, 1));
    }

private:
    bool m_empty;
};

// The list is not built in the constructor; the count is 0 afterwards. The first read builds it
// and the second read reuses it. clearOffscreenSurfaceFormatList only drops the list, so the count
// stays 1 until the next read rebuilds it: 0, 1, 1, 2.
TEST(Kg2dScreen, FormatListIsBuiltOnceAndAgainAfterClear)
{
    ListScreen screen(false);
    EXPECT_EQ(screen.formatListUpdates, 0);
    EXPECT_EQ(screen.getcrOffscreenSurfaceFormatList().size(), 1u);
    EXPECT_EQ(screen.getcrOffscreenSurfaceFormatList().size(), 1u);
    EXPECT_EQ(screen.formatListUpdates, 1);
    screen.clearOffscreenSurfaceFormatList();
    EXPECT_EQ(screen.formatListUpdates, 1);
    EXPECT_EQ(screen.getcrOffscreenSurfaceFormatList().size(), 1u);
    EXPECT_EQ(screen.formatListUpdates, 2);
}

// An empty list counts as not built, so every read calls the override again and the count follows
// the loop index: 1, 2, 3.
TEST(Kg2dScreen, EmptyFormatListIsRebuiltAtEveryCall)
{
    ListScreen screen(true);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(screen.getcrOffscreenSurfaceFormatList().empty());
        EXPECT_EQ(screen.formatListUpdates, i);
    }
}

TEST(Kg2dScreen, BaseProcessEventsLeavesTheRepaintFlag)
{
    ListScreen screen(false);
    for (bool flag : {false, true}) {
        bool repaint = flag;
        // Naming Kg2dScreen::processEvents calls the base version directly. It returns false and
        // leaves the repaint flag as it came in, whether that was false or true.
        EXPECT_FALSE(screen.Kg2dScreen::processEvents(repaint));
        EXPECT_EQ(repaint, flag);
    }
}

TEST(Kg2dSurfaceLock, UnlocksWhenTheWriterThrows)
{
    FakeSurface surface(KipImageFormat(kip::GRAY_8_BYTE, 0, KuSize<int>(8, 2)));
    // Kg2dSurfaceLock locks in its constructor and exposes the locked image at the surface's 8x2
    // size. The throw leaves the block through the guard's destructor, which has to unlock.
    EXPECT_THROW(
        {
            Kg2dSurfaceLock lock(surface);
            EXPECT_TRUE(surface.isLocked());
            EXPECT_EQ(lock.image().getSize(), KuSize<int>(8, 2));
            throw std::runtime_error("converter failed");
        },
        std::runtime_error);
    // Exactly one unlock, done during stack unwinding, with the surface no longer locked
    // afterwards.
    EXPECT_FALSE(surface.isLocked());
    EXPECT_EQ(surface.unlocks, 1);
    // The next frame can lock again.
    Kg2dSurfaceLock again(surface);
    // The second lock succeeds because the first guard released the surface. This guard lives
    // until the end of the test.
    EXPECT_EQ(surface.locks, 2);
}

// ---- the probe of a library bound on demand ----

class LibraryProbe : public ::testing::Test
{
protected:
    // The old ZELBART_LIBRARY_PATH is saved so TearDown can put it back. The variable is then
    // replaced by the temporary directory, a colon, and a subdirectory the test never creates. The
    // probe therefore searches only places the test controls and has to step past an entry that
    // does not exist.
    void SetUp() override
    {
        const char* old = std::getenv("ZELBART_LIBRARY_PATH");
        m_hadPath = old != nullptr;
        if (old)
            m_oldPath = old;
        setenv("ZELBART_LIBRARY_PATH", (m_dir.path() + ":" + (m_dir / "missing")).c_str(), 1);
    }
    // Restores the saved value, or unsets the variable when there was none, so later tests see the
    // environment unchanged.
    void TearDown() override
    {
        if (m_hadPath)
            setenv("ZELBART_LIBRARY_PATH", m_oldPath.c_str(), 1);
        else
            unsetenv("ZELBART_LIBRARY_PATH");
    }
    // Copies the one built probe library (ZEL_PROBE_LIBRARY) in under any file name, overwriting,
    // so a single binary stands for libraries a to e.
    void putLibrary(const std::string& name)
    {
        std::filesystem::copy_file(ZEL_PROBE_LIBRARY, m_dir / name,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // Deleting the file lets a test check whether the probe keeps a success it already has.
    void removeLibrary(const std::string& name) { std::filesystem::remove(m_dir / name); }

    zeltest::TempDir m_dir;

private:
    // Keeps an unset variable apart from one set to an empty string, so TearDown picks unsetenv or
    // setenv correctly.
    bool m_hadPath = false;
    std::string m_oldPath;
};

TEST_F(LibraryProbe, MissingLibraryAnswersFalseAndTrueOnceItIsOnThePath)
{
    // The probe needs every listed entry point. With the file absent it answers false. The failure
    // is not cached, so a later call finds the library once putLibrary has placed it.
    Kg2dLibraryProbe probe("libzelprobe-a.so", {"zelProbeFirst", "zelProbeSecond"});
    EXPECT_FALSE(probe.isAvailable());
    EXPECT_FALSE(probe.isAvailable()); // the failure is not remembered: still looking
    // While the probe is unavailable, getEntryPoint gives null even for a listed name that the
    // file would export.
    EXPECT_EQ(probe.getEntryPoint("zelProbeFirst"), nullptr);
    putLibrary("libzelprobe-a.so");
    EXPECT_TRUE(probe.isAvailable());
    // Once loaded, each listed name resolves to a callable function. The probe library's
    // zelProbeFirst returns 1 and zelProbeSecond returns 2.
    auto first = reinterpret_cast<int (*)()>(probe.getEntryPoint("zelProbeFirst"));
    auto second = reinterpret_cast<int (*)()>(probe.getEntryPoint("zelProbeSecond"));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first(), 1);
    EXPECT_EQ(second(), 2);
    // A name the library does not export gives null.
    EXPECT_EQ(probe.getEntryPoint("zelProbeThird"), nullptr);
    // The success is remembered: the file going away changes nothing.
    removeLibrary("libzelprobe-a.so");
    EXPECT_TRUE(probe.isAvailable());
}

// The file exports zelProbeFirst but not zelProbeThird. One missing entry point makes the whole
// probe unavailable, and getEntryPoint then refuses even zelProbeFirst. A second probe of the same
// file that lists only zelProbeFirst succeeds.
TEST_F(LibraryProbe, LibraryWithoutOneEntryPointIsUnavailable)
{
    putLibrary("libzelprobe-b.so");
    Kg2dLibraryProbe probe("libzelprobe-b.so", {"zelProbeFirst", "zelProbeThird"});
    EXPECT_FALSE(probe.isAvailable());
    EXPECT_EQ(probe.getEntryPoint("zelProbeFirst"), nullptr);
    Kg2dLibraryProbe complete("libzelprobe-b.so", {"zelProbeFirst"});
    EXPECT_TRUE(complete.isAvailable());
}

// The fallback names the library and the loader's reason, once per library.
TEST_F(LibraryProbe, UnavailableLibraryIsLoggedOnceWithTheLoadersReason)
{
    // Three kinds of failure are covered. Library c is in no directory. Library d is a text file,
    // which the loader rejects with a reason naming its full path. Library e loads but lacks
    // zelProbeThird.
    putLibrary("libzelprobe-e.so");
    {
        // The inner scope closes the stream, so the text is on disk before any probe opens it.
        std::ofstream broken(m_dir / "libzelprobe-d.so");
        broken << "not a shared object";
    }
    struct tCase
    {
        const char* library;
        std::vector<std::string> entryPoints;
        std::vector<std::string> reasonParts;
    };
    const tCase cases[] = {
        {"libzelprobe-c.so", {"zelProbeFirst"}, {"libzelprobe-c.so", "cannot open shared object file"}},
        {"libzelprobe-d.so", {"zelProbeFirst"}, {m_dir / "libzelprobe-d.so"}},
        {"libzelprobe-e.so", {"zelProbeFirst", "zelProbeThird"}, {"no entry point zelProbeThird", "undefined symbol"}},
    };
    for (const tCase& c : cases) {
        // A fresh capture for each case makes the line count cover only that probe.
        KuTestLogCapture log;
        Kg2dLibraryProbe probe(c.library, c.entryPoints);
        EXPECT_FALSE(probe.isAvailable());
        // Two calls still give one log line: the probe searches again each time but logs its
        // fallback only once per library.
        EXPECT_FALSE(probe.isAvailable());
        const std::vector<std::string> lines = displaytest::linesWith(log, "Kg2dLibraryProbe");
        ASSERT_EQ(lines.size(), 1u) << c.library;
        // rfind with position 0 returns 0 only when the line starts with the warning prefix "W
        // Kg2dLibraryProbe <library> unavailable: ".
        EXPECT_EQ(lines[0].rfind(std::string("W Kg2dLibraryProbe ") + c.library + " unavailable: ", 0), 0u) << lines[0];
        // Each fragment can be the loader's own reason or the probe's "no entry point" phrase, and
        // must appear anywhere in the line.
        for (const std::string& part : c.reasonParts)
            EXPECT_NE(lines[0].find(part), std::string::npos) << lines[0] << " lacks " << part;
    }
}

} // namespace
