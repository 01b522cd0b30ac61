// Whole property sets in ini files: writeProperties and readProperties through the text forms.

#include "foundation/files/kuinireader.h"
#include "foundation/properties/kuproperty.h"
#include "foundation/properties/kupropertyenumval.h"
#include "foundation/properties/kupropertyprovider.h"
#include "foundation/files/tests/kutempdir.h"
#include "foundation/log/tests/logcapture.h"

#include "foundation/properties/tests/testproperties.h"
#include "foundation/properties/tests/typedproperties.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace proptest;

namespace {

using StringProperty = TestProperty<std::string>;

// Turns each line feed into a carriage return plus line feed, so "a\nb" becomes "a\r\nb". The
// expected file bytes are built with it because the writer ends its lines that way. A "\r\n"
// already in the input would gain a second '\r'.
std::string crlf(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// A provider of writable int, bool and float properties, a read-only one, an action and a child
// provider with one more property.
struct Settings
{
    // Registers the properties in a fixed order, and that order is the order of the entries in
    // kWritten. The root's own properties come first, then the child provider's, within the same
    // section. The body runs after every member is built, so each base() pointer refers to a
    // constructed property.
    Settings()
    {
        root.addProperty(count.base());
        root.addProperty(enabled.base());
        root.addProperty(gain.base());
        root.addProperty(fixed.base());
        root.addProperty(&action);
        child.addProperty(level.base());
        root.addChildProvider(&child);
    }

    KuPropertyProvider root;
    KuPropertyProvider child;
    // As kWritten shows, the entry name is the property name without its "PROPID_" prefix, and the
    // description becomes a ';' comment line above the entry.
    IntProperty count{0x7001, "PROPID_TEST_COUNT_I", 5, 0, 100, true, "how many"};
    // The line feed in this description is written as a space (";switch on"), so the comment stays
    // on one line.
    BoolProperty enabled{0x7002, "PROPID_TEST_ENABLED_B", true, false, true, true, "switch\non"};
    // The empty description writes no comment line, which is why TEST_GAIN_F has none in kWritten.
    FloatProperty gain{0x7003, "PROPID_TEST_GAIN_F", 1.5f, 0.0f, 8.0f, true, ""};
    IntProperty fixed{0x7004, "PROPID_TEST_FIXED_I", 7, 0, 10, false, "read-only"};
    ActionProperty action{0x7005, "PROPID_TEST_ACTION"};
    IntProperty level{0x1001, "PROPID_TEST_LEVEL_I", 3, 0, 9, true, "child's"};
};

// The expected output of writing Settings with descriptions. Only writable properties appear: the
// read-only TEST_FIXED_I and the action are absent. The child's TEST_LEVEL_I follows the root's
// entries in the same section.
const char kWritten[] = "[P]\n"
                        ";how many\n"
                        "TEST_COUNT_I = 5\n"
                        ";switch on\n"
                        "TEST_ENABLED_B = true\n"
                        "TEST_GAIN_F = 1.5\n"
                        ";child's\n"
                        "TEST_LEVEL_I = 3\n";

// Each test gets a fresh temporary folder and a Settings object whose properties hold their
// initial values.
class IniProperties : public ::testing::Test
{
protected:
    // Writes the bytes unchanged, with plain line feeds, to p.ini and returns its path. Every call
    // overwrites the same file.
    std::string file(const std::string& bytes)
    {
        const std::string path = m_dir / "p.ini";
        KuTempDir::writeBytes(path, bytes);
        return path;
    }
    KuTempDir m_dir;
    Settings m_settings;
};

} // namespace

TEST_F(IniProperties, WriteThenReadRestoresEveryWritableProperty)
{
    const std::string path = m_dir / "p.ini";
    {
        // Opens a fresh path for writing. With the second argument false, failures throw; with it
        // true, as the later "quiet" readers show, they only return false.
        KuIniReader ini(path, false, KuIniReader::MODE_WRITE_ONLY, true);
        // The third argument false keeps the section in place. The fourth argument true writes the
        // descriptions as comment lines, which the in-place rewrite test without them shows.
        EXPECT_TRUE(ini.writeProperties("P", m_settings.root, false, true));
    }
    // The file is compared only after the writer has left its scope.
    EXPECT_EQ(KuTempDir::readBytes(path), crlf(kWritten));

    // Changes every writable value so that the read that follows has to restore each one from the
    // file.
    m_settings.count.store(99);
    m_settings.enabled.store(false);
    m_settings.gain.store(0.25f);
    m_settings.level.store(0);
    KuIniReader ini(path, false, KuIniReader::MODE_READ_ONLY, false);
    // With the third argument false, entries the file lacks leave their properties alone; here
    // every entry is present.
    EXPECT_TRUE(ini.readProperties("P", m_settings.root, false));
    EXPECT_EQ(m_settings.count.stored(), 5);
    EXPECT_TRUE(m_settings.enabled.stored());
    EXPECT_EQ(m_settings.gain.stored(), 1.5f);
    EXPECT_EQ(m_settings.level.stored(), 3);
}

TEST_F(IniProperties, MissingEntries)
{
    // The file holds only TEST_COUNT_I. TEST_ENABLED_B is missing too, but its initial value
    // equals its default, so only gain and level show the difference.
    const std::string path = file("[P]\nTEST_COUNT_I = 8\n");
    m_settings.gain.store(4.0f);
    m_settings.level.store(6);
    {
        KuIniReader ini(path, false, KuIniReader::MODE_READ_ONLY, false);
        EXPECT_TRUE(ini.readProperties("P", m_settings.root, false));
        EXPECT_EQ(m_settings.count.stored(), 8);
        EXPECT_EQ(m_settings.gain.stored(), 4.0f); // left alone
        EXPECT_EQ(m_settings.level.stored(), 6);
    }
    KuIniReader ini(path, false, KuIniReader::MODE_READ_ONLY, false);
    // The third argument true resets every property whose entry is missing to its default.
    EXPECT_TRUE(ini.readProperties("P", m_settings.root, true));
    EXPECT_EQ(m_settings.count.stored(), 8);
    EXPECT_EQ(m_settings.gain.stored(), 1.5f); // defaults
    EXPECT_EQ(m_settings.level.stored(), 3);
    // A missing section reads as all entries missing.
    m_settings.count.store(1);
    // Still returns true, and count goes from 1 back to its default 5.
    EXPECT_TRUE(ini.readProperties("none", m_settings.root, true));
    EXPECT_EQ(m_settings.count.stored(), 5);
}

TEST_F(IniProperties, UnreadableEntryWithDefaults)
{
    // Three kinds of entry: text that does not parse, a value that parses ("2" as 2.0f), and one
    // that parses but lies above the maximum of 9.
    const std::string path = file("[P]\nTEST_COUNT_I = many\nTEST_GAIN_F = 2\nTEST_LEVEL_I = 50\n");
    m_settings.count.store(9);
    // Records warnings while the reader works. Only unreadable entries log; the missing
    // TEST_ENABLED_B is reset silently.
    const zeltest::LogCapture capture(KULOG_WARNING);
    KuIniReader ini(path, false, KuIniReader::MODE_READ_ONLY, false);
    EXPECT_TRUE(ini.readProperties("P", m_settings.root, true));
    EXPECT_EQ(m_settings.count.stored(), 5);
    EXPECT_EQ(m_settings.gain.stored(), 2.0f);
    EXPECT_EQ(m_settings.level.stored(), 3); // out of range: refused by the property
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{
                  "W KuIniReader: TestProperty::scanImpl syntax error (TEST_COUNT_I), using default "
                  "value 5",
                  "W KuIniReader: StorePart::setAttribImpl value out of range (TEST_LEVEL_I), using "
                  "default value 3"}));
}

