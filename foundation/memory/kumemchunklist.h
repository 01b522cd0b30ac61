#pragma once
// An ordered list of memory chunks: the pieces to write to, or read from, a device memory. The
// list keeps the order in which chunks were added until it is sorted or normalised.
//
// Copying and assigning a list copies its chunks as views (shared storage, same modes); list
// assignment replaces the chunks rather than assigning into them, so modifying chunks of the
// target are never written through.

#include "foundation/memory/kumemchunk.h"

#include <cstdint>
#include <list>

class KuMemChunkList : public std::list<KuMemChunk>
{
public:
    using std::list<KuMemChunk>::insert; // positional insertion stays available

    KuMemChunkList() = default;
    KuMemChunkList(const KuMemChunkList& other) = default;
    KuMemChunkList(KuMemChunkList&& other) = default;
    // The chunk cut into consecutive pieces of at most maxLength bytes, in address order, each a
    // plain view sharing the chunk's storage. maxLength 0 means no limit.
    KuMemChunkList(const KuMemChunk& chunk, uint32_t maxLength);
    // The same; with modifying set the pieces are modifying views that write through to the
    // chunk's storage (a plain chunk shared with other plain buffers is detached first).
    KuMemChunkList(KuMemChunk& chunk, uint32_t maxLength, bool modifying);
    KuMemChunkList& operator=(const KuMemChunkList& other);
    KuMemChunkList& operator=(KuMemChunkList&& other);

    // Adds the chunk at the end, unchanged.
    void append(const KuMemChunk& chunk);
    // Moves all chunks of other to the end; other is left empty.
    void appendList(KuMemChunkList& other);
    // Adds the chunk so that its bytes replace the bytes of existing chunks at the same addresses
    // (newest data wins). Existing plain chunks get storage of their own before they are written;
    // modifying chunks are written through. Uncovered parts are appended as chunks of their own.
    void insert(const KuMemChunk& chunk);
    void insertAll(const KuMemChunkList& other);

    uint32_t getTotalLength() const;
    // Stable: chunks at one address keep their order.
    void sortByAddress();
    // Removes empty chunks, cuts chunks longer than maxLength (0: no limit) and merges runs of
    // address-contiguous chunks into new zero-filled chunks of at most maxLength bytes. With sort
    // set the list is sorted by address first. Overlapping chunks are neither merged nor resolved.
    void normalize(uint32_t maxLength, bool sort);
    // true when two chunks cover a common address. The list is not changed.
    bool hasOverlaps() const;
};
