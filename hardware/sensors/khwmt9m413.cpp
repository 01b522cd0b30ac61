/*
 * Drives the MT9M413 sensor through a byte control block (m_block), which is copied into an FPGA
 * design's 16-bit register image, and through a set of DAC channels for its eight voltages.
 * onPropertySet handles each property change. Timing, row and dark-offset changes edit
 * little-endian fields of m_block and call reinit to copy and write the block; timing changes then
 * call updateTiming to refresh the frame rate and exposure. Voltage changes go straight to the DAC
 * port mapped to their id. init must run first: it stores the clock and channels, builds the block
 * and loads the defaults record, and every write is handed back as a KhwTransfer.
 */
#include "hardware/sensors/khwmt9m413.h"

#include "foundation/log/kulogstream.h"
#include "foundation/core/kutruncate.h"
#include "hardware/khwpropaccess.h"

#include <algorithm>
#include <cmath>

using khwprop::clipIntoRange;
using khwprop::clippedValue;
using khwprop::raw;
using khwprop::rawDefault;
using khwprop::setSingleValue;
using khwprop::setThrough;

namespace {

// Byte offsets into m_block; the row constants each mark the low byte of a 16-bit little-endian
// field (bytes 4-5, 6-7, 10-11 and 12-13).
constexpr uint32_t kRunByte = 2;
constexpr uint32_t kDarkOffsetByte = 3;
constexpr uint32_t kFirstRow = 4;
constexpr uint32_t kLastRow = 6;
constexpr uint32_t kExposureRows = 10;
constexpr uint32_t kFrameRows = 12;

// The eight voltage properties, which go to DAC channels rather than into the control block.
bool isVoltage(uint32_t id)
{
    switch (id) {
    case PROPID_CAM_VLP_VOLTAGE_F:
    case PROPID_CAM_VREF1_VOLTAGE_F:
    case PROPID_CAM_VREF2_VOLTAGE_F:
    case PROPID_CAM_VREF4_VOLTAGE_F:
    case PROPID_CAM_VLN1_VOLTAGE_F:
    case PROPID_CAM_VLN2_VOLTAGE_F:
    case PROPID_CAM_DARK_OFFSET_VOLTAGE_F:
    case PROPID_CAM_VRST_PIX_VOLTAGE_F:
        return true;
    default:
        return false;
    }
}

// max(vblank + rows, 1290) as the low 16 bits.
uint16_t frameRowsFor(int vblank, uint16_t exposureRows)
{
    // The sum is taken in 64 bits so a large vblank cannot overflow, then raised to the minimum.
    // vblank 10 with 100 exposure rows gives 1290; vblank 2000 with 1000 rows gives 3000; a total
    // of 70000 is stored as 4464.
    const int64_t rows = std::max<int64_t>(int64_t(vblank) + exposureRows, KhwMT9M413::kMinFrameRows);
    return static_cast<uint16_t>(uint64_t(rows) & 0xFFFFu);
}

} // namespace

// Publishes the fixed properties: pixel clock with default 15 MHz in the range 5 to 30, a full
// 1280 x 1024 ROI, CMOS device type and GRBG orientation. Voltages are left to init, which
// publishes only those that have a DAC channel.
KhwMT9M413::KhwMT9M413(const std::string& /*name*/)
    : tConfigObject(tConfig::serializableName(), KhwMT9M413Configs::factoryConfig()),
      m_pixelClock(0.0f, 15.0f, 5.0f, 30.0f, 0.1f, true, "Pixel Clock [MHz]"),
      m_deviceType(static_cast<unsigned long>(PROPID_CAM_DEVICE_TYPE_CMOS)), m_sensorSize(KuSize<int>(1280, 1024)),
      m_monochromeMode(false), m_framerate(0.0f),
      m_roi(KuRect<int>(0, 0, 1280, 1024), KuRect<int>(0, 0, 1280, 1024), KuRect<int>(0, 0, 1280, 1),
            KuRect<int>(0, 0, 1280, 1024), KuRect<int>(1, 1, 1, 1), true, "ROI"),
      m_bayerOrientation(static_cast<unsigned long>(PROPID_CAM_BAYER_PATTERN_ORIENTATION_GRBG))
{
    tConfig& current = cur();
    addProperty(&m_pixelClock);
    addProperty(&m_deviceType);
    addProperty(&m_deviceTypeCmos);
    addProperty(&m_sensorSize);
    addProperty(&m_monochromeMode);
    addProperty(&m_framerate);
    addProperty(&m_roi);
    addProperty(&current.exposure);
    addProperty(&current.vblank);
    addProperty(&current.darkOffset);
}

