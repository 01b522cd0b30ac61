// Cost of the property spine: lookups by id and by name in a provider tree shaped like a device
// (own properties plus sensor and grabber children), and a typed read and write through a reference.

#include "foundation/properties/kubasepropertyattrib.h"
#include "foundation/properties/kubasepropertyimpl.h"
#include "foundation/properties/kupropertyidregistry.h"
#include "foundation/properties/kupropertyprovider.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace kuPropertyAttrib;

// Type and a writable int value without range.
class IntPart : public KuBasePropertyAttrib, public virtual KuBaseProperty
{
public:
    // Answers each listed attribute from fixed values, except the value itself. Any other
    // attribute gives an empty KuVariant. Reading the value calls notifyGet before m_value is
    // returned, so a timed read includes that hook.
    KuVariant getAttrib(uint32_t attrib) override
    {
        switch (attrib) {
        case PROPERTY_ATTRIB_TYPE:
            return KuVariant(KuBaseProperty::PROPERTY_TYPE_INT);
        case PROPERTY_ATTRIB_KUVARIANT_TYPE:
            return KuVariant(KuVariantTypes::typeIdOf<int>());
        case PROPERTY_ATTRIB_READMASK:
            return KuVariant(0x10006 | 0x60);
        case PROPERTY_ATTRIB_WRITEMASK:
            return KuVariant(0x10000);
        case PROPERTY_ATTRIB_VALUE:
            notifyGet();
            return KuVariant(m_value);
        default:
            return KuVariant();
        }
    }
    // Accepts only the value attribute and returns false for any other. The old value is copied
    // before m_value is overwritten. notifySet then gets the old value, whether it differs from
    // the new one, and the result, which is first reset to KuEmpty.
    bool setAttribImpl(uint32_t attrib, const KuVariant& value, KuVariant& result) override
    {
        if (attrib != PROPERTY_ATTRIB_VALUE)
            return false;
        const KuVariant previous(m_value);
        m_value = value.get<int>();
        result = KuVariant(KuEmpty());
        notifySet(previous, previous != value, &result);
        return true;
    }

private:
    int m_value = 0;
};

// A minimal int property: identity, then the value part.
class IntValue : public KuBasePropertyImpl, public IntPart
{
public:
    // Identity (id, name, empty third argument) comes from KuBasePropertyImpl; attribute answers
    // come from IntPart.
    IntValue(uint32_t id, const char* name) : KuBasePropertyImpl(id, name, "") {}
};

// The registered ids spread over a root and four children, as a device with sensors would.
struct Tree
{
    // Children are attached to the root before any property is added. Each id the registry has a
    // record for gets one IntValue. Ids from 0x3000 up go to the root and lower ones to the child
    // chosen by bits 8 and 9, so 0x1234 goes to children[2] and 0x1010 to children[0].
    Tree()
    {
        for (auto& child : children) {
            child = std::make_unique<KuPropertyProvider>();
            root.addChildProvider(child.get());
        }
        for (uint32_t id = 0; id <= 0xFFFF; ++id) {
            const KuPropertyIdRegistry::tRecord* record = KuPropertyIdRegistry::getRecord(id);
            if (!record)
                continue;
            properties.push_back(std::make_unique<IntValue>(id, record->name));
            KuPropertyProvider& owner = id >= 0x3000 ? root : *children[(id >> 8) & 3];
            owner.addProperty(properties.back().get());
            names.push_back(record->name);
            ids.push_back(id);
        }
    }

    KuPropertyProvider root;
    std::unique_ptr<KuPropertyProvider> children[4];
    // Providers only get raw pointers; these vectors own the properties. Names and ids keep the
    // lookup keys in registration order.
    std::vector<std::unique_ptr<IntValue>> properties;
    std::vector<std::string> names;
    std::vector<uint32_t> ids;
};

// Built on the first call, which each benchmark makes before its timed loop, so setup is never
// timed and every benchmark shares one tree.
Tree& tree()
{
    static Tree instance;
    return instance;
}

void BM_LookupById(benchmark::State& state)
{
    Tree& t = tree();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.root.getPropertyReference(t.ids[i]).isValid());
        // Steps through every registered id in turn and wraps at the end, so lookups spread over
        // the whole tree instead of repeating one id.
        i = (i + 1) % t.ids.size();
    }
}
BENCHMARK(BM_LookupById);

void BM_LookupByName(benchmark::State& state)
{
    Tree& t = tree();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.root.getPropertyReference(t.names[i]).isValid());
        i = (i + 1) % t.names.size();
    }
}
BENCHMARK(BM_LookupByName);

void BM_TypedRead(benchmark::State& state)
{
    // Looked up once, outside the loop, so only the read through the reference is timed.
    const KuPropertyReference reference = tree().root.getPropertyReference(0x1010u);
    for (auto _ : state)
        benchmark::DoNotOptimize(reference.get<int>());
}
BENCHMARK(BM_TypedRead);

void BM_TypedWrite(benchmark::State& state)
{
    const KuPropertyReference reference = tree().root.getPropertyReference(0x1010u);
    int value = 0;
    // Pre-incrementing makes each written value differ from the one before it.
    for (auto _ : state)
        benchmark::DoNotOptimize(reference.set(++value));
}
BENCHMARK(BM_TypedWrite);

void BM_IterateAll(benchmark::State& state)
{
    Tree& t = tree();
    for (auto _ : state) {
        const uint32_t count = t.root.getPropertyCount();
        for (uint32_t i = 0; i < count; ++i)
            benchmark::DoNotOptimize(t.root.getPropertyId(i));
    }
    // Items per iteration are counted as the number of registered ids.
    state.SetItemsProcessed(state.iterations() * t.ids.size());
}
BENCHMARK(BM_IterateAll);

} // namespace

BENCHMARK_MAIN();
