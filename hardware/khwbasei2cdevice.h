#pragma once
// KhwBaseI2cDevice: the base of every I2C chip driver. It owns the channel to its chip (none until
// connected, see KhwBaseI2cHost::connectI2cDevice) and names the chip's candidate bus addresses and
// the transport flags its channel needs.

#include "foundation/transfers/khwtransfer.h"
#include "foundation/memory/kudatabuffer.h"
#include "hardware/khwbaseiochannel.h"

#include <cstdint>
#include <vector>

class KhwBaseI2cDevice
{
public:
    KhwBaseI2cDevice() = default;
    KhwBaseI2cDevice(const KhwBaseI2cDevice&) = delete;
    KhwBaseI2cDevice& operator=(const KhwBaseI2cDevice&) = delete;
    // Releases the channel.
    virtual ~KhwBaseI2cDevice();

    // The chip's candidate 7-bit addresses, in the order in which they are tried.
    virtual std::vector<uint8_t> getI2cAddresses() const = 0;
    // Transport flags every channel to this chip needs.
    virtual uint8_t getI2cFlags() const = 0;
    // Releases the current channel, then keeps the new one.
    virtual void setChannel(KhwIoChannelPtr channel);
    virtual KhwBaseIoChannel* getChannel() const;
    virtual bool hasChannel() const;

    // One channel write of the single byte at subaddress reg. Requires a channel.
    KhwTransfer writeReg(uint8_t reg, uint8_t value);
    // One channel write of all of data at subaddress reg. Requires a channel.
    KhwTransfer writeRegBytes(uint8_t reg, KuDataBuffer<unsigned char> data);

protected:
    // The channel, or KxBase "<where> I2C device is not connected" when there is none.
    KhwBaseIoChannel& channel(const char* where) const;

private:
    KhwIoChannelPtr m_channel;
};
