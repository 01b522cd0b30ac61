/*
 * Keeps the process-wide map from sensor class to factory behind one mutex. Creation copies the
 * factory out under the lock and calls it only after the lock is released, so a factory may itself
 * register or create sensors without blocking on the mutex.
 */
#include "hardware/khwcamsensorfactory.h"

#include <map>
#include <mutex>
#include <utility>

namespace {

struct FactoryTable
{
    std::mutex mutex;
    std::map<uint32_t, tKhwCamSensorFactory> factories;
    // A factory was entered since the start (or the last reset).
    bool registered = false;
};

FactoryTable& table()
{
    // A function-local static, built on first use with its initialisation guarded by the language.
    static FactoryTable instance;
    return instance;
}

} // namespace

void khwSetCamSensorFactory(uint32_t sensorClass, tKhwCamSensorFactory factory)
{
    FactoryTable& t = table();
    const std::lock_guard lock(t.mutex);
    // An empty factory only removes the entry; registered stays set, so khwSensorDriversRegistered
    // still returns true.
    if (factory) {
        t.factories[sensorClass] = std::move(factory);
        t.registered = true;
    }
    else
        t.factories.erase(sensorClass);
}

std::shared_ptr<KhwCamSensorInterface> khwCreateCamSensor(uint32_t sensorClass, uint32_t sensorIndex,
                                                          uint32_t sensorTypeId)
{
    tKhwCamSensorFactory factory;
    {
        FactoryTable& t = table();
        const std::lock_guard lock(t.mutex);
        const auto entry = t.factories.find(sensorClass);
        if (entry == t.factories.end())
            return nullptr;
        // The factory is copied out, so a replacement or removal running at the same time cannot
        // destroy it while it runs.
        factory = entry->second;
    }
    return factory(sensorIndex, sensorTypeId);
}

bool khwSensorDriversRegistered()
{
    FactoryTable& t = table();
    const std::lock_guard lock(t.mutex);
    return t.registered;
}

void khwResetCamSensorFactories()
{
    FactoryTable& t = table();
    const std::lock_guard lock(t.mutex);
    t.factories.clear();
    t.registered = false;
}