KhwMT9M413::~KhwMT9M413() = default;

const KhwMT9M413::tDacChannel* KhwMT9M413::channel(uint32_t id) const
{
    // A channel counts only when its id is mapped and it has a DAC; otherwise callers skip the
    // hardware.
    const auto entry = m_dacChannels.find(id);
    return entry == m_dacChannels.end() || !entry->second.dac ? nullptr : &entry->second;
}

void KhwMT9M413::setField16(uint32_t offset, uint16_t value)
{
    // Little-endian: 1290 (0x050A) stores 0x0A at offset and 0x05 after it, the byte order reinit
    // packs into 16-bit words.
    m_block[offset] = uint8_t(value & 0xFF);
    m_block[offset + 1] = uint8_t(value >> 8);
}

uint16_t KhwMT9M413::getExposureRows() const
{
    return uint16_t(m_block[kExposureRows] | m_block[kExposureRows + 1] << 8);
}

uint16_t KhwMT9M413::getFrameRows() const
{
    return uint16_t(m_block[kFrameRows] | m_block[kFrameRows + 1] << 8);
}

void KhwMT9M413::setRows()
{
    const KuRect<int> roi = raw(m_roi);
    // First and last ROI rows, both inclusive: y 0 with height 1024 gives rows 0 and 1023. Each is
    // cut to 16 bits.
    setField16(kFirstRow, uint16_t(uint32_t(roi.y()) & 0xFFFFu));
    setField16(kLastRow, uint16_t(uint32_t(roi.y() + roi.height() - 1) & 0xFFFFu));
}

// ---- initialisation ----

void KhwMT9M413::init(float pixelClockMHz, const tDacChannels& dacs, bool monochrome)
{
    KhwTransfer local;
    m_pixelClock.setValue(pixelClockMHz);
    // Skipped when the caller passes the driver's own map, so the map is never assigned onto
    // itself.
    if (&dacs != &m_dacChannels)
        m_dacChannels = dacs;
    setSingleValue(m_monochromeMode, monochrome);
    // Bayer orientation is published only for colour sensors.
    if (!monochrome)
        addProperty(&m_bayerOrientation);

    // The run byte (2) starts at 1. The lines below fill the row fields: exposure from
    // kInitialExposureRows, and frame rows from the factory vblank default.
    m_block = {0, 1, 1, 0, 0, 0, 0, 0, 0, 0x7F, 0, 0, 0, 0};
    setRows();
    setField16(kExposureRows, kInitialExposureRows);
    setField16(kFrameRows, frameRowsFor(rawDefault(getrFactoryDefaults().vblank), kInitialExposureRows));

    tConfig& current = cur();
    // Loads the defaults record into the live properties before the voltages are filtered.
    current = getrDefaults();
    current.forEachVoltage([&](auto& v) {
        const uint32_t id = v.getId();
        // Publishes only voltages that have a DAC channel, and reads each back from its DAC at
        // once so the record holds the hardware's value.
        if (m_dacChannels.count(id)) {
            addProperty(&v);
            onPropertyGet(id);
        } else {
            removeProperty(&v);
        }
    });
    // A DAC that was never set reads back 0.0 V, below the minimum of six voltages: storing the
    // record and applying it again would refuse them. The driver starts inside its own ranges: a
    // published voltage is set to its clipped value, an unpublished one takes it as data.
    current.forEachVoltage([&](auto& v) {
        const float clipped = clippedValue(v);
        if (clipped == raw(v))
            return;
        if (m_dacChannels.count(v.getId()))
            local += setThrough(v, clipped);
        else
            clipIntoRange(v);
    });
    // Writes the finished block, then reapplies the exposure so that rows and frame rate match the
    // clock; the collected transfers are checked before init returns.
    local += reinit();
    local += updateTiming(true);
    local.checkPending();
}

// ---- control block ----

