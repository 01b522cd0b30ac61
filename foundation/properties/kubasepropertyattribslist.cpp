/*
 * Implements the list shared by a property's attribute objects. It keeps the objects in join
 * order, plus an optional parent and listener, and caches the read and write masks. Reads go
 * through lookupAttrib: masks come from the cache, and any other attribute from the first object
 * with a non-empty answer, then from the parent. Writes go through offerAttrib to the first object
 * that takes them, then to the parent. A read mask of 0 means not yet computed: updateMasks always
 * sets the READMASK and WRITEMASK bits, so a computed read mask is never 0. Joins, removals and
 * parent changes reset or update the cache and report the changed bits to the listener.
 */
#include "foundation/properties/kubasepropertyattribslist.h"

#include "foundation/properties/kubasepropertyattrib.h"
#include "foundation/log/kulogstream.h"
#include "foundation/properties/kxpropertyerror.h"

#include <algorithm>
#include <exception>

using namespace kuPropertyAttrib;

namespace {

// An answer to READMASK or WRITEMASK as bits; an empty answer counts as 0.
uint32_t maskOf(const KuVariant& answer)
{
    if (answer.isEmpty())
        return 0;
    // An int answer is read in place; any other type goes through get<int>.
    if (answer.isType<int>())
        return static_cast<uint32_t>(answer.getcr<int>());
    return static_cast<uint32_t>(answer.get<int>());
}

} // namespace

KuBasePropertyAttribsList::~KuBasePropertyAttribsList()
{
    // A list that is going away announces nothing: its listener would read attributes of an object
    // that is already half destroyed.
    m_listener = nullptr;
    m_parent = nullptr;
    // The objects are moved out and the member cleared first, because a moved-from vector's
    // contents are unspecified. Each callback then runs on a local copy.
    const std::vector<KuBasePropertyAttrib*> remaining = std::move(m_attribs);
    m_attribs.clear();
    for (KuBasePropertyAttrib* object : remaining) {
        // An exception escaping a destructor would end the process, so a failing callback is only
        // logged.
        try {
            object->onAttachedToList(this, false);
        } catch (const std::exception& error) {
            kuLogE << "KuBasePropertyAttribsList::~KuBasePropertyAttribsList ignored exception: "
                   << error.what() << KuLogStream::endLine;
        } catch (...) {
            kuLogE << "KuBasePropertyAttribsList::~KuBasePropertyAttribsList ignored exception"
                   << KuLogStream::endLine;
        }
    }
}

bool KuBasePropertyAttribsList::isSeparate(KuBasePropertyAttrib* object)
{
    // The list is a virtual base, so an object belonging to this property converts to this very
    // list; anything else counts as separate.
    return static_cast<KuBasePropertyAttribsList*>(object) != this;
}

void KuBasePropertyAttribsList::joinOwnAttrib(KuBasePropertyAttrib* object)
{
    m_attribs.push_back(object);
    // Resetting to 0 makes the next mask read recompute. Nothing is announced, because this runs
    // while the object is being built or destroyed.
    m_readMask = 0;
    m_writeMask = 0;
}

void KuBasePropertyAttribsList::leaveOwnAttrib(KuBasePropertyAttrib* object)
{
    std::erase(m_attribs, object);
    m_readMask = 0;
    m_writeMask = 0;
}

void KuBasePropertyAttribsList::addAttrib(KuBasePropertyAttrib* object)
{
    if (!object)
        return;
    if (!isSeparate(object)) {
        joinOwnAttrib(object);
        return;
    }
    m_attribs.push_back(object);
    const uint32_t readBits = maskOf(object->getAttrib(PROPERTY_ATTRIB_READMASK));
    const uint32_t writeBits = maskOf(object->getAttrib(PROPERTY_ATTRIB_WRITEMASK));
    // Uncomputed masks stay uncomputed: OR-ing into 0 would make them look complete.
    if (m_readMask != 0) {
        m_readMask |= readBits;
        m_writeMask |= writeBits;
    }
    object->onAttachedToList(this, true);
    notifyAttribsChanged(readBits, 0);
}

void KuBasePropertyAttribsList::removeAttrib(KuBasePropertyAttrib* object, uint32_t bits)
{
    if (!object)
        return;
    if (!isSeparate(object)) {
        leaveOwnAttrib(object);
    } else {
        // erase returns how many copies it removed, so a pointer that was never in the list gets
        // no callback.
        const bool wasAttached = std::erase(m_attribs, object) > 0;
        updateMasks();
        // The object must not keep pointing at a list it no longer belongs to.
        if (wasAttached)
            object->onAttachedToList(this, false);
    }
    // The caller picks which bits to announce; 0 announces nothing.
    if (bits != 0)
        notifyAttribsChanged(bits, 0);
}

