#pragma once
// Fake property containers for the GUI tests: a provider that records the writes made to its
// properties and can refuse them as a device does, run-time properties of any type and range, and a
// colour property (the system's colour settings belong to the image plug-ins).

#include "foundation/properties/kubaseproperty.h"
#include "foundation/properties/kubasepropertyattrib.h"
#include "foundation/properties/kubasepropertyimpl.h"
#include "foundation/properties/kupropertyattrib.h"
#include "foundation/properties/kupropertydata.h"
#include "foundation/properties/kupropertyprovider.h"
#include "foundation/properties/kurtproperty.h"
#include "foundation/variants/kuvariant.h"
#include "foundation/core/kxbase.h"
#include "foundation/core/kumutex.h"
#include "image/kipcolor.h"

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace guitest {

// A property container whose owner sees every write. A write of the failing identifier is undone
// (the previous value restored without announcement) and refused with a KxBase, as a device refuses
// a setting it cannot apply; a read of the value of getFailId fails the same way, as a device that
// cannot be reached.
class FakeProvider : public KuPropertyProvider
{
public:
    struct Write
    {
        uint32_t id;
        KuVariant value;
        bool changed;
    };

    void onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant*) override
    {
        // An action has no value to read.
        const KuConstPropertyReference written = getConstPropertyReference(id);
        const bool readable = (uint32_t(written.getReadMask()) & kuPropertyAttrib::PROPERTY_ATTRIB_VALUE) != 0;
        writes.push_back(Write{id, readable ? written.get<KuVariant>() : KuVariant(), changed});
        if (onWrite)
            onWrite(writes.back());
        if (id != failId)
            return;
        if (auto* property = dynamic_cast<KuRtProperty*>(getPropertyReference(id).getProperty()))
            property->storeField(kuPropertyAttrib::PROPERTY_ATTRIB_VALUE, previous);
        throw KxBase(failText);
    }

    // The writes of one identifier.
    std::vector<Write> writesOf(uint32_t id) const
    {
        std::vector<Write> of;
        for (const Write& write : writes) {
            if (write.id == id)
                of.push_back(write);
        }
        return of;
    }

    void onPropertyGet(uint32_t id) override
    {
        if (getFailId != 0 && id == getFailId)
            throw KxBase(failText);
    }

    std::vector<Write> writes;
    // Called with each write as it is recorded, before a refusal.
    std::function<void(const Write&)> onWrite;
    uint32_t failId = 0;
    uint32_t getFailId = 0;
    std::string failText;
};

// A re-entrant lock that counts its holds: how often it was taken while free, and how deep it is
// held now.
class RecordingLock : public KuMutexBase
{
public:
    void lock() override
    {
        m_section.lock();
        if (depth++ == 0)
            ++holds;
    }
    void unlock() override
    {
        --depth;
        m_section.unlock();
    }

    int holds = 0;
    int depth = 0;

private:
    std::recursive_mutex m_section;
};

// A run-time property; an empty default, minimum or maximum is the value, an empty step zero.
inline std::unique_ptr<KuRtProperty> makeProperty(uint32_t id, const char* name, KuBaseProperty::ePropertyType type,
                                                  const KuVariant& value, const KuVariant& min = KuVariant(),
                                                  const KuVariant& max = KuVariant(),
                                                  const KuVariant& step = KuVariant(), bool writable = true,
                                                  const KuVariant& defaultValue = KuVariant(),
                                                  const std::string& description = "test setting")
{
    return std::make_unique<KuRtProperty>(id, name, description, type, value, writable, defaultValue, min, max,
                                          step, KuBaseProperty::PROPERTY_TYPE_ACTION);
}

// The type part of a colour property.
class ColorType : public KuBasePropertyAttrib, public virtual KuBaseProperty
{
public:
    KuVariant getAttrib(uint32_t attrib) override
    {
        using namespace kuPropertyAttrib;
        switch (attrib) {
        case PROPERTY_ATTRIB_TYPE:
            return KuVariant(KuBaseProperty::PROPERTY_TYPE_KIPCOLOR);
        case PROPERTY_ATTRIB_KUVARIANT_TYPE:
            return KuVariant(KuVariantTypes::typeIdOf<KipColor>());
        case PROPERTY_ATTRIB_RETURNTYPE:
            return KuVariant(KuBaseProperty::PROPERTY_TYPE_ACTION);
        case PROPERTY_ATTRIB_KUVARIANT_RETURNTYPE:
            return KuVariant(KuVariantTypes::typeIdOf<KuEmpty>());
        case PROPERTY_ATTRIB_READMASK:
            return KuVariant(static_cast<int>(PROPERTY_ATTRIB_TYPE | PROPERTY_ATTRIB_KUVARIANT_TYPE |
                                              PROPERTY_ATTRIB_RETURNTYPE | PROPERTY_ATTRIB_KUVARIANT_RETURNTYPE));
        default:
            return KuVariant();
        }
    }
};

// A writable colour property that accepts every colour; printed as its bytes "[r, g, b, a]".
class ColorProperty : public KuBasePropertyImpl, public ColorType, public KuPropertyData<KipColor>
{
public:
    ColorProperty(uint32_t id, const char* name, const KipColor& value, const KipColor& defaultValue)
        : KuBasePropertyImpl(id, name, "colour setting"),
          KuPropertyData<KipColor>(value, defaultValue, KipColor(), KipColor(255, 255, 255, 255), KipColor(), true)
    {
    }

    bool checkValueImpl(const KuVariant& value) override { return value.isType<KipColor>(); }
    void clipValueImpl(KuVariant&) override {}
    std::string printValueImpl(const KuVariant& value) override
    {
        std::ostringstream text;
        text << value.get<KipColor>();
        return text.str();
    }
    KuVariant scanImpl(std::istream&) override { return KuVariant(); }
};

} // namespace guitest
