// KusbCameraFX2: the parameter packets to the firmware (trigger, strobe, synchronized free-running,
// timeouts), the pixel clock, the property hooks, the sensor and configuration callbacks and the
// laser calibration of the scan mouse.
#include "usb/kusbcamerafx2.h"

#include "foundation/files/kufile.h"
#include "foundation/files/kufileutils.h"
#include "foundation/log/kulogstream.h"
#include "foundation/properties/kupropertyattrib.h"
#include "foundation/core/kutruncate.h"
#include "foundation/files/kuvirtualfilesystem.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/khwmemfilesystem.h"
#include "hardware/khwpropaccess.h"
#include "usb/kusbcamerafx2requests.h"
#include "usb/kusbfx2vendorrequests.h"
#include "usb/kusbwin32.h"

#include <algorithm>
#include <cmath>
#include <vector>

using namespace khwprop;
using Cam = KusbCameraFX2Requests;

namespace {

// The laser drivers of the scan mouse: I2C address and options as the 0xB0 request's wValue, the
// bus they sit on, their registers.
constexpr uint16_t kLaserI2cValue = 0x8428;
// The laser drivers sit on this bus of the I2C bus switch; every group of laser writes first
// selects it with m_device.selectPort, and the two lasers are told apart by wIndex 1 and 2 of the
// I2C request.
constexpr uint32_t kLaserBus = 1;
// Each laser has a range and a power register and two check registers beside them;
// writeLaserRegisters and encodeLaserCalibration both fill the check registers with ~power and
// with ~rangeCode & 0xC0, so the four bytes always agree with each other.
constexpr uint8_t kLaserRangeRegister = 0x9A;
constexpr uint8_t kLaserPowerRegister = 0x9C;
constexpr uint8_t kLaserPowerCheckRegister = 0x9D;
constexpr uint8_t kLaserRangeCheckRegister = 0x9F;
// Range codes by range index 0..3; their top two bits are all different, which is what lets
// laserRangeIndex map a code back to its index from bits 6-7 alone.
constexpr uint8_t kRangeCodes[4] = {0x81, 0x00, 0x40, 0xC0};
// The most frame periods the strobe phase reports going back.
constexpr uint8_t kMaxStrobePeriodsBack = 3;

// trunc(ms x 1000 + 0.5) microseconds, at least 0.
uint32_t microseconds(double milliseconds)
{
    // Example: 1.2345 ms gives 1234.5 + 0.5 = 1235.0, so 1235 us; any negative input ends at 0
    // through the max.
    return uint32_t(std::max(0, kuTruncI32(milliseconds * 1000.0 + 0.5)));
}

// Writes v little-endian at at..at+3; the caller must size the buffer so that those four bytes
// exist, as the fixed packet sizes here do.
void put32(KuDataBuffer<unsigned char>& b, uint32_t at, uint32_t v)
{
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
    b[at + 2] = static_cast<unsigned char>(v >> 16);
    b[at + 3] = static_cast<unsigned char>(v >> 24);
}

// Little-endian 16-bit counterpart of put32; bytes at and at+1 must lie inside the buffer.
void put16(KuDataBuffer<unsigned char>& b, uint32_t at, uint16_t v)
{
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}

// Request data of exactly these bytes, in order; the zero fill is overwritten by the loop.
KuDataBuffer<unsigned char> bytes(std::initializer_list<unsigned char> values)
{
    KuDataBuffer<unsigned char> b(uint32_t(values.size()), static_cast<unsigned char>(0));
    uint32_t i = 0;
    for (unsigned char v : values)
        b[i++] = v;
    return b;
}

} // namespace

// ---- byte layouts

std::array<uint16_t, 2> KusbCameraFX2::timeoutRequest(uint32_t value, uint16_t selector)
{
    // wValue takes value bits 0-15, wIndex takes bits 16-23 in its high byte and the selector in
    // its low byte; bits 24-31 are dropped. Example: value 0x123456 with selector 1 gives wValue
    // 0x3456 and wIndex 0x1201.
    return {uint16_t(value & 0xFFFF), uint16_t(((value >> 16) & 0xFF) << 8 | (selector & 0xFF))};
}

uint8_t KusbCameraFX2::laserRangeCode(uint32_t rangeIndex)
{
    // Only the two low bits of the index count, so any index maps to one of the four codes; index
    // 5, for example, gives the code of index 1.
    return kRangeCodes[rangeIndex & 3];
}

