/*
 * Builds small test properties by stacking parts over a virtual KuBaseProperty base:
 * KuBasePropertyImpl gives id, name and description, TypePart<T> answers the type attributes and
 * StorePart<T> keeps value, default, min and max. Each part answers getAttrib only for its own
 * attributes, returns an empty variant for the rest, and reports its own read and write masks.
 * TestProperty adds range checks, clipping and text forms built on operator< and the stream
 * operators, so T needs those. Recorder captures the notifications of one interface, and
 * thrownText turns a thrown KxBase into its message so tests can compare it.
 */
#pragma once
// Small concrete properties for the tests of the property machinery: an identity (the library's
// KuBasePropertyImpl), a type part and a plain value store with a range, assembled like the
// system's per-identifier properties.

#include "foundation/properties/kubaseproperty.h"
#include "foundation/properties/kubasepropertyattrib.h"
#include "foundation/properties/kubasepropertyimpl.h"
#include "foundation/properties/kupropertyattrib.h"
#include "foundation/properties/kupropertycallbacks.h"
#include "foundation/properties/kupropertyinterface.h"
#include "foundation/properties/kupropertyprovider.h"
#include "foundation/properties/kxpropertyerror.h"

#include <gtest/gtest.h>

#include <istream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace proptest {

using namespace kuPropertyAttrib;

// TYPE, KUVARIANT_TYPE, RETURNTYPE and KUVARIANT_RETURNTYPE of a value type T.
template <class T>
class TypePart : public virtual KuBaseProperty, public KuBasePropertyAttrib
{
public:
    // The type attributes come from T at compile time. The return type is always ACTION with
    // KuEmpty as its variant type, and the write mask of 0 makes nothing in this part writable.
    KuVariant getAttrib(uint32_t attrib) override
    {
        switch (attrib) {
        case PROPERTY_ATTRIB_TYPE:
            return KuVariant(kuPropertyTypeOf<T>());
        case PROPERTY_ATTRIB_KUVARIANT_TYPE:
            return KuVariant(KuVariantTypes::typeIdOf<T>());
        case PROPERTY_ATTRIB_READMASK:
            return KuVariant(0x1A6);
        case PROPERTY_ATTRIB_WRITEMASK:
            return KuVariant(0);
        case PROPERTY_ATTRIB_RETURNTYPE:
            return KuVariant(KuBaseProperty::PROPERTY_TYPE_ACTION);
        case PROPERTY_ATTRIB_KUVARIANT_RETURNTYPE:
            return KuVariant(KuVariantTypes::typeIdOf<KuEmpty>());
        default:
            return KuVariant();
        }
    }
};

// VALUE, DEFAULT, MIN, MAX (STEP is not kept); VALUE writable when `writable`.
template <class T>
class StorePart : public KuBasePropertyAttrib, public virtual KuBaseProperty
{
public:
    // The default starts equal to the value; no step is kept.
    StorePart(const T& value, const T& min, const T& max, bool writable)
        : m_value(value), m_default(value), m_min(min), m_max(max), m_writable(writable)
    {
    }

    // Only VALUE reads call notifyGet, so the provider's get hook sees value reads but not reads
    // of the limits. The write mask differs between writable and read-only stores.
    KuVariant getAttrib(uint32_t attrib) override
    {
        switch (attrib) {
        case PROPERTY_ATTRIB_READMASK:
            return KuVariant(0xF0060);
        case PROPERTY_ATTRIB_WRITEMASK:
            return KuVariant(m_writable ? 0x30000 : 0x20000);
        case PROPERTY_ATTRIB_VALUE:
            notifyGet();
            return KuVariant(m_value);
        case PROPERTY_ATTRIB_DEFAULT:
            return KuVariant(m_default);
        case PROPERTY_ATTRIB_MIN:
            return KuVariant(m_min);
        case PROPERTY_ATTRIB_MAX:
            return KuVariant(m_max);
        default:
            return KuVariant();
        }
    }

    bool setAttribImpl(uint32_t attrib, const KuVariant& value, KuVariant& result) override
    {
        KuVariant copy = value;
        // DEFAULT is stored without a range check, a read-only test or the set hook; only an
        // attribute notification follows.
        if (attrib == PROPERTY_ATTRIB_DEFAULT) {
            m_default = copy.get<T>();
            notifyAttribsChanged(PROPERTY_ATTRIB_DEFAULT, 0);
            return true;
        }
        // Past this point, only VALUE is handled, with or without the clip and reset modifiers;
        // anything else returns false.
        if ((attrib & ~(PROPERTY_ATTRIB_CLIP_MODIFIER | PROPERTY_ATTRIB_RESET_MODIFIER)) != PROPERTY_ATTRIB_VALUE)
            return false;
        // The result starts as KuEmpty and is passed to the set hook, which may replace it.
        result = KuVariant(KuEmpty());
        const KuVariant previous = getImpl(PROPERTY_ATTRIB_VALUE);
        // Clipping happens before the comparison, so a value clipped to the current one counts as
        // unchanged.
        if (attrib & PROPERTY_ATTRIB_CLIP_MODIFIER)
            clipValueImpl(copy);
        // The reset modifier forces changed to true even when the value is equal.
        const bool changed = (attrib & PROPERTY_ATTRIB_RESET_MODIFIER) || previous != copy;
        // A read-only store accepts a write of the current value and returns without running the
        // set hook; only a real change throws.
        if (!m_writable) {
            if (changed)
                throw KxPropertyError("StorePart::setAttribImpl property is read-only", this);
            return true;
        }
        // Example with range 0..10 and value 5: a plain write of 12 throws here. With the clip
        // modifier, 12 becomes 10, passes, is stored and is reported with previous 5 and changed
        // true.
        if (!checkValueImpl(copy))
            throw KxPropertyError("StorePart::setAttribImpl value out of range", this);
        m_value = copy.get<T>();
        notifySet(previous, changed, &result);
        return true;
    }

