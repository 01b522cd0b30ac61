#pragma once
// Every failure of AVI recording: file layout, chunk writes and the writer.

#include "foundation/core/kxbase.h"

KX_DECLARE_EXCEPTION(KmmAviException, KxBase);