uint32_t KusbCameraFX2::laserRangeIndex(uint8_t code)
{
    // Inverse of laserRangeCode by the top two bits: top bits 0, 1, 2 and 3 give indexes 1, 2, 0
    // and 3, so the low bit of 0x81 is ignored.
    static const uint32_t indexOfTopBits[4] = {1, 2, 0, 3};
    return indexOfTopBits[code >> 6];
}

std::array<uint8_t, 8> KusbCameraFX2::encodeLaserCalibration(const tLaserCalibration& calibration)
{
    // Four bytes per laser, laser 0 first: range code, power, ~power, ~code & 0xC0. Example: range
    // index 0 with power 0x30 gives 81 30 CF 40.
    std::array<uint8_t, 8> file{};
    for (size_t laser = 0; laser < 2; ++laser) {
        const uint8_t code = laserRangeCode(calibration.range[laser]);
        const uint8_t power = calibration.power[laser];
        file[laser * 4] = code;
        file[laser * 4 + 1] = power;
        file[laser * 4 + 2] = uint8_t(~power);
        file[laser * 4 + 3] = uint8_t(~code & 0xC0);
    }
    return file;
}

bool KusbCameraFX2::parseLaserCalibration(const KuDataBuffer<unsigned char>& data, tLaserCalibration& calibration)
{
    // The length must be exactly 8; the check bytes 2, 3, 6 and 7 are not verified here, only the
    // code and power of each laser are read.
    if (data.getLength() != 8)
        return false;
    for (size_t laser = 0; laser < 2; ++laser) {
        calibration.range[laser] = laserRangeIndex(data[uint32_t(laser * 4)]);
        calibration.power[laser] = data[uint32_t(laser * 4 + 1)];
    }
    return true;
}

KhwTransfer KusbCameraFX2::setTimeout(uint32_t value, uint16_t selector)
{
    const std::array<uint16_t, 2> request = timeoutRequest(value, selector);
    return KhwTransfer::makeSingle(requestOut(Cam::TIMEOUT, request[0], request[1]));
}

// ---- packets

KhwTransfer KusbCameraFX2::applyTriggerConfig()
{
    // The soft trigger counts toward sending a packet only from firmware 1177 on; with none of the
    // three modes the method sends nothing.
    const bool softTriggerPacket = m_softTriggerSupported && firmware() >= 1177;
    if (!m_externalTriggerSupported && !m_freeRunSequentialSupported && !softTriggerPacket)
        return KhwTransfer();
    KhwCamConfigObjects::TriggerConfig& trigger = getrTriggerConfig(KhwCamConfigs::CURRENT);
    // Only the low 16 bits of the polarity value are used; they become the mode byte below.
    const uint32_t polarity = uint32_t(raw(trigger.polarity) & 0xFFFF);
    KhwTransfer result;
    // With a polarity DAC, an even polarity drives 3.3 V and an odd one 0 V, and bit 0 of the mode
    // is then forced on.
    if (m_triggerPolarityDac)
        result += m_triggerPolarityDac->setVoltage(polarity % 2 == 0 ? 3.3f : 0.0f, KhwDacPort(0));

    // Sequential free running always sends mode 4; otherwise the polarity is sent, with bit 0 set
    // when the DAC exists. Example: polarity 2 with a DAC gives mode 3.
    const uint8_t mode = m_freeRunSequentialActive ? 4 : uint8_t(polarity | (m_triggerPolarityDac ? 1 : 0));
    uint32_t delay = 0;
    // Only modes 0 and 1 take the delay of the trigger configuration; every other mode, mode 4
    // included (4 & 6 = 4), takes the sensor's snapshot insertion delay.
    if ((mode & 6) == 0)
        delay = microseconds(raw(trigger.delay));
    else
        delay = microseconds(port0Float(uint32_t(PROPID_CAM_SNAPSHOT_INSERTION_DELAY_F), 0.0f));
    const double rate = port0Float(uint32_t(PROPID_CAM_FRAMERATE_F), 0.0f);
    // The period is the rounded frame period in microseconds: 30 fps gives 33333.33 + 0.5,
    // truncated to 33333 us; a rate of 0 or below sends period 0.
    const uint32_t period = rate > 0.0 ? uint32_t(std::max(0, kuTruncI32(1000000.0 / rate + 0.5))) : 0;

    // The firmware counts in device-clock ticks, so both times are scaled by ticks per microsecond
    // before they are packed.
    const uint32_t k = ticksPerMicrosecond();
    KuDataBuffer<unsigned char> packet(Cam::kTriggerPacketSize, static_cast<unsigned char>(0));
    // Layout: byte 0 is 0, byte 1 the mode, bytes 2-5 the delay ticks, bytes 6-9 the period ticks.
    packet[0] = 0;
    packet[1] = mode;
    put32(packet, 2, delay * k);
    put32(packet, 6, period * k);
    result.append(requestOut(Cam::TRIGGER_CONFIG, 0, 0, packet));
    return result;
}

