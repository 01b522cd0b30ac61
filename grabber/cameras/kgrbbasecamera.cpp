/*
 * Sits between a grab base and the camera's sensors. It hides or shows camera, sensor and pipeline
 * properties through three filters whose sources follow the selected sensor port. Once the sensors
 * are known it offers the grab modes, the trigger timeout, the user ROI and the readout origin. It
 * also maps ROI rectangles between sensor coordinates and the binned source image. The readout
 * origin, m_readoutPhase and the pipeline's binning factor are shared by updateReadoutOrigin,
 * computeSensorRoi and the two mapping methods. Property sets and gets go through onPropertySet
 * and onPropertyGet, and sensor attribute callbacks refresh the derived values.
 */
#include "grabber/cameras/kgrbbasecamera.h"

#include "foundation/log/kulogstream.h"
#include "foundation/properties/kurtproperty.h"
#include "foundation/records/kuserializer.h"
#include "hardware/khwcamsensorinterface.h"

#include <algorithm>
#include <array>
#include <cmath>

using namespace kuPropertyAttrib;

namespace {

// Each selector value is this base plus a sensor port id, so port 3 is 0x30900003;
// getSelectedPortIndex recovers the id from the low 16 bits.
constexpr uint32_t kSelectorBase = 0x30900000u;
constexpr uint16_t kProductTracking = 0x00F2;
constexpr uint16_t kProductC001 = 0xC001;
constexpr uint16_t kProductFC00 = 0xFC00;
// Modifier bit of the format that onPropertyGet tests before halving the estimated frame rate.
constexpr uint32_t kModifierInterlacedField01 = 0x10;

// Nearest integer, halves away from zero.
int roundAway(double v)
{
    // Adding or subtracting 0.5 before truncating rounds halves outward: 2.5 gives 3, -2.5 gives
    // -3, and -2.4 gives -2.
    return int(v > 0.0 ? std::trunc(v + 0.5) : std::trunc(v - 0.5));
}

} // namespace

// The grab mode values, the grab mode and the trigger timeout are removed here.
// exposeSensorProperties adds back only those that the interface's capabilities allow.
KgrbBaseCamera::KgrbBaseCamera(const std::string& name, KhwGrabInterface* grabInterface,
                               KuPropertyInterface* cameraProvider)
    : KgrbBase(name, grabInterface), m_readoutOrigin(KuPoint<int>(0, 0)), m_estimatedFrameRate(0.0f),
      m_cameraFilter("", nullptr, 0), m_cameraProvider(cameraProvider), m_sensorFilter("", nullptr, 0),
      m_pipelineFilter("", nullptr, 0), m_selector(kSelectorBase + 1), m_selectorAttrib(PROPID_GRAB_SENSOR_PROPS_SELECT_E)
{
    // The grabbing mode, its values and the trigger timeout are offered as the camera's
    // capabilities allow (exposeSensorProperties).
    for (uint32_t i = 0; i < GRAB_MODE_COUNT; ++i)
        removeProperty(getGrabModeValue(i));
    removeProperty(&getBaseConfig(0).grabMode);
    removeProperty(&getBaseConfig(0).triggerTimeout);

    // The camera's own trigger timeout stays hidden because the base records carry a copy of it.
    // exposeSensorProperties fills that copy, and onPropertySet forwards writes to the camera.
    m_cameraFilter.setSource(cameraProvider, 0);
    m_cameraFilter.setAllowed(PROPID_CAM_TRIGGER_TIMEOUT_F, false, 1);
    addChildProvider(&m_cameraFilter);
    for (uint32_t id : HIDDEN_SENSOR_IDS)
        m_sensorFilter.setAllowed(id, false, 1);
    addChildProvider(&m_sensorFilter);
    addChildProvider(&m_pipelineFilter);
    // The source format stays hidden until the end of exposeSensorProperties allows it.
    m_pipelineFilter.setAllowed(PROPID_GRAB_SOURCE_FORMAT_E, false, 1);

    // Indexed by port id minus one, so only ids 1 to 4 get a port value and a sensor enable.
    KuBaseProperty* const portValues[4] = {&m_port1, &m_port2, &m_port3, &m_port4};
    uint32_t lowest = 0xFFFFFFFFu;
    uint32_t highest = 0;
    for (uint32_t i = 0; i < getSensorPortCount(); ++i) {
        const uint32_t portId = getSensorPortInfo(i);
        if (portId >= 1 && portId <= 4) {
            addProperty(portValues[portId - 1]);
            addProperty(getBaseConfig(0).getSensorEnable(portId));
        }
        // The selector range covers every port id, including ids outside 1 to 4. Ports with ids 2
        // and 4 give 0x30900002 to 0x30900004 with step 1, so 0x30900003 is selectable as well.
        lowest = std::min(lowest, kSelectorBase + portId);
        highest = std::max(highest, kSelectorBase + portId);
    }
    // With no ports the loop leaves lowest above highest, so the range is set to the single value
    // base plus 1.
    if (getSensorPortCount() == 0)
        lowest = highest = kSelectorBase + 1;
    m_selector.setDataWithDescription("Sensor Property Selector", lowest, lowest, lowest, highest, 1, true);

    // The selector starts at its lowest value, so both filters first point at that port's pipeline
    // and sensor data. They carry the selector attribute as well.
    const uint32_t port = getSelectedPortIndex();
    m_pipelineFilter.addAttrib(&m_selectorAttrib);
    m_pipelineFilter.setSource(&getPipeline(uint32_t(getPipelineIndex(port))));
    m_sensorFilter.addAttrib(&m_selectorAttrib);
    m_sensorFilter.setSource(&getSensorData(port));
}

