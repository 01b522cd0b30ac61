/*
 * Presents a filtered view of another property interface, its source. m_visible holds the
 * ascending, duplicate-free ids of the source that pass admits(). recompute builds it in full, and
 * refreshRange patches one id range after setAllowed or clearRange change the allowed and denied
 * range sets. Lookups answer only for ids in m_visible: they forward to the source and rewrap the
 * reference with the filter as owner. The filter is a sink of the source's attribute-change and
 * set-change callbacks, so it re-emits changes of visible ids and rebuilds on set changes. Unless
 * FILTER_DONT_ATTACH is given, it also becomes the source's parent listener, and setSource always
 * detaches the old source before attaching the new one.
 */
#include "foundation/properties/kupropertyfilter.h"

#include "foundation/properties/kubaseproperty.h"
#include "foundation/log/kulogstream.h"
#include "foundation/properties/kupropertyattrib.h"
#include "foundation/properties/kxpropertyerror.h"

#include <algorithm>
#include <exception>
#include <iterator>

using namespace kuPropertyAttrib;

namespace {

// Ids from this one up are enum value ids (enum property id << 16 | index).
constexpr uint32_t kFirstEnumValueId = 0x10000;

// True when id lies in [first, first+count-1]; the range is cut at the end of the id space.
bool inRange(uint32_t id, uint32_t first, uint32_t count)
{
    // Widening to 64 bits avoids computing first+count, which could wrap. With first 0xFFFFFFF0
    // and count 0x20, id 0xFFFFFFFF is in range since 15 < 32, while id 5 fails the first test.
    return id >= first && uint64_t{id} - first < count;
}

} // namespace

KuPropertyFilter::KuPropertyFilter(const std::string&, KuPropertyInterface* source, uint32_t flags)
{
    // The filter listens to its own attribute list, so changes to that list reach
    // onChildAttribsChanged.
    setListener(this);
    // m_source is still null here, so recompute gets no previous source and only a set change is
    // announced.
    setSource(source, flags);
}

KuPropertyFilter::~KuPropertyFilter()
{
    try {
        if (m_source) {
            // Detaching first clears the source's parent listener while m_source still names it.
            // The recompute with no source then empties m_visible and announces the last set
            // change.
            detachSource();
            m_source = nullptr;
            recompute(nullptr);
        }
    } catch (const std::exception& error) {
        kuLogE << "KuPropertyFilter::~KuPropertyFilter ignored exception: " << error.what()
               << KuLogStream::endLine;
    } catch (...) {
        kuLogE << "KuPropertyFilter::~KuPropertyFilter ignored exception" << KuLogStream::endLine;
    }
}

// ---- binding ----

void KuPropertyFilter::detachSource()
{
    // Both sinks are cleared, so no callback from the old source arrives while rebinding.
    KuCallbackSink<KuPropertyAttribsChangedCallback>::disconnectAll();
    KuCallbackSink<KuPropertySetChangedCallback>::disconnectAll();
    // m_attach still holds the flag under which the source was attached, because setSource changes
    // it only after detaching. With FILTER_DONT_ATTACH, the source's parent is left alone.
    if (m_source && m_attach)
        m_source->setParentListener(nullptr);
}

void KuPropertyFilter::attachSource(KuPropertyInterface* source)
{
    // Stored even when null, so clearing the source leaves m_source null.
    m_source = source;
    if (!source)
        return;
    if (m_attach)
        source->setParentListener(this);
    // The casts pick which of the two callback sources and sinks is meant, since both the source
    // and the filter inherit two of each.
    static_cast<tAttribsChangedSource*>(source)->connect(
        static_cast<KuCallbackSink<KuPropertyAttribsChangedCallback>*>(this), 1);
    static_cast<tSetChangedSource*>(source)->connect(static_cast<KuCallbackSink<KuPropertySetChangedCallback>*>(this),
                                                     1);
}

void KuPropertyFilter::setSource(KuPropertyInterface* source, uint32_t flags)
{
    // The lists are emptied first, so the recompute below applies only the new flag rule.
    m_allowed = KuRangeSet();
    m_denied = KuRangeSet();
    detachSource();
    m_showUnlisted = !(flags & FILTER_HIDE_UNLISTED);
    m_showUnlistedEnumValues = !(flags & FILTER_HIDE_UNLISTED_ENUM_VALUES);
    m_attach = !(flags & FILTER_DONT_ATTACH);
    // detachSource leaves m_source untouched, so it still names the old source here.
    KuPropertyInterface* const previous = m_source;
    attachSource(source);
    // Rebinding the same source passes no previous source: there is nothing to compare, and only
    // the set change is announced.
    recompute(previous != source ? previous : nullptr);
}

