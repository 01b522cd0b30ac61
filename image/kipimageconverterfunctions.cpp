#include "image/kipimageconverterfunctions.h"

namespace KipImageConverterFunctions {

uint8_t g_horizontalMirror = 0;
uint8_t g_verticalMirror = 0;

const uint8_t* identityCorrectionTable()
{
    // Built once at first use; constant afterwards.
    static const struct Table
    {
        uint8_t v[1024];
        Table()
        {
            for (int i = 0; i < 1024; ++i)
                v[i] = uint8_t(i & 0xFF);
        }
    } table;
    return table.v;
}

} // namespace KipImageConverterFunctions