KhwTransfer KusbCameraFX2::applyStrobeConfig()
{
    return updateStrobeParams(true);
}

KusbCameraFX2::tStrobePhase KusbCameraFX2::strobePhase(uint32_t delayUs, uint32_t lateUs, double frameRate,
                                                       bool wrap)
{
    tStrobePhase result;
    // A negative phase means the strobe must fire before the reference point, so it is moved
    // forward by whole frame periods. Example: delay 1000, late 40000 and 30 fps give period
    // 33333, back = (39000 + 33332) / 33333 = 2 and phase 27666.
    int64_t phase = int64_t(delayUs) - int64_t(lateUs);
    const double p = 1000000.0 / frameRate + 0.5;
    // A rate of 0 makes p infinite and a negative rate makes it below 1, so period is 0; then no
    // shift happens and a negative phase is clamped to 0 at the end.
    const int64_t period = std::isfinite(p) && p >= 1.0 ? int64_t(std::min(p, 4294967295.0)) : 0;
    if (period > 0) {
        int64_t back = 0;
        if (phase < 0) {
            back = (-phase + period - 1) / period;
            phase += back * period;
        }
        if (wrap)
            phase %= period;
        // The phase is still moved by the full count, but at most 3 periods back are reported in
        // the packet; clamped flags the case for the warning in updateStrobeParams.
        result.clamped = back > kMaxStrobePeriodsBack;
        result.periodsBack = uint8_t(std::min<int64_t>(back, kMaxStrobePeriodsBack));
    }
    result.phase = uint32_t(std::clamp<int64_t>(phase, 0, UINT32_MAX));
    return result;
}

KhwTransfer KusbCameraFX2::updateStrobeParams(bool enabled)
{
    if (!m_strobeSupported)
        return KhwTransfer();
    KhwCamConfigObjects::StrobeConfig& strobe = getrStrobeConfig(KhwCamConfigs::CURRENT);
    const uint32_t polarity = uint32_t(raw(strobe.polarity) & 0xFFFF);
    const uint32_t delay = microseconds(raw(strobe.delay));
    const uint32_t width = microseconds(raw(strobe.width));
    // When disabled, the phase equals the delay, periodsBack stays 0 and the illumination bit is
    // never set.
    tStrobePhase phase;
    phase.phase = delay;
    if (enabled) {
        const bool externalOrSoft = m_externalTriggerActive || m_softTriggerActive;
        uint32_t late = 0;
        // Only in plain free running is the strobe measured back from vsync: exposure-to-vsync
        // plus trigger-to-exposure time are subtracted from the delay.
        if (!externalOrSoft && !m_freeRunSequentialActive)
            late = microseconds(port0Float(uint32_t(PROPID_CAM_EXP2VS_TIME_F), 0.0f)) +
                   microseconds(port0Float(uint32_t(PROPID_CAM_TRG2EXP_TIME_F), 0.0f));
        // The phase wraps into one frame period only without an external or soft trigger.
        phase = strobePhase(delay, late, port0Float(uint32_t(PROPID_CAM_FRAMERATE_F), 0.0f), !externalOrSoft);
        if (phase.clamped)
            kuLogW.printf("KusbCameraFX2::updateStrobeParams strobe phase goes back more than %u frame periods",
                          unsigned(kMaxStrobePeriodsBack));
    }

    uint8_t mode = uint8_t(polarity);
    // Bit 0x80 of the mode asks for the illumination with the strobe; it needs the feature, a
    // non-zero polarity, an enabled strobe and the illumination flag set.
    if (m_strobeIlluminationSupported && polarity != 0 && enabled && raw(strobe.illumination))
        mode |= 0x80;
    const uint32_t k = ticksPerMicrosecond();
    KuDataBuffer<unsigned char> packet(Cam::kStrobePacketSize, static_cast<unsigned char>(0));
    // Layout: byte 0 is 0x0F, byte 1 the mode, bytes 2-5 delay, 6-9 phase and 10-13 width in
    // ticks, byte 14 the periods back.
    packet[0] = 0x0F;
    packet[1] = mode;
    put32(packet, 2, delay * k);
    put32(packet, 6, phase.phase * k);
    put32(packet, 10, width * k);
    packet[14] = phase.periodsBack;
    return KhwTransfer::makeSingle(requestOut(Cam::STROBE_CONFIG, 0, 0, packet));
}

