#pragma once
// Exceptions of the numerics.

#include "foundation/core/kxbase.h"

// A numerical failure (for instance a singular matrix).
KX_DECLARE_EXCEPTION(KxMaths, KxBase);
// A division by an exact zero.
KX_DECLARE_EXCEPTION(KxDivisionByZero, KxMaths);

// Failure of the singular value decomposition; carries nothing and derives from nothing: only its
// type is caught.
class KxSingularValueDec
{
};
