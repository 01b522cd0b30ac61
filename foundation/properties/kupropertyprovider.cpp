/*
 * A provider holds its own properties in m_byId, a vector of id and property pairs kept sorted by
 * id, plus m_byName from name to property. It chains child property interfaces in m_children. In
 * index order, own ids come first, then each child's in order of addition. Lookups by id or name
 * try own properties before the children, so an own property shadows a child's with the same id.
 * Adding or removing properties and children announces set changes, and children's callbacks are
 * forwarded. Attribute changes of the property lists arrive in onChildAttribsChanged and go out as
 * attribute-change callbacks. The destructor relies on setParentProvider(nullptr) calling back
 * into removeProperty.
 */
#include "foundation/properties/kupropertyprovider.h"

#include "foundation/properties/kubaseproperty.h"
#include "foundation/log/kulogstream.h"
#include "foundation/properties/kxpropertyerror.h"

#include <exception>

#include <algorithm>
#include <cctype>

using namespace kuPropertyAttrib;

namespace {

// The attributes of an enum property announced when one of its value ids changes.
constexpr uint32_t kEnumValueAttribs =
    PROPERTY_ATTRIB_VALUE | PROPERTY_ATTRIB_DEFAULT | PROPERTY_ATTRIB_MIN | PROPERTY_ATTRIB_MAX;

bool isEnumValueId(uint32_t id)
{
    // An enum value id carries its enum's id in the upper 16 bits, so 0x50003 belongs to 5.
    return id > 0xFFFF;
}

std::string nameOf(KuBaseProperty* property)
{
    // Reads the name attribute straight from the property.
    return property->getImpl(PROPERTY_ATTRIB_NAME).get<std::string>();
}

} // namespace

KuPropertyProvider::KuPropertyProvider() : KuPropertyProvider(true)
{
}

KuPropertyProvider::KuPropertyProvider(bool hearOwnAttribs)
{
    // With false, changes of the provider's own attribute list do not reach onChildAttribsChanged.
    if (hearOwnAttribs)
        setListener(this);
}

KuPropertyProvider::~KuPropertyProvider()
{
    try {
        // Every removal below is a set change; blocked, they reach the sinks as one.
        tSetChangedSource::block();
        // Disconnected first, so set changes raised by children during teardown are not forwarded.
        KuCallbackSink<KuPropertySetChangedCallback>::disconnectAll();
        // Moved out and cleared before detaching, so isChild no longer finds them and their
        // callbacks are ignored.
        const std::vector<KuPropertyInterface*> children = std::move(m_children);
        m_children.clear();
        for (KuPropertyInterface* child : children)
            child->setParentListener(nullptr);
        if (!children.empty())
            emitSetChanged();
        // Each round expects setParentProvider(nullptr) to remove the front entry through
        // removeProperty. The size test catches a property that does not, and the forced eraseOwn
        // makes sure the loop ends.
        while (!m_byId.empty()) {
            const size_t before = m_byId.size();
            KuBaseProperty* property = m_byId.front().second;
            property->setParentProvider(nullptr);
            if (m_byId.size() == before) {
                // The property does not name this provider as its parent: forget it directly.
                kuLogW << "KuPropertyProvider::~KuPropertyProvider inconsistent property map!"
                       << KuLogStream::endLine;
                eraseOwn(m_byId.front().first);
            }
            emitSetChanged();
        }
        tSetChangedSource::unblock();
    } catch (const std::exception& error) {
        kuLogE << "KuPropertyProvider::~KuPropertyProvider ignored exception: " << error.what()
               << KuLogStream::endLine;
    } catch (...) {
        kuLogE << "KuPropertyProvider::~KuPropertyProvider ignored exception" << KuLogStream::endLine;
    }
}

// ---- lookups ----

KuBaseProperty* KuPropertyProvider::findOwn(uint32_t id) const
{
    // This binary search relies on addProperty inserting at the sorted position.
    const auto it = std::lower_bound(m_byId.begin(), m_byId.end(), id,
                                     [](const tEntry& entry, uint32_t key) { return entry.first < key; });
    return it != m_byId.end() && it->first == id ? it->second : nullptr;
}

KuBaseProperty* KuPropertyProvider::eraseOwn(uint32_t id)
{
    const auto it = std::lower_bound(m_byId.begin(), m_byId.end(), id,
                                     [](const tEntry& entry, uint32_t key) { return entry.first < key; });
    if (it == m_byId.end() || it->first != id)
        return nullptr;
    KuBaseProperty* const property = it->second;
    m_byId.erase(it);
    // A linear scan; only the first name entry naming this property is removed.
    for (auto name = m_byName.begin(); name != m_byName.end(); ++name) {
        if (name->second == property) {
            m_byName.erase(name);
            break;
        }
    }
    return property;
}

bool KuPropertyProvider::isChild(const KuPropertyInterface* child) const
{
    return std::find(m_children.begin(), m_children.end(), child) != m_children.end();
}

