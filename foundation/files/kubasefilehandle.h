#pragma once
// An open file of any file system: reads and writes byte buffers at a 64-bit position.

#include "foundation/memory/kudatabuffer.h"

#include <cstdint>

class KuBaseFileHandle
{
public:
    // Seek origins; any other value is treated as fromBeginning.
    enum eOrigin : uint32_t
    {
        SEEK_FROM_BEGINNING = 0,
        SEEK_FROM_CURRENT = 1,
        SEEK_FROM_END = 2,
    };

    KuBaseFileHandle() = default;
    KuBaseFileHandle(const KuBaseFileHandle&) = delete;
    KuBaseFileHandle& operator=(const KuBaseFileHandle&) = delete;
    // Closes the file.
    virtual ~KuBaseFileHandle() = default;

    // Up to count bytes; fewer at the end of the file, none at the end.
    virtual KuDataBuffer<unsigned char> read(uint32_t count) = 0;
    // Returns the number of bytes written.
    virtual uint32_t write(const KuDataBuffer<unsigned char>& buffer) = 0;
    virtual uint64_t tell() = 0;
    // Returns the new position.
    virtual uint64_t seek(int64_t offset, uint32_t origin) = 0;
    virtual bool eof() = 0;
    // The file ends at the current position.
    virtual bool truncate() = 0;
    // Pushes the written data to the storage device. False when that fails: a buffered write may
    // report its failure (a full disk) only here.
    virtual bool flush() { return true; }
    // Starts pushing the written data to the storage device without waiting for it, where the file
    // system can; a later flush then has less to wait for. Advice only.
    virtual void startWriteBack() {}
};
