/*
 * Keeps a sensor port's plug-ins and correction table: the constructor builds the table with the
 * grabber's LUT allocator, addPlugin links each plug-in as a child provider and may push it the
 * pipeline's current format, and the destructor unlinks and deletes them.
 */
#include "grabber/kgrbsensordata.h"

#include "foundation/log/kulogstream.h"
#include "foundation/core/kxbase.h"
#include "grabber/kgrbbase.h"
#include "grabber/kgrbpluginbase.h"

KgrbSensorData::KgrbSensorData(const std::string& /*name*/, KgrbBase* grabber, uint32_t sensorPortIndex)
    : m_correctionLut(std::make_unique<KipCorrectionLut>(true, grabber->getLutAllocator())),
      m_sensorPortIndex(sensorPortIndex), m_grabber(grabber)
{
}

KgrbSensorData::~KgrbSensorData()
{
    for (KgrbPluginBase* plugin : m_plugins) {
        // The try sits inside the loop, so an exception from one plug-in's removal or deletion is
        // logged and the remaining plug-ins are still freed.
        try {
            removeChildProvider(plugin);
            delete plugin;
        } catch (const std::exception& e) {
            kuLogW << "KgrbBase::KgrbSensorData::~KgrbSensorData " << m_grabber->keyText()
                   << ", ignored exception: " << e.what() << KuLogStream::endLine;
        }
    }
}

void KgrbSensorData::addPlugin(KgrbPluginBase* plugin)
{
    m_plugins.push_back(plugin);
    addChildProvider(plugin);
    if (plugin->getHookFlags() & HOOK_NOTIFY_FORMAT) {
        const int32_t pipe = m_grabber->getPipelineIndex(m_sensorPortIndex);
        plugin->notifyFormat(m_grabber->getcrFormat(pipe));
    }
}
