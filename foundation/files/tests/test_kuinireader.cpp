/*
 * Tests the ini reader end to end. Each test writes bytes to a file in a private folder, or to a
 * memory file system mounted under "//MEMFS/...". It then opens the file with a quiet flag and a
 * mode, and checks reads, writes and the exact bytes saved. A throwing reader raises KxIniReader
 * or one of its subclasses, which errorText turns into text; a quiet one returns false and logs an
 * error line instead. Changes are saved by save() or by the destructor: every line then ends with
 * CR LF, and untouched lines keep their bytes. Files the reader wrote are also read with Python's
 * configparser, and random bytes are fed in to check that nothing crashes.
 */
#include "foundation/files/kuinireader.h"
#include "foundation/files/kuvirtualfilesystem.h"
#include "foundation/files/tests/kutestmemoryfilesystem.h"
#include "foundation/log/tests/logcapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using Bytes = KuDataBuffer<unsigned char>;

// A private folder, removed with its contents.
class IniTestDir
{
public:
    IniTestDir()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zelini-XXXXXX").string();
        // mkdtemp writes the chosen name into the string's own buffer, which std::string::data()
        // makes writable.
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~IniTestDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

void writeBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Adds "\r" before every "\n", so "a\nb" becomes "a\r\nb". This builds the expected bytes of a
// saved file.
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

// Names the reader's second constructor argument: false lets failures throw, true makes them
// return false.
enum Quiet : bool { THROWING = false, QUIET = true };

// The text of the KxIni error f throws, or a marker.
std::string errorText(const std::function<void()>& f)
{
    try {
        // Only KxIniReader is caught; any other exception passes through to the test.
        f();
    } catch (const KxIniReader& e) {
        return e.what();
    }
    return "<no KxIniReader>";
}

class IniFile : public ::testing::Test
{
protected:
    // Writes the bytes to the named file in the folder and returns its path; the same name again
    // replaces the file.
    std::string file(const std::string& bytes, const std::string& name = "t.ini")
    {
        const std::string path = m_dir / name;
        writeBytes(path, bytes);
        return path;
    }
    IniTestDir m_dir;
};

// A memory file system mounted under a virtual path for the scope.
class ScopedMount
{
public:
    ScopedMount(std::string path, KuBaseFileSystem* fileSystem) : m_path(std::move(path))
    {
        KuVirtualFileSystem::mount(m_path, fileSystem);
    }
    ~ScopedMount() { KuVirtualFileSystem::unmount(m_path, false); }

private:
    std::string m_path;
};

// A memory file system whose files open for reading only.
class ReadOnlyMemoryFileSystem : public KuTestMemoryFileSystem
{
public:
    // Every open except for reading is refused, so a writing mode cannot take in the file. This
    // gives a memory file that reads but cannot be written.
    std::unique_ptr<KuBaseFileHandle> openFile(const std::string& path, uint32_t access,
                                               uint32_t creation, uint32_t hint) override
    {
        if (access != ACCESS_READ)
            return nullptr;
        return KuTestMemoryFileSystem::openFile(path, access, creation, hint);
    }
};

} // namespace

// ---- Reading --------------------------------------------------------------------------------

TEST_F(IniFile, ReadsSectionsEntriesAndSkipsComments)
{
    // "; one" is cut from x's value, and the indented "# note" line is skipped as a comment.
    const std::string path = file("[a]\nx = 1 ; one\ny=2\n  # note\n[b]\nx = 3\n");
    KuIniReader ini(path, THROWING, KuIniReader::MODE_READ_ONLY, false);
    std::string v;
    EXPECT_TRUE(ini.readSectionEntryValue("a", "x", v));
    EXPECT_EQ(v, "1");
    EXPECT_TRUE(ini.readSectionEntryValue("a", "y", v));
    EXPECT_EQ(v, "2");
    EXPECT_TRUE(ini.readSectionEntryValue("b", "x", v));
    EXPECT_EQ(v, "3");
    EXPECT_FALSE(ini.readSectionEntryValue("b", "y", v));
    EXPECT_TRUE(ini.hasSection("a"));
    EXPECT_TRUE(ini.hasEntry("b", "x"));
    EXPECT_FALSE(ini.hasEntry("b", "y"));
    EXPECT_FALSE(ini.hasEntry("c", "x"));
    EXPECT_FALSE(ini.hasSection("A")); // case matters
    EXPECT_FALSE(ini.hasEntry("a", "X"));
    EXPECT_TRUE(ini.fileExisted());
}

TEST_F(IniFile, SingleLineValues)
{
    struct Case
    {
        const char* line;
        bool found;
        const char* value;
    };
    // An empty value, or one that is only a comment, counts as not found. Outside double quotes,
    // ";", "#" and "%" start a comment and outer blanks are trimmed. Inside quotes these
    // characters are kept, a backslash escapes a quote, and the quotes stay part of the value. An
    // unclosed quote ends at the comment character.
    const Case cases[] = {
        {"k =", false, ""},
        {"k = ; c", false, ""},
        {"k = 5%", true, "5"},
        {"k = a b", true, "a b"},
        {"k=\tv\t", true, "v"},
        {"k = a # b", true, "a"},
        {"k = x = y", true, "x = y"},
        {"  k   =   spaced   ", true, "spaced"},
        {"k = \"C:/data;1#2%3\" ; comment", true, "\"C:/data;1#2%3\""},
        {"k = \"say \\\"hi; there\\\"\"", true, "\"say \\\"hi; there\\\"\""},
        {"k = \"a\\\\\" ; b", true, "\"a\\\\\""},
        {"k = \"open;quote", true, "\"open"},
        {"k = pre\"x;y\"post;z", true, "pre\"x;y\"post"},
        {"k = \"\"", true, "\"\""},
    };
    for (const Case& c : cases) {
        const std::string path = file(std::string("[s]\n") + c.line + "\n");
        KuIniReader ini(path, THROWING, KuIniReader::MODE_READ_ONLY, false);
        // A not-found read leaves "untouched" in place.
        std::string v = "untouched";
        EXPECT_EQ(ini.readSectionEntryValue("s", "k", v), c.found) << c.line;
        if (c.found) {
            EXPECT_EQ(v, c.value) << c.line;
        }
    }
}

TEST_F(IniFile, SectionNameKeepsInnerBlanks)
{
    // Everything between the brackets is the name, blanks included, and text after "]" is ignored.
    const std::string path = file("[ a ] trailing text\nk = 1\n");
    KuIniReader ini(path, THROWING, KuIniReader::MODE_READ_ONLY, false);
    EXPECT_TRUE(ini.hasEntry(" a ", "k"));
    EXPECT_FALSE(ini.hasSection("a"));
}

