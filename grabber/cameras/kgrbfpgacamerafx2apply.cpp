// Format application, start and trigger of the FPGA camera grabber: a chosen entry becomes the
// FPGA's register words (grabber/cameras/kgrbfpgaformatregs.h), the sensors' ROI and readout skip;
// start sets the grab flags and the extra size; the device ring reacts to its two properties.
#include "grabber/cameras/kgrbfpgacamerafx2.h"

#include "foundation/properties/kupropertyreference.h"
#include "foundation/core/kusystem.h"
#include "grabber/cameras/kgrbfpgacameracontrol.h"
#include "grabber/cameras/kgrbfpgaformatregs.h"
#include "hardware/khwbasegrabbingfpgadesign.h"
#include "hardware/khwcamsensorinterface.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr uint32_t kStallFpgaParameters = 7;
// Grab-flag bits of ports 1 to 4: image data and footer.
constexpr uint32_t kDataBit[4] = {0x8, 0x10, 0x20, 0x100};
constexpr uint32_t kFooterBit[4] = {0x1, 0x2, 0x4, 0x80};
constexpr uint32_t kPortGrabBits = 0x1BF;

// Returns 0 when there is no sensor, when it lacks the property, or when the value's high 16 bits
// do not repeat the property's own ID; otherwise the index is the value's low 16 bits, which
// callers treat as valid only up to 3.
uint32_t orientationIndex(KhwCamSensorInterface* sensor)
{
    if (!sensor || !sensor->hasProperty(PROPID_CAM_BAYER_PATTERN_ORIENTATION_E))
        return 0;
    const unsigned long value = sensor->getValue<PROPID_CAM_BAYER_PATTERN_ORIENTATION_E>();
    return (value >> 16) == PROPID_CAM_BAYER_PATTERN_ORIENTATION_E ? uint32_t(value & 0xFFFF) : 0;
}

// The 8-bit Bayer format of each orientation index, and back.
constexpr uint32_t kBayerByOrientation[4] = {kip::BAYER_BGGR_8_BYTE, kip::BAYER_GRBG_8_BYTE, kip::BAYER_GBRG_8_BYTE,
                                             kip::BAYER_RGGB_8_BYTE};
// Reverses kBayerByOrientation by linear search; a format not in the table maps to index 0, the
// same as BGGR.
uint32_t bayerOrientationIndex(uint32_t bayer8)
{
    for (uint32_t i = 0; i < 4; ++i)
        if (kBayerByOrientation[i] == bayer8)
            return i;
    return 0;
}

} // namespace

// Only a sensor that has the monochrome property and reports it true counts as monochrome; a null
// sensor counts as colour.
bool KgrbFpgaCameraFX2::isMonochromeSensor(KhwCamSensorInterface* sensor)
{
    return sensor && sensor->hasProperty(PROPID_CAM_MONOCHROME_MODE_B) &&
           sensor->getValue<PROPID_CAM_MONOCHROME_MODE_B>();
}

void KgrbFpgaCameraFX2::setFormatIndex(uint32_t formatIndex, int32_t pipelineIndex)
{
    // In synchronized-ports mode every pipeline takes the same format and pipelineIndex is
    // ignored; otherwise a negative pipelineIndex becomes a huge unsigned value that
    // setFormatIndexSingle refuses.
    if (m_link.isSynchronizedPortsMode()) {
        for (uint32_t q = 0; q < getPipelineCount(); ++q)
            setFormatIndexSingle(formatIndex, q);
        return;
    }
    setFormatIndexSingle(formatIndex, uint32_t(pipelineIndex));
}

