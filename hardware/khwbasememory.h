#pragma once
// KhwBaseMemory: an addressable device memory (an EEPROM, FPGA registers or RAM, a host buffer, the
// bytes of one memory file) read and written in memory chunks. Every operation returns the deferred
// transfer of what it started; the caller merges and waits for it. Addresses and sizes are bytes.

#include "foundation/transfers/khwtransfer.h"
#include "foundation/memory/kumemchunk.h"
#include "foundation/memory/kumemchunklist.h"

#include <cstdint>

class KhwBaseMemory
{
public:
    KhwBaseMemory() = default;
    KhwBaseMemory(const KhwBaseMemory&) = delete;
    KhwBaseMemory& operator=(const KhwBaseMemory&) = delete;
    virtual ~KhwBaseMemory();

    // Writes a normalised copy of the list: sorted by address (stable, so of two chunks at one
    // address the later one is written later and its bytes remain), address-contiguous runs merged
    // into one write, empty chunks dropped. Returns the merged transfers without waiting.
    virtual KhwTransfer writeChunks(const KuMemChunkList& chunks);
    // Writes all bytes of the chunk from its address on.
    virtual KhwTransfer write(const KuMemChunk& chunk) = 0;
    // A new chunk of size bytes read from address; waits for the read and raises its failure as
    // KxIoError.
    virtual KuMemChunk readChunk(uint32_t address, uint32_t size);
    // Fills the chunk's bytes from its address on.
    virtual KhwTransfer read(KuMemChunk& chunk) = 0;
    virtual uint32_t getSize() const = 0;
    virtual bool isResizable() const;
    // Does nothing unless the memory is resizable.
    virtual void resize(uint32_t size);

    // Writes a copy of data at address: later changes of data (also through a modifying view)
    // do not reach a write that is still pending. A derived class that overrides write(chunk)
    // brings this one back with `using KhwBaseMemory::write;`.
    KhwTransfer write(const KuDataBuffer<unsigned char>& data, uint32_t address);
};
