#pragma once
// The four typed rules of every property value type: when a value is acceptable (check), how it is
// forced into range (clip), how it is written as text (print) and how text is read back (scan).
// The per-identifier properties, the run-time properties and, through their targets, the aliases
// use them; the ini files, the settings GUI and the log see values only in these text forms.
//
// Every rule takes a reference to the property it serves: the limits (MIN, MAX, STEP, DEFAULT)
// and, for enums, the provider that holds the enum value objects are read through it. A reference
// built on the property itself has the property's parent provider, or none while the property
// belongs to no provider.
//
// Text forms:
//   bool         true / false; scan also takes the number 0 or 1 ("TRUE" is a syntax error)
//   int, float   decimal; float in the stream's default format (six significant digits)
//   std::string  "text" with \ before every \ and "
//   enum         the value's word: the enum value's NAME past the enum property's NAME less its
//                final "E" (RENDERER_D3D9 of RENDERER_E is D3D9)
//   size, point  [w,h]  [x,y]
//   rectangle    [x,y,width,height]
// A scan leaves text after the value in the stream; a failed extraction throws KxPropertyError
// "KuBaseProperty::scanImplTyped failed: syntax error (<name>)".

#include "foundation/geometry/kupoint.h"
#include "foundation/properties/kupropertyreference.h"
#include "foundation/geometry/kurect.h"
#include "foundation/geometry/kusize.h"
#include "foundation/variants/kuvariant.h"

#include <iosfwd>
#include <string>

// True when the value is acceptable: within [MIN, MAX] (float with a tolerance of 1e-5, strings by
// length, enums also present in the provider) and on the STEP grid (0 components: no grid).
template <class T>
bool checkValueImplTyped(const KuConstPropertyReference& property, const T& value);
// Forces the value into range in place (grid first, then the limits).
template <class T>
void clipValueImplTyped(const KuConstPropertyReference& property, T& value);
// The value's text form.
template <class T>
std::string printImplTyped(const KuConstPropertyReference& property, const T& value);
// Reads a value's text form; the variant holds a T.
template <class T>
KuVariant scanImplTyped(const KuConstPropertyReference& property, std::istream& is);

#define KU_PROPERTY_TYPED_RULES(T)                                                                 \
    template <>                                                                                    \
    bool checkValueImplTyped<T>(const KuConstPropertyReference& property, const T& value);         \
    template <>                                                                                    \
    void clipValueImplTyped<T>(const KuConstPropertyReference& property, T& value);                \
    template <>                                                                                    \
    std::string printImplTyped<T>(const KuConstPropertyReference& property, const T& value);       \
    template <>                                                                                    \
    KuVariant scanImplTyped<T>(const KuConstPropertyReference& property, std::istream& is);
KU_PROPERTY_TYPED_RULES(bool)
KU_PROPERTY_TYPED_RULES(int)
KU_PROPERTY_TYPED_RULES(float)
KU_PROPERTY_TYPED_RULES(std::string)
KU_PROPERTY_TYPED_RULES(unsigned long)
KU_PROPERTY_TYPED_RULES(KuSize<int>)
KU_PROPERTY_TYPED_RULES(KuPoint<int>)
KU_PROPERTY_TYPED_RULES(KuRect<int>)
#undef KU_PROPERTY_TYPED_RULES

// The text form of a four-character code held in an int (the codec preference): the four bytes
// from the lowest up, a letter or digit as itself, any other byte as \ and two lowercase hex digits
// ("DIB " is DIB\20).
std::string printFourccTyped(int code);
// Reads that form: four items, each a character or \ followed by two hex digits (white space
// before every character skipped). A failed read throws KxPropertyError
// "KuProperty<PROPID_AVI_CODEC_I>::scanImpl failed: syntax error (<name>)". The variant holds an int.
KuVariant scanFourccTyped(const KuConstPropertyReference& property, std::istream& is);