TEST_F(IniProperties, UnreadableEntryWithoutDefaults)
{
    // TEST_ENABLED_B is unreadable and lies between an entry read before it and one read after it.
    const std::string path = file("[P]\nTEST_COUNT_I = 1\nTEST_ENABLED_B = perhaps\nTEST_GAIN_F = 2\n");
    m_settings.gain.store(4.0f);
    {
        KuIniReader ini(path, false, KuIniReader::MODE_READ_ONLY, false);
        // Without defaults an unreadable entry is an error, and the throwing reader raises it with
        // the property's own message.
        EXPECT_EQ(thrownText([&] { ini.readProperties("P", m_settings.root, false); }),
                  "TestProperty::scanImpl syntax error (TEST_ENABLED_B)");
        EXPECT_EQ(m_settings.count.stored(), 1);
        // Properties are read in registration order and the read stops at the first failure.
        // TEST_COUNT_I was already applied, but TEST_GAIN_F was never reached.
        EXPECT_EQ(m_settings.gain.stored(), 4.0f); // the loop ended at the failure
    }
    m_settings.count.store(0);
    // The second argument true turns the error into a false return, with the same partial effect.
    KuIniReader quiet(path, true, KuIniReader::MODE_READ_ONLY, false);
    EXPECT_FALSE(quiet.readProperties("P", m_settings.root, false));
    // Count goes from 0 to 1 again, showing that entries before the failure are still applied by
    // the quiet reader.
    EXPECT_EQ(m_settings.count.stored(), 1);
    EXPECT_TRUE(m_settings.enabled.stored());
    EXPECT_EQ(m_settings.gain.stored(), 4.0f);
}

