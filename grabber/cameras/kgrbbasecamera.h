#pragma once
// KgrbBaseCamera: the common base of the grabbers of USB cameras (with and without FPGA). On top of
// the core it publishes the camera's, the selected sensor port's and that port's pipeline's
// properties through three filters, with a sensor property selector on cameras with several ports;
// it offers the grabbing modes the camera has and applies them; it keeps the readout origin (the
// selected sensor's region of interest counted in pixels of the current format, with the part the
// binning factor cannot express kept as the readout phase) and maps the user region of interest
// between sensor and source-image coordinates; it sums the frame rates of the enabled sensors.
//
// Abstract: the format list, format application, start, image creation and the configuration
// manager come from the derived grabber, which calls exposeSensorProperties last from its own
// override and updateReadoutOrigin after every format change. GUI thread only, like the core.

#include "foundation/geometry/kupoint.h"
#include "foundation/properties/kupropertyattribwithcallbacks.h"
#include "foundation/properties/kupropertyfilter.h"
#include "foundation/geometry/kurect.h"
#include "foundation/geometry/kusize.h"
#include "grabber/kgrbbase.h"
#include "grabber/kgrbproperty.h"

#include <cstdint>
#include <string>

class KgrbBaseCamera : public KgrbBase
{
public:
    // The sensor identifiers the grabber controls itself or replaces; hidden in the sensor view.
    static constexpr uint32_t HIDDEN_SENSOR_IDS[13] = {0x1041, 0x1005, 0x1006, 0x1503, 0x1700, 0x1002, 0x1004,
                                                       0x1003, 0x2100, 0x1008, 0x1007, 0x1013, 0x1900};

    // cameraProvider: the camera's own properties (not owned; it outlives the grabber).
    KgrbBaseCamera(const std::string& name, KhwGrabInterface* grabInterface, KuPropertyInterface* cameraProvider);
    ~KgrbBaseCamera() override;

    void onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result) override;
    void onPropertyGet(uint32_t id) override;
    void exposeSensorProperties() override;
    KuRect<int> mapRoiPropToSourceImage(uint32_t sensorPortIndex, uint32_t id, const KuRect<int>& rect) override;
    KuRect<int> mapRoiSourceImageToProp(uint32_t sensorPortIndex, uint32_t id, const KuRect<int>& rect) override;
    // The attribute changes of the grabber's providers and of the sensors: a sensor's frame rate
    // refreshes the estimated frame rate, port 0's ROI the readout origin.
    KuEmpty onCallback(const KuPropertyAttribsChangedCallback& record) override;
    using KgrbBase::onCallback;

    // Recomputes phase, origin, range and step of the readout origin from port 0's sensor ROI and
    // binning factor; nothing before exposeSensorProperties published it.
    void updateReadoutOrigin();
    // The sensor region of the given size whose top-left corner is the current readout origin (with
    // the phase and the port's fix-up), moved without resizing into the limit.
    KuRect<int> computeSensorRoi(uint32_t sensorPortIndex, const KuSize<int>& size, const KuRect<int>& limit);
    // A region of the size centred in the area, the offsets even (a Bayer pattern keeps its phase).
    static KuRect<int> centerRect(const KuSize<int>& size, const KuRect<int>& area);

    KuPropertyInterface* getCameraProvider() const { return m_cameraProvider; }
    const KuPoint<int>& getReadoutPhase() const { return m_readoutPhase; }
    KgrbProperty<PROPID_GRAB_READOUT_ORIGIN_POINT_I>& getReadoutOrigin() { return m_readoutOrigin; }
    // The sensor port the selected-port views show.
    uint32_t getSelectedPortIndex() const;
    bool hasTriggerTimeout() const { return m_hasTriggerTimeout; }
    KuPropertyFilter& getCameraFilter() { return m_cameraFilter; }
    KuPropertyFilter& getSensorFilter() { return m_sensorFilter; }
    KuPropertyFilter& getPipelineFilter() { return m_pipelineFilter; }
    // The product id of the camera's device key.
    uint16_t getProductId() const { return m_grabInterface->getDeviceKey().getProductId(); }

protected:
    // The grabbing mode: stops while grabbing when the mode changed, appends the camera's trigger
    // mode writes to the result's transfer and starts again.
    void setTriggerMode(bool changed, KuVariant* result);
    // Points both selected-port views at the port the selector names, with one set-changed
    // notification.
    void selectSensorPort();
    // The sensor of a port (null when the port has none).
    KhwCamSensorInterface* portSensor(uint32_t sensorPortIndex) const;
    // Takes the grabber's records (base, user ROI, correction tables) out of the camera's
    // configuration store, which outlives the grabber. For the destructors of the camera grabbers,
    // while their store is still reachable; owner names the caller in the log of a failure.
    void removeConfigRecords(const char* owner) noexcept;

private:
    KgrbProperty<PROPID_GRAB_READOUT_ORIGIN_POINT_I> m_readoutOrigin;
    KgrbProperty<PROPID_GRAB_FRAMERATE_ESTIMATED_F> m_estimatedFrameRate;
    KuPoint<int> m_readoutPhase;
    KuPropertyFilter m_cameraFilter;
    KuPropertyInterface* const m_cameraProvider;
    KuPropertyFilter m_sensorFilter;
    KuPropertyFilter m_pipelineFilter;
    KgrbProperty<PROPID_GRAB_SENSOR_PROPS_SELECT_E> m_selector;
    KuPropertyEnumval<PROPID_GRAB_SENSOR_PROPS_SELECT_1> m_port1;
    KuPropertyEnumval<PROPID_GRAB_SENSOR_PROPS_SELECT_2> m_port2;
    KuPropertyEnumval<PROPID_GRAB_SENSOR_PROPS_SELECT_3> m_port3;
    KuPropertyEnumval<PROPID_GRAB_SENSOR_PROPS_SELECT_4> m_port4;
    KuPropertyAttribSelector m_selectorAttrib;
    bool m_hasTriggerTimeout = false;
};
