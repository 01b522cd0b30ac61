#pragma once
// KhwConfigMemParser: configuration records in the configuration memory of older firmware (the
// file "OLD" of a converted camera, or any KhwBaseMemory).
//
// Records follow each other without gaps from the start address; configuration i is the (i+1)-th.
// Record bytes (little-endian):
//   0..3  id      the kind of record; every record of one memory has the template's id
//   4..7  length  of the whole record in bytes, these 8 included
//   8..   payload in the layout of its kind
// The list ends at the first position whose id differs from the template's, whose length is below
// 8, or whose record would run past the end of the memory: so no walk can loop or read outside it.
//
// The template is the default record of the current layout (same header); its byte count is the
// length of a default record and the most that is taken from a stored one.
//
// One thread.

#include "foundation/transfers/khwtransfer.h"
#include "foundation/memory/kudatabuffer.h"
#include "foundation/memory/kumemchunk.h"
#include "foundation/memory/kumemchunklist.h"

#include <cstdint>

class KhwBaseMemory;

class KhwConfigMemParser
{
public:
    // memory is not owned and must outlive the parser.
    KhwConfigMemParser(KhwBaseMemory* memory, uint32_t start);

    // The bytes of configuration n, at the record's address: its first min(template, record)
    // bytes, completed with the template's bytes after them. A missing n (logged at level W unless
    // quiet) gives configuration 0, looked up with the opposite quiet flag (so a logged miss is
    // not followed by the lines of the fallback); a missing 0 gives the template (at the start
    // address) and sets the defaults-used mark. Reads wait for the memory.
    KuMemChunk loadConfiguration(uint32_t n, const KuDataBuffer<unsigned char>& templateRecord, bool quiet);
    // Stores data as configuration n: replaces a stored record (moving the records after it in
    // one write when the length differs) or appends it, writing template copies for missing
    // configurations below n first. The returned transfer holds every write of the call.
    // KxBase "KhwConfigMemParser::storeConfiguration could not store configuration. memory
    // overflow", before anything is written, when the walk runs past the end of the memory or
    // a template copy, the record or the records it moves would not fit.
    KhwTransfer storeConfiguration(uint32_t n, const KuDataBuffer<unsigned char>& data,
                                   const KuDataBuffer<unsigned char>& templateRecord);

    // Set by the last load when it fell back to the template.
    bool getDefaultsUsed() const { return m_defaultsUsed; }

private:
    struct tHeader
    {
        bool valid = false; // a record of the template's id that fits the memory
        uint32_t length = 0;
    };
    // The record at address, judged against the template's id.
    tHeader readHeader(uint32_t address, uint32_t id) const;
    // The records of the template's id from next on, each a chunk at its address.
    KuMemChunkList followingRecords(uint64_t next, uint32_t id) const;

    KhwBaseMemory* m_memory;
    uint32_t m_start;
    bool m_defaultsUsed = false;
};