KhwTransfer KusbCameraFX2::applySyncConfig()
{
    if (!m_synchronizedFreeRunSupported)
        return KhwTransfer();
    const int64_t exp2vs = microseconds(port0Float(uint32_t(PROPID_CAM_EXP2VS_TIME_F), 0.0f));
    const int64_t trg2exp = microseconds(port0Float(uint32_t(PROPID_CAM_TRG2EXP_TIME_F), 0.0f));
    // The offset is the negative sum of both times, scaled by the device speed over 12. Example:
    // 48 MHz with 100 us and 20 us gives 48 x (-120) / 12 = -480.
    const int64_t offset = int64_t(m_deviceSpeedMHz) * (-exp2vs - trg2exp) / 12;
    const double rowTime = port0Float(uint32_t(PROPID_CAM_ROW_TIME_F), 0.0f);
    // Example: row time 0.03 at 48 MHz gives 0.03 x 48 x 83.333 = 120 and 65536 / 120 + 0.5 =
    // 546.6, sent as 546; a row time of 0 gives infinity, which sends 0.
    const double rows = 65536.0 / (rowTime * double(m_deviceSpeedMHz) * double(83.333336f)) + 0.5;
    const uint32_t rowRate = std::isfinite(rows) ? uint32_t(std::max(0, kuTruncI32(rows))) : 0;
    const KuPropertyReference vblank = port0Property(uint32_t(PROPID_CAM_VBLANK_DURATION_I));
    // Each vblank value is clamped into 0..65535 so that it fits its 16-bit field.
    const auto u16 = [](int v) { return uint16_t(std::clamp(v, 0, 65535)); };

    KuDataBuffer<unsigned char> packet(Cam::kSyncPacketSize, static_cast<unsigned char>(0));
    // The offset is clamped into the int32 range and sent in two's complement.
    put32(packet, 0, uint32_t(int32_t(std::clamp<int64_t>(offset, INT32_MIN, INT32_MAX))));
    put32(packet, 4, rowRate);
    // Without a vblank property, bytes 8-13 stay zero.
    if (vblank.isValid()) {
        put16(packet, 8, u16(vblank.getMin<int>()));
        put16(packet, 10, u16(vblank.getMax<int>()));
        put16(packet, 12, u16(vblank.get<int>()));
    }
    KhwTransfer result = KhwTransfer::makeSingle(requestOut(Cam::SYNC_CONFIG, 0, 0, packet));
    // The vsync timeout depends on the same timing, so it is refreshed together with the packet.
    if (m_vsyncTimeoutSupported)
        result += setVsyncTimeout(port0Float(uint32_t(PROPID_CAM_VSYNC_TIMEOUT_RECOMMENDATION_F), 0.0f));
    return result;
}

KhwTransfer KusbCameraFX2::setVsyncTimeout(double milliseconds)
{
    // In synchronized free running the vblank can grow up to its maximum, so the row time of each
    // missing vblank row is added to the timeout.
    if (m_synchronizedFreeRunActive) {
        const KuPropertyReference vblank = port0Property(uint32_t(PROPID_CAM_VBLANK_DURATION_I));
        if (vblank.isValid())
            milliseconds += double(vblank.getMax<int>() - vblank.get<int>()) *
                            double(port0Float(uint32_t(PROPID_CAM_ROW_TIME_F), 0.0f));
    }
    // A floor of 1 ms keeps the timeout from reaching zero.
    milliseconds = std::max(milliseconds, 1.0);
    // Example: 10 ms gives trunc(39.0625 + 1) = 40, then 40 x ticks per microsecond.
    const uint32_t ticks = ticksPerMicrosecond() * uint32_t(std::max(0, kuTruncI32(milliseconds * 3.90625 + 1.0)));
    // The last ticks sent are remembered, so the same timeout is not sent twice; this also lets
    // onCallback call both applySyncConfig and setVsyncTimeout without a second request.
    if (ticks == m_lastVsyncTimeoutTicks)
        return KhwTransfer();
    m_lastVsyncTimeoutTicks = ticks;
    return setTimeout(ticks, Cam::TIMEOUT_VSYNC);
}

