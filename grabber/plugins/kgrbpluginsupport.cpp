/*
 * Implements the plug-in helpers: property tests that treat a null interface as "no", sensor
 * lookups that return null or 0 when the device, its grabber or the port is missing, the switch
 * lock, and the middle-third region arithmetic.
 */
#include "grabber/plugins/kgrbpluginsupport.h"

#include "foundation/properties/kupropertyattrib.h"
#include "grabber/kgrbdevice.h"
#include "hardware/khwcamsensorinterface.h"

namespace kgrbplugin {

bool has(KuPropertyInterface* properties, uint32_t id)
{
    return properties && properties->getPropertyReference(id).isValid();
}

bool hasWritable(KuPropertyInterface* properties, uint32_t id)
{
    if (!properties)
        return false;
    const KuPropertyReference ref = properties->getPropertyReference(id);
    return ref.isValid() && ref.isWritable();
}

KhwCamSensorInterface* portSensor(KgrbDevice* device, uint32_t sensorPortIndex)
{
    // The index is checked against the device's sensor port count before the grab interface is
    // asked, so an index past the last port yields null.
    if (!device || !device->getGrabber() || sensorPortIndex >= uint32_t(device->getSensorPortCount()))
        return nullptr;
    return device->getGrabber()->getGrabInterface()->getSensor(sensorPortIndex).get();
}

uint32_t portSensorClass(KgrbDevice* device, uint32_t sensorPortIndex)
{
    if (!device || !device->getGrabber() || sensorPortIndex >= uint32_t(device->getSensorPortCount()))
        return 0;
    return device->getGrabber()->getGrabInterface()->getSensorClass(sensorPortIndex);
}

std::string pluginFolder()
{
    return KgrbDevice::getPluginFilesFolder();
}

void lockSwitch(KuPropertyData<bool>& enable, bool locked)
{
    if (locked) {
        // The value is stored while the switch is still writable; unlocking leaves the value as it
        // is.
        enable.setValue(false);
        enable.setWritable(false);
    } else {
        enable.setWritable(true);
    }
}

KuRect<int> middleThird(int width, int height, const tMiddleThirdRule& rule)
{
    const auto side = [&rule](int size, const char* warning, int& origin, int& extent) {
        // Example with minSize 64: size 300 gives origin and extent 100; size 100 gives 33 (32
        // when even), which is below 64, so the side becomes 64 at origin 0, with no warning
        // because 100 is not below 64.
        origin = size / 3;
        if (rule.even)
            origin &= ~1;
        extent = origin;
        if (origin < rule.minSize) {
            extent = rule.minSize;
            origin = 0;
            if (size < rule.minSize)
                kuLogW << warning << KuLogStream::endLine;
        }
    };
    int x = 0, y = 0, w = 0, h = 0;
    side(width, rule.widthWarning, x, w);
    side(height, rule.heightWarning, y, h);
    return KuRect<int>(x, y, w, h);
}

} // namespace kgrbplugin
