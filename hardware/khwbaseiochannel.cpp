/*
 * Builds the convenience forms on the two abstract subaddress operations: chunk forms use the
 * chunk's own address, list forms merge one write per chunk, and Now forms wait on the transfer
 * and throw its failure.
 */
#include "hardware/khwbaseiochannel.h"

KhwBaseIoChannel::~KhwBaseIoChannel() = default;

KhwTransfer KhwBaseIoChannel::read(KuMemChunk& block)
{
    return read(block.getAddress(), block);
}

KuDataBuffer<unsigned char> KhwBaseIoChannel::readNow(uint32_t subaddress, uint32_t count)
{
    KuDataBuffer<unsigned char> data(count, static_cast<unsigned char>(0));
    // Waiting here keeps data alive for the whole transfer, as read requires.
    read(subaddress, data).checkPending();
    return data;
}

void KhwBaseIoChannel::readNow(uint32_t subaddress, KuDataBuffer<unsigned char>& data)
{
    read(subaddress, data).checkPending();
}

KhwTransfer KhwBaseIoChannel::write(const KuMemChunkList& blocks)
{
    KhwTransfer result;
    // An empty list gives the empty transfer.
    for (const KuMemChunk& block : blocks)
        result += write(block.getAddress(), block);
    return result;
}

KhwTransfer KhwBaseIoChannel::write(const KuMemChunk& block)
{
    return write(block.getAddress(), block);
}

void KhwBaseIoChannel::writeNow(const KuMemChunkList& blocks)
{
    write(blocks).checkPending();
}

void KhwBaseIoChannel::writeNow(const KuMemChunk& block)
{
    write(block).checkPending();
}

void KhwBaseIoChannel::writeNow(uint32_t subaddress, const KuDataBuffer<unsigned char>& data)
{
    write(subaddress, data).checkPending();
}

void KhwBaseIoChannel::destroy()
{
    // The object is gone afterwards, so nothing may use the channel after destroy.
    delete this;
}
