// KusbFpgaCameraFX2: settings into the hardware: the trigger and strobe words, the pixel clock, the
// vertical-sync timeout, the property-set hook and the sensors' timing and format notifications.
// Every time value goes through KusbFpgaCameraFX2Encodings.
#include "usb/kusbfpgacamerafx2.h"

#include "foundation/log/kulogstream.h"
#include "foundation/properties/kupropertyattrib.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/khwpropaccess.h"
#include "usb/kusbfpgacamerafx2encodings.h"
#include "usb/kusbwin32.h"

#include <cmath>

using Enc = KusbFpgaCameraFX2Encodings;
using namespace khwprop;

namespace {

constexpr uint32_t kDebugChannel = 1329;
// Vendor request that onPropertySet uses for the status LED, sent with kStatusLedIndex as index
// and value 1 for off.
constexpr uint8_t kLightingRequest = 0xC3;
constexpr uint16_t kStatusLedIndex = 3;

// A null word is ignored, so controlWord results can be passed unchecked. Example: word 0x0005
// with bits 0x0002 on gives 0x0007, and 0x0007 with them off gives 0x0005.
void setBits(uint16_t* word, uint16_t bits, bool on)
{
    if (word)
        *word = on ? uint16_t(*word | bits) : uint16_t(*word & ~bits);
}

// Only the two level polarities count; edge polarities return false.
bool isLevelPolarity(unsigned long polarity)
{
    return polarity == PROPID_CAM_TRIGGER_POLARITY_POS_LEVEL || polarity == PROPID_CAM_TRIGGER_POLARITY_NEG_LEVEL;
}

} // namespace

// Reads a float from the first found port's sensor. Returns missing when there is no such port or
// sensor, or when the property is invalid; callers pass 0 or 1 as missing.
float KusbFpgaCameraFX2::firstFoundFloat(uint32_t id, float missing) const
{
    if (m_firstFoundPort < 0 || size_t(m_firstFoundPort) >= m_ports.size() || !m_ports[m_firstFoundPort].sensor)
        return missing;
    const KuPropertyReference property = m_ports[m_firstFoundPort].sensor->getPropertyReference(id);
    return property.isValid() ? property.get<float>() : missing;
}

// Makes the same checks as firstFoundFloat, so a missing property can be told apart from one whose
// value equals the fallback.
bool KusbFpgaCameraFX2::firstFoundHas(uint32_t id) const
{
    return m_firstFoundPort >= 0 && size_t(m_firstFoundPort) < m_ports.size() && m_ports[m_firstFoundPort].sensor &&
           m_ports[m_firstFoundPort].sensor->getPropertyReference(id).isValid();
}

// ---- trigger and strobe

KhwTransfer KusbFpgaCameraFX2::applyTriggerConfig()
{
    return updateTriggerParams();
}

KhwTransfer KusbFpgaCameraFX2::applyStrobeConfig()
{
    return updateStrobeParams();
}

