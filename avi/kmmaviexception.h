#pragma once
// Every failure of AVI recording: file layout, chunk writes and the writer.

#include "foundation/kxbase.h"

KX_DECLARE_EXCEPTION(KmmAviException, KxBase);
