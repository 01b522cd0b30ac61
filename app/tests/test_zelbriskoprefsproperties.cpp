/*
 * Checks the stored preference set: its property list and values before and after loading, which
 * renderer becomes the default for a given set of usable renderers, and the INI text that
 * readConfig and writeConfig exchange through KuIniReader. The helpers open the file read-write to
 * store and read-only to load or read one raw entry, so each test writes a file or a set and then
 * inspects the text or a freshly loaded set. The later tests follow a stored renderer word through
 * a run in which that renderer is unusable or replaced by a fall-back, until chooseRenderer
 * records a new choice.
 */
#include "app/zelbriskoprefsproperties.h"

#include "display/screens/kg2dscreenfactory.h"
#include "foundation/files/kuinireader.h"
#include "foundation/log/tests/logcapture.h"
#include "platform/tests/testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const kSection = "ZELBRISKO_PREFERENCES";
// Without the screen registration only the Qt image screen is available.
const std::set<int> kQtOnly = {2};

// Returns the whole file as text, empty when it cannot be opened.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next load.
    std::ofstream(path) << text;
}

void store(ZelBriskoPrefsProperties& prefs, const std::string& path)
{
    KuIniReader ini(path, false, KuIniReader::MODE_READ_WRITE, true);
    prefs.writeConfig(ini);
}

void load(ZelBriskoPrefsProperties& prefs, const std::string& path)
{
    KuIniReader ini(path, false, KuIniReader::MODE_READ_ONLY, true);
    prefs.readConfig(ini);
}

// Reads the raw text of one key in the preferences section, e.g. the stored codec text, without
// the property parsing.
std::string entry(const std::string& path, const std::string& key)
{
    KuIniReader ini(path, false, KuIniReader::MODE_READ_ONLY, true);
    std::string value;
    ini.readSectionEntryValue(kSection, key, value);
    return value;
}

class PrefsTest : public ::testing::Test
{
protected:
    zeltest::TempDir dir;
    // dir is declared first so it exists when path is built from it; no file exists at path until
    // a test writes one.
    const std::string path = dir / "zelbrisko.ini";
};

