#pragma once
// Sent by a sensor driver whose output image format changed (the video decoder, on a change of
// video standard or output format). Sinks answer transfers as for KhwCamSensorTimingChanged.

#include "foundation/transfers/khwtransfer.h"
#include "foundation/core/kucallback.h"

class KhwCamSensorInterface;

struct KhwCamSensorFormatChangedPayload
{
};

struct KhwCamSensorFormatChanged
    : KuCallbackRecord<KhwCamSensorInterface, KhwCamSensorFormatChangedPayload, KhwTransfer>
{
    KhwCamSensorFormatChanged(KhwCamSensorInterface* from, const tPayload& payload)
        : KuCallbackRecord(from, payload), sensor(from)
    {
    }

    // The driver whose output format changed (the record's sender).
    KhwCamSensorInterface* sensor;
};
