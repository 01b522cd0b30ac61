#pragma once
// KusbCameraFX2Model: what the FX2 cameras without FPGA are, one row per USB product id: camera
// kind, how the board revision is found, the sensor class, the wiring of the I2C buses, the clock
// output of the sensor, and the firmware and board revisions from which each hardware feature
// exists. KusbCameraFX2 decides everything it knows of a product from its row; a product without
// a row gets the row of an unknown product (kind 0, no sensor).

#include <array>
#include <cstdint>

struct KusbCameraFX2Model
{
    static constexpr uint16_t kNoRevision = 9999;
    static constexpr int kNever = 1 << 30;
    static constexpr uint16_t kNoBus = 0xFFFF;

    // Serial numbers first..last (but the two exceptions) have the board revision.
    struct tSerialRange
    {
        uint32_t first = 0;
        uint32_t last = 0;
        std::array<uint32_t, 2> except{};
        uint16_t revision = 0; // 0: no range
        bool holds(uint32_t serial) const
        {
            return revision != 0 && serial >= first && serial <= last && serial != except[0] && serial != except[1];
        }
    };
    // The I2C bus switch: bus count (0: no switching) and the buses of the boot EEPROM and of the
    // DAC and clock synthesiser.
    struct tWiring
    {
        uint16_t busCount = 0;
        uint16_t memoryBus = 0;
        uint16_t dacBus = 0;
    };
    // A feature that exists from a firmware and board revision on (on: it exists at all).
    struct tRule
    {
        bool on = false;
        int minFirmware = 0;
        int minRevision = 0;
        bool holds(int firmware, int revision) const
        {
            return on && firmware >= minFirmware && revision >= minRevision;
        }
    };
    // A capability that needs the hardware and, on some boards, a serial number below 100000.
    enum eCapability : uint8_t { CAP_NEVER, CAP_ALWAYS, CAP_SERIAL_BELOW_100000 };
    // How the camera learns whether an illumination module is present.
    enum eIllumination : uint8_t { ILLUM_NONE, ILLUM_ASK, ILLUM_ASSUMED_BELOW_101_ELSE_ASK };

    uint16_t productId = 0;
    uint32_t kind = 0;

    // Board revision: a serial range decides; else the board's answer (request 0xC4) from
    // askFromFirmware on, mapped by answers (0: not listed); else notAsked.
    std::array<tSerialRange, 2> serials{};
    int askFromFirmware = kNever;
    uint16_t notAsked = kNoRevision;
    std::array<uint16_t, 6> answers{};

    uint32_t sensorClass = 0;
    bool monochrome = false;
    // The wiring of boards below revision 300, and from 300 on (when the firmware is at least
    // highWiringFirmware; below it no switching, which is logged).
    tWiring lowWiring{};
    tWiring highWiring{};
    int highWiringFirmware = 0;
    uint32_t clockOutput = 0;

    tRule freerunSimultaneous{};
    tRule vsyncPackets{};
    tRule externalTriggerHardware{};
    eCapability externalTriggerCapability = CAP_NEVER;
    tRule softTriggerHardware{};
    tRule strobeHardware{};
    eCapability strobeSupported = CAP_NEVER;
    tRule vsyncTimeout{};
    tRule variableSpeed{};
    tRule statusLedInBootEeprom{};
    tRule synchronizedFreerunHardware{};
    bool binningHardware = false;
    bool binningCapability = false;

    eIllumination illumination = ILLUM_NONE;
    // The DAC that sets the trigger input's polarity: from that board revision, on that bus.
    int triggerPolarityDacRevision = 0;
    uint16_t triggerPolarityDacBus = kNoBus;

    // The board revision of a serial number, firmware and (when asked) board answer; asked tells
    // whether the answer is needed.
    bool asksBoard(uint32_t serial, int firmware) const;
    uint16_t boardRevision(uint32_t serial, int firmware, int answer) const;
    // The wiring of a board revision with that firmware.
    const tWiring& wiring(int revision, int firmware) const;
    static bool capability(eCapability rule, uint32_t serial);

    // The row of the product; the row of an unknown product when there is none.
    static const KusbCameraFX2Model& find(uint16_t productId);
    // Every row but the unknown product's.
    static const KusbCameraFX2Model* begin();
    static const KusbCameraFX2Model* end();
};