KgrbBaseCamera::~KgrbBaseCamera()
{
    // Unregisters once per existing connection, so nothing is left connected to this camera after
    // it is gone.
    for (uint32_t i = 0; i < getSensorPortCount(); ++i)
        if (KhwCamSensorInterface* sensor = portSensor(i))
            while (sensor->tAttribsChangedSource::getConnectionCount(this))
                sensor->tAttribsChangedSource::unregisterSink(this);
    // Filters are detached from this provider before their sources are cleared.
    removeChildProvider(&m_pipelineFilter);
    removeChildProvider(&m_sensorFilter);
    removeChildProvider(&m_cameraFilter);
    m_pipelineFilter.setSource(nullptr);
    m_sensorFilter.setSource(nullptr);
    m_cameraFilter.setSource(nullptr);
}

void KgrbBaseCamera::removeConfigRecords(const char* owner) noexcept
{
    // Errors are logged with the caller's name and are not rethrown, which keeps the noexcept
    // promise for std::exception types.
    try {
        unregisterCorrectionLutConfigs();
        if (KuSerializer* store = getConfigStore()) {
            store->remove(&getBaseConfigObject(), "");
            store->remove(&getUserRoiConfigObject(), "");
        }
    } catch (const std::exception& e) {
        kuLogE << owner << " ignored exception: " << e.what() << KuLogStream::endLine;
    }
}

uint32_t KgrbBaseCamera::getSelectedPortIndex() const
{
    // A negative index from an unknown port id becomes a large unsigned value, and portSensor
    // returns nullptr for it.
    const int32_t index = getSensorIndexOfPortId(uint32_t(kgrbStoredValue<unsigned long>(m_selector) & 0xFFFF));
    return uint32_t(index);
}

KhwCamSensorInterface* KgrbBaseCamera::portSensor(uint32_t sensorPortIndex) const
{
    // Out-of-range indexes give nullptr, and a port may also have no sensor.
    if (sensorPortIndex >= getSensorPortCount())
        return nullptr;
    return m_grabInterface->getPorts()[sensorPortIndex].sensor.get();
}