KhwTransfer KusbCameraFX2::setPixelClock(float megahertz)
{
    KhwCamConfigObjects::PxClockConfig& clock = getrPxClockConfig(KhwCamConfigs::CURRENT);
    clock.pixelClock.setValue(megahertz);
    // The reference adjust is the distance from 24.576 MHz in kHz, rounded: 25 MHz gives 424.
    const double adjust = (double(megahertz) - 24.576) * 1000.0;
    clock.referenceAdjust.setValue(std::isfinite(adjust) ? kuTruncI32(std::round(adjust)) : 0);

    // The configuration is stored before this check, so it is updated even when the clock is
    // within 10 Hz of the target and nothing is sent.
    const KhwCY22393::ClockSetting setting = m_clockGenerator.findClockSetting(double(megahertz) * 1e6);
    if (m_clockGenerator.isOutputEnabled(m_clockOutput) &&
        std::fabs(m_clockGenerator.getOutputFrequency(m_clockOutput) - setting.getOutputFrequency()) < 10.0)
        return KhwTransfer();

    // The format callbacks come before the clock change; the sensors' own pixel clock property is
    // written only while the output is enabled, and only where it is valid and writable.
    KhwTransfer result(callUpdateFormatCallbacks());
    result += m_clockGenerator.setOutputClock(setting, KhwCY22393::PLL1, m_clockOutput);
    if (m_clockGenerator.isOutputEnabled(m_clockOutput)) {
        for (const tSensorPort& port : m_ports) {
            if (!port.sensor)
                continue;
            const KuPropertyReference sensorClock = port.sensor->getPropertyReference(uint32_t(PROPID_CAM_PIXEL_CLOCK_F));
            if (sensorClock.isValid() && sensorClock.isWritable())
                result.appendVariant(sensorClock.set(megahertz));
        }
    }
    return result;
}

KhwTransfer KusbCameraFX2::setAutoPixelClock()
{
    KhwCamConfigObjects::PxClockConfig& clock = getrPxClockConfig(KhwCamConfigs::CURRENT);
    const std::shared_ptr<KhwCamSensorInterface>& sensor = getSensor(0);
    // Only with auto pixel clock on and a sensor on port 0; a sensor answer of 0 means there is no
    // automatic value.
    if (!raw(clock.autoPixelClock) || !sensor)
        return KhwTransfer();
    const float automatic = sensor->getAutoPixelClock();
    if (automatic == 0.0f)
        return KhwTransfer();
    const float step = Raw<float>::step(clock.pixelClock);
    // The value is rounded to the property's step: 26.3 MHz with step 0.5 becomes 26.5;
    // setClippedValue then keeps it within the property's range.
    const float value = step > 0.0f ? float(std::round(double(automatic) / double(step)) * double(step)) : automatic;
    KhwTransfer result;
    result.appendVariant(clock.pixelClock.setClippedValue(value));
    return result;
}

// ---- property hooks

