#pragma once
// Sent by a sensor driver after it recomputed its timing (frame period, clock, blanking, readout
// mode). Each sink answers the transfer of the writes it needs in turn (a camera re-synchronising
// its video input); the driver appends the answers, in connection order, to the transfer that its
// own operation returns.

#include "foundation/transfers/khwtransfer.h"
#include "foundation/core/kucallback.h"

class KhwCamSensorInterface;

struct KhwCamSensorTimingChangedPayload
{
};

struct KhwCamSensorTimingChanged
    : KuCallbackRecord<KhwCamSensorInterface, KhwCamSensorTimingChangedPayload, KhwTransfer>
{
    KhwCamSensorTimingChanged(KhwCamSensorInterface* from, const tPayload& payload)
        : KuCallbackRecord(from, payload), sensor(from)
    {
    }

    // The driver whose timing changed (the record's sender).
    KhwCamSensorInterface* sensor;
};
