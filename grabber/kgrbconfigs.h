#pragma once
// The grabber's configuration records. BaseConfig holds the live settings of the grabber as
// property objects: one source format per pipeline, the grabbing mode, the trigger timeout and the
// four sensor enables.

#include "foundation/kuproperty.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace KgrbConfigs {

using tSourceFormatProperty = KuProperty<PROPID_GRAB_SOURCE_FORMAT_E>;

struct BaseConfig
{
    BaseConfig();
    BaseConfig(const BaseConfig& other);
    BaseConfig& operator=(const BaseConfig& other);
    ~BaseConfig();

    // Grows or shrinks the source-format vector; new entries are copies of the prototype's first.
    void resizeSourceFormats(size_t count);

    std::vector<std::unique_ptr<tSourceFormatProperty>> sourceFormats;
    KuProperty<PROPID_GRAB_MODE_E> grabMode;
    KuProperty<PROPID_GRAB_TRIGGER_TIMEOUT_F> triggerTimeout;
    KuProperty<PROPID_GRAB_SENSOR_ENABLE_1_B> sensorEnable1;
    KuProperty<PROPID_GRAB_SENSOR_ENABLE_2_B> sensorEnable2;
    KuProperty<PROPID_GRAB_SENSOR_ENABLE_3_B> sensorEnable3;
    KuProperty<PROPID_GRAB_SENSOR_ENABLE_4_B> sensorEnable4;

    // The sensor-enable property of port id 1 to 4, null for another id.
    KuPropertyData<bool>* getSensorEnable(uint32_t portId);
};

} // namespace KgrbConfigs

// The stored value of a property, read without the provider's get hook and without a variant: the
// grabber reads its own settings on the per-frame path.
template <class T>
const T& kgrbStoredValue(const KuPropertyData<T>& property)
{
    struct Peek : KuPropertyData<T>
    {
        static constexpr T KuPropertyData<T>::*member() { return &Peek::m_value; }
    };
    return property.*Peek::member();
}
