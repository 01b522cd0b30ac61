#pragma once
// KxUsbBaseCameraFX2: the failures of the FX2 cameras (KusbBaseCameraFX2 and its subclasses): a
// device error built from a message and the camera's device key.

#include "hardware/kxhwdeviceerror.h"

KX_DECLARE_EXCEPTION(KxUsbBaseCameraFX2, KxHwDeviceError);
