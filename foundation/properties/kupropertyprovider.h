#pragma once
// The concrete property container: own properties by id (ascending) and by name, plus child
// providers (or filters) whose properties appear after the own ones, so that a device shows one
// flat set. Attribute changes of properties travel up the provider tree, each provider re-emitting
// them as its own; owners derive and override onPropertySet / onPropertyGet to drive hardware or
// refresh values.
//
// The provider owns neither its properties nor its children; properties unlink themselves when they
// die, children are forgotten when they die. Not copyable. Lookups never throw.

#include "foundation/properties/kubasepropertyattribslist.h"
#include "foundation/core/kucallback.h"
#include "foundation/properties/kupropertycallbacks.h"
#include "foundation/properties/kupropertyinterface.h"
#include "foundation/properties/kupropertyparentinterface.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class KuBaseProperty;

class KuPropertyProvider : public KuPropertyInterface,
                           public KuBasePropertyAttribsList,
                           public KuPropertyParentInterface,
                           public KuPropertyCallbacksSourceInterface,
                           public KuCallbackSink<KuPropertyAttribsChangedCallback>,
                           public KuCallbackSink<KuPropertySetChangedCallback>
{
public:
    // The provider's own attribute list reports its changes to the provider, which passes them down
    // to every property and child.
    KuPropertyProvider();
    // hearOwnAttribs false: the same empty provider, but changes of its own attribute list are not
    // passed down (the image converter's form).
    explicit KuPropertyProvider(bool hearOwnAttribs);
    KuPropertyProvider(const KuPropertyProvider&) = delete;
    KuPropertyProvider& operator=(const KuPropertyProvider&) = delete;
    // Detaches children and properties (deleting none) with one set-change notification.
    ~KuPropertyProvider() override;

    // ---- KuPropertyInterface ----
    // Own properties plus every child's count, asked anew.
    uint32_t getPropertyCount() override;
    // Own ids ascending, then each child's numbering in child order; beyond the total:
    // KxPropertyError "KuPropertyProvider::getPropertyId index too large".
    uint32_t getPropertyId(uint32_t index) override;
    // Own name map first (the name upper-cased; registry names are upper case, so the lookup is
    // case-insensitive towards them, and "PROPID_..." is not found), then the children with the name
    // unchanged. Found: {this, property, no lock, its id}; else {this, null, no lock, the name}.
    KuPropertyReference getPropertyReference(const std::string& name) override;
    // Own map first, then the children in order. Found: {this, property, no lock, id} (also for a
    // child's property); else {this, null, no lock, id}.
    KuPropertyReference getPropertyReference(uint32_t id) override;
    void setParentListener(KuPropertyParentInterface* parent) override;
    uint32_t notifyAttribsChanged(uint32_t bits, uintptr_t arg) override;

    // ---- hooks of the owner ----
    // After a write of a property's value (previous value, whether it changed, the write's result,
    // which the owner may fill with deferred transfers). Empty here.
    virtual void onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result);
    // Before a property's value is read. Empty here.
    virtual void onPropertyGet(uint32_t id);

    // ---- the property set ----
    // Adds a property (an id already present is ignored) and becomes its parent provider, taking it
    // from a provider it belonged to. Announces the set change, the enum property's value
    // attributes when an enum value id joins, and the attributes in which the property differs from
    // a child's property it now shadows.
    void addProperty(KuBaseProperty* property);
    // Removes a property of this provider (detaching it when this provider is its parent).
    void removeProperty(KuBaseProperty* property);
    // Used by a dying property: forgets the id and the name, announces the set change.
    void unlinkProperty(uint32_t id, const char* name);
    // Appends a child once; it gets this provider as parent listener and is listened to.
    void addChildProvider(KuPropertyInterface* child);
    void removeChildProvider(KuPropertyInterface* child);
    const std::vector<KuPropertyInterface*>& getChildProviders() const { return m_children; }

    // ---- KuPropertyParentInterface: answered by the provider's own attribute list ----
    bool setAttrib(uint32_t attrib, const KuVariant& value, KuVariant& result) override;
    KuVariant getAttrib(uint32_t attrib) override;

    // ---- KuPropertyCallbacksSourceInterface ----
    void onChildAttribsChanged(KuBasePropertyAttribsList* list, uint32_t bits, uintptr_t arg) override;

    // ---- sinks of the children's sources ----
    KuEmpty onCallback(const KuPropertyAttribsChangedCallback& record) override;
    KuEmpty onCallback(const KuPropertySetChangedCallback& record) override;
    using KuCallbackSink<KuPropertyAttribsChangedCallback>::onSourceDetached;
    // A child is being destroyed: it is forgotten and the set change announced.
    void onSourceDetached(KuCallbackSource<KuPropertySetChangedCallback>* source) override;

private:
    using tEntry = std::pair<uint32_t, KuBaseProperty*>;

    // The own property with this id, or null.
    KuBaseProperty* findOwn(uint32_t id) const;
    // Erases the id (and the name when it maps to the same property); the property that was there.
    KuBaseProperty* eraseOwn(uint32_t id);
    bool isChild(const KuPropertyInterface* child) const;
    // id > 0xFFFF whose enum property is reachable: {id >> 16, VALUE|DEFAULT|MIN|MAX, 0}.
    void announceEnumValueChange(uint32_t id);

    // Own properties, ascending by id: binary search by id, direct access by index.
    std::vector<tEntry> m_byId;
    // Own properties by their NAME, compared case-sensitively.
    std::map<std::string, KuBaseProperty*> m_byName;
    std::vector<KuPropertyInterface*> m_children;
};