void KgrbFpgaCameraFX2::setFormatIndexSingle(uint32_t formatIndex, uint32_t pipelineIndex)
{
    // Both indices are checked before grabbing is stopped, so a refused call leaves the grab
    // running and nothing changed.
    if (pipelineIndex >= getPipelineCount())
        throw KxGrbBaseError("KgrbFpgaCameraFX2::setFormatIndex invalid source format");
    KgrbPipeline& pipeline = getPipeline(pipelineIndex);
    if (formatIndex >= pipeline.m_sourceFormats.size())
        throw KxGrbBaseError("KgrbFpgaCameraFX2::setFormatIndex invalid source format");

    // The registers are rewritten only while the grab is stopped, and a running grab is started
    // again at the end with the new format.
    const bool wasGrabbing = isGrabbing();
    if (wasGrabbing)
        stop();

    const KipImageFormat entry = pipeline.m_sourceFormats[formatIndex];
    // An entry with colour format 0 carries no pixel data, so its image and line sizes become 0;
    // other sizes are clamped to 32 bits.
    const bool data = entry.getColorFormat() != 0;
    pipeline.m_imageSize = data ? uint32_t(std::min<uint64_t>(entry.getImageSize(), 0xFFFFFFFFu)) : 0;
    pipeline.m_lineSize = data ? uint32_t(std::min<uint64_t>(entry.getLineBytes(), 0xFFFFFFFFu)) : 0;

    KhwTransfer collected;
    const uint32_t kind = m_link.getCameraKind();
    // Camera kind 9 writes the tracking output words and kinds 10 to 12 the full register set; any
    // other kind only records the index and uploads the LUTs.
    if (kind == 9)
        collected += writeTrackingOutputConfig(formatIndex, pipelineIndex);
    else if (kind >= 10 && kind <= 12)
        collected += applyFormat(formatIndex, pipelineIndex);

    // The base records the new index after the register words are staged, and the LUT upload
    // follows because applyFormat has just set each served port's LUT format; checkPending then
    // handles every collected transfer together.
    KgrbBase::setFormatIndex(formatIndex, int32_t(pipelineIndex));
    collected += uploadLuts();
    collected.checkPending();

    if (wasGrabbing)
        start();
}

namespace {

// The control of a link that has no register access: no design, nothing to write or read.
class NoControl : public KgrbFpgaControlLink
{
public:
    KhwBaseGrabbingFpgaDesign* getDesign() override { return nullptr; }
    KhwTransfer writeDesignRegisters() override { return KhwTransfer(); }
    std::vector<uint8_t> readStatusBlock() override { return {}; }
    uint16_t readFpgaRegister16(uint32_t) override { return 0; }
    KhwBaseMemory* getFpgaRamInterface() override { return nullptr; }
    float getFpgaClockMHz() const override { return 0.0f; }
    KuSerializer* getConfigStore() override { return nullptr; }
};

} // namespace

// Picks the control in order: m_link itself when it is a control link, else a control built once
// from m_camera and kept in m_cameraControl, else one shared NoControl whose design is null and
// whose writes do nothing.
KgrbFpgaControlLink& KgrbFpgaCameraFX2::control()
{
    if (auto* link = dynamic_cast<KgrbFpgaControlLink*>(&m_link))
        return *link;
    if (m_camera) {
        if (!m_cameraControl)
            m_cameraControl = std::make_unique<KgrbFpgaCameraControl>(*m_camera);
        return *m_cameraControl;
    }
    static NoControl none;
    return none;
}

// Falls back to the scratch port words when there is no design or no mapped block, so callers can
// always read and write four or more words without checking for null.
uint16_t* KgrbFpgaCameraFX2::portBlock(uint32_t sensorPortIndex)
{
    KhwBaseGrabbingFpgaDesign* design = control().getDesign();
    uint16_t* block = design ? design->mappedPortControl(sensorPortIndex) : nullptr;
    return block ? block : m_scratch.port;
}

uint16_t* KgrbFpgaCameraFX2::frameBufferBlock(uint32_t pipelineIndex)
{
    KhwBaseGrabbingFpgaDesign* design = control().getDesign();
    uint16_t* block = design ? design->locatorF(pipelineIndex) : nullptr;
    return block ? block : m_scratch.frameBuffer;
}

