#include "hardware/sensors/khwcamsensorethernet.h"

#include "foundation/kxbase.h"

KuSerializable& KhwCamSensorEthernet::getrConfigObject()
{
    throw KxBase("KhwCamSensorEthernet does not support getrConfigObject!");
}
