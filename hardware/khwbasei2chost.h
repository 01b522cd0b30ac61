#pragma once
// KhwBaseI2cHost: the owner of an I2C bus (the USB controller, or the FPGA's switched sensor
// ports). It selects a bus port, probes an address and creates channels; connectI2cDevice finds a
// chip's address among its candidates and hands the device its channel. A host must outlive the
// devices connected through it.

#include "foundation/transfers/khwtransfer.h"
#include "hardware/khwbaseiochannel.h"

#include <cstdint>

class KhwBaseI2cDevice;

class KhwBaseI2cHost
{
public:
    KhwBaseI2cHost() = default;
    KhwBaseI2cHost(const KhwBaseI2cHost&) = delete;
    KhwBaseI2cHost& operator=(const KhwBaseI2cHost&) = delete;
    virtual ~KhwBaseI2cHost();

    // Routes the bus to port (mode is 0). The base has one bus: an empty transfer.
    virtual KhwTransfer selectPort(uint32_t port, uint32_t mode);
    // A chip answered at the 7-bit address.
    virtual bool probe(uint8_t address, uint8_t flags) = 0;
    // A new channel to the chip at address on port, owned by the caller.
    virtual KhwIoChannelPtr createChannel(uint8_t address, uint8_t flags, uint32_t port) = 0;

    // Selects the port, then probes the device's candidates in order until one answers.
    bool isI2cDevicePresent(KhwBaseI2cDevice& device, uint32_t port);
    // Gives the device a channel to the first candidate that answers (a single candidate is taken
    // without probing), with the device's flags OR extraFlags. No answer throws KxIoError
    // "KhwBaseI2cHost::connectI2cDevice cannot detect I2C address"; the device keeps its channel.
    void connectI2cDevice(KhwBaseI2cDevice& device, uint32_t port, uint8_t extraFlags);
};