// Gathers everything the register calculation needs into one tSetup, lets KgrbFpgaRegs::compute
// derive all words, then copies them into the design's blocks, sets the sensors and the device
// ring, and sends the blocks with writeDesignRegisters at the end.
KhwTransfer KgrbFpgaCameraFX2::applyFormat(uint32_t formatIndex, uint32_t pipelineIndex)
{
    using namespace KgrbFpgaRegs;
    KgrbPipeline& pipeline = getPipeline(pipelineIndex);
    const KipImageFormat& entry = pipeline.m_sourceFormats.at(formatIndex);
    KgrbFpgaControlLink& link = control();
    KhwBaseGrabbingFpgaDesign* design = link.getDesign();

    const auto& served = pipeline.getServedPorts();
    // The first served port stands for the whole pipeline: its sensor decides colour, bit depth,
    // orientation and sensor size, and its port block is the one the others copy in step 13.
    const uint32_t firstPort = served.empty() ? 0 : uint32_t(*served.begin());
    KhwCamSensorInterface* sensor = portSensor(firstPort);

    // 1. The blocks; scratch words stand in for the blocks a design lacks.
    m_scratch = tScratch();
    uint16_t* output = design ? design->locatorC(pipelineIndex) : nullptr;
    uint16_t* input = design ? design->locatorD(pipelineIndex) : nullptr;
    uint16_t* pipe = design ? design->locatorE(pipelineIndex) : nullptr;
    output = output ? output : m_scratch.output;
    input = input ? input : m_scratch.input;
    pipe = pipe ? pipe : m_scratch.pipe;
    uint16_t* frameBuffer = frameBufferBlock(pipelineIndex);
    uint16_t* port = portBlock(firstPort);

    KgrbFpgaRegs::tSetup setup;
    setup.entry = entry;
    setup.formatIndex = formatIndex;
    setup.cameraType = m_link.getCameraKind();
    setup.productId = getProductId();
    setup.pipelineIndex = pipelineIndex;
    setup.sensorPortCount = getSensorPortCount();
    setup.monochrome = isMonochromeSensor(sensor);
    setup.bitsPerPixel = sensor ? uint32_t(std::max(0, sensor->getBitsPerPixel())) : 8;
    setup.sensorClass = getSensorPortCount() > firstPort ? m_grabInterface->getSensorClass(firstPort) : 0;
    setup.sensorCapability = sensor && sensor->isSensorFlagB();
    setup.orientationIndex = orientationIndex(sensor);
    if (sensor && sensor->hasProperty(PROPID_CAM_SENSOR_SIZE_I))
        setup.sensorSize = sensor->getValue<PROPID_CAM_SENSOR_SIZE_I>();
    setup.bayerHq = kgrbStoredValue<bool>(m_bayerHq);
    setup.fpgaBinning = m_link.hasFpgaBinning();
    setup.footerBytes = m_link.getFooterBytes();
    setup.previousExtraBytes = pipeline.m_extraSize;
    setup.maxTransferSize = m_link.getMaxTransferSize();
    // The port's current flags and m_grabFlags go in so compute can change only its own bits of
    // them.
    setup.portFlags = port[0];
    setup.grabFlags = m_grabFlags;
    const KgrbFpgaRegs::tResult r = KgrbFpgaRegs::compute(setup);

    // 2. Every sensor port of the pipeline gets the table format.
    for (int32_t i : served)
        getCorrectionLut(uint32_t(i)).setFormat(r.lutFormat);

    std::copy(r.output.begin(), r.output.end(), output);
    std::copy(r.input.begin(), r.input.end(), input);
    std::copy(r.pipeControl.begin(), r.pipeControl.end(), pipe);
    std::copy(r.frameBuffer.begin(), r.frameBuffer.end(), frameBuffer);
    port[0] = r.portFlags;
    m_grabFlags = r.grabFlags;
    if (r.binningFactor)
        pipeline.m_binningFactor = *r.binningFactor;

    // 9. Sensor regions, readout skip and auto-exposure words of the pipeline's ports.
    KhwTransfer result;
    if (r.sensorPath) {
        const KuSize<int> acquired = r.acquisitionSize;
        // Each sensor window is n times the acquired size: with binning code 1 and an acquired 640
        // by 480 image the sensor window is 1280 by 960.
        const int n = int(r.binningCode) + 1;
        // Ports are visited in ascending order, so port 0 sets its region and readout origin
        // before the later ports align their regions to that origin.
        for (uint32_t i = 0; i < getSensorPortCount(); ++i) {
            if (getPipelineIndex(i) != int32_t(pipelineIndex))
                continue;
            KhwCamSensorInterface* portSensorI = portSensor(i);
            if (!portSensorI || !portSensorI->hasProperty(PROPID_CAM_ROI_RECT_I))
                continue;
            const KuPropertyReference roi = portSensorI->getPropertyReference(PROPID_CAM_ROI_RECT_I);
            const KuRect<int> current = roi.get<KuRect<int>>();
            KuRect<int> rect;
            if (entry.getModifier() & kip::USER_ROI) {
                const KuRect<int>& user = kgrbStoredValue<KuRect<int>>(getUserRoiConfig(0).roi);
                rect = KuRect<int>(user.x(), user.y(), acquired.width(), acquired.height());
            } else {
                // the first port's window lies where its list placed it, in the region the list
                // was built from (not in the window an entry applied before left)
                const bool listed = i == firstPort && pipelineIndex < m_listRegions.size() &&
                                    !m_listRegions[pipelineIndex].isEmpty();
                rect = centredSensorWindow(*portSensorI, KuSize<int>(n * acquired.width(), n * acquired.height()),
                                           listed ? m_listRegions[pipelineIndex] : current);
            }
            if (i == 0) {
                result.appendVariant(roi.set(rect));
                updateReadoutOrigin();
            } else {
                if (i < getUserRoiConfig(0).fixups.size()) {
                    // The port's region follows the first port's readout origin, kept inside its
                    // current region. A region larger than the current one (a user ROI entry, or a
                    // colour sensor's first window without the border rows) is kept inside the
                    // sensor's range instead: aligned to the smaller current region it would
                    // start before the sensor's first pixel, which the sensor refuses. So is an
                    // entry other than a user ROI one that follows a user ROI entry: the user's
                    // region is not the region its window lies in (as for the first port).
                    const bool leavesUserRegion = (pipeline.m_currentFormat.getModifier() & kip::USER_ROI) &&
                                                  !(entry.getModifier() & kip::USER_ROI);
                    const bool fits = !leavesUserRegion && rect.width() <= current.width() &&
                                      rect.height() <= current.height();
                    rect = computeSensorRoi(i, KuSize<int>(rect.width(), rect.height()),
                                            fits ? current : roi.getMax<KuRect<int>>());
                }
                result.appendVariant(roi.set(rect));
            }
            // The window is read back from the property after setting, so m_appliedWindows holds
            // what the sensor accepted rather than the requested rectangle.
            if (i == firstPort) {
                if (m_appliedWindows.size() <= pipelineIndex)
                    m_appliedWindows.resize(pipelineIndex + 1);
                m_appliedWindows[pipelineIndex] = roi.get<KuRect<int>>();
            }
            port[2] = uint16_t(rect.x());
            port[3] = uint16_t(rect.y());
            // The two orientation bits of the 32-bit control word, low half in pipe[0] and high
            // half in pipe[1], are replaced with the orientation of the filter at the window's
            // corner: an index of 2 clears both bits and sets the upper one.
            if (i == firstPort && !setup.monochrome && setup.orientationIndex <= 3) {
                // the design's interpolation starts on the colour of the filter at the window's corner
                const uint32_t control = uint32_t(pipe[0]) | uint32_t(pipe[1]) << 16;
                const uint32_t index = bayerOrientationIndex(windowBayerFormat(
                    *portSensorI, kBayerByOrientation[setup.orientationIndex], KuPoint<int>(rect.x(), rect.y())));
                const uint32_t moved = (control & ~(3u << KgrbFpgaRegs::CONTROL_ORIENTATION_SHIFT)) |
                                       index << KgrbFpgaRegs::CONTROL_ORIENTATION_SHIFT;
                pipe[0] = uint16_t(moved);
                pipe[1] = uint16_t(moved >> 16);
            }
            // Only ports whose sensor class is 0x600 and which offer the property get the binning
            // code as readout skip.
            if (m_grabInterface->getSensorClass(i) == 0x600 && portSensorI->hasProperty(PROPID_CAM_READOUT_SKIP_I))
                result.appendVariant(portSensorI->setValue<PROPID_CAM_READOUT_SKIP_I>(int(r.binningCode)));
            setAutoExposureRegs(i);
        }
    }

    // 10, 11. Extra size and image size.
    pipeline.m_extraSize = r.extraSize;
    pipeline.m_imageSize = uint32_t(std::min<uint64_t>(r.imageSize, 0xFFFFFFFFu));

    // 12. Device ring and design mode.
    if (setup.cameraType == 10) {
        KgrbConfigs::FpgaConfig& current = getFpgaConfig(0);
        if (r.maxFrames) {
            // The frame limit is clamped to the largest int because the ring property holds an
            // int.
            const int limit = int(std::min<uint32_t>(*r.maxFrames, 0x7FFFFFFF));
            if (kgrbStoredValue<int>(current.deviceRingSize) > limit)
                current.deviceRingSize.KuPropertyData<int>::setValue(limit);
            for (uint32_t which = 0; which < 3; ++which) {
                KgrbProperty<PROPID_GRAB_DEVICE_RINGBUFFER_SIZE_I>& ring = getFpgaConfig(which).deviceRingSize;
                const KuPropertyReference reference(&ring);
                // setData announces the changed maximum (and value) of the published property
                ring.setData(kgrbStoredValue<int>(ring), reference.getDefault<int>(), reference.getMin<int>(), limit,
                             reference.getStep<int>(), ring.isWritable());
            }
        }
        // The frame buffer block takes the low 16 bits of the RAM grab mode, a ring size that is
        // never negative, and the new extra size.
        setRing(frameBuffer, uint32_t(kgrbStoredValue<unsigned long>(current.ramGrabMode) & 0xFFFF),
                uint32_t(std::max(0, kgrbStoredValue<int>(current.deviceRingSize))), pipeline.m_extraSize);
    }
    // The design mode replaces only the low byte of the mode word; the high byte is kept.
    if (r.designMode && design) {
        if (uint16_t* mode = design->locatorH())
            *mode = uint16_t((*mode & 0xFF00) | *r.designMode);
    }

    // 13. The pipeline's other ports take the first port's block, keeping their own bit 6.
    for (int32_t i : served) {
        if (uint32_t(i) == firstPort)
            continue;
        uint16_t* other = portBlock(uint32_t(i));
        // Ports without a mapped block all fall back to the same scratch words, so a port whose
        // block is the first port's is skipped instead of copied onto itself.
        if (other == port)
            continue;
        // Each other port keeps its own PORT_FIELD_B bits; every other word and bit comes from the
        // first port's block.
        const uint16_t own = other[0] & PORT_FIELD_B;
        std::copy(port, port + PORT_WORDS, other);
        other[0] = uint16_t((other[0] & ~PORT_FIELD_B) | own);
    }

    // 14.
    result += link.writeDesignRegisters();
    return result;
}