void KuPropertyFilter::setSource(KuPropertyInterface* source)
{
    // For the same source the lists and flags are unchanged, so m_visible is still right and
    // nothing is announced.
    if (source == m_source)
        return;
    detachSource();
    KuPropertyInterface* const previous = m_source;
    attachSource(source);
    recompute(previous);
}

// ---- visibility ----

bool KuPropertyFilter::admits(uint32_t id) const
{
    // The allowed list wins: an id on it is shown even under FILTER_HIDE_UNLISTED. A denied id is
    // hidden, and an unlisted one follows the flags. With m_showUnlistedEnumValues false, unlisted
    // id 0x10003 is hidden while unlisted 0x0003 is shown.
    if (m_allowed.overlaps(id, 1))
        return true;
    return !m_denied.overlaps(id, 1) && m_showUnlisted && (id < kFirstEnumValueId || m_showUnlistedEnumValues);
}

bool KuPropertyFilter::isVisible(uint32_t id) const
{
    // This binary search relies on recompute and refreshRange keeping m_visible sorted.
    return std::binary_search(m_visible.begin(), m_visible.end(), id);
}

void KuPropertyFilter::recompute(KuPropertyInterface* previous)
{
    // The old set is kept for the comparison with a previous source below.
    const std::vector<uint32_t> before = std::move(m_visible);
    m_visible.clear();
    if (m_source) {
        // A source may list an id twice (a provider's own property shadowing a child's): each id
        // is shown once.
        const uint32_t count = m_source->getPropertyCount();
        for (uint32_t index = 0; index < count; ++index) {
            const uint32_t id = m_source->getPropertyId(index);
            if (admits(id))
                m_visible.push_back(id);
        }
        // Sorting also keeps isVisible's binary search and the set_intersection below valid. For
        // example, ids 7, 3, 7 become 3, 7.
        std::sort(m_visible.begin(), m_visible.end());
        m_visible.erase(std::unique(m_visible.begin(), m_visible.end()), m_visible.end());
    }
    // Announced before the attribute differences, so listeners already see the new set when those
    // arrive. It is announced with no source too, when the set has just been emptied.
    emitSetChanged();

    KuPropertyInterface* const source = m_source;
    if (!previous || !source)
        return;
    // Both sets are ascending; the ids shown before and after now name another property.
    std::vector<uint32_t> kept;
    std::set_intersection(before.begin(), before.end(), m_visible.begin(), m_visible.end(),
                          std::back_inserter(kept));
    for (uint32_t id : kept) {
        const KuConstPropertyReference old = previous->getPropertyReference(id);
        const KuConstPropertyReference now = source->getPropertyReference(id);
        if (!now.isValid())
            continue;
        // A previous source that no longer has the id cannot be compared: everything readable may
        // have changed.
        uint32_t bits = old.isValid() ? old.diffAttribs(now) : now.getReadMask();
        // When attached, the attributes the filter's own list answers are taken out of the
        // difference.
        if (m_attach)
            bits &= ~getReadMask();
        emitAttribsChanged(id, bits, 0);
    }
}

void KuPropertyFilter::refreshRange(uint32_t first, uint32_t count)
{
    if (count == 0)
        return;
    const std::vector<uint32_t> before = m_visible;
    // Only the ids the source has can be shown: walking the source, not the range, keeps a range
    // over the whole id space cheap.
    const auto begin = std::lower_bound(m_visible.begin(), m_visible.end(), first);
    // The ids in the range form one run in the sorted vector, starting at lower_bound(first); this
    // loop finds its end. For example, with visible {3,5,6,9}, first 4 and count 3, the run 5,6 is
    // erased, leaving {3,9}.
    auto end = begin;
    while (end != m_visible.end() && inRange(*end, first, count))
        ++end;
    m_visible.erase(begin, end);
    if (m_source) {
        const uint32_t sourceCount = m_source->getPropertyCount();
        for (uint32_t index = 0; index < sourceCount; ++index) {
            const uint32_t id = m_source->getPropertyId(index);
            // Source ids outside the range keep their earlier verdict; ids inside it are judged
            // again under the updated lists.
            if (!inRange(id, first, count) || !admits(id))
                continue;
            // The sorted insert keeps m_visible ascending, and an id the source lists twice is
            // inserted once.
            const auto at = std::lower_bound(m_visible.begin(), m_visible.end(), id);
            if (at == m_visible.end() || *at != id)
                m_visible.insert(at, id);
        }
    }
    // Compared with the copy, so a call that changes no verdict, such as denying an id the source
    // lacks, announces nothing.
    if (m_visible != before)
        emitSetChanged();
}

void KuPropertyFilter::setAllowed(uint32_t first, bool allow, uint32_t count)
{
    if (count == 0)
        return;
    // Putting a range on one list takes it off the other, so through this method an id never sits
    // on both.
    if (allow) {
        m_allowed.add(first, count);
        m_denied.remove(first, count);
    } else {
        m_allowed.remove(first, count);
        m_denied.add(first, count);
    }
    refreshRange(first, count);
}

