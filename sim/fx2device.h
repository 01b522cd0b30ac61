#pragma once
// Fx2Device: a simulated FX2 controller on the simulated USB bus, with the firmware requests that
// every FX2 device answers and its boot EEPROM on an I2C bus:
// - 0xB0 I2C: IN wValue 0 probes the address in wIndex (1 byte, non-zero when a chip answers);
//   otherwise wValue holds the 7-bit address and, in bits 15 down to 10, option bits 0 to 5,
//   decoded back into the transport flags the bus checks; wIndex is the register offset; at most
//   4096 bytes. The port is the one the bus selection request chose (0 before any).
// - 0xB1 status: 6 bytes {6, USB error count, code, sub-code, value (u16 LE)} from firmware 10.00
//   on, else 4 bytes {code, sub-code, value}; reading clears it.
// - 0xB3 uptime counter (u32 LE), unless switched off; 0xB4 chip revision (firmware 10.00 on).
// - 0xBF wValue 1 (full speed) or 2 (high speed): the device asks its re-plug handler to bring it
//   back at that speed (packets of 64 or 512 bytes).
// - the bus selection request of the camera family (0xC5 or 0xC1), when one is set.
// A request it does not know goes to onVendorRequest, which by default stalls and leaves the
// status {3, 1, request}; a refused I2C access leaves {3, 5, 0xB0}.
//
// The firmware is bcdDevice (0x1000 is 10.00). The boot EEPROM (an Eeprom24LC) answers at
// 0x51 (the 24LCxx driver's address select 1) and can be seeded with a boot image built by the
// memory file system: a made-up firmware, never a real one.
//
// Derived simulations (camera firmware, FPGA) add requests through onVendorRequest, serve the IN
// endpoints 0x82, 0x84, 0x86 with queueIn / setInSource, and take the bytes of the OUT endpoint
// 0x08 in onBulkOut (or with takeOut).
//
// Thread-safe: requests arrive on the bus's thread; the accessors lock the device.

#include "sim/eeprom24lc.h"
#include "sim/i2cbus.h"
#include "sim/usbdevice.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

class Fx2Device : public UsbDevice
{
public:
    struct tFx2Config
    {
        UsbDevice::tConfig usb;
        uint8_t chipRevision = 4;     // answered to 0xB4
        uint8_t busSelectRequest = 0; // the request that selects the I2C bus; 0: one bus
        bool uptimeSupported = true;
        uint32_t uptime = 0;
        uint8_t eepromAddress = 0x51;
        uint32_t eepromPort = 0;
        uint32_t eepromSize = 16384;
        uint32_t eepromPage = 64;
    };
    struct tStatus
    {
        uint8_t usbErrorCount = 0;
        uint8_t code = 0;
        uint8_t subCode = 0;
        uint16_t value = 0;
    };
    // Called on the bus's thread while the 0xBF request completes; it must leave the unplugging
    // to another moment (the request is still running).
    using ReplugHandler = std::function<void(platform::eUsbSpeed speed)>;

    // VID 0x7A3E, the product id and firmware given, strings "Zelbart", "Camera", "00042", class
    // 0xFF, bulk IN 0x82, 0x84, 0x86 and bulk OUT 0x08.
    static tFx2Config makeConfig(uint16_t productId, uint16_t bcdDevice);
    // A made-up 8051 program of that many bytes: a reset vector, code built from a small set of
    // instruction patterns with random operands, and a text table; it compresses as firmware does.
    static std::vector<uint8_t> madeUpFirmware(uint32_t length, uint32_t seed);
    // Further files of the memory file system by name (a name may not be "FW" or "SIZE").
    using tFiles = std::map<std::string, std::vector<uint8_t>>;

    // An EEPROM image of that size holding the firmware (loaded at 0x0000) in the memory file
    // system's "FW" file, with its "SIZE" file, the given files, and the boot header {0xC2,
    // vendor, product, device id, 0}.
    static std::vector<uint8_t> makeBootImage(const std::vector<uint8_t>& firmware, uint32_t eepromSize,
                                              uint16_t vendorId, uint16_t productId, uint16_t deviceId,
                                              const tFiles& files = {});
    // Why the host cannot read a boot EEPROM image as the camera's memory, as its memory file
    // system reads it at the start; empty when it can: an erased part, an intact file system, a
    // plain boot image that the host converts, a memory read around a break that still holds every
    // one of the camera's own files (ownFiles: those it was made with).
    static std::string unreadableBootImage(const std::vector<uint8_t>& image,
                                           const std::vector<std::string>& ownFiles = {});
    // What the host cannot read of a memory it reads in part (a memory file system whose chain of
    // files is broken, the files around the break read); empty for any other image.
    static std::string brokenBootImage(const std::vector<uint8_t>& image);
    // The stored configurations ("cfg<n>") that the host reads of the memory `from` written into
    // the memory file system of `into` where it holds none of that number, as they are; their names
    // in order. None where either cannot be read.
    static std::vector<std::string> takeConfigurations(const std::vector<uint8_t>& from, std::vector<uint8_t>& into);

