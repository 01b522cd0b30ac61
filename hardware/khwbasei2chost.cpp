/*
 * Finds which of a device's candidate addresses answers on a port by routing the bus there and
 * probing each in order, then gives the device a channel to that address.
 */
#include "hardware/khwbasei2chost.h"

#include "foundation/transfers/khwsingletransferinfo.h"
#include "foundation/transfers/kxioerror.h"
#include "hardware/khwbasei2cdevice.h"

#include <vector>

KhwBaseI2cHost::~KhwBaseI2cHost() = default;

// A host with one bus needs no routing: an empty transfer.
KhwTransfer KhwBaseI2cHost::selectPort(uint32_t /*port*/, uint32_t /*mode*/)
{
    return KhwTransfer();
}

bool KhwBaseI2cHost::isI2cDevicePresent(KhwBaseI2cDevice& device, uint32_t port)
{
    // Released unwaited: the host queues it ahead of the probes.
    selectPort(port, 0);
    const uint8_t flags = device.getI2cFlags();
    // Stops at the first answering address; an empty candidate list gives false.
    for (uint8_t address : device.getI2cAddresses())
        if (probe(address, flags))
            return true;
    return false;
}

void KhwBaseI2cHost::connectI2cDevice(KhwBaseI2cDevice& device, uint32_t port, uint8_t extraFlags)
{
    const std::vector<uint8_t> candidates = device.getI2cAddresses();
    const uint8_t flags = device.getI2cFlags();
    uint8_t address = 0; // 0: none found
    // A single candidate is taken without selecting the port or probing.
    if (candidates.size() == 1) {
        address = candidates.front();
    } else if (!candidates.empty()) {
        selectPort(port, 0);
        for (uint8_t candidate : candidates) {
            if (probe(candidate, flags)) {
                address = candidate;
                break;
            }
        }
    }
    // Zero means no probe answered or the list was empty; the device's existing channel is left as
    // it was.
    if (address == 0)
        throw KxIoError("KhwBaseI2cHost::connectI2cDevice cannot detect I2C address", KhwSingleTransferInfo());
    // Flags combine: device flags 0x01 with extraFlags 0x04 give 0x05.
    device.setChannel(createChannel(address, static_cast<uint8_t>(flags | extraFlags), port));
}