uint32_t KuPropertyProvider::getPropertyCount()
{
    uint32_t count = static_cast<uint32_t>(m_byId.size());
    // An id that is both own and in a child, or in two children, is counted once per place.
    for (size_t i = 0; i < m_children.size(); ++i)
        count += m_children[i]->getPropertyCount();
    return count;
}

uint32_t KuPropertyProvider::getPropertyId(uint32_t index)
{
    // For example, with 3 own properties, child A with 2 and child B with 4: index 4 gives A's
    // index 1, index 5 gives B's index 0, and index 9 throws.
    if (index < m_byId.size())
        return m_byId[index].first;
    index -= static_cast<uint32_t>(m_byId.size());
    for (size_t i = 0; i < m_children.size(); ++i) {
        const uint32_t count = m_children[i]->getPropertyCount();
        if (index < count)
            return m_children[i]->getPropertyId(index);
        index -= count;
    }
    throw KxPropertyError("KuPropertyProvider::getPropertyId index too large");
}

KuPropertyReference KuPropertyProvider::getPropertyReference(const std::string& name)
{
    std::string upper = name;
    // The query is uppercased only for the own-name lookup; children get the original text.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto own = m_byName.find(upper);
    if (own != m_byName.end())
        return KuPropertyReference(this, own->second, nullptr, KuVariant());
    for (size_t i = 0; i < m_children.size(); ++i) {
        const KuPropertyReference found = m_children[i]->getPropertyReference(name);
        if (found.isValid())
            return KuPropertyReference(this, found.getProperty(), nullptr, KuVariant());
    }
    return KuPropertyReference(this, nullptr, nullptr, KuVariant(name));
}

KuPropertyReference KuPropertyProvider::getPropertyReference(uint32_t id)
{
    const KuVariant key(static_cast<unsigned long>(id));
    if (KuBaseProperty* own = findOwn(id))
        return KuPropertyReference(this, own, nullptr, key);
    for (size_t i = 0; i < m_children.size(); ++i) {
        const KuPropertyReference found = m_children[i]->getPropertyReference(id);
        if (found.isValid())
            return KuPropertyReference(this, found.getProperty(), nullptr, key);
    }
    return KuPropertyReference(this, nullptr, nullptr, key);
}

// ---- attribute side ----

void KuPropertyProvider::setParentListener(KuPropertyParentInterface* parent)
{
    setParent(parent);
}

uint32_t KuPropertyProvider::notifyAttribsChanged(uint32_t bits, uintptr_t arg)
{
    return KuBasePropertyAttribsList::notifyAttribsChanged(bits, arg);
}

bool KuPropertyProvider::setAttrib(uint32_t attrib, const KuVariant& value, KuVariant& result)
{
    return offerAttrib(attrib, value, result);
}

KuVariant KuPropertyProvider::getAttrib(uint32_t attrib)
{
    return lookupAttrib(attrib);
}

// Hooks that do nothing here.
void KuPropertyProvider::onPropertySet(uint32_t, const KuVariant&, bool, KuVariant*)
{
}

void KuPropertyProvider::onPropertyGet(uint32_t)
{
}

void KuPropertyProvider::announceEnumValueChange(uint32_t id)
{
    // Announced only when the enum property itself is reachable from here, either own or in a
    // child.
    if (isEnumValueId(id) && hasProperty(id >> 16))
        emitAttribsChanged(id >> 16, kEnumValueAttribs, 0);
}

// ---- the property set ----

void KuPropertyProvider::addProperty(KuBaseProperty* property)
{
    if (!property)
        return;
    const uint32_t id = static_cast<uint32_t>(property->getId());
    // A second property with an id already held is ignored, and the first one stays.
    if (findOwn(id))
        return;
    // A child's property with this id is about to be shadowed.
    const KuPropertyReference shadowed = getPropertyReference(id);

    // shadowed was looked up before this insert, so it still names the child's property; the
    // insert position keeps m_byId sorted.
    const auto at = std::lower_bound(m_byId.begin(), m_byId.end(), id,
                                     [](const tEntry& entry, uint32_t key) { return entry.first < key; });
    m_byId.insert(at, tEntry(id, property));
    // A name shared with an existing own property now maps to the new one.
    m_byName[nameOf(property)] = property;

    property->setParentProvider(this);
    emitSetChanged();
    announceEnumValueChange(id);

    // The attributes in which the new property differs from the one it hides, less those the
    // provider's own list answers, are announced through the new property's notifyAttribsChanged.
    if (shadowed.isValid()) {
        const uint32_t differing = shadowed.diffAttribs(KuConstPropertyReference(this, property, nullptr, KuVariant())) &
                                   ~getReadMask();
        property->notifyAttribsChanged(differing, 0);
    }
}

