#pragma once
// The driver of the sensor (or video decoder) behind one sensor port of a camera. The camera
// initialises the chip, tells it the pixel clock, switches it for reading and stores and loads its
// configuration record through it; the grabber reads its class, type, data width, Bayer code and
// capability flag; the settings windows reach its settings because the driver is itself a property
// provider. A driver reports changes of its timing and of its output format through the two
// callback sources; their sinks' transfers join the transfer of the driver's own operation.
//
// The interface owns the four orientation values of PROPID_CAM_BAYER_PATTERN_ORIENTATION_E and adds
// them to its provider when it is built, so every driver offers them as the allowed values of its
// orientation property (which the image-sensor drivers create themselves). It holds no other
// state; only drivers are instantiated, by the sensor factory of the grab interface.
//
// Drivers written against other names for these slots: reset(stage) is setReadoutActive (a driver
// may keep its own reset and call it with active ? 1 : 0), getAdaptedPixelClock is
// getAutoPixelClock, getTraitA / getTraitB are isSensorFlagA / isSensorFlagB, getCamSensorName is
// khw::eCamSensorToString.
//
// No lock: a driver is used by the thread that owns its camera; callbacks run on the firing thread.

#include "foundation/transfers/khwtransfer.h"
#include "foundation/core/kucallback.h"
#include "foundation/properties/kupropertyenumval.h"
#include "foundation/properties/kupropertyprovider.h"
#include "foundation/records/kuserializable.h"
#include "hardware/khwcamsensor.h"
#include "hardware/khwcamsensorformatchanged.h"
#include "hardware/khwcamsensortimingchanged.h"

class KhwCamSensorInterface : public KuPropertyProvider,
                              public KuCallbackSource<KhwCamSensorTimingChanged>,
                              public KuCallbackSource<KhwCamSensorFormatChanged>
{
public:
    using tTimingChangedSource = KuCallbackSource<KhwCamSensorTimingChanged>;
    using tFormatChangedSource = KuCallbackSource<KhwCamSensorFormatChanged>;

    KhwCamSensorInterface(const KhwCamSensorInterface&) = delete;
    KhwCamSensorInterface& operator=(const KhwCamSensorInterface&) = delete;
    // The four orientation values go first (RGGB first), then the two sources, then the provider.
    ~KhwCamSensorInterface() override;

    // The provider's operations and its two hooks (onPropertySet: the driver adds its register
    // writes to the write's result; onPropertyGet) come from KuPropertyProvider, empty there.

    // The class code of the driver; constant per driver.
    virtual khw::eCamSensor getSensorClass() = 0;
    // The type code: fixed per driver or decided when the chip was identified.
    virtual khw::eCamSensor getSensorType() = 0;
    // Initialises the chip completely and applies the whole current configuration; the register
    // writes for the camera to execute.
    virtual KhwTransfer reinit() = 0;
    // The writes that put the chip into reading (true, right before image reading starts) or out of
    // it (false). Empty here: a driver with nothing to do keeps this.
    virtual KhwTransfer setReadoutActive(bool active);
    // The pixel clock in MHz that the camera's clock generator now delivers.
    virtual void setPixelClock(float megahertz) = 0;
    // The pixel clock in MHz that automatic pixel-clock adaption should set: clocks per frame over
    // the exposure time, limited to the driver's range. 0.0 here: no automatic adaption.
    virtual float getAutoPixelClock();
    // The driver's configuration record; a driver without one throws KxBase.
    virtual KuSerializable& getrConfigObject() = 0;
    // Width of one pixel of the sensor's output data, in bits.
    virtual int getBitsPerPixel() = 0;
    // Two fixed capability flags; the FPGA camera's grabber copies flag B into bit 0 of the sensor
    // control word.
    virtual bool isSensorFlagA() = 0;
    virtual bool isSensorFlagB() = 0;
    // Two-bit start code (0 to 3) of the sensor's colour filter pattern.
    virtual int getBayerPattern() = 0;

protected:
    // Builds the provider and the two sources, then the four orientation values (BGGR, GRBG, GBRG,
    // RGGB), and adds them to the provider in that order.
    KhwCamSensorInterface();

    // Calls every sink of the timing (format) source in connection order and appends their
    // transfers, in that order, to `transfer`, which holds the driver's own writes. While the source
    // is blocked nothing is called (the source remembers the emission). A throwing sink ends the
    // emission: `transfer` is left as it was and the exception reaches the caller.
    void callTimingChangedCallbacks(KhwTransfer& transfer);
    void callFormatChangedCallbacks(KhwTransfer& transfer);

private:
    KuPropertyEnumval<PROPID_CAM_BAYER_PATTERN_ORIENTATION_BGGR> m_bayerBggr;
    KuPropertyEnumval<PROPID_CAM_BAYER_PATTERN_ORIENTATION_GRBG> m_bayerGrbg;
    KuPropertyEnumval<PROPID_CAM_BAYER_PATTERN_ORIENTATION_GBRG> m_bayerGbrg;
    KuPropertyEnumval<PROPID_CAM_BAYER_PATTERN_ORIENTATION_RGGB> m_bayerRggb;
};
