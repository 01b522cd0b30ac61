#pragma once
// The vendor requests of the FX2 firmware that every FX2 device answers (bmRequestType 0xC0 for
// IN, 0x40 for OUT). The camera families add their own requests from 0xC0 to 0xCF; the I2C bus
// selection is one of them (0xC5 on the FX2 cameras, 0xC1 on the FPGA cameras).

#include <cstdint>

struct KusbFx2VendorRequests
{
    // IN wValue 0, wIndex address, 1 byte: non-zero when a chip acknowledges the address.
    // IN/OUT wValue address | option bits, wIndex register offset, up to 4096 bytes: I2C transfer.
    static constexpr uint8_t I2C = 0xB0;
    // IN 6 bytes (firmware 10.00 and later) or 4 bytes: the device status; reading clears it.
    static constexpr uint8_t STATUS = 0xB1;
    // IN 4 bytes: the uptime counter (not every firmware has it).
    static constexpr uint8_t UPTIME = 0xB3;
    // IN 1 byte: the FX2 chip revision (firmware 10.00 and later).
    static constexpr uint8_t CHIP_REVISION = 0xB4;
    // OUT wValue 1 full speed, 2 high speed: the device comes back at that speed.
    static constexpr uint8_t SPEED = 0xBF;
    // OUT wValue FPGA command 0 to 4 (with the 4-byte bit-stream length for command 0).
    static constexpr uint8_t FPGA_COMMAND = 0xCE;
    // IN 1 byte: the FPGA status.
    static constexpr uint8_t FPGA_STATUS = 0xCF;

    // The largest I2C transfer of one request.
    static constexpr uint32_t kMaxI2cTransfer = 4096;
    // Firmware revisions (major * 100 + minor) from which the status has 6 bytes and 0xB4 exists.
    static constexpr int kLongStatusRevision = 1000;

    // Status codes (byte 2 of the 6-byte record) and the sub-codes of a request error.
    static constexpr uint8_t STATUS_OK = 0;
    static constexpr uint8_t STATUS_WATCHDOG_RESET = 2;
    static constexpr uint8_t STATUS_REQUEST_ERROR = 3;
    static constexpr uint8_t STATUS_FUNCTION_ERROR = 16;
    static constexpr uint8_t REQUEST_INVALID = 1;
    static constexpr uint8_t REQUEST_INVALID_PARAMETER = 2;
    static constexpr uint8_t REQUEST_INVALID_DIRECTION = 3;
    static constexpr uint8_t REQUEST_UNEXPECTED = 4;
    static constexpr uint8_t REQUEST_FAILED = 5;
};
