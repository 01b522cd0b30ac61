/*
 * Gives every plug-in hook an empty default body, so a plug-in overrides only the calls its hook
 * flags ask for; the constructor just stores the device, port, enable id and flags.
 */
#include "grabber/kgrbpluginbase.h"

KgrbPluginBase::KgrbPluginBase(const std::string& /*name*/, KgrbDevice* device, uint32_t sensorPortIndex,
                               uint32_t enablePropertyId, uint32_t hookFlags)
    : m_device(device), m_sensorPortIndex(sensorPortIndex), m_enablePropertyId(enablePropertyId),
      m_hookFlags(hookFlags)
{
}

KgrbPluginBase::~KgrbPluginBase() = default;

void KgrbPluginBase::notifyFormat(const KipImageFormat& /*format*/) {}
void KgrbPluginBase::start() {}
void KgrbPluginBase::processImage(KgrbImage& /*image*/) {}
void KgrbPluginBase::beforeUnlock(KgrbImage& /*image*/) {}
void KgrbPluginBase::afterUnlock() {}
void KgrbPluginBase::stop() {}
