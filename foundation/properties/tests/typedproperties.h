#pragma once
// Helpers for the tests of typed, run-time and alias properties: a provider that records its set
// and get hooks, and the enum values of the renderer preference used as a named enum.

#include "foundation/transfers/khwsingletransfer.h"
#include "foundation/transfers/khwtransfer.h"
#include "foundation/properties/kupropertyenumval.h"
#include "foundation/properties/kupropertyprovider.h"
#include "foundation/properties/kupropids.h"
#include "foundation/variants/kuvariant.h"
#include "foundation/core/kxbase.h"

#include <cstdint>
#include <memory>
#include <vector>

KU_PROPERTY_ENUMVAL(PROPID_RENDERER_D3D9, PROPID_RENDERER_E, 0)
KU_PROPERTY_ENUMVAL(PROPID_RENDERER_DDRAW, PROPID_RENDERER_E, 1)
KU_PROPERTY_ENUMVAL(PROPID_RENDERER_SDL, PROPID_RENDERER_E, 2)
KU_PROPERTY_ENUMVAL(PROPID_RENDERER_QT, PROPID_RENDERER_E, 3)

namespace typedtest {

struct SetCall
{
    uint32_t id;
    KuVariant previous;
    bool changed;
};

// Records every set and get hook; can fill the write's transfer or fail.
class HookProvider : public KuPropertyProvider
{
public:
    void onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result) override
    {
        sets.push_back(SetCall{id, previous, changed});
        if (result && result->isType<KhwTransfer>()) {
            if (appendTransferId)
                result->getr<KhwTransfer>().append(
                    KhwSingleTransfer(std::make_shared<KhwSingleTransferInfo>(appendTransferId)));
            lastTransfer = result->getcr<KhwTransfer>();
        }
        if (failSet)
            throw KxBase("HookProvider::onPropertySet refused");
    }
    void onPropertyGet(uint32_t id) override { gets.push_back(id); }

    std::vector<SetCall> sets;
    std::vector<uint32_t> gets;
    // Shares the list of the last write's transfer.
    KhwTransfer lastTransfer;
    bool failSet = false;
    // When non-zero, a single transfer with this id is appended to every write's transfer.
    uint32_t appendTransferId = 0;
};

} // namespace typedtest