TEST_F(IniProperties, ReadingInWriteOnlyModeFails)
{
    const std::string path = file("[P]\nTEST_COUNT_I = 1\n");
    {
        KuIniReader ini(path, false, KuIniReader::MODE_WRITE_ONLY, false);
        // The mode is checked before any property is touched, so even requested defaults are not
        // applied.
        EXPECT_EQ(thrownText([&] { ini.readProperties("P", m_settings.root, true); }),
                  "Ini-File is write-only: " + path);
    }
    KuIniReader quiet(path, true, KuIniReader::MODE_WRITE_ONLY, false);
    m_settings.count.store(2);
    EXPECT_FALSE(quiet.readProperties("P", m_settings.root, true));
    // The quiet failure likewise leaves count at 2 rather than its default 5.
    EXPECT_EQ(m_settings.count.stored(), 2); // not reset to its default
}

TEST_F(IniProperties, RewritingASectionInPlaceOrReplacingIt)
{
    const std::string original = "; settings\n"
                                 "[P]\n"
                                 "TEST_GAIN_F = 3 ; hand-set\n"
                                 "OLD_ENTRY = 1\n"
                                 "\n"
                                 "[Q]\n"
                                 "x = 1\n";
    {
        // file() rewrites p.ini with the original text before each of the two writes, so both
        // start from the same bytes.
        KuIniReader ini(file(original), false, KuIniReader::MODE_READ_WRITE, false);
        EXPECT_TRUE(ini.writeProperties("P", m_settings.root, false, false));
    }
    // An in-place rewrite replaces the value of an existing entry and drops its trailing comment.
    // It keeps the unknown OLD_ENTRY and appends the new entries after the section's last entry,
    // before the blank line. Other sections and comments are untouched.
    EXPECT_EQ(KuTempDir::readBytes(m_dir / "p.ini"), crlf("; settings\n"
                                                          "[P]\n"
                                                          "TEST_GAIN_F = 1.5\n"
                                                          "OLD_ENTRY = 1\n"
                                                          "TEST_COUNT_I = 5\n"
                                                          "TEST_ENABLED_B = true\n"
                                                          "TEST_LEVEL_I = 3\n"
                                                          "\n"
                                                          "[Q]\n"
                                                          "x = 1\n"));
    {
        KuIniReader ini(file(original), false, KuIniReader::MODE_READ_WRITE, false);
        // The third argument true replaces the section instead of updating it.
        EXPECT_TRUE(ini.writeProperties("P", m_settings.root, true, false));
    }
    // The old [P] goes, together with the comment line above its header. The fresh section is
    // appended after the remaining sections, behind a blank line, with its entries in registration
    // order.
    EXPECT_EQ(KuTempDir::readBytes(m_dir / "p.ini"), crlf("[Q]\n"
                                                          "x = 1\n"
                                                          "\n"
                                                          "[P]\n"
                                                          "TEST_COUNT_I = 5\n"
                                                          "TEST_ENABLED_B = true\n"
                                                          "TEST_GAIN_F = 1.5\n"
                                                          "TEST_LEVEL_I = 3\n"));
}

