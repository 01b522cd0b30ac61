#pragma once
// CameraSpec: what a simulated FX2 camera without FPGA is: its USB identity (product id, firmware,
// serial number, speed), the answers of its firmware (board revision code, soft-strobe assembly,
// illumination module, status LED, reset retries, status bits, GPIO inputs), the files of its
// boot EEPROM ("feat", "lcal", ...), the chips on each bus of its I2C bus switch, and how it
// streams (bytes per pixel, frame period). preset() gives one per product from a table; tests
// change single fields.

#include "platform/usbstack/usbdevicemodel.h"
#include "sim/sensorscene.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class I2cChip;

// The MT9V022's (and MT9V024's) pixel array, whose default window is 752 x 480.
constexpr uint32_t kMT9V022ArrayWidth = 754;
constexpr uint32_t kMT9V022ArrayHeight = 482;

struct CameraSpec
{
    // One chip of the board.
    struct tChip
    {
        enum eKind : uint32_t {
            MT9V022,  // parameter: chip version (0x1313 MT9V022, 0x1324 MT9V024)
            MT9X001,  // parameter: chip version (0x1621 MT9T001, 0x8431 MT9M001)
            MT9V403,
            HV7131,
            HV7141,
            SAA7111A, // parameter: board version
            CY22393,
            MAX5380,  // at 0x30
            DAC5571,  // at 0x48
            LASERS,   // the scan mouse's two laser drivers, at 0x28 (LaserDriverModel)
            CUSTOM,   // made by `make`
            DAC6573,  // parameter: address pins (at 0x4C | pins & 3)
        };
        eKind kind = MT9V022;
        // The bus of the I2C bus switch; behind an FPGA's I2C switch: the branch (0 to 3).
        uint32_t port = 0;
        bool behindSwitch = false;
        uint32_t parameter = 0;
        // Silent to the probes before this one (1: answers at once).
        uint32_t answerAtProbe = 1;
        // CUSTOM: the chip and its address.
        uint8_t address = 0;
        std::function<std::unique_ptr<I2cChip>()> make;

        // The address of the kind (CUSTOM: `address`).
        uint8_t busAddress() const;
        // True for the image sensors and the video decoder.
        bool isSensor() const;
    };

    uint16_t productId = 0x0B12;
    uint16_t firmware = 0x1190; // bcdDevice: 0x1190 is revision 1190
    // The answer to the board-revision request; negative: the request is refused.
    int boardAnswer = 3;
    uint32_t serial = 1000;
    // The USB product string (empty: the FX2 core's "Camera").
    std::string productName;
    platform::eUsbSpeed speed = platform::eUsbSpeed::HIGH;
    // Files of the boot EEPROM's memory file system.
    std::map<std::string, std::vector<uint8_t>> files;
    // The bus switch's request (0: one bus) and the EEPROM's bus.
    uint8_t busSelectRequest = 0xC5;
    uint32_t eepromPort = 0;
    std::vector<tChip> chips;
    uint8_t softStrobeAnswer = 0;
    bool illumination = false;
    bool statusLedOff = false;
    uint8_t resetRetries = 0;
    // Status bits answered to the status request (bit 2: deserializer locked).
    uint8_t statusBits = 0x04;
    uint8_t gpioInputs = 0;
    // Pixel bytes of the sensor's output: 2 for the video decoder, else 1.
    uint32_t bytesPerPixel = 1;
    // Free-running frame period on the kernel clock; 0: a frame whenever a read asks for one.
    int64_t framePeriodNs = 0;
    // Free-running frames at the period the sensor's registers give (Fx2Camera::sensorFramePeriodNs)
    // instead, as the camera sends them; a frame that no read takes in time is late, not lost.
    bool pacedBySensor = false;
    // The sensor's pixel clock: the board's 12 MHz crystal, which the drivers run it at.
    double sensorClockHz = 12e6;
    // What the sensor sends: the byte pattern (cheap; the stream tests and benchmarks) or the
    // scene (sim/sensorscene.h) through the sensor's colour filter, exposure and gain.
    enum class eImage : uint32_t { BYTE_PATTERN, SCENE };
    eImage image = eImage::BYTE_PATTERN;
    eColorFilter colorFilter = eColorFilter::NONE;
    // The sensor's response per channel (red, green, blue): a colour cast for white balance.
    std::array<double, 3> channelResponse{1.0, 1.0, 1.0};

    // ---- cameras with FPGA
    // String descriptor 4 (empty: none): the FPGA part, on the cameras that name it there.
    std::string fpgaPart;
    uint32_t fpgaRamSize = 64u << 20;
    // The bus the FPGA's I2C switch hangs on (the branches' chips are found there).
    uint32_t switchPort = 1;
    // findChip's port of the chips behind the switch: kSwitchPorts + branch.
    static constexpr uint32_t kSwitchPorts = 0x100;

    // The camera of that product, with a board that the camera class accepts: firmware 11.90, the
    // board answer of a revision 3.0 board where the product has one, a "feat" file that claims
    // everything the product may have, the sensor on bus 1 (or the only bus), the clock
    // synthesiser and the DAC on their buses. An unknown product gets a board with the EEPROM and the
    // clock synthesiser only.
    static CameraSpec preset(uint16_t productId);
    // The products with a row in the preset table.
    static std::vector<uint16_t> presetProducts();
    // An FPGA camera of that product (0xFC12, 0xFC00, 0x00F2, 0xFB10; another product gets the
    // 0xFC12 board under its id), with the camera-memory files that describe its board and the
    // chips on its buses; firmware 10.90, board revision 3.1 where the product answers it.
    // fpgaDesignFiles names the ".bit" files its designs load from, with part and date.
    static CameraSpec fpgaPreset(uint16_t productId);
    static std::vector<uint16_t> fpgaPresetProducts();
    struct tDesignFile
    {
        std::string name;
        std::string part;
        std::string date;
    };
    // The files the product's designs are loaded from (every design the camera offers).
    static std::vector<tDesignFile> fpgaDesignFiles(uint16_t productId);

    // The sensor (or decoder) chip of the board; null when it has none.
    const tChip* sensorChip() const;
    // The firmware revision as the host counts it (0x1190 -> 1190).
    int firmwareRevision() const;
};

} // namespace sim
