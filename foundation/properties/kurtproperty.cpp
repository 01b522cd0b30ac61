/*
 * Implements a property whose identity, type and limits are chosen at run time. The value,
 * default, min, max and step are variants that are always stored converted to the variant type of
 * the property type. Checking, clipping, printing and scanning go through withValueType to the
 * typed rules, which read the limits back through a reference built on this property.
 * setAttribImpl converts a write, clips it if asked, checks permission and range, stores it, and
 * then either fires the set hook or announces the attribute change. assign replaces every field at
 * once and announces only the attributes that differ, and the destructor unlinks the property from
 * its parent provider.
 */
#include "foundation/properties/kurtproperty.h"

#include "foundation/transfers/khwtransfer.h"
#include "foundation/log/kulogstream.h"
#include "foundation/geometry/kupoint.h"
#include "foundation/properties/kupropertyattrib.h"
#include "foundation/properties/kupropertyprovider.h"
#include "foundation/properties/kupropertyreference.h"
#include "foundation/properties/kupropertytypedrules.h"
#include "foundation/geometry/kurect.h"
#include "foundation/geometry/kusize.h"
#include "foundation/properties/kxpropertyerror.h"

#include <exception>
#include <istream>
#include <type_traits>

using namespace kuPropertyAttrib;

namespace {

// Drops a leading "PROPID_" (7 characters), so "PROPID_GAMMA_F" is kept as "GAMMA_F"; a name
// without that prefix, a shorter one included, stays as it is.
std::string withoutPrefix(const std::string& name)
{
    return name.compare(0, 7, "PROPID_") == 0 ? name.substr(7) : name;
}

// Calls f with a std::type_identity of the value type of types BOOL to KURECT_INT; any other type
// throws `unsupported` for the property.
template <class F>
decltype(auto) withValueType(KuBaseProperty::ePropertyType type, KuBaseProperty* property, const char* unsupported,
                             F&& f)
{
    // The lambda gets a std::type_identity, so T is fixed at compile time for each case. ENUM maps
    // to unsigned long, the type the enum rules and zeroValue use. UNKNOWN, ACTION, KHWTRANSFER
    // and every other type reach the default case and throw.
    switch (type) {
    case KuBaseProperty::PROPERTY_TYPE_BOOL:
        return f(std::type_identity<bool>());
    case KuBaseProperty::PROPERTY_TYPE_INT:
        return f(std::type_identity<int>());
    case KuBaseProperty::PROPERTY_TYPE_FLOAT:
        return f(std::type_identity<float>());
    case KuBaseProperty::PROPERTY_TYPE_STRING:
        return f(std::type_identity<std::string>());
    case KuBaseProperty::PROPERTY_TYPE_ENUM:
        return f(std::type_identity<unsigned long>());
    case KuBaseProperty::PROPERTY_TYPE_KUSIZE_INT:
        return f(std::type_identity<KuSize<int>>());
    case KuBaseProperty::PROPERTY_TYPE_KUPOINT_INT:
        return f(std::type_identity<KuPoint<int>>());
    case KuBaseProperty::PROPERTY_TYPE_KURECT_INT:
        return f(std::type_identity<KuRect<int>>());
    default:
        throw KxPropertyError(unsupported, property);
    }
}

} // namespace

KuVariant KuRtProperty::zeroValue(ePropertyType type)
{
    // The neutral value of each type. It is the fallback for an omitted value or step, and the
    // starting result of every value write or action.
    switch (type) {
    case PROPERTY_TYPE_UNKNOWN:
    case PROPERTY_TYPE_ACTION:
        return KuVariant();
    case PROPERTY_TYPE_BOOL:
        return KuVariant(false);
    case PROPERTY_TYPE_INT:
        return KuVariant(0);
    case PROPERTY_TYPE_FLOAT:
        return KuVariant(0.0f);
    case PROPERTY_TYPE_STRING:
        return KuVariant(std::string());
    case PROPERTY_TYPE_ENUM:
        return KuVariant(0UL);
    case PROPERTY_TYPE_KUSIZE_INT:
        return KuVariant(KuSize<int>(0, 0));
    case PROPERTY_TYPE_KUPOINT_INT:
        return KuVariant(KuPoint<int>(0, 0));
    case PROPERTY_TYPE_KURECT_INT:
        return KuVariant(KuRect<int>(0, 0, 0, 0));
    case PROPERTY_TYPE_KHWTRANSFER:
        return KuVariant(KhwTransfer());
    default:
        // KIPCOLOR and unknown numbers have no variant type here: this throws.
        return KuVariant::createDefault(translateToKuVariantTypeId(type));
    }
}

