#include "image/kiprlekernels.h"

namespace KipImageConverterFunctions {

// Placeholders until the run-length decoders and encoders are written.
Kernel rleDecodeKernel(int, uint32_t, uint32_t, bool)
{
    return nullptr;
}

Kernel rleEncodeKernel(uint32_t)
{
    return nullptr;
}

} // namespace KipImageConverterFunctions
