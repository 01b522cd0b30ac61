#pragma once
// The abstract property: the shared attribute list of its attribute objects plus the typed hooks
// (check, clip, print, scan) and the calls into the parent provider's get and set hooks.
//
// A concrete property derives from KuBaseProperty (virtually) and from one or more attribute objects
// (KuBasePropertyAttrib), all sharing one KuBasePropertyAttribsList; the attribute objects join the
// list in construction order, and the first that answers an attribute wins.

#include "foundation/transfers/khwtransfer.h"
#include "foundation/properties/kubasepropertyattribslist.h"
#include "foundation/geometry/kupoint.h"
#include "foundation/geometry/kurect.h"
#include "foundation/geometry/kusize.h"
#include "foundation/variants/kuvariant.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <type_traits>
#include <vector>

class KuPropertyProvider;

class KuBaseProperty : public virtual KuBasePropertyAttribsList
{
public:
    enum ePropertyType {
        PROPERTY_TYPE_UNKNOWN = 0,    // no value type
        PROPERTY_TYPE_BOOL = 1,       // bool
        PROPERTY_TYPE_INT = 2,        // int
        PROPERTY_TYPE_FLOAT = 3,      // float
        PROPERTY_TYPE_STRING = 4,     // std::string
        PROPERTY_TYPE_ENUM = 5,       // unsigned long: an enum value id (PROPID << 16 | index)
        PROPERTY_TYPE_KUSIZE_INT = 6, // KuSize<int>
        PROPERTY_TYPE_KUPOINT_INT = 7,
        PROPERTY_TYPE_KURECT_INT = 8,
        PROPERTY_TYPE_KIPCOLOR = 9,   // no value type in this library
        PROPERTY_TYPE_ACTION = 10,    // KuEmpty: as a return type, a write yields nothing
        PROPERTY_TYPE_KHWTRANSFER = 11, // KhwTransfer: a write yields a deferred hardware transfer
    };

    // Names of the property types.
    struct tPropertyType
    {
        // "PROPERTY_TYPE_BOOL" ...; a value without a name throws KxEnumStringMapper
        // "No string found in KuBaseProperty::tPropertyType"; "<null>" once the table has been
        // destroyed at process exit.
        static std::string toString(ePropertyType type);
        static ePropertyType fromString(const std::string& name);
        // Every type, in table order.
        static std::vector<ePropertyType> getValues();
    };

    // The variant type of a property type's values. UNKNOWN, KIPCOLOR and values outside 0..11 throw
    // KxBase "KuBaseProperty::translateToKuVariantTypeId failed: unknown type".
    static KuVariantTypes::TypeId translateToKuVariantTypeId(ePropertyType type);

    ~KuBaseProperty() override = default;

    // ---- typed hooks (the typed property classes implement them) ----
    // True when the value is acceptable. Default: false.
    virtual bool checkValueImpl(const KuVariant& value);
    // Forces the value into the acceptable range, in place. Default: nothing.
    virtual void clipValueImpl(KuVariant& value);
    // The value's text form. Default: "".
    virtual std::string printValueImpl(const KuVariant& value);
    // Reads a value from text. Default: the empty variant.
    virtual KuVariant scanImpl(std::istream& is);

    // ---- attribute shortcuts (read through getImpl) ----
    ePropertyType getType();
    ePropertyType getReturnType();
    unsigned long getId();
    const char* getDescription();
    // NAME when the read mask contains NAME, else "<unknown>".
    const char* getNameOrUnknown();
    // Bit VALUE of the write mask.
    bool isWritable();
    // Writes printValueImpl of the current value.
    void printValueTo(std::ostream& os);

    // ---- value shortcuts ----
    // getImpl of VALUE.
    KuVariant getValue();
    // setImpl of CLIPPED_VALUE; returns the write's result.
    KuVariant setValueClipped(const KuVariant& value);
    // setImpl of DEFAULT; the result is dropped.
    void setDefault(const KuVariant& value);

    // ---- typed writes, as a user's write through a reference: the owner's set hook and the
    // attribute listeners see them. T must be the property's value type, else KxPropertyError
    // "KuBaseProperty::<operation> type mismatch" and nothing is written. The range check, the
    // read-only rule and their texts are the property's own. ----
    // Writes VALUE; returns the owner's result (a KhwTransfer for hardware properties).
    template <class T>
    KuVariant setValue(const T& value)
    {
        return writeTyped(kuPropertyAttrib::PROPERTY_ATTRIB_VALUE, KuVariant(value), "KuBaseProperty::setValue type mismatch");
    }
    // Writes DEFAULT (no set hook runs).
    template <class T>
    void setDefault(const T& value)
    {
        writeTyped(kuPropertyAttrib::PROPERTY_ATTRIB_DEFAULT, KuVariant(value), "KuBaseProperty::setDefault type mismatch");
    }
    // Writes CLIPPED_VALUE: a value outside the range is limited to it instead of refused.
    template <class T>
    KuVariant setClippedValue(const T& value)
    {
        return writeTyped(kuPropertyAttrib::PROPERTY_ATTRIB_CLIPPED_VALUE, KuVariant(value),
                          "KuBaseProperty::setClippedValue type mismatch");
    }
    // Reads MIN and writes it as VALUE; returns the owner's result.
    KuVariant setValueToMin();