void KusbCameraFX2::onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result)
{
    KhwTransfer work;
    switch (id) {
    case PROPID_DEVICE_STATUS_LED_B:
        // LIGHTING wIndex 3 takes 1 to switch the LED off, so a true LED property sends 0.
        if (changed)
            work.append(requestOut(Cam::LIGHTING, raw(statusLedProperty()) ? 0 : 1, 3));
        break;
    case PROPID_CAM_ILLUMINATION_INTENSITY_F:
        // The intensity is scaled by 65535 into the 16-bit wValue of LIGHTING wIndex 0.
        if (changed)
            work.append(requestOut(
                Cam::LIGHTING, kuLowU16(double(raw(getrLightingConfig(KhwCamConfigs::CURRENT).intensity)) * 65535.0), 0));
        break;
    case PROPID_CAM_AUTO_PIXEL_CLOCK_B:
        work += setAutoPixelClock();
        break;
    case PROPID_CAM_TRIGGER_TIMEOUT_F:
        if (!changed)
            break;
        // Without a firmware trigger timeout, the USB transfer timeout is set instead, as the
        // timeout in ms x 0.001 rounded (2500 gives 3), and only while a trigger is active.
        if (!m_firmwareTriggerTimeout) {
            if (m_externalTriggerActive || m_softTriggerActive)
                win32().setTransferTimeout(uint32_t(std::max(0, kuTruncI32(triggerTimeoutMs() * 0.001 + 0.5))));
        } else {
            // Same scale as the vsync timeout, but rounded with +0.5 instead of +1.
            const int32_t ticks = kuTruncI32(double(triggerTimeoutMs()) * 3.90625 + 0.5);
            work += setTimeout(ticksPerMicrosecond() * uint32_t(std::max(0, ticks)), Cam::TIMEOUT_TRIGGER);
        }
        break;
    case PROPID_SM_SCANMODE_TIMEOUT_F:
        if (changed) {
            // The scan mode timeout uses the factor 3.9062498 and +1 before truncation.
            const int32_t ticks = kuTruncI32(double(raw(m_scanModeTimeoutProperty)) * 3.9062498 + 1.0);
            work += setTimeout(ticksPerMicrosecond() * uint32_t(std::max(0, ticks)), Cam::TIMEOUT_SCAN_MODE);
        }
        break;
    case PROPID_SM_LASER_CALIB_B: {
        if (!changed)
            break;
        // Calibration mode decides whether the four laser properties are writable; value, default,
        // range and step are kept as they are.
        const bool on = raw(m_laserCalibrationProperty);
        const auto writable = [on](auto& property) {
            using R = Raw<typename std::decay_t<decltype(property)>::tValue>;
            property.setData(R::value(property), R::defaultValue(property), R::min(property), R::max(property),
                             R::step(property), on);
        };
        writable(m_range0Property);
        writable(m_power0Property);
        writable(m_range1Property);
        writable(m_power1Property);
        // Leaving calibration stores the values to the file before the mode is switched off;
        // entering it writes only the two range registers, not the power.
        if (!on) {
            work += scanMouseStoreLaserCalibData();
            work.append(requestOut(Cam::LASER_CALIBRATION, 1, 0, bytes({0x00, 0x00})));
        } else {
            work.append(requestOut(Cam::LASER_CALIBRATION, 0, 0, bytes({0xFE, 0xFE})));
            work += m_device.selectPort(kLaserBus, 0);
            work.append(requestOut(KusbFx2VendorRequests::I2C, kLaserI2cValue, 1,
                                   bytes({kLaserRangeRegister, laserRangeCode(raw(m_range0Property) & 0xFFFF)})));
            work.append(requestOut(KusbFx2VendorRequests::I2C, kLaserI2cValue, 2,
                                   bytes({kLaserRangeRegister, laserRangeCode(raw(m_range1Property) & 0xFFFF)})));
        }
        break;
    }
    // A change of range or power rewrites all four registers of that laser, so the check bytes
    // follow.
    case PROPID_SM_LASER_CALIB_RANGE0_E:
    case PROPID_SM_LASER_CALIB_POWER0_I:
        if (changed)
            work += writeLaserRegisters(1, laserRangeCode(raw(m_range0Property) & 0xFFFF), uint8_t(raw(m_power0Property)));
        break;
    case PROPID_SM_LASER_CALIB_RANGE1_E:
    case PROPID_SM_LASER_CALIB_POWER1_I:
        if (changed)
            work += writeLaserRegisters(2, laserRangeCode(raw(m_range1Property) & 0xFFFF), uint8_t(raw(m_power1Property)));
        break;
    default:
        // Every other property goes to the configuration handler, which builds its own result, so
        // the return skips appendToResult.
        onConfigPropertySet(id, previous, changed, result);
        return;
    }
    // All transfers collected above go into the caller's result in one step.
    appendToResult(result, work);
}

