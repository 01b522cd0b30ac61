#pragma once
// The camera protocol's vocabulary and its frame codec, shared by the control pipe, the simulated
// camera server and the fuzz target.
//
// Frame on the wire, every field little-endian, written and read field by field:
//   0 u32 magic 0xFF6C655A   4 u32 command code   8 u32 tan   12 u32 payload length
//  16 payload (payload length bytes)
// CMD_NOTIFY_ERROR payload: u32 error code (0 = success), u32 tan of the frame concerned, then the
// message text up to the end of the payload (no terminator).

#include "foundation/memory/kudatabuffer.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Every row: name, code. Bit 30 marks a request answered with the base number (or the notification
// of the same base), bit 29 a notification; neither is a reply or a plain command.
#define KETH_CMD_LIST(X)                                                                           \
    X(CMD_INVALID, 0x00000000)                                                                     \
    X(CMD_NOTIFY_VERSION, 0x20000000)                                                              \
    X(CMD_NOTIFY_INFO, 0x20000001)                                                                 \
    X(CMD_NOTIFY_ERROR, 0x20000002)                                                                \
    X(CMD_NOTIFY_PING, 0x20000064)                                                                 \
    X(CMD_UDP_PING, 0x40000065)                                                                    \
    X(CMD_REPLY_UDP_PING, 0x00000065)                                                              \
    X(CMD_INIT, 0x400000C8)                                                                        \
    X(CMD_REPLY_INIT, 0x000000C8)                                                                  \
    X(CMD_START, 0x400000C9)                                                                       \
    X(CMD_REPLY_START, 0x000000C9)                                                                 \
    X(CMD_STOP, 0x000000CA)                                                                        \
    X(CMD_NOTIFY_SOFT_TRIGGER, 0x200000CB)                                                         \
    X(CMD_RESET_FRAME_COUNTER, 0x000000CC)                                                         \
    X(CMD_SYNC_TIMESTAMPS, 0x400000CD)                                                             \
    X(CMD_REPLY_SYNC_TIMESTAMPS, 0x000000CD)                                                       \
    X(CMD_NOTIFY_QUIT, 0x2000012B)                                                                 \
    X(CMD_GET_PROPERTY_LIST, 0x0000012C)                                                           \
    X(CMD_NOTIFY_PROPERTY_LIST, 0x2000012C)                                                        \
    X(CMD_GET_PROPERTY_ATTRIB, 0x4000012D)                                                         \
    X(CMD_NOTIFY_PROPERTY_ATTRIB, 0x2000012D)                                                      \
    X(CMD_SET_PROPERTY_ATTRIB, 0x0000012E)                                                         \
    X(CMD_GET_SOURCE_FORMAT_LIST, 0x40000190)                                                      \
    X(CMD_NOTIFY_SOURCE_FORMAT_LIST, 0x20000190)                                                   \
    X(CMD_GET_LUT, 0x40000191)                                                                     \
    X(CMD_NOTIFY_LUT, 0x20000191)                                                                  \
    X(CMD_GET_FORMAT, 0x40000192)                                                                  \
    X(CMD_NOTIFY_FORMAT, 0x20000192)                                                               \
    X(CMD_GET_CONVERTER_CONFIG, 0x40000193)                                                        \
    X(CMD_NOTIFY_CONVERTER_CONFIG, 0x20000193)                                                     \
    X(CMD_MAP_ROI_PROP2SOURCE, 0x40000194)                                                         \
    X(CMD_REPLY_MAP_ROI_PROP2SOURCE, 0x00000194)                                                   \
    X(CMD_MAP_ROI_SOURCE2PROP, 0x40000195)                                                         \
    X(CMD_REPLY_MAP_ROI_SOURCE2PROP, 0x00000195)                                                   \
    X(CMD_LOAD_CONFIG, 0x000001F4)                                                                 \
    X(CMD_STORE_CONFIG, 0x000001F5)                                                                \
    X(CMD_DELETE_CONFIG, 0x000001F6)                                                               \
    X(CMD_GET_MAX_CONFIGS, 0x400001F7)                                                             \
    X(CMD_REPLY_MAX_CONFIGS, 0x000001F7)                                                           \
    X(CMD_SET_CONFIG_DATA, 0x000001F8)                                                             \
    X(CMD_GET_CONFIG_DATA, 0x400001F9)                                                             \
    X(CMD_REPLY_CONFIG_DATA, 0x000001F9)                                                           \
    X(CMD_FILE_OPEN, 0x400001FE)                                                                   \
    X(CMD_REPLY_FILE_OPEN, 0x000001FE)                                                             \
    X(CMD_FILE_READ, 0x400001FF)                                                                   \
    X(CMD_REPLY_FILE_READ, 0x000001FF)                                                             \
    X(CMD_FILE_WRITE, 0x40000200)                                                                  \
    X(CMD_REPLY_FILE_WRITE, 0x00000200)                                                            \
    X(CMD_FILE_SET_LENGTH, 0x00000201)                                                             \
    X(CMD_FILE_CLOSE, 0x00000202)                                                                  \
    X(CMD_FILE_REMOVE, 0x00000203)                                                                 \
    X(CMD_DIRECTORY_CREATE, 0x00000204)                                                            \
    X(CMD_DIRECTORY_GET, 0x40000205)                                                               \
    X(CMD_REPLY_DIRECTORY, 0x00000205)                                                             \
    X(CMD_DIRECTORY_BYTES_FREE, 0x40000206)                                                        \
    X(CMD_REPLY_DIRECTORY_BYTES_FREE, 0x00000206)                                                  \
    X(CMD_GET_IMAGE, 0x40000258)                                                                   \
    X(CMD_REPLY_IMAGE, 0x00000258)                                                                 \
    X(CMD_NOTIFY_IMAGE_COMPLETE, 0x20000259)                                                       \
    X(CMD_TERMINATE, 0x0000025A)                                                                   \
    X(CMD_NOTIFY_IMAGE_PKT_MISS, 0x2000025B)

