#pragma once
// Property values on the camera protocol, little-endian, field by field (never a variant's raw
// bytes: `unsigned long` is 8 bytes here, the wire's enum is 4):
//   BOOL 1 byte (0/1); INT i32; FLOAT IEEE single; STRING the characters, no terminator;
//   ENUM u32 value id (property id << 16 | index); KUSIZE_INT i32 width, i32 height;
//   KUPOINT_INT i32 x, i32 y; KURECT_INT i32 x, y, width, height; ACTION no bytes.
// KIPCOLOR, KHWTRANSFER and unknown types have no wire form.

#include "foundation/variants/kuvariant.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace KethPropertyCodec {

// The types a list entry may carry: 1 to 8 and 10.
bool hasWireForm(uint32_t type);
// False (out untouched) when the type has no wire form or the count is not the type's size.
bool decode(uint32_t type, const unsigned char* bytes, size_t count, KuVariant& out);
// The value's bytes; throws KuVariant's type-mismatch error when the value is not of the type's
// variant type, KxBase for a type without wire form.
std::vector<unsigned char> encode(uint32_t type, const KuVariant& value);

} // namespace KethPropertyCodec