// Without a design only writeDesignRegisters runs; otherwise a colour format that neither branch
// lists leaves the word unchanged.
KhwTransfer KgrbFpgaCameraFX2::writeTrackingOutputConfig(uint32_t formatIndex, uint32_t pipelineIndex)
{
    const KipImageFormat& e = getPipeline(pipelineIndex).m_sourceFormats.at(formatIndex);
    KgrbFpgaControlLink& link = control();
    KhwBaseGrabbingFpgaDesign* design = link.getDesign();
    if (!design)
        return link.writeDesignRegisters();
    const uint32_t colorFormat = e.getColorFormat();
    const uint32_t designValue = fpgaDesign();
    if (designValue == PROPID_CAM_FPGA_DESIGN_FIXED_MARKER_TRACKING) {
        // 38 words per port, counted in 8 bits
        for (uint8_t i = 0; i < uint8_t(getSensorPortCount()); ++i) {
            uint16_t* block = design->locatorI();
            if (!block)
                break;
            uint16_t& word = block[38 * size_t(i) + 2];
            if (e.getModifier() & kip::IMAGE_MASKED)
                word = 0x3160;
            else if (colorFormat == kip::BAYER_BGGR_8_BYTE)
                word = 0x1060;
            else if (colorFormat == kip::RGB_565_WORD)
                word = 0x1061;
            else if (colorFormat == kip::INDEXED_8_BYTE)
                word = 0x3060;
        }
    } else if (designValue == PROPID_CAM_FPGA_DESIGN_BLOB_MARKER_TRACKING) {
        if (uint16_t* blob = design->locatorJ()) {
            if (colorFormat == kip::INDEXED_8_BYTE)
                *blob = 2;
            else if (colorFormat == kip::BAYER_BGGR_8_BYTE)
                *blob = 4;
            else if (colorFormat == kip::RGB_565_WORD)
                *blob = 1;
        }
    }
    return link.writeDesignRegisters();
}

