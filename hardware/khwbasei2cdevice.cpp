/*
 * Holds the device's owned channel and sends single-byte or multi-byte register writes through it,
 * throwing when no channel has been set.
 */
#include "hardware/khwbasei2cdevice.h"

#include "foundation/core/kxbase.h"

#include <string>
#include <utility>

KhwBaseI2cDevice::~KhwBaseI2cDevice() = default;

void KhwBaseI2cDevice::setChannel(KhwIoChannelPtr channel)
{
    // Releases the old channel before taking the new one, so both never exist at once.
    m_channel.reset();
    m_channel = std::move(channel);
}

KhwBaseIoChannel* KhwBaseI2cDevice::getChannel() const
{
    return m_channel.get();
}

bool KhwBaseI2cDevice::hasChannel() const
{
    return m_channel != nullptr;
}

KhwBaseIoChannel& KhwBaseI2cDevice::channel(const char* where) const
{
    KhwBaseIoChannel* c = getChannel();
    // Both writes go through here, so an unconnected device fails with the caller's name instead
    // of dereferencing null.
    if (!c)
        throw KxBase(std::string(where) + " I2C device is not connected");
    return *c;
}

KhwTransfer KhwBaseI2cDevice::writeReg(uint8_t reg, uint8_t value)
{
    // A one-byte buffer holding value.
    return channel("KhwBaseI2cDevice::writeReg").write(reg, KuDataBuffer<unsigned char>(1, value));
}

KhwTransfer KhwBaseI2cDevice::writeRegBytes(uint8_t reg, KuDataBuffer<unsigned char> data)
{
    return channel("KhwBaseI2cDevice::writeRegBytes").write(reg, data);
}
