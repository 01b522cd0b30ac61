/*
 * Converts 16-bit register values to big-endian byte pairs and issues one two-byte channel write
 * or read per register, merged into one transfer; readRegs waits for its reads and converts back
 * to host order.
 */
#include "hardware/khwbasei2cdevicewordregs.h"

#include <vector>

KhwTransfer KhwBaseI2cDeviceWordRegs::writeRegs(uint8_t firstReg, KuDataBuffer<unsigned short> values)
{
    // Looked up before the empty check, so even an empty write on an unconnected device throws.
    KhwBaseIoChannel& c = channel("KhwBaseI2cDeviceWordRegs::writeRegs");
    KhwTransfer result;
    const uint32_t n = values.getLength();
    // No values: the empty transfer, nothing is sent.
    if (n == 0)
        return result;
    // A private big-endian copy: the bus takes the high byte first.
    KuDataBuffer<unsigned char> bytes(2 * n);
    unsigned char* out = bytes.getPtr();
    const unsigned short* in = values.getConstPtr();
    for (uint32_t i = 0; i < n; ++i) {
        out[2 * i] = static_cast<unsigned char>(in[i] >> 8);
        out[2 * i + 1] = static_cast<unsigned char>(in[i] & 0xFF);
    }
    uint8_t reg = firstReg;
    // reg is 8-bit and wraps: firstReg 0xFF with two values writes registers 0xFF then 0x00.
    for (uint32_t offset = 0; offset < 2 * n; offset += 2, ++reg)
        result += c.write(reg, bytes.getRange(offset, 2));
    return result;
}

KhwTransfer KhwBaseI2cDeviceWordRegs::writeReg(uint8_t reg, uint16_t value)
{
    return writeRegs(reg, KuDataBuffer<unsigned short>(1, value));
}

KuDataBuffer<unsigned short> KhwBaseI2cDeviceWordRegs::readRegs(uint8_t firstReg, uint8_t count)
{
    KuDataBuffer<unsigned short> values(count, static_cast<unsigned short>(0));
    // Checked before the channel lookup, so a zero count returns an empty buffer even without a
    // channel.
    if (count == 0)
        return values;
    KhwBaseIoChannel& c = channel("KhwBaseI2cDeviceWordRegs::readRegs");
    KuDataBuffer<unsigned char> bytes(2u * count, static_cast<unsigned char>(0));
    KhwTransfer pending;
    // Each range writes through to bytes; the ranges stay alive until the reads are waited for.
    std::vector<KuDataBuffer<unsigned char>> ranges;
    // Reserved so push_back never reallocates: earlier reads hold references to their ranges,
    // which must not move before the wait.
    ranges.reserve(count);
    uint8_t reg = firstReg;
    for (uint32_t offset = 0; offset < 2u * count; offset += 2, ++reg) {
        ranges.push_back(bytes.getModifyingRange(offset, 2));
        pending += c.read(reg, ranges.back());
    }
    // Waits for all reads; a failure throws before any value is converted.
    pending.checkPending();
    const unsigned char* in = bytes.getConstPtr();
    unsigned short* out = values.getPtr();
    for (uint32_t i = 0; i < count; ++i)
        out[i] = static_cast<unsigned short>((in[2 * i] << 8) | in[2 * i + 1]);
    return values;
}