    explicit Fx2Device(const tFx2Config& config);

    // The boot EEPROM gets makeBootImage of the firmware (and files) with the device's ids.
    void seedBootEeprom(const std::vector<uint8_t>& firmware, const tFiles& files = {});
    std::vector<uint8_t> getEepromImage() const;
    // Of the next writes to the boot EEPROM that cover that address, the first `passing` go
    // through and the following ones (that many) store the byte inverted.
    void corruptEepromWrite(uint32_t address, uint32_t writes = 1, uint32_t passing = 0);
    // The same, the writes refused, as a transient bus error does; the part keeps what it held.
    void refuseEepromWrite(uint32_t address, uint32_t writes = 1, uint32_t passing = 0);
    // Of the next reads of the boot EEPROM that cover that address, the first `passing` are
    // answered and the following ones (that many) refused, as a transient bus error does.
    void refuseEepromRead(uint32_t address, uint32_t reads = 1, uint32_t passing = 0);

    void setStatus(const tStatus& status);
    tStatus getStatus() const;
    void setUptime(uint32_t counter);
    void setUptimeSupported(bool supported);
    void setReplugHandler(ReplugHandler handler);
    uint32_t getI2cPort() const;

    // Every control request received, in order.
    std::vector<platform::UsbSetupPacket> getRequestLog() const;
    // Those of one request number.
    std::vector<platform::UsbSetupPacket> getRequests(uint8_t request) const;
    void clearRequestLog();

    // The bus and the EEPROM: attach chips before the host talks to them, inspect them between
    // requests.
    I2cBus& getI2cBus() { return m_bus; }
    Eeprom24LC& getBootEeprom() { return m_eeprom; }

    tResult control(const platform::UsbSetupPacket& setup, uint8_t* data, size_t length) override;
    tResult bulkOut(uint8_t endpointAddress, const uint8_t* data, size_t length, size_t transferred) override;

protected:
    // A vendor request the FX2 core does not know, called with the device's lock held (the lock
    // is recursive: the helpers below may be used). The default refuses it with sub-code 1.
    virtual tResult onVendorRequest(const platform::UsbSetupPacket& setup, uint8_t* data, size_t length);
    // Bytes arrived on an OUT endpoint; they wait in takeOut. Called without the device's lock,
    // so that it may queue IN data. Nothing by default.
    virtual void onBulkOut(uint8_t endpointAddress);

    // A stall that leaves the request-error status {3, subCode, request}; why: the words of a part
    // that said why it refused, carried with the stall.
    tResult refuse(uint8_t subCode, uint8_t request, std::string why = std::string());
    static tResult acknowledge(size_t bytes);
    // Firmware 10.00 or later (bcdDevice 0x1000 and up).
    bool hasLongStatus() const;
    const tFx2Config& getFx2Config() const { return m_fx2; }

    mutable std::recursive_mutex m_fx2Lock;

private:
    tResult i2cRequest(const platform::UsbSetupPacket& setup, uint8_t* data, size_t length);
    tResult statusRequest(uint8_t* data, size_t length);

    tFx2Config m_fx2;
    I2cBus m_bus;
    Eeprom24LC m_eeprom;
    uint32_t m_port = 0;
    tStatus m_status;
    // A fault of the EEPROM accesses that cover one address.
    struct tWriteFault
    {
        uint32_t address = 0;
        uint32_t passing = 0; // covering writes that go through first
        uint32_t pending = 0; // covering writes left to strike after them
        // True when this write (at the subaddress, that long) is struck; counts it.
        bool strikes(uint32_t subaddress, size_t length);
    };
    tWriteFault m_corrupt;
    tWriteFault m_refuse;
    tWriteFault m_refuseRead;
    ReplugHandler m_replug;
    std::vector<platform::UsbSetupPacket> m_requests;
};

} // namespace sim
