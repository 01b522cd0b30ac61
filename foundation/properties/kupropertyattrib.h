#pragma once
// The attribute vocabulary of properties: every attribute of a property is selected by one bit of a
// 32-bit attribute word. A read names one attribute; a write names one attribute, possibly with the
// clip (bit 31) and reset (bit 30) modifiers, which are only meaningful together with VALUE (the
// value stores also accept the clip modifier with DEFAULT).

#include <cstdint>
#include <string>
#include <vector>

namespace kuPropertyAttrib {

enum ePropertyAttrib : uint32_t {
    PROPERTY_ATTRIB_ID = 0x1,                      // unsigned long: PROPID_* or enum value id
    PROPERTY_ATTRIB_TYPE = 0x2,                    // KuBaseProperty::ePropertyType
    PROPERTY_ATTRIB_KUVARIANT_TYPE = 0x4,          // KuVariantTypes::TypeId of the value
    PROPERTY_ATTRIB_NAME = 0x8,                    // const char*, without a leading "PROPID_"
    PROPERTY_ATTRIB_DESCRIPTION = 0x10,            // const char*; writable on every property
    PROPERTY_ATTRIB_READMASK = 0x20,               // int: the attribute bits that can be read
    PROPERTY_ATTRIB_WRITEMASK = 0x40,              // int: the attribute bits that can be written
    PROPERTY_ATTRIB_RETURNTYPE = 0x80,             // ePropertyType of what a value write yields
    PROPERTY_ATTRIB_KUVARIANT_RETURNTYPE = 0x100,  // the same as a TypeId (KuEmpty or KhwTransfer)
    PROPERTY_ATTRIB_VALUE = 0x10000,
    PROPERTY_ATTRIB_DEFAULT = 0x20000,
    PROPERTY_ATTRIB_MIN = 0x40000,
    PROPERTY_ATTRIB_MAX = 0x80000,
    PROPERTY_ATTRIB_STEP = 0x100000,               // grid step; 0 components mean no grid
    PROPERTY_ATTRIB_SELECTOR = 0x1000000,          // unsigned long: id of the selecting property
    PROPERTY_ATTRIB_ACTUAL = 0x2000000,            // float or int: the value actually in effect
    PROPERTY_ATTRIB_DEBUG = 0x8000000,             // named only; nothing answers it
    PROPERTY_ATTRIB_CLIPPED_VALUE = 0x80010000,    // write the value clipped into range
    PROPERTY_ATTRIB_RESET_VALUE = 0x40010000,      // write the value, counted as a change always
    PROPERTY_ATTRIB_RESET_CLIPPED_VALUE = 0xC0010000,
};

// Write modifiers.
inline constexpr uint32_t PROPERTY_ATTRIB_CLIP_MODIFIER = 0x80000000u;
inline constexpr uint32_t PROPERTY_ATTRIB_RESET_MODIFIER = 0x40000000u;

// READMASK | WRITEMASK: what every attribute list can read, whatever its objects answer.
inline constexpr uint32_t PROPERTY_ATTRIB_MASKS = PROPERTY_ATTRIB_READMASK | PROPERTY_ATTRIB_WRITEMASK;

// Names of the attribute words.
struct tPropertyAttrib
{
    // The name of exactly this word ("PROPERTY_ATTRIB_VALUE"); a word that is not itself in the
    // table (a combination of bits) throws KxEnumStringMapper
    // "No string found in kuPropertyAttrib::tPropertyAttrib". "<null>" once the table has been
    // destroyed at process exit.
    static std::string toString(uint32_t attrib);
    // The word of a name; KxEnumStringMapper for an unknown name.
    static uint32_t fromString(const std::string& name);
    // Every named word, in table order.
    static std::vector<uint32_t> getValues();
};

} // namespace kuPropertyAttrib