    // ---- the parent provider ----
    // The provider whose attribute side is this property's parent, or null.
    KuPropertyProvider* getParentProvider() const;
    // Moves the property: listener and parent of its list become the provider's (or none), and a
    // provider it belonged to before is told to remove it.
    void setParentProvider(KuPropertyProvider* provider);

    // ---- calls into the parent provider, made by the value stores ----
    // After a value was stored: the provider's onPropertySet (id, previous, changed, result), which
    // may fill the result; then, when changed, VALUE is announced with arg = the result's address.
    void notifySet(const KuVariant& previous, bool changed, KuVariant* result);
    // Before the value is read: the provider's onPropertyGet (id). A read of the value from inside
    // that hook does not call the hook again.
    void notifyGet();

protected:
    KuBaseProperty() = default;
    // The copy belongs to no provider; its attribute objects join it as they are copied.
    KuBaseProperty(const KuBaseProperty&) : KuBasePropertyAttribsList() {}
    KuBaseProperty& operator=(const KuBaseProperty&) { return *this; }

private:
    KuVariant writeTyped(uint32_t attrib, const KuVariant& value, const char* mismatch);

    // Set while the parent provider's get hook runs for this property.
    bool m_inGetHook = false;
};

// The type's name, so that a KuVariant holding a property type prints it.
std::ostream& operator<<(std::ostream& os, KuBaseProperty::ePropertyType type);

// The property types at compile time: the C++ value type of a property type (UNKNOWN and KIPCOLOR
// have none here), and the property type of a value type.
template <KuBaseProperty::ePropertyType TYPE>
struct KuPropertyTypeTraits;

#define KU_PROPERTY_TYPE_TRAITS(TYPE, T)                                                           \
    template <>                                                                                    \
    struct KuPropertyTypeTraits<KuBaseProperty::TYPE>                                              \
    {                                                                                              \
        using tValue = T;                                                                          \
    };
KU_PROPERTY_TYPE_TRAITS(PROPERTY_TYPE_BOOL, bool)
KU_PROPERTY_TYPE_TRAITS(PROPERTY_TYPE_INT, int)
KU_PROPERTY_TYPE_TRAITS(PROPERTY_TYPE_FLOAT, float)
KU_PROPERTY_TYPE_TRAITS(PROPERTY_TYPE_STRING, std::string)
KU_PROPERTY_TYPE_TRAITS(PROPERTY_TYPE_ENUM, unsigned long)
KU_PROPERTY_TYPE_TRAITS(PROPERTY_TYPE_KUSIZE_INT, KuSize<int>)
KU_PROPERTY_TYPE_TRAITS(PROPERTY_TYPE_KUPOINT_INT, KuPoint<int>)
KU_PROPERTY_TYPE_TRAITS(PROPERTY_TYPE_KURECT_INT, KuRect<int>)
KU_PROPERTY_TYPE_TRAITS(PROPERTY_TYPE_ACTION, KuEmpty)
KU_PROPERTY_TYPE_TRAITS(PROPERTY_TYPE_KHWTRANSFER, KhwTransfer)
#undef KU_PROPERTY_TYPE_TRAITS

// The property type whose values are T (PROPERTY_TYPE_UNKNOWN for any other T).
template <class T>
constexpr KuBaseProperty::ePropertyType kuPropertyTypeOf()
{
    using P = KuBaseProperty;
    if constexpr (std::is_same_v<T, bool>)
        return P::PROPERTY_TYPE_BOOL;
    else if constexpr (std::is_same_v<T, int>)
        return P::PROPERTY_TYPE_INT;
    else if constexpr (std::is_same_v<T, float>)
        return P::PROPERTY_TYPE_FLOAT;
    else if constexpr (std::is_same_v<T, std::string>)
        return P::PROPERTY_TYPE_STRING;
    else if constexpr (std::is_same_v<T, unsigned long>)
        return P::PROPERTY_TYPE_ENUM;
    else if constexpr (std::is_same_v<T, KuSize<int>>)
        return P::PROPERTY_TYPE_KUSIZE_INT;
    else if constexpr (std::is_same_v<T, KuPoint<int>>)
        return P::PROPERTY_TYPE_KUPOINT_INT;
    else if constexpr (std::is_same_v<T, KuRect<int>>)
        return P::PROPERTY_TYPE_KURECT_INT;
    else if constexpr (std::is_same_v<T, KuEmpty>)
        return P::PROPERTY_TYPE_ACTION;
    else if constexpr (std::is_same_v<T, KhwTransfer>)
        return P::PROPERTY_TYPE_KHWTRANSFER;
    else
        return P::PROPERTY_TYPE_UNKNOWN;
}