void KgrbFpgaCameraFX2::start()
{
    const uint32_t kind = m_link.getCameraKind();
    // For camera kinds 10 and 11 the first four status bytes, read little-endian and zero where
    // the block is shorter, become the low word of the FPGA time base; the tick rate is the
    // truncated clock in MHz times one million divided by 12, so 48 MHz gives 4,000,000 ticks a
    // second.
    if (kind == 10 || kind == 11) {
        const std::vector<uint8_t> status = control().readStatusBlock();
        uint32_t low = 0;
        for (size_t b = 0; b < 4 && b < status.size(); ++b)
            low |= uint32_t(status[b]) << (8 * b);
        const int64_t mhz = int64_t(std::trunc(control().getFpgaClockMHz()));
        takeTimeBase(low, kuPerformanceCounter(), mhz * 1000000 / 12);
    }

    m_grabFlags &= ~kPortGrabBits;
    const KipImageFormat& format = getPipeline(0).m_currentFormat;
    uint32_t footers = 0;
    // Only ports with an ID of 1 to 4 whose sensor is enabled get bits; each takes a data bit when
    // pipeline 0's current format carries data and a footer bit when the format has footers.
    for (uint32_t i = 0; i < getSensorPortCount(); ++i) {
        const uint32_t portId = getSensorPortInfo(i);
        if (portId < 1 || portId > 4 || !kgrbStoredValue<bool>(*getBaseConfig(0).sensorEnables()[portId - 1]))
            continue;
        if (format.getColorFormat() != 0)
            m_grabFlags |= kDataBit[portId - 1];
        if (format.getModifier() & kip::FOOTER) {
            m_grabFlags |= kFooterBit[portId - 1];
            ++footers;
        }
    }
    // The extra size is the link's footer bytes plus one per-block footer for each footer port:
    // two footer ports add twice getFooterBytesPerBlock.
    getPipeline(0).m_extraSize = m_link.getFooterBytes() + m_link.getFooterBytesPerBlock() * footers;

    KgrbBase::start();
    // The rotation restarts at the first enabled port so the first image is attributed to it.
    resetPortRotation();
}

