#pragma once
// The identity of a property: the attribute object that answers its id, name and description, and
// that unlinks the property from its provider when it dies. Every per-identifier property, enum
// value and alias carries one as its first attribute object.

#include "foundation/properties/kubaseproperty.h"
#include "foundation/properties/kubasepropertyattrib.h"

#include <cstdint>
#include <string>

class KuBasePropertyImpl : public KuBasePropertyAttrib, public virtual KuBaseProperty
{
public:
    // `name` is not copied and must outlive the property (a string literal); a leading "PROPID_" is
    // not part of the NAME answer.
    KuBasePropertyImpl(uint32_t id, const char* name, const std::string& description);
    KuBasePropertyImpl(const KuBasePropertyImpl& other);
    // Takes over the description (announced when it changed); id and name stay.
    KuBasePropertyImpl& operator=(const KuBasePropertyImpl& other);
    // Unlinks the property from its provider when it still has one.
    ~KuBasePropertyImpl() override;

    // ID: the id as unsigned long; NAME: the name as const char*; DESCRIPTION: the description as
    // const char*; READMASK: 0x79; WRITEMASK: 0x10 (DESCRIPTION); anything else: empty.
    KuVariant getAttrib(uint32_t attrib) override;
    // DESCRIPTION: stores the text (const char* or std::string) and announces DESCRIPTION when it
    // changed. Every other attribute is left to the other objects.
    bool setAttribImpl(uint32_t attrib, const KuVariant& value, KuVariant& result) override;

protected:
    // Stores a new description without announcing it; true when the text changed. For owners that
    // announce it together with other attributes.
    bool assignDescription(const std::string& description);
    const std::string& getDescriptionText() const { return m_description; }

private:
    uint32_t m_id;
    // The NAME answer: the given name past a leading "PROPID_".
    const char* m_name;
    std::string m_description;
};