// Writes the trigger block in three register writes. The first adds 0x40 to the current byte 1.
// The second writes the new mode with 0x40, the delay ticks and the timeout word. The last writes
// the same mode with 0x40 cleared. All three transfers are collected in result in that order.
KhwTransfer KusbFpgaCameraFX2::updateTriggerParams()
{
    kuLogD.channel(kDebugChannel) << "KusbFpgaCameraFX2::updateTriggerParams()" << KuLogStream::endLine;
    uint16_t* block = triggerStrobeBlock();
    // Without a trigger/strobe block nothing is written and an empty transfer is returned.
    if (!block)
        return KhwTransfer();
    KhwTransfer result;
    setBlockByte(block, 1, uint8_t(blockByte(block, 1) | 0x40));
    result += writeDesignRegisters();

    const KhwCamConfigObjects::TriggerConfig& trigger = getrTriggerConfig(KhwCamConfigs::CURRENT);
    const unsigned long polarity = raw(trigger.polarity);
    // Mode byte: 0x01 soft, 0x02 external, 0x10 free-run sequential or internal, and 0x80 when
    // port 0 is HV71X1, MT9V403 or MT9V022, plus polarity times 4. Example: external only,
    // polarity value 1, MT9V022 at port 0 gives 0x02|0x80|0x04 = 0x86.
    uint8_t mode = 0;
    if (m_softTriggerActive)
        mode |= 0x01;
    if (m_externalTriggerActive)
        mode |= 0x02;
    if (m_freeRunSequentialActive)
        mode |= 0x10;
    if (m_internalTriggerActive) {
        mode |= 0x10;
        setBlockByte(block, 0, uint8_t(blockByte(block, 0) | 0x80));
    }
    if (isPort0Class(khw::CAM_SENSOR_CLASS_HV71X1) || isPort0Class(khw::CAM_SENSOR_CLASS_MT9V403) ||
        isPort0Class(khw::CAM_SENSOR_CLASS_MT9V022))
        mode |= 0x80;
    mode |= uint8_t(polarity * 4);

    // Delay in ms. On 0xFC00, internal or level external triggering uses the internal rate's
    // period (rate 50 gives 20 ms), and edge external uses the configured delay. Elsewhere,
    // free-run sequential or level external uses the sensor's snapshot insertion delay (0 if
    // absent), and edge external uses the configured delay.
    double delay = 0.0;
    const bool levelExternal = m_externalTriggerActive && isLevelPolarity(polarity);
    if (getDeviceKey().getProductId() == 0xFC00) {
        if (m_internalTriggerActive || levelExternal)
            delay = 1000.0 / double(raw(trigger.internalRate));
        else if (m_externalTriggerActive)
            delay = double(raw(trigger.delay));
        // Byte 0 gets 0x40 only when this camera is not the multi-camera master.
        if (!m_multiCameraMaster)
            setBlockByte(block, 0, uint8_t(blockByte(block, 0) | 0x40));
    } else if (m_freeRunSequentialActive || levelExternal) {
        delay = double(firstFoundFloat(uint32_t(PROPID_CAM_SNAPSHOT_INSERTION_DELAY_F), 0.0f));
    } else if (m_externalTriggerActive) {
        delay = double(raw(trigger.delay));
    }

    const double f = double(m_fpga.getFpgaClockMHz());
    // Converted to ticks of the current FPGA clock. The timeout word covers the trigger timeout
    // plus this delay; for example, 1000 ms with a 20 ms delay encodes 1020 ms.
    block[3] = Enc::ticks(delay, f);
    setBlockByte(block, 1, uint8_t(mode | 0x40));
    block[4] = Enc::triggerTimeoutWord(double(triggerTimeoutMs()) + delay, f);
    result += writeDesignRegisters();
    setBlockByte(block, 1, uint8_t(mode & ~0x40));
    result += writeDesignRegisters();
    return result;
}

