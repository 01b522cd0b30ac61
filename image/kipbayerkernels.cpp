#include "image/kipbayerkernels.h"

namespace KipImageConverterFunctions {

// Placeholder until the demosaicing kernels are written: no Bayer pair is served yet.
Kernel bayerKernel(bool, uint32_t, uint32_t, bool)
{
    return nullptr;
}

} // namespace KipImageConverterFunctions
