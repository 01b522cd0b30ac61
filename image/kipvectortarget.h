#pragma once
// A region of functions compiled for a wider instruction set than the build's own (the callers
// choose them at run time after asking the processor): everything defined between
// KIP_VECTOR_TARGET_BEGIN("avx2") and KIP_VECTOR_TARGET_END is built for that set. Standard
// headers are included before a region, never inside it.

#define KIP_VECTOR_PRAGMA(text) _Pragma(#text)

#if defined(__clang__)
#define KIP_VECTOR_TARGET_BEGIN(isa) \
    KIP_VECTOR_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define KIP_VECTOR_TARGET_END KIP_VECTOR_PRAGMA(clang attribute pop)
#else
#define KIP_VECTOR_TARGET_BEGIN(isa) KIP_VECTOR_PRAGMA(GCC push_options) KIP_VECTOR_PRAGMA(GCC target(isa))
#define KIP_VECTOR_TARGET_END KIP_VECTOR_PRAGMA(GCC pop_options)
#endif
