#pragma once
// Extra attribute objects that a component attaches to properties it does not own: a sensor the
// value actually in effect (ACTUAL, float or int), the grabber the selector of the sensor whose
// properties are shown (SELECTOR, unsigned long). One object can be attached to several attribute
// lists at once; every attach and detach is announced.

#include "foundation/properties/kubasepropertyattrib.h"
#include "foundation/core/kucallback.h"
#include "foundation/log/kulogstream.h"
#include "foundation/properties/kupropertycallbacks.h"

#include <exception>
#include <set>

// An attribute object that tells its owner through KuPropertyAttribSetCallback when it is set.
class KuPropertyAttribWithCallbacks : public KuBasePropertyAttrib,
                                      public KuCallbackSource<KuPropertyAttribSetCallback>
{
protected:
    KuPropertyAttribWithCallbacks() = default;
};

// One extra attribute ATTRIB (a single PROPERTY_ATTRIB_* bit) with a value of type T.
template <uint32_t ATTRIB, class T>
class KuPropertyAttrib : public KuPropertyAttribWithCallbacks
{
public:
    explicit KuPropertyAttrib(const T& value = T(), bool writable = false)
        : m_value(value), m_writable(writable)
    {
    }
    KuPropertyAttrib(const KuPropertyAttrib&) = delete;
    KuPropertyAttrib& operator=(const KuPropertyAttrib&) = delete;
    // Detaches from every list it is attached to, announcing READMASK, and WRITEMASK too when
    // writable.
    ~KuPropertyAttrib() override;

    // Stores the value and emits KuPropertyAttribSetCallback; when it differs from the previous one,
    // announces ATTRIB through every attached list.
    void setValue(const T& value);
    const T& getValue() const { return m_value; }
    bool isWritable() const { return m_writable; }

    // READMASK: ATTRIB | 0x60; WRITEMASK: ATTRIB when writable, else 0; ATTRIB: the value.
    KuVariant getAttrib(uint32_t attrib) override;
    // Takes a write of ATTRIB when writable (the value converted to T).
    bool setAttribImpl(uint32_t attrib, const KuVariant& value, KuVariant& result) override;
    void onAttachedToList(KuBasePropertyAttribsList* list, bool joined) override;

private:
    T m_value;
    bool m_writable;
    // The other lists this object is attached to (its own list is not among them).
    std::set<KuBasePropertyAttribsList*> m_lists;
};

template <uint32_t ATTRIB, class T>
KuPropertyAttrib<ATTRIB, T>::~KuPropertyAttrib()
{
    const uint32_t bits = kuPropertyAttrib::PROPERTY_ATTRIB_READMASK |
                          (m_writable ? uint32_t(kuPropertyAttrib::PROPERTY_ATTRIB_WRITEMASK) : 0u);
    // removeAttrib tells this object through onAttachedToList, which edits the set: walk a copy.
    const std::set<KuBasePropertyAttribsList*> lists = m_lists;
    for (KuBasePropertyAttribsList* list : lists) {
        try {
            list->removeAttrib(this, bits);
        } catch (const std::exception& error) {
            // The list no longer holds this object either way; its listener failed.
            kuLogE << "KuPropertyAttrib::~KuPropertyAttrib ignored exception: " << error.what()
                   << KuLogStream::endLine;
        } catch (...) {
            kuLogE << "KuPropertyAttrib::~KuPropertyAttrib ignored exception" << KuLogStream::endLine;
        }
    }
}

template <uint32_t ATTRIB, class T>
void KuPropertyAttrib<ATTRIB, T>::setValue(const T& value)
{
    const bool changed = !(m_value == value);
    m_value = value;
    call(KuPropertyAttribSetPayload{KuVariant(m_value)});
    if (changed) {
        const std::set<KuBasePropertyAttribsList*> lists = m_lists;
        for (KuBasePropertyAttribsList* list : lists) {
            if (m_lists.count(list))
                list->notifyAttribsChanged(ATTRIB, 0);
        }
    }
}

template <uint32_t ATTRIB, class T>
KuVariant KuPropertyAttrib<ATTRIB, T>::getAttrib(uint32_t attrib)
{
    if (attrib & kuPropertyAttrib::PROPERTY_ATTRIB_READMASK)
        return KuVariant(static_cast<int>(ATTRIB | kuPropertyAttrib::PROPERTY_ATTRIB_MASKS));
    if (attrib & kuPropertyAttrib::PROPERTY_ATTRIB_WRITEMASK)
        return KuVariant(static_cast<int>(m_writable ? ATTRIB : 0u));
    if (attrib & ATTRIB)
        return KuVariant(m_value);
    return KuVariant();
}

template <uint32_t ATTRIB, class T>
bool KuPropertyAttrib<ATTRIB, T>::setAttribImpl(uint32_t attrib, const KuVariant& value, KuVariant&)
{
    if (!(attrib & ATTRIB) || !m_writable)
        return false;
    setValue(value.get<T>());
    return true;
}

template <uint32_t ATTRIB, class T>
void KuPropertyAttrib<ATTRIB, T>::onAttachedToList(KuBasePropertyAttribsList* list, bool joined)
{
    if (list == static_cast<KuBasePropertyAttribsList*>(this))
        return;
    if (joined)
        m_lists.insert(list);
    else
        m_lists.erase(list);
}

// The instances the system uses.
using KuPropertyAttribActualFloat = KuPropertyAttrib<kuPropertyAttrib::PROPERTY_ATTRIB_ACTUAL, float>;
using KuPropertyAttribActualInt = KuPropertyAttrib<kuPropertyAttrib::PROPERTY_ATTRIB_ACTUAL, int>;
using KuPropertyAttribSelector = KuPropertyAttrib<kuPropertyAttrib::PROPERTY_ATTRIB_SELECTOR, unsigned long>;
