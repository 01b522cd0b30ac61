#pragma once
// An attribute object: a source that answers some attributes of a property and accepts writes to
// some. All attribute objects of one property share one KuBasePropertyAttribsList (a virtual base);
// constructing an object appends it to that list, destroying it removes it.

#include "foundation/properties/kubasepropertyattribslist.h"

class KuBasePropertyAttrib : public virtual KuBasePropertyAttribsList
{
public:
    // Takes the write when the attribute is this object's own: returns true (the result may be
    // filled); false leaves the write to the next object.
    virtual bool setAttribImpl(uint32_t attrib, const KuVariant& value, KuVariant& result);
    // The value when this object answers the attribute, else the empty variant. Default: int 0 for a
    // word containing READMASK or WRITEMASK, else empty.
    virtual KuVariant getAttrib(uint32_t attrib);
    // The object joined another list (true) or that list is going away / let it go (false).
    virtual void onAttachedToList(KuBasePropertyAttribsList* list, bool joined);

    ~KuBasePropertyAttrib() override;

protected:
    KuBasePropertyAttrib();
    // A copy joins the list of the object it belongs to, as a new object does.
    KuBasePropertyAttrib(const KuBasePropertyAttrib& other);
    // Membership stays as it is.
    KuBasePropertyAttrib& operator=(const KuBasePropertyAttrib&) { return *this; }
};