TEST_F(IniFile, CarriageReturnsAndFinalEmptyLine)
{
    const std::string path = file("[s]\r\nk = v\r\n\r\n");
    // The "\r" before each line feed is not part of the value read below.
    KuIniReader ini(path, THROWING, KuIniReader::MODE_READ_WRITE, false);
    std::string v;
    ASSERT_TRUE(ini.readSectionEntryValue("s", "k", v));
    EXPECT_EQ(v, "v");
    ASSERT_TRUE(ini.writeValue("s", "n", "1"));
    ASSERT_TRUE(ini.save());
    // The final empty line is dropped; every line ends with CR LF.
    EXPECT_EQ(readBytes(path), "[s]\r\nk = v\r\nn = 1\r\n");
}

TEST_F(IniFile, TypedReads)
{
    const std::string path = file("[s]\n"
                                  "int1 = 1 000\n"
                                  "int2 = 12abc\n"
                                  "int3 = abc\n"
                                  "int4 = -\t42\n"
                                  "int5 = 2147483648\n"
                                  "int6 = -2147483648\n"
                                  "ul1 = 4294967295\n"
                                  "ul2 = 4294967296\n"
                                  "ul3 = -1\n"
                                  "b1 = 1\n"
                                  "b2 = true\n"
                                  "b3 = 0\n"
                                  "b4 = false\n"
                                  "b5 = TRUE\n"
                                  "b6 = 2\n"
                                  "buf1 = (0a ff | 10)\n"
                                  "buf2 = (0a f)\n"
                                  "buf3 = ()\n");
    // QUIET, so unreadable values return false instead of throwing.
    KuIniReader ini(path, QUIET, KuIniReader::MODE_READ_ONLY, false);

    struct IntCase
    {
        const char* key;
        bool ok;
        int expected;
    };
    // Blanks inside a number are skipped, so "1 000" is 1000 and "-\t42" is -42. Text after the
    // digits is ignored, so "12abc" gives 12. No digits, or a value past int's range such as
    // 2147483648, fails and stores the default -7.
    for (const IntCase& c : {IntCase{"int1", true, 1000}, IntCase{"int2", true, 12},
                             IntCase{"int3", false, -7}, IntCase{"int4", true, -42},
                             IntCase{"int5", false, -7}, IntCase{"int6", true, INT32_MIN},
                             IntCase{"missing", false, -7}}) {
        int v = 99;
        EXPECT_EQ(ini.readValueDef<int>("s", c.key, v, -7), c.ok) << c.key;
        EXPECT_EQ(v, c.expected) << c.key;
    }
    struct ULongCase
    {
        const char* key;
        bool ok;
        unsigned long expected;
    };
    // 4294967295 is accepted, but 4294967296 and "-1" fail and store the default 5. The accepted
    // range ends at 0xFFFFFFFF whatever the width of unsigned long.
    for (const ULongCase& c :
         {ULongCase{"ul1", true, 0xFFFFFFFFul}, ULongCase{"ul2", false, 5},
          ULongCase{"ul3", false, 5}, ULongCase{"int1", true, 1000}}) {
        unsigned long v = 99;
        EXPECT_EQ(ini.readValueDef("s", c.key, v, 5), c.ok) << c.key;
        EXPECT_EQ(v, c.expected) << c.key;
    }
    struct BoolCase
    {
        const char* key;
        bool ok;
        bool before;
        bool expected;
    };
    // Only "1", "true", "0" and "false" are read. "TRUE" and "2" fail, and unlike the numbers they
    // keep the old value instead of taking the default.
    for (const BoolCase& c :
         {BoolCase{"b1", true, false, true}, BoolCase{"b2", true, false, true},
          BoolCase{"b3", true, true, false}, BoolCase{"b4", true, true, false},
          // unreadable text leaves the output as it was, not the default
          BoolCase{"b5", false, true, true}, BoolCase{"b6", false, false, false},
          BoolCase{"missing", false, false, true}}) {
        bool v = c.before;
        EXPECT_EQ(ini.readValueDef<bool>("s", c.key, v, true), c.ok) << c.key;
        EXPECT_EQ(v, c.expected) << c.key;
    }

    const Bytes def(1, static_cast<unsigned char>(0x55));
    Bytes b;
    // A buffer is hex byte pairs in parentheses, with blanks or "|" between them. "(0a f)" has a
    // single digit, so it fails and stores the one-byte default 0x55. "()" is an empty buffer.
    EXPECT_TRUE(ini.readValueDef("s", "buf1", b, def));
    ASSERT_EQ(b.getLength(), 3u);
    EXPECT_EQ(b.getConstPtr()[0], 0x0a);
    EXPECT_EQ(b.getConstPtr()[1], 0xff);
    EXPECT_EQ(b.getConstPtr()[2], 0x10);
    EXPECT_FALSE(ini.readValueDef("s", "buf2", b, def));
    ASSERT_EQ(b.getLength(), 1u);
    EXPECT_EQ(b.getConstPtr()[0], 0x55);
    b = Bytes();
    EXPECT_TRUE(ini.readValueDef("s", "buf3", b, def));
    EXPECT_EQ(b.getLength(), 0u);

    std::string s;
    EXPECT_FALSE(ini.readValueDef<std::string>("s", "missing", s, "dflt"));
    EXPECT_EQ(s, "dflt");
    EXPECT_TRUE(ini.readValueDef<std::string>("s", "int4", s, "dflt"));
    // A string read returns the value's text as is, inner tab included.
    EXPECT_EQ(s, "-\t42");
}

TEST_F(IniFile, TypedReadSyntaxErrorTexts)
{
    const std::string path = file("[s]\nb = TRUE\ni = abc\nu = x1\nbuf = (zz)\n");
    KuIniReader ini(path, THROWING, KuIniReader::MODE_READ_ONLY, false);
    bool b = true;
    int i = 3;
    unsigned long u = 3;
    Bytes buf;
    const std::string tb = errorText([&] { ini.readValueDef<bool>("s", "b", b, false); });
    const std::string ti = errorText([&] { ini.readValueDef<int>("s", "i", i, 7); });
    const std::string tu = errorText([&] { ini.readValueDef<unsigned long>("s", "u", u, 7); });
    const std::string tbuf = errorText([&] { ini.readValueDef("s", "buf", buf, Bytes()); });
    // The bool message ends in "!!!"; the messages of the other types end in a single "!".
    EXPECT_EQ(tb, "Syntax Error! bool KuIniReader::readValueDef<bool>(const std::string& section, "
                  "const std::string& key, bool& value, const bool& defaultValue) failed!!!");
    EXPECT_EQ(ti, "Syntax Error! bool KuIniReader::readValueDef<int>(const std::string& section, "
                  "const std::string& key, int& value, const int& defaultValue) failed!");
    EXPECT_EQ(tu.rfind("Syntax Error! bool KuIniReader::readValueDef<unsigned long>(", 0), 0u);
    EXPECT_EQ(tbuf.rfind("Syntax Error! bool KuIniReader::readValueDef<KuDataBuffer<unsigned "
                         "char>>(",
                         0),
              0u);
    EXPECT_TRUE(tu.ends_with(") failed!"));
    EXPECT_TRUE(tbuf.ends_with(") failed!"));
    EXPECT_TRUE(b); // bool keeps its value
    EXPECT_EQ(i, 7);
    EXPECT_EQ(u, 7u);
    // A missing value is no syntax error, even with exceptions.
    EXPECT_FALSE(ini.readValueDef<int>("s", "none", i, 8));
    EXPECT_EQ(i, 8);
}

