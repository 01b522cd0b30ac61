#include "grabber/kgrbconfigs.h"

namespace KgrbConfigs {

namespace {
const char* const kSourceFormatText = "Source (Raw) Format of the Device";
}

BaseConfig::BaseConfig()
    : grabMode(0x30800000ul, 0x30800000ul, 0x30800000ul, 0x30800006ul, 1ul, true, "Grabbing Mode"),
      triggerTimeout(5000.0f, 5000.0f, 5000.0f, 1800000.0f, 1000.0f, true, "Trigger Timeout [ms] (0 means disabled)"),
      sensorEnable1(true, true, false, true, true, true, "Sensor Enable: Port #1"),
      sensorEnable2(true, true, false, true, true, true, "Sensor Enable: Port #2"),
      sensorEnable3(true, true, false, true, true, true, "Sensor Enable: Port #3"),
      sensorEnable4(true, true, false, true, true, true, "Sensor Enable: Port #4")
{
}

BaseConfig::BaseConfig(const BaseConfig& other)
    : grabMode(other.grabMode), triggerTimeout(other.triggerTimeout), sensorEnable1(other.sensorEnable1),
      sensorEnable2(other.sensorEnable2), sensorEnable3(other.sensorEnable3), sensorEnable4(other.sensorEnable4)
{
    for (const auto& format : other.sourceFormats)
        sourceFormats.push_back(std::make_unique<tSourceFormatProperty>(*format));
}

BaseConfig& BaseConfig::operator=(const BaseConfig& other)
{
    if (this == &other)
        return *this;
    resizeSourceFormats(other.sourceFormats.size());
    for (size_t i = 0; i < sourceFormats.size(); ++i)
        *sourceFormats[i] = *other.sourceFormats[i];
    grabMode = other.grabMode;
    triggerTimeout = other.triggerTimeout;
    sensorEnable1 = other.sensorEnable1;
    sensorEnable2 = other.sensorEnable2;
    sensorEnable3 = other.sensorEnable3;
    sensorEnable4 = other.sensorEnable4;
    return *this;
}

BaseConfig::~BaseConfig() = default;

void BaseConfig::resizeSourceFormats(size_t count)
{
    while (sourceFormats.size() > count)
        sourceFormats.pop_back();
    while (sourceFormats.size() < count)
        sourceFormats.push_back(std::make_unique<tSourceFormatProperty>(
            0x30000000ul, 0x30000000ul, 0x30000000ul, 0x30000000ul, 1ul, true, kSourceFormatText));
}

KuPropertyData<bool>* BaseConfig::getSensorEnable(uint32_t portId)
{
    switch (portId) {
    case 1: return &sensorEnable1;
    case 2: return &sensorEnable2;
    case 3: return &sensorEnable3;
    case 4: return &sensorEnable4;
    default: return nullptr;
    }
}

} // namespace KgrbConfigs
