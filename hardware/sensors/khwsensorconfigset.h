#pragma once
// The skeleton of a sensor driver's configuration set for the CURRENT record.

#include "foundation/khwtransfer.h"

#include <cstdint>

namespace khwsensor {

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

} // namespace khwsensor