void KgrbBaseCamera::exposeSensorProperties()
{
    const uint32_t ports = getSensorPortCount();
    // A single sensor needs no selector.
    if (ports > 1)
        addProperty(&m_selector);
    stopInternal(0);
    // The connection count check keeps a sensor from being connected twice. A second connection
    // would run onCallback twice per change.
    for (uint32_t i = 0; i < ports; ++i)
        if (KhwCamSensorInterface* sensor = portSensor(i))
            if (sensor->tAttribsChangedSource::getConnectionCount(this) == 0)
                sensor->tAttribsChangedSource::connect(this, 1);

    KhwCamSensorInterface* const sensor0 = portSensor(0);
    KuSize<int> sensorSize(0, 0);
    if (sensor0 && sensor0->hasProperty(PROPID_CAM_SENSOR_SIZE_I))
        sensorSize = sensor0->getValue<PROPID_CAM_SENSOR_SIZE_I>();
    recreateCorrectionLuts();

    // User ROI over the whole sensor.
    const uint16_t product = getProductId();
    // The tracking product gets no user ROI or readout origin.
    if (sensor0 && sensor0->isPropertyWritable(PROPID_CAM_ROI_RECT_I) && product != kProductTracking) {
        const KuConstPropertyReference roi = sensor0->getConstPropertyReference(PROPID_CAM_ROI_RECT_I);
        const KuRect<int> whole(0, 0, sensorSize.width(), sensorSize.height());
        // The region the sensor reads out by default, which the formats are made of (a sensor
        // whose array has rows or columns beyond it, as the MT9V022's 752 x 482 array with its
        // 752 x 480 window, would otherwise open with a region no format has).
        const KuRect<int> window = roi.getDefault<KuRect<int>>();
        // With a 752 x 482 sensor and a 752 x 480 default, the initial ROI is (0, 0, 752, 480). An
        // empty default, or one larger than the sensor on either axis, falls back to the whole
        // sensor.
        const KuRect<int> initial = window.width() > 0 && window.height() > 0 && window.width() <= whole.width() &&
                                            window.height() <= whole.height()
                                        ? KuRect<int>(0, 0, window.width(), window.height())
                                        : whole;
        KuRect<int> minimum = roi.getMin<KuRect<int>>();
        // Product C001 never allows a user ROI lower than 64 rows.
        if (product == kProductC001)
            minimum.setHeight(64);
        // Record 2 is set up first and then copied into records 0 and 1, so all three start alike.
        KgrbConfigs::UserRoiConfig& prototype = getUserRoiConfig(2);
        prototype.roi.setDataWithDescription(KgrbProperty<PROPID_GRAB_USER_ROI_RECT_I>::DESCRIPTION, initial, initial,
                                             minimum, whole, roi.getStep<KuRect<int>>(), true);
        getUserRoiConfig(0) = prototype;
        getUserRoiConfig(1) = prototype;
        if (KuSerializer* store = getConfigStore())
            store->addWithValue(&getUserRoiConfigObject(), "", -1);
        addProperty(&getUserRoiConfig(0).roi);
        addProperty(&m_readoutOrigin);
    }

    // Trigger timeout of the camera, copied into the three base records.
    m_hasTriggerTimeout = false;
    if (m_cameraProvider && m_cameraProvider->isPropertyWritable(PROPID_CAM_TRIGGER_TIMEOUT_F)) {
        const KuConstPropertyReference camera = m_cameraProvider->getConstPropertyReference(PROPID_CAM_TRIGGER_TIMEOUT_F);
        for (uint32_t which : {0u, 1u, 2u})
            getBaseConfig(which).triggerTimeout.setDataWithDescription(
                camera.getDescription(), camera.get<float>(), camera.getDefault<float>(), camera.getMin<float>(),
                camera.getMax<float>(), camera.getStep<float>(), camera.isWritable());
        m_hasTriggerTimeout = true;
    }

    // Grabbing modes in the order of the capabilities.
    KhwGrabInterface& grab = *m_grabInterface;
    addProperty(&getBaseConfig(0).grabMode);
    // Modes appear in the order of these calls. Mode 3 needs both soft and external triggering,
    // and the timeout is offered after the first triggered mode.
    auto addMode = [this](uint32_t index) { addProperty(getGrabModeValue(index)); };
    auto addTimeout = [this] {
        if (m_hasTriggerTimeout)
            addProperty(&getBaseConfig(0).triggerTimeout);
    };
    if (grab.isFreeRunSupported())
        addMode(0);
    if (grab.isExternalTriggerSupported()) {
        addMode(1);
        addTimeout();
    }
    if (grab.isSoftTriggerSupported()) {
        addMode(2);
        addTimeout();
        if (grab.isExternalTriggerSupported())
            addMode(3);
    }
    if (grab.isInternalTriggerSupported())
        addMode(6);
    if (sensor0 && sensor0->hasProperty(PROPID_CAM_FRAMERATE_F))
        addProperty(&m_estimatedFrameRate);
    if (grab.isFreeRunSequentialSupported())
        addMode(4);
    if (grab.isSynchronizedFreeRunSupported())
        addMode(5);

    // Product FC00 defaults to internal triggering in the prototype record, before the record is
    // added to the store.
    if (product == kProductFC00) {
        KgrbConfigs::BaseConfig& prototype = getBaseConfig(2);
        prototype.grabMode.KuPropertyData<unsigned long>::setValue(PROPID_GRAB_MODE_TRIGGERED_INTERNAL);
        prototype.grabMode.setDefault(PROPID_GRAB_MODE_TRIGGERED_INTERNAL);
    }
    if (KuSerializer* store = getConfigStore())
        store->addWithValue(&getBaseConfigObject(), "", 0);

    // The restart and format-update notifications of the grab interface are heard since the core
    // was built.
    m_pipelineFilter.setAllowed(PROPID_GRAB_SOURCE_FORMAT_E, true, 1);

    // The base's own exposure runs last, after the properties above are in place.
    KgrbBase::exposeSensorProperties();
}

