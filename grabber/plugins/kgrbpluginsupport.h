#pragma once
// Small pieces the image plug-ins share: property tests and writes, the switch lock of format
// notifications, and the middle-third measuring region.

#include "foundation/log/kulogstream.h"
#include "foundation/properties/kupropertydata.h"
#include "foundation/properties/kupropertyinterface.h"
#include "foundation/properties/kupropertyreference.h"
#include "foundation/geometry/kurect.h"
#include "image/kipimageformat.h"

#include <cstdint>
#include <string>

class KgrbDevice;
class KhwCamSensorInterface;

namespace kgrbplugin {

// The interface holds the property (null interface: no).
bool has(KuPropertyInterface* properties, uint32_t id);
// The interface holds the property and it is writable.
bool hasWritable(KuPropertyInterface* properties, uint32_t id);
// The driver of the port's sensor, or null.
KhwCamSensorInterface* portSensor(KgrbDevice* device, uint32_t sensorPortIndex);
// The class code of the port's sensor; 0 without a port.
uint32_t portSensorClass(KgrbDevice* device, uint32_t sensorPortIndex);

// The folder where plug-ins keep their files: the device's plug-in files folder (the per-user
// configuration folder, overridable as "GrabberPluginFiles"), ending with "/".
std::string pluginFolder();

// Writes the value through the property's rules: its provider's set hook and its listeners see it.
template <class T>
void writeThrough(KuBaseProperty& property, const T& value)
{
    (void)KuPropertyReference(&property).set(value);
}

// A format that the plug-in cannot work on switches it off (the value stored directly, announced)
// and makes the switch read-only; any other makes it writable again.
void lockSwitch(KuPropertyData<bool>& enable, bool locked);

// The middle third of an image as a measuring region: x = width / 3, y = height / 3 (made even
// when `even`), the region as large; a side below minSize becomes minSize at 0, with the warning
// when the image side itself is below minSize. The property gets value and default, minimum
// (0, 0, minSize, minSize), maximum (0, 0, width, height), step (1, 1, minSize, minSize) and is
// writable.
struct tMiddleThirdRule
{
    int minSize;
    bool even;
    const char* widthWarning;
    const char* heightWarning;
};
KuRect<int> middleThird(int width, int height, const tMiddleThirdRule& rule);
template <class P>
void setMiddleThird(P& roi, const std::string& description, int width, int height, const tMiddleThirdRule& rule)
{
    const KuRect<int> r = middleThird(width, height, rule);
    const int m = rule.minSize;
    roi.setDataWithDescription(description, r, r, KuRect<int>(0, 0, m, m), KuRect<int>(0, 0, width, height),
                               KuRect<int>(1, 1, m, m), true);
}

// The four Bayer colour formats of 8 bits and of 10 bits.
constexpr uint32_t BAYER_FORMATS = kip::BAYER_8_FORMATS | kip::BAYER_10_FORMATS;

} // namespace kgrbplugin