TEST_F(IniFile, ReadValueRestoresOnFailure)
{
    const std::string path = file("[s]\ni = 12\nbad = x\nb = 1\nt = text\n");
    {
        KuIniReader ini(path, QUIET, KuIniReader::MODE_READ_ONLY, false);
        int i = 5;
        EXPECT_TRUE(ini.readValue("s", "i", i));
        EXPECT_EQ(i, 12);
        i = 5;
        EXPECT_FALSE(ini.readValue("s", "missing", i));
        EXPECT_EQ(i, 5);
        EXPECT_FALSE(ini.readValue("s", "bad", i));
        EXPECT_EQ(i, 5);
        unsigned long u = 9;
        EXPECT_FALSE(ini.readValue("s", "bad", u));
        EXPECT_EQ(u, 9u);
        std::string t = "keep";
        EXPECT_FALSE(ini.readValue("nosection", "t", t));
        EXPECT_EQ(t, "keep");
        EXPECT_TRUE(ini.readValue("s", "t", t));
        EXPECT_EQ(t, "text");
        bool b = false;
        EXPECT_TRUE(ini.readValue("s", "b", b));
        EXPECT_TRUE(b);
    }
    KuIniReader ini(path, THROWING, KuIniReader::MODE_READ_ONLY, false);
    int i = 5;
    std::string t = "keep";
    // readValue throws KxIniSectionOrEntryNotFound for a missing entry or section, with two blanks
    // between "[s]" and the key; readValueDef instead returns false without throwing.
    EXPECT_EQ(errorText([&] { ini.readValue("s", "missing", i); }),
              "Section or Entry not found: [s]  missing");
    EXPECT_EQ(i, 5);
    EXPECT_EQ(errorText([&] { ini.readValue("x", "t", t); }), "Section or Entry not found: [x]  t");
    EXPECT_EQ(t, "keep");
    // The syntax error passes through and the value still comes back.
    EXPECT_EQ(errorText([&] { ini.readValue("s", "bad", i); }).rfind("Syntax Error! ", 0), 0u);
    EXPECT_EQ(i, 5);
    try {
        ini.readValue("s", "missing", i);
        FAIL();
    } catch (const KxIniSectionOrEntryNotFound& e) {
        EXPECT_EQ(e.section(), "s");
        EXPECT_EQ(e.key(), "missing");
    }
}

// ---- Syntax errors ----------------------------------------------------------------------------

TEST_F(IniFile, SyntaxErrors)
{
    struct Case
    {
        const char* text;
        const char* message;
        const char* sectionBefore; // a section parsed before the error, or null
    };
    // Parsing stops at the error. A throwing reader raises KxIniSyntaxError with the message,
    // while a quiet one keeps what was parsed before it, so sectionBefore is still found.
    const Case cases[] = {
        {"[a]\nk = 1\nk = 2\n", "Syntax Error! Double occurrence of entry: k in section: a", "a"},
        {"[a]\n[b]\n[a]\n", "Syntax Error! Double occurrence of section: a", "b"},
        {"k = 1\n[a]\n", "Syntax Error! Entry: k defined outside of any section!", nullptr},
        {"[a]\njust text\n", "Syntax Error! Missing = in entry:just text", "a"},
        {"[a]\n[b\n", "Syntax Error! Missing closing brace ] in section: [b", "a"},
    };
    for (const Case& c : cases) {
        const std::string path = file(c.text);
        // The first construction checks the message; the second, below, checks the exception's
        // type.
        EXPECT_EQ(errorText([&] { KuIniReader(path, THROWING, KuIniReader::MODE_READ_ONLY, false); }),
                  c.message);
        try {
            KuIniReader(path, THROWING, KuIniReader::MODE_READ_ONLY, false);
        } catch (const KxIniSyntaxError&) {
        } catch (...) {
            ADD_FAILURE() << "not a KxIniSyntaxError: " << c.text;
        }
        KuIniReader quiet(path, QUIET, KuIniReader::MODE_READ_ONLY, false);
        if (c.sectionBefore) {
            EXPECT_TRUE(quiet.hasSection(c.sectionBefore)) << c.text;
        }
    }
}

TEST_F(IniFile, ParseErrorKeepsLinesOnSave)
{
    const std::string text = "[a]\nk = 1\n; note\nbroken line\n[b]\nz = 9\n";
    const std::string path = file(text);
    {
        // The quiet parse stopped at "broken line", so [b] is unknown. The save still keeps every
        // original line, including those after the error, and changes only k.
        KuIniReader ini(path, QUIET, KuIniReader::MODE_READ_WRITE, false);
        EXPECT_TRUE(ini.hasEntry("a", "k"));
        EXPECT_FALSE(ini.hasSection("b"));
        EXPECT_TRUE(ini.writeValue("a", "k", "2"));
    }
    EXPECT_EQ(readBytes(path), crlf("[a]\nk = 2\n; note\nbroken line\n[b]\nz = 9\n"));
}

TEST_F(IniFile, LineStartingWithEqualsIsKeptButNotAnEntry)
{
    // A line starting with "=" has no key. It raises no error, even outside any section, and
    // creates no entry, but it is kept when the file is saved.
    const std::string path = file("= orphan\n[a]\n= x\nk = 1\n");
    {
        KuIniReader ini(path, THROWING, KuIniReader::MODE_READ_WRITE, false);
        EXPECT_TRUE(ini.hasEntry("a", "k"));
        EXPECT_FALSE(ini.hasEntry("a", ""));
        EXPECT_TRUE(ini.writeValue("a", "n", "2"));
    }
    EXPECT_EQ(readBytes(path), crlf("= orphan\n[a]\n= x\nk = 1\nn = 2\n"));
}

// ---- Writing ----------------------------------------------------------------------------------