KhwTransfer KhwMT9M413::reinit()
{
    KhwTransfer result;
    // With no design or no register image, nothing is written and an empty transfer is returned;
    // m_block keeps its edits for the next call.
    uint16_t* const p = m_fpgaDesign ? m_fpgaDesign->locatorK() : nullptr;
    if (!p)
        return result;
    // The design's image holds 16-bit registers; the block's bytes go in little-endian pairs.
    const auto copyBlock = [&] {
        for (uint32_t k = 0; k < kControlBlockSize / 2; ++k)
            p[k] = uint16_t(m_block[2 * k] | m_block[2 * k + 1] << 8);
    };
    // The running state is read from the image, not from m_block. Word 1's low byte is byte 2 (the
    // run byte), and word 6 holds the frame rows last written.
    const bool fpgaRunning = (p[kRunByte / 2] & 0xFF) != 0;
    if (fpgaRunning && p[kFrameRows / 2] != getFrameRows()) {
        // The sensor is stopped while its frame length changes.
        m_block[kRunByte] = 0;
        copyBlock();
        result += m_fpgaDesign->writeControlRegs();
        // Set back to 1 before the second write, which restarts the sensor with the new frame
        // length; both writes join the result in order.
        m_block[kRunByte] = 1;
    }
    copyBlock();
    result += m_fpgaDesign->writeControlRegs();
    return result;
}

KhwTransfer KhwMT9M413::reset(uint32_t stage)
{
    // Stage 0 clears the run byte and any other stage sets it; reinit then writes the block.
    m_block[kRunByte] = stage != 0 ? 1 : 0;
    return reinit();
}

// ---- timing ----

KhwTransfer KhwMT9M413::updateTiming(bool reapply)
{
    tConfig& current = cur();
    const float clock = raw(m_pixelClock);
    // At 15 MHz one clock lasts about 66.7 ns, and a row lasts kRowClocks of them.
    m_secondsPerClock = 1.0f / (clock * 1e6f);
    m_rowLength = kRowClocks;
    const float rowSeconds = float(kRowClocks) * m_secondsPerClock;
    // A negative exposure stands for the chip's current value, which becomes exposure rows times
    // row time in ms.
    if (raw(current.exposure) < 0.0f)
        current.exposure.setValue(float(getExposureRows()) * rowSeconds * 1000.0f);
    // Frame rate is the inverse of frame rows times row time: 1290 rows of 50 µs each give about
    // 15.5 fps.
    setSingleValue(m_framerate, 1.0f / (float(getFrameRows()) * rowSeconds));
    kuLogI << "Exposure: " << getExposureRows() << "   Frame time: " << getFrameRows() << KuLogStream::endLine;
    kuLogI << "Framerate: " << raw(m_framerate) << "    m_pixel_clock_mhz: " << clock << KuLogStream::endLine;
    const float e = raw(current.exposure);
    // Reapplying goes through the exposure property, whose hook calls updateTiming(false). That
    // inner call fires the timing callbacks, so they are not fired a second time here.
    if (reapply && e >= 0.0f)
        return setThrough(current.exposure, e);
    KhwTransfer result;
    callTimingChangedCallbacks(result);
    return result;
}

// ---- property hooks ----

