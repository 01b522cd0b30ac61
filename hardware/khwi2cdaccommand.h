#pragma once
// The command bytes of a DAC write as a buffer.

#include "foundation/memory/kudatabuffer.h"

#include <cstdint>
#include <initializer_list>

inline KuDataBuffer<unsigned char> khwDacCommand(std::initializer_list<unsigned char> values)
{
    KuDataBuffer<unsigned char> b(static_cast<uint32_t>(values.size()));
    unsigned char* p = b.getPtr();
    for (unsigned char v : values)
        *p++ = v;
    return b;
}