// First pulses the strobe reset: byte 0 is set to 0x10 alone and that write is checked at once.
// Then the delay, width and mode are built and each port's strobe frame offset is set, all going
// out in one final write.
KhwTransfer KusbFpgaCameraFX2::updateStrobeParams()
{
    uint16_t* block = triggerStrobeBlock();
    if (!block)
        return KhwTransfer();
    KhwTransfer result;
    setBlockByte(block, 0, 0x10);
    const KhwTransfer strobeReset = writeDesignRegisters();
    strobeReset.checkPending();
    result += strobeReset;
    setBlockByte(block, 0, uint8_t(blockByte(block, 0) & ~0x10));

    const KhwCamConfigObjects::StrobeConfig& strobe = getrStrobeConfig(KhwCamConfigs::CURRENT);
    const unsigned long polarity = raw(strobe.polarity);
    uint32_t frameOffset = 0;
    // A disabled strobe only zeroes byte 0; the delay and width words keep their old values.
    if (polarity == PROPID_CAM_STROBE_POLARITY_DISABLED) {
        setBlockByte(block, 0, 0);
    } else {
        const KuPropertyReference rate = port0Property(uint32_t(PROPID_CAM_FRAMERATE_F));
        // Frame period in ms from port 0's frame rate, or 0 when port 0 lacks that property; for
        // example, 25 fps gives 40 ms.
        const double period = rate.isValid() ? 1000.0 / double(rate.get<float>()) : 0.0;
        Enc::tStrobePhase phase;
        phase.delayMs = double(raw(strobe.delay));
        // Only without an active trigger is the delay phased against the frame. The lateness is
        // exposure-to-vsync plus trigger-to-exposure time. strobePhase returns the delay to
        // program and a frame offset, and flags when it clamped at kMaxStrobeFrameOffset frames.
        if (!anyTriggerActive()) {
            const double late = double(firstFoundFloat(uint32_t(PROPID_CAM_EXP2VS_TIME_F), 0.0f)) +
                                double(firstFoundFloat(uint32_t(PROPID_CAM_TRG2EXP_TIME_F), 0.0f));
            phase = Enc::strobePhase(phase.delayMs, late, period);
            if (phase.clamped)
                kuLogW.printf("KusbFpgaCameraFX2::updateStrobeParams strobe phase goes back more than %u frames",
                              unsigned(Enc::kMaxStrobeFrameOffset));
            frameOffset = phase.frameOffset;
        }
        const double f = double(m_fpga.getFpgaClockMHz());
        block[1] = Enc::ticks(phase.delayMs, f);
        block[2] = Enc::ticks(double(raw(strobe.width)), f);
        // Mode 1 for positive polarity and 2 for any other enabled polarity, plus 0x04 when
        // illumination is both requested and supported.
        uint8_t mode = polarity == PROPID_CAM_STROBE_POLARITY_POS ? 1 : 2;
        if (raw(strobe.illumination) && m_strobeIlluminationSupported)
            mode |= 0x04;
        setBlockByte(block, 0, mode);
    }
    // Every port's word 0 takes the offset, which stays 0 when a trigger is active or the strobe
    // is disabled, so an older offset is cleared.
    for (uint32_t i = 0; i < m_ports.size(); ++i)
        if (uint16_t* port = portBlock(i))
            port[0] = Enc::withStrobeFrameOffset(port[0], frameOffset);
    // The internal trigger bit 0x80 is put back because the writes to byte 0 above replaced the
    // whole byte.
    if (m_internalTriggerActive)
        setBlockByte(block, 0, uint8_t(blockByte(block, 0) | 0x80));
    result += writeDesignRegisters();
    return result;
}

// Only the GQX and YDK kinds take a timeout. One word built from the recommendation and the FPGA
// clock goes into word 1 of every port block and is written.
KhwTransfer KusbFpgaCameraFX2::setVsyncTimeout(double recommendation)
{
    if (m_cameraKind != KIND_GQX && m_cameraKind != KIND_YDK)
        return KhwTransfer();
    const uint16_t word = Enc::vsyncTimeoutWord(recommendation, double(m_fpga.getFpgaClockMHz()));
    for (uint32_t i = 0; i < m_ports.size(); ++i)
        if (uint16_t* port = portBlock(i))
            port[1] = word;
    return writeDesignRegisters();
}

// ---- pixel clock