KhwTransfer KusbCameraFX2::writeLaserRegisters(uint16_t laser, uint8_t rangeCode, uint8_t power)
{
    // The laser bus is selected first, then range, power and their two check registers are written
    // in that order.
    KhwTransfer work = m_device.selectPort(kLaserBus, 0);
    const uint8_t writes[4][2] = {{kLaserRangeRegister, rangeCode},
                                  {kLaserPowerRegister, power},
                                  {kLaserPowerCheckRegister, uint8_t(~power)},
                                  {kLaserRangeCheckRegister, uint8_t(~rangeCode & 0xC0)}};
    for (const auto& write : writes)
        work.append(requestOut(KusbFx2VendorRequests::I2C, kLaserI2cValue, laser, bytes({write[0], write[1]})));
    return work;
}

// ---- callbacks

KhwTransfer KusbCameraFX2::onCallback(const KhwCamSensorTimingChanged& /*record*/)
{
    KhwTransfer result;
    const std::shared_ptr<KhwCamSensorInterface>& sensor = getSensor(0);
    if (!sensor)
        return result;
    const bool triggered = isTriggered();
    const int fw = firmware();
    // The MT9V022 is handled on entering or leaving trigger mode: below firmware 1185 it is reset
    // and reinitialised; newer firmware stops readout on entering and then sends a trigger pulse.
    if (isPort0Class(khw::CAM_SENSOR_CLASS_MT9V022) && (triggered || m_wasTriggered)) {
        if (fw < 1185) {
            result += callUpdateFormatCallbacks();
            cameraReset();
            result += sensor->reinit();
        } else {
            if (!m_wasTriggered)
                result += sensor->setReadoutActive(false);
            result.append(requestOut(Cam::TRIGGER, 1, 0));
        }
    }
    // Updated after the check, so the next timing change still sees the state before this one.
    m_wasTriggered = triggered;

    // Strobe, synchronized free-running and vsync timeout all depend on the sensor timing, so each
    // is resent when supported.
    if (m_strobeSupported && m_strobeHardware)
        result += updateStrobeParams(true);
    if (m_synchronizedFreeRunSupported)
        result += applySyncConfig();
    if (m_vsyncTimeoutSupported)
        result += setVsyncTimeout(port0Float(uint32_t(PROPID_CAM_VSYNC_TIMEOUT_RECOMMENDATION_F), 0.0f));

    const uint32_t polarity = uint32_t(raw(getrTriggerConfig(KhwCamConfigs::CURRENT).polarity) & 0xFFFF);
    // Polarity 2 and above counts as level trigger; with a snapshot insertion delay, it or
    // sequential free running resends the trigger packet, as does any trigger support from
    // firmware 1177 on.
    const bool levelTrigger = m_externalTriggerActive && polarity >= 2;
    if ((port0Property(uint32_t(PROPID_CAM_SNAPSHOT_INSERTION_DELAY_F)).isValid() &&
         (levelTrigger || m_freeRunSequentialActive)) ||
        ((m_softTriggerSupported || m_externalTriggerSupported) && fw >= 1177))
        result += applyTriggerConfig();

    if (raw(getrPxClockConfig(KhwCamConfigs::CURRENT).autoPixelClock) && !m_autoPixelClockBusy &&
        (isPort0Class(khw::CAM_SENSOR_CLASS_MT9V403) || isPort0Class(khw::CAM_SENSOR_CLASS_MT9V022))) {
        // The busy flag keeps a nested timing callback from entering setAutoPixelClock again, and
        // it is cleared on the exception path as well as on success.
        m_autoPixelClockBusy = true;
        try {
            result += setAutoPixelClock();
        } catch (...) {
            m_autoPixelClockBusy = false;
            throw;
        }
        m_autoPixelClockBusy = false;
    }

    // The SAA7111A is reset and reinitialised on every timing change, independent of the trigger
    // state.
    if (isPort0Class(khw::CAM_SENSOR_CLASS_SAA7111A)) {
        cameraReset();
        kuLogI << "KusbCameraFX2::callback(KhwCamSensorTimingChanged) resyncing okar" << KuLogStream::endLine;
        result += sensor->reinit();
    }
    return result;
}

KhwTransfer KusbCameraFX2::onCallback(const KhwCamSensorFormatChanged& /*record*/)
{
    // The grabber answers with restart locks; letting them go restarts the acquisition.
    callRestartCallbacks();
    return KhwTransfer();
}