void KuBasePropertyAttribsList::setParent(KuPropertyParentInterface* parent)
{
    uint32_t bits = 0;
    if (parent)
        bits |= maskOf(parent->getAttrib(PROPERTY_ATTRIB_READMASK));
    if (m_parent)
        bits |= maskOf(m_parent->getAttrib(PROPERTY_ATTRIB_READMASK));
    m_parent = parent;
    // Recomputes when the cache is unset, or when either parent's read mask includes READMASK or
    // WRITEMASK bits.
    if (m_readMask == 0 || (bits & PROPERTY_ATTRIB_MASKS))
        updateMasks();
    if (m_listener) {
        // Only bits the list can read or write, among those either parent can read, are announced.
        const uint32_t announced = (m_readMask | m_writeMask) & bits;
        if (announced != 0)
            m_listener->onChildAttribsChanged(this, announced, 0);
    }
}

void KuBasePropertyAttribsList::updateMasks()
{
    // Starting with the mask bits keeps a computed read mask nonzero.
    uint32_t readMask = PROPERTY_ATTRIB_MASKS;
    uint32_t writeMask = 0;
    for (size_t i = 0; i < m_attribs.size(); ++i) {
        KuBasePropertyAttrib* object = m_attribs[i];
        readMask |= maskOf(object->getAttrib(PROPERTY_ATTRIB_READMASK));
        writeMask |= maskOf(object->getAttrib(PROPERTY_ATTRIB_WRITEMASK));
    }
    if (m_parent) {
        readMask |= maskOf(m_parent->getAttrib(PROPERTY_ATTRIB_READMASK));
        writeMask |= maskOf(m_parent->getAttrib(PROPERTY_ATTRIB_WRITEMASK));
    }
    m_readMask = readMask;
    m_writeMask = writeMask;
}

uint32_t KuBasePropertyAttribsList::getReadMask()
{
    if (m_readMask == 0)
        updateMasks();
    return m_readMask;
}

uint32_t KuBasePropertyAttribsList::getWriteMask()
{
    if (m_readMask == 0)
        updateMasks();
    return m_writeMask;
}

uint32_t KuBasePropertyAttribsList::notifyAttribsChanged(uint32_t bits, uintptr_t arg)
{
    if (m_readMask == 0 || (bits & PROPERTY_ATTRIB_MASKS))
        updateMasks();
    // Bits the property can neither read nor write are dropped. The filtered bits are returned
    // even when no listener is set.
    bits &= m_readMask | m_writeMask;
    if (bits != 0 && m_listener)
        m_listener->onChildAttribsChanged(this, bits, arg);
    return bits;
}

KuVariant KuBasePropertyAttribsList::lookupAttrib(uint32_t attrib)
{
    if (m_readMask == 0)
        updateMasks();
    // READMASK is tested before WRITEMASK, so a word containing both returns the read mask.
    if (attrib & PROPERTY_ATTRIB_READMASK)
        return KuVariant(static_cast<int>(m_readMask));
    if (attrib & PROPERTY_ATTRIB_WRITEMASK)
        return KuVariant(static_cast<int>(m_writeMask));
    // Objects are asked in join order, so the first one built wins.
    for (size_t i = 0; i < m_attribs.size(); ++i) {
        KuVariant answer = m_attribs[i]->getAttrib(attrib);
        if (!answer.isEmpty())
            return answer;
    }
    if (m_parent)
        return m_parent->getAttrib(attrib);
    return KuVariant();
}

KuVariant KuBasePropertyAttribsList::getImpl(uint32_t attrib)
{
    KuVariant answer = lookupAttrib(attrib);
    if (!answer.isEmpty())
        return answer;
    // Only a request for exactly NAME falls back; any other unanswered attribute throws.
    if (attrib == PROPERTY_ATTRIB_NAME)
        return KuVariant("<unnamed>");
    throw KxPropertyError("KuBaseProperty::getImpl invalid or non-readable attribute specified", this);
}

bool KuBasePropertyAttribsList::offerAttrib(uint32_t attrib, const KuVariant& value, KuVariant& result)
{
    for (size_t i = 0; i < m_attribs.size(); ++i) {
        // Each object gets a fresh answer, so a declining object's partial fill never reaches
        // result.
        KuVariant answer;
        if (m_attribs[i]->setAttribImpl(attrib, value, answer)) {
            result = std::move(answer);
            return true;
        }
    }
    if (m_parent) {
        KuVariant answer;
        if (m_parent->setAttrib(attrib, value, answer)) {
            result = std::move(answer);
            return true;
        }
    }
    return false;
}

KuVariant KuBasePropertyAttribsList::setImpl(uint32_t attrib, const KuVariant& value)
{
    KuVariant result;
    if (offerAttrib(attrib, value, result))
        return result;
    // Reached when neither an attribute object nor the parent takes the write.
    throw KxPropertyError("KuBaseProperty::setImpl invalid or non-writeable attribute specified", this);
}