void KgrbBaseCamera::onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result)
{
    switch (id) {
    case PROPID_GRAB_TRIGGER_TIMEOUT_F:
        // The result of forwarding to the camera is ignored, and the grab's value stays as set.
        if (m_cameraProvider && m_cameraProvider->hasProperty(PROPID_CAM_TRIGGER_TIMEOUT_F))
            (void)m_cameraProvider->setValue<PROPID_CAM_TRIGGER_TIMEOUT_F>(
                kgrbStoredValue<float>(getBaseConfig(0).triggerTimeout));
        return;
    case PROPID_GRAB_MODE_E:
        setTriggerMode(changed, result);
        return;
    case PROPID_GRAB_SENSOR_PROPS_SELECT_E:
        if (changed)
            selectSensorPort();
        return;
    case PROPID_GRAB_READOUT_ORIGIN_POINT_I: {
        // When the origin changes, a new sensor ROI of the same size is computed inside the ROI
        // maximum. It is only appended to the transfer if it differs and the result holds a
        // transfer.
        if (!changed)
            return;
        const uint32_t port = getSelectedPortIndex();
        KhwCamSensorInterface* sensor = portSensor(port);
        if (!sensor)
            return;
        const KuPropertyReference roi = sensor->getPropertyReference(PROPID_CAM_ROI_RECT_I);
        const KuRect<int> current = roi.get<KuRect<int>>();
        const KuRect<int> wanted = computeSensorRoi(port, KuSize<int>(current.width(), current.height()), roi.getMax<KuRect<int>>());
        if (!(wanted == current) && result && result->isType<KhwTransfer>())
            result->getr<KhwTransfer>().appendVariant(roi.set(wanted));
        return;
    }
    default:
        KgrbBase::onPropertySet(id, previous, changed, result);
    }
}