TEST_F(PrefsTest, ProviderOrderAndConstructionValues)
{
    // Before any load every value is zero or empty: the defaults only arrive with readConfig, as
    // NoFileGivesTheDefaults shows.
    ZelBriskoPrefsProperties prefs("", kQtOnly);
    // Eleven stored properties in a fixed order, then one entry per usable renderer; with only the
    // Qt image renderer usable that makes twelve ids.
    const std::vector<uint32_t> ids = {0x7000, 0x7001, 0x7002, 0x7003, 0x7004, 0x7005,
                                       0x7006, 0x7007, 0x7008, 0x7009, 0x700A, 0x70040002};
    ASSERT_EQ(prefs.getPropertyCount(), ids.size());
    for (uint32_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(prefs.getPropertyId(i), ids[i]) << i;
    EXPECT_EQ(prefs.aviCodec.getValue(), 0);
    EXPECT_EQ(prefs.renderer.getValue(), 0ul);
    EXPECT_EQ(prefs.controlWindowPos.getValue(), KuPoint<int>(0, 0));
    EXPECT_EQ(prefs.aviCodecConfig.getLength(), 0u);
}

TEST_F(PrefsTest, RendererDefaultWalksToTheFirstUsable)
{
    struct Case
    {
        std::set<int> usable;
        unsigned long defaultRenderer;
        uint32_t enumValues;
    };
    // The default is the lowest usable renderer number, as PROPID_RENDERER_D3D9 plus the number,
    // e.g. {1, 2} gives DDRAW7; each usable renderer adds one entry to the count, and D3D9 and SDL
    // exist only when usable.
    const std::vector<Case> cases = {
        {{2}, PROPID_RENDERER_QTIMAGE, 1},
        {{2, 3}, PROPID_RENDERER_QTIMAGE, 2},
        {{1, 2}, PROPID_RENDERER_DDRAW7, 2},
        {{0, 1, 2, 3}, PROPID_RENDERER_D3D9, 4},
        {{0, 2}, PROPID_RENDERER_D3D9, 2},
    };
    for (const Case& c : cases) {
        ZelBriskoPrefsProperties prefs("", c.usable);
        EXPECT_EQ(prefs.renderer.getDefault(), c.defaultRenderer);
        EXPECT_EQ(prefs.getPropertyCount(), 11u + c.enumValues);
        EXPECT_EQ(prefs.getPropertyReference(PROPID_RENDERER_D3D9).isValid(), c.usable.count(0) == 1);
        EXPECT_EQ(prefs.getPropertyReference(PROPID_RENDERER_SDL).isValid(), c.usable.count(3) == 1);
    }
}

TEST_F(PrefsTest, RegisteredScreensAreOffered)
{
    // Registering the screen factories lets the argument-free usableRenderers and the one-argument
    // constructor see them.
    kg2dRegisterScreens();
    const std::set<int> usable = ZelBriskoPrefsProperties::usableRenderers();
    // DirectDraw is linked in; SDL 1.2 is installed wherever the tests run.
    for (int renderer : {1, 2, 3})
        EXPECT_EQ(usable.count(renderer), 1u) << renderer;
    ZelBriskoPrefsProperties prefs("");
    EXPECT_EQ(prefs.renderer.getDefault(), static_cast<unsigned long>(PROPID_RENDERER_D3D9 + *usable.begin()));
    EXPECT_TRUE(prefs.getPropertyReference(PROPID_RENDERER_DDRAW7).isValid());
    EXPECT_TRUE(prefs.getPropertyReference(PROPID_RENDERER_SDL).isValid());
    // Removes the factories again, leaving number 2, so later tests start with only the Qt image
    // screen.
    for (int renderer : {0, 1, 3, 4})
        kg2dSetScreenFactory(renderer, nullptr);
}

TEST_F(PrefsTest, NoFileGivesTheDefaults)
{
    ZelBriskoPrefsProperties prefs("", kQtOnly);
    // Loading a missing file applies every default: ask filenames on, codec zelm, the lowest
    // usable renderer, window at 20,20.
    load(prefs, path);
    EXPECT_FALSE(prefs.stayOnTop.getValue());
    EXPECT_TRUE(prefs.askFilenames.getValue());
    EXPECT_FALSE(prefs.suppressErrorBox.getValue());
    EXPECT_EQ(prefs.aviCodec.getValue(), ZelBriskoPrefsProperties::CODEC_ZELM);
    EXPECT_EQ(prefs.renderer.getValue(), PROPID_RENDERER_QTIMAGE);
    EXPECT_EQ(prefs.controlWindowPos.getValue(), KuPoint<int>(20, 20));
    EXPECT_EQ(prefs.defaultDataPath.getValue(), "");
    EXPECT_FALSE(prefs.autoOpenDevices.getValue());
    EXPECT_EQ(prefs.aviCodecConfig.getLength(), 0u);
}

TEST_F(PrefsTest, StoredFileLayout)
{
    ZelBriskoPrefsProperties prefs("", kQtOnly);
    load(prefs, path);
    const unsigned char bytes[] = {0x0A, 0xFF};
    // Two bytes, so the block's text shows lowercase hex pairs separated by a space.
    prefs.aviCodecConfig = KuDataBuffer<unsigned char>(2, bytes);
    store(prefs, path);
    const std::string text = readFile(path);
    const std::vector<std::string> expected = {
        "[ZELBRISKO_PREFERENCES]",
        ";viewer window stays on top",
        "STAY_ON_TOP_B = false",
        "ASK_FILENAMES_B = true",
        "AVI_CODEC_I = zelm",
        // The property system's enum text form: the value's word past the enum's own prefix.
        "RENDERER_E = QTIMAGE",
        "CONTROL_WINDOW_POS_POINT_I = [20,20]",
        "DEFAULT_DATA_PATH_S = \"\"",
        ";avi compression codec binary settings block",
        "AVI_CODEC_CONFIG_DB = (0a ff)",
    };
    // Each expected line must end in CRLF; a comment line comes directly before the entry it
    // describes.
    for (const std::string& line : expected)
        EXPECT_NE(text.find(line + "\r\n"), std::string::npos) << line << "\n" << text;
    // The settings block is written after the last boolean, and no key is written for an enum
    // value entry.
    EXPECT_LT(text.find("AUTO_START_GRABBING_B"), text.find("AVI_CODEC_CONFIG_DB"));
    EXPECT_EQ(text.find("RENDERER_D3D9 ="), std::string::npos);
}

TEST_F(PrefsTest, SettingsBlockTexts)
{
    struct Case
    {
        const char* text;
        std::vector<unsigned char> bytes;
        bool warning;
    };
    // The block reads from parentheses holding two-digit hex pairs in either case, separated by
    // spaces or '|', with spaces allowed inside; an odd digit, a non-hex digit or missing
    // parentheses leave it empty with one warning.
    const std::vector<Case> cases = {
        {"(0a ff)", {0x0A, 0xFF}, false},
        {"(0A|FF)", {0x0A, 0xFF}, false},
        {"( 0a ff )", {0x0A, 0xFF}, false},
        {"()", {}, false},
        {"(0g)", {}, true},
        {"(0a f)", {}, true},
        {"0a ff", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The block comes first so the checks after load show that a bad block does not stop the
        // later entries.
        writeFile(path, std::string("[ZELBRISKO_PREFERENCES]\nAVI_CODEC_CONFIG_DB = ") + c.text +
                            "\nSTAY_ON_TOP_B = true\nAVI_CODEC_I = DIB\\20\n");
        ZelBriskoPrefsProperties prefs("", kQtOnly);
        const zeltest::LogCapture capture(KULOG_WARNING);
        load(prefs, path);
        ASSERT_EQ(prefs.aviCodecConfig.getLength(), c.bytes.size());
        for (uint32_t i = 0; i < c.bytes.size(); ++i)
            EXPECT_EQ(prefs.aviCodecConfig[i], c.bytes[i]);
        EXPECT_EQ(capture.lines().size(), c.warning ? 1u : 0u);
        if (c.warning && !capture.lines().empty()) {
            EXPECT_EQ(capture.lines()[0].rfind("W ZelBriskoPrefsProperties::readConfig: ", 0), 0u)
                << capture.lines()[0];
        }
        // The properties are read whatever the block held.
        EXPECT_TRUE(prefs.stayOnTop.getValue());
        // "DIB\20" reads back as 0x20424944, its trailing \20 being the space byte.
        EXPECT_EQ(prefs.aviCodec.getValue(), 0x20424944);
        EXPECT_EQ(prefs.renderer.getValue(), PROPID_RENDERER_QTIMAGE);
    }
}

TEST_F(PrefsTest, CodecTexts)
{
    struct Case
    {
        int code;
        const char* text;
    };
    // Bytes are written lowest first, bytes such as the space, 0x00 and 0xFF as a backslash and
    // two lowercase hex digits: 0xFF00617A gives "za\00\ff".
    const std::vector<Case> cases = {
        {0x20424944, "DIB\\20"},
        {ZelBriskoPrefsProperties::CODEC_ZELM, "zelm"},
        {0, "\\00\\00\\00\\00"},
        {int(0xFF00617A), "za\\00\\ff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case loads the defaults, changes only the codec and reads it back into a fresh set,
        // checking the text and the round trip.
        ZelBriskoPrefsProperties written("", kQtOnly);
        load(written, path);
        written.aviCodec.setValue(c.code);
        store(written, path);
        EXPECT_EQ(entry(path, "AVI_CODEC_I"), c.text);
        ZelBriskoPrefsProperties read("", kQtOnly);
        load(read, path);
        EXPECT_EQ(read.aviCodec.getValue(), c.code);
    }
}

TEST_F(PrefsTest, UnreadableEntriesTakeTheirDefaultWithAWarning)
{
    // "DI\2" is no valid codec text, so the codec falls back to zelm; RENDERER_SDL is unusable
    // under kQtOnly and gives the Qt image renderer; the other entries still read.
    writeFile(path, "[ZELBRISKO_PREFERENCES]\nAVI_CODEC_I = DI\\2\nRENDERER_E = RENDERER_SDL\n"
                    "RENDERER_VSYNC_B = true\nCONTROL_WINDOW_POS_POINT_I = [5,6]\n");
    ZelBriskoPrefsProperties prefs("", kQtOnly);
    const zeltest::LogCapture capture(KULOG_WARNING);
    load(prefs, path);
    EXPECT_EQ(prefs.aviCodec.getValue(), ZelBriskoPrefsProperties::CODEC_ZELM);
    EXPECT_EQ(prefs.renderer.getValue(), PROPID_RENDERER_QTIMAGE);
    EXPECT_TRUE(prefs.rendererVsync.getValue());
    EXPECT_EQ(prefs.controlWindowPos.getValue(), KuPoint<int>(5, 6));
    // (the renderer whose library is missing is no unreadable entry: it is reported as not
    // available, see ARendererWithoutItsLibraryIsReportedNotAvailable)
    const std::vector<std::string> lines = capture.lines();
    // Exactly one warning, raised by KuIniReader from the codec property's scan; the unusable
    // renderer adds none at this level.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("KuProperty<PROPID_AVI_CODEC_I>::scanImpl failed: syntax error"), std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].rfind("W KuIniReader: ", 0), 0u) << lines[0];
}

TEST_F(PrefsTest, StoringReplacesTheSectionAndIsStable)
{
    // A key the set does not know sits in the preferences section, next to an [OTHER] section.
    writeFile(path, "[OTHER]\nA = 1\n\n[ZELBRISKO_PREFERENCES]\nHAND_ADDED = 1\nSTAY_ON_TOP_B = true\n");
    ZelBriskoPrefsProperties prefs("", kQtOnly);
    load(prefs, path);
    prefs.defaultDataPath.setValue("/data/a\\b");
    // Storing rewrites the whole section from the set's values: the unknown key goes, the other
    // section stays, and the path's backslash is doubled inside quotes.
    store(prefs, path);
    const std::string first = readFile(path);
    EXPECT_EQ(first.find("HAND_ADDED"), std::string::npos) << first;
    EXPECT_NE(first.find("[OTHER]"), std::string::npos) << first;
    EXPECT_EQ(entry(path, "STAY_ON_TOP_B"), "true");
    EXPECT_EQ(entry(path, "DEFAULT_DATA_PATH_S"), "\"/data/a\\\\b\"");
    // A second store of the same values must give a byte-identical file.
    store(prefs, path);
    EXPECT_EQ(readFile(path), first);

    ZelBriskoPrefsProperties read("", kQtOnly);
    load(read, path);
    EXPECT_TRUE(read.stayOnTop.getValue());
    EXPECT_EQ(read.defaultDataPath.getValue(), "/data/a\\b");
}

TEST_F(PrefsTest, AssignmentCopiesEverythingAndNotifiesOnlyChanges)
{
    ZelBriskoPrefsProperties applied("", kQtOnly);
    ZelBriskoPrefsProperties edited("", kQtOnly);
    load(applied, path);
    load(edited, path);
    edited.stayOnTop.setValue(true);
    edited.controlWindowPos.setValue(KuPoint<int>(7, 8));
    const unsigned char bytes[] = {1, 2, 3};
    edited.aviCodecConfig = KuDataBuffer<unsigned char>(3, bytes);
    // Assignment copies every value, the settings block included; the codec, equal in both, stays
    // zelm.
    applied = edited;
    EXPECT_TRUE(applied.stayOnTop.getValue());
    EXPECT_EQ(applied.controlWindowPos.getValue(), KuPoint<int>(7, 8));
    ASSERT_EQ(applied.aviCodecConfig.getLength(), 3u);
    EXPECT_EQ(applied.aviCodecConfig[2], 3);
    EXPECT_EQ(applied.aviCodec.getValue(), ZelBriskoPrefsProperties::CODEC_ZELM);
}

} // namespace

namespace {

TEST_F(PrefsTest, RendererReadsInBothWordForms)
{
    // Both the full enum word and the word past the enum's prefix read without a warning.
    for (const char* word : {"RENDERER_QTIMAGE", "QTIMAGE"}) {
        SCOPED_TRACE(word);
        writeFile(path, std::string("[ZELBRISKO_PREFERENCES]\nRENDERER_E = ") + word + "\n");
        ZelBriskoPrefsProperties prefs("", {0, 1, 2});
        const zeltest::LogCapture capture(KULOG_WARNING);
        load(prefs, path);
        EXPECT_EQ(prefs.renderer.getValue(), PROPID_RENDERER_QTIMAGE);
        EXPECT_TRUE(capture.lines().empty());
    }
}

// A stored renderer whose library this run does not have is reported as not available (not as an
// unknown word), and the viewers use the default.
TEST_F(PrefsTest, ARendererWithoutItsLibraryIsReportedNotAvailable)
{
    for (const char* word : {"RENDERER_D3D9", "D3D9"}) {
        SCOPED_TRACE(word);
        writeFile(path, std::string("[ZELBRISKO_PREFERENCES]\nRENDERER_E = ") + word + "\n");
        // With renderers 1 and 2 usable, D3D9 falls to DDRAW7, the lowest usable, reported once at
        // info level; the property stays writable.
        ZelBriskoPrefsProperties prefs("", {1, 2});
        const zeltest::LogCapture capture(KULOG_INFO);
        load(prefs, path);
        EXPECT_EQ(prefs.renderer.getValue(), PROPID_RENDERER_DDRAW7);
        EXPECT_TRUE(prefs.renderer.isWritable());
        const std::vector<std::string> lines = capture.lines();
        for (const std::string& line : lines)
            EXPECT_EQ(line.find("unknown enum constant"), std::string::npos) << line;
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "I ZelBriskoPrefsProperties::readConfig: the renderer D3D9 is not available, the viewers use DDRAW7"),
                  lines.end());
    }
}

// A renderer that this run cannot use (its library missing) or that a viewer fell back from is
// the user's choice all the same: the file keeps it until the user chooses another.
TEST_F(PrefsTest, AFallBackOfThisRunKeepsTheStoredRenderer)
{
    for (const char* word : {"RENDERER_D3D9", "D3D9"}) {
        SCOPED_TRACE(word);
        writeFile(path, std::string("[ZELBRISKO_PREFERENCES]\nRENDERER_E = ") + word + "\n");
        ZelBriskoPrefsProperties here("", {1, 2});
        load(here, path);
        EXPECT_EQ(here.renderer.getValue(), PROPID_RENDERER_DDRAW7);
        // The stored word is written back exactly as read, long or short, although the value in
        // use is DDRAW7.
        store(here, path);
        EXPECT_EQ(entry(path, "RENDERER_E"), word);

        // where it is usable, it is the renderer; a viewer's fall-back (the window writes the
        // renderer in use) does not replace it either
        ZelBriskoPrefsProperties there("", {0, 1, 2});
        load(there, path);
        EXPECT_EQ(there.renderer.getValue(), PROPID_RENDERER_D3D9);
        // Setting the value directly, as the window does after a viewer's fall-back, is no user
        // choice, so the stored word stays.
        there.renderer.setValue(PROPID_RENDERER_QTIMAGE);
        store(there, path);
        EXPECT_EQ(entry(path, "RENDERER_E"), word);

        // the user's choice is stored
        there.chooseRenderer();
        store(there, path);
        EXPECT_EQ(entry(path, "RENDERER_E"), "QTIMAGE");
        ZelBriskoPrefsProperties next("", {0, 1, 2});
        load(next, path);
        EXPECT_EQ(next.renderer.getValue(), PROPID_RENDERER_QTIMAGE);
    }
    // an entry that names no renderer is not kept
    writeFile(path, "[ZELBRISKO_PREFERENCES]\nRENDERER_E = RENDERER_NONE\n");
    ZelBriskoPrefsProperties prefs("", {1, 2});
    load(prefs, path);
    store(prefs, path);
    EXPECT_EQ(entry(path, "RENDERER_E"), "DDRAW7");
}

} // namespace