void KhwMT9M413::onPropertySet(uint32_t id, const KuVariant& /*previous*/, bool changed, KuVariant* result)
{
    tConfig& current = cur();
    KhwTransfer t;
    if (isVoltage(id)) {
        if (const tDacChannel* c = channel(id)) {
            current.forEachVoltage([&](auto& v) {
                // The DAC is set to the record's value on every set, even when changed is false;
                // unmapped ids write nothing.
                if (v.getId() == id)
                    t += c->dac->setVoltage(raw(v), KhwDacPort(int32_t(c->port)));
            });
        }
    } else {
        switch (id) {
        case PROPID_CAM_EXPOSURE_TIME_F: {
            // Row time in ms. The exposure is rounded to the nearest row count: 20 ms at 0.1 ms
            // per row gives 200.5, stored as 200.
            const float denominator = float(m_rowLength) * m_secondsPerClock * 1000.0f;
            const uint16_t rows = kuLowU16(double(raw(current.exposure) / denominator) + 0.5);
            // The block is written only when the row count changes. Frame rows are updated along
            // with it because they must be at least vblank plus exposure rows.
            if (rows != getExposureRows()) {
                setField16(kExposureRows, rows);
                setField16(kFrameRows, frameRowsFor(raw(current.vblank), rows));
                t += reinit();
            }
            // Passes false so the exposure is not set again, which would re-enter this case.
            t += updateTiming(false);
            break;
        }
        case PROPID_CAM_VBLANK_DURATION_I:
            // An unchanged value writes nothing. A new vblank moves the frame rows, and the
            // exposure is then reapplied against them.
            if (changed) {
                setField16(kFrameRows, frameRowsFor(raw(current.vblank), getExposureRows()));
                t += reinit();
                t += updateTiming(true);
            }
            break;
        case PROPID_CAM_DARK_OFFSET_B:
            if (changed) {
                // Byte 3 becomes 1 or 0.
                m_block[kDarkOffsetByte] = raw(current.darkOffset) ? 1 : 0;
                t += reinit();
            }
            break;
        case PROPID_CAM_ROI_RECT_I:
            if (changed) {
                // Only the ROI's rows reach the block; its columns do not.
                setRows();
                t += reinit();
                t += updateTiming(true);
            }
            break;
        case PROPID_CAM_PIXEL_CLOCK_F:
            // A new clock changes the row time, so the exposure in ms is reapplied to get new row
            // counts.
            if (changed)
                t += updateTiming(true);
            break;
        default:
            break;
        }
    }
    // Transfers join the caller's result only when the caller supplies one.
    if (!t.isEmpty() && result)
        result->getr<KhwTransfer>() += t;
}

void KhwMT9M413::onPropertyGet(uint32_t id)
{
    // Only mapped voltages are read back; the others keep their stored value.
    if (!isVoltage(id))
        return;
    const tDacChannel* c = channel(id);
    if (!c)
        return;
    tConfig& current = cur();
    current.forEachVoltage([&](auto& v) {
        if (v.getId() == id)
            v.setValue(c->dac->getVoltage(KhwDacPort(int32_t(c->port))));
    });
}

// ---- configuration record ----

KuVariant KhwMT9M413::setValue(uint32_t which, const tConfig& given)
{
    // A copy: the given record may be the current one, which the sets below change.
    const tConfig record = given;
    tConfig& c = cur();
    // Defaults go to both the defaults record and the current record. Values, the chip and the
    // result are left untouched.
    if (which == DEFAULTS) {
        for (tConfig* target : {&getrDefaults(), &c}) {
            target->exposure.setDefault(raw(record.exposure));
            target->vblank.setDefault(raw(record.vblank));
            target->darkOffset.setDefault(raw(record.darkOffset));
            target->vlp.setDefault(raw(record.vlp));
            target->vref1.setDefault(raw(record.vref1));
            target->vref2.setDefault(raw(record.vref2));
            target->vref4.setDefault(raw(record.vref4));
            target->vln1.setDefault(raw(record.vln1));
            target->vln2.setDefault(raw(record.vln2));
            target->darkOffsetVoltage.setDefault(raw(record.darkOffsetVoltage));
            target->vrstPix.setDefault(raw(record.vrstPix));
        }
        return KuVariant();
    }
    // Any index other than DEFAULTS or CURRENT returns an empty variant.
    if (which != CURRENT)
        return KuVariant();
    KhwTransfer t;
    // Each set runs onPropertySet, with exposure before vblank. The vblank set then recomputes the
    // frame rows from the new vblank and the new exposure rows.
    t += setThrough(c.exposure, raw(record.exposure));
    t += setThrough(c.vblank, raw(record.vblank));
    t += setThrough(c.darkOffset, raw(record.darkOffset));
    t += setThrough(c.vlp, raw(record.vlp));
    t += setThrough(c.vref1, raw(record.vref1));
    t += setThrough(c.vref2, raw(record.vref2));
    t += setThrough(c.vref4, raw(record.vref4));
    t += setThrough(c.vln1, raw(record.vln1));
    t += setThrough(c.vln2, raw(record.vln2));
    t += setThrough(c.darkOffsetVoltage, raw(record.darkOffsetVoltage));
    t += setThrough(c.vrstPix, raw(record.vrstPix));
    // A final timing pass reapplies the exposure against the new vblank and clock; the joined
    // transfer becomes the result.
    t += updateTiming(true);
    return KuVariant(t);
}
