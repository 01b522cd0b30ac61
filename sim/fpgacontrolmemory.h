#pragma once
// FpgaControlMemory: the FPGA's control registers as a device memory, with transfers issued by a
// SimIoManager. It keeps the register image (bytes, registers little-endian) and a log of uploads
// and reads, and carries the FPGA's I2C switch: traffic on the switch's port of an I2C bus goes to
// one of four branch buses, branch i while bit 6 of register 9 + 10i (9, 19, 29, 39) is the only
// such bit set, and to none otherwise.

#include "hardware/khwbasememory.h"
#include "sim/i2cbus.h"
#include "sim/simiomanager.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// The MT9M413's 14-byte sensor control block as the FPGA sees it (16-bit fields little-endian):
// bytes 0, 1 constant 0, 1; 2 run; 3 dark offset; 4 first row; 6 last row; 8, 9 constant 0, 0x7F;
// 10 exposure rows; 12 frame rows.
struct Mt9m413Block
{
    uint8_t run = 0;
    uint8_t darkOffset = 0;
    uint16_t firstRow = 0;
    uint16_t lastRow = 0;
    uint16_t exposureRows = 0;
    uint16_t frameRows = 0;
    // Bytes 0, 1, 8 and 9 as found.
    std::array<uint8_t, 4> constants{};
};

// The block at byte offset `offset` of a register image (or an upload of it); zeros beyond its end.
Mt9m413Block decodeMt9m413Block(const std::vector<uint8_t>& image, uint32_t offset);

class FpgaControlMemory : public KhwBaseMemory
{
public:
    FpgaControlMemory(SimIoManager& io, uint32_t size) : m_io(io), m_image(size, 0) {}

    using KhwBaseMemory::write;
    // Out of range: the transfer fails with code 9 (invalid argument), nothing changes.
    KhwTransfer write(const KuMemChunk& chunk) override;
    KhwTransfer read(KuMemChunk& chunk) override;
    uint32_t getSize() const override { return static_cast<uint32_t>(m_image.size()); }

    const std::vector<uint8_t>& image() const { return m_image; }
    uint16_t reg(uint32_t index) const;
    // "write <address> <bytes>" and "read <address> <bytes>", in order.
    const std::vector<std::string>& getLog() const { return m_log; }
    // The bytes of every successful write, in order, with its address (the upload log's data).
    struct Write
    {
        uint32_t address = 0;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Write>& getWrites() const { return m_writes; }
    // Clears both logs.
    void clearLog()
    {
        m_log.clear();
        m_writes.clear();
    }

    // Routes the traffic of bus's port through the switch.
    void attachSwitch(I2cBus& bus, uint32_t port);
    I2cBus& branch(uint32_t index) { return m_branches.at(index); }
    // The branch the switch connects, or -1.
    int32_t routedBranch() const;

private:
    SimIoManager& m_io;
    std::vector<uint8_t> m_image;
    std::vector<std::string> m_log;
    std::vector<Write> m_writes;
    std::array<I2cBus, 4> m_branches;
};

} // namespace sim
