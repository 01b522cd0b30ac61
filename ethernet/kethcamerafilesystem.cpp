/*
 * Maps the virtual file system's operations onto file commands sent over the camera's control
 * pipe. The file system object sends path commands and opens files. Each open file becomes a
 * handle that holds the server's handle number plus a locally tracked position and length, and
 * every read or write sends that position explicitly as a u32. Handles add themselves to the file
 * system's open set and remove themselves from it, so the file system can invalidate those still
 * open when it is destroyed. Strict requests must get their reply code, while lenient ones accept
 * a status answer.
 */
#include "ethernet/kethcamerafilesystem.h"

#include "foundation/log/kulog.h"
#include "foundation/core/kxbase.h"
#include "hardware/kxhwdeviceerror.h"

#include <algorithm>
#include <cstring>
#include <limits>

using namespace KethCamProtocol;

namespace {

// Positions and lengths go over the wire as u32 values, so any end beyond this is refused locally.
constexpr int64_t WIRE_MAX = std::numeric_limits<uint32_t>::max();

KuDataBuffer<unsigned char> wordsThenBytes(std::initializer_list<uint32_t> words, const unsigned char* bytes,
                                           size_t count)
{
    // Each word takes four bytes, followed by the raw bytes with no terminator: three words and
    // the path a/b make a 15-byte payload.
    KuDataBuffer<unsigned char> payload(uint32_t(words.size() * 4 + count));
    unsigned char* out = payload.getPtr();
    for (const uint32_t word : words) {
        writeU32(out, word);
        out += 4;
    }
    if (count)
        std::memcpy(out, bytes, count);
    return payload;
}

KuDataBuffer<unsigned char> pathPayload(std::initializer_list<uint32_t> words, const std::string& path)
{
    return wordsThenBytes(words, reinterpret_cast<const unsigned char*>(path.data()), path.size());
}

[[noreturn]] void unknownFormat(const KethControlPipe& pipe, const std::string& where)
{
    throw KxHwDeviceError(where + " unknown reply format", pipe.getDeviceKey());
}

// A strict request's answer must be its reply of at least minLength bytes.
void checkReply(const KethControlPipe& pipe, const CmdFrame& answer, uint32_t code, uint32_t minLength,
                const char* where)
{
    if (answer.getCode() != code || answer.payload.getLength() < minLength)
        unknownFormat(pipe, where);
}

// a + b, held within the int64_t range.
int64_t saturatedAdd(int64_t a, int64_t b)
{
    int64_t sum = 0;
    // On overflow the sign of b tells the direction: a positive b saturates high, and a negative
    // one saturates low.
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return sum;
}

} // namespace

// ---- KethCameraFileSystem ----

KethCameraFileSystem::KethCameraFileSystem(KethControlPipe* pipe) : m_pipe(pipe) {}

KethCameraFileSystem::~KethCameraFileSystem()
{
    // Handles that outlive the file system are invalidated here instead of closed, and from then
    // on their operations throw.
    for (KethCameraFileHandle* handle : m_open)
        handle->invalidate();
    m_open.clear();
}

std::unique_ptr<KuBaseFileHandle> KethCameraFileSystem::openFile(const std::string& path, uint32_t access,
                                                                 uint32_t creation, uint32_t hint)
{
    // The payload is the access, creation and hint words followed by the path. The reply needs 12
    // bytes: handle number, then position, then length. Handle 0 means the server opened nothing,
    // which gives a null pointer.
    const CmdFrame answer = m_pipe->sendCmdWaitReply(CMD_FILE_OPEN, pathPayload({access, creation, hint}, path), true);
    checkReply(*m_pipe, answer, CMD_REPLY_FILE_OPEN, 12, "KethCameraFileSystem::openFile");
    const unsigned char* p = answer.payload.getConstPtr();
    const uint32_t handle = readU32(p);
    if (handle == 0)
        return nullptr;
    return std::make_unique<KethCameraFileHandle>(this, handle, int64_t(readU32(p + 8)), int64_t(readU32(p + 4)));
}

bool KethCameraFileSystem::lenientResult(const CmdFrame& answer, const char* operation)
{
    // The answer must be a status notification. Status 0 gives true, 3 gives a quiet false, and
    // any other code gives false after the pipe's own dispatch of it.
    if (answer.getCode() != CMD_NOTIFY_ERROR || answer.payload.getLength() < 4)
        unknownFormat(*m_pipe, operation);
    const uint32_t code = readU32(answer.payload.getConstPtr());
    if (code == 0)
        return true;
    if (code != 3)
        m_pipe->dispatchCmd(answer);
    return false;
}

