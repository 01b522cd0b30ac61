#pragma once
// The skeleton shared by the sensor drivers' configuration sets and re-initialisations.

#include "foundation/transfers/khwtransfer.h"
#include "foundation/memory/kudatabuffer.h"
#include "foundation/properties/kupropertycallbacks.h"

#include <cstdint>
#include <initializer_list>

namespace khwsensor {

// Register values in a buffer, for a write of consecutive registers.
inline KuDataBuffer<unsigned short> words(std::initializer_list<unsigned short> values)
{
    KuDataBuffer<unsigned short> buffer(uint32_t(values.size()));
    unsigned short* p = buffer.getPtr();
    for (const unsigned short v : values)
        *p++ = v;
    return buffer;
}

// `fields(t, nested)` writes the record's fields into `t`. Unless the set runs nested in a
// re-initialisation (reinitActive already up), the fields go between reset(0) and reset(1), and
// the timing is reapplied once by retime() with reinitActive down again so that it is published.
// reinitActive is restored whatever is thrown.
template <class Reset, class Fields, class Retime>
KhwTransfer setBetweenResets(bool& reinitActive, Reset reset, Fields fields, Retime retime)
{
    const bool nested = reinitActive;
    reinitActive = true;
    KhwTransfer t;
    try {
        if (!nested)
            t += reset(uint32_t(0));
        fields(t, nested);
        if (!nested) {
            reinitActive = false;
            t += retime();
            t += reset(uint32_t(1));
        }
    } catch (...) {
        if (!nested)
            reinitActive = false;
        throw;
    }
    return t;
}


// Holds back a sensor's attribute and timing notifications for its scope (a re-initialisation);
// at scope exit, thrown or not, whatever was collected meanwhile is dropped instead of delivered.
template <class Sensor>
class NotificationHold
{
public:
    explicit NotificationHold(Sensor& sensor) : m_attribs(sensor), m_timing(sensor)
    {
        m_attribs.block();
        m_timing.block();
    }
    ~NotificationHold()
    {
        m_timing.clearPending();
        m_attribs.clearPending();
        m_timing.unblock();
        m_attribs.unblock(KuPropertyAttribsChangedPayload(0, 0, 0));
    }

    NotificationHold(const NotificationHold&) = delete;
    NotificationHold& operator=(const NotificationHold&) = delete;

private:
    typename Sensor::tAttribsChangedSource& m_attribs;
    typename Sensor::tTimingChangedSource& m_timing;
};

} // namespace khwsensor