void KgrbBaseCamera::setTriggerMode(bool changed, KuVariant* result)
{
    const bool wasGrabbing = isGrabbing();
    // Grabbing stops before the mode changes and restarts afterwards only if it was running
    // before.
    if (changed && wasGrabbing)
        stop();
    if (!result)
        throw KxGrbBaseError("KgrbBaseCamera::setTriggerMode no result");
    KhwTransfer& transfer = result->getr<KhwTransfer>();
    if (!changed)
        return;
    const uint32_t mode = getGrabMode();
    const KgrbPropCatalogue::tEnumval* value = KgrbPropCatalogue::findEnumval(mode);
    kuLogI.printf("KgrbBaseCamera::setTriggerMode %s", value ? value->description : "");
    // Soft-plus-external sets both the external and the soft flags. Free-running sets none of
    // them.
    const bool external = mode == PROPID_GRAB_MODE_TRIGGERED_EXT || mode == PROPID_GRAB_MODE_TRIGGERED_SOFT_EXT;
    const bool soft = mode == PROPID_GRAB_MODE_TRIGGERED_SOFT || mode == PROPID_GRAB_MODE_TRIGGERED_SOFT_EXT;
    const bool sequential = mode == PROPID_GRAB_MODE_FREERUNNING_SEQUENTIAL;
    const bool synchronized = mode == PROPID_GRAB_MODE_SYNCHRONIZED_FREERUNNING;
    const bool internal = mode == PROPID_GRAB_MODE_TRIGGERED_INTERNAL;
    transfer += m_grabInterface->setTriggerMode(external, soft, sequential, synchronized, internal);
    if (wasGrabbing)
        start();
}

void KgrbBaseCamera::selectSensorPort()
{
    const uint32_t port = getSelectedPortIndex();
    KgrbPipeline& pipeline = getPipeline(uint32_t(getPipelineIndex(port)));
    KgrbSensorData& data = getSensorData(port);
    // Change notifications are blocked while both filters switch, so listeners never see a
    // pipeline and sensor data from different ports. Unblocking also happens when an exception is
    // thrown.
    tSetChangedSource::block();
    try {
        m_pipelineFilter.setSource(&pipeline);
        m_sensorFilter.setSource(&data);
    } catch (...) {
        tSetChangedSource::unblock();
        throw;
    }
    tSetChangedSource::unblock();
}

void KgrbBaseCamera::onPropertyGet(uint32_t id)
{
    if (id == PROPID_GRAB_READOUT_ORIGIN_POINT_I) {
        KhwCamSensorInterface* sensor = portSensor(getSelectedPortIndex());
        if (sensor && sensor->hasProperty(PROPID_CAM_ROI_RECT_I))
            m_readoutOrigin.KuPropertyData<KuPoint<int>>::setValue(
                sensor->getValue<PROPID_CAM_ROI_RECT_I>().topLeft());
        return;
    }
    if (id == PROPID_GRAB_FRAMERATE_ESTIMATED_F) {
        // Sums the frame rates of the enabled ports. The enable property id is the selector id
        // plus the port id, and the tracking product stops after its first enabled port.
        float sum = 0.0f;
        for (uint32_t i = 0; i < getSensorPortCount(); ++i) {
            const KuConstPropertyReference enable =
                getConstPropertyReference(PROPID_GRAB_SENSOR_PROPS_SELECT_E + getSensorPortInfo(i));
            if (!enable.isValid() || !enable.get<bool>())
                continue;
            KhwCamSensorInterface* sensor = portSensor(i);
            if (sensor && sensor->hasProperty(PROPID_CAM_FRAMERATE_F))
                sum += sensor->getValue<PROPID_CAM_FRAMERATE_F>();
            if (getProductId() == kProductTracking)
                break;
        }
        // Sensor class 0x200 without the field bit counts half, so two enabled 30 fps sensors give
        // 60, or 30 in that case.
        if (getSensorPortCount() > 0 && m_grabInterface->getSensorClass(0) == 0x200 &&
            !(getcrFormat(0).getModifier() & kModifierInterlacedField01))
            sum *= 0.5f;
        m_estimatedFrameRate.KuPropertyData<float>::setValue(sum);
        return;
    }
    KgrbBase::onPropertyGet(id);
}

