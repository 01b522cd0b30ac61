#pragma once
// The failure of a memory file system or of one of its files: a format error, a memory overflow,
// a header that cannot be written.

#include "foundation/core/kxbase.h"

KX_DECLARE_EXCEPTION(KxHwMemFileSystemError, KxBase);