TEST_F(IniFile, EditKeepsUntouchedLinesByteForByte)
{
    // Mixed spacing, a tab, inline and whole-line comments, and a blank line check that only the
    // edited lines change.
    const std::string original = "; preferences\n"
                                 "[view]\n"
                                 "zoom = 2 ; doubled\n"
                                 "\tmode=fast   \n"
                                 "; trailing note of view\n"
                                 "\n"
                                 "[paths]\n"
                                 "# hand-written note\n"
                                 "data = \"/home/u/a#b\"\n"
                                 "unknown_entry = keep me %\n";
    const std::string path = file(original);
    {
        KuIniReader ini(path, THROWING, KuIniReader::MODE_READ_WRITE, false);
        EXPECT_TRUE(ini.writeValue("view", "zoom", "3"));      // rewrite drops the comment
        EXPECT_TRUE(ini.writeValue("view", "gamma", "1.5"));   // after the last entry
        EXPECT_TRUE(ini.writeValue("paths", "log", "/tmp/x")); // after unknown_entry
        EXPECT_TRUE(ini.writeValue("new", "a", "b"));          // empty line, header, entry
        EXPECT_TRUE(ini.isModified());
    }
    const std::string expected = "; preferences\n"
                                 "[view]\n"
                                 "zoom = 3\n"
                                 "\tmode=fast   \n"
                                 "gamma = 1.5\n"
                                 "; trailing note of view\n"
                                 "\n"
                                 "[paths]\n"
                                 "# hand-written note\n"
                                 "data = \"/home/u/a#b\"\n"
                                 "unknown_entry = keep me %\n"
                                 "log = /tmp/x\n"
                                 "\n"
                                 "[new]\n"
                                 "a = b\n";
    // After saving, every line, edited or not, ends with CR LF.
    EXPECT_EQ(readBytes(path), crlf(expected));

    KuIniReader again(path, THROWING, KuIniReader::MODE_READ_ONLY, false);
    std::string v;
    EXPECT_TRUE(again.readSectionEntryValue("view", "gamma", v));
    EXPECT_EQ(v, "1.5");
    EXPECT_TRUE(again.readSectionEntryValue("paths", "data", v));
    EXPECT_EQ(v, "\"/home/u/a#b\"");
}

TEST_F(IniFile, UnmodifiedFileIsNeverRewritten)
{
    // LF-only line ends and no final line feed: any rewrite would change these bytes.
    const std::string original = "[a]\nk = 1\n\n\n; lf only, no final line feed";
    const std::string path = file(original);
    {
        KuIniReader ini(path, THROWING, KuIniReader::MODE_READ_WRITE, false);
        std::string v;
        EXPECT_TRUE(ini.readValueDef<std::string>("a", "k", v, ""));
        EXPECT_FALSE(ini.isModified());
        // save succeeds with nothing to write and leaves the file alone.
        EXPECT_TRUE(ini.save());
    }
    EXPECT_EQ(readBytes(path), original);
}

TEST_F(IniFile, FirstSectionOfNewFileHasNoLeadingEmptyLine)
{
    const std::string path = m_dir / "new.ini";
    {
        KuIniReader ini(path, THROWING, KuIniReader::MODE_WRITE_ONLY, false);
        EXPECT_FALSE(ini.fileExisted());
        EXPECT_TRUE(ini.writeValue("one", "k", "1"));
        EXPECT_TRUE(ini.writeValue("two", "k", "2"));
        EXPECT_TRUE(ini.writeValue("one", "l", "3"));
    }
    // The second section gets an empty line before its header and the first does not. "l" joins
    // [one] after k although [two] was written in between.
    EXPECT_EQ(readBytes(path), crlf("[one]\nk = 1\nl = 3\n\n[two]\nk = 2\n"));
}

TEST_F(IniFile, BufferValuesRoundTrip)
{
    const std::string path = m_dir / "buf.ini";
    const unsigned char raw[] = {0x00, 0x0a, 0xff, 0x7f};
    const Bytes written(4, raw);
    {
        KuIniReader ini(path, THROWING, KuIniReader::MODE_WRITE_ONLY, true);
        EXPECT_TRUE(ini.writeValue("s", "block", written));
        EXPECT_TRUE(ini.writeValue("s", "empty", Bytes()));
    }
    // Bytes are written as lowercase two-digit hex separated by single blanks.
    EXPECT_EQ(readBytes(path), crlf("[s]\nblock = (00 0a ff 7f)\nempty = ()\n"));
    KuIniReader ini(path, THROWING, KuIniReader::MODE_READ_ONLY, false);
    Bytes read;
    EXPECT_TRUE(ini.readValueDef("s", "block", read, Bytes()));
    ASSERT_EQ(read.getLength(), 4u);
    EXPECT_EQ(std::vector<unsigned char>(read.getConstPtr(), read.getConstPtr() + 4),
              std::vector<unsigned char>(raw, raw + 4));
}

TEST_F(IniFile, DescriptionsSetReplaceRemove)
{
    const std::string path =
        file("[s]\na = 1 ; trailing comment of a\nb = 2\n# note\nc = 3\n\t% old\nd = 4\n\ne = 5\n");
    KuIniReader ini(path, THROWING, KuIniReader::MODE_READ_WRITE, false);
    // The line above b is an entry with a comment: not a description, never touched.
    EXPECT_TRUE(ini.writeEntryComment("s", "b", "first"));
    EXPECT_TRUE(ini.writeEntryComment("s", "b", "second"));
    // Any pure comment line above an entry is its description, whatever its comment character.
    EXPECT_TRUE(ini.writeEntryComment("s", "c", "about c"));
    EXPECT_TRUE(ini.writeEntryComment("s", "d", "about d"));
    EXPECT_TRUE(ini.writeEntryComment("s", "a", "about a")); // line above is the header
    EXPECT_TRUE(ini.writeEntryComment("s", "e", "about e")); // line above is blank
    EXPECT_TRUE(ini.save());
    // Descriptions are saved as ";" and the text with no blank. b's "second" replaced "first", and
    // c's and d's descriptions took the place of the "# note" and "\t% old" lines.
    EXPECT_EQ(readBytes(path), crlf("[s]\n;about a\na = 1 ; trailing comment of a\n;second\nb = 2\n"
                                    ";about c\nc = 3\n;about d\nd = 4\n\n;about e\ne = 5\n"));
    // An empty text removes the description line; repeating it when none is left still returns
    // true.
    EXPECT_TRUE(ini.writeEntryComment("s", "b", ""));
    EXPECT_TRUE(ini.writeEntryComment("s", "b", "")); // nothing left to remove
    EXPECT_TRUE(ini.writeEntryComment("s", "c", ""));
    // New entries still follow the last entry of the section.
    EXPECT_TRUE(ini.writeValue("s", "f", "6"));
    EXPECT_TRUE(ini.save());
    // b and c have lost their description lines, and f follows e, the last entry.
    EXPECT_EQ(readBytes(path), crlf("[s]\n;about a\na = 1 ; trailing comment of a\nb = 2\n"
                                    "c = 3\n;about d\nd = 4\n\n;about e\ne = 5\nf = 6\n"));
    std::string v;
    EXPECT_TRUE(ini.readSectionEntryValue("s", "a", v));
    EXPECT_EQ(v, "1");

    // An unknown entry or section is reported as not found, as for reads.
    EXPECT_EQ(errorText([&] { ini.writeEntryComment("s", "zz", "x"); }),
              "Section or Entry not found: [s]  zz");
    EXPECT_EQ(errorText([&] { ini.writeEntryComment("q", "a", "x"); }),
              "Section or Entry not found: [q]  a");
}

