#pragma once
// A property interface that shows a chosen subset of another interface, its source: the ids that
// the allowed list names, plus, by the default rule, the ids that the denied list does not name.
// The filter follows its source: it re-announces the source's attribute changes for visible ids,
// recomputes its visible set when the source's set changes and forgets a source that is destroyed.
// Unless told not to, it makes itself the source's parent listener, so that the source inherits the
// attributes of the filter's own attribute list.
//
// The filter owns nothing; GUI thread only, like the providers. Lookups never throw.

#include "foundation/properties/kubasepropertyattribslist.h"
#include "foundation/core/kucallback.h"
#include "foundation/properties/kupropertycallbacks.h"
#include "foundation/properties/kupropertyinterface.h"
#include "foundation/properties/kupropertyparentinterface.h"
#include "foundation/memory/kurangeset.h"

#include <cstdint>
#include <string>
#include <vector>

class KuPropertyFilter : public KuPropertyInterface,
                         public KuBasePropertyAttribsList,
                         public KuPropertyParentInterface,
                         public KuPropertyCallbacksSourceInterface,
                         public KuCallbackSink<KuPropertyAttribsChangedCallback>,
                         public KuCallbackSink<KuPropertySetChangedCallback>
{
public:
    // Bits of the flags argument.
    enum eFlags : uint32_t
    {
        FILTER_HIDE_UNLISTED = 0x1,            // ids named by neither list are hidden
        FILTER_HIDE_UNLISTED_ENUM_VALUES = 0x2, // unlisted ids of 0x10000 and more are hidden
        FILTER_DONT_ATTACH = 0x4               // the filter is not the source's parent listener
    };

    // The name is not used (owners pass their member's name or an empty text).
    KuPropertyFilter(const std::string& name, KuPropertyInterface* source, uint32_t flags);
    KuPropertyFilter(const KuPropertyFilter&) = delete;
    KuPropertyFilter& operator=(const KuPropertyFilter&) = delete;
    // Lets go of the source (detaching as its parent listener) and announces one set change.
    ~KuPropertyFilter() override;

    // Binds a source (or none) with new flags; both lists are emptied. Announces a set change and,
    // when the source was replaced, for every id visible before and after, the attributes in which
    // the two sources' properties differ.
    void setSource(KuPropertyInterface* source, uint32_t flags);
    // Binds a source keeping the lists and flags; nothing happens when it is the current one.
    void setSource(KuPropertyInterface* source);
    KuPropertyInterface* getSource() const { return m_source; }

    // Puts the ids first to first+count-1 on the allowed list (shown whenever the source has them)
    // or on the denied list (hidden unless allowed). A set change is announced when the visible
    // set changed.
    void setAllowed(uint32_t first, bool allow, uint32_t count);
    // Takes the ids off both lists, so that the default rule applies to them again.
    void clearRange(uint32_t first, uint32_t count);

    // ---- KuPropertyInterface ----
    // Number of visible ids; 0 without a source.
    uint32_t getPropertyCount() override;
    // Visible ids ascending; beyond the count (or without a source): KxPropertyError
    // "KuPropertyFilter::getPropertyId index too large".
    uint32_t getPropertyId(uint32_t index) override;
    // A visible property: {this, the source's property, no lock, its id}; else {this, null, no
    // lock, the name}.
    KuPropertyReference getPropertyReference(const std::string& name) override;
    // A visible id: {this, the source's property, no lock, id}; else {this, null, no lock, id}.
    KuPropertyReference getPropertyReference(uint32_t id) override;
    // Parent of the filter's own attribute list.
    void setParentListener(KuPropertyParentInterface* parent) override;
    uint32_t notifyAttribsChanged(uint32_t bits, uintptr_t arg) override;

    // ---- KuPropertyParentInterface: answered by the filter's own attribute list ----
    bool setAttrib(uint32_t attrib, const KuVariant& value, KuVariant& result) override;
    KuVariant getAttrib(uint32_t attrib) override;

    // ---- KuPropertyCallbacksSourceInterface: changes of the filter's own attribute list ----
    void onChildAttribsChanged(KuBasePropertyAttribsList* list, uint32_t bits, uintptr_t arg) override;

    // ---- sinks of the source ----
    KuEmpty onCallback(const KuPropertyAttribsChangedCallback& record) override;
    KuEmpty onCallback(const KuPropertySetChangedCallback& record) override;
    using KuCallbackSink<KuPropertyAttribsChangedCallback>::onSourceDetached;
    // The source is being destroyed: it is forgotten.
    void onSourceDetached(KuCallbackSource<KuPropertySetChangedCallback>* source) override;

private:
    // The visibility rule for an id of the source.
    bool admits(uint32_t id) const;
    bool isVisible(uint32_t id) const;
    // Rebuilds the visible set from the source and announces the set change; with a previous
    // source, also the attribute differences of the ids visible before and after.
    void recompute(KuPropertyInterface* previous);
    // Re-evaluates the ids first to first+count-1 by the rule; announces a set change when the
    // visible set changed.
    void refreshRange(uint32_t first, uint32_t count);
    // Steps shared by both forms of setSource.
    void detachSource();
    void attachSource(KuPropertyInterface* source);

    KuPropertyInterface* m_source = nullptr;
    bool m_showUnlisted = true;
    bool m_showUnlistedEnumValues = true;
    bool m_attach = true;
    // Ascending, each id once: binary search by id, direct access by index.
    std::vector<uint32_t> m_visible;
    KuRangeSet m_allowed;
    KuRangeSet m_denied;
};