TEST_F(IniProperties, OneUnwritableValueDoesNotDropTheOthers)
{
    // A value whose text form holds a line feed cannot be an ini line.
    StringProperty note{0x7000, "PROPID_TEST_NOTE_S", "two\nlines", "", "~", true, ""};
    // Added after the other root properties, so the note is written before the child's
    // TEST_LEVEL_I.
    m_settings.root.addProperty(note.base());
    const std::string path = m_dir / "p.ini";
    {
        KuIniReader ini(path, false, KuIniReader::MODE_WRITE_ONLY, true);
        // Writing goes on past the bad value and reports the failure at the end. TEST_LEVEL_I,
        // written after the note, is still in the file.
        EXPECT_EQ(thrownText([&] { ini.writeProperties("P", m_settings.root, false, true); }),
                  "Syntax Error! KuIniReader::writeValue value holds a line break or zero byte in [P] "
                  "TEST_NOTE_S");
    }
    // The file holds every other entry, exactly as in kWritten.
    EXPECT_EQ(KuTempDir::readBytes(path), crlf(kWritten));
    {
        KuIniReader quiet(path, true, KuIniReader::MODE_WRITE_ONLY, true);
        // The quiet writer returns false but writes the same bytes.
        EXPECT_FALSE(quiet.writeProperties("P", m_settings.root, false, true));
    }
    EXPECT_EQ(KuTempDir::readBytes(path), crlf(kWritten));
}

TEST_F(IniProperties, WritingInReadOnlyModeFails)
{
    const std::string original = "[P]\nTEST_COUNT_I = 1\n";
    const std::string path = file(original);
    {
        KuIniReader ini(path, false, KuIniReader::MODE_READ_ONLY, false);
        // Refused before anything is written, whichever section mode and comment flag are passed.
        EXPECT_EQ(thrownText([&] { ini.writeProperties("P", m_settings.root, true, true); }),
                  "Ini-File is read-only: " + path);
    }
    {
        KuIniReader quiet(path, true, KuIniReader::MODE_READ_ONLY, false);
        EXPECT_FALSE(quiet.writeProperties("P", m_settings.root, false, false));
    }
    // Still the original text with plain line feeds, so no write reached the file.
    EXPECT_EQ(KuTempDir::readBytes(path), original);
}

// ---- The system's own properties and text forms ------------------------------------------------

namespace {

// Preferences-like settings of every text form.
struct Preferences
{
    // Registers one property of each text form (bool, int, point, string, enum, float, rectangle),
    // plus the three named values of the enum.
    Preferences()
    {
        for (KuBaseProperty* property : std::vector<KuBaseProperty*>{
                 &stayOnTop, &codec, &windowPos, &dataPath, &renderer, &d3d9, &sdl, &qt, &gamma, &roi})
            provider.addProperty(property);
    }

    KuPropertyProvider provider;
    KuProperty<PROPID_STAY_ON_TOP_B> stayOnTop{false, false, false, true, false, true, "window on top"};
    KuProperty<PROPID_AVI_CODEC_I> codec{0, 0, INT32_MIN, INT32_MAX, 0, true};
    KuProperty<PROPID_CONTROL_WINDOW_POS_POINT_I> windowPos{
        KuPoint<int>(0, 0), KuPoint<int>(0, 0), KuPoint<int>(-5000, -5000), KuPoint<int>(5000, 5000),
        KuPoint<int>(1, 1), true};
    KuProperty<PROPID_DEFAULT_DATA_PATH_S> dataPath{"", "", "0", "1000", "", true, "where data goes"};
    KuProperty<PROPID_RENDERER_E> renderer{PROPID_RENDERER_QT, PROPID_RENDERER_QT, PROPID_RENDERER_D3D9,
                                           PROPID_RENDERER_QT, 0ul, true};
    KuPropertyEnumval<PROPID_RENDERER_D3D9> d3d9{"Direct3D 9"};
    KuPropertyEnumval<PROPID_RENDERER_SDL> sdl{"SDL"};
    KuPropertyEnumval<PROPID_RENDERER_QT> qt{"Qt"};
    KuProperty<PROPID_FILTER_MASTER_GAMMA_F> gamma{1.0f, 1.0f, 0.1f, 10.0f, 0.0f, true};
    KuProperty<PROPID_GRAB_USER_ROI_RECT_I> roi{KuRect<int>(0, 0, 10, 10), KuRect<int>(0, 0, 10, 10),
                                               KuRect<int>(0, 0, 0, 0), KuRect<int>(-100, -100, 1000, 1000),
                                               KuRect<int>(0, 0, 0, 0), true};
};

} // namespace