void KuPropertyProvider::removeProperty(KuBaseProperty* property)
{
    if (!property)
        return;
    const uint32_t id = static_cast<uint32_t>(property->getId());
    // Does nothing for a property that is not the own entry of its id, such as a different
    // property with the same id.
    if (findOwn(id) != property)
        return;
    // The parent is read before erasing, since detaching changes it.
    KuPropertyProvider* const parent = property->getParentProvider();
    // Erased first: detaching the property calls back into this function, which then finds
    // nothing more to do.
    eraseOwn(id);
    // Only a property whose parent is this provider is detached. Its detach calls back here, where
    // findOwn no longer matches.
    if (parent == this)
        property->setParentProvider(nullptr);
    // A property with no parent provider is erased without any announcement.
    if (!parent)
        return;
    emitSetChanged();
    announceEnumValueChange(id);
    // Removing an own property can uncover a child's property with the same id. The attributes in
    // which the two differ, less the provider's read mask, are announced for that id.
    const KuPropertyReference visible = getPropertyReference(id);
    if (visible.isValid()) {
        const uint32_t differing =
            KuConstPropertyReference(property).diffAttribs(visible) & ~getReadMask();
        if (differing != 0)
            emitAttribsChanged(id, differing, 0);
    }
}

void KuPropertyProvider::unlinkProperty(uint32_t id, const char*)
{
    // The name entry goes with the property that holds the id (a shared name may name another).
    eraseOwn(id);
    emitSetChanged();
}

// ---- children ----

void KuPropertyProvider::addChildProvider(KuPropertyInterface* child)
{
    // Null children and children already chained are ignored.
    if (!child || isChild(child))
        return;
    // Appended, so the child's ids are indexed after all earlier ones.
    m_children.push_back(child);
    // The child's own attribute list now inherits from this provider.
    child->setParentListener(this);
    static_cast<tAttribsChangedSource*>(child)->connect(
        static_cast<KuCallbackSink<KuPropertyAttribsChangedCallback>*>(this), 1);
    static_cast<tSetChangedSource*>(child)->connect(static_cast<KuCallbackSink<KuPropertySetChangedCallback>*>(this),
                                                    1);
    emitSetChanged();
}

void KuPropertyProvider::removeChildProvider(KuPropertyInterface* child)
{
    const auto it = std::find(m_children.begin(), m_children.end(), child);
    if (it == m_children.end())
        return;
    // The sinks are unregistered before the parent listener is cleared, so callbacks the child
    // raises while being detached are not forwarded.
    static_cast<tAttribsChangedSource*>(child)->unregisterSink(
        static_cast<KuCallbackSink<KuPropertyAttribsChangedCallback>*>(this));
    static_cast<tSetChangedSource*>(child)->unregisterSink(
        static_cast<KuCallbackSink<KuPropertySetChangedCallback>*>(this));
    child->setParentListener(nullptr);
    m_children.erase(std::find(m_children.begin(), m_children.end(), child));
    emitSetChanged();
}

KuEmpty KuPropertyProvider::onCallback(const KuPropertyAttribsChangedCallback& record)
{
    // Only callbacks from a current child are forwarded, with id, bits and arg unchanged.
    if (isChild(record.sender))
        emitAttribsChanged(record.id, record.bits, record.arg);
    return KuEmpty();
}

KuEmpty KuPropertyProvider::onCallback(const KuPropertySetChangedCallback& record)
{
    if (isChild(record.sender))
        emitSetChanged();
    return KuEmpty();
}

void KuPropertyProvider::onSourceDetached(KuCallbackSource<KuPropertySetChangedCallback>* source)
{
    // Compared as source pointers: the child is half destroyed, it must not be cast down to.
    for (auto it = m_children.begin(); it != m_children.end(); ++it) {
        // On a match the child leaves the chain without any call on it.
        if (static_cast<tSetChangedSource*>(*it) == source) {
            m_children.erase(it);
            emitSetChanged();
            return;
        }
    }
}

// ---- attribute changes ----

void KuPropertyProvider::onChildAttribsChanged(KuBasePropertyAttribsList* list, uint32_t bits, uintptr_t arg)
{
    // An empty change is dropped.
    if (bits == 0)
        return;
    if (list != static_cast<KuBasePropertyAttribsList*>(this)) {
        // A property's list reports its id through its ID attribute.
        const uint32_t id = static_cast<uint32_t>(list->getImpl(PROPERTY_ATTRIB_ID).get<unsigned long>());
        emitAttribsChanged(id, bits, arg);
        // A changed value or description of an enum value id also announces its enum property with
        // kEnumValueAttribs.
        if (bits & (PROPERTY_ATTRIB_VALUE | PROPERTY_ATTRIB_DESCRIPTION))
            announceEnumValueChange(id);
        return;
    }
    // An attribute that every property inherits changed: each property and child reports it in the
    // ordinary way. Walked by id, so that properties removed meanwhile are skipped.
    std::vector<uint32_t> ids;
    ids.reserve(m_byId.size());
    for (const tEntry& entry : m_byId)
        ids.push_back(entry.first);
    for (uint32_t id : ids) {
        // findOwn is run again, so an id whose property was removed while notifying is skipped.
        if (KuBaseProperty* property = findOwn(id))
            property->notifyAttribsChanged(bits, arg);
    }
    // The walk uses a copy of the children, and isChild checks again, so a child removed during
    // the walk is not notified.
    const std::vector<KuPropertyInterface*> children = m_children;
    for (KuPropertyInterface* child : children) {
        if (isChild(child))
            child->notifyAttribsChanged(bits, arg);
    }
}