bool KethCameraFileSystem::listDirectory(std::vector<KuDirEntry>& entries, const std::string& path,
                                         const std::string& displayPath)
{
    const CmdFrame answer = m_pipe->sendCmdWaitReply(CMD_DIRECTORY_GET, pathPayload({}, path), false);
    if (answer.getCode() == CMD_REPLY_DIRECTORY) {
        const unsigned char* p = answer.payload.getConstPtr();
        // Only whole entries count: a trailing fragment shorter than DIR_ENTRY_SIZE is dropped by
        // the division. The name starts at byte 8 of each entry.
        const uint32_t count = answer.payload.getLength() / DIR_ENTRY_SIZE;
        for (uint32_t i = 0; i < count; ++i) {
            const unsigned char* entry = p + size_t(i) * DIR_ENTRY_SIZE;
            const char* text = reinterpret_cast<const char*>(entry + 8);
            const size_t length = strnlen(text, DIR_NAME_SIZE);
            // Names are also rejected when empty or when they fill all DIR_NAME_SIZE bytes without
            // a terminator. On the warning line, unprintable characters show as '?'.
            const std::string name(text, length);
            // The name becomes part of a local path: it must stay one component.
            if (length == 0 || length == DIR_NAME_SIZE || name == ".." ||
                name.find_first_of("/\\") != std::string::npos) {
                std::string shown;
                for (const char c : name)
                    shown += (c >= 0x20 && c < 0x7F) ? c : '?';
                kuLogW.printf("KethCameraFileSystem::listDirectory ignoring entry \"%s\" in \"%s\"", shown.c_str(),
                              path.c_str());
                continue;
            }
            // Bit 0 of the first word and the second word, widened to 64 bits, are passed to
            // KuDirEntry with the display path joined to the name.
            entries.emplace_back(name, (readU32(entry) & 1) != 0, uint64_t(readU32(entry + 4)),
                                 KuDirEntry::joinPath(displayPath, name));
        }
        return true;
    }
    // Status 3 is a quiet failure. Any other answer goes through the pipe's dispatch and also
    // yields false.
    if (answer.getCode() == CMD_NOTIFY_ERROR && answer.payload.getLength() >= 4 &&
        readU32(answer.payload.getConstPtr()) == 3)
        return false;
    m_pipe->dispatchCmd(answer);
    return false;
}

bool KethCameraFileSystem::makeDirectory(const std::string& path)
{
    return lenientResult(m_pipe->sendCmdWaitReply(CMD_DIRECTORY_CREATE, pathPayload({}, path), false),
                         "KethCameraFileSystem::makeDirectory");
}

bool KethCameraFileSystem::remove(const std::string& path)
{
    return lenientResult(m_pipe->sendCmdWaitReply(CMD_FILE_REMOVE, pathPayload({}, path), false),
                         "KethCameraFileSystem::remove");
}

uint64_t KethCameraFileSystem::getBytesFree(const std::string& path)
{
    const CmdFrame answer = m_pipe->sendCmdWaitReply(CMD_DIRECTORY_BYTES_FREE, pathPayload({}, path), true);
    checkReply(*m_pipe, answer, CMD_REPLY_DIRECTORY_BYTES_FREE, 8, "KethCameraFileSystem::getBytesFree");
    const unsigned char* p = answer.payload.getConstPtr();
    // The low word comes first: low 0 and high 1 give 4294967296 bytes.
    return uint64_t(readU32(p)) | uint64_t(readU32(p + 4)) << 32;
}

// ---- KethCameraFileHandle ----

KethCameraFileHandle::KethCameraFileHandle(KethCameraFileSystem* fileSystem, uint32_t remoteHandle, int64_t length,
                                           int64_t position)
    : m_fileSystem(fileSystem), m_remote(remoteHandle), m_length(length), m_position(position)
{
    // Registering here lets the file system invalidate this handle if it is destroyed first.
    m_fileSystem->m_open.insert(this);
}

KethCameraFileHandle::~KethCameraFileHandle()
{
    // An invalidated handle's file system is gone.
    if (m_remote == 0)
        return;
    try {
        // The close is sent without waiting for an answer. A failure is only logged, because a
        // destructor must not throw, and the handle is unregistered either way.
        m_fileSystem->m_pipe->sendCmd(CMD_FILE_CLOSE, wordsThenBytes({m_remote}, nullptr, 0));
    } catch (const std::exception& error) {
        kuLogI.printf("KethCameraFileHandle::~KethCameraFileHandle could not close the file: %s", error.what());
    }
    m_fileSystem->m_open.erase(this);
}