KhwTransfer KusbFpgaCameraFX2::setPixelClock(float megahertz)
{
    // Stores the clock and reference adjust in the current config first, even when nothing else
    // changes. The PLL2 output is reprogrammed only when it differs by 10 Hz or more from the
    // enabled output. Format callback transfers lead the result. With a loaded design, the sensors
    // get the new clock, the camera is reset and every found sensor is reinitialised.
    KhwCamConfigObjects::PxClockConfig& clock = getrPxClockConfig(KhwCamConfigs::CURRENT);
    clock.pixelClock.setValue(megahertz);
    clock.referenceAdjust.setValue(Enc::referenceFrequencyAdjust(double(megahertz)));

    const KhwCY22393::ClockSetting setting = m_clockGenerator.findClockSetting(double(megahertz) * 1e6);
    // Frequencies are in Hz. Example: 40 MHz requests 40e6, so an enabled output at 40000005 Hz is
    // kept and nothing is written.
    if (m_clockGenerator.isOutputEnabled(m_clockOutput) &&
        std::fabs(m_clockGenerator.getOutputFrequency(m_clockOutput) - setting.getOutputFrequency()) < 10.0)
        return KhwTransfer();

    KhwTransfer result(callUpdateFormatCallbacks());
    const bool designLoaded = m_design && raw(m_fpgaDesignProperty) != DESIGN_UNPROGRAMMED;
    uint16_t* control5 = controlWord(5);
    // Only a loaded design with run bit 0x0002 set in control word 5 is paused. The pause is
    // written and checked before the clock changes, and the bit is restored at the end.
    const bool restoreRun = designLoaded && control5 && (*control5 & 0x0002);
    if (restoreRun) {
        setBits(control5, 0x0002, false);
        writeDesignRegisters().checkPending();
    }
    result += m_clockGenerator.setOutputClock(setting, KhwCY22393::PLL2, m_clockOutput);
    if (m_cameraKind == KIND_GQX && m_design) {
        uint16_t* interface = m_design->locatorH();
        // GQX sets bit 0x04 of byte 1 of the interface block at 18 MHz and above, except when port
        // 0 is SAA7111A or MT9V022, and clears the bit otherwise.
        const bool fast = megahertz >= 18.0f && !isPort0Class(khw::CAM_SENSOR_CLASS_SAA7111A) &&
                          !isPort0Class(khw::CAM_SENSOR_CLASS_MT9V022);
        const uint8_t code = blockByte(interface, 1);
        setBlockByte(interface, 1, fast ? uint8_t(code | 0x04) : uint8_t(code & ~0x04));
        result += writeDesignRegisters();
    }
    if (designLoaded) {
        forEachFoundSensor([megahertz](KhwCamSensorInterface& sensor) {
            KhwTransfer work;
            const KuPropertyReference sensorClock = sensor.getPropertyReference(uint32_t(PROPID_CAM_PIXEL_CLOCK_F));
            if (sensorClock.isValid())
                work.appendVariant(sensorClock.set(megahertz));
            return work;
        }).checkPending();
        // The camera reset comes after the sensors have the new clock and before they are
        // reinitialised.
        cameraReset();
        forEachFoundSensor([](KhwCamSensorInterface& sensor) { return sensor.reinit(); }).checkPending();
        if (restoreRun) {
            setBits(control5, 0x0002, true);
            writeDesignRegisters().checkPending();
        }
    }
    return result;
}

// Takes port 0's suggested clock and rounds it to the step of the sensor's pixel clock property,
// using step 0 when that property is absent. The result is set, clipped, as the current pixel
// clock. A suggestion of 0 is skipped unless evenWhenZero is true; onPropertySet passes false and
// the timing callback passes true.
KhwTransfer KusbFpgaCameraFX2::setAutoPixelClock(bool evenWhenZero)
{
    // Always port 0, even when another port is the first found.
    const std::shared_ptr<KhwCamSensorInterface>& sensor = m_ports.empty() ? nullptr : m_ports[0].sensor;
    if (!sensor)
        return KhwTransfer();
    const float automatic = sensor->getAutoPixelClock();
    if (automatic == 0.0f && !evenWhenZero)
        return KhwTransfer();
    const KuPropertyReference sensorClock = sensor->getPropertyReference(uint32_t(PROPID_CAM_PIXEL_CLOCK_F));
    const double step = sensorClock.isValid()
                            ? double(sensorClock.getAttrib(kuPropertyAttrib::PROPERTY_ATTRIB_STEP).get<float>())
                            : 0.0;
    KhwTransfer result;
    result.appendVariant(getrPxClockConfig(KhwCamConfigs::CURRENT)
                             .pixelClock.setClippedValue(float(Enc::roundToStep(double(automatic), step))));
    return result;
}

