#pragma once
// KuSerializableObject<T>: a configuration record of type T held three times: current (index 0),
// the user's defaults (1) and factory defaults (2). Setting the current value or the defaults
// notifies the sinks of the matching callback source; the factory defaults are fixed once the
// owner has built them.
//
// What the record type gives, through KuSerializableRecord<T> (by default T's own members):
//   static std::string serializableName()       the record's fixed name, its file name
//   static T serializableDefault()              the value the three slots start from
//   void writeRecord(KuBitFileBuffer&)          appends the record's fields (reading property
//                                               values runs get hooks, hence not const)
//   void readRecord(KuBitFileBuffer&)           reads the fields over this value (readBits family)
// Values travel in KuVariant holders without operations.

#include "foundation/records/kubitfilebuffer.h"
#include "foundation/core/kucallback.h"
#include "foundation/records/kuserializable.h"
#include "foundation/variants/kuvariant.h"
#include "foundation/core/kxbase.h"

#include <cstdint>
#include <list>
#include <string>
#include <utility>

template <class T>
struct KuSerializableRecord
{
    static std::string name() { return T::serializableName(); }
    static T defaultValue() { return T::serializableDefault(); }
    static void write(T& value, KuBitFileBuffer& file) { value.writeRecord(file); }
    static void read(KuBitFileBuffer& file, T& value) { value.readRecord(file); }
};

template <class T>
class KuSerializableObject;

// Payload of both record callbacks: the set operation's result variant.
struct KuSerializableSetPayload
{
    KuSerializableSetPayload(KuVariant* setResult = nullptr) : result(setResult) {}

    KuVariant* result;
};

// The current value of the sending record was set.
template <class T>
struct KuSerializableCurrentSetCallback
    : KuCallbackRecord<KuSerializableObject<T>, KuSerializableSetPayload, KuVariant>
{
    using KuCallbackRecord<KuSerializableObject<T>, KuSerializableSetPayload,
                           KuVariant>::KuCallbackRecord;
};

// The user's defaults of the sending record were set.
template <class T>
struct KuSerializableCurrentDefaultsSetCallback
    : KuCallbackRecord<KuSerializableObject<T>, KuSerializableSetPayload, KuVariant>
{
    using KuCallbackRecord<KuSerializableObject<T>, KuSerializableSetPayload,
                           KuVariant>::KuCallbackRecord;
};

template <class T>
class KuSerializableObject : public KuSerializable,
                             public KuCallbackSource<KuSerializableCurrentSetCallback<T>>,
                             public KuCallbackSource<KuSerializableCurrentDefaultsSetCallback<T>>
{
public:
    using tRecord = T;
    using tCurrentSetSource = KuCallbackSource<KuSerializableCurrentSetCallback<T>>;
    using tDefaultsSetSource = KuCallbackSource<KuSerializableCurrentDefaultsSetCallback<T>>;
    using tCurrentSetSink = KuCallbackSink<KuSerializableCurrentSetCallback<T>>;
    using tDefaultsSetSink = KuCallbackSink<KuSerializableCurrentDefaultsSetCallback<T>>;

    enum eWhich : uint32_t
    {
        CURRENT = 0,
        DEFAULTS = 1,
        FACTORY_DEFAULTS = 2,
    };

    // The record type's name; the three values are copies of its default value; no sinks.
    KuSerializableObject()
        : KuSerializable(KuSerializableRecord<T>::name()),
          m_current(KuSerializableRecord<T>::defaultValue()), m_defaults(m_current),
          m_factoryDefaults(m_current)
    {
    }
    // The given name; the three values are copies of the given record; no sinks. For records
    // whose name or start value is decided at run time.
    KuSerializableObject(std::string name, const T& record)
        : KuSerializable(std::move(name)), m_current(record), m_defaults(record),
          m_factoryDefaults(record)
    {
    }
    // Copies the name and the three values; the copy's sources start without sinks, unblocked.
    KuSerializableObject(const KuSerializableObject& other)
        : KuSerializable(other), tCurrentSetSource(), tDefaultsSetSource(),
          m_current(other.m_current), m_defaults(other.m_defaults),
          m_factoryDefaults(other.m_factoryDefaults)
    {
    }
    // Copies the name and the values, silently; each side keeps its own sinks.
    KuSerializableObject& operator=(const KuSerializableObject&) = default;
    // Destroys the values (factory defaults first), then the sources, which tell their sinks.
    ~KuSerializableObject() override = default;

    KuVariant deserialize(KuFile& file, const KuVariant& start) const override
    {
        T value = start.get<T>();
        KuBitFileBuffer bits(&file, KuBitFileBuffer::MODE_READ, KuBitFileBuffer::kDefaultInitialSize);
        KuSerializableRecord<T>::read(bits, value);
        return KuVariantNoOps(value);
    }

    void serialize(uint32_t which, KuFile& file) override
    {
        T* value = find(which);
        if (!value)
            return;
        KuBitFileBuffer bits(&file, KuBitFileBuffer::MODE_WRITE,
                             KuBitFileBuffer::kDefaultInitialSize);
        KuSerializableRecord<T>::write(*value, bits);
        bits.complete();
    }

    KuVariant getValue(uint32_t which) const override
    {
        const T* value = find(which);
        return value ? KuVariant(KuVariantNoOps(*value)) : KuVariant();
    }

    KuVariant setValue(uint32_t which, const KuVariant& value) override
    {
        return setValue(which, value.get<T>());
    }

    // 0: the current value becomes `value` and the current-set sinks are called; 1: the same for
    // the user's defaults; the result holds the list of the sinks' answers. Any other index
    // changes nothing and gives an empty variant. Records that apply themselves to properties
    // replace this.
    virtual KuVariant setValue(uint32_t which, const T& value)
    {
        KuVariant result;
        std::list<KuVariant> answers;
        if (which == CURRENT) {
            m_current = value;
            answers = tCurrentSetSource::call(KuSerializableSetPayload(&result));
        } else if (which == DEFAULTS) {
            m_defaults = value;
            answers = tDefaultsSetSource::call(KuSerializableSetPayload(&result));
        } else {
            return result;
        }
        result = KuVariantNoOps(answers);
        return result;
    }

    // Direct access to value `which` (0 current, 1 user's defaults, 2 factory defaults), without
    // notification. Any other index throws KxBase "KuSerializableObject::getrConfig index <n> out
    // of range".
    T& getrConfig(uint32_t which)
    {
        if (T* value = find(which))
            return *value;
        throw KxBase("KuSerializableObject::getrConfig index " + std::to_string(which) + " out of range");
    }
    const T& getrConfig(uint32_t which) const
    {
        return const_cast<KuSerializableObject*>(this)->getrConfig(which);
    }

    const T& getCurrent() const { return m_current; }
    const T& getDefaults() const { return m_defaults; }
    const T& getFactoryDefaults() const { return m_factoryDefaults; }

protected:
    // The owner's direct access, without notification (for building the factory defaults).
    T& getrCurrent() { return m_current; }
    T& getrDefaults() { return m_defaults; }
    T& getrFactoryDefaults() { return m_factoryDefaults; }

private:
    const T* find(uint32_t which) const
    {
        return const_cast<KuSerializableObject*>(this)->find(which);
    }
    T* find(uint32_t which)
    {
        switch (which) {
        case CURRENT:
            return &m_current;
        case DEFAULTS:
            return &m_defaults;
        case FACTORY_DEFAULTS:
            return &m_factoryDefaults;
        default:
            return nullptr;
        }
    }

    T m_current;
    T m_defaults;
    T m_factoryDefaults;
};
