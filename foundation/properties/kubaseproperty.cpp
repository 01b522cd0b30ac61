/*
 * Implements the non-template members of KuBaseProperty. Property types map to names through
 * KuEnumStringMapper and to variant type ids through a fixed table. The typed hooks have empty
 * defaults. The shortcuts read and write attributes through getImpl and setImpl of the shared
 * attribute list, which ask the attribute objects in order and then the parent. Typed writes check
 * the value's variant type against KUVARIANT_TYPE before anything is stored. The value stores call
 * notifySet and notifyGet to reach the parent provider's hooks; notifyGet keeps a flag so the get
 * hook does not run again from inside itself.
 */
#include "foundation/properties/kubaseproperty.h"

#include "foundation/core/kuenumstringmapper.h"
#include "foundation/properties/kupropertyprovider.h"
#include "foundation/properties/kxpropertyerror.h"

#include <array>
#include <utility>
#include <ostream>

using namespace kuPropertyAttrib;
using KuVariantTypes::typeIdOf;

namespace {

// Indexed by ePropertyType; the invalid TypeId marks the types without a variant type. The TypeId
// constants are constant-initialised, so the table is complete before any code runs.
constexpr std::array<KuVariantTypes::TypeId, 12> variantTypeTable = {
    KuVariantTypes::invalidTypeId,  // UNKNOWN
    typeIdOf<bool>(),               // BOOL
    typeIdOf<int>(),                // INT
    typeIdOf<float>(),              // FLOAT
    typeIdOf<std::string>(),        // STRING
    typeIdOf<unsigned long>(),      // ENUM
    typeIdOf<KuSize<int>>(),        // KUSIZE_INT
    typeIdOf<KuPoint<int>>(),       // KUPOINT_INT
    typeIdOf<KuRect<int>>(),        // KURECT_INT
    KuVariantTypes::invalidTypeId,  // KIPCOLOR
    typeIdOf<KuEmpty>(),            // ACTION
    typeIdOf<KhwTransfer>(),        // KHWTRANSFER
};

// Supplies the table name and value–name pairs that KuEnumStringMapper reads; getValues returns
// the types in the order of these entries.
struct TypeNames
{
    static constexpr const char* tableName = "KuBaseProperty::tPropertyType";
    static constexpr std::pair<uint32_t, const char*> entries[] = {
        {KuBaseProperty::PROPERTY_TYPE_UNKNOWN, "PROPERTY_TYPE_UNKNOWN"},
        {KuBaseProperty::PROPERTY_TYPE_BOOL, "PROPERTY_TYPE_BOOL"},
        {KuBaseProperty::PROPERTY_TYPE_INT, "PROPERTY_TYPE_INT"},
        {KuBaseProperty::PROPERTY_TYPE_FLOAT, "PROPERTY_TYPE_FLOAT"},
        {KuBaseProperty::PROPERTY_TYPE_STRING, "PROPERTY_TYPE_STRING"},
        {KuBaseProperty::PROPERTY_TYPE_ENUM, "PROPERTY_TYPE_ENUM"},
        {KuBaseProperty::PROPERTY_TYPE_KUSIZE_INT, "PROPERTY_TYPE_KUSIZE_INT"},
        {KuBaseProperty::PROPERTY_TYPE_KUPOINT_INT, "PROPERTY_TYPE_KUPOINT_INT"},
        {KuBaseProperty::PROPERTY_TYPE_KURECT_INT, "PROPERTY_TYPE_KURECT_INT"},
        {KuBaseProperty::PROPERTY_TYPE_KIPCOLOR, "PROPERTY_TYPE_KIPCOLOR"},
        {KuBaseProperty::PROPERTY_TYPE_ACTION, "PROPERTY_TYPE_ACTION"},
        {KuBaseProperty::PROPERTY_TYPE_KHWTRANSFER, "PROPERTY_TYPE_KHWTRANSFER"},
    };
};

using TypeNameMapper = KuEnumStringMapper<TypeNames>;

} // namespace

std::string KuBaseProperty::tPropertyType::toString(ePropertyType type)
{
    return TypeNameMapper::toString(static_cast<uint32_t>(type));
}

KuBaseProperty::ePropertyType KuBaseProperty::tPropertyType::fromString(const std::string& name)
{
    // The mapper's number is cast unchecked to ePropertyType.
    return static_cast<ePropertyType>(TypeNameMapper::fromString(name));
}

std::vector<KuBaseProperty::ePropertyType> KuBaseProperty::tPropertyType::getValues()
{
    std::vector<ePropertyType> types;
    for (uint32_t value : TypeNameMapper::getValues())
        types.push_back(static_cast<ePropertyType>(value));
    return types;
}

// Type 9 (KIPCOLOR) passes the bound check, but its entry's type member is empty, so it throws
// just as 12 does.
KuVariantTypes::TypeId KuBaseProperty::translateToKuVariantTypeId(ePropertyType type)
{
    const auto index = static_cast<size_t>(type);
    if (index >= variantTypeTable.size() || !variantTypeTable[index].type)
        throw KxBase("KuBaseProperty::translateToKuVariantTypeId failed: unknown type");
    return variantTypeTable[index];
}

std::ostream& operator<<(std::ostream& os, KuBaseProperty::ePropertyType type)
{
    return os << KuBaseProperty::tPropertyType::toString(type);
}

