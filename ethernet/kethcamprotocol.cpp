/*
 * Implements the frame codec from the header: header and whole-frame encoding, error payloads, and
 * CmdFrame accessors that read fields back from the stored header bytes. It also maps command
 * codes to names through the KETH_CMD_LIST table and decodes the fixed 32-byte start of an image
 * reply.
 */
#include "ethernet/kethcamprotocol.h"

#include "foundation/core/kuenumstringmapper.h"

#include <cstring>
#include <utility>

namespace KethCamProtocol {

void encodeHeader(unsigned char* out, const FrameHeader& header)
{
    writeU32(out, header.magic);
    writeU32(out + 4, header.code);
    writeU32(out + 8, header.tan);
    writeU32(out + 12, header.length);
}

FrameHeader decodeHeader(const unsigned char* in)
{
    FrameHeader header;
    header.magic = readU32(in);
    header.code = readU32(in + 4);
    header.tan = readU32(in + 8);
    header.length = readU32(in + 12);
    return header;
}

bool isValidHeader(const unsigned char* in, size_t count)
{
    // The count is compared before the null check, and the magic is read only when both pass.
    return count == HEADER_SIZE && in && readU32(in) == FRAME_MAGIC;
}

KuDataBuffer<unsigned char> encodeFrame(uint32_t code, uint32_t tan, const KuDataBuffer<unsigned char>& payload)
{
    const uint32_t length = payload.getLength();
    // The header's length field equals the payload length, so the frame is 16 bytes longer.
    KuDataBuffer<unsigned char> frame(HEADER_SIZE + length);
    unsigned char* out = frame.getPtr();
    encodeHeader(out, FrameHeader{FRAME_MAGIC, code, tan, length});
    if (length)
        std::memcpy(out + HEADER_SIZE, payload.getConstPtr(), length);
    return frame;
}

KuDataBuffer<unsigned char> encodeErrorPayload(uint32_t code, uint32_t tan, const std::string& text)
{
    // Exactly 8 bytes plus the text, with no terminator.
    KuDataBuffer<unsigned char> payload(uint32_t(ERROR_PAYLOAD_MIN + text.size()));
    unsigned char* out = payload.getPtr();
    writeU32(out, code);
    writeU32(out + 4, tan);
    if (!text.empty())
        std::memcpy(out + ERROR_PAYLOAD_MIN, text.data(), text.size());
    return payload;
}

bool decodeErrorPayload(const unsigned char* in, size_t count, ErrorPayload& out)
{
    if (!in || count < ERROR_PAYLOAD_MIN)
        return false;
    out.code = readU32(in);
    out.tan = readU32(in + 4);
    // The text takes every remaining byte, embedded NULs included.
    out.text.assign(reinterpret_cast<const char*>(in + ERROR_PAYLOAD_MIN), count - ERROR_PAYLOAD_MIN);
    return true;
}

// A zero-filled header makes all three accessors return 0.
CmdFrame::CmdFrame() : header(HEADER_SIZE, static_cast<unsigned char>(0)) {}

uint32_t CmdFrame::getCode() const
{
    // A header shorter than 16 bytes reads as 0.
    return header.getLength() >= HEADER_SIZE ? readU32(header.getConstPtr() + 4) : 0;
}

uint32_t CmdFrame::getTan() const
{
    return header.getLength() >= HEADER_SIZE ? readU32(header.getConstPtr() + 8) : 0;
}

uint32_t CmdFrame::getLength() const
{
    return header.getLength() >= HEADER_SIZE ? readU32(header.getConstPtr() + 12) : 0;
}

} // namespace KethCamProtocol

namespace {

struct CmdNames
{
    static constexpr const char* tableName = "eCmd";
// Each row becomes {code, "name"} by stringizing the name.
#define KETH_CMD_ROW(name, code) {code, #name},
    static constexpr std::pair<uint32_t, const char*> entries[] = {KETH_CMD_LIST(KETH_CMD_ROW)};
#undef KETH_CMD_ROW
};

} // namespace

std::string eCmdToString(uint32_t code)
{
    return KuEnumStringMapper<CmdNames>::toString(code);
}

std::string kethDefaultCmdName(uint32_t code)
{
    // Example: 0x2000012C gives "536871212".
    return std::to_string(code);
}

KethCamProtocol::CmdReplyImageParams KethCamProtocol::CmdReplyImageParams::decode(const unsigned char* in)
{
    CmdReplyImageParams params;
    params.byteCount = readU32(in);
    params.reserved0 = readU32(in + 4);
    // The low word is at 8 and the high at 12; low 0x10 with high 0x1 gives 0x100000010, and a set
    // top bit makes the value negative.
    params.timestamp = int64_t(uint64_t(readU32(in + 8)) | uint64_t(readU32(in + 12)) << 32);
    params.frameCounter = readU32(in + 16);
    params.reserved1 = readU32(in + 20);
    params.portIndex = readU32(in + 24);
    params.flags = readU32(in + 28);
    return params;
}