KuEmpty KgrbBaseCamera::onCallback(const KuPropertyAttribsChangedCallback& record)
{
    KuPropertyProvider::onCallback(record);
    // Only value changes matter. A frame rate from any port's sensor refreshes the estimate, but
    // the readout origin only follows port 0's ROI.
    if (!(record.bits & PROPERTY_ATTRIB_VALUE))
        return KuEmpty();
    const KuPropertyInterface* sender = record.sender;
    bool fromSensor = false;
    for (uint32_t i = 0; i < getSensorPortCount(); ++i)
        if (portSensor(i) && sender == portSensor(i))
            fromSensor = true;
    if (record.id == PROPID_CAM_FRAMERATE_F && fromSensor)
        onPropertyGet(PROPID_GRAB_FRAMERATE_ESTIMATED_F);
    if (portSensor(0) && sender == portSensor(0) && record.id == PROPID_CAM_ROI_RECT_I)
        onPropertyGet(PROPID_GRAB_READOUT_ORIGIN_POINT_I);
    return KuEmpty();
}

void KgrbBaseCamera::updateReadoutOrigin()
{
    // Does nothing until the readout origin has been added as a property.
    if (!m_readoutOrigin.getParentProvider())
        return;
    KhwCamSensorInterface* sensor = portSensor(0);
    if (!sensor)
        return;
    // With binning factor f = 2, roi x = 5, width 100 and sensor width 752, the phase is 1, the
    // origin is 2 and the maximum is (752 - 1 - 100) / 2 = 325.
    const int f = int(std::max<uint32_t>(1, getPipeline(uint32_t(getPipelineIndex(0))).m_binningFactor));
    const KuConstPropertyReference roiProperty = sensor->getConstPropertyReference(PROPID_CAM_ROI_RECT_I);
    const KuRect<int> roi = roiProperty.get<KuRect<int>>();
    const KuSize<int> size = sensor->getValue<PROPID_CAM_SENSOR_SIZE_I>();
    m_readoutPhase = KuPoint<int>(roi.x() % f, roi.y() % f);
    const KuPoint<int> origin(roi.x() / f, roi.y() / f);
    const KuPoint<int> maximum(std::max(0, (size.width() - m_readoutPhase.x() - roi.width()) / f),
                               std::max(0, (size.height() - m_readoutPhase.y() - roi.height()) / f));
    const KuRect<int> sensorStep = roiProperty.getStep<KuRect<int>>();
    // Step 2 is kept only for odd factors 1 and 3. With f = 2 the binned step becomes 1.
    auto axisStep = [f](int s) { return s == 2 && (f == 1 || f == 3) ? 2 : 1; };
    const KuPoint<int> step(axisStep(sensorStep.x()), axisStep(sensorStep.y()));
    m_readoutOrigin.setDataWithDescription("Readout Origin", origin, origin, KuPoint<int>(0, 0), maximum, step, true);

    // The step is stored in the fixups of all three records. Only record 0 notifies listeners, and
    // only when its step actually changed.
    for (uint32_t which : {0u, 1u, 2u})
        for (const auto& fixup : getUserRoiConfig(which).fixups) {
            const bool differs = !(fixup->getAttrib(PROPERTY_ATTRIB_STEP).get<KuPoint<int>>() == step);
            fixup->storeField(PROPERTY_ATTRIB_STEP, KuVariant(step));
            if (which == 0 && differs)
                fixup->notifyAttribsChanged(PROPERTY_ATTRIB_STEP, 0);
        }
}

