#pragma once
// Eeprom24LC: a serial EEPROM of the 24LCxx family with two subaddress bytes (4 KB to 64 KB).
// It behaves as the real part where drivers go wrong:
// - an erased part reads 0xFF;
// - the address is the subaddress modulo the size, so a smaller part aliases the upper addresses
//   onto its own (the size probe relies on it);
// - a write stays inside the page of its first byte: bytes past the page end wrap to the page
//   start and overwrite what is there;
// - a sequential read rolls over from the last byte to byte 0;
// - with busy cycles set, the part does not acknowledge that many accesses after each write
//   (its internal write cycle); a host that polls for the acknowledge sees no failure.
// Counters: write operations, data bytes written, write cycles per page.
// A write handler sees the whole memory after every write the part takes and keeps it (a camera
// that keeps its memory in a file between runs stores it there); a write that it cannot keep is
// not acknowledged and leaves the memory as it was, as a part that cannot write, and the handler's
// words for why are the part's refusal of that write.

#include "sim/i2cbus.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class Eeprom24LC : public I2cChip
{
public:
    // size: a power of two from 4096 to 65536; page: a power of two that divides it. Other values
    // throw std::invalid_argument.
    Eeprom24LC(uint32_t size, uint32_t page);

    eSubaddressMode getSubaddressMode() const override { return SUB_TWO_BYTES; }
    bool write(uint32_t subaddress, const std::vector<uint8_t>& bytes) override;
    bool read(uint32_t subaddress, std::vector<uint8_t>& bytes) override;
    // Why the last write was refused, as its handler said; empty for a write taken or refused
    // without words (busy, dead, cut).
    std::string refusal() const override { return m_refusal; }

    uint32_t getSize() const { return static_cast<uint32_t>(m_cells.size()); }
    uint32_t getPageSize() const { return m_page; }

    // The memory, byte for byte (not counted as accesses).
    const std::vector<uint8_t>& getImage() const { return m_cells; }
    // Replaces the memory; a shorter image leaves the rest erased (0xFF); a longer one throws
    // std::invalid_argument.
    void setImage(const std::vector<uint8_t>& image);
    // The memory from or to a file of at most size bytes; failures throw KxFileError. saveImage
    // replaces the file whole (a temporary file beside it, renamed over it once on the disk): a
    // crash leaves the old or the new memory, never a part.
    void loadImage(const std::string& path);
    void saveImage(const std::string& path) const;
    // Called with the memory after every write that the part took, in the writer's thread: empty
    // when the memory is kept; else why it could not be, in words for the user, and the part
    // refuses the write. Null: none.
    using WriteHandler = std::function<std::string(const std::vector<uint8_t>& image)>;
    void setWriteHandler(WriteHandler handler) { m_writeHandler = std::move(handler); }

    // Accesses refused after each write; 0 (the default) answers at once.
    void setBusyCycles(uint32_t cycles) { m_busyCycles = cycles; }
    // While set, the part acknowledges nothing (as one that is gone from the bus).
    void setDead(bool dead) { m_dead = dead; }
    // Takes that many more writes and refuses every one after them (reads go on), as a part whose
    // power is cut; takeWritesAgain ends it.
    void cutWritesAfter(uint32_t writes) { m_writesLeft = writes; }
    void takeWritesAgain() { m_writesLeft.reset(); }
    uint32_t getCutWrites() const { return m_cutWrites; }

    uint32_t getWriteCount() const { return m_writes; }
    uint64_t getBytesWritten() const { return m_bytesWritten; }
    uint32_t getReadCount() const { return m_reads; }
    // Write cycles of each page.
    const std::vector<uint32_t>& getPageWear() const { return m_wear; }
    uint32_t getBusyRefusals() const { return m_busyRefusals; }
    void resetCounters();

private:
    bool refuse();

    std::vector<uint8_t> m_cells;
    uint32_t m_page;
    std::vector<uint32_t> m_wear;
    uint32_t m_busyCycles = 0;
    uint32_t m_busyLeft = 0;
    bool m_dead = false;
    std::optional<uint32_t> m_writesLeft;
    uint32_t m_cutWrites = 0;
    uint32_t m_writes = 0;
    uint64_t m_bytesWritten = 0;
    uint32_t m_reads = 0;
    uint32_t m_busyRefusals = 0;
    WriteHandler m_writeHandler;
    std::vector<uint8_t> m_pageBefore; // a page as it was before a write its handler may refuse
    std::string m_refusal;
};

} // namespace sim