void KgrbFpgaCameraFX2::softTrigger()
{
    (void)m_grabInterface->softTrigger();
}

// The returned transfer is discarded, so the words are sent without waiting for or checking the
// result.
void KgrbFpgaCameraFX2::writeRegistersUnwaited()
{
    (void)control().writeDesignRegisters();
}

// A changed size rewrites the ring size words of pipeline 0's frame buffer block; otherwise only
// word 0 takes the low 16 bits of the RAM grab mode.
void KgrbFpgaCameraFX2::changeDeviceRing(bool sizeChanged)
{
    const bool wasGrabbing = isGrabbing();
    // The grab is stopped and restarted with the same argument around the register write, so a
    // running grab never sees half-written ring words.
    if (wasGrabbing)
        stopInternal(int32_t(kStallFpgaParameters));
    uint16_t* frameBuffer = frameBufferBlock(0);
    const KgrbConfigs::FpgaConfig& current = getFpgaConfig(0);
    if (sizeChanged)
        KgrbFpgaRegs::setRingSize(frameBuffer, uint32_t(std::max(0, kgrbStoredValue<int>(current.deviceRingSize))),
                                  getPipeline(0).m_extraSize);
    else
        frameBuffer[0] = uint16_t(kgrbStoredValue<unsigned long>(current.ramGrabMode) & 0xFFFF);
    writeRegistersUnwaited();
    (void)control().readFpgaRegister16(0);
    if (wasGrabbing)
        startInternal(int32_t(kStallFpgaParameters));
}
