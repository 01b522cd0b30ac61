/*
 * Simulates an FX2 camera board: the constructor builds I2C chip models from a CameraSpec,
 * attaches them to the device's bus or to switch branches, seeds the boot EEPROM and installs
 * produce as the image endpoint's source. Vendor requests are logged as packets and then answered
 * by onCameraRequest; READ starts or stops a stream whose frame geometry is read from the first
 * sensor's registers. produce and produceFrame hand out frame bytes under m_streamLock, each frame
 * gated by a pending trigger, a fixed frame period or the sensor-timed FramePacer, and the
 * PacerThread's tick counts overrun frames and wakes the stream. Request state sits under the
 * recursive m_fx2Lock and stream state under m_streamLock; where both are needed, m_fx2Lock is
 * taken first.
 */
#include "sim/fx2camera.h"

#include "platform/kernel/kernelclock.h"
#include "sim/bytepattern.h"
#include "sim/byteregchip.h"
#include "sim/i2ccy22393.h"
#include "sim/i2cdacs.h"
#include "sim/laserdrivermodel.h"
#include "sim/wordregchip.h"
#include "usb/kusbcamerafx2requests.h"
#include "usb/kusbfx2vendorrequests.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

namespace sim {

using platform::UsbSetupPacket;
using Cam = KusbCameraFX2Requests;
using Req = KusbFx2VendorRequests;

namespace {

// The IN endpoint that carries image bytes; kFirmwareBytes is the size of the made-up firmware
// seeded into the boot EEPROM.
constexpr uint8_t kImageEndpoint = 0x82;
constexpr uint32_t kFirmwareBytes = 3000;
// MT9V022 (read): the gain its automatic gain chose, x 16
constexpr uint8_t kRegAutoGainResult = 0xBA;

// A parameter of 0 picks the fixed default passed to the factory; CUSTOM without a factory returns
// null, and the constructor skips that chip.
std::unique_ptr<I2cChip> makeChip(const CameraSpec::tChip& c)
{
    using K = CameraSpec::tChip::eKind;
    switch (c.kind) {
    case K::MT9V022:
        return std::make_unique<WordRegChip>(WordRegChip::mt9v022(uint16_t(c.parameter ? c.parameter : 0x1313)));
    case K::MT9X001:
        return std::make_unique<WordRegChip>(WordRegChip::mt9x001(uint16_t(c.parameter ? c.parameter : 0x1621)));
    case K::MT9V403:
        return std::make_unique<WordRegChip>(WordRegChip::mt9v403());
    case K::HV7131:
        return std::make_unique<ByteRegChip>(ByteRegChip::hv7131());
    case K::HV7141:
        return std::make_unique<ByteRegChip>(ByteRegChip::hv7141());
    case K::SAA7111A:
        return std::make_unique<ByteRegChip>(ByteRegChip::saa7111a(uint8_t(c.parameter ? c.parameter : 1)));
    case K::CY22393:
        return std::make_unique<Cy22393>(12e6);
    case K::MAX5380:
        return std::make_unique<Max538xModel>();
    case K::DAC5571:
        return std::make_unique<DacX571Model>();
    case K::LASERS:
        return std::make_unique<LaserDriverModel>();
    case K::DAC6573:
        return std::make_unique<Dac6573Model>(uint8_t(c.parameter));
    case K::CUSTOM:
        return c.make ? c.make() : nullptr;
    }
    return nullptr;
}

Fx2Device::tFx2Config configOf(const CameraSpec& spec)
{
    Fx2Device::tFx2Config config = Fx2Device::makeConfig(spec.productId, spec.firmware);
    config.usb.speed = spec.speed;
    config.usb.serialNumber = std::to_string(spec.serial);
    if (!spec.productName.empty())
        config.usb.product = spec.productName;
    config.busSelectRequest = spec.busSelectRequest;
    config.eepromPort = spec.eepromPort;
    // An FPGA part, when given, becomes extra string 4 of the device.
    if (!spec.fpgaPart.empty())
        config.usb.moreStrings[4] = spec.fpgaPart;
    return config;
}

} // namespace

Fx2Camera::Fx2Camera(const CameraSpec& spec)
    : Fx2Device(configOf(spec)), m_spec(spec), m_statusBits(spec.statusBits), m_gpio(spec.gpioInputs)
{
    for (const CameraSpec::tChip& c : spec.chips) {
        std::unique_ptr<I2cChip> made = makeChip(c);
        if (!made)
            continue;
        I2cChip* attached = made.get();
        // A chip that answers only from a later probe is wrapped in a LateChip, and the wrapper is
        // what gets attached; the lookup map and the sensor list keep the inner chip, so register
        // reads bypass the wrapper.
        if (c.answerAtProbe > 1) {
            m_lateChips.push_back(std::make_unique<LateChip>(*made, c.answerAtProbe));
            attached = m_lateChips.back().get();
        }
        if (c.behindSwitch) {
            m_switchBranches.at(c.port).attach(0, c.busAddress(), *attached);
            // Chips behind the switch are keyed at kSwitchPorts + port, so they never collide with
            // chips on the same port number of the direct bus.
            m_chipAt[{CameraSpec::kSwitchPorts + c.port, c.busAddress()}] = made.get();
        } else {
            getI2cBus().attach(c.port, c.busAddress(), *attached);
            m_chipAt[{c.port, c.busAddress()}] = made.get();
        }
        if (c.isSensor())
            m_sensors.emplace_back(c.kind, made.get());
        m_chips.push_back(std::move(made));
    }
    // the MT9V022's automatic gain reads what the model's control chose
    for (size_t i = 0; i < m_sensors.size(); ++i)
        if (m_sensors[i].first == CameraSpec::tChip::MT9V022)
            static_cast<WordRegChip*>(m_sensors[i].second)->live(kRegAutoGainResult, [this, i] {
                // The captured index picks this sensor's light; a chosen gain of 2.5 reads back as
                // 40.
                return uint16_t(std::lround(sensorLight(uint32_t(i)).gain * 16.0));
            });
    // Seeded before the IN source is set.
    seedBootEeprom(madeUpFirmware(kFirmwareBytes, spec.productId), spec.files);
    setInSource(kImageEndpoint, [this](uint8_t* data, size_t length) { return produce(data, length); });
    // The pacer thread exists only for sensor-paced cameras; it calls tick about once a
    // millisecond.
    if (spec.pacedBySensor)
        m_pacer = std::make_unique<PacerThread>([this] { tick(); });
}

Fx2Camera::~Fx2Camera()
{
    // The pacer is stopped first so that tick can no longer reinstall the source after
    // dropInSource removes it.
    m_pacer.reset();
    dropInSource(kImageEndpoint);
}

I2cChip* Fx2Camera::findChip(uint32_t port, uint8_t address) const
{
    const auto found = m_chipAt.find({port, address});
    return found == m_chipAt.end() ? nullptr : found->second;
}

I2cChip* Fx2Camera::getSensorChip() const
{
    // Only the first sensor counts; the null return covers a spec without sensor chips.
    return m_sensors.empty() ? nullptr : m_sensors.front().second;
}

std::vector<Fx2Camera::tPacket> Fx2Camera::getPackets() const
{
    std::lock_guard<std::recursive_mutex> g(m_fx2Lock);
    return m_packets;
}

std::vector<Fx2Camera::tPacket> Fx2Camera::getPackets(uint8_t request) const
{
    std::lock_guard<std::recursive_mutex> g(m_fx2Lock);
    std::vector<tPacket> found;
    for (const tPacket& p : m_packets)
        if (p.request == request)
            found.push_back(p);
    return found;
}

void Fx2Camera::clearPackets()
{
    std::lock_guard<std::recursive_mutex> g(m_fx2Lock);
    m_packets.clear();
}

uint16_t Fx2Camera::getReadWord() const
{
    std::lock_guard<std::mutex> g(m_streamLock);
    return m_stream.word;
}

bool Fx2Camera::isStreaming() const
{
    std::lock_guard<std::mutex> g(m_streamLock);
    return m_stream.streaming;
}

uint32_t Fx2Camera::getFramesStarted() const
{
    std::lock_guard<std::mutex> g(m_streamLock);
    return m_stream.framesStarted;
}

uint32_t Fx2Camera::getFramesCompleted() const
{
    std::lock_guard<std::mutex> g(m_streamLock);
    return m_stream.framesCompleted;
}

uint32_t Fx2Camera::getFramesLost() const
{
    std::lock_guard<std::mutex> g(m_streamLock);
    return m_stream.framesLost;
}

Fx2Camera::tGeometry Fx2Camera::getStreamGeometry() const
{
    std::lock_guard<std::mutex> g(m_streamLock);
    return m_stream.geometry;
}

void Fx2Camera::setStatusBits(uint8_t bits)
{
    std::lock_guard<std::recursive_mutex> g(m_fx2Lock);
    m_statusBits = bits;
}

void Fx2Camera::setGpioInputs(uint8_t bits)
{
    std::lock_guard<std::recursive_mutex> g(m_fx2Lock);
    m_gpio = bits;
}

void Fx2Camera::setButtonPressed(bool pressed)
{
    std::lock_guard<std::recursive_mutex> g(m_fx2Lock);
    // Bit 1 of the GPIO inputs reads 0 while the button is pressed; the other bits are kept.
    m_gpio = pressed ? uint8_t(m_gpio & ~0x02) : uint8_t(m_gpio | 0x02);
}

void Fx2Camera::scriptTriggerCounters(uint16_t caught, uint16_t skipped)
{
    std::lock_guard<std::recursive_mutex> g(m_fx2Lock);
    // Queued pairs are consumed front first, one per SYNC_CONFIG IN request that has no room for
    // the timing block.
    m_scriptedCounters.emplace_back(caught, skipped);
}

void Fx2Camera::setSyncTiming(uint32_t first, uint32_t second, uint16_t valid)
{
    std::lock_guard<std::recursive_mutex> g(m_fx2Lock);
    // Every other byte becomes 0; the values are stored little-endian, so first = 0x01020304 puts
    // 04 03 02 01 in bytes 12 to 15.
    m_syncTiming.fill(0);
    for (uint32_t i = 0; i < 4; ++i) {
        m_syncTiming[12 + i] = uint8_t(first >> (8 * i));
        m_syncTiming[16 + i] = uint8_t(second >> (8 * i));
    }
    m_syncTiming[22] = uint8_t(valid);
    m_syncTiming[23] = uint8_t(valid >> 8);
}

uint32_t Fx2Camera::getKeepAlives() const
{
    std::lock_guard<std::recursive_mutex> g(m_fx2Lock);
    uint32_t count = 0;
    // Only IN BOARD_REVISION requests among the logged packets count.
    for (const tPacket& p : m_packets)
        count += p.request == Cam::BOARD_REVISION && p.in ? 1 : 0;
    return count;
}

// ---- faults

void Fx2Camera::failNextFrame(uint8_t subCode)
{
    // The status, the stall and the wake together make a read that is already waiting see the
    // failure at once.
    setStatus({0, Req::STATUS_FUNCTION_ERROR, subCode, 0});
    stallNext(kImageEndpoint);
    wakeStream();
}

void Fx2Camera::setNoData(bool noData)
{
    {
        std::lock_guard<std::mutex> g(m_streamLock);
        m_stream.noData = noData;
    }
    wakeStream();
}

void Fx2Camera::shortenNextFrame(uint32_t bytes)
{
    std::lock_guard<std::mutex> g(m_streamLock);
    // The pending flag makes this apply once, to the next frame produceFrame begins.
    m_stream.shortenTo = bytes;
    m_stream.shortenPending = true;
}

void Fx2Camera::stopNextFrameAfter(uint32_t bytes)
{
    std::lock_guard<std::mutex> g(m_streamLock);
    // Consumed by produceFrame; once the cap is reached the stream stops giving data until the
    // next READ start.
    m_stream.stopAfter = bytes;
    m_stream.stopPending = true;
}

// ---- stream

Fx2Camera::tGeometry Fx2Camera::frameGeometry() const
{
    // The spec's bytes per pixel is the default, and the only geometry without a sensor.
    tGeometry g;
    g.bytesPerPixel = m_spec.bytesPerPixel;
    if (m_sensors.empty())
        return g;
    using K = CameraSpec::tChip::eKind;
    I2cChip* const sensor = m_sensors.front().second;
    const auto word = [sensor](uint8_t reg) { return uint32_t(static_cast<WordRegChip*>(sensor)->getRegister(reg)); };
    const auto byte = [sensor](uint8_t reg) { return uint32_t(static_cast<ByteRegChip*>(sensor)->getRegister(reg)); };
    switch (m_sensors.front().first) {
    case K::MT9V022: {
        // Read mode 0x0D: row binning in bits 0-1, column binning in bits 2-3 (code c joins 2^c
        // pixels into one; 3 is reserved and taken as 2).
        const uint32_t mode = word(0x0D);
        // For example, width 752 with read mode 0x04 has column code 1, giving 752 >> 1 = 376.
        g.width = word(0x04) >> std::min(2u, mode >> 2 & 3);
        g.height = word(0x03) >> std::min(2u, mode & 3);
        break;
    }
    case K::MT9X001:
        // These registers hold the size minus one.
        g.width = word(0x04) + 1;
        g.height = word(0x03) + 1;
        break;
    case K::MT9V403:
        // rows 0x01 .. 0x03 - 1, columns 0x02 .. 0x04 + 1
        g.width = word(0x04) - word(0x02) + 2;
        g.height = word(0x03) - word(0x01);
        break;
    case K::HV7131:
    case K::HV7141:
        // Each dimension is a big-endian 16-bit value over two byte registers.
        g.height = byte(0x14) << 8 | byte(0x15);
        g.width = byte(0x16) << 8 | byte(0x17);
        break;
    case K::SAA7111A: {
        // The read word's mode (word - 1): bit 0 grey (one byte per pixel), bit 1 a reduced field
        // (half the width and the height).
        const uint32_t mode = (m_startingWord & 0xFF) - 1;
        g.width = mode & 2 ? 360 : 720;
        g.height = mode & 2 ? 288 : 576;
        if (mode & 1)
            g.bytesPerPixel = 1;
        break;
    }
    default:
        break;
    }
    // The read word's bit 0x0800 asks for two bytes per pixel (a 10-bit sensor's full depth, or
    // the decoder's YUYV).
    if (m_startingWord & Cam::READ_FLAG_0800)
        g.bytesPerPixel = 2;
    // a window the chip cannot have (registers not yet written) gives no frame
    if (g.width > 4096 || g.height > 4096)
        g.width = g.height = 0;
    return g;
}

void Fx2Camera::fillFrame(uint32_t frame, uint32_t offset, uint8_t* data, size_t length)
{
    // A frame is drawn from the scene built at its start when the spec asks for scenes; otherwise
    // it gets a byte pattern keyed by the low byte of its number.
    if (m_stream.scene)
        m_stream.scene->fillFrameBytes(frame, offset, m_stream.geometry.bytesPerPixel, data, length);
    else
        fillBytePattern(uint8_t(frame), offset, data, length);
}

// ---- the sensor's light and timing

namespace {

// MT9V022 registers of the exposure and the frame timing.
constexpr uint8_t kRegWindowHeight = 0x03;
constexpr uint8_t kRegWindowWidth = 0x04;
constexpr uint8_t kRegHBlank = 0x05;
constexpr uint8_t kRegVBlank = 0x06;
constexpr uint8_t kRegChipControl = 0x07; // bit 4 snapshot, bit 8 simultaneous read-out
constexpr uint8_t kRegShutter = 0x0B;     // exposure in rows
constexpr uint8_t kRegGain = 0x35;        // analogue gain x 16
constexpr uint8_t kRegAutoControl = 0xAF; // bit 0 automatic exposure, bit 1 automatic gain
constexpr uint8_t kRegAutoGainMax = 0x36;     // MT9V022: the automatic gain's maximum x 16
constexpr uint8_t kRegAutoGainMaxV024 = 0xAB; // MT9V024
constexpr uint8_t kRegFineShutter = 0xD5; // MT9V024: fine exposure in pixel clocks
constexpr uint16_t kMt9v024 = 0x1324;
// What the chip's automatic exposure settles at in the model (its scripted result).
constexpr uint32_t kAutoRows = 480;
// The sensitivity of the model's MT9V022: the drivers' defaults, 30 ms at gain 2 (register 0x35 at
// 32), show the scene a little below mid-grey.
constexpr double kMt9v022ReferenceExposureMs = 30.0 * 2.0 / kDefaultExposureShare;

// Timing in pixel clocks, derived from the MT9V022's registers.
struct tMt9v022Timing
{
    uint32_t rowLength = 0;   // pixel clocks
    uint64_t exposureClocks = 0;
    uint64_t frameClocks = 0;
    double gain = 1.0;    // the gain register's (manual gain)
    bool autoGain = false; // the chip's automatic gain chooses it
};

tMt9v022Timing mt9v022Timing(const WordRegChip& chip)
{
    const auto reg = [&chip](uint8_t r) { return uint32_t(chip.getRegister(r)); };
    tMt9v022Timing t;
    t.rowLength = reg(kRegWindowWidth) + reg(kRegHBlank);
    const uint32_t autoControl = reg(kRegAutoControl);
    // With automatic exposure on, the shutter register is ignored and the fixed kAutoRows is used.
    const uint64_t rows = autoControl & 1 ? kAutoRows : reg(kRegShutter);
    // Register 0x00 holding the MT9V024 id adds its fine shutter clocks.
    const uint64_t fine = reg(0x00) == kMt9v024 ? reg(kRegFineShutter) : 0;
    t.exposureClocks = rows * t.rowLength + fine;
    const uint64_t vblankClocks = uint64_t(reg(kRegVBlank)) * t.rowLength + 4;
    const uint64_t readoutClocks = uint64_t(reg(kRegWindowHeight)) * t.rowLength;
    // Example: row length 752 + 94 = 846, 480 rows, height 480, vertical blank 45: shutter 482·846
    // + 4 = 407776, blank 38074, read-out 406080; simultaneous read-out takes max(407776, 444154)
    // = 444154 clocks, sequential read-out the sum 851930.
    const uint64_t shutterClocks = (rows + 2) * t.rowLength + fine + 4;
    // simultaneous read-out overlaps the exposure with the previous frame's read-out; sequential
    // and snapshot read-out follow it
    if ((reg(kRegChipControl) & 0x110) == 0x100)
        t.frameClocks = std::max(shutterClocks, vblankClocks + readoutClocks);
    else
        t.frameClocks = shutterClocks + vblankClocks + readoutClocks;
    t.autoGain = (autoControl & 2) != 0;
    // The low 7 bits are in sixteenths: 32 gives 2.0.
    t.gain = double(reg(kRegGain) & 0x7F) / 16.0;
    return t;
}

// The gain the MT9V022's automatic gain chooses in the model: the scene at its own mean grey (the
// reference exposure at unity gain and response), in sixteenths from unity to the chip's maximum.
double mt9v022AutoGain(const WordRegChip& chip, double exposureMs, double response)
{
    // The MT9V024 keeps its maximum in another register; both are read in sixteenths from the low
    // 7 bits.
    const double maximum = double(chip.getRegister(chip.getRegister(0x00) == kMt9v024 ? kRegAutoGainMaxV024
                                                                                       : kRegAutoGainMax) &
                                  0x7F) /
                           16.0;
    // A zero, negative or NaN exposure or response yields the maximum, never below 1.
    if (!(exposureMs > 0.0) || !(response > 0.0))
        return std::max(maximum, 1.0);
    // At half the reference exposure with response 1, wanted is 2.0; results are rounded to
    // sixteenths and clamped to 1 .. maximum.
    const double wanted = std::round(kMt9v022ReferenceExposureMs / (exposureMs * response) * 16.0) / 16.0;
    return std::clamp(wanted, 1.0, std::max(maximum, 1.0));
}

// The MT9T001's analogue gain of a gain register: bits 0-5 in eighths, bit 6 doubles, bits 8-14
// add digital gain in eighths.
double mt9t001GainFactor(uint32_t r)
{
    // Example: 0x0048 has bit 6 set and 8 eighths, so 2 · 8 · 0.125 = 2.0, and digital bits of 0
    // multiply by 1.
    return double((r >> 6 & 1) + 1) * double(r & 0x3F) * 0.125 * (double(r >> 8 & 0x7F) * 0.125 + 1.0);
}

// MT9T001/MT9M001: shutter width in rows over 0x08 (upper) and 0x09, rows of window width plus
// horizontal blank; the gain registers of red (0x2D), green (0x2B and 0x2E) and blue (0x2C) pixels.
// The rows' fixed overhead is left out: the model's exposure is close to the driver's, not exact.
struct tMt9x001Light
{
    double exposureClocks = 0;
    std::array<double, 3> gain{1.0, 1.0, 1.0};
};

tMt9x001Light mt9x001Light(const WordRegChip& chip)
{
    const auto reg = [&chip](uint8_t r) { return uint32_t(chip.getRegister(r)); };
    tMt9x001Light l;
    // The shutter width is a 32-bit row count over two 16-bit registers.
    const uint64_t rows = uint64_t(reg(0x08)) << 16 | reg(0x09);
    l.exposureClocks = double(rows) * double(reg(0x04) + 1 + reg(0x05));
    // Green takes the mean of its two gain registers; each gain scales that channel's response in
    // sensorLight.
    l.gain = {mt9t001GainFactor(reg(0x2D)), (mt9t001GainFactor(reg(0x2B)) + mt9t001GainFactor(reg(0x2E))) / 2,
              mt9t001GainFactor(reg(0x2C))};
    return l;
}

} // namespace

double Fx2Camera::pixelClockHz() const
{
    return m_spec.sensorClockHz;
}

tSensorLight Fx2Camera::sensorLight(uint32_t sensor) const
{
    tSensorLight light;
    light.filter = m_spec.colorFilter;
    light.response = m_spec.channelResponse;
    if (m_sensors.empty())
        return light;
    // An index past the list falls back to the first sensor.
    const auto [kind, chip] = m_sensors[sensor < m_sensors.size() ? sensor : 0];
    if (kind == CameraSpec::tChip::MT9V022) {
        const WordRegChip& words = *static_cast<const WordRegChip*>(chip);
        const tMt9v022Timing t = mt9v022Timing(words);
        light.exposureMs = double(t.exposureClocks) / pixelClockHz() * 1e3;
        // grey sensors answer with their green response
        light.gain = t.autoGain ? mt9v022AutoGain(words, light.exposureMs, light.response[1]) : t.gain;
        light.referenceExposureMs = kMt9v022ReferenceExposureMs;
    } else if (kind == CameraSpec::tChip::MT9X001) {
        const tMt9x001Light l = mt9x001Light(*static_cast<const WordRegChip*>(chip));
        light.exposureMs = l.exposureClocks / pixelClockHz() * 1e3;
        for (uint32_t c = 0; c < 3; ++c)
            light.response[c] *= l.gain[c];
    }
    // The HV71x1 reads each row out from its right end (its formats carry the horizontal mirror).
    if (kind == CameraSpec::tChip::HV7131 || kind == CameraSpec::tChip::HV7141)
        light.mirror = kReadoutColumnsReversed;
    return light;
}

tSceneWindow Fx2Camera::sceneWindow(const tGeometry& g) const
{
    // For other sensors the scene is exactly the frame: origin 0, step 1.
    if (m_sensors.empty() || m_sensors.front().first != CameraSpec::tChip::MT9V022)
        return tSceneWindow{0, 0, 1, g.width, g.height};
    // The MT9V022's window on its array of 754 x 482 pixels, counted as the driver's region counts
    // them (a colour sensor's default region, 754 x 482 from (0, 0), is the whole array): column
    // start 0x01 is the array's column, row start 0x02 its row + 4; binned pixels take every 2^c-th
    // pixel of the array (pairs of neighbours on a colour sensor). The scene and the colour filter
    // lie on the whole array, whatever the window: a window of the other parity starts on another
    // colour of the filter.
    const auto* sensor = static_cast<const WordRegChip*>(m_sensors.front().second);
    const auto word = [sensor](uint8_t reg) { return uint32_t(sensor->getRegister(reg)); };
    const uint32_t mode = word(0x0D);
    tSceneWindow w;
    w.x0 = word(0x01);
    // The row start counts from 4, floored at 0.
    w.y0 = word(0x02) > 4 ? word(0x02) - 4 : 0;
    // The step follows the column binning code, capped at 2 as in frameGeometry, giving 1, 2 or 4.
    w.step = 1u << std::min(2u, mode >> 2 & 3);
    // The full array is at least 754 x 480 and grows when the window reaches beyond it.
    w.fullWidth = std::max(754u, w.x0 + g.width * w.step);
    w.fullHeight = std::max(480u, w.y0 + g.height * w.step);
    return w;
}

SensorScene Fx2Camera::sensorScene() const
{
    const tGeometry g = frameGeometry();
    return SensorScene(sensorLight(), g.width, g.height, sceneWindow(g));
}

int64_t Fx2Camera::sensorFramePeriodNs() const
{
    // Only the MT9V022 has a modelled frame period; 0 means none.
    if (m_sensors.empty() || m_sensors.front().first != CameraSpec::tChip::MT9V022)
        return 0;
    const tMt9v022Timing t = mt9v022Timing(*static_cast<const WordRegChip*>(m_sensors.front().second));
    // For example, 444154 clocks at 25 MHz give 17766160 ns.
    return int64_t(double(t.frameClocks) / pixelClockHz() * 1e9);
}

bool Fx2Camera::paceDue() const
{
    // The caller holds m_streamLock; a frame is due only between frames, while free-running and
    // with a read waiting.
    const tStream& s = m_stream;
    return s.streaming && !s.triggered && !s.inFrame && s.readPosted &&
           s.pacer.isDue(platform::KernelClock::current()->now());
}

int64_t Fx2Camera::dueTime(uint32_t frame) const
{
    // Frame n is due n + 1 periods after the start, so frame 0 waits one whole period.
    return m_stream.startTime + int64_t(frame + 1) * m_spec.framePeriodNs;
}

size_t Fx2Camera::produce(uint8_t* data, size_t length)
{
    std::lock_guard<std::mutex> g(m_streamLock);
    tStream& s = m_stream;
    size_t written = 0;
    // The loop keeps filling one read across frame boundaries while the stream free-runs; any
    // condition that marks a frame end with a short packet stops it after one frame.
    for (;;) {
        const size_t n = produceFrame(data + written, length - written);
        written += n;
        // Without vsync packets the firmware streams on: a read that is not full yet takes the
        // start of the next free-running frame.
        const bool continuous = s.streaming && !s.triggered && !(s.word & Cam::READ_VSYNC_PACKETS) && !s.inFrame &&
                                !s.stopPending && !s.shortenPending && !s.endedShort;
        if (n == 0 || written == length || !continuous)
            break;
    }
    return written;
}

size_t Fx2Camera::produceFrame(uint8_t* data, size_t length)
{
    tStream& s = m_stream;
    // readPosted records that a read is waiting, but only while streaming; tick uses it to tell
    // overruns from waiting frames.
    if (!s.streaming || s.noData || s.stopped) {
        s.readPosted = s.streaming;
        return 0;
    }
    // A new frame needs, in this order, a pending trigger, or a due time under a fixed period, or
    // the sensor pacer's consent; otherwise the read waits with nothing written.
    if (!s.inFrame) {
        if (s.triggered) {
            if (s.triggersPending == 0) {
                s.readPosted = true;
                return 0;
            }
            // Each triggered frame consumes one pending trigger.
            --s.triggersPending;
        } else if (m_spec.framePeriodNs > 0 &&
                   platform::KernelClock::current()->now() < dueTime(s.framesStarted)) {
            s.readPosted = true;
            return 0;
        } else if (m_spec.pacedBySensor &&
                   !s.pacer.begin(platform::KernelClock::current()->now(), sensorFramePeriodNs())) {
            s.readPosted = true;
            return 0;
        }
        // A shortened frame ends short even when the shorten size is larger than the frame.
        s.frameBytes = s.geometry.frameBytes();
        s.endedShort = false;
        if (s.shortenPending) {
            s.frameBytes = std::min(s.frameBytes, s.shortenTo);
            s.shortenPending = false;
            // a shortened frame ends its read with a short packet
            s.endedShort = true;
        }
        // An empty geometry, as frameGeometry gives for an impossible window, produces no data at
        // all.
        if (s.frameBytes == 0) {
            s.readPosted = true;
            return 0;
        }
        s.inFrame = true;
        s.offset = 0;
        ++s.framesStarted;
        // The scene is rebuilt at each frame start, so register changes apply from the next frame
        // on.
        s.scene.reset();
        if (m_spec.image == CameraSpec::eImage::SCENE)
            s.scene = std::make_shared<const SensorScene>(sensorLight(), s.geometry.width, s.geometry.height,
                                                          sceneWindow(s.geometry));
    }
    // A pending stop caps the frame; reaching the cap leaves n at 0, and the stream stops until
    // the next start.
    uint32_t end = s.frameBytes;
    if (s.stopPending)
        end = std::min(end, s.stopAfter);
    const size_t n = std::min<size_t>(length, end - s.offset);
    if (n == 0) {
        s.stopped = true;
        s.readPosted = true;
        return 0;
    }
    // Frames are numbered from 0 for the fill, hence the - 1.
    fillFrame(s.framesStarted - 1, s.offset, data, n);
    s.offset += uint32_t(n);
    s.readPosted = false;
    // A frame counts as completed only at its full size, never at a stop cap.
    if (s.offset == s.frameBytes) {
        s.inFrame = false;
        ++s.framesCompleted;
    }
    return n;
}

// Called outside m_streamLock; the source produces under that lock.
void Fx2Camera::wakeStream()
{
    // Installing the source again tells the bus that the endpoint can make progress.
    setInSource(kImageEndpoint, [this](uint8_t* data, size_t length) { return produce(data, length); });
}

void Fx2Camera::tick()
{
    bool overflow = false;
    {
        std::lock_guard<std::mutex> g(m_streamLock);
        tStream& s = m_stream;
        // Sensor-paced frames never overrun: a due frame just waits for a read.
        if (m_spec.pacedBySensor) {
            // late frames wait for their read; nothing overflows
            if (!paceDue())
                return;
        } else {
            // Fixed-period overruns are checked only between frames of a free-running stream.
            if (!s.streaming || s.triggered || m_spec.framePeriodNs <= 0 || s.inFrame)
                return;
            const int64_t now = platform::KernelClock::current()->now();
            uint32_t due = 0;
            // Example: start 0, period 10 ms, 2 frames started, now 35 ms: frame 2 was due at 30
            // ms, frame 3 at 40 ms, so due is 1.
            while (dueTime(s.framesStarted + due) <= now)
                ++due;
            if (due == 0)
                return;
            // With no read waiting, every due frame is counted as both started and lost, so the
            // due times move past now.
            if (!s.readPosted) {
                // the FIFO fills while nobody reads: the firmware halts the endpoint
                s.framesStarted += due;
                s.framesLost += due;
                overflow = true;
            }
        }
    }
    // The status and the stall are set after m_streamLock is released.
    if (overflow) {
        setStatus({0, Req::STATUS_FUNCTION_ERROR, Cam::FUNCTION_FIFO_OVERFLOW, 0});
        stallNext(kImageEndpoint);
    }
    wakeStream();
}

void Fx2Camera::startStream(uint16_t word)
{
    // Set before frameGeometry, which reads it for the decoder, and outside m_streamLock.
    m_startingWord = word;
    const tGeometry geometry = frameGeometry();
    std::lock_guard<std::mutex> g(m_streamLock);
    tStream& s = m_stream;
    s.word = word;
    s.streaming = true;
    // Either trigger flag makes the stream wait for triggers instead of free-running.
    s.triggered = (word & (Cam::READ_SOFT_TRIGGER | Cam::READ_EXTERNAL_TRIGGER)) != 0;
    s.geometry = geometry;
    s.inFrame = false;
    s.stopped = false;
    s.triggersPending = 0;
    s.startTime = platform::KernelClock::current()->now();
    // Restarting the pacer lets the first paced frame begin at once; completed and lost counts
    // carry over across restarts.
    s.pacer.restart(s.startTime);
    s.framesStarted = 0;
}

void Fx2Camera::stopStream()
{
    std::lock_guard<std::mutex> g(m_streamLock);
    // The stop flag and the pending shorten and stop faults are left as they are.
    m_stream.word = 0;
    m_stream.streaming = false;
    m_stream.inFrame = false;
    m_stream.triggersPending = 0;
}

void Fx2Camera::trigger()
{
    {
        std::lock_guard<std::mutex> g(m_streamLock);
        tStream& s = m_stream;
        // Every trigger is counted, even one that starts no frame.
        ++m_triggerCount;
        if (!s.streaming || !s.triggered)
            return;
        // Only one trigger can wait: one arriving during a frame or while another is pending is
        // lost.
        if (s.inFrame || s.triggersPending > 0)
            ++m_triggersLost;
        else
            ++s.triggersPending;
    }
    wakeStream();
}

void Fx2Camera::externalTrigger()
{
    // The lock order is m_fx2Lock, then m_streamLock; trigger takes the stream lock again after
    // the inner scope has released it.
    std::lock_guard<std::recursive_mutex> g(m_fx2Lock);
    {
        std::lock_guard<std::mutex> s(m_streamLock);
        // Without the external-trigger flag a pulse is counted but starts no frame.
        if (!(m_stream.word & Cam::READ_EXTERNAL_TRIGGER)) {
            ++m_triggerCount;
            return;
        }
    }
    trigger();
}

// ---- requests

Fx2Camera::tResult Fx2Camera::answer(uint8_t* data, size_t length, const std::vector<uint8_t>& bytes)
{
    // The answer is cut to the length the host asked for.
    const size_t n = std::min(length, bytes.size());
    std::memcpy(data, bytes.data(), n);
    return acknowledge(n);
}

Fx2Camera::tResult Fx2Camera::onVendorRequest(const UsbSetupPacket& setup, uint8_t* data, size_t length)
{
    tPacket packet;
    packet.request = setup.bRequest;
    packet.value = setup.wValue;
    packet.index = setup.wIndex;
    // Bit 7 of the request type marks IN; only OUT requests log their data.
    packet.in = (setup.bmRequestType & 0x80) != 0;
    if (!packet.in)
        packet.data.assign(data, data + length);
    m_packets.push_back(std::move(packet));
    return onCameraRequest(setup, data, length);
}

Fx2Camera::tResult Fx2Camera::onCameraRequest(const UsbSetupPacket& setup, uint8_t* data, size_t length)
{
    const bool in = (setup.bmRequestType & 0x80) != 0;
    const uint8_t request = setup.bRequest;
    // Returns a refusal for an IN request or a wrong data length, and nothing when the request may
    // go on.
    const auto outOnly = [&](size_t bytes) -> std::optional<tResult> {
        if (in)
            return refuse(Req::REQUEST_INVALID_DIRECTION, request);
        if (length != bytes)
            return refuse(Req::REQUEST_INVALID_PARAMETER, request);
        return std::nullopt;
    };
    switch (request) {
    case Cam::RESET:
        if (in) {
            // An IN reset answers the reset retries when wValue is 1, otherwise the status bits
            // when wIndex is 1.
            if (setup.wValue == 1)
                return answer(data, length, {m_spec.resetRetries});
            if (setup.wIndex == 1)
                return answer(data, length, {m_statusBits});
            return refuse(Req::REQUEST_INVALID_PARAMETER, request);
        }
        {
            // the frame under way is dropped; reading goes on with the next one
            std::lock_guard<std::mutex> g(m_streamLock);
            // The offset is reset when the next frame begins.
            m_stream.inFrame = false;
        }
        return acknowledge(0);
    case Cam::READ:
        if (auto refused = outOnly(0))
            return *refused;
        // A zero low byte stops the stream; any other word starts it with all its flags.
        if (setup.wValue & 0xFF)
            startStream(setup.wValue);
        else
            stopStream();
        // Woken in both cases so that a waiting read sees the new state.
        wakeStream();
        return acknowledge(0);
    case Cam::LASER_CALIBRATION:
        if (auto refused = outOnly(2))
            return *refused;
        return acknowledge(2);
    case Cam::LIGHTING:
        if (in) {
            if (setup.wIndex == 0)
                return answer(data, length, {uint8_t(m_spec.illumination ? 1 : 0), 0});
            if (setup.wIndex == 3)
                return answer(data, length, {uint8_t(m_spec.statusLedOff ? 1 : 0), 0});
            return refuse(Req::REQUEST_INVALID_PARAMETER, request);
        }
        // Only index 3, the status LED, changes state; other OUT lighting requests are
        // acknowledged without effect.
        if (setup.wIndex == 3)
            m_spec.statusLedOff = setup.wValue != 0;
        return acknowledge(0);
    case Cam::BOARD_REVISION:
        if (!in)
            return refuse(Req::REQUEST_INVALID_DIRECTION, request);
        // A negative board answer makes the request unknown.
        if (m_spec.boardAnswer < 0)
            return refuse(Req::REQUEST_INVALID, request);
        return answer(data, length, {uint8_t(m_spec.boardAnswer)});
    case Cam::TRIGGER_CONFIG:
        if (auto refused = outOnly(Cam::kTriggerPacketSize))
            return *refused;
        return acknowledge(length);
    case Cam::SYNC_CONFIG:
        // IN requests are answered, first to match: the timing block when the buffer holds it,
        // then a scripted pair of counters, then the live counters.
        if (in && length >= m_syncTiming.size())
            return answer(data, length, std::vector<uint8_t>(m_syncTiming.begin(), m_syncTiming.end()));
        if (in && !m_scriptedCounters.empty()) {
            const auto [caught, skipped] = m_scriptedCounters.front();
            m_scriptedCounters.erase(m_scriptedCounters.begin());
            return answer(data, length, {uint8_t(caught), uint8_t(caught >> 8), uint8_t(skipped), uint8_t(skipped >> 8)});
        }
        if (in) {
            // Live counters go out little-endian and are cleared by the read: a count of 0x0102 is
            // sent as 02 01.
            const std::vector<uint8_t> counters = {uint8_t(m_triggerCount), uint8_t(m_triggerCount >> 8),
                                                   uint8_t(m_triggersLost), uint8_t(m_triggersLost >> 8)};
            m_triggerCount = 0;
            m_triggersLost = 0;
            return answer(data, length, counters);
        }
        // OUT requests must carry exactly the sync packet size.
        if (length != Cam::kSyncPacketSize)
            return refuse(Req::REQUEST_INVALID_PARAMETER, request);
        return acknowledge(length);
    case Cam::TIMEOUT:
        if (auto refused = outOnly(0))
            return *refused;
        return acknowledge(0);
    case Cam::GPIO:
        if (in)
            return answer(data, length, {m_gpio});
        if (length != 1)
            return refuse(Req::REQUEST_INVALID_PARAMETER, request);
        return acknowledge(1);
    case Cam::TRIGGER: {
        if (auto refused = outOnly(0))
            return *refused;
        bool soft = false;
        {
            std::lock_guard<std::mutex> g(m_streamLock);
            // Only wValue 0 triggers, and only while the stream waits for soft triggers; the
            // stream lock is released before trigger takes it again.
            soft = setup.wValue == 0 && (m_stream.word & Cam::READ_SOFT_TRIGGER);
        }
        if (soft)
            trigger();
        return acknowledge(0);
    }
    case Cam::STROBE_CONFIG:
        if (auto refused = outOnly(Cam::kStrobePacketSize))
            return *refused;
        return acknowledge(length);
    case Cam::DEVICE_SPEED:
        if (auto refused = outOnly(0))
            return *refused;
        return acknowledge(0);
    case Cam::SOFT_STROBE:
        if (!in)
            return refuse(Req::REQUEST_INVALID_DIRECTION, request);
        return answer(data, length, {m_spec.softStrobeAnswer});
    default:
        // Unknown requests are refused as invalid.
        return refuse(Req::REQUEST_INVALID, request);
    }
}

} // namespace sim