TEST_F(IniFile, DescriptionsInWriteOnlyMode)
{
    const std::string path = m_dir / "d.ini";
    KuIniReader ini(path, QUIET, KuIniReader::MODE_WRITE_ONLY, false);
    EXPECT_TRUE(ini.writeValue("s", "k", "v"));
    EXPECT_TRUE(ini.writeEntryComment("s", "k", "describes k"));
    EXPECT_TRUE(ini.save());
    EXPECT_EQ(readBytes(path), crlf("[s]\n;describes k\nk = v\n"));
    // In quiet write-only mode a description for a missing entry returns false.
    EXPECT_FALSE(ini.writeEntryComment("s", "none", "x"));
}

TEST_F(IniFile, DeleteSectionRanges)
{
    const std::string text = "; file comment\n"
                             "[first]\n"
                             "a = 1\n"
                             "; after first\n"
                             "[second]\n"
                             "b = 2\n"
                             "; below b\n"
                             "\n"
                             "[third]\n"
                             "c = 3\n"
                             "\n"
                             "\n"
                             "[fourth]\n"
                             "d = 4\n";
    struct Case
    {
        const char* section;
        const char* remaining;
    };
    // Deleting a section takes the comment and blank lines directly above its header. Deleting
    // "third" takes "; below b" and the blank line above "[third]", and also the two blank lines
    // after "c = 3". That leaves "b = 2" right above "[fourth]". Deleting "first" takes "; file
    // comment" but keeps "; after first".
    const Case cases[] = {
        {"first", "; after first\n[second]\nb = 2\n; below b\n\n[third]\nc = 3\n\n\n[fourth]\nd = 4\n"},
        {"second", "; file comment\n[first]\na = 1\n; below b\n\n[third]\nc = 3\n\n\n[fourth]\n"
                   "d = 4\n"},
        {"third", "; file comment\n[first]\na = 1\n; after first\n[second]\nb = 2\n[fourth]\n"
                  "d = 4\n"},
        {"fourth", "; file comment\n[first]\na = 1\n; after first\n[second]\nb = 2\n; below b\n\n"
                   "[third]\nc = 3\n"},
    };
    for (const Case& c : cases) {
        const std::string path = file(text);
        {
            KuIniReader ini(path, THROWING, KuIniReader::MODE_READ_WRITE, false);
            EXPECT_TRUE(ini.deleteSection(c.section));
            EXPECT_FALSE(ini.hasSection(c.section));
            // Positions of the other sections still hold.
            EXPECT_TRUE(ini.writeValue("fourth", "e", "5")); // may recreate "fourth"
        }
        // e goes after "d = 4". When "fourth" was the deleted section, it is recreated at the end
        // after an empty line.
        std::string expected = c.remaining;
        if (std::string(c.section) == "fourth")
            expected += "\n[fourth]\ne = 5\n";
        else
            expected += "e = 5\n";
        EXPECT_EQ(readBytes(path), crlf(expected)) << c.section;
    }
    const std::string path = file(text);
    KuIniReader ini(path, THROWING, KuIniReader::MODE_READ_WRITE, false);
    // The message ends in two blanks followed by an empty key.
    EXPECT_EQ(errorText([&] { ini.deleteSection("none"); }), "Section or Entry not found: [none]  ");
    KuIniReader quiet(path, QUIET, KuIniReader::MODE_READ_WRITE, false);
    EXPECT_FALSE(quiet.deleteSection("none"));
}

TEST_F(IniFile, DeleteThenReadAndWriteOtherSections)
{
    const std::string path = file("[a]\nx = 1\n[b]\ny = 2\n[c]\nz = 3\n");
    KuIniReader ini(path, THROWING, KuIniReader::MODE_READ_WRITE, false);
    EXPECT_TRUE(ini.deleteSection("b"));
    std::string v;
    EXPECT_TRUE(ini.readSectionEntryValue("c", "z", v));
    EXPECT_EQ(v, "3");
    EXPECT_TRUE(ini.writeValue("b", "y", "new"));
    EXPECT_TRUE(ini.writeValue("a", "w", "0"));
    EXPECT_TRUE(ini.save());
    // The recreated [b] goes to the end after an empty line, and "w" joins [a] after x, before
    // [c].
    EXPECT_EQ(readBytes(path), crlf("[a]\nx = 1\nw = 0\n[c]\nz = 3\n\n[b]\ny = new\n"));
}

// ---- values that would not read back ------------------------------------------------------

TEST_F(IniFile, WriteValueRefusesLineBreaksAndUnreadableNames)
{
    const std::string original = "[s]\nk = 1\n";
    const std::string path = file(original);
    // Each row is section, key and value, and each would read back as something else. The value
    // rows hold a line break, a carriage return or a NUL byte. The section rows hold "]" or a line
    // break. The key rows are empty, have an outer blank, hold "=" or a line break, or start with
    // "[", ";" or "#".
    const std::string bad[][3] = {
        {"s", "k", "1\n[evil]\nx = 2"},
        {"s", "k", "a\rb"},
        {"s", "k", std::string("a\0b", 3)},
        {"s]", "k", "v"},
        {"s\n", "k", "v"},
        {"s", "", "v"},
        {"s", " k", "v"},
        {"s", "k ", "v"},
        {"s", "a=b", "v"},
        {"s", "[k", "v"},
        {"s", ";k", "v"},
        {"s", "#k", "v"},
        {"s", "k\nx", "v"},
    };
    {
        KuIniReader ini(path, THROWING, KuIniReader::MODE_READ_WRITE, false);
        for (const auto& b : bad) {
            const std::string text = errorText([&] { ini.writeValue(b[0], b[1], b[2]); });
            EXPECT_EQ(text.rfind("Syntax Error! KuIniReader::writeValue ", 0), 0u) << text;
        }
        EXPECT_EQ(errorText([&] { ini.writeEntryComment("s", "k", "a\nb = c"); })
                      .rfind("Syntax Error! KuIniReader::writeEntryComment ", 0),
                  0u);
        // The refused writes left the reader unmodified, so it has nothing to save.
        EXPECT_FALSE(ini.isModified());
    }
    {
        KuIniReader ini(path, QUIET, KuIniReader::MODE_READ_WRITE, false);
        for (const auto& b : bad)
            EXPECT_FALSE(ini.writeValue(b[0], b[1], b[2]));
        EXPECT_FALSE(ini.isModified());
    }
    EXPECT_EQ(readBytes(path), original);
}

