#pragma once
// The process-wide registry of property identifiers: for every PROPID_* known to the program its
// name, value type and return type. The registry is filled from foundation/properties/kupropids.def when it is
// created, so it is complete whenever it is asked, also during static initialisation; further
// registrations replace a record with the same id. Records are never removed while the program runs.

#include "foundation/properties/kubaseproperty.h"

#include <cstdint>
#include <string>

class KuPropertyIdRegistry
{
public:
    struct tRecord
    {
        uint32_t id;
        // Without the leading "PROPID_"; points into the text given at registration (not copied).
        const char* name;
        KuBaseProperty::ePropertyType type;
        // PROPERTY_TYPE_ACTION or PROPERTY_TYPE_KHWTRANSFER.
        KuBaseProperty::ePropertyType returnType;
    };

    // Records the identifier; a leading "PROPID_" of the name is skipped. The name must outlive the
    // program's use of the registry (a string literal).
    static void registerId(uint32_t id, const char* name, KuBaseProperty::ePropertyType type,
                           KuBaseProperty::ePropertyType returnType);
    // The record, or null when the identifier is not registered.
    static const tRecord* getRecord(uint32_t id);
    // The identifier in message form: "0x" and at least four lowercase hexadecimal digits
    // (0x001a, 0x7004, 0x70040002). Never fails.
    static std::string getName(uint32_t id);
};
