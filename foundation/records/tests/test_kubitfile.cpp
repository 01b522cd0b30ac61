/*
 * Exercises KuBitFile's parsing of .bit files. The BitFile builder assembles the preamble, keyed
 * fields with 16-bit big-endian lengths and an 'e' bitstream field with a 32-bit length; load and
 * errorOf hand those bytes to KuBitFile::loadBitFile and return either the bitstream or the
 * exception text. The tests expect fields to load in any order and repeated, with every occurrence
 * checked in file order, empty expectations skipped, and parsing stopping at the first 'e' field.
 * Each malformed layout must give one of a fixed set of messages. Bit reversal is checked against
 * naiveReverse, and the buffer tests pin down which storage the result shares with its input.
 */
#include "foundation/records/kubitfile.h"
#include "foundation/files/kufileutils.h"
#include "foundation/log/kulog.h"
#include "foundation/log/tests/logcapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <array>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes every file must begin with; the error cases expect 'no valid bit file' when a file is
// shorter than these or differs from them.
const Bytes kPreamble = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};

// Builds .bit files field by field, numbers big-endian.
struct BitFile
{
    // Every built file starts with the preamble, so each builder call only appends after it.
    Bytes bytes = kPreamble;

    // Appends the key, then the data length as two big-endian bytes, then the data; e.g. 15 bytes
    // of data give the length bytes 0x00 0x0F, and only the low 16 bits of the size are written.
    BitFile& raw(char key, const Bytes& data)
    {
        bytes.push_back(uint8_t(key));
        bytes.push_back(uint8_t(data.size() >> 8));
        bytes.push_back(uint8_t(data.size()));
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    // A string field: the text and its terminating NUL.
    BitFile& text(char key, const std::string& t)
    {
        Bytes data(t.begin(), t.end());
        data.push_back(0);
        return raw(key, data);
    }
    BitFile& bitstream(const Bytes& data) { return bitstreamLength(uint32_t(data.size()), data); }
    // The declared length n may differ from data's real size, which lets the error cases declare
    // more bytes than the file holds; e.g. n = 8 writes 00 00 00 08 after the 'e'.
    BitFile& bitstreamLength(uint32_t n, const Bytes& data)
    {
        bytes.push_back('e');
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(uint8_t(n >> shift));
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    BitFile& append(const Bytes& data)
    {
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    // Drops the last n bytes so that a field or bitstream runs past the end of the file; n must
    // not exceed the current size.
    BitFile& cut(size_t n)
    {
        bytes.resize(bytes.size() - n);
        return *this;
    }
};

KuDataBuffer<unsigned char> buffer(const Bytes& b)
{
    return KuDataBuffer<unsigned char>(uint32_t(b.size()), b.data());
}

// Copies getLength bytes from getConstPtr, so results compare as plain vectors with ==.
Bytes bytesOf(const KuDataBuffer<unsigned char>& b)
{
    return Bytes(b.getConstPtr(), b.getConstPtr() + b.getLength());
}

const std::string kPart = "3s1000fg320";
const std::string kDate = "2009/03/17";
const std::string kTime = "14:05:33";
const Bytes kStream = {0xAA, 0x99, 0x55, 0x66, 0x30, 0x01, 0x80, 0x0F};

// The default expectations match the part, date and time the tests write, so a well-formed file
// loads without naming them.
Bytes load(const Bytes& file, const std::string& part = kPart, const std::string& date = kDate,
           const std::string& time = kTime, bool reverse = false)
{
    return bytesOf(KuBitFile::loadBitFile(buffer(file), part, date, time, reverse));
}

// A load that unexpectedly succeeds returns 'no error', which fails the caller's comparison
// instead of passing silently.
std::string errorOf(const Bytes& file, const std::string& part = kPart,
                    const std::string& date = kDate, const std::string& time = kTime)
{
    try {
        load(file, part, date, time);
    } catch (const KxFileError& e) {
        return e.what();
    }
    return "no error";
}

// The textbook reversal, one bit at a time through a bit string.
uint8_t naiveReverse(uint8_t v)
{
    // e.g. 0x01 becomes the string 00000001, reversed 10000000, which parses as 0x80.
    std::string bits;
    for (int i = 7; i >= 0; --i)
        bits += (v >> i) & 1 ? '1' : '0';
    std::reverse(bits.begin(), bits.end());
    return uint8_t(std::stoi(bits, nullptr, 2));
}

// A private folder for the test's files, removed at the end.
struct TempDir
{
    std::string path;
    TempDir()
    {
        // mkdtemp fills in the XXXXXX in place and returns null on failure, which leaves path
        // empty for the tests to assert against.
        std::string pattern = (std::filesystem::temp_directory_path() / "kubitfile-XXXXXX").string();
        path = ::mkdtemp(pattern.data()) ? pattern : "";
    }
    ~TempDir()
    {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path, ignored);
    }
    std::string write(const std::string& name, const Bytes& bytes) const
    {
        const std::string file = path + "/" + name;
        kuWriteFile(file, buffer(bytes));
        return file;
    }
};

} // namespace

TEST(KuBitFile, LoadsAFileFromDisk)
{
    TempDir dir;
    // With an empty path, write would build '/' + name and target the root folder.
    ASSERT_FALSE(dir.path.empty());
    const Bytes file = BitFile().text('a', "zelcam_top.ncd").text('b', kPart).text('c', kDate)
                           .text('d', kTime).bitstream(kStream).bytes;
    const std::string path = dir.write("design.bit", file);

    const KuDataBuffer<unsigned char> plain = KuBitFile::load(path, kPart, kDate, kTime, false);
    EXPECT_EQ(bytesOf(plain), kStream);
    // The bitstream stays in the buffer the file was read into.
    EXPECT_EQ(plain.getAvailableLength(), file.size());

    // Empty expectations skip every check; with reversal, each byte must equal its naive bit
    // reversal.
    const Bytes reversed = bytesOf(KuBitFile::load(path, "", "", "", true));
    ASSERT_EQ(reversed.size(), kStream.size());
    for (size_t i = 0; i < kStream.size(); ++i)
        EXPECT_EQ(reversed[i], naiveReverse(kStream[i]));

    try {
        // The time differs by one second only, and the exact message names the time check as the
        // one that failed.
        KuBitFile::load(path, kPart, kDate, "14:05:34", false);
        FAIL() << "no exception";
    } catch (const KxFileError& e) {
        EXPECT_STREQ(e.what(), "KuBitFile::loadBitFile wrong design time");
    }
    // A missing file is reported by the file layer, before any parsing.
    EXPECT_THROW(KuBitFile::load(dir.path + "/missing.bit", "", "", "", false), KxFileError);
}

TEST(KuBitFile, LogsTheLoadingLine)
{
    // Capturing at debug level means any extra line from the failed parse, even a debug one, would
    // show up in lines().
    const zeltest::LogCapture log(KULOG_DEBUG);
    TempDir dir;
    const std::string path = dir.write("x.bit", BitFile().text('b', "3s400fg320").bytes);
    // wrong part: nothing is logged besides the loading line
    EXPECT_THROW(KuBitFile::load(path, kPart, "", "", false), KxFileError);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"I KuBitFile: loading " + path}));
}

