#pragma once
// KhwCamSensorEthernet: the driver in each sensor port of an Ethernet camera. The camera server owns
// the real sensor and publishes its settings itself; this stand-in only lets the grabber treat all
// cameras alike. No chip, no registers, no configuration record; its provider holds only the four
// Bayer-orientation values of the interface.

#include "hardware/khwcamsensorinterface.h"

class KhwCamSensorEthernet : public KhwCamSensorInterface
{
public:
    KhwCamSensorEthernet() = default;
    ~KhwCamSensorEthernet() override = default;

    khw::eCamSensor getSensorClass() override { return khw::CAM_SENSOR_CLASS_ETHERNET; }
    khw::eCamSensor getSensorType() override { return khw::CAM_SENSOR_ETHERNET; }
    // Nothing to write: an empty (finished) transfer.
    KhwTransfer reinit() override { return KhwTransfer(); }
    void setPixelClock(float) override {}
    // Always KxBase "KhwCamSensorEthernet does not support getrConfigObject!".
    KuSerializable& getrConfigObject() override;
    int getBitsPerPixel() override { return 0; }
    bool isSensorFlagA() override { return false; }
    bool isSensorFlagB() override { return false; }
    int getBayerPattern() override { return 0; }
};