void KethCameraFileHandle::checkValid(const char* operation) const
{
    if (m_remote == 0)
        throw KxBase(std::string("KethCameraFileHandle::") + operation + " device removed");
}

void KethCameraFileHandle::checkWireRange(int64_t end, const char* operation)
{
    if (end > WIRE_MAX)
        throw KxBase(std::string("KethCameraFileHandle::") + operation + " position beyond 4 GiB");
}

KuDataBuffer<unsigned char> KethCameraFileHandle::read(uint32_t count)
{
    // A zero count returns at once, even on an invalidated handle.
    if (count == 0)
        return KuDataBuffer<unsigned char>();
    checkValid("read");
    // Only the start position must fit in a u32, since the server decides how many bytes it
    // returns.
    checkWireRange(m_position, "read");
    KethControlPipe& pipe = *m_fileSystem->m_pipe;
    const CmdFrame answer =
        pipe.sendCmdWaitReply(CMD_FILE_READ, wordsThenBytes({m_remote, uint32_t(m_position), count}, nullptr, 0), true);
    checkReply(pipe, answer, CMD_REPLY_FILE_READ, 0, "KethCameraFileHandle::read");
    // Never more than asked for.
    const uint32_t got = std::min(answer.payload.getLength(), count);
    KuDataBuffer<unsigned char> data(got, answer.payload.getConstPtr());
    // Example: at position 100, asking for 50 and receiving 30 moves the position to 130. The
    // known length grows whenever reading passes it.
    m_position += got;
    m_length = std::max(m_length, m_position);
    return data;
}

uint32_t KethCameraFileHandle::write(const KuDataBuffer<unsigned char>& buffer)
{
    const uint32_t count = buffer.getLength();
    if (count == 0)
        return 0;
    checkValid("write");
    // The end, not the start, must fit: writing 10 bytes at 4294967290 ends at 4294967300 and
    // throws before anything is sent.
    checkWireRange(m_position + count, "write");
    KethControlPipe& pipe = *m_fileSystem->m_pipe;
    const CmdFrame answer = pipe.sendCmdWaitReply(
        CMD_FILE_WRITE, wordsThenBytes({m_remote, uint32_t(m_position), count}, buffer.getConstPtr(), count), true);
    checkReply(pipe, answer, CMD_REPLY_FILE_WRITE, 4, "KethCameraFileHandle::write");
    // Never more than was sent.
    const uint32_t written = std::min(readU32(answer.payload.getConstPtr()), count);
    m_position += written;
    m_length = std::max(m_length, m_position);
    return written;
}

uint64_t KethCameraFileHandle::seek(int64_t offset, uint32_t origin)
{
    checkValid("seek");
    int64_t position = m_position;
    // An unknown origin keeps the current position. Sums saturate instead of wrapping, and a
    // negative result is clamped to 0.
    if (origin == SEEK_FROM_BEGINNING)
        position = offset;
    else if (origin == SEEK_FROM_CURRENT)
        position = saturatedAdd(m_position, offset);
    else if (origin == SEEK_FROM_END)
        position = saturatedAdd(m_length, offset);
    if (position < 0)
        position = 0;
    // Seeking past the known length grows the file: the new length is sent after the handle in
    // both words without waiting, and m_length follows. Example: with length 100, seeking 20 from
    // the end gives 120.
    if (position > m_length) {
        checkWireRange(position, "seek");
        m_fileSystem->m_pipe->sendCmd(
            CMD_FILE_SET_LENGTH, wordsThenBytes({m_remote, uint32_t(position), uint32_t(position)}, nullptr, 0));
        m_length = position;
    }
    m_position = position;
    return uint64_t(m_position);
}

bool KethCameraFileHandle::truncate()
{
    // Sets the remote length to the current position and waits for the status; errors name this
    // operation setEof.
    checkValid("setEof");
    checkWireRange(m_position, "setEof");
    const CmdFrame answer = m_fileSystem->m_pipe->sendCmdWaitReply(
        CMD_FILE_SET_LENGTH, wordsThenBytes({m_remote, uint32_t(m_position), uint32_t(m_position)}, nullptr, 0), false);
    return m_fileSystem->lenientResult(answer, "KethCameraFileHandle::setEof");
}
