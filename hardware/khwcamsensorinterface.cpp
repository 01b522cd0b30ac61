/*
 * Implements the shared parts of the sensor-driver interface. The constructor adds the four Bayer
 * orientation values to the property provider, two virtuals get empty defaults, and the two
 * callback helpers gather every sink's transfer into the caller's transfer.
 */
#include "hardware/khwcamsensorinterface.h"

#include <list>

namespace {

// Flattens each sink's transfer into its single writes and appends them in list order, so the
// sinks' answers follow the driver's own writes already in the transfer.
void appendAll(KhwTransfer& transfer, const std::list<KhwTransfer>& results)
{
    for (const KhwTransfer& result : results) {
        for (const KhwSingleTransfer& single : result.getTransfers())
            transfer.append(single);
    }
}

} // namespace

KhwCamSensorInterface::KhwCamSensorInterface()
    : m_bayerBggr(kuEnumvalDescription<PROPID_CAM_BAYER_PATTERN_ORIENTATION_BGGR>),
      m_bayerGrbg(kuEnumvalDescription<PROPID_CAM_BAYER_PATTERN_ORIENTATION_GRBG>),
      m_bayerGbrg(kuEnumvalDescription<PROPID_CAM_BAYER_PATTERN_ORIENTATION_GBRG>),
      m_bayerRggb(kuEnumvalDescription<PROPID_CAM_BAYER_PATTERN_ORIENTATION_RGGB>)
{
    addProperty(&m_bayerBggr);
    addProperty(&m_bayerGrbg);
    addProperty(&m_bayerGbrg);
    addProperty(&m_bayerRggb);
}

// The members unlink themselves from the provider as they die (RGGB first, reverse order of
// declaration); the bases follow in reverse order.
KhwCamSensorInterface::~KhwCamSensorInterface() = default;

KhwTransfer KhwCamSensorInterface::setReadoutActive(bool)
{
    return KhwTransfer();
}

float KhwCamSensorInterface::getAutoPixelClock()
{
    return 0.0f;
}

void KhwCamSensorInterface::callTimingChangedCallbacks(KhwTransfer& transfer)
{
    appendAll(transfer, tTimingChangedSource::call());
}

void KhwCamSensorInterface::callFormatChangedCallbacks(KhwTransfer& transfer)
{
    appendAll(transfer, tFormatChangedSource::call());
}
