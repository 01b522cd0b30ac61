#pragma once
// KuSerializable: the base of everything a KuSerializer stores and loads, one file per object.
//
// An object holds values selected by an index ("which"); configuration records
// (KuSerializableObject<T>) hold three: 0 current, 1 the user's defaults, 2 factory defaults.

#include "foundation/variants/kuvariant.h"

#include <cstdint>
#include <string>

class KuFile;

class KuSerializable
{
public:
    explicit KuSerializable(std::string name) : m_name(std::move(name)) {}
    KuSerializable(const KuSerializable&) = default;
    KuSerializable& operator=(const KuSerializable&) = default;
    virtual ~KuSerializable() = default;

    // Reads a value from the file (open or closed) over the start value and returns it. Fields
    // the file does not hold keep or take their defaults; a closed file holds none.
    virtual KuVariant deserialize(KuFile& file, const KuVariant& start) const = 0;
    // Writes value `which` to the file; writes nothing for an index without value. Not const:
    // a record's writer reads property values, which runs their owners' get hooks.
    virtual void serialize(uint32_t which, KuFile& file) = 0;
    // A copy of value `which`; empty for an index without value.
    virtual KuVariant getValue(uint32_t which) const = 0;
    // Sets value `which`; the result is the object's own (for records: the sinks' answers).
    virtual KuVariant setValue(uint32_t which, const KuVariant& value) = 0;

    // Value `which` as reading a missing file would give it.
    KuVariant makeDefaultValue(uint32_t which) const;

    // The object's name; the serializer's file name of it.
    const std::string& getName() const { return m_name; }

protected:
    // For records whose name is known only once the device has been identified. A serializer
    // keeps the key it registered the object under.
    void setName(std::string name) { m_name = std::move(name); }

private:
    std::string m_name;
};
