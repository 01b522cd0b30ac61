#pragma once
// KgrbPluginBase: the base of the image plug-ins of one sensor port. A plug-in publishes its
// settings as a child provider of the port's KgrbSensorData and declares with its hook flags which
// of the grabber's calls it wants; the grabber calls them in list order, on the caller's thread.

#include "foundation/properties/kupropertyprovider.h"
#include "grabber/kgrbimage.h"

#include <cstdint>
#include <string>

class KgrbDevice;
class KipImageFormat;

enum KgrbPluginHookFlags : uint32_t {
    HOOK_PROCESS_IMAGE = 1,
    HOOK_BEFORE_UNLOCK = 2,
    HOOK_AFTER_UNLOCK = 4,
    HOOK_START = 8,
    HOOK_STOP = 16,
    HOOK_NOTIFY_FORMAT = 32,
};

class KgrbPluginBase : public KuPropertyProvider
{
public:
    // name: every plug-in passes the empty name. device: not owned, outlives the plug-in.
    KgrbPluginBase(const std::string& name, KgrbDevice* device, uint32_t sensorPortIndex,
                   uint32_t enablePropertyId, uint32_t hookFlags);
    ~KgrbPluginBase() override;

    uint32_t getHookFlags() const { return m_hookFlags; }
    uint32_t getSensorPortIndex() const { return m_sensorPortIndex; }
    uint32_t getEnablePropertyId() const { return m_enablePropertyId; }
    KgrbDevice* getDevice() const { return m_device; }

    // The format the plug-in's pipeline now delivers.
    virtual void notifyFormat(const KipImageFormat& format);
    // Grabbing starts (user start).
    virtual void start();
    // A freshly locked image of the port; the plug-in may change its pixels in place.
    virtual void processImage(KgrbImage& image);
    // The application is about to return the image.
    virtual void beforeUnlock(KgrbImage& image);
    // The image went back to its pipeline; the place for camera setting changes.
    virtual void afterUnlock();
    // Grabbing stopped (user stop).
    virtual void stop();

private:
    KgrbDevice* const m_device;
    const uint32_t m_sensorPortIndex;
    const uint32_t m_enablePropertyId;
    const uint32_t m_hookFlags;
};
