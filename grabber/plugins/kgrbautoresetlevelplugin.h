#pragma once
// KgrbAutoResetLevelPlugin: searches the reset level of a sensor with an adjustable reset level
// and a low and a high counter (the HV7131/HV7141 family). It raises the level from 0 until the
// low counter reads 0, lowers it from 63 until the high counter reads 0, sets the level one eighth
// of the way from the first of these levels to the second and switches itself off.
//
// The counters are read asynchronously (4 bytes from register 0x57, two big-endian 16-bit
// counters): each image takes the result of the read started before, if it has finished, and
// starts the next. After a jump of the level the search waits six images, after a single step
// three.

#include "foundation/transfers/khwtransfer.h"
#include "foundation/memory/kudatabuffer.h"
#include "foundation/properties/kupropertyenumval.h"
#include "grabber/kgrbconfigs.h"
#include "grabber/kgrbpluginbase.h"
#include "grabber/kgrbproperty.h"

#include <cstdint>
#include <string>

class KgrbAutoResetLevelPlugin : public KgrbPluginBase
{
public:
    KgrbAutoResetLevelPlugin(const std::string& name, KgrbDevice* device, uint32_t sensorPortIndex);
    // Lets a counter read still under way end before its buffer goes.
    ~KgrbAutoResetLevelPlugin() override;

    void onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result) override;
    void processImage(KgrbImage& image) override;

    unsigned long getState() const { return kgrbStoredValue<unsigned long>(m_state); }
    int32_t getLowerBound() const { return m_lowerBound; }
    int32_t getUpperBound() const { return m_upperBound; }

private:
    void setState(unsigned long state) { m_state.setValue(state); }

    KgrbProperty<PROPID_PLUGIN_AUTO_RESET_LEVEL_B> m_enable;
    KgrbProperty<PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_E> m_state;
    KuPropertyEnumval<PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_START> m_stateStart;
    KuPropertyEnumval<PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_FIND_MIN> m_stateFindMin;
    KuPropertyEnumval<PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_FIND_MAX> m_stateFindMax;
    KuPropertyEnumval<PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_FINISHED> m_stateFinished;
    KuPropertyEnumval<PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_ABORTED> m_stateAborted;
    KuDataBuffer<unsigned char> m_counters;
    KhwTransfer m_pendingRead;
    int32_t m_lowerBound = 0;
    int32_t m_upperBound = 63;
    int32_t m_countdown = 0;
};