// Rejects every value unless a typed property overrides it.
bool KuBaseProperty::checkValueImpl(const KuVariant&)
{
    return false;
}

void KuBaseProperty::clipValueImpl(KuVariant&)
{
}

std::string KuBaseProperty::printValueImpl(const KuVariant&)
{
    return std::string();
}

KuVariant KuBaseProperty::scanImpl(std::istream&)
{
    return KuVariant();
}

KuBaseProperty::ePropertyType KuBaseProperty::getType()
{
    // getImpl throws KxPropertyError when neither an attribute object nor the parent answers TYPE.
    return getImpl(PROPERTY_ATTRIB_TYPE).get<ePropertyType>();
}

KuBaseProperty::ePropertyType KuBaseProperty::getReturnType()
{
    return getImpl(PROPERTY_ATTRIB_RETURNTYPE).get<ePropertyType>();
}

unsigned long KuBaseProperty::getId()
{
    return getImpl(PROPERTY_ATTRIB_ID).get<unsigned long>();
}

const char* KuBaseProperty::getDescription()
{
    return getImpl(PROPERTY_ATTRIB_DESCRIPTION).get<const char*>();
}

const char* KuBaseProperty::getNameOrUnknown()
{
    // The read mask is checked first, so a property that cannot read NAME gives "<unknown>". When
    // NAME is readable but unanswered, getImpl's "<unnamed>" comes back instead.
    if (getReadMask() & PROPERTY_ATTRIB_NAME)
        return getImpl(PROPERTY_ATTRIB_NAME).get<const char*>();
    return "<unknown>";
}

bool KuBaseProperty::isWritable()
{
    return (getWriteMask() & PROPERTY_ATTRIB_VALUE) != 0;
}

void KuBaseProperty::printValueTo(std::ostream& os)
{
    os << printValueImpl(getImpl(PROPERTY_ATTRIB_VALUE));
}

KuVariant KuBaseProperty::getValue()
{
    return getImpl(PROPERTY_ATTRIB_VALUE);
}

KuVariant KuBaseProperty::setValueClipped(const KuVariant& value)
{
    return setImpl(PROPERTY_ATTRIB_CLIPPED_VALUE, value);
}

void KuBaseProperty::setDefault(const KuVariant& value)
{
    setImpl(PROPERTY_ATTRIB_DEFAULT, value);
}

KuVariant KuBaseProperty::writeTyped(uint32_t attrib, const KuVariant& value, const char* mismatch)
{
    // A property that accepts KuVariant itself takes a value of any type. Otherwise a mismatch
    // throws before setImpl, so nothing is written.
    const KuVariantTypes::TypeId accepted =
        getImpl(PROPERTY_ATTRIB_KUVARIANT_TYPE).get<KuVariantTypes::TypeId>();
    if (accepted != value.getTypeId() && accepted != KuVariantTypes::typeIdOf<KuVariant>())
        throw KxPropertyError(mismatch, this);
    return setImpl(attrib, value);
}

KuVariant KuBaseProperty::setValueToMin()
{
    // getImpl throws when MIN is not readable, and then VALUE is not written.
    return setImpl(PROPERTY_ATTRIB_VALUE, getImpl(PROPERTY_ATTRIB_MIN));
}

KuPropertyProvider* KuBaseProperty::getParentProvider() const
{
    // Properties are parented only by providers (setParentProvider); a filter is never a property's
    // parent.
    return dynamic_cast<KuPropertyProvider*>(getParent());
}

void KuBaseProperty::setParentProvider(KuPropertyProvider* provider)
{
    // The listener is null while setParent runs, so the attribute changes it announces reach
    // neither the old nor the new provider. The old provider is told to drop the property only
    // after the move, and not when it is the same provider.
    KuPropertyProvider* const previous = getParentProvider();
    setListener(nullptr);
    setParent(provider);
    setListener(provider);
    if (previous && previous != provider)
        previous->removeProperty(this);
}

void KuBaseProperty::notifySet(const KuVariant& previous, bool changed, KuVariant* result)
{
    // The provider hook runs first so that it can fill result before the listener gets result's
    // address. VALUE is announced only when it is in the read or write mask and a listener is set.
    if (KuPropertyProvider* provider = getParentProvider())
        provider->onPropertySet(static_cast<uint32_t>(getId()), previous, changed, result);
    if (changed) {
        // Announced straight to the listener: arg carries the write's result.
        const uint32_t masks = getReadMask() | getWriteMask();
        if ((masks & PROPERTY_ATTRIB_VALUE) && getListener())
            getListener()->onChildAttribsChanged(this, PROPERTY_ATTRIB_VALUE,
                                                 reinterpret_cast<uintptr_t>(result));
    }
}

void KuBaseProperty::notifyGet()
{
    KuPropertyProvider* provider = getParentProvider();
    if (!provider || m_inGetHook)
        return;
    // The destructor clears the flag even when onPropertyGet throws; otherwise a failed hook would
    // leave this property's get hook switched off for good.
    struct HookFlag
    {
        bool& flag;
        explicit HookFlag(bool& f) : flag(f) { flag = true; }
        ~HookFlag() { flag = false; }
    } hookFlag(m_inGetHook);
    provider->onPropertyGet(static_cast<uint32_t>(getId()));
}
