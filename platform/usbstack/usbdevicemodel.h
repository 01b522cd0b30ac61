#pragma once
// A device on the simulated USB bus, as the host sees it: descriptors, a control endpoint that
// answers a setup packet with an acknowledge (and bytes), a stall or no answer, and bulk endpoints
// that move bytes in packets of the maximum packet size and can be halted. sim/ implements it; the
// USB stack (UsbBus) drives it. Calls come from the stack's threads, one at a time per device.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

enum class eUsbSpeed { FULL, HIGH };

struct UsbSetupPacket
{
    uint8_t bmRequestType = 0; // bit 7 = IN
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
};

class UsbDeviceModel
{
public:
    enum class eHandshake {
        ACK,   // done: `bytes` moved
        STALL, // refused; a stalled bulk endpoint is halted until cleared
        NAK    // nothing (more) now: the transfer waits for the endpoint's readiness
    };
    struct tResult
    {
        tResult(eHandshake h = eHandshake::ACK, size_t n = 0, bool ended = false, bool over = false)
            : handshake(h), bytes(n), complete(ended), overrun(over)
        {
        }

        eHandshake handshake = eHandshake::ACK;
        size_t bytes = 0;      // moved by this call
        bool complete = false; // bulk: the transfer ended (short packet or buffer full)
        bool overrun = false;  // bulk IN: the device sent a packet larger than the room left
        // STALL: why, in words for the user, where the device says so (a simulated camera whose
        // memory cannot be kept); the request's failure carries it up. Empty otherwise.
        std::string refusal;
    };

    // Told when a NAKed endpoint (0 = control) can make progress again, or when the device's
    // connection changes.
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void endpointReady(uint8_t endpointAddress) = 0;
    };

    virtual ~UsbDeviceModel() = default;

    virtual eUsbSpeed speed() const = 0;
    virtual std::vector<uint8_t> deviceDescriptor() const = 0;
    // Empty when the device has no such configuration or string.
    virtual std::vector<uint8_t> configurationDescriptor(uint8_t index) const = 0;
    virtual std::vector<uint8_t> stringDescriptor(uint8_t index, uint16_t languageId) const = 0;
    // SET_CONFIGURATION (0 = unconfigured); false = stall.
    virtual bool setConfiguration(uint8_t value) = 0;

    // A non-standard control request with its data stage: IN fills `data` (up to `length` bytes),
    // OUT reads `length` bytes from it. NAK means the device does not answer.
    virtual tResult control(const UsbSetupPacket& setup, uint8_t* data, size_t length) = 0;

    // Continues a bulk (or interrupt, or isochronous) transfer on an endpoint: IN writes into
    // `data`, OUT reads from it, at most `length` bytes; `transferred` bytes went earlier in the
    // same transfer.
    virtual tResult bulkIn(uint8_t endpointAddress, uint8_t* data, size_t length, size_t transferred) = 0;
    virtual tResult bulkOut(uint8_t endpointAddress, const uint8_t* data, size_t length,
                            size_t transferred) = 0;

    virtual bool isHalted(uint8_t endpointAddress) const = 0;
    // CLEAR_FEATURE(ENDPOINT_HALT): the endpoint answers again.
    virtual void clearHalt(uint8_t endpointAddress) = 0;
    // A port reset: back to the unconfigured state.
    virtual void portReset() = 0;

    virtual void setListener(Listener* listener) = 0;
};

} // namespace platform