void KuPropertyFilter::clearRange(uint32_t first, uint32_t count)
{
    if (count == 0)
        return;
    // With the range gone from both lists, those ids fall back to the FILTER_HIDE_UNLISTED flags.
    m_allowed.remove(first, count);
    m_denied.remove(first, count);
    refreshRange(first, count);
}

// ---- KuPropertyInterface ----

uint32_t KuPropertyFilter::getPropertyCount()
{
    return m_source ? static_cast<uint32_t>(m_visible.size()) : 0;
}

uint32_t KuPropertyFilter::getPropertyId(uint32_t index)
{
    // The index is checked against m_visible, not against the source's count.
    if (!m_source || index >= m_visible.size())
        throw KxPropertyError("KuPropertyFilter::getPropertyId index too large");
    return m_visible[index];
}

KuPropertyReference KuPropertyFilter::getPropertyReference(const std::string& name)
{
    if (m_source) {
        // The source resolves the name, and visibility is then checked on the id it found, so a
        // hidden property cannot be reached by name either.
        const KuPropertyReference found = m_source->getPropertyReference(name);
        if (found.isValid()) {
            const uint32_t id = static_cast<uint32_t>(found.getId());
            if (isVisible(id))
                return KuPropertyReference(this, found.getProperty(), nullptr, KuVariant(static_cast<unsigned long>(id)));
        }
    }
    return KuPropertyReference(this, nullptr, nullptr, KuVariant(name));
}

KuPropertyReference KuPropertyFilter::getPropertyReference(uint32_t id)
{
    const KuVariant key(static_cast<unsigned long>(id));
    // A hidden id is never looked up in the source.
    if (m_source && isVisible(id)) {
        const KuPropertyReference found = m_source->getPropertyReference(id);
        return KuPropertyReference(this, found.getProperty(), nullptr, key);
    }
    return KuPropertyReference(this, nullptr, nullptr, key);
}

void KuPropertyFilter::setParentListener(KuPropertyParentInterface* parent)
{
    // Only the filter's own attribute list gets this parent; the source keeps the filter as its
    // parent listener.
    setParent(parent);
}

uint32_t KuPropertyFilter::notifyAttribsChanged(uint32_t bits, uintptr_t arg)
{
    // The attribute list does the announcing; this binds the interface's pure virtual to it.
    return KuBasePropertyAttribsList::notifyAttribsChanged(bits, arg);
}

bool KuPropertyFilter::setAttrib(uint32_t attrib, const KuVariant& value, KuVariant& result)
{
    // Attribute writes and reads from the attached source arrive here and are answered by the
    // filter's own list.
    return offerAttrib(attrib, value, result);
}

KuVariant KuPropertyFilter::getAttrib(uint32_t attrib)
{
    return lookupAttrib(attrib);
}

// ---- attribute changes and the source's notifications ----

void KuPropertyFilter::onChildAttribsChanged(KuBasePropertyAttribsList*, uint32_t bits, uintptr_t arg)
{
    // Only the filter's own list reports here. Attached, the source inherits these attributes:
    // it and its tree announce the change as their own, and it comes back through the sink.
    if (m_source && m_attach)
        m_source->notifyAttribsChanged(bits, arg);
}

KuEmpty KuPropertyFilter::onCallback(const KuPropertyAttribsChangedCallback& record)
{
    // Changes of hidden ids, and any from a sender other than the current source, are dropped.
    if (m_source && record.sender == m_source && isVisible(record.id))
        emitAttribsChanged(record.id, record.bits, record.arg);
    return KuEmpty();
}

KuEmpty KuPropertyFilter::onCallback(const KuPropertySetChangedCallback& record)
{
    // No previous source is passed, so the set is rebuilt and announced but no attribute
    // differences are computed.
    if (m_source && record.sender == m_source)
        recompute(nullptr);
    return KuEmpty();
}

void KuPropertyFilter::onSourceDetached(KuCallbackSource<KuPropertySetChangedCallback>* source)
{
    // Compared as source pointers: the source is half destroyed and must not be called.
    if (!m_source || static_cast<tSetChangedSource*>(m_source) != source)
        return;
    // m_source is cleared first, so recompute never calls the source being destroyed. detachSource
    // is not used because it would call setParentListener on that source.
    m_source = nullptr;
    // The source itself is undoing the set-change connection; only the attribute-change sink is
    // cleared here.
    KuCallbackSink<KuPropertyAttribsChangedCallback>::disconnectAll();
    // An empty set would stay empty, so the set change is announced only when ids were visible.
    if (!m_visible.empty())
        recompute(nullptr);
}