TEST_F(IniFile, QuotedValuesWithCommentCharactersRoundTrip)
{
    const std::string path = m_dir / "q.ini";
    // Quoted values holding comment characters, an escaped quote, an escaped backslash, and empty
    // quotes each read back whole.
    const std::vector<std::string> values = {"\"/home/u/#1;a%b\"", "\"x \\\" ; y\"",
                                             "\"back\\\\\"", "\"\""};
    {
        KuIniReader ini(path, THROWING, KuIniReader::MODE_WRITE_ONLY, false);
        for (size_t i = 0; i < values.size(); ++i)
            EXPECT_TRUE(ini.writeValue("s", "k" + std::to_string(i), values[i]));
    }
    KuIniReader ini(path, THROWING, KuIniReader::MODE_READ_ONLY, false);
    for (size_t i = 0; i < values.size(); ++i) {
        std::string v;
        EXPECT_TRUE(ini.readValue("s", "k" + std::to_string(i), v));
        EXPECT_EQ(v, values[i]);
    }
}

// ---- Modes and opening --------------------------------------------------------------------

TEST_F(IniFile, MissingFile)
{
    const std::string path = m_dir / "missing.ini";
    // A missing file throws KxIniFileNotFound, which carries the path. A quiet reader starts
    // empty. With the last argument true the missing file is allowed: reads return defaults, and
    // read-write mode creates the file on destruction.
    EXPECT_EQ(errorText([&] { KuIniReader(path, THROWING, KuIniReader::MODE_READ_ONLY, false); }),
              "Ini-File not found: " + path);
    try {
        KuIniReader(path, THROWING, KuIniReader::MODE_READ_WRITE, false);
        FAIL();
    } catch (const KxIniFileNotFound& e) {
        EXPECT_EQ(e.path(), path);
    }
    {
        KuIniReader quiet(path, QUIET, KuIniReader::MODE_READ_ONLY, false);
        EXPECT_FALSE(quiet.hasSection("a"));
        EXPECT_FALSE(quiet.fileExisted());
    }
    {
        // Allowed to be missing, so a throwing reader returns false and stores the default instead
        // of throwing.
        KuIniReader allowed(path, THROWING, KuIniReader::MODE_READ_ONLY, true);
        int v = 4;
        EXPECT_FALSE(allowed.readValueDef<int>("a", "b", v, 6));
        EXPECT_EQ(v, 6);
    }
    {
        KuIniReader allowed(path, THROWING, KuIniReader::MODE_READ_WRITE, true);
        EXPECT_TRUE(allowed.writeValue("a", "b", "c"));
    }
    EXPECT_EQ(readBytes(path), crlf("[a]\nb = c\n"));
}

TEST_F(IniFile, ReadOnlyModeRefusesWrites)
{
    const std::string original = "[s]\nk = 1\n";
    const std::string path = file(original);
    {
        KuIniReader ini(path, THROWING, KuIniReader::MODE_READ_ONLY, false);
        EXPECT_EQ(errorText([&] { ini.writeValue("s", "k", "2"); }), "Ini-File is read-only: " + path);
        EXPECT_EQ(errorText([&] { ini.writeValue("s", "b", Bytes()); }),
                  "Ini-File is read-only: " + path);
        EXPECT_EQ(errorText([&] { ini.writeEntryComment("s", "k", "x"); }),
                  "Ini-File is read-only: " + path);
        EXPECT_EQ(errorText([&] { ini.deleteSection("s"); }), "Ini-File is read-only: " + path);
        try {
            ini.writeValue("s", "k", "2");
        } catch (const KxIniFileReadOnly& e) {
            EXPECT_EQ(e.path(), path);
        }
    }
    {
        KuIniReader ini(path, QUIET, KuIniReader::MODE_READ_ONLY, false);
        EXPECT_FALSE(ini.writeValue("s", "k", "2"));
        EXPECT_FALSE(ini.writeEntryComment("s", "k", "x"));
        EXPECT_FALSE(ini.deleteSection("s"));
        EXPECT_FALSE(ini.isModified());
    }
    EXPECT_EQ(readBytes(path), original);
    // An unknown mode is read-only.
    KuIniReader odd(path, QUIET, 7, false);
    EXPECT_EQ(odd.getMode(), uint32_t(KuIniReader::MODE_READ_ONLY));
    EXPECT_FALSE(odd.writeValue("s", "k", "2"));
}

TEST_F(IniFile, WriteOnlyModeRegeneratesTheFile)
{
    const std::string path = file("[old]\nkept = no\n");
    {
        // Write-only mode finds the existing file but does not take in its content. Reads throw
        // "write-only", and deleteSection reports "read-only".
        KuIniReader ini(path, THROWING, KuIniReader::MODE_WRITE_ONLY, false);
        EXPECT_TRUE(ini.fileExisted());
        EXPECT_FALSE(ini.hasSection("old"));
        int v = 3;
        EXPECT_EQ(errorText([&] { ini.readValueDef<int>("old", "kept", v, 1); }),
                  "Ini-File is write-only: " + path);
        std::string s = "x";
        EXPECT_EQ(errorText([&] { ini.readValue("old", "kept", s); }),
                  "Ini-File is write-only: " + path);
        EXPECT_EQ(s, "x");
        EXPECT_EQ(errorText([&] { ini.deleteSection("old"); }), "Ini-File is read-only: " + path);
        EXPECT_TRUE(ini.writeValue("new", "k", "v"));
        // readSectionEntryValue sees what was written.
        EXPECT_TRUE(ini.readSectionEntryValue("new", "k", s));
        EXPECT_EQ(s, "v");
    }
    {
        KuIniReader quiet(path, QUIET, KuIniReader::MODE_WRITE_ONLY, false);
        int v = 3;
        // A quiet write-only read returns false and leaves the value as it was, without the
        // default.
        EXPECT_FALSE(quiet.readValueDef<int>("new", "k", v, 1));
        EXPECT_EQ(v, 3);
        bool b = true;
        EXPECT_FALSE(quiet.readValue("new", "k", b));
        EXPECT_TRUE(b);
        EXPECT_TRUE(quiet.writeValue("new", "k", "w"));
    }
    // The save replaced the whole file, so the old section is gone.
    EXPECT_EQ(readBytes(path), crlf("[new]\nk = w\n"));
}

TEST_F(IniFile, UnwritableFileInWritingModes)
{
    ReadOnlyMemoryFileSystem memory;
    memory.addFile("ro.ini", "[s]\nk = 1\n");
    const ScopedMount mount("//MEMFS/RO", &memory);
    std::vector<std::string> paths = {"//MEMFS/RO/ro.ini"};
    if (geteuid() != 0) { // root writes any native file
        paths.push_back(file("[s]\nk = 1\n"));
        ::chmod(paths.back().c_str(), 0444);
    }
    for (const std::string& path : paths) {
        for (const uint32_t mode : {uint32_t(KuIniReader::MODE_READ_WRITE),
                                    uint32_t(KuIniReader::MODE_WRITE_ONLY)}) {
            EXPECT_EQ(errorText([&] { KuIniReader(path, THROWING, mode, false); }),
                      "Ini-File is read-only: " + path);
            // A quiet reader starts empty, accepts writes, and then refuses to save them.
            KuIniReader quiet(path, QUIET, mode, false);
            EXPECT_FALSE(quiet.hasSection("s"));
            EXPECT_TRUE(quiet.writeValue("s", "k", "2"));
            EXPECT_FALSE(quiet.save()); // never replaces a file it could not take in
        }
        KuIniReader readable(path, THROWING, KuIniReader::MODE_READ_ONLY, false);
        EXPECT_TRUE(readable.hasEntry("s", "k"));
    }
    EXPECT_EQ(memory.content("ro.ini"), "[s]\nk = 1\n");
}

