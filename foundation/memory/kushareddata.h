#pragma once
// Handles to one heap object whose lifetime a reference-counted dataspace governs: copies are
// constant-time and share the object; the last handle deletes it (when owned). All handles see
// the same object unless an owner detaches first to give its handle value semantics.
// The counts are not atomic: all handles to one object belong to one thread at a time.

#include "foundation/memory/kubaserefcountingdataspace.h"

#include <cstdint>
#include <memory>

// A dataspace whose storage is one T (or none: a handle adopting null is empty).
template <typename T>
class KuRefCountingDataObject : public KuBaseRefCountingDataspace
{
public:
    // A new default-constructed T, owned.
    explicit KuRefCountingDataObject(uint32_t mode)
        : KuBaseRefCountingDataspace(nullptr, sizeof(T), false, mode, nullptr)
    {
        setStorage(new T(), sizeof(T), true);
    }
    // Adopts object; deletes it at the end only when owns is set.
    KuRefCountingDataObject(T* object, bool owns, uint32_t mode = REF_PLAIN)
        : KuBaseRefCountingDataspace(object, sizeof(T), owns, mode, nullptr)
    {
    }

    T* getObject() const { return static_cast<T*>(getData()); }

private:
    ~KuRefCountingDataObject() override
    {
        if (ownsData())
            delete getObject();
    }
};

template <typename T>
class KuConstSharedData
{
public:
    // A handle to a new default-constructed T.
    KuConstSharedData() : m_dataspace(new KuRefCountingDataObject<T>(REF_PLAIN)) {}
    // Adopts object (null gives an empty handle); owns says whether the last handle deletes it.
    KuConstSharedData(T* object, bool owns)
        : m_dataspace(new KuRefCountingDataObject<T>(object, owns, REF_PLAIN))
    {
    }
    KuConstSharedData(const KuConstSharedData& other) : m_dataspace(other.m_dataspace)
    {
        m_dataspace->addRef(REF_PLAIN);
    }
    KuConstSharedData& operator=(const KuConstSharedData& other)
    {
        other.m_dataspace->addRef(REF_PLAIN);
        m_dataspace->release(REF_PLAIN);
        m_dataspace = other.m_dataspace;
        return *this;
    }
    virtual ~KuConstSharedData() { m_dataspace->release(REF_PLAIN); }

    const T& operator*() const { return *m_dataspace->getObject(); }
    const T* operator->() const { return m_dataspace->getObject(); }
    // null for an empty handle.
    const T* get() const { return m_dataspace->getObject(); }

    // Gives this handle a copy of the T of its own when other handles share it. An empty handle
    // stays empty.
    void detach()
    {
        T* object = m_dataspace->getObject();
        if (!object || m_dataspace->getRefCount(REF_PLAIN) <= 1)
            return;
        auto copy = std::make_unique<T>(*object);
        auto* own = new KuRefCountingDataObject<T>(copy.get(), true, REF_PLAIN);
        copy.release();
        m_dataspace->release(REF_PLAIN);
        m_dataspace = own;
    }

    // Handles referring to this handle's dataspace.
    uint32_t getRefCount() const { return m_dataspace->getTotalRefCount(); }

protected:
    static constexpr uint32_t REF_PLAIN = KuBaseRefCountingDataspace::REF_PLAIN;
    T* object() const { return m_dataspace->getObject(); }

private:
    KuRefCountingDataObject<T>* m_dataspace; // never null
};

template <typename T>
class KuSharedData : public KuConstSharedData<T>
{
public:
    using KuConstSharedData<T>::KuConstSharedData;

    using KuConstSharedData<T>::operator*;
    using KuConstSharedData<T>::operator->;
    using KuConstSharedData<T>::get;

    // The T shared by all handles: a change is seen through every copy.
    T& operator*() { return *this->object(); }
    T* operator->() { return this->object(); }
    T* get() { return this->object(); }
};
