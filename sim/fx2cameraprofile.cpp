#include "sim/fx2cameraprofile.h"

namespace sim {

namespace {

using K = CameraSpec::tChip::eKind;

// One product's simulated board. The bus layout follows the camera's wiring for the board
// answer given: no switch (everything on the one bus), or the sensor on bus 1, the EEPROM on bus
// 0 and the clock synthesiser (with the sensor's VrstLow DAC) on clockBus.
struct tPresetRow
{
    uint16_t productId;
    K sensor;
    uint32_t sensorParameter;
    int boardAnswer;
    bool switched;
    uint32_t clockBus;
    // The MT9V403 boards carry a MAX5380 for the sensor's VrstLow.
    bool vrstLowDac;
    // Bus of the trigger-polarity DAC, -1 for none.
    int polarityDacBus;
    uint16_t firmware;
    uint8_t features;
};

// "feat" bits, least significant first: soft trigger, external trigger, strobe, strobe
// illumination, synchronized free-running, external sensor, binning.
constexpr uint8_t kAllButExternalSensor = 0x5F;

// 0x0B92 and 0x0C92 have their trigger-polarity DAC (0x48) on the sensor's bus, at the MT9V022's
// address: the preset leaves it out and keeps the firmware below the revision that writes the
// trigger packet on every timing change, and "feat" without the external trigger.
constexpr tPresetRow kPresets[] = {
    {0x00C3, K::HV7131, 0, 4, false, 0, false, -1, 0x1190, kAllButExternalSensor},
    {0x00C4, K::HV7131, 0, 4, true, 2, false, -1, 0x1190, kAllButExternalSensor},
    {0x00C5, K::HV7131, 0, 4, true, 2, false, -1, 0x1190, kAllButExternalSensor},
    {0x00C6, K::MT9V403, 0, 3, true, 2, true, -1, 0x1190, kAllButExternalSensor},
    {0x00C7, K::MT9V403, 0, 3, true, 2, true, -1, 0x1190, kAllButExternalSensor},
    {0x00C8, K::MT9X001, 0x1621, 3, true, 2, false, -1, 0x1190, kAllButExternalSensor},
    {0x00CC, K::SAA7111A, 1, 3, true, 2, false, -1, 0x1190, kAllButExternalSensor},
    {0x0B03, K::MT9V022, 0x1313, 4, false, 0, false, -1, 0x1190, kAllButExternalSensor},
    {0x0C03, K::MT9V022, 0x1313, 4, false, 0, false, -1, 0x1190, kAllButExternalSensor},
    {0x0B09, K::MT9X001, 0x8431, 3, true, 2, false, -1, 0x1190, kAllButExternalSensor},
    {0x0B12, K::MT9V022, 0x1313, 3, true, 2, false, -1, 0x1190, kAllButExternalSensor},
    {0x0C12, K::MT9V022, 0x1313, 3, true, 2, false, -1, 0x1190, kAllButExternalSensor},
    {0x0B84, K::HV7131, 0, 5, true, 1, false, -1, 0x1190, kAllButExternalSensor},
    {0x0C84, K::HV7131, 0, 5, true, 1, false, -1, 0x1190, kAllButExternalSensor},
    {0x0B89, K::MT9X001, 0x8431, 5, true, 0, false, 0, 0x1190, kAllButExternalSensor},
    {0x0C88, K::MT9X001, 0x1621, 5, true, 0, false, 0, 0x1190, kAllButExternalSensor},
    {0x0B92, K::MT9V022, 0x1313, 5, true, 1, false, -1, 0x1170, 0x5D},
    {0x0C92, K::MT9V022, 0x1313, 5, true, 1, false, -1, 0x1170, 0x5D},
    {0x0CC1, K::SAA7111A, 1, 0, true, 0, false, -1, 0x1190, kAllButExternalSensor},
    {0x0CC2, K::SAA7111A, 1, -1, true, 1, false, -1, 0x1190, kAllButExternalSensor},
    {0xC001, K::MT9V022, 0x1324, 0, true, 1, false, -1, 0x1190, kAllButExternalSensor},
};

int bcdToInt(uint16_t bcd)
{
    return (bcd >> 12 & 0xF) * 1000 + (bcd >> 8 & 0xF) * 100 + (bcd >> 4 & 0xF) * 10 + (bcd & 0xF);
}

} // namespace

uint8_t CameraSpec::tChip::busAddress() const
{
    switch (kind) {
    case MT9V022:
        return 0x48;
    case MT9X001:
        return 0x5D;
    case MT9V403:
        return 0x5C;
    case HV7131:
    case HV7141:
        return 0x11;
    case SAA7111A:
        return 0x24;
    case CY22393:
        return 0x69;
    case MAX5380:
        return 0x30;
    case DAC5571:
        return 0x48;
    case LASERS:
        return 0x28;
    case DAC6573:
        return uint8_t(0x4C | (parameter & 3));
    case CUSTOM:
        break;
    }
    return address;
}

bool CameraSpec::tChip::isSensor() const
{
    switch (kind) {
    case MT9V022:
    case MT9X001:
    case MT9V403:
    case HV7131:
    case HV7141:
    case SAA7111A:
        return true;
    default:
        return false;
    }
}

const CameraSpec::tChip* CameraSpec::sensorChip() const
{
    for (const tChip& chip : chips)
        if (chip.isSensor())
            return &chip;
    return nullptr;
}

int CameraSpec::firmwareRevision() const
{
    return bcdToInt(firmware);
}

std::vector<uint16_t> CameraSpec::presetProducts()
{
    std::vector<uint16_t> products;
    for (const tPresetRow& row : kPresets)
        products.push_back(row.productId);
    return products;
}

CameraSpec CameraSpec::preset(uint16_t productId)
{
    CameraSpec spec;
    spec.productId = productId;
    spec.boardAnswer = -1;
    const tPresetRow* row = nullptr;
    for (const tPresetRow& r : kPresets)
        if (r.productId == productId)
            row = &r;
    if (!row) {
        // no sensor; the clock synthesiser that every board carries
        tChip clock;
        clock.kind = K::CY22393;
        spec.chips.push_back(clock);
        return spec;
    }

    spec.firmware = row->firmware;
    spec.boardAnswer = row->boardAnswer;
    spec.files["feat"] = {row->features};
    spec.softStrobeAnswer = 1;
    spec.bytesPerPixel = row->sensor == K::SAA7111A ? 2 : 1;
    const uint32_t sensorBus = row->switched ? 1 : 0;
    const uint32_t clockBus = row->switched ? row->clockBus : 0;
    spec.eepromPort = 0;
    tChip sensor;
    sensor.kind = row->sensor;
    sensor.port = sensorBus;
    sensor.parameter = row->sensorParameter;
    spec.chips.push_back(sensor);
    tChip clock;
    clock.kind = K::CY22393;
    clock.port = clockBus;
    spec.chips.push_back(clock);
    if (row->vrstLowDac) {
        tChip dac;
        dac.kind = K::MAX5380;
        dac.port = clockBus;
        spec.chips.push_back(dac);
    }
    if (productId == 0xC001) {
        tChip lasers;
        lasers.kind = K::LASERS;
        lasers.port = sensorBus;
        spec.chips.push_back(lasers);
    }
    if (row->polarityDacBus >= 0) {
        tChip dac;
        dac.kind = K::DAC5571;
        dac.port = uint32_t(row->polarityDacBus);
        spec.chips.push_back(dac);
    }
    return spec;
}

} // namespace sim