TEST_F(IniFile, UnreadableFileIsNeverOverwritten)
{
    // 4 GiB and more do not fit a buffer: the file layer refuses to read it (a sparse file here).
    const std::string path = m_dir / "huge.ini";
    {
        std::ofstream out(path, std::ios::binary);
    }
    // resize_file makes a sparse file of 2^32 bytes, the same size the file layer's own test
    // refuses to read.
    std::filesystem::resize_file(path, 0x100000000ull);
    try {
        KuIniReader(path, THROWING, KuIniReader::MODE_READ_ONLY, false);
        FAIL() << "no exception";
    } catch (const KxIniReader& e) {
        // The file layer's error arrives as a plain KxIniReader, not a subclass, with the file
        // layer's message.
        EXPECT_EQ(typeid(e), typeid(KxIniReader));
        EXPECT_EQ(std::string(e.what()), "kuReadFile file too large, file \"" + path + "\"");
    }
    {
        KuIniReader quiet(path, QUIET, KuIniReader::MODE_READ_WRITE, false);
        EXPECT_FALSE(quiet.hasSection("s"));
        EXPECT_TRUE(quiet.writeValue("s", "k", "v"));
        EXPECT_FALSE(quiet.save());
    }
    // The failed save left the file at its full size.
    EXPECT_EQ(std::filesystem::file_size(path), 0x100000000ull);
}

TEST_F(IniFile, SaveFailureQuietAndThrowing)
{
    const std::string path = m_dir / "sub/x.ini"; // the folder does not exist
    {
        KuIniReader ini(path, QUIET, KuIniReader::MODE_WRITE_ONLY, false);
        EXPECT_TRUE(ini.writeValue("s", "k", "v"));
        EXPECT_FALSE(ini.save());
        // After a failed save the reader is still modified, so its destructor tries to save again.
        EXPECT_TRUE(ini.isModified());
    }
    {
        KuIniReader ini(path, THROWING, KuIniReader::MODE_WRITE_ONLY, false);
        EXPECT_TRUE(ini.writeValue("s", "k", "v"));
        EXPECT_THROW(ini.save(), KxBase);
        // the destructor tries again, and must not throw
    }
    std::filesystem::create_directory(m_dir / "sub");
    {
        KuIniReader ini(path, THROWING, KuIniReader::MODE_WRITE_ONLY, false);
        EXPECT_TRUE(ini.writeValue("s", "k", "v"));
        EXPECT_TRUE(ini.save());
        EXPECT_FALSE(ini.isModified());
    }
    EXPECT_EQ(readBytes(path), crlf("[s]\nk = v\n"));
}

// ---- Log lines of quiet failures ------------------------------------------------------------

TEST_F(IniFile, QuietFailuresLogErrorLines)
{
    const std::string missing = m_dir / "missing.ini";
    const std::string broken = file("[a]\nx\n", "broken.ini");
    ReadOnlyMemoryFileSystem memory;
    memory.addFile("ro.ini", "[s]\n");
    const ScopedMount mount("//MEMFS/LOGRO", &memory);
    // Captures the log lines written until the end of this scope.
    const zeltest::LogCapture capture(KULOG_WARNING);
    { KuIniReader a(missing, QUIET, KuIniReader::MODE_READ_ONLY, false); }
    { KuIniReader b(broken, QUIET, KuIniReader::MODE_READ_ONLY, false); }
    { KuIniReader c("//MEMFS/LOGRO/ro.ini", QUIET, KuIniReader::MODE_READ_WRITE, false); }
    {
        KuIniReader d(m_dir / "fresh.ini", QUIET, KuIniReader::MODE_READ_WRITE, true);
        // The key "k\n" is refused; its log line below shows the line break escaped as "\n".
        d.writeValue("s", "k\n", "v");
    }
    { KuIniReader e(missing, QUIET, KuIniReader::MODE_READ_ONLY, true); }
    {
        KuIniReader f(m_dir / "nofolder/x.ini", QUIET, KuIniReader::MODE_WRITE_ONLY, false);
        f.writeValue("s", "k", "v");
        EXPECT_FALSE(f.save());
    } // the destructor's own attempt logs once more
    const std::string target = m_dir / "nofolder/x.ini";
    const std::string saveFailure = "E KuIniReader::save failed: kuWriteFile cannot create \"" + target +
                                    "\": No such file or directory, file \"" + target + "\"";
    // Seven readers give six lines: e, allowed a missing file, logs nothing, while f logs once
    // from save and once from its destructor.
    const std::vector<std::string> expected = {
        "E ini-file not found: " + missing,
        "E error parsing ini-file: " + broken + "! For better diagnosis enable exceptions!",
        "E ini-file read only: //MEMFS/LOGRO/ro.ini",
        "E KuIniReader::writeValue key not writable in [s] k\\n",
        saveFailure,
        saveFailure,
    };
    EXPECT_EQ(capture.lines(), expected);
}

TEST_F(IniFile, CameraMemoryFileSystem)
{
    KuTestMemoryFileSystem memory;
    // A CR LF file on a memory file system. The new [RAM1] is appended after an empty line with
    // the same CR LF ends.
    memory.addFile("client0.ini", "[BOARD]\r\nname = ZelGQ2\r\nram_count = 2\r\n\r\n[RAM0]\r\n"
                                  "size = 64\r\n");
    const ScopedMount mount("//MEMFS/0A1B", &memory);
    {
        KuIniReader ini("//MEMFS/0A1B/client0.ini", THROWING, KuIniReader::MODE_READ_WRITE, false);
        std::string name;
        int count = 0;
        int size = 0;
        EXPECT_TRUE(ini.readValue("BOARD", "name", name));
        EXPECT_TRUE(ini.readValue("BOARD", "ram_count", count));
        EXPECT_TRUE(ini.readValue("RAM0", "size", size));
        EXPECT_EQ(name, "ZelGQ2");
        EXPECT_EQ(count, 2);
        EXPECT_EQ(size, 64);
        EXPECT_EQ(errorText([&] { ini.readValue("RAM1", "size", size); }),
                  "Section or Entry not found: [RAM1]  size");
        EXPECT_TRUE(ini.writeValue("RAM1", "size", "32"));
    }
    EXPECT_EQ(memory.content("client0.ini"), "[BOARD]\r\nname = ZelGQ2\r\nram_count = 2\r\n\r\n"
                                             "[RAM0]\r\nsize = 64\r\n\r\n[RAM1]\r\nsize = 32\r\n");
    // A missing file on a mounted memory file system fails as "not found", like a native one.
    EXPECT_EQ(errorText([] {
                  KuIniReader("//MEMFS/0A1B/client1.ini", THROWING, KuIniReader::MODE_READ_ONLY,
                              false);
              }),
              "Ini-File not found: //MEMFS/0A1B/client1.ini");
}

