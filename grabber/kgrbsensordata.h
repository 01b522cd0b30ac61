#pragma once
// KgrbSensorData: the grabber's state of one sensor port: its plug-ins in run order (owned), its
// correction look-up table and its frame counters.

#include "foundation/properties/kupropertyprovider.h"

#include "image/correction/kipcorrectionlut.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class KgrbBase;
class KgrbPluginBase;

class KgrbSensorData : public KuPropertyProvider
{
public:
    KgrbSensorData(const std::string& name, KgrbBase* grabber, uint32_t sensorPortIndex);
    // Deletes the plug-ins; an exception of one is logged and the next follows.
    ~KgrbSensorData() override;

    // Appends the plug-in (taking ownership), adds it as child provider and, with
    // HOOK_NOTIFY_FORMAT, tells it the current format of the port's pipeline.
    void addPlugin(KgrbPluginBase* plugin);
    const std::vector<KgrbPluginBase*>& getPlugins() const { return m_plugins; }
    uint32_t getSensorPortIndex() const { return m_sensorPortIndex; }

    // The port's correction LUT; replaced as a whole by KgrbBase::recreateCorrectionLuts.
    KipCorrectionLut& getCorrectionLut() { return *m_correctionLut; }
    std::unique_ptr<KipCorrectionLut> m_correctionLut;
    // Which LUT records the grabber registers in the config store (set by camera grabbers).
    bool m_storesLutRecord = false;
    bool m_storesLut3Record = false;
    uint32_t m_frameCount = 0;
    // Host ticks of the port's last frame; 0 = none yet.
    uint64_t m_lastFrameTimestamp = 0;
    uint32_t m_framesSkipped = 0;

private:
    std::vector<KgrbPluginBase*> m_plugins;
    const uint32_t m_sensorPortIndex;
    KgrbBase* const m_grabber;
};
