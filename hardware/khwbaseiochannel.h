#pragma once
// KhwBaseIoChannel: a byte channel to one chip. It reads and writes runs of bytes at a subaddress
// (the chip's register or memory address) and returns every operation as a started KhwTransfer;
// the forms ending in Now wait for it and throw its KxIoError.
//
// Owners release a channel only through destroy(); KhwIoChannelPtr does that for them.

#include "foundation/transfers/khwtransfer.h"
#include "foundation/memory/kudatabuffer.h"
#include "foundation/memory/kumemchunk.h"
#include "foundation/memory/kumemchunklist.h"

#include <cstdint>
#include <memory>

class KhwBaseIoChannel
{
public:
    KhwBaseIoChannel() = default;
    KhwBaseIoChannel(const KhwBaseIoChannel&) = delete;
    KhwBaseIoChannel& operator=(const KhwBaseIoChannel&) = delete;
    virtual ~KhwBaseIoChannel();

    // Fills the block from the chip at the block's address.
    virtual KhwTransfer read(KuMemChunk& block);
    // Fills all of data from the chip, starting at subaddress. data must live until the transfer ends.
    virtual KhwTransfer read(uint32_t subaddress, KuDataBuffer<unsigned char>& data) = 0;
    // count bytes from subaddress; waits, a failure throws KxIoError.
    virtual KuDataBuffer<unsigned char> readNow(uint32_t subaddress, uint32_t count);
    virtual void readNow(uint32_t subaddress, KuDataBuffer<unsigned char>& data);

    // One write per block, in list order, merged into one transfer.
    virtual KhwTransfer write(const KuMemChunkList& blocks);
    virtual KhwTransfer write(const KuMemChunk& block);
    // Writes all of data to the chip, starting at subaddress.
    virtual KhwTransfer write(uint32_t subaddress, const KuDataBuffer<unsigned char>& data) = 0;
    virtual void writeNow(const KuMemChunkList& blocks);
    virtual void writeNow(const KuMemChunk& block);
    virtual void writeNow(uint32_t subaddress, const KuDataBuffer<unsigned char>& data);

    // Deletes the channel.
    virtual void destroy();
};

struct KhwIoChannelDestroyer
{
    void operator()(KhwBaseIoChannel* channel) const
    {
        if (channel)
            channel->destroy();
    }
};

// An owned channel, released through destroy().
using KhwIoChannelPtr = std::unique_ptr<KhwBaseIoChannel, KhwIoChannelDestroyer>;
