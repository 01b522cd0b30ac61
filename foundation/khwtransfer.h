#pragma once
// KhwTransfer: the deferred result of device operations, a handle to a shared, reference-counted
// list of single transfers. Copies share the list; the last handle frees it together with its
// single-transfer handles, without executing or waiting for them. The device layer adds merging,
// waiting and cancelling on top.

#include "foundation/khwsingletransfer.h"
#include "foundation/kuvariant.h"

#include <iosfwd>
#include <memory>
#include <vector>

class KhwTransfer
{
public:
    using tList = std::vector<KhwSingleTransfer>;

    // A new, empty list of its own.
    KhwTransfer();

    // Adds a single transfer; an empty one is not added. A list shared with other handles is
    // copied first, so that they keep seeing what they saw.
    void append(const KhwSingleTransfer& transfer);
    const tList& getTransfers() const { return *m_list; }

    // Equal when both share one list, or when every single transfer of each is found in the other.
    bool operator==(const KhwTransfer& other) const;
    bool operator!=(const KhwTransfer& other) const;

private:
    std::shared_ptr<tList> m_list; // never null
};

// "0" without single transfers, the identifier of a single one, otherwise "(" the identifiers
// joined by "," ")".
std::ostream& operator<<(std::ostream& os, const KhwTransfer& transfer);

// The device layer's variant converter, registered before main and removed at process exit: an
// empty source asked for the type KhwTransfer gives an empty transfer; every other pair is declined.
bool khwVariantConverter(const KuVariant& source, const KuVariantTypes::TypeId& target,
                         KuVariant& result);