// ---- property hook

void KusbFpgaCameraFX2::onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result)
{
    KhwTransfer work;
    switch (id) {
    case PROPID_DEVICE_USB_STARTUP_HIGH_SPEED_B:
        // kept with the stored configuration
        break;
    case PROPID_DEVICE_STATUS_LED_B:
        // Only on a change: a vendor request switches the LED (value 1 means off), and bit 0x0002
        // of control word 7 is set while the LED is off.
        if (changed) {
            const bool off = !raw(statusLedProperty());
            work.append(m_device.getUsbInterface().vendorRequestOut(kLightingRequest, off ? 1 : 0, kStatusLedIndex,
                                                                    KuDataBuffer<unsigned char>()));
            setBits(controlWord(7), 0x0002, off);
            work += writeDesignRegisters();
        }
        break;
    // The master exposure is copied to every found sensor's exposure; on 0xFC00 the format
    // callbacks run first.
    case PROPID_MULTICAM_MASTER_EXPOSURE_TIME_F: {
        if (getDeviceKey().getProductId() == 0xFC00)
            work += callUpdateFormatCallbacks();
        const float value = raw(m_masterExposureProperty);
        work += forEachFoundSensor([value](KhwCamSensorInterface& sensor) {
            KhwTransfer t;
            t.appendVariant(sensor.getPropertyReference(uint32_t(PROPID_CAM_EXPOSURE_TIME_F)).set(value));
            return t;
        });
        break;
    }
    case PROPID_MULTICAM_MASTER_HBLANK_DURATION_I:
    case PROPID_MULTICAM_MASTER_VBLANK_DURATION_I: {
        work += callUpdateFormatCallbacks();
        if (getDeviceKey().getProductId() == 0xFC00)
            work += callUpdateFormatCallbacks();
        // One handler serves both blanks: id picks the master value and the sensor property it is
        // copied to.
        const bool horizontal = id == PROPID_MULTICAM_MASTER_HBLANK_DURATION_I;
        const int value = horizontal ? raw(m_masterHBlankProperty) : raw(m_masterVBlankProperty);
        const uint32_t target = horizontal ? uint32_t(PROPID_CAM_HBLANK_DURATION_I) : uint32_t(PROPID_CAM_VBLANK_DURATION_I);
        work += forEachFoundSensor([value, target](KhwCamSensorInterface& sensor) {
            KhwTransfer t;
            t.appendVariant(sensor.getPropertyReference(target).set(value));
            return t;
        });
        break;
    }
    case PROPID_CAM_AUTO_PIXEL_CLOCK_B:
        // A nonzero suggestion is applied while auto pixel clock is on; when it is off, nothing
        // happens.
        if (raw(getrPxClockConfig(KhwCamConfigs::CURRENT).autoPixelClock))
            work += setAutoPixelClock(false);
        break;
    case PROPID_CAM_ILLUMINATION_INTENSITY_F:
        // The level is stored in m_illuminationLevel even when not written. With
        // m_illuminationFollowsGrab set, it reaches control word 4 only while grabbing.
        m_illuminationLevel =
            Enc::illuminationLevel(double(raw(getrLightingConfig(KhwCamConfigs::CURRENT).intensity)));
        if (!m_illuminationFollowsGrab || m_grabActive) {
            if (uint16_t* word = controlWord(4))
                *word = m_illuminationLevel;
            work += writeDesignRegisters();
        }
        break;
    case PROPID_CAM_TRIGGER_TIMEOUT_F:
        if (!changed)
            break;
        // Without the firmware timeout, the USB transfer timeout gets the trigger timeout in whole
        // seconds, rounded half up and floored at 0. For example, 1499 ms gives 1, 1500 ms gives 2
        // and -2000 ms gives 0.
        if (!m_firmwareTriggerTimeout)
            win32().setTransferTimeout(uint32_t(std::max(0.0, std::trunc(double(triggerTimeoutMs()) * 0.001 + 0.5))));
        else
            work += updateTriggerParams();
        break;
    case PROPID_CAM_FPGA_DESIGN_E:
        // A changed design selection runs init again with the new value.
        if (changed)
            work += init(uint32_t(raw(m_fpgaDesignProperty)));
        break;
    default:
        onConfigPropertySet(id, previous, changed, result);
        return;
    }
    appendToResult(result, work);
}