    // The owner's direct store: announces VALUE when it changed.
    void store(const T& value)
    {
        // Compares with ==, so T needs operator==. It stores without a range check and without the
        // set hook.
        const bool changed = !(value == m_value);
        m_value = value;
        if (changed)
            notifyAttribsChanged(PROPERTY_ATTRIB_VALUE, 0);
    }
    const T& stored() const { return m_value; }

private:
    T m_value;
    T m_default;
    T m_min;
    T m_max;
    bool m_writable;
};

// Combines the three parts; the overrides below supply the typed rules that StorePart calls during
// writes.
template <class T>
class TestProperty : public KuBasePropertyImpl, public TypePart<T>, public StorePart<T>
{
public:
    TestProperty(uint32_t id, const char* name, const T& value, const T& min, const T& max, bool writable = true,
                 const std::string& description = "")
        : KuBasePropertyImpl(id, name, description), StorePart<T>(value, min, max, writable)
    {
    }

    bool checkValueImpl(const KuVariant& value) override
    {
        const T v = value.get<T>();
        // An inclusive range built only on operator<: with 0..10, both 0 and 10 pass and 11 fails.
        return !(v < getImpl(PROPERTY_ATTRIB_MIN).template get<T>()) && !(getImpl(PROPERTY_ATTRIB_MAX).template get<T>() < v);
    }
    void clipValueImpl(KuVariant& value) override
    {
        T v = value.get<T>();
        const T min = getImpl(PROPERTY_ATTRIB_MIN).template get<T>();
        const T max = getImpl(PROPERTY_ATTRIB_MAX).template get<T>();
        // Clamps into min..max: with 0..10, -3 becomes 0 and 12 becomes 10.
        if (v < min)
            v = min;
        if (max < v)
            v = max;
        value = KuVariant(v);
    }
    std::string printValueImpl(const KuVariant& value) override
    {
        std::ostringstream text;
        // boolalpha makes bools print as true and false.
        text << std::boolalpha << value.get<T>();
        return text.str();
    }
    KuVariant scanImpl(std::istream& is) override
    {
        // v is zero-initialised, so a failed read leaves a defined value before the throw.
        T v{};
        is >> std::boolalpha >> v;
        // Any stream failure, such as text that is not a T, becomes a KxPropertyError.
        if (!is)
            throw KxPropertyError("TestProperty::scanImpl syntax error", this);
        return KuVariant(v);
    }

    // The same object under its own name, to avoid the three getAttrib of the bases.
    KuBaseProperty* base() { return this; }
};

using IntProperty = TestProperty<int>;
using BoolProperty = TestProperty<bool>;
using FloatProperty = TestProperty<float>;

// A property without value: identity and TYPE ACTION only; never writable.
class ActionProperty : public KuBasePropertyImpl, public TypePart<KuEmpty>
{
public:
    // Without a StorePart it has no VALUE attribute, and TypePart's write mask of 0 leaves nothing
    // writable.
    ActionProperty(uint32_t id, const char* name) : KuBasePropertyImpl(id, name, "") {}
};

// A property whose value may be of any type (KUVARIANT_TYPE is KuVariant's).
class AnyProperty : public KuBasePropertyImpl, public TypePart<KuVariant>, public StorePart<int>
{
public:
    // Reports KuVariant as its variant type while storing an int with limits 0..100.
    AnyProperty(uint32_t id, const char* name) : KuBasePropertyImpl(id, name, ""), StorePart<int>(0, 0, 100, true) {}
    // Accepts every value, so writes skip the 0..100 range check.
    bool checkValueImpl(const KuVariant&) override { return true; }
};

// One attribute-change notification as Recorder receives it; the defaulted == lets tests compare
// whole lists of them.
struct AttribChange
{
    KuPropertyInterface* sender;
    uint32_t id;
    uint32_t bits;
    uintptr_t arg;

    bool operator==(const AttribChange& other) const = default;
};

// Records the attribute changes and set changes one interface emits.
class Recorder : public KuCallbackSink<KuPropertyAttribsChangedCallback>,
                 public KuCallbackSink<KuPropertySetChangedCallback>
{
public:
    // Connects this object to both notification sources of source. The casts pick which base
    // source and which base sink to use, since both classes inherit two of each.
    explicit Recorder(KuPropertyInterface& source)
    {
        static_cast<KuPropertyInterface::tAttribsChangedSource&>(source).connect(
            static_cast<KuCallbackSink<KuPropertyAttribsChangedCallback>*>(this));
        static_cast<KuPropertyInterface::tSetChangedSource&>(source).connect(
            static_cast<KuCallbackSink<KuPropertySetChangedCallback>*>(this));
    }

    // Keeps every attribute notification in arrival order.
    KuEmpty onCallback(const KuPropertyAttribsChangedCallback& record) override
    {
        changes.push_back(AttribChange{record.sender, record.id, record.bits, record.arg});
        return KuEmpty();
    }
    // Counts set changes only, without their content.
    KuEmpty onCallback(const KuPropertySetChangedCallback&) override
    {
        ++setChanges;
        return KuEmpty();
    }

    void clear()
    {
        changes.clear();
        setChanges = 0;
    }

    std::vector<AttribChange> changes;
    int setChanges = 0;
};

// The message of a KxBase the statement throws, or "<nothing thrown>".
template <class F>
std::string thrownText(F&& statement)
{
    try {
        statement();
    } catch (const KxBase& error) {
        return error.what();
    }
    return "<nothing thrown>";
}

} // namespace proptest
