#include "foundation/files/kudatabufferfilehandle.h"

#include "foundation/core/kxbase.h"

#include <algorithm>

KuDataBufferFileHandle::KuDataBufferFileHandle(KuDataBuffer<unsigned char>* buffer, bool workOnCopy)
    : m_target(workOnCopy ? &m_own : buffer)
{
    // A plain copy even of a modifying range: a copy of the range would stay modifying and write
    // through into the buffer the range was taken from.
    if (workOnCopy)
        m_own = buffer->getPlainView();
}

KuDataBufferFileHandle::KuDataBufferFileHandle(const KuDataBuffer<unsigned char>& buffer)
    : m_target(&m_own), m_own(buffer.getPlainView())
{
}

KuDataBuffer<unsigned char> KuDataBufferFileHandle::read(uint32_t count)
{
    const uint32_t length = m_target->getLength();
    // The target may have shrunk under the position (a caller's buffer).
    const uint32_t start = std::min(m_position, length);
    const uint32_t k = std::min(count, length - start);
    KuDataBuffer<unsigned char> result = m_target->getRange(start, k);
    m_position = start + k;
    return result;
}

uint32_t KuDataBufferFileHandle::write(const KuDataBuffer<unsigned char>& buffer)
{
    const uint32_t count = buffer.getLength();
    if (count == 0)
        return 0;
    const uint64_t end = uint64_t(m_position) + count;
    if (end > 0xFFFFFFFFu)
        throw KxFileError("KuDataBufferFileHandle::write buffer too large");
    if (end > m_target->getLength())
        m_target->setLength(static_cast<uint32_t>(end), 0); // a gap before the position reads as zeros
    m_target->setRange(m_position, buffer);
    m_position = static_cast<uint32_t>(end);
    return count;
}

uint64_t KuDataBufferFileHandle::tell()
{
    return m_position;
}

uint64_t KuDataBufferFileHandle::seek(int64_t offset, uint32_t origin)
{
    const uint32_t length = m_target->getLength();
    uint32_t base = 0;
    if (origin == SEEK_FROM_CURRENT)
        base = m_position;
    else if (origin == SEEK_FROM_END)
        base = length;
    const uint32_t position = base + static_cast<uint32_t>(static_cast<uint64_t>(offset));
    m_position = std::min(position, length);
    return m_position;
}

bool KuDataBufferFileHandle::eof()
{
    return m_position >= m_target->getLength();
}

bool KuDataBufferFileHandle::truncate()
{
    m_target->setLength(m_position, 0);
    return true;
}
