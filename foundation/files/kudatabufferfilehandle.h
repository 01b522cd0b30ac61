#pragma once
// A file over a byte buffer in memory, for records read from or written into buffers.

#include "foundation/files/kubasefilehandle.h"

class KuDataBufferFileHandle : public KuBaseFileHandle
{
public:
    // With workOnCopy set the handle works on a copy of *buffer (sharing its storage until the first
    // write); otherwise it reads and writes *buffer itself, which must outlive the handle.
    KuDataBufferFileHandle(KuDataBuffer<unsigned char>* buffer, bool workOnCopy);
    // Works on a plain view of the buffer; writes never reach the caller's buffer.
    explicit KuDataBufferFileHandle(const KuDataBuffer<unsigned char>& buffer);

    KuDataBuffer<unsigned char> read(uint32_t count) override;
    uint32_t write(const KuDataBuffer<unsigned char>& buffer) override;
    uint64_t tell() override;
    // Adds the low 32 bits of offset with 32-bit wrap-around and clamps the result to the length,
    // so a negative offset moves backwards and a move before the start ends at the length.
    uint64_t seek(int64_t offset, uint32_t origin) override;
    bool eof() override;
    bool truncate() override;

    // The buffer that reads and writes act on.
    const KuDataBuffer<unsigned char>& getBuffer() const { return *m_target; }

private:
    KuDataBuffer<unsigned char>* m_target;
    KuDataBuffer<unsigned char> m_own;
    uint32_t m_position = 0;
};
