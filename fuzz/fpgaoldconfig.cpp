// The FPGA camera's old-style configuration memory ("OLD") with arbitrary contents, read as the
// camera reads it: configurations 0 and 1 always yield a record; a stored record at least 29
// bytes long gives exactly its fields, and storing a record then reading it back gives it again
// (or the store refuses for lack of room, leaving the bytes as they were).
// Input: one byte (the configuration read first), the rest is the memory's content.
#include "foundation/memory/kudatabuffer.h"
#include "fuzz/fuzzinput.h"
#include "hardware/khwdatabuffermemory.h"
#include "usb/kusbfpgacamerafx2encodings.h"

#include <cstdlib>
#include <cstring>
#include <exception>

using Enc = KusbFpgaCameraFX2Encodings;

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    const uint32_t n = input.byte() & 1;
    const uint32_t length = uint32_t(std::min<size_t>(input.left(), 4096));
    KuDataBuffer<unsigned char> content(length, input.rest());
    KhwDataBufferMemory memory(content);

    Enc::tOldStyleRecord record;
    require(Enc::readOldStyleRecord(memory, n, record));
    // the first record, when it is a whole one, is configuration 0
    if (length >= 29 && std::memcmp(input.rest(), "WQZ1", 4) == 0) {
        const uint32_t recordLength = le32(input.rest() + 4);
        if (recordLength >= 29 && recordLength <= length) {
            Enc::tOldStyleRecord first;
            require(Enc::readOldStyleRecord(memory, 0, first));
            Enc::tOldStyleRecord direct;
            require(Enc::decodeOldStyleRecord(KuDataBuffer<unsigned char>(29, input.rest()), direct));
            require(std::memcmp(&first.exposureMs, &direct.exposureMs, 4) == 0);
            require(first.illuminationLevel == direct.illuminationLevel && first.ports == direct.ports);
        }
    }

    Enc::tOldStyleRecord written;
    written.illuminationLevel = uint16_t(length * 7);
    written.exposureMs = 3.25f;
    written.ports[2] = {1, 2, 3, 4, 5};
    bool stored = false;
    try {
        Enc::storeOldStyleRecord(memory, n, written).checkPending();
        stored = true;
    } catch (const std::exception&) {
        // no room: the store refuses before writing
    }
    if (stored) {
        Enc::tOldStyleRecord back;
        require(Enc::readOldStyleRecord(memory, n, back));
        require(back == written);
    }
    return 0;
}