KuVariantTypes::TypeId KuRtProperty::variantType() const
{
    // UNKNOWN and ACTION hold no value, so they report KuEmpty instead of being passed to
    // translateToKuVariantTypeId.
    if (m_type == PROPERTY_TYPE_UNKNOWN || m_type == PROPERTY_TYPE_ACTION)
        return KuVariantTypes::typeIdOf<KuEmpty>();
    return translateToKuVariantTypeId(m_type);
}

KuVariant KuRtProperty::toStored(const KuVariant& value, const KuVariant& fallback) const
{
    // An empty variant means "not given" and takes the fallback as it is; any other value is
    // converted to the property's variant type.
    if (value.isEmpty())
        return fallback;
    return value.convert(variantType());
}

// Stores one of the five value attributes, converted only when its type differs; any other
// attribute stores nothing and returns false. There is no range check and no announcement here.
bool KuRtProperty::storeField(uint32_t attrib, const KuVariant& value)
{
    KuVariant* target = nullptr;
    switch (attrib) {
    case PROPERTY_ATTRIB_VALUE:
        target = &m_value;
        break;
    case PROPERTY_ATTRIB_DEFAULT:
        target = &m_default;
        break;
    case PROPERTY_ATTRIB_MIN:
        target = &m_min;
        break;
    case PROPERTY_ATTRIB_MAX:
        target = &m_max;
        break;
    case PROPERTY_ATTRIB_STEP:
        target = &m_step;
        break;
    default:
        return false;
    }
    *target = value.getTypeId() == variantType() ? value : value.convert(variantType());
    return true;
}

KuRtProperty::KuRtProperty(uint32_t id, const std::string& name, const std::string& description, ePropertyType type,
                           const KuVariant& value, bool writable, const KuVariant& defaultValue, const KuVariant& min,
                           const KuVariant& max, const KuVariant& step, ePropertyType returnType)
    : m_description(description), m_type(type), m_returnType(returnType), m_writable(writable), m_id(id),
      m_name(withoutPrefix(name))
{
    // The value goes first because default, min and max fall back to it; step falls back to zero,
    // which the typed rules treat as no grid. An int property with value 5 and no limits therefore
    // gets min = max = default = 5 and step 0.
    const KuVariant zero = zeroValue(m_type);
    m_value = toStored(value, zero);
    m_default = toStored(defaultValue, m_value);
    m_min = toStored(min, m_value);
    m_max = toStored(max, m_value);
    m_step = toStored(step, zero);
}

// The attribs-list base is default-constructed, not copied from other; every other field is
// copied.
KuRtProperty::KuRtProperty(const KuRtProperty& other)
    : KuBasePropertyAttribsList(), KuBaseProperty(other), KuBasePropertyAttrib(other),
      m_description(other.m_description), m_type(other.m_type), m_returnType(other.m_returnType),
      m_writable(other.m_writable), m_value(other.m_value), m_default(other.m_default), m_min(other.m_min),
      m_max(other.m_max), m_step(other.m_step), m_id(other.m_id), m_name(other.m_name)
{
}

KuRtProperty::~KuRtProperty()
{
    // Exceptions must not leave a destructor, so anything thrown while the provider unlinks this
    // id and name is logged and dropped.
    try {
        if (KuPropertyProvider* provider = getParentProvider())
            provider->unlinkProperty(m_id, m_name.c_str());
    } catch (const std::exception& error) {
        // The provider's sinks failed while hearing the set change.
        kuLogE << "KuRtProperty::~KuRtProperty ignored exception: " << error.what() << KuLogStream::endLine;
    } catch (...) {
        kuLogE << "KuRtProperty::~KuRtProperty ignored exception" << KuLogStream::endLine;
    }
}

void KuRtProperty::init(const KuRtProperty& other)
{
    // Copying from itself stores nothing and announces nothing.
    if (this == &other)
        return;
    assign(other.m_id, other.m_name, other.m_description, other.m_type, other.m_value, other.m_writable,
           other.m_default, other.m_min, other.m_max, other.m_step, other.m_returnType);
}

