/*
 * Simulates the FPGA's control registers as a byte image that the host reads and writes through
 * the shared SimIoManager. Each transfer is logged, and each successful write's bytes are also
 * kept, before the transfer is issued. A transfer that runs past the image fails with code 9 and
 * leaves the image unchanged. The image also drives the I2C switch: routedBranch reads bit 6 of
 * registers 9, 19, 29 and 39, and attachSwitch installs a bus router that asks it on each call.
 */
#include "sim/fpgacontrolmemory.h"

namespace sim {

namespace {
constexpr uint32_t INVALID_ARGUMENT = 9;
}

Mt9m413Block decodeMt9m413Block(const std::vector<uint8_t>& image, uint32_t offset)
{
    const auto byte = [&](uint32_t i) -> uint8_t {
        // The sum is taken in 64 bits so it cannot wrap near the top of uint32_t, and bytes past
        // the end read as 0.
        return uint64_t(offset) + i < image.size() ? image[offset + i] : uint8_t(0);
    };
    // Little-endian: if byte 4 is 0x10 and byte 5 is 0x02, firstRow is 0x0210.
    const auto u16 = [&](uint32_t i) { return uint16_t(byte(i) | byte(i + 1) << 8); };
    Mt9m413Block b;
    b.run = byte(2);
    b.darkOffset = byte(3);
    b.firstRow = u16(4);
    b.lastRow = u16(6);
    b.exposureRows = u16(10);
    b.frameRows = u16(12);
    b.constants = {byte(0), byte(1), byte(8), byte(9)};
    return b;
}

uint16_t FpgaControlMemory::reg(uint32_t index) const
{
    // Register n is bytes 2n and 2n+1; at() throws std::out_of_range past the image.
    return static_cast<uint16_t>(m_image.at(2 * index) | (m_image.at(2 * index + 1) << 8));
}

KhwTransfer FpgaControlMemory::write(const KuMemChunk& chunk)
{
    // Runs first on every transfer, including ones that then fail the range check.
    m_io.raiseNextError();
    // A 64-bit end cannot wrap: with a 256-byte image, address 250 and length 8 give end 258 and
    // fail.
    const uint64_t end = uint64_t(chunk.getAddress()) + chunk.getLength();
    m_log.push_back("write " + std::to_string(chunk.getAddress()) + " " + std::to_string(chunk.getLength()));
    if (end > m_image.size()) {
        // The log line is already written, but the image and m_writes are left untouched, and a
        // zero-byte transfer is still returned.
        m_io.failOperation(m_io.getOperationCount() + 1, INVALID_ARGUMENT);
        return KhwTransfer::makeSingle(m_io.issue(0, 0));
    }
    const unsigned char* in = chunk.getConstPtr();
    for (uint32_t i = 0; i < chunk.getLength(); ++i)
        m_image[chunk.getAddress() + i] = in[i];
    m_writes.push_back({chunk.getAddress(), std::vector<uint8_t>(in, in + chunk.getLength())});
    return KhwTransfer::makeSingle(m_io.issue(0, chunk.getLength()));
}

KhwTransfer FpgaControlMemory::read(KuMemChunk& chunk)
{
    m_io.raiseNextError();
    const uint64_t end = uint64_t(chunk.getAddress()) + chunk.getLength();
    m_log.push_back("read " + std::to_string(chunk.getAddress()) + " " + std::to_string(chunk.getLength()));
    if (end > m_image.size()) {
        m_io.failOperation(m_io.getOperationCount() + 1, INVALID_ARGUMENT);
        return KhwTransfer::makeSingle(m_io.issue(0, 0));
    }
    unsigned char* out = chunk.getPtr();
    for (uint32_t i = 0; i < chunk.getLength(); ++i)
        out[i] = m_image[chunk.getAddress() + i];
    return KhwTransfer::makeSingle(m_io.issue(0, chunk.getLength()));
}

int32_t FpgaControlMemory::routedBranch() const
{
    int32_t routed = -1;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t r = 9 + 10 * i;
        // An image of 19 bytes or fewer has no room for register 9, so no branch is ever routed.
        if (2 * r + 1 >= m_image.size() || !(reg(r) & 0x0040))
            continue;
        if (routed >= 0)
            return -1; // two branches at once: the switch is in an undefined state
        routed = static_cast<int32_t>(i);
    }
    return routed;
}

void FpgaControlMemory::attachSwitch(I2cBus& bus, uint32_t port)
{
    // The lambda captures this, so this memory must outlive the bus's use of the router.
    bus.setRouter(port, [this]() -> I2cBus* {
        const int32_t b = routedBranch();
        return b < 0 ? nullptr : &m_branches[static_cast<size_t>(b)];
    });
}

} // namespace sim