TEST(IniTypedProperties, EveryTextFormRoundTrips)
{
    KuTempDir dir;
    const std::string path = dir / "zelbrisko.ini";
    // A Linux path may hold the comment characters, quotes and backslashes.
    const std::string linuxPath = "/home/u/run #1; 50% \"best\" \\ x";
    {
        // Sets every value away from its default so that reading into a fresh Preferences has to
        // bring each one back.
        Preferences written;
        written.stayOnTop.setValue(true);
        written.codec.setValue(0x20424944); // "DIB "
        written.windowPos.setValue(KuPoint<int>(-12, 340));
        written.dataPath.setValue(linuxPath);
        written.renderer.setValue(PROPID_RENDERER_SDL);
        written.gamma.setValue(2.2f);
        written.roi.setValue(KuRect<int>(1, 2, 30, 40));
        KuIniReader ini(path, false, KuIniReader::MODE_WRITE_ONLY, true);
        // Replaces the section and writes the descriptions.
        EXPECT_TRUE(ini.writeProperties("ZELBRISKO_PREFERENCES", written.provider, true, true));
    }
    Preferences read;
    {
        KuIniReader ini(path, false, KuIniReader::MODE_READ_ONLY, true);
        // Every entry is present, so no defaults are needed.
        EXPECT_TRUE(ini.readProperties("ZELBRISKO_PREFERENCES", read.provider, false));
        std::string text;
        EXPECT_TRUE(ini.readSectionEntryValue("ZELBRISKO_PREFERENCES", "DEFAULT_DATA_PATH_S", text));
        // The string is stored in double quotes with each '"' and '\' escaped by a backslash.
        // Because of the quotes, the '#' and ';' inside are not taken for comments.
        EXPECT_EQ(text, "\"/home/u/run #1; 50% \\\"best\\\" \\\\ x\"");
    }
    EXPECT_TRUE(read.stayOnTop.getValue());
    EXPECT_EQ(read.codec.getValue(), 0x20424944);
    EXPECT_EQ(read.windowPos.getValue(), KuPoint<int>(-12, 340));
    EXPECT_EQ(read.dataPath.getValue(), linuxPath);
    EXPECT_EQ(read.renderer.getValue(), PROPID_RENDERER_SDL);
    // Compared exactly, so the float's text form must keep enough digits to give back the same
    // value.
    EXPECT_EQ(read.gamma.getValue(), 2.2f);
    EXPECT_EQ(read.roi.getValue(), KuRect<int>(1, 2, 30, 40));

    // Read back with defaults where an entry is unreadable.
    {
        KuIniReader ini(path, false, KuIniReader::MODE_READ_WRITE, false);
        // Overwrites a single entry with text that names no enum value.
        EXPECT_TRUE(ini.writeValue("ZELBRISKO_PREFERENCES", "RENDERER_E", "VULKAN"));
    }
    const zeltest::LogCapture capture(KULOG_WARNING);
    KuIniReader ini(path, false, KuIniReader::MODE_READ_ONLY, false);
    EXPECT_TRUE(ini.readProperties("ZELBRISKO_PREFERENCES", read.provider, true));
    // With defaults requested, the unknown constant falls back to the default QT and logs one
    // warning.
    EXPECT_EQ(read.renderer.getValue(), PROPID_RENDERER_QT);
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"W KuIniReader: KuBaseProperty::scanImplTyped failed: unknown enum "
                                        "constant VULKAN (RENDERER_E), using default value QT"}));
}