// ---- sensor notifications

KhwTransfer KusbFpgaCameraFX2::onCallback(const KhwCamSensorTimingChanged& record)
{
    KhwTransfer result;
    const std::shared_ptr<KhwCamSensorInterface>& port0 = m_ports.empty() ? nullptr : m_ports[0].sensor;
    if (isPort0Class(khw::CAM_SENSOR_CLASS_MT9V022) && getDeviceKey().getProductId() != 0xFC00 &&
        anyTriggerActive()) {
        const std::list<KhwTransfer> formats = callUpdateFormatCallbacks();
        result += formats;
        // A notification that names no sensor (the one init sends) re-initialises port 0's.
        KhwCamSensorInterface* notifying = record.sensor ? record.sensor : port0.get();
        // Reinitialises the sensor only when the callbacks returned no transfer or the first one
        // is empty.
        if (notifying && (formats.empty() || formats.front().isEmpty()))
            notifying->reinit();
    }
    // m_autoPixelClockBusy blocks re-entry while the clock is set, and it is cleared on normal
    // exit and on exception alike.
    if (raw(getrPxClockConfig(KhwCamConfigs::CURRENT).autoPixelClock) && !m_autoPixelClockBusy) {
        m_autoPixelClockBusy = 1;
        try {
            if (isPort0Class(khw::CAM_SENSOR_CLASS_MT9V403) || isPort0Class(khw::CAM_SENSOR_CLASS_MT9V022))
                result += setAutoPixelClock(true);
        } catch (...) {
            m_autoPixelClockBusy = 0;
            throw;
        }
        m_autoPixelClockBusy = 0;
    }
    if (isPort0Class(khw::CAM_SENSOR_CLASS_SAA7111A)) {
        kuLogI.printf("KusbFpgaCameraFX2::callback(KhwCamSensorTimingChanged) resyncing okar");
        cameraReset();
        result += forEachFoundSensor([](KhwCamSensorInterface& sensor) { return sensor.reinit(); });
    } else {
        result += updateStrobeParams();
        result += updateTriggerParams();
        // Checked with firstFoundHas first, so an absent recommendation leaves the vsync timeout
        // alone instead of writing the fallback 1.
        if (firstFoundHas(uint32_t(PROPID_CAM_VSYNC_TIMEOUT_RECOMMENDATION_F)))
            result += setVsyncTimeout(double(firstFoundFloat(uint32_t(PROPID_CAM_VSYNC_TIMEOUT_RECOMMENDATION_F), 1.0f)));
    }
    result.checkPending();
    return result;
}

KhwTransfer KusbFpgaCameraFX2::startFoundSensors()
{
    // Runs the timing handler once with no sensor named, which writes the trigger, strobe and
    // vsync words for the first time.
    KhwTransfer result = onCallback(KhwCamSensorTimingChanged(nullptr, KhwCamSensorTimingChangedPayload{}));
    // When the LED setting lives in the boot EEPROM, an LED that is off sets bit 0x0002 of control
    // word 7, and the registers are written either way.
    if (m_statusLedInBootEeprom) {
        if (!raw(statusLedProperty()))
            setBits(controlWord(7), 0x0002, true);
        result += writeDesignRegisters();
    }
    return result;
}

KhwTransfer KusbFpgaCameraFX2::onCallback(const KhwCamSensorFormatChanged& /*record*/)
{
    // A format change only reruns the format callbacks.
    return KhwTransfer(callUpdateFormatCallbacks());
}
