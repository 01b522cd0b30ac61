/*
 * Throws on every call: Ethernet sensors keep no configuration record.
 */
#include "hardware/sensors/khwcamsensorethernet.h"

#include "foundation/core/kxbase.h"

KuSerializable& KhwCamSensorEthernet::getrConfigObject()
{
    throw KxBase("KhwCamSensorEthernet does not support getrConfigObject!");
}