void KuRtProperty::assign(uint32_t id, const std::string& name, const std::string& description, ePropertyType type,
                          const KuVariant& value, bool writable, const KuVariant& defaultValue, const KuVariant& min,
                          const KuVariant& max, const KuVariant& step, ePropertyType returnType)
{
    // Stored field by field in declaration order: a failed conversion leaves the fields before it
    // updated and announces nothing.
    uint32_t bits = 0;
    // bits collects every attribute that differs, so that a single notifyAttribsChanged covers the
    // whole assignment.
    if (description != m_description)
        bits |= PROPERTY_ATTRIB_DESCRIPTION;
    m_description = description;
    const bool retyped = type != m_type;
    if (retyped)
        bits |= PROPERTY_ATTRIB_TYPE | PROPERTY_ATTRIB_KUVARIANT_TYPE;
    m_type = type;
    m_returnType = returnType;
    if (writable != m_writable)
        bits |= PROPERTY_ATTRIB_WRITEMASK;
    m_writable = writable;

    // The zero comes from the new type, so the new fields are converted to the new variant type
    // even when the type changed.
    const KuVariant zero = zeroValue(m_type);
    // The bit is set only when the converted value differs from the stored one, so reassigning the
    // same data announces nothing.
    auto store = [&bits](KuVariant& field, KuVariant stored, uint32_t attrib) {
        if (stored != field)
            bits |= attrib;
        field = std::move(stored);
    };
    // As in the constructor, default, min and max fall back to the new value and step falls back
    // to zero.
    const KuVariant newValue = toStored(value, zero);
    store(m_value, newValue, PROPERTY_ATTRIB_VALUE);
    store(m_default, toStored(defaultValue, newValue), PROPERTY_ATTRIB_DEFAULT);
    store(m_min, toStored(min, newValue), PROPERTY_ATTRIB_MIN);
    store(m_max, toStored(max, newValue), PROPERTY_ATTRIB_MAX);
    store(m_step, toStored(step, zero), PROPERTY_ATTRIB_STEP);

    if (id != m_id)
        bits |= PROPERTY_ATTRIB_ID;
    m_id = id;
    // The name is compared after the prefix is stripped, so "PROPID_X" and "X" count as the same
    // name.
    const std::string stripped = withoutPrefix(name);
    if (stripped != m_name)
        bits |= PROPERTY_ATTRIB_NAME;
    m_name = stripped;

    // A change to or from ACTION changes the read mask: the masks are recomputed before the
    // announcement is filtered through them.
    if (retyped)
        updateMasks();
    if (bits)
        notifyAttribsChanged(bits, 0);
}

// Only reads of VALUE call notifyGet; reads of the default, the limits or the identity do not
// reach the get hooks. An unknown attribute gives an empty variant.
KuVariant KuRtProperty::getAttrib(uint32_t attrib)
{
    switch (attrib) {
    case PROPERTY_ATTRIB_ID:
        return KuVariant(static_cast<unsigned long>(m_id));
    case PROPERTY_ATTRIB_TYPE:
        return KuVariant(m_type);
    case PROPERTY_ATTRIB_KUVARIANT_TYPE:
        return KuVariant(variantType());
    case PROPERTY_ATTRIB_NAME:
        return KuVariant(m_name.c_str());
    case PROPERTY_ATTRIB_DESCRIPTION:
        return KuVariant(m_description.c_str());
    case PROPERTY_ATTRIB_READMASK: {
        // Identity, type and masks; the five value attributes unless the property is an action.
        uint32_t mask = PROPERTY_ATTRIB_ID | PROPERTY_ATTRIB_TYPE | PROPERTY_ATTRIB_KUVARIANT_TYPE |
                        PROPERTY_ATTRIB_NAME | PROPERTY_ATTRIB_DESCRIPTION | PROPERTY_ATTRIB_MASKS |
                        PROPERTY_ATTRIB_RETURNTYPE | PROPERTY_ATTRIB_KUVARIANT_RETURNTYPE;
        if (m_type != PROPERTY_TYPE_ACTION)
            mask |= PROPERTY_ATTRIB_VALUE | PROPERTY_ATTRIB_DEFAULT | PROPERTY_ATTRIB_MIN | PROPERTY_ATTRIB_MAX |
                    PROPERTY_ATTRIB_STEP;
        return KuVariant(static_cast<int>(mask));
    }
    // The description and the default are always writable, which matches setAttribImpl. The value
    // is writable only when m_writable is set.
    case PROPERTY_ATTRIB_WRITEMASK:
        return KuVariant(static_cast<int>(PROPERTY_ATTRIB_DESCRIPTION | PROPERTY_ATTRIB_DEFAULT |
                                          (m_writable ? uint32_t(PROPERTY_ATTRIB_VALUE) : 0u)));
    case PROPERTY_ATTRIB_RETURNTYPE:
        return KuVariant(m_returnType);
    case PROPERTY_ATTRIB_KUVARIANT_RETURNTYPE:
        // This is derived from zeroValue, so an ACTION or UNKNOWN return type gives the empty
        // variant's type id, and a type that zeroValue throws for throws here too.
        return KuVariant(zeroValue(m_returnType).getTypeId());
    case PROPERTY_ATTRIB_VALUE:
        notifyGet();
        return m_value;
    case PROPERTY_ATTRIB_DEFAULT:
        return m_default;
    case PROPERTY_ATTRIB_MIN:
        return m_min;
    case PROPERTY_ATTRIB_MAX:
        return m_max;
    case PROPERTY_ATTRIB_STEP:
        return m_step;
    default:
        return KuVariant();
    }
}

