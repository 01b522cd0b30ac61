#include "image/kipgraykernels.h"

namespace KipImageConverterFunctions {

// Placeholder until the grey and YUYV source kernels are written.
Kernel graySourceKernel(uint32_t, uint32_t, bool)
{
    return nullptr;
}

} // namespace KipImageConverterFunctions