KuEmpty KusbCameraFX2::onCallback(const KuPropertyAttribsChangedCallback& record)
{
    // The sensor of port 0, or null when there are no ports.
    const std::shared_ptr<KhwCamSensorInterface>& sensor = m_ports.empty() ? nullptr : m_ports[0].sensor;
    // Only product 0x0CC2 reacts, and only to value changes of the signal source of its port 0
    // sensor; one source clears GPIO output bit 0x10, every other source sets it.
    if (getDeviceKey().getProductId() == 0x0CC2 && sensor && record.sender == sensor.get() &&
        record.id == PROPID_CAM_SIGNAL_SOURCE_E && (record.bits & kuPropertyAttrib::PROPERTY_ATTRIB_VALUE)) {
        const unsigned long source = sensor->getPropertyReference(uint32_t(PROPID_CAM_SIGNAL_SOURCE_E)).get<unsigned long>();
        const unsigned char output = source == 0x10090001ul ? 0x00 : 0x10;
        requestOut(Cam::GPIO, 0x10, 0, bytes({output}));
    }
    return KusbBaseCameraFX2::onCallback(record);
}

KuVariant KusbCameraFX2::onCallback(const KhwConfigStoreCallback& record)
{
    KhwConfigStoreCallbackParamsData& params = record.params();
    if (params.phase == 0) {
        // The slot holds only what is stored now: its earlier records go in the commit that
        // writes the new ones, so that a cut leaves the old configuration or the new one.
        params.emptySlot = true;
    }
    KhwTransfer result;
    // The base class handles the store itself once emptySlot is set.
    result.appendVariant(KusbBaseCameraFX2::onCallback(record));
    return KuVariant(result);
}

// ---- laser calibration

bool KusbCameraFX2::readLaserCalibration(const std::string& path, tLaserCalibration& calibration)
{
    // Returns false when the file does not exist or cannot be opened.
    KuFile file;
    if (!file.open(path, KuBaseFileSystem::ACCESS_READ, KuBaseFileSystem::OPEN_EXISTING_ONLY,
                   KuBaseFileSystem::HINT_SEQUENTIAL))
        return false;
    // one byte more than the file holds tells a longer file
    return parseLaserCalibration(file.read(9), calibration);
}

void KusbCameraFX2::scanMouseLoadLaserCalibData()
{
    tLaserCalibration calibration;
    // A missing file or one of the wrong length resets all four properties to their defaults.
    if (!readLaserCalibration(getMemoryPath() + "/lcal", calibration)) {
        m_range0Property.setValue(rawDefault(m_range0Property));
        m_power0Property.setValue(rawDefault(m_power0Property));
        m_range1Property.setValue(rawDefault(m_range1Property));
        m_power1Property.setValue(rawDefault(m_power1Property));
        return;
    }
    // Each range enum value is the range index added to its laser's base; the low 16 bits of the
    // base are zero, so raw & 0xFFFF gives the index back when storing.
    m_range0Property.setValue(0x21810000ul + calibration.range[0]);
    m_power0Property.setValue(int(calibration.power[0]));
    m_range1Property.setValue(0x21830000ul + calibration.range[1]);
    m_power1Property.setValue(int(calibration.power[1]));
}

KhwTransfer KusbCameraFX2::scanMouseStoreLaserCalibData()
{
    KuFile file;
    // A file that cannot be opened throws; otherwise the property values are encoded like
    // writeLaserRegisters and the memory file system's flush transfer is returned.
    if (!file.open(getMemoryPath() + "/lcal", KuBaseFileSystem::ACCESS_WRITE, KuBaseFileSystem::CREATE_OR_TRUNCATE,
                   KuBaseFileSystem::HINT_SEQUENTIAL))
        throw KxUsbBaseCameraFX2("KusbCameraFX2::scanMouseStoreLaserCalibData failed", getDeviceKey());
    tLaserCalibration calibration;
    calibration.range = {uint32_t(raw(m_range0Property) & 0xFFFF), uint32_t(raw(m_range1Property) & 0xFFFF)};
    calibration.power = {uint8_t(raw(m_power0Property)), uint8_t(raw(m_power1Property))};
    const std::array<uint8_t, 8> content = encodeLaserCalibration(calibration);
    file.write(KuDataBuffer<unsigned char>(uint32_t(content.size()), content.data()));
    file.close();
    return m_device.getMemFileSystem()->flush();
}
