/*
 * Checks the protocol helpers without any connection: naming codes and refusing unknown ones,
 * pairing each request with its reply, the 16-byte header, payload clamping, and error payload and
 * frame encoding. The code-to-name table is built from the header's KETH_CMD_LIST macro, so each
 * row is compared with eCmdToString.
 */
#include "ethernet/kethcamprotocol.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace KethCamProtocol;

namespace {

// ROW turns each macro row into a {code, name} pair, with #name giving the name as text. A
// repeated code would keep only its first row and shrink the map, which the size check of 61 would
// catch.
#define ROW(name, code) {uint32_t(code), #name},
const std::map<uint32_t, std::string> kTable = {KETH_CMD_LIST(ROW)};
#undef ROW

TEST(KethCamProtocol, NamesOfCodes)
{
    const struct
    {
        uint32_t code;
        const char* name;
    } cases[] = {{0, "CMD_INVALID"},
                 {0x20000000, "CMD_NOTIFY_VERSION"},
                 {0x20000002, "CMD_NOTIFY_ERROR"},
                 {0x40000258, "CMD_GET_IMAGE"},
                 {0x2000025B, "CMD_NOTIFY_IMAGE_PKT_MISS"},
                 {0x0000012C, "CMD_GET_PROPERTY_LIST"}};
    for (const auto& c : cases)
        EXPECT_EQ(eCmdToString(c.code), c.name) << std::hex << c.code;
    // kethDefaultCmdName prints the code in decimal whether or not it has a name; 0x40000258 is
    // 1073742424.
    EXPECT_EQ(kethDefaultCmdName(0x40000258), "1073742424");
    EXPECT_EQ(kethDefaultCmdName(0), "0");
}

TEST(KethCamProtocol, UnknownCodeThrows)
{
    for (uint32_t code : {0x40000066u, 0x80000000u, 0x00000001u}) {
        try {
            eCmdToString(code);
            ADD_FAILURE() << std::hex << code;
        } catch (const KxEnumStringMapper& error) {
            EXPECT_STREQ(error.what(), "No string found in eCmd");
        }
    }
}

TEST(KethCamProtocol, TableHasEveryRowOnceAndEveryRequestItsAnswer)
{
    EXPECT_EQ(kTable.size(), 61u);
    for (const auto& [code, name] : kTable) {
        EXPECT_EQ(eCmdToString(code), name);
        // Only requests are paired. The code with its request bit masked off must exist as a plain
        // code or as a notification, and expectedReplyCode must return it.
        if (!(code & REQUEST_FLAG))
            continue;
        const uint32_t base = code & BASE_MASK;
        EXPECT_TRUE(kTable.count(base) || kTable.count(NOTIFY_FLAG | base)) << name;
        EXPECT_EQ(expectedReplyCode(code), base) << name;
    }
    EXPECT_EQ(expectedReplyCode(CMD_STOP), uint32_t(CMD_NOTIFY_ERROR));
    EXPECT_EQ(expectedReplyCode(CMD_NOTIFY_PING), 0u);
}

TEST(KethCamProtocol, HeaderIsLittleEndianFieldByField)
{
    // Each field is written low byte first: code 0x40000258 as 58 02 00 40, length 0x00102030 as
    // 30 20 10 00.
    unsigned char bytes[HEADER_SIZE];
    encodeHeader(bytes, FrameHeader{FRAME_MAGIC, 0x40000258, 0x80000001, 0x00102030});
    const unsigned char expected[HEADER_SIZE] = {0x5A, 0x65, 0x6C, 0xFF, 0x58, 0x02, 0x00, 0x40,
                                                 0x01, 0x00, 0x00, 0x80, 0x30, 0x20, 0x10, 0x00};
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 16), std::vector<unsigned char>(expected, expected + 16));
    const FrameHeader back = decodeHeader(bytes);
    EXPECT_EQ(back.code, 0x40000258u);
    EXPECT_EQ(back.tan, 0x80000001u);
    EXPECT_EQ(back.length, 0x00102030u);
    EXPECT_TRUE(isValidHeader(bytes, 16));
    EXPECT_FALSE(isValidHeader(bytes, 15));
    bytes[3] = 0xFE;
    EXPECT_FALSE(isValidHeader(bytes, 16));
}

TEST(KethCamProtocol, PayloadClampAndExcess)
{
    const struct
    {
        uint32_t declared, read, excess;
    } cases[] = {{0, 0, 0}, {1, 1, 0}, {0xFFFFF, 0xFFFFF, 0}, {0x100000, 0xFFFFF, 1}, {0xFFFFFFFF, 0xFFFFF, 0xFFF00000}};
    for (const auto& c : cases) {
        EXPECT_EQ(payloadReadLength(c.declared), c.read) << c.declared;
        EXPECT_EQ(payloadExcess(c.declared), c.excess) << c.declared;
    }
}

TEST(KethCamProtocol, ErrorPayloadRoundTripAndShortOnesRejected)
{
    // The code and tan come as two 32-bit words before the text, so fewer than 8 bytes cannot
    // decode, and exactly 8 decode with empty text.
    const KuDataBuffer<unsigned char> payload = encodeErrorPayload(3, 0x1234, "could not");
    ErrorPayload decoded;
    ASSERT_TRUE(decodeErrorPayload(payload.getConstPtr(), payload.getLength(), decoded));
    EXPECT_EQ(decoded.code, 3u);
    EXPECT_EQ(decoded.tan, 0x1234u);
    EXPECT_EQ(decoded.text, "could not");
    for (size_t count : {0, 4, 7})
        EXPECT_FALSE(decodeErrorPayload(payload.getConstPtr(), count, decoded)) << count;
    EXPECT_TRUE(decodeErrorPayload(payload.getConstPtr(), 8, decoded));
    EXPECT_EQ(decoded.text, "");
}

TEST(KethCamProtocol, FrameEncodingAndDefaultFrame)
{
    const KuDataBuffer<unsigned char> frame = encodeFrame(CMD_STOP, 7, KuDataBuffer<unsigned char>(3, 0xAB));
    ASSERT_EQ(frame.getLength(), 19u);
    CmdFrame parsed;
    parsed.header = frame.getRange(0, 16);
    EXPECT_EQ(parsed.getCode(), uint32_t(CMD_STOP));
    EXPECT_EQ(parsed.getTan(), 7u);
    EXPECT_EQ(parsed.getLength(), 3u);
    EXPECT_EQ(frame[18], 0xAB);
    const CmdFrame empty;
    EXPECT_EQ(empty.header.getLength(), 16u);
    EXPECT_EQ(empty.getCode(), 0u);
    EXPECT_EQ(empty.payload.getLength(), 0u);
    EXPECT_EQ(empty.transferId, 0u);
}

} // namespace
