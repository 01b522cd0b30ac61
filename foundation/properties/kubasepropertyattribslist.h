#pragma once
// The list that joins the attribute objects of one property (or of one provider): it keeps the read
// and write masks, announces attribute changes to a listener, knows the parent, and implements the
// attribute read and write of the property.
//
// A property is one object made of several attribute objects that share this list as a virtual
// base; they join it in construction order. Reads and writes go to the first object that answers,
// then to the parent (the attribute side of the provider), so attributes of a provider's own list
// are inherited by all its properties.

#include "foundation/properties/kupropertyattrib.h"
#include "foundation/properties/kupropertyparentinterface.h"
#include "foundation/variants/kuvariant.h"

#include <cstdint>
#include <vector>

class KuBasePropertyAttrib;

class KuBasePropertyAttribsList
{
public:
    KuBasePropertyAttribsList() = default;
    KuBasePropertyAttribsList(const KuBasePropertyAttribsList&) = delete;
    KuBasePropertyAttribsList& operator=(const KuBasePropertyAttribsList&) = delete;
    // Tells every object still attached (extra attribute objects) that the list is going away.
    // Announces nothing: the listener is dropped first.
    virtual ~KuBasePropertyAttribsList();

    // Attaches an object. A separate object (one with a list of its own) is asked for its masks,
    // told through onAttachedToList and its READMASK answer is announced; an object of this same
    // property (joining while the property is built) only makes the masks uncomputed.
    void addAttrib(KuBasePropertyAttrib* object);
    // Removes every occurrence of the object, recomputes the masks, tells a separate object through
    // onAttachedToList (list, false) and announces `bits` when they are non-zero.
    void removeAttrib(KuBasePropertyAttrib* object, uint32_t bits);
    // Re-parents the list; recomputes the masks and announces the mask bits that the old and the new
    // parent contribute.
    void setParent(KuPropertyParentInterface* parent);
    KuPropertyParentInterface* getParent() const { return m_parent; }
    KuPropertyCallbacksSourceInterface* getListener() const { return m_listener; }

    // Read mask 0x60, write mask 0, then the OR of every object's and the parent's answers.
    void updateMasks();
    // Keeps the bits that are readable or writable and passes them with `arg` to the listener.
    // Returns the bits announced (also when there is no listener).
    uint32_t notifyAttribsChanged(uint32_t bits, uintptr_t arg);

    // The attribute's value from the first object that answers, then from the parent. READMASK and
    // WRITEMASK give the masks as int. An unanswered NAME gives "<unnamed>"; any other unanswered
    // attribute throws KxPropertyError "KuBaseProperty::getImpl invalid or non-readable attribute
    // specified (<name>)". The masks are not consulted.
    KuVariant getImpl(uint32_t attrib);
    // Offers the write to the objects in order, then to the parent; the first taker's result is
    // returned. Nobody takes it: KxPropertyError "KuBaseProperty::setImpl invalid or non-writeable
    // attribute specified (<name>)".
    KuVariant setImpl(uint32_t attrib, const KuVariant& value);

    // getImpl without the NAME replacement and without the error: empty when nobody answers. This
    // is what the list answers as a parent.
    KuVariant lookupAttrib(uint32_t attrib);
    // setImpl without the error: false when nobody takes the write. This is what the list answers
    // as a parent.
    bool offerAttrib(uint32_t attrib, const KuVariant& value, KuVariant& result);

    // The masks, computed first when they are not.
    uint32_t getReadMask();
    uint32_t getWriteMask();

protected:
    void setListener(KuPropertyCallbacksSourceInterface* listener) { m_listener = listener; }

private:
    friend class KuBasePropertyAttrib;

    // An object of this property joins or leaves (construction and destruction of the attribute
    // objects); no object is asked anything, the masks just become uncomputed.
    void joinOwnAttrib(KuBasePropertyAttrib* object);
    void leaveOwnAttrib(KuBasePropertyAttrib* object);
    bool isSeparate(KuBasePropertyAttrib* object);

    KuPropertyCallbacksSourceInterface* m_listener = nullptr;
    KuPropertyParentInterface* m_parent = nullptr;
    // Not owned; in the order they joined. Walked by index, so that an object attached while the
    // list is being asked does not disturb the walk.
    std::vector<KuBasePropertyAttrib*> m_attribs;
    // 0 means "not computed yet".
    uint32_t m_readMask = kuPropertyAttrib::PROPERTY_ATTRIB_MASKS;
    uint32_t m_writeMask = 0;
};