namespace KethCamProtocol {

#define KETH_CMD_ENUM(name, code) name = code,
enum eCmd : uint32_t { KETH_CMD_LIST(KETH_CMD_ENUM) };
#undef KETH_CMD_ENUM

constexpr uint32_t FRAME_MAGIC = 0xFF6C655A;
constexpr uint32_t HEADER_SIZE = 16;
// Payload lengths at or above 0x100000 are read as 0xFFFFF bytes; the rest is discarded.
constexpr uint32_t MAX_PAYLOAD_LENGTH = 0xFFFFF;
constexpr uint32_t REQUEST_FLAG = 0x40000000;
constexpr uint32_t NOTIFY_FLAG = 0x20000000;
constexpr uint32_t BASE_MASK = 0x0FFFFFFF;
// Bit 31 of a tan names the side that numbered the frame; bits 0-30 count.
constexpr uint32_t TAN_FLAG = 0x80000000;
// The fixed part of a CMD_NOTIFY_ERROR payload: error code and tan.
constexpr uint32_t ERROR_PAYLOAD_MIN = 8;

inline uint32_t readU32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void writeU32(unsigned char* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

struct FrameHeader
{
    uint32_t magic = 0;
    uint32_t code = 0;
    uint32_t tan = 0;
    uint32_t length = 0;
};

void encodeHeader(unsigned char* out, const FrameHeader& header);
// Reads the 16 header bytes; no check.
FrameHeader decodeHeader(const unsigned char* in);
// A header is well formed when exactly 16 bytes arrived and the magic is right.
bool isValidHeader(const unsigned char* in, size_t count);
// The payload bytes a reader takes for a declared length, and the excess it discards after them.
inline uint32_t payloadReadLength(uint32_t declared)
{
    return declared > MAX_PAYLOAD_LENGTH ? MAX_PAYLOAD_LENGTH : declared;
}
inline uint32_t payloadExcess(uint32_t declared) { return declared - payloadReadLength(declared); }

// The code a frame this side numbered awaits: none (0) for a notification, the base code for a
// request, CMD_NOTIFY_ERROR for a plain command.
inline uint32_t expectedReplyCode(uint32_t code)
{
    if (code & NOTIFY_FLAG)
        return 0;
    if (code & REQUEST_FLAG)
        return code & BASE_MASK;
    return CMD_NOTIFY_ERROR;
}

// A whole frame: header followed by the payload.
KuDataBuffer<unsigned char> encodeFrame(uint32_t code, uint32_t tan, const KuDataBuffer<unsigned char>& payload);

struct ErrorPayload
{
    uint32_t code = 0;
    uint32_t tan = 0;
    std::string text;
};
KuDataBuffer<unsigned char> encodeErrorPayload(uint32_t code, uint32_t tan, const std::string& text);
// false for a payload shorter than 8 bytes (malformed); nothing past count is read.
bool decodeErrorPayload(const unsigned char* in, size_t count, ErrorPayload& out);

// One received or sent frame. A default frame has a zero header, no payload and transferId 0.
struct CmdFrame
{
    CmdFrame();
    uint32_t getCode() const;
    uint32_t getTan() const;
    uint32_t getLength() const;

    KuDataBuffer<unsigned char> header;
    KuDataBuffer<unsigned char> payload;
    // The request this frame answered, once matched as a reply; else 0.
    uint32_t transferId = 0;
};

// The 32 bytes at the start of a CMD_REPLY_IMAGE payload, little-endian:
//   0 u32 image byte count   4 u32 -   8 i64 timestamp (server clock)   16 u32 frame counter
//  20 u32 -   24 u32 sensor port index   28 u32 flags (bits 2-3: image format modifiers)
struct CmdReplyImageParams
{
    static constexpr uint32_t SIZE = 32;
    uint32_t byteCount = 0;
    uint32_t reserved0 = 0;
    int64_t timestamp = 0;
    uint32_t frameCounter = 0;
    uint32_t reserved1 = 0;
    uint32_t portIndex = 0;
    uint32_t flags = 0;

    // Reads the 32 bytes at in.
    static CmdReplyImageParams decode(const unsigned char* in);
};

} // namespace KethCamProtocol

// The name of a command code; KxEnumStringMapper "No string found in eCmd" for a code the table
// lacks; "<null>" after process exit.
std::string eCmdToString(uint32_t code);
// The code as an unsigned decimal number.
std::string kethDefaultCmdName(uint32_t code);
