#pragma once
// The image plug-ins' test rig: a device over the fake grabber whose ports carry a sensor driver
// made of the properties a test gives it, a provider of further device properties beside the
// grabber's, and made images.

#include "foundation/properties/kuproperty.h"
#include "foundation/properties/kupropertyenumval.h"
#include "grabber/kgrbdevice.h"
#include "grabber/tests/fakegrabinterface.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace grbtest {

// A sensor driver that holds the properties the test adds, with a settable class.
class PluginSensor : public KhwCamSensorInterface
{
public:
    explicit PluginSensor(uint32_t sensorClass = 0x100) : m_class(sensorClass) {}
    ~PluginSensor() override
    {
        for (auto& property : m_properties)
            removeProperty(property.get());
    }

    // Adds a property built from the arguments (any form the id allows); the sensor keeps it.
    template <uint32_t ID, class... A>
    KuProperty<ID>& add(A&&... args)
    {
        auto property = std::make_unique<KuProperty<ID>>(std::forward<A>(args)...);
        KuProperty<ID>& ref = *property;
        addProperty(property.get());
        m_properties.push_back(std::move(property));
        return ref;
    }
    template <uint32_t EID>
    void addEnumval()
    {
        auto value = std::make_unique<KuPropertyEnumval<EID>>();
        addProperty(value.get());
        m_properties.push_back(std::move(value));
    }

    // Every value write through the properties' rules, in order.
    void onPropertySet(uint32_t id, const KuVariant&, bool, KuVariant*) override { writes.push_back(id); }
    std::vector<uint32_t> writes;

    khw::eCamSensor getSensorClass() override { return khw::eCamSensor(m_class); }
    khw::eCamSensor getSensorType() override { return khw::eCamSensor(m_class | 1); }
    KhwTransfer reinit() override { return KhwTransfer(); }
    void setPixelClock(float) override {}
    KuSerializable& getrConfigObject() override { throw KxBase("PluginSensor has no record"); }
    int getBitsPerPixel() override { return 8; }
    bool isSensorFlagA() override { return false; }
    bool isSensorFlagB() override { return false; }
    int getBayerPattern() override { return 0; }

private:
    uint32_t m_class;
    std::vector<std::unique_ptr<KuBaseProperty>> m_properties;
};

// A device over the fake grabber: ports with the given ids, each with a PluginSensor of the class
// (filled by `fill` before the grabber is built), Mono8 formats of width x height. The first
// port's sensor data is shown among the grabber's properties, as a camera grabber's selector does.
struct PluginRig
{
    explicit PluginRig(int width = 30, int height = 24, std::vector<uint32_t> portIds = {1}, uint32_t sensorClass = 0x100,
                       const std::function<void(PluginSensor&, uint32_t)>& fill = {})
        : camera(portIds, {}, 1)
    {
        for (uint32_t i = 0; i < portIds.size(); ++i) {
            auto sensor = std::make_shared<PluginSensor>(sensorClass);
            if (fill)
                fill(*sensor, i);
            sensors.push_back(sensor);
            camera.setPortSensor(i, sensorClass, sensor);
        }
        auto fake = std::make_unique<FakeGrabber>(&camera, uint32_t(width), uint32_t(height));
        grabber = fake.get();
        grabber->addChildProvider(&extras);
        // As camera grabbers do: each port's correction table below its sensor data.
        for (uint32_t i = 0; i < portIds.size(); ++i)
            grabber->getSensorData(i).m_storesLutRecord = grabber->getSensorData(i).m_storesLut3Record = true;
        grabber->recreateCorrectionLuts();
        // The camera grabbers show the selected port's sensor data (sensor, table, plug-ins)
        // among the grabber's properties; the first port is selected.
        grabber->addChildProvider(&grabber->getSensorData(0));
        device = std::make_unique<KgrbDevice>("", std::move(fake));
    }
    ~PluginRig()
    {
        device.reset();
    }

    // Adds the plug-in to the port (the grabber owns it) and returns it.
    template <class P>
    P* add(uint32_t port = 0)
    {
        auto* plugin = new P("", device.get(), port);
        grabber->addPlugin(int32_t(port), plugin);
        return plugin;
    }

    PluginSensor& sensor(uint32_t port = 0) { return *sensors.at(port); }

    FakeGrabInterface camera;
    std::vector<std::shared_ptr<PluginSensor>> sensors;
    // Device properties beside the grabber's (the device's mean grey value, for example).
    KuPropertyProvider extras;
    FakeGrabber* grabber = nullptr;
    std::unique_ptr<KgrbDevice> device;
};

// A made image of the colour format and size, every pixel from pixel(x, y) (bytes per pixel
// little-endian), rows padded to the format's pitch.
inline KgrbImage makeImage(uint32_t colorFormat, uint32_t modifier, int width, int height,
                           const std::function<uint32_t(int, int)>& pixel, uint32_t port = 0)
{
    const KipImageFormat format(colorFormat, modifier, KuSize<int>(width, height));
    KipImage image(format);
    const uint32_t bytes = format.getBytesPerPixel();
    unsigned char* data = image.getDataBuffer().getPtr();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint32_t v = pixel(x, y);
            for (uint32_t b = 0; b < bytes; ++b)
                data[size_t(y) * image.getPitch() + size_t(x) * bytes + b] = uint8_t(v >> (8 * b));
        }
    KgrbImageInfo info;
    info.sensorPortIndex = port;
    return KgrbImage(image, info);
}

} // namespace grbtest