KuRect<int> KgrbBaseCamera::computeSensorRoi(uint32_t sensorPortIndex, const KuSize<int>& size, const KuRect<int>& limit)
{
    // Keeps the requested size; only the position is derived here.
    KuRect<int> result(limit.x(), limit.y(), size.width(), size.height());
    const int f = int(getPipeline(uint32_t(getPipelineIndex(sensorPortIndex))).m_binningFactor);
    KuPoint<int> fixup(0, 0);
    const auto& fixups = getUserRoiConfig(0).fixups;
    if (sensorPortIndex < fixups.size())
        fixup = fixups[sensorPortIndex]->getAttrib(PROPERTY_ATTRIB_VALUE).get<KuPoint<int>>();
    const KuPoint<int>& origin = kgrbStoredValue(m_readoutOrigin);
    // This inverts the origin mapping: phase 1, origin 2, fixup 0 and f = 2 give x = 1 + 2 * 2 =
    // 5.
    result.setX(m_readoutPhase.x() + (origin.x() + fixup.x()) * f);
    result.setY(m_readoutPhase.y() + (origin.y() + fixup.y()) * f);
    // The rectangle is pushed right or down into the limit first, then back left or up so that its
    // far edge stays inside. If the size exceeds the limit, the second step decides.
    if (result.x() < limit.x())
        result.setX(limit.x());
    if (result.y() < limit.y())
        result.setY(limit.y());
    const int limitRight = limit.x() + limit.width() - 1;
    const int limitBottom = limit.y() + limit.height() - 1;
    if (result.x() + result.width() - 1 > limitRight)
        result.setX(limitRight + 1 - result.width());
    if (result.y() + result.height() - 1 > limitBottom)
        result.setY(limitBottom + 1 - result.height());
    return result;
}

KuRect<int> KgrbBaseCamera::mapRoiPropToSourceImage(uint32_t sensorPortIndex, uint32_t id, const KuRect<int>& rect)
{
    if (id != PROPID_GRAB_USER_ROI_RECT_I)
        return rect;
    const int f = int(std::max<uint32_t>(1, getPipeline(uint32_t(getPipelineIndex(sensorPortIndex))).m_binningFactor));
    const KuPoint<int>& origin = kgrbStoredValue(m_readoutOrigin);
    const double scale = 1.0 / double(f);
    // Subtracts the phase, scales down and rounds: with phase 1, origin 2 and f = 2, x = 5 maps to
    // round(2.0) - 2 = 0, and width 100 becomes 50.
    const int x = roundAway(double(rect.x() - m_readoutPhase.x()) * scale) - origin.x();
    const int y = roundAway(double(rect.y() - m_readoutPhase.y()) * scale) - origin.y();
    return KuRect<int>(x, y, rect.width() / f, rect.height() / f);
}

KuRect<int> KgrbBaseCamera::mapRoiSourceImageToProp(uint32_t sensorPortIndex, uint32_t id, const KuRect<int>& rect)
{
    if (id != PROPID_GRAB_USER_ROI_RECT_I)
        return rect;
    const int f = int(std::max<uint32_t>(1, getPipeline(uint32_t(getPipelineIndex(sensorPortIndex))).m_binningFactor));
    const KuPoint<int>& origin = kgrbStoredValue(m_readoutOrigin);
    // Inverse of mapRoiPropToSourceImage: x = 0 maps back to 1 + (0 + 2) * 2 = 5, and width 50 to
    // 100.
    const int x = m_readoutPhase.x() + roundAway(double(rect.x() + origin.x()) * double(f));
    const int y = m_readoutPhase.y() + roundAway(double(rect.y() + origin.y()) * double(f));
    return KuRect<int>(x, y, rect.width() * f, rect.height() * f);
}

KuRect<int> KgrbBaseCamera::centerRect(const KuSize<int>& size, const KuRect<int>& area)
{
    // The centring offset is halved and then made even by clearing bit 0. With area width 752,
    // width 640 gives offset 56 and width 641 gives 54.
    const int x = area.x() + (((area.width() - size.width()) / 2) & ~1);
    const int y = area.y() + (((area.height() - size.height()) / 2) & ~1);
    return KuRect<int>(x, y, size.width(), size.height());
}