TEST(KuBitFile, FieldsLoadInEveryOrder)
{
    // Starting from sorted order, next_permutation visits all 4! = 24 orders before it returns
    // false.
    std::array<char, 4> order = {'a', 'b', 'c', 'd'};
    int files = 0;
    do {
        BitFile f;
        for (char key : order) {
            switch (key) {
            // The 'a' text carries extra content after a semicolon; it is never compared with an
            // expectation, so it must not disturb parsing.
            case 'a': f.text('a', "zelcam_top.ncd;UserID=0xFFFFFFFF"); break;
            case 'b': f.text('b', kPart); break;
            case 'c': f.text('c', kDate); break;
            default: f.text('d', kTime); break;
            }
        }
        f.bitstream(kStream);
        SCOPED_TRACE(std::string(order.begin(), order.end()));
        EXPECT_EQ(load(f.bytes), kStream);
        // The same file must load both with all three expectations and with none.
        EXPECT_EQ(load(f.bytes, "", "", ""), kStream);
        ++files;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(files, 24);
}

TEST(KuBitFile, RepeatedFieldsAndBytesAfterTheBitstream)
{
    // Every occurrence is checked; parsing stops at the first 'e' field.
    BitFile f;
    f.text('a', "x").text('b', kPart).text('a', "y").text('b', kPart).text('c', kDate).text('d', kTime);
    // A mismatching 'b' and a second bitstream follow the first 'e' field; the result is the first
    // bitstream, so neither may be looked at.
    f.bitstream(kStream).text('b', "other part").bitstream({1, 2, 3});
    EXPECT_EQ(load(f.bytes), kStream);

    BitFile twice;
    // Only the second 'b' differs, so a check of the first occurrence alone would let this file
    // load.
    twice.text('b', kPart).text('b', "3s400fg320").bitstream(kStream);
    EXPECT_EQ(errorOf(twice.bytes), "KuBitFile::loadBitFile wrong fpga type");
}

TEST(KuBitFile, StringFieldsEndAtTheirFirstNul)
{
    BitFile f;
    // The 'x' and 'y' after the NUL must not take part in the comparison with the expected part.
    f.raw('b', {'3', 's', '1', '0', '0', '0', 'f', 'g', '3', '2', '0', 0, 'x', 'y'});
    // Without a NUL, the field's length alone bounds the text.
    f.raw('c', {'2', '0', '0', '9', '/', '0', '3', '/', '1', '7'}); // no NUL at all
    f.text('d', kTime).bitstream(kStream);
    EXPECT_EQ(load(f.bytes), kStream);
}

TEST(KuBitFile, ErrorTexts)
{
    struct Case
    {
        const char* name;
        Bytes file;
        const char* text;
    };
    const Bytes good = BitFile().text('b', kPart).text('c', kDate).text('d', kTime).bitstream(kStream).bytes;
    Bytes badPreamble = good;
    // One changed preamble byte in an otherwise loadable file, so only the preamble check can
    // reject it.
    badPreamble[5] = 0xF1;
    // Each text is appended to 'KuBitFile::loadBitFile '. Cuts inside the header fields give
    // 'parser error', while a bitstream whose declared length exceeds the remaining bytes gives
    // 'configuration corrupt'. For the wrapping case the bitstream data starts at offset 18 (13
    // preamble bytes, the key and 4 length bytes), and 0xFFFFFFEE + 18 is exactly 2^32, which is 0
    // in 32 bits.
    const Case cases[] = {
        {"empty", {}, "no valid bit file"},
        {"12 preamble bytes", Bytes(kPreamble.begin(), kPreamble.end() - 1), "no valid bit file"},
        {"wrong preamble", badPreamble, "no valid bit file"},
        {"only the preamble", kPreamble, "parser error"},
        {"only an 'a' field", BitFile().text('a', "design").bytes, "parser error"},
        {"all text fields, no bitstream", BitFile().text('b', kPart).text('c', kDate).text('d', kTime).bytes,
         "parser error"},
        {"key 'f'", BitFile().text('f', "x").bitstream(kStream).bytes, "parser error"},
        {"key 'A'", BitFile().text('A', "x").bitstream(kStream).bytes, "parser error"},
        {"key 0", BitFile().append({0}).bytes, "parser error"},
        {"u16 length cut after one byte", BitFile().append({'b', 0x00}).bytes, "parser error"},
        {"u16 length missing", BitFile().append({'c'}).bytes, "parser error"},
        {"u32 length cut after three bytes", BitFile().text('b', kPart).append({'e', 0, 0, 0}).bytes,
         "parser error"},
        {"'a' field running past the end", BitFile().raw('a', Bytes(40, 'n')).cut(1).bytes,
         "parser error"},
        {"text field running past the end", BitFile().text('b', kPart).cut(1).bytes, "parser error"},
        {"bitstream one byte short", BitFile().text('b', kPart).bitstream(kStream).cut(1).bytes,
         "configuration corrupt"},
        {"bitstream length 0xFFFFFFFF", BitFile().bitstreamLength(0xFFFFFFFF, kStream).bytes,
         "configuration corrupt"},
        {"bitstream end wraps in 32 bits", BitFile().bitstreamLength(0xFFFFFFEE, kStream).bytes,
         "configuration corrupt"},
        {"wrong part", BitFile().text('b', "3s400fg320").text('c', kDate).text('d', kTime).bitstream(kStream).bytes,
         "wrong fpga type"},
        {"wrong date", BitFile().text('b', kPart).text('c', "2009/03/18").text('d', kTime).bitstream(kStream).bytes,
         "wrong design date"},
        {"wrong time", BitFile().text('b', kPart).text('c', kDate).text('d', "14:05:34").bitstream(kStream).bytes,
         "wrong design time"},
        {"part differs by a prefix", BitFile().text('b', "3s1000").bitstream(kStream).bytes, "wrong fpga type"},
        // Fields are tested in file order.
        {"wrong part before wrong date",
         BitFile().text('b', "3s400fg320").text('c', "1999/01/01").bitstream(kStream).bytes,
         "wrong fpga type"},
        {"wrong date before wrong part",
         BitFile().text('c', "1999/01/01").text('b', "3s400fg320").bitstream(kStream).bytes,
         "wrong design date"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf(c.file), std::string("KuBitFile::loadBitFile ") + c.text);
    }
    // The complete file loads, so each case fails only for its own defect.
    EXPECT_EQ(load(good), kStream);
}

TEST(KuBitFile, EmptyExpectationsAreNotChecked)
{
    // Every field differs from the default expectations, so the load only succeeds if empty
    // expectations are skipped.
    const Bytes f = BitFile().text('b', "xc3s50").text('c', "1970/01/01").text('d', "00:00:00").bitstream(kStream).bytes;
    EXPECT_EQ(load(f, "", "", ""), kStream);
    // A single non-empty expectation is still checked while the other two are skipped.
    EXPECT_EQ(errorOf(f, "", "", kTime), "KuBitFile::loadBitFile wrong design time");
    EXPECT_EQ(errorOf(f, "", kDate, ""), "KuBitFile::loadBitFile wrong design date");
}

TEST(KuBitFile, EmptyBitstream)
{
    // A declared length of 0 yields an empty result, not an error.
    EXPECT_TRUE(load(BitFile().text('b', kPart).bitstream({}).bytes).empty());
}

TEST(KuBitFile, ReversesTheBitsOfEveryByte)
{
    // All 256 byte values, so the reversal is checked exhaustively.
    Bytes all(256);
    for (unsigned v = 0; v < 256; ++v)
        all[v] = uint8_t(v);
    const Bytes reversed = load(BitFile().bitstream(all).bytes, "", "", "", true);
    ASSERT_EQ(reversed.size(), 256u);
    for (unsigned v = 0; v < 256; ++v)
        EXPECT_EQ(reversed[v], naiveReverse(uint8_t(v))) << v;
    // e.g. 0x01 becomes 0x80 and 0x0F becomes 0xF0; without reversal the bytes come back
    // unchanged.
    EXPECT_EQ(load(BitFile().bitstream({0x01, 0x0F}).bytes, "", "", "", true), (Bytes{0x80, 0xF0}));
    EXPECT_EQ(load(BitFile().bitstream({0x01, 0x0F}).bytes, "", "", "", false), (Bytes{0x01, 0x0F}));
}

TEST(KuBitFile, ResultIsTheContentsBufferNarrowed)
{
    // The two trailing bytes after the bitstream show that the result stops at the declared
    // length.
    const Bytes file = BitFile().text('a', "design").text('b', kPart).bitstream(kStream).append({9, 9}).bytes;

    // Contents handed over: the result keeps their storage, the bitstream moved to its start.
    KuDataBuffer<unsigned char> result = KuBitFile::loadBitFile(buffer(file), kPart, "", "", false);
    EXPECT_EQ(bytesOf(result), kStream);
    EXPECT_EQ(result.getOffset(), 0u);
    EXPECT_EQ(result.getAvailableLength(), file.size());

    // Through a modifying view the caller's own storage holds the result.
    KuDataBuffer<unsigned char> owned = buffer(file);
    // Passing a modifying view of owned means the reversed bitstream must land in owned's own
    // storage, at its start.
    KuDataBuffer<unsigned char> shared = KuBitFile::loadBitFile(owned.makeModifying(), kPart, "", "", true);
    EXPECT_TRUE(shared.sharesDataspace(owned));
    for (size_t i = 0; i < kStream.size(); ++i)
        EXPECT_EQ(owned[uint32_t(i)], naiveReverse(kStream[i]));

    // A caller that keeps a plain view of the contents keeps them unchanged.
    const KuDataBuffer<unsigned char> kept = buffer(file);
    // Given only a plain view, the parse must leave the caller's view showing the whole file.
    EXPECT_EQ(bytesOf(KuBitFile::loadBitFile(kept, kPart, "", "", false)), kStream);
    EXPECT_EQ(bytesOf(kept), file);
}

TEST(KuBitFile, FailureLeavesTheContentsUntouched)
{
    const Bytes file = BitFile().text('b', "3s400fg320").bitstream(kStream).bytes;
    KuDataBuffer<unsigned char> owned = buffer(file);
    // The wrong part must be reported before any byte of owned is moved or reversed, even with
    // reversal requested.
    EXPECT_THROW(KuBitFile::loadBitFile(owned.makeModifying(), kPart, "", "", true), KxFileError);
    EXPECT_EQ(bytesOf(owned), file);
}
