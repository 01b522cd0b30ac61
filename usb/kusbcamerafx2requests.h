#pragma once
// The vendor requests of the firmware of the FX2 cameras without FPGA (bmRequestType 0xC0 for IN,
// 0x40 for OUT), beside those every FX2 device answers (kusbfx2vendorrequests.h). Multi-byte data
// are little-endian.

#include <cstdint>

struct KusbCameraFX2Requests
{
    // OUT wValue 0: reset the acquisition; wValue 2: the reset before a PLL re-lock and at close.
    // IN wValue 1, 1 byte: a reset that answers the retries it needed.
    // IN wValue 0 wIndex 1, 1 byte: status; bits 0 and 1 set while not ready, bit 2 set while the
    // sensor link's deserializer is locked.
    static constexpr uint8_t RESET = 0xC0;
    // OUT wValue read flags: low byte non-zero starts reading, 0 stops it.
    static constexpr uint8_t READ = 0xC1;
    // OUT wValue 0 {0xFE, 0xFE}: laser calibration mode on; wValue 1 {0x00, 0x00}: off.
    static constexpr uint8_t LASER_CALIBRATION = 0xC2;
    // IN wIndex 0, 2 bytes: byte 0 non-zero when an illumination module is present.
    // IN wIndex 3, 2 bytes: byte 0 non-zero when the status LED is switched off.
    // OUT wIndex 0: illumination intensity 0..65535; wIndex 1: lighting period in us;
    // wIndex 3: status LED off (1) or on (0).
    static constexpr uint8_t LIGHTING = 0xC3;
    // IN 1 byte: the board revision code.
    static constexpr uint8_t BOARD_REVISION = 0xC4;
    // OUT wValue bus: selects the bus of the I2C bus switch.
    static constexpr uint8_t I2C_BUS_SELECT = 0xC5;
    // OUT 10 bytes: the trigger configuration.
    static constexpr uint8_t TRIGGER_CONFIG = 0xC6;
    // OUT 14 bytes: the synchronized free-running configuration. IN 4 bytes: the trigger counters,
    // which reading resets.
    static constexpr uint8_t SYNC_CONFIG = 0xC7;
    // OUT wValue value bits 0-15, wIndex value bits 16-23 << 8 | selector (0 vsync, 1 trigger,
    // 2 scan mode): a timeout in device-clock ticks.
    static constexpr uint8_t TIMEOUT = 0xC8;
    // IN 1 byte: a sample of the GPIO inputs. OUT wValue 0x10, 1 byte: GPIO output bit 0x10.
    static constexpr uint8_t GPIO = 0xC9;
    // OUT wValue 0: software trigger; wValue 1: a trigger pulse.
    static constexpr uint8_t TRIGGER = 0xCA;
    // OUT 15 bytes: the strobe configuration.
    static constexpr uint8_t STROBE_CONFIG = 0xCB;
    // OUT wValue MHz | 0x0500: the FX2's clock.
    static constexpr uint8_t DEVICE_SPEED = 0xCC;
    // IN 1 byte: non-zero when the board's soft-strobe output is assembled.
    static constexpr uint8_t SOFT_STROBE = 0xCF;

    static constexpr uint16_t TIMEOUT_VSYNC = 0;
    static constexpr uint16_t TIMEOUT_TRIGGER = 1;
    static constexpr uint16_t TIMEOUT_SCAN_MODE = 2;

    // Bits of the read word beyond its low byte.
    static constexpr uint16_t READ_SIMULTANEOUS = 0x0100;
    static constexpr uint16_t READ_VSYNC_PACKETS = 0x0200;
    static constexpr uint16_t READ_VSYNC_PACKETS_EXTRA = 0x0400;
    static constexpr uint16_t READ_FLAG_0800 = 0x0800;
    static constexpr uint16_t READ_SOFT_TRIGGER = 0x1000;
    static constexpr uint16_t READ_EXTERNAL_TRIGGER = 0x2000;
    static constexpr uint16_t READ_SYNCHRONIZED = 0x4000;

    // The device status's function-error sub-codes that end image reading.
    static constexpr uint8_t FUNCTION_FIFO_OVERFLOW = 1;
    static constexpr uint8_t FUNCTION_VSYNC_TIMEOUT = 2;
    static constexpr uint8_t FUNCTION_FIELD_SYNC_LOST = 3;
    static constexpr uint8_t FUNCTION_TRIGGER_TIMEOUT = 4;
    static constexpr uint8_t FUNCTION_NOT_READY = 5;
    static constexpr uint8_t FUNCTION_NOT_READY_2 = 11;

    // Bytes of the packets.
    static constexpr uint32_t kTriggerPacketSize = 10;
    static constexpr uint32_t kStrobePacketSize = 15;
    static constexpr uint32_t kSyncPacketSize = 14;
};
