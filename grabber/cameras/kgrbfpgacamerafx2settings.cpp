// Settings, tables and configuration of the FPGA camera grabber: the properties it publishes for
// the FPGA, its configuration record, the look-up and defect tables in the FPGA RAM, and the
// reactions that carry property changes into the register image. Reaction writes are released
// unwaited; the caller of a format selection waits for the table uploads.
#include "grabber/cameras/kgrbfpgacamerafx2.h"

#include "foundation/log/kulogstream.h"
#include "foundation/properties/kupropertyreference.h"
#include "foundation/records/kuserializer.h"
#include "grabber/cameras/kgrbfpgaformatregs.h"
#include "grabber/cameras/kgrbfpgatables.h"
#include "hardware/khwbasegrabbingfpgadesign.h"
#include "hardware/khwbasememory.h"
#include "hardware/khwcamsensorinterface.h"
#include "image/correction/kipdefectivepixelmanagement.h"

#include <algorithm>
#include <cstdlib>

namespace {

constexpr uint16_t kProductFC00 = 0xFC00;
constexpr unsigned long kThirdDeviceType = 0x10450002ul;
constexpr uint32_t kClassVideoDecoder = 0x200;

// Merges one test-pattern property value into a port's register block without disturbing the other
// field in the same word. Word 5 holds the enable flag in bit 15 and the column step in its low 10
// bits. Word 4 holds the row step in its low byte and the frame step in its high byte. Values are
// masked to their field, so a column step of 0x5FF is stored as 0x1FF. Any other id leaves the
// block unchanged.
void setTestPatternWord(uint16_t* block, uint32_t id, int value)
{
    switch (id) {
    case PROPID_GRAB_DEVICE_TESTPATTERN_ENABLE_B:
        block[5] = uint16_t((block[5] & 0x7FFF) | (value ? 0x8000 : 0));
        break;
    case PROPID_GRAB_DEVICE_TESTPATTERN_COL_STEP_I:
        block[5] = uint16_t((value & 0x3FF) | (block[5] & 0x8000));
        break;
    case PROPID_GRAB_DEVICE_TESTPATTERN_ROW_STEP_I:
        block[4] = uint16_t((block[4] & 0xFF00) | (value & 0xFF));
        break;
    case PROPID_GRAB_DEVICE_TESTPATTERN_FRAME_STEP_I:
        block[4] = uint16_t((block[4] & 0x00FF) | ((value & 0xFF) << 8));
        break;
    default:
        break;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// construction and destruction

namespace {

// A null sensor counts as not colour, so callers that pass a missing port sensor get the
// monochrome path.
bool isColourSensor(KhwCamSensorInterface* sensor)
{
    return sensor && !KgrbFpgaCameraFX2::isMonochromeSensor(sensor);
}

} // namespace

// One null defect-result slot is reserved per sensor port; connectDefectLists fills them later.
void KgrbFpgaCameraFX2::initSettings()
{
    m_defectResults.assign(getSensorPortCount(), nullptr);
    const bool fc00 = getProductId() == kProductFC00;
    // With several ports on a product other than FC00, or in synchronized-ports mode, the
    // per-sensor exposure and blanking properties are hidden through the sensor filter.
    if ((getSensorPortCount() > 1 && !fc00) || m_link.isSynchronizedPortsMode()) {
        for (uint32_t id : {uint32_t(PROPID_CAM_EXPOSURE_TIME_F), uint32_t(PROPID_CAM_HBLANK_DURATION_I),
                            uint32_t(PROPID_CAM_VBLANK_DURATION_I), uint32_t(PROPID_CAM_VBLANK_DURATION_PIXELS_I)})
            getSensorFilter().setAllowed(id, false, 1);
    }
    if (fc00)
        getSensorFilter().setAllowed(PROPID_CAM_ALLOW_OVERCLOCKING_B, false, 1);
    // After this connection a LUT change reaches LutChangedSink::onCallback, which uploads the
    // tables again.
    KuCallbackSource<KgrbLutChangedCallback>::connect(&m_lutChangedSink, 1);
}

// The name lookup must return this very object before removal, so a different record later
// registered under the same name is left in the store.
KgrbFpgaCameraFX2::StoreRegistration::~StoreRegistration()
{
    // The store belongs to the camera, which outlives the grabber: it must not keep a record of a
    // destroyed grabber.
    if (store && object && store->find(object->getName()) == object)
        store->remove(object, "");
}

// May return null; every caller here checks the store before use.
KuSerializer* KgrbFpgaCameraFX2::getConfigStore()
{
    return control().getConfigStore();
}

// Forwards the record and the selector unchanged to the grabber, which decides what which means.
KuVariant KgrbFpgaCameraFX2::FpgaConfigObject::setValue(uint32_t which, const KgrbConfigs::FpgaConfig& record)
{
    return m_grabber->setConfig(which, record);
}

// For which 0, the record's values are applied to the live configuration 0. For which 1, they
// become the defaults of configurations 1 and 0. Any other which returns an empty transfer. Only
// the which 0 writes contribute transfers to the result.
KuVariant KgrbFpgaCameraFX2::setConfig(uint32_t which, const KgrbConfigs::FpgaConfig& record)
{
    KgrbConfigs::FpgaConfig& current = getFpgaConfig(0);
    const int ring = kgrbStoredValue<int>(record.deviceRingSize);
    const unsigned long mode = kgrbStoredValue<unsigned long>(record.ramGrabMode);
    KhwTransfer transfers;
    if (which == 0) {
        // The ring size is clipped into its range, so a size above the maximum is written as the
        // maximum instead of failing.
        transfers.appendVariant(KuPropertyReference(&current.deviceRingSize).setClipped(ring));
        // The RAM-grab mode is written only if the live property accepts it; an invalid mode keeps
        // the current one.
        if (current.ramGrabMode.checkValue(mode))
            transfers.appendVariant(KuPropertyReference(&current.ramGrabMode).set(mode));
    } else if (which == 1) {
        // Unlike which 0, no clipping happens here: an out-of-range ring size or mode leaves that
        // default untouched in both configurations.
        for (KgrbConfigs::FpgaConfig* target : {&getFpgaConfig(1), &current}) {
            if (target->deviceRingSize.checkValue(ring))
                target->deviceRingSize.setDefault(ring);
            if (target->ramGrabMode.checkValue(mode))
                target->ramGrabMode.setDefault(mode);
        }
    }
    // For which 1 this wraps an empty transfer, since setting defaults writes nothing to the
    // device.
    return KuVariant(transfers);
}

// ---------------------------------------------------------------------------------------------
// publishing

void KgrbFpgaCameraFX2::exposeSensorProperties()
{
    const uint32_t kind = m_link.getCameraKind();
    const bool fc00 = getProductId() == kProductFC00;
    const bool synchronised = m_link.isSynchronizedPortsMode();
    KuPropertyInterface* camera = getCameraProvider();

    // 1.
    if (synchronised) {
        // In synchronized mode these camera properties are hidden from the camera filter, and the
        // lines below push their current values to the sensors.
        for (uint32_t id : {uint32_t(PROPID_CAM_PIXEL_CLOCK_F), uint32_t(PROPID_MULTICAM_MASTER_HBLANK_DURATION_I),
                            uint32_t(PROPID_MULTICAM_MASTER_VBLANK_DURATION_I)})
            getCameraFilter().setAllowed(id, false, 1);
        // Each is written again with its current value so the sensors follow it. Until the camera's
        // configuration was loaded the master blanking values still hold their "not set" -1, outside
        // their one-value range: the write is clipped into the range instead of failing.
        if (camera && camera->hasProperty(PROPID_CAM_PIXEL_CLOCK_F))
            (void)camera->setValueClipped<PROPID_CAM_PIXEL_CLOCK_F>(camera->getValue<PROPID_CAM_PIXEL_CLOCK_F>());
        if (camera && camera->hasProperty(PROPID_MULTICAM_MASTER_HBLANK_DURATION_I))
            (void)camera->setValueClipped<PROPID_MULTICAM_MASTER_HBLANK_DURATION_I>(
                camera->getValue<PROPID_MULTICAM_MASTER_HBLANK_DURATION_I>());
        if (camera && camera->hasProperty(PROPID_MULTICAM_MASTER_VBLANK_DURATION_I))
            (void)camera->setValueClipped<PROPID_MULTICAM_MASTER_VBLANK_DURATION_I>(
                camera->getValue<PROPID_MULTICAM_MASTER_VBLANK_DURATION_I>());
    }
    // 2.
    unregisterCorrectionLutConfigs();
    // The sensor-property selector is reset to its lowest value before the sensor properties are
    // exposed again.
    if (hasProperty(PROPID_GRAB_SENSOR_PROPS_SELECT_E)) {
        const KuPropertyReference selector = getPropertyReference(PROPID_GRAB_SENSOR_PROPS_SELECT_E);
        (void)selector.set(selector.getMin<unsigned long>());
    }

    KhwCamSensorInterface* sensor0 = portSensor(0);
    const bool colour0 = isColourSensor(sensor0);
    // Bayer HQ is offered only when the device type is known and differs from kThirdDeviceType,
    // and port 0 has a colour sensor.
    auto bayerHqOffered = [&] {
        return hasProperty(PROPID_CAM_DEVICE_TYPE_E) && getValue<PROPID_CAM_DEVICE_TYPE_E>() != kThirdDeviceType &&
               colour0;
    };
    // 3.
    if (kind == 12 && getSensorPortCount() > 0) {
        // For kind 12, only port 0 stores a LUT record; a colour sensor there also stores the
        // three-channel record.
        getSensorData(0).m_storesLutRecord = true;
        if (colour0)
            getSensorData(0).m_storesLut3Record = true;
        if (bayerHqOffered())
            addProperty(&m_bayerHq);
    }
    if (kind == 10 || kind == 11) {
        // For kinds 10 and 11, the FC00 product gets LUT records on every port and none of the
        // ring or RAM-grab properties below.
        if (fc00) {
            // 4.
            for (uint32_t i = 0; i < getSensorPortCount(); ++i) {
                getSensorData(i).m_storesLutRecord = true;
                if (isColourSensor(portSensor(i)))
                    getSensorData(i).m_storesLut3Record = true;
            }
        } else {
            // 5.
            KgrbConfigs::FpgaConfig& current = getFpgaConfig(0);
            addProperty(&m_ringImagesReady);
            addProperty(&current.deviceRingSize);
            addProperty(&current.ramGrabMode);
            if (getSensorPortCount() > 0) {
                KgrbSensorData& data = getSensorData(0);
                // A video decoder on port 0 gets no LUT record, and therefore no three-channel
                // record either.
                if (m_grabInterface->getSensorClass(0) != kClassVideoDecoder)
                    data.m_storesLutRecord = true;
                if (data.m_storesLutRecord && colour0)
                    data.m_storesLut3Record = true;
            }
            if (bayerHqOffered())
                addProperty(&m_bayerHq);
            addProperty(&m_ramGrabBuffering);
            addProperty(&m_ramGrabBufferingDt);
            addProperty(&m_ramGrabLowLatency);
            addProperty(&m_ramGrabLowLatencyDt);
            // Registering the FPGA configuration object and filling m_fpgaConfigRegistration lets
            // the StoreRegistration destructor remove it when the grabber goes away.
            if (KuSerializer* store = getConfigStore()) {
                store->addWithValue(&m_fpgaConfigObject, "", 0);
                m_fpgaConfigRegistration.store = store;
                m_fpgaConfigRegistration.object = &m_fpgaConfigObject;
            }
            addProperty(&m_aeMean);
        }
        // 6.
        addProperty(&m_testPatternEnable);
        addProperty(&m_testPatternColumnStep);
        addProperty(&m_testPatternRowStep);
        addProperty(&m_testPatternFrameStep);
    }
    // 7.
    KgrbBaseCamera::exposeSensorProperties();

    bool rebuild = false;
    KgrbProperty<PROPID_GRAB_USER_ROI_RECT_I>& roi = getUserRoiConfig(0).roi;
    const KuPropertyReference roiReference(&roi);
    // 8.
    if (kind == 11) {
        KuRect<int> value = kgrbStoredValue<KuRect<int>>(roi);
        value.setWidth(value.width() & ~7);
        KuRect<int> step = roiReference.getStep<KuRect<int>>();
        step.setWidth(8);
        KuRect<int> minimum = roiReference.getMin<KuRect<int>>();
        minimum.setWidth(8);
        roi.setData(value, value, minimum, value, step, roi.isWritable());
        rebuild = true;
    }
    // 9.
    if (fc00 && synchronised && getSensorPortCount() > 0 && getSensorData(0).m_storesLut3Record) {
        KuRect<int> minimum = roiReference.getMin<KuRect<int>>();
        minimum.setHeight(5);
        roi.setData(kgrbStoredValue<KuRect<int>>(roi), roiReference.getDefault<KuRect<int>>(), minimum,
                    roiReference.getMax<KuRect<int>>(), roiReference.getStep<KuRect<int>>(), roi.isWritable());
        rebuild = true;
    }
    // The user ROI copies in the format list take their sizes from this property, so the list is
    // rebuilt after either change.
    if (rebuild)
        buildFormatList();
}

// ---------------------------------------------------------------------------------------------
// property hooks

void KgrbFpgaCameraFX2::onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result)
{
    // Ring size and RAM-grab mode rebuild the device ring only on a real change; the flag passed
    // tells changeDeviceRing which of the two changed.
    switch (id) {
    case PROPID_GRAB_DEVICE_RINGBUFFER_SIZE_I:
        if (changed)
            changeDeviceRing(true);
        return;
    case PROPID_GRAB_DEVICE_RAMGRAB_MODE_E:
        if (changed)
            changeDeviceRing(false);
        return;
    // Bayer HQ switches the colour border between 2 and 4 pixels, which changes the sizes of the
    // list entries, so the format list is rebuilt.
    case PROPID_GRAB_DEVICE_BAYER_HQ_B: {
        if (!changed)
            return;
        std::vector<KipImageFormat> remembered;
        for (uint32_t p = 0; p < getPipelineCount(); ++p)
            remembered.push_back(getPipeline(p).m_currentFormat);
        buildFormatList();
        KgrbConfigs::BaseConfig& base = getBaseConfig(0);
        // Only pipelines whose current format stayed the same across the rebuild are selected
        // again by their stored index. The low 16 bits of the stored value hold that index, and
        // the notification tells listeners the value was reapplied.
        for (uint32_t p = 0; p < getPipelineCount() && p < base.sourceFormats.size(); ++p) {
            if (!(remembered[p] == getPipeline(p).m_currentFormat))
                continue;
            const unsigned long value = kgrbStoredValue<unsigned long>(*base.sourceFormats[p]);
            setFormatIndex(uint32_t(value & 0xFFFF), int32_t(p));
            base.sourceFormats[p]->notifyAttribsChanged(kuPropertyAttrib::PROPERTY_ATTRIB_VALUE, 0);
        }
        return;
    }
    case PROPID_GRAB_DEVICE_TESTPATTERN_ENABLE_B:
    case PROPID_GRAB_DEVICE_TESTPATTERN_COL_STEP_I:
    case PROPID_GRAB_DEVICE_TESTPATTERN_ROW_STEP_I:
    case PROPID_GRAB_DEVICE_TESTPATTERN_FRAME_STEP_I:
        setTestPatternWords(id);
        return;
    default:
        // Every property not handled here goes to the base camera.
        KgrbBaseCamera::onPropertySet(id, previous, changed, result);
    }
}

// Reads the stored value of the property that changed, with the enable flag as 0 or 1, and writes
// it into every port's block. The default branch serves the frame step, since only the four
// test-pattern ids are routed here. The register write is not waited for.
void KgrbFpgaCameraFX2::setTestPatternWords(uint32_t id)
{
    int value = 0;
    switch (id) {
    case PROPID_GRAB_DEVICE_TESTPATTERN_ENABLE_B: value = kgrbStoredValue<bool>(m_testPatternEnable) ? 1 : 0; break;
    case PROPID_GRAB_DEVICE_TESTPATTERN_COL_STEP_I: value = kgrbStoredValue<int>(m_testPatternColumnStep); break;
    case PROPID_GRAB_DEVICE_TESTPATTERN_ROW_STEP_I: value = kgrbStoredValue<int>(m_testPatternRowStep); break;
    default: value = kgrbStoredValue<int>(m_testPatternFrameStep); break;
    }
    for (uint32_t i = 0; i < getSensorPortCount(); ++i)
        setTestPatternWord(portBlock(i), id, value);
    writeRegistersUnwaited();
}

void KgrbFpgaCameraFX2::onPropertyGet(uint32_t id)
{
    switch (id) {
    case PROPID_GRAB_DEVICE_RINGBUFFER_IMAGES_READY_I:
        // Each read fetches the FPGA's 16-bit register 4. The qualified setValue call stores the
        // result through KuPropertyData<int> itself rather than through any override.
        m_ringImagesReady.KuPropertyData<int>::setValue(int(control().readFpgaRegister16(4)));
        return;
    case PROPID_GRAB_DEVICE_AE_MEAN_GRAY_F:
        m_aeMean.KuPropertyData<float>::setValue(readAutoExposureMean());
        return;
    default:
        KgrbBaseCamera::onPropertyGet(id);
    }
}

// Returns -1 when the region is empty, when the status block is shorter than 20 bytes, or when at
// most 3 frames have passed since the last accepted read. Otherwise it returns the sum divided by
// the region's area times the squared binning factor. For example, a 100x50 region at binning 2
// gives an area of 20000, so a sum of 2560000 yields 128.
float KgrbFpgaCameraFX2::readAutoExposureMean()
{
    const uint32_t port = getSelectedPortIndex();
    // The binning factor is raised to at least 1, so a factor of 0 cannot make the area zero.
    const int64_t f = std::max<int64_t>(1, getPipeline(uint32_t(getPipelineIndex(port))).m_binningFactor);
    KuRect<int> region;
    if (hasProperty(PROPID_PLUGIN_AUTO_EXPOSURE_ROI_RECT_I))
        region = getValue<PROPID_PLUGIN_AUTO_EXPOSURE_ROI_RECT_I>();
    else if (KhwCamSensorInterface* sensor = portSensor(port))
        region = sensor->getValue<PROPID_CAM_ROI_RECT_I>();
    if (region.width() == 0 || region.height() == 0)
        return -1.0f;
    const std::vector<uint8_t> status = control().readStatusBlock();
    if (status.size() < 20)
        return -1.0f;
    // The frame counter is little-endian in bytes 12 and 13, and the sum is little-endian in bytes
    // 16 to 19.
    const int16_t frame = int16_t(status[12] | (status[13] << 8));
    const uint32_t sum = uint32_t(status[16]) | (uint32_t(status[17]) << 8) | (uint32_t(status[18]) << 16) |
                         (uint32_t(status[19]) << 24);
    // The difference is taken in int16, so the counter wrapping from 32767 to -32768 counts as one
    // frame, not 65535.
    if (std::abs(int(int16_t(frame - int16_t(m_lastAeFrame)))) <= 3)
        return -1.0f;
    // The frame is remembered only on an accepted read, so rejected reads do not move the
    // reference.
    m_lastAeFrame = frame;
    const double area = double(region.width()) * double(region.height()) * double(f * f);
    return float(double(sum) / area);
}

// ---------------------------------------------------------------------------------------------
// tables

KhwTransfer KgrbFpgaCameraFX2::uploadLuts()
{
    // Kind 9 uploads no tables. Ports whose pipeline sends indexed images, or no image at all
    // (colour format 0), are skipped. The returned transfers are not waited for here.
    KhwTransfer result;
    if (m_link.getCameraKind() == 9)
        return result;
    for (uint32_t i = 0; i < getSensorPortCount(); ++i) {
        const uint32_t colorFormat = getPipeline(uint32_t(getPipelineIndex(i))).m_currentFormat.getColorFormat();
        if (colorFormat == kip::INDEXED_8_BYTE || colorFormat == 0)
            continue;
        result += uploadLut(getCorrectionLut(i).getLutBuffer(), i);
    }
    return result;
}

// Writes nothing outside kinds 10 to 12, without design or RAM access, or when the table length
// gives zero channels. Each channel is encoded separately, with a flag for kind 11, and written at
// the port's image-RAM token combined with the channel's stride offset.
KhwTransfer KgrbFpgaCameraFX2::uploadLut(const KuDataBuffer<unsigned char>& table, uint32_t sensorPortIndex)
{
    KhwTransfer result;
    const uint32_t kind = m_link.getCameraKind();
    if (kind < 10 || kind > 12)
        return result;
    KgrbFpgaControlLink& link = control();
    KhwBaseGrabbingFpgaDesign* design = link.getDesign();
    KhwBaseMemory* ram = link.getFpgaRamInterface();
    if (!design || !ram)
        return result;
    const uint32_t length = table.getLength();
    const uint32_t channels = KgrbFpgaTables::lutChannelCount(length);
    if (channels == 0)
        return result;
    const uint32_t base = design->getImageRamToken(getSensorPortInfo(sensorPortIndex));
    for (uint32_t c = 0; c < channels; ++c) {
        const std::vector<uint8_t> bytes =
            KgrbFpgaTables::encodeLutChannel(table.getConstPtr(), length, c, kind == 11);
        const KuDataBuffer<unsigned char> data(uint32_t(bytes.size()), bytes.data());
        result += ram->write(KuMemChunk(data, base | (c * KgrbFpgaTables::LUT_CHANNEL_STRIDE)));
    }
    return result;
}

// Writes nothing without design, RAM access and a defect result for the port. If the sensor lacks
// a size property, the size stays default-constructed. A null sensor is encoded as monochrome.
// Pixels the encoder cannot fix are only logged, and the table is still written, to the port's
// second RAM token.
KhwTransfer KgrbFpgaCameraFX2::uploadDefectTable(uint32_t sensorPortIndex)
{
    KgrbFpgaControlLink& link = control();
    KhwBaseGrabbingFpgaDesign* design = link.getDesign();
    KhwBaseMemory* ram = link.getFpgaRamInterface();
    KipDefectivePixelManagement* result = getDefectResult(sensorPortIndex);
    if (!design || !ram || !result)
        return KhwTransfer();
    KhwCamSensorInterface* sensor = portSensor(sensorPortIndex);
    KuSize<int> size;
    if (sensor && sensor->hasProperty(PROPID_CAM_SENSOR_SIZE_I))
        size = sensor->getValue<PROPID_CAM_SENSOR_SIZE_I>();
    const KgrbFpgaTables::tDefectTable table =
        KgrbFpgaTables::encodeDefectTable(result->getCurrent().pixels, !isColourSensor(sensor), size);
    for (const KuPoint<int>& p : table.unfixable)
        kuLogW << "DPM fails for pixel [" << p.x() << "," << p.y() << "], since there is no good neighbor available."
               << KuLogStream::endLine;
    const KuDataBuffer<unsigned char> data(uint32_t(table.bytes.size()), table.bytes.data());
    return ram->write(KuMemChunk(data, design->getImageRamToken2(getSensorPortInfo(sensorPortIndex))));
}

// The upload's transfers are discarded, so the callback returns without waiting for the RAM
// writes.
KuEmpty KgrbFpgaCameraFX2::LutChangedSink::onCallback(const KgrbLutChangedCallback&)
{
    (void)m_grabber->uploadLuts();
    return KuEmpty();
}

// ---------------------------------------------------------------------------------------------
// defect results and attribute reactions

KipDefectivePixelManagement* KgrbFpgaCameraFX2::getDefectResult(uint32_t sensorPortIndex) const
{
    // An index past the slots returns null rather than failing.
    return sensorPortIndex < m_defectResults.size() ? m_defectResults[sensorPortIndex] : nullptr;
}

// Resizing keeps the results already found and gives new ports null. Each port looks up "gp/" plus
// the serializable name, prefixed with "camN/" only when there are several ports; for example,
// port 1 of two uses "cam1/gp/...". A missing store or record leaves the slot null. Found results
// report attribute changes to onCallback.
void KgrbFpgaCameraFX2::connectDefectLists()
{
    m_defectResults.resize(getSensorPortCount(), nullptr);
    KuSerializer* store = getConfigStore();
    for (uint32_t i = 0; i < getSensorPortCount(); ++i) {
        std::string name = "gp/" + KipDefectivePixelManagement::tResultConfig::serializableName();
        if (getSensorPortCount() > 1)
            name = "cam" + std::to_string(i) + "/" + name;
        KipDefectivePixelManagement* found =
            store ? dynamic_cast<KipDefectivePixelManagement*>(store->find(name)) : nullptr;
        m_defectResults[i] = found;
        if (found)
            found->tAttribsChangedSource::connect(this, 1);
    }
}

// The base camera handles every record first; this method then reacts only to value changes.
KuEmpty KgrbFpgaCameraFX2::onCallback(const KuPropertyAttribsChangedCallback& record)
{
    KgrbBaseCamera::onCallback(record);
    if (!(record.bits & kuPropertyAttrib::PROPERTY_ATTRIB_VALUE))
        return KuEmpty();
    switch (record.id) {
    case PROPID_CAM_ROI_RECT_I: {
        // Only ROI changes sent by one of the port sensors are handled. On such a change, the ROI
        // corners of all ports are copied into words 2 and 3 of their blocks, not just the
        // sender's.
        bool fromSensor = false;
        for (uint32_t i = 0; i < getSensorPortCount(); ++i)
            fromSensor = fromSensor || (portSensor(i) && record.sender == portSensor(i));
        if (!fromSensor)
            break;
        for (uint32_t i = 0; i < getSensorPortCount(); ++i) {
            KhwCamSensorInterface* sensor = portSensor(i);
            if (!sensor || !sensor->hasProperty(PROPID_CAM_ROI_RECT_I))
                continue;
            const KuRect<int> roi = sensor->getValue<PROPID_CAM_ROI_RECT_I>();
            uint16_t* block = portBlock(i);
            block[2] = uint16_t(roi.x());
            block[3] = uint16_t(roi.y());
        }
        writeRegistersUnwaited();
        break;
    }
    // The auto-exposure region is applied to the selected port only.
    case PROPID_PLUGIN_AUTO_EXPOSURE_ROI_RECT_I:
        setAutoExposureRegs(getSelectedPortIndex());
        writeRegistersUnwaited();
        break;
    case PROPID_IMAGEPROC_DPM_B:
    case PROPID_IMAGEPROC_DPM_STATUS_E:
    case PROPID_IMAGEPROC_DPM_FIX_MODE_E:
        onDefectResultChanged(record.sender);
        break;
    default:
        break;
    }
    return KuEmpty();
}

// Acts on the first port whose defect result sent the change. Fixing needs DPM enabled, status
// configured and fix mode interpolate. When fixing starts, the table write is queued before the
// enable bit is written. The registers are written only when the wanted state differs from the
// block's bit.
void KgrbFpgaCameraFX2::onDefectResultChanged(const KuPropertyInterface* sender)
{
    for (uint32_t i = 0; i < m_defectResults.size(); ++i) {
        KipDefectivePixelManagement* result = m_defectResults[i];
        if (!result || static_cast<const KuPropertyInterface*>(result) != sender)
            continue;
        KuPropertyInterface& properties = *result;
        const bool fix =
            properties.getValue<PROPID_IMAGEPROC_DPM_B>() &&
            properties.getValue<PROPID_IMAGEPROC_DPM_STATUS_E>() == PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED &&
            properties.getValue<PROPID_IMAGEPROC_DPM_FIX_MODE_E>() == PROPID_IMAGEPROC_DPM_FIX_MODE_INTERPOLATE;
        uint16_t* block = portBlock(i);
        const bool fixing = (block[0] & KgrbFpgaRegs::PORT_DEFECT_FIXING) != 0;
        if (fix && !fixing) {
            (void)uploadDefectTable(i);
            block[0] |= KgrbFpgaRegs::PORT_DEFECT_FIXING;
            result->setCorrectedByCamera(true);
            writeRegistersUnwaited();
        } else if (!fix && fixing) {
            block[0] &= uint16_t(~KgrbFpgaRegs::PORT_DEFECT_FIXING);
            result->setCorrectedByCamera(false);
            writeRegistersUnwaited();
        }
        return;
    }
}

// Only kinds 10 and 11 with an auto-exposure region are handled. The region is scaled by the
// pipeline's binning factor into words 6 to 9; for example, x 40 at factor 2 becomes 80. Each word
// keeps only 16 bits.
void KgrbFpgaCameraFX2::setAutoExposureRegs(uint32_t sensorPortIndex)
{
    const uint32_t kind = m_link.getCameraKind();
    if ((kind != 10 && kind != 11) || !hasProperty(PROPID_PLUGIN_AUTO_EXPOSURE_ROI_RECT_I))
        return;
    const KuRect<int> region = getValue<PROPID_PLUGIN_AUTO_EXPOSURE_ROI_RECT_I>();
    const uint16_t f = uint16_t(getPipeline(uint32_t(getPipelineIndex(sensorPortIndex))).m_binningFactor);
    uint16_t* block = portBlock(sensorPortIndex);
    block[6] = uint16_t(uint16_t(region.x()) * f);
    block[7] = uint16_t(uint16_t(region.y()) * f);
    block[8] = uint16_t(uint16_t(region.width()) * f);
    block[9] = uint16_t(uint16_t(region.height()) * f);
}

// ---------------------------------------------------------------------------------------------
// user ROI mapping

uint32_t KgrbFpgaCameraFX2::roiBorder(uint32_t sensorPortIndex)
{
    // The border is 0 for a missing or monochrome sensor, for the kThirdDeviceType device, and for
    // a Bayer format at binning 1. Otherwise it is 2, or 4 with Bayer HQ.
    KhwCamSensorInterface* sensor = portSensor(sensorPortIndex);
    if (!isColourSensor(sensor))
        return 0;
    if (sensor->hasProperty(PROPID_CAM_DEVICE_TYPE_E) &&
        sensor->getValue<PROPID_CAM_DEVICE_TYPE_E>() == kThirdDeviceType)
        return 0;
    const KgrbPipeline& pipeline = getPipeline(uint32_t(getPipelineIndex(sensorPortIndex)));
    if (pipeline.m_currentFormat.isBayer() && pipeline.m_binningFactor == 1)
        return 0;
    return kgrbStoredValue<bool>(m_bayerHq) ? 4 : 2;
}

// Only the user ROI is adjusted: its width and height shrink by the border before the base
// mapping, keeping the corner. For example, 640x480 with border 2 becomes 638x478.
KuRect<int> KgrbFpgaCameraFX2::mapRoiPropToSourceImage(uint32_t sensorPortIndex, uint32_t id, const KuRect<int>& rect)
{
    if (id != PROPID_GRAB_USER_ROI_RECT_I)
        return KgrbBaseCamera::mapRoiPropToSourceImage(sensorPortIndex, id, rect);
    const int d = int(roiBorder(sensorPortIndex));
    const KuRect<int> shrunk(rect.x(), rect.y(), rect.width() - d, rect.height() - d);
    return KgrbBaseCamera::mapRoiPropToSourceImage(sensorPortIndex, id, shrunk);
}

// Here the order is reversed: the base mapping runs first, then the user ROI grows by the border,
// so 638x478 with border 2 maps back to 640x480.
KuRect<int> KgrbFpgaCameraFX2::mapRoiSourceImageToProp(uint32_t sensorPortIndex, uint32_t id, const KuRect<int>& rect)
{
    KuRect<int> mapped = KgrbBaseCamera::mapRoiSourceImageToProp(sensorPortIndex, id, rect);
    if (id != PROPID_GRAB_USER_ROI_RECT_I)
        return mapped;
    const int d = int(roiBorder(sensorPortIndex));
    return KuRect<int>(mapped.x(), mapped.y(), mapped.width() + d, mapped.height() + d);
}
