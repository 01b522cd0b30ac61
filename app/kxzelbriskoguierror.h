#pragma once
// The error by which a failure inside the device settings widget reaches the main loop.

#include "foundation/core/kxbase.h"

KX_DECLARE_EXCEPTION(KxZelBriskoGuiError, KxBase);