// ---- Independent check: Python's configparser ------------------------------------------------

namespace {

// Runs configparser on the file; returns "section\x1fkey\x1fvalue" records.
std::map<std::pair<std::string, std::string>, std::string> configparserRead(
    const std::string& script, const std::string& path)
{
    // Runs the script through popen and reads all its output. Records end with "\x1e" and fields
    // are split by "\x1f"; if popen fails the map stays empty.
    std::map<std::pair<std::string, std::string>, std::string> out;
    const std::string command = "/usr/bin/python3 " + script + " " + path;
    // pclose as the deleter closes the pipe and waits for the script.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe)
        return out;
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe.get())) > 0)
        text.append(chunk, n);
    size_t start = 0;
    for (size_t end; (end = text.find('\x1e', start)) != std::string::npos; start = end + 1) {
        const std::string record = text.substr(start, end - start);
        const size_t a = record.find('\x1f');
        const size_t b = record.find('\x1f', a + 1);
        // Keyed by section and key; the value is everything after the second separator.
        out[{record.substr(0, a), record.substr(a + 1, b - a - 1)}] = record.substr(b + 1);
    }
    return out;
}

// RawConfigParser splits only at "=" and takes ";", "#" and "%" as inline comments, with no
// interpolation. optionxform = str keeps the case of keys. latin-1 maps each byte to one character
// and back, so the bytes match what the C++ side read.
const char kConfigparserScript[] = R"(import configparser, sys
p = configparser.RawConfigParser(delimiters=('=',), inline_comment_prefixes=(';', '#', '%'),
                                 strict=True, interpolation=None)
p.optionxform = str
with open(sys.argv[1], encoding='latin-1', newline='') as f:
    p.read_file(f)
out = sys.stdout.buffer
for s in p.sections():
    for k, v in p.items(s):
        out.write(('%s\x1f%s\x1f%s\x1e' % (s, k, v)).encode('latin-1'))
)";

} // namespace

TEST_F(IniFile, FilesWrittenReadTheSameInConfigparser)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/python3 not installed";
    const std::string script = m_dir / "read.py";
    writeBytes(script, kConfigparserScript);

    // Values both readers agree on: no comment character outside quotes, none after a blank
    // inside quotes (configparser has no quoting), no outer blanks.
    std::mt19937 random(20240611);
    const std::string alphabet =
        "abcXYZ0189 \t_-+.,:/\\'\"()[]{}<>!?$&*=@^`|~\xe4\xfc";
    // Values of 1 to 24 characters, trimmed of outer blanks; an all-blank draw becomes "x". The
    // alphabet holds no comment character.
    auto randomValue = [&] {
        std::string v;
        const size_t length = 1 + random() % 24;
        while (v.size() < length)
            v += alphabet[random() % alphabet.size()];
        const size_t b = v.find_first_not_of(" \t");
        if (b == std::string::npos)
            return std::string("x");
        return v.substr(b, v.find_last_not_of(" \t") - b + 1);
    };
    const std::string hand = "; written by hand\n"
                             "[camera]\n"
                             "gain = 4 ; dB\n"
                             "\n"
                             "[ spaced name ]\n"
                             "Mixed Case Key = v\n";
    const std::string path = file(hand);
    std::map<std::pair<std::string, std::string>, std::string> expected;
    // Starts with the hand-written entries; six sections of twelve keys add 72, giving the 76
    // checked below.
    std::vector<std::pair<std::string, std::string>> written = {
        {"camera", "gain"}, {"camera", "path"}, {"camera", "block"},
        {" spaced name ", "Mixed Case Key"}};
    {
        KuIniReader ini(path, THROWING, KuIniReader::MODE_READ_WRITE, false);
        for (int s = 0; s < 6; ++s) {
            const std::string section = "S" + std::to_string(s);
            for (int k = 0; k < 12; ++k) {
                // Keys with k a multiple of 3 get an inner blank, such as "key_0 x".
                const std::string key = "key_" + std::to_string(k) + (k % 3 ? "" : " x");
                const std::string value = randomValue();
                ASSERT_TRUE(ini.writeValue(section, key, value));
                written.emplace_back(section, key);
                if (k % 4 == 0) {
                    ASSERT_TRUE(ini.writeEntryComment(section, key, "about " + key));
                }
            }
        }
        ASSERT_TRUE(ini.writeValue("camera", "gain", "8"));
        ASSERT_TRUE(ini.writeValue("camera", "path", "\"/data/run#1;x%y\""));
        ASSERT_TRUE(ini.writeValue("camera", "block", Bytes(3, static_cast<unsigned char>(0xab))));
        // A value holding "=" checks that both readers split only at the first "=".
        ASSERT_TRUE(ini.writeValue(" spaced name ", "Mixed Case Key", "w = 1"));
    }
    {
        KuIniReader ini(path, THROWING, KuIniReader::MODE_READ_ONLY, false);
        for (const auto& [section, key] : written) {
            std::string v;
            EXPECT_TRUE(ini.readSectionEntryValue(section, key, v)) << section << "/" << key;
            // The expected values come from this reader's own reads, so the test compares the two
            // readers rather than fixed texts.
            expected[{section, key}] = v;
        }
    }
    ASSERT_EQ(expected.size(), 76u);
    EXPECT_EQ(configparserRead(script, path), expected);
}

// ---- Robustness ---------------------------------------------------------------------------------

TEST_F(IniFile, ArbitraryBytesNeverCrash)
{
    std::mt19937 random(7);
    // Syntax characters, both line ends, whole lines and a NUL byte, concatenated at random.
    const std::string pieces[] = {"[", "]", "=", ";", "#", "%", "\"", "\\", "\n", "\r\n", " ",
                                  "\t", "a", "b", "k", "1", "[a]\n", "k = v\n", std::string(1, '\0')};
    for (int round = 0; round < 300; ++round) {
        std::string bytes;
        const int count = int(random() % 40);
        for (int i = 0; i < count; ++i)
            bytes += pieces[random() % std::size(pieces)];
        const std::string path = file(bytes);
        // Each input is run both throwing and quiet. Only KxIniReader is caught, so any other
        // exception or a crash fails the test.
        for (const bool quiet : {false, true}) {
            try {
                KuIniReader ini(path, quiet, KuIniReader::MODE_READ_WRITE, false);
                std::string v;
                int i = 0;
                ini.readValueDef<std::string>("a", "k", v, "");
                ini.readValueDef<int>("a", "k", i, 0);
                ini.writeValue("a", "k", "w");
                ini.writeEntryComment("a", "k", "c");
                ini.deleteSection("a");
            } catch (const KxIniReader&) {
            }
        }
    }
}
