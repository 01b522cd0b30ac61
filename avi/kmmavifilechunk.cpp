/*
 * Builds and writes a tree of RIFF chunks in two passes. layout walks the tree from a file
 * position: it gives each chunk a zero pad byte when its header would fall on an odd position, and
 * it sums data, children and trailing padding into 32-bit totals. writeAll then emits header,
 * data, children and padding in that order. layout must come first, since the size fields and pads
 * that are written come from the last layout.
 */
#include "avi/kmmavifilechunk.h"

#include "avi/kmmaviexception.h"
#include "foundation/files/kufile.h"

#include <algorithm>
#include <limits>

namespace {

constexpr uint32_t kHeaderSize = 8; // FourCC + u32 size

[[noreturn]] void throwTooLarge()
{
    throw KmmAviException("KmmAviFileChunk: chunk size exceeds 32 bits");
}

uint32_t checkedU32(uint64_t value)
{
    // Totals are summed in 64 bits first, so a tree past 32 bits throws here instead of wrapping.
    if (value > std::numeric_limits<uint32_t>::max())
        throwTooLarge();
    return uint32_t(value);
}

} // namespace

KmmAviFileChunk::KmmAviFileChunk(uint32_t id) : m_id(id) {}

KmmAviFileChunk::~KmmAviFileChunk() = default;

std::unique_ptr<KmmAviFileChunk> KmmAviFileChunk::createList(uint32_t listType)
{
    // The type is copied (owns true) because the array lives only inside this function.
    auto list = std::make_unique<KmmAviFileChunk>(kmmFourCC("LIST"));
    unsigned char type[4];
    kmmavi::putU32(type, listType);
    list->setData(type, sizeof type, true);
    return list;
}

uint32_t KmmAviFileChunk::checkedTotal() const
{
    // getDataSize is virtual, so a 'movi' list's total includes its frames.
    return checkedU32(uint64_t(m_leadingPad) + kHeaderSize + getDataSize() + m_childrenSize +
                      m_trailingPadding);
}

uint32_t KmmAviFileChunk::getTotalSize() const
{
    return checkedTotal();
}

uint32_t KmmAviFileChunk::getChildrenSize() const
{
    return m_childrenSize;
}

uint32_t KmmAviFileChunk::getSizeField() const
{
    // Example: a list at an even position with a 4-byte type and one child of 20 bytes has total
    // 32 and size field 24.
    return getTotalSize() - kHeaderSize - m_leadingPad;
}

void KmmAviFileChunk::write(KuFile& file)
{
    layout(0);
    writeAll(file);
}

void KmmAviFileChunk::writeAll(KuFile& file)
{
    writeHeader(file);
    writeData(file);
    writeChildren(file);
    writePadding(file);
}

uint32_t KmmAviFileChunk::layout(uint64_t position)
{
    const uint32_t head = layoutHeader(position);
    // Children start after the pad, the header and the data; each child sets its own pad from its
    // absolute position.
    m_childrenSize = layoutChildren(position + head + getDataSize());
    return checkedTotal();
}

uint32_t KmmAviFileChunk::layoutHeader(uint64_t position)
{
    // Example: position 13 gives pad 1 and 9 bytes before the content; position 12 gives 8.
    m_leadingPad = uint32_t(position & 1);
    return kHeaderSize + m_leadingPad;
}

uint32_t KmmAviFileChunk::getDataSize() const
{
    return m_dataSize;
}

uint32_t KmmAviFileChunk::layoutChildren(uint64_t position)
{
    uint64_t size = 0;
    for (const auto& child : m_children)
        size += child->layout(position + size);
    return checkedU32(size);
}

void KmmAviFileChunk::writeHeader(KuFile& file)
{
    unsigned char bytes[kHeaderSize + 1] = {};
    unsigned char* header = bytes + m_leadingPad; // the pad byte stays zero
    kmmavi::putU32(header, m_id);
    kmmavi::putU32(header + 4, getSizeField());
    // The recorded position is that of the id, after the pad byte.
    m_filePos = file.tell() + m_leadingPad;
    writeBytes(file, bytes, kHeaderSize + m_leadingPad);
}

void KmmAviFileChunk::writeData(KuFile& file)
{
    if (m_data && m_dataSize)
        writeBytes(file, m_data, m_dataSize);
}

void KmmAviFileChunk::writeChildren(KuFile& file)
{
    for (const auto& child : m_children)
        child->writeAll(file);
}

void KmmAviFileChunk::writePadding(KuFile& file)
{
    writeZeros(file, m_trailingPadding);
}

void KmmAviFileChunk::setData(const void* data, uint32_t size, bool owns)
{
    if (m_data || m_dataSize)
        throw KmmAviException("KmmAviFileChunk: Data member not zero");
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (owns) {
        m_ownedData.assign(bytes, bytes + size);
        m_data = m_ownedData.data();
    } else {
        m_data = bytes;
    }
    m_dataSize = size;
    m_ownsData = owns;
}

void KmmAviFileChunk::writeBytes(KuFile& file, const void* data, uint32_t size)
{
    // Wraps the bytes in a KuDataBuffer and writes them through the overload below.
    writeBytes(file, KuDataBuffer<unsigned char>(size, static_cast<const unsigned char*>(data)));
}

void KmmAviFileChunk::writeBytes(KuFile& file, const KuDataBuffer<unsigned char>& buffer)
{
    static const char* const kFailed = "write to file stream failed. (Disk might be full)";
    uint32_t written;
    try {
        written = file.write(buffer);
    } catch (const KxBase&) {
        throw KmmAviException(kFailed);
    }
    if (written != buffer.getLength())
        throw KmmAviException(kFailed);
}

void KmmAviFileChunk::writeZeros(KuFile& file, uint64_t count)
{
    if (!count)
        return;
    constexpr uint64_t kPiece = 64 * 1024;
    // One zero buffer of at most 64 KiB is reused for every piece. Example: 150000 bytes give two
    // writes of 65536 and a final range of 18928.
    const KuDataBuffer<unsigned char> zeros(uint32_t(std::min(count, kPiece)), static_cast<unsigned char>(0));
    while (count >= zeros.getLength()) {
        writeBytes(file, zeros);
        count -= zeros.getLength();
    }
    if (count)
        writeBytes(file, zeros.getRange(0, uint32_t(count)));
}