bool KuRtProperty::setAttribImpl(uint32_t attrib, const KuVariant& value, KuVariant& result)
{
    // The description is written even on read-only properties, and it is announced only when the
    // text differs.
    if (attrib == PROPERTY_ATTRIB_DESCRIPTION) {
        const std::string text = value.get<std::string>();
        if (text != m_description) {
            m_description = text;
            notifyAttribsChanged(PROPERTY_ATTRIB_DESCRIPTION, 0);
        }
        return true;
    }
    // The attribute is tested as a bit. The result starts at the zero of the return type, and
    // changed is true with an empty previous value, so the sinks run on every write.
    if ((attrib & PROPERTY_ATTRIB_VALUE) && m_type == PROPERTY_TYPE_ACTION) {
        // The provider performs the action in its set hook; nothing is stored.
        if (!m_writable)
            throw KxPropertyError("KuRtProperty::setAttribImpl action is not available", this);
        result = zeroValue(m_returnType);
        notifySet(KuVariant(), true, &result);
        return true;
    }

    KuVariant* target = nullptr;
    // DEFAULT is tested before VALUE, so an attribute with both bits writes only the default. Any
    // attribute without either bit is left to the caller by returning false.
    if (attrib & PROPERTY_ATTRIB_DEFAULT)
        target = &m_default;
    else if (attrib & PROPERTY_ATTRIB_VALUE)
        target = &m_value;
    else
        return false;

    // The fields keep the variant type of the property type, whatever type the writer passed.
    KuVariant copy = value;
    const KuVariantTypes::TypeId type = variantType();
    if (copy.getTypeId() != type)
        copy = copy.convert(type);
    // Without the clip modifier an out-of-range value throws below. For example, with int limits
    // 0..10 a write of 12 throws, while with the modifier it is stored as 10.
    if (attrib & PROPERTY_ATTRIB_CLIP_MODIFIER)
        clipValueImpl(copy);

    const KuVariant previous = *target;
    // The reset modifier counts the write as a change even when the value is equal.
    const bool changed = (attrib & PROPERTY_ATTRIB_RESET_MODIFIER) || previous != copy;
    // Only a changing value write is refused on a read-only property. Writing the value it already
    // holds passes and still fires the set hook with changed false.
    if (changed && !m_writable && !(attrib & PROPERTY_ATTRIB_DEFAULT))
        throw KxPropertyError("KuRtProperty::setAttribImpl property is read-only", this);
    // The range check comes after the permission check and before the store, so a rejected value
    // leaves the field untouched.
    if (!checkValueImpl(copy))
        throw KxPropertyError("KuRtProperty::setAttribImpl value " + copy.toString() + " is out of range", this);
    *target = copy;

    // Value writes always fire the set hook, whose sinks may fill result; default writes are
    // announced only when they changed something.
    if (target == &m_value) {
        result = zeroValue(m_returnType);
        notifySet(previous, changed, &result);
    } else if (changed) {
        notifyAttribsChanged(attrib, 0);
    }
    return true;
}

bool KuRtProperty::checkValueImpl(const KuVariant& value)
{
    // value.get<T> relies on the stored variant type matching the property type, which the
    // conversions on every write keep.
    return withValueType(m_type, this, "KuRtProperty::checkValueImpl: not supported for this property type",
                         [&](auto type) {
                             using T = typename decltype(type)::type;
                             return checkValueImplTyped<T>(KuConstPropertyReference(this), value.get<T>());
                         });
}

void KuRtProperty::clipValueImpl(KuVariant& value)
{
    // The clip works on a typed copy, and the variant is then rebuilt from the clipped value.
    withValueType(m_type, this, "KuRtProperty::clipValueImpl: not supported for this property type", [&](auto type) {
        using T = typename decltype(type)::type;
        T clipped = value.get<T>();
        clipValueImplTyped<T>(KuConstPropertyReference(this), clipped);
        value = KuVariant(clipped);
    });
}

std::string KuRtProperty::printValueImpl(const KuVariant& value)
{
    return withValueType(m_type, this, "KuRtProperty::printValueImpl: not supported for this property type",
                         [&](auto type) {
                             using T = typename decltype(type)::type;
                             return printImplTyped<T>(KuConstPropertyReference(this), value.get<T>());
                         });
}

KuVariant KuRtProperty::scanImpl(std::istream& is)
{
    // An unsupported type throws before anything is read. Syntax errors thrown by the typed scan
    // pass through, and on success the stream is left after the value.
    return withValueType(m_type, this, "KuRtProperty::scanImpl: not supported for this property type",
                         [&](auto type) {
                             using T = typename decltype(type)::type;
                             return scanImplTyped<T>(KuConstPropertyReference(this), is);
                         });
}
