#pragma once
// KhwTransfer: the deferred result of device operations that have been started, a handle to a
// shared, reference-counted list of single transfers. Copies share the list; a change copies a list
// that other handles share first (copy-on-write). Callers merge results with +=, pass them up and
// wait for, poll or cancel them later. The last handle frees the list without waiting.

#include "foundation/transfers/khwsingletransfer.h"
#include "foundation/core/kurecyclingallocator.h"
#include "foundation/variants/kuvariant.h"

#include <cstdint>
#include <iosfwd>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

class KhwTransfer
{
public:
    // A transfer of one operation stays off the heap: its one element is a recycled block.
    using tList = std::vector<KhwSingleTransfer, KuRecyclingAllocator<KhwSingleTransfer>>;

    // A new, empty list of its own.
    KhwTransfer();
    // An empty transfer += each.
    explicit KhwTransfer(const std::list<KhwTransfer>& transfers);
    // Replaces the handle by a new empty list.
    void makeEmpty();
    // A transfer holding s, or an empty one when s is empty.
    static KhwTransfer makeSingle(const KhwSingleTransfer& s);

    // With an empty own list, shares the other's list; otherwise appends the other's members (a
    // shared own list is copied first). t += t doubles the members.
    KhwTransfer& operator+=(const KhwTransfer& other);
    KhwTransfer& operator+=(const std::list<KhwTransfer>& transfers);
    // Adds a single transfer; an empty one is not added.
    void append(const KhwSingleTransfer& transfer);
    // A KhwTransfer is added with +=, a KhwSingleTransfer appended; any other value is ignored.
    void appendVariant(const KuVariant& value);
    void appendVariants(const std::list<KuVariant>& values);

    const tList& getTransfers() const { return *m_list; }
    bool isEmpty() const { return m_list->empty(); }

    // True when no member is pending (polls the members in order, stopping at the first pending).
    bool isFinished() const;
    // checkPending of every member in order; the first failure ends it.
    void checkPending() const;
    // wait of every member (also after a failure); true when all succeeded.
    bool wait() const;
    // cancel of every member; true when all were cancelled (also for an empty list).
    bool cancel() const;
    // The latest completion time of the members, 0 for an empty list.
    int64_t getFinishedTime() const;
    // The bytes moved by all members.
    uint32_t getBytesTransferred() const;

    // A member with the record's transfer identifier exists.
    bool contains(const KhwSingleTransferInfo& info) const;
    // Sorts the members into succeeded, failed and pending (each output may be null) and leaves
    // this transfer empty. Each manager with an unfinished member is polled once. A failed member
    // whose code is in ignoredErrorCodes is marked reported.
    void partitionByState(KhwTransfer* succeeded, KhwTransfer* failed, KhwTransfer* pending,
                          const std::set<uint32_t>& ignoredErrorCodes = {});

    // Equal when both share one list, or when every single transfer of each is found in the other.
    bool operator==(const KhwTransfer& other) const;
    bool operator!=(const KhwTransfer& other) const;

    // "0" without single transfers, the identifier of a single one, otherwise "(" the identifiers
    // joined by "," ")".
    std::string toString() const;

private:
    // The own list, copied first when other handles share it.
    tList& unique();

    std::shared_ptr<tList> m_list; // never null
};

// a with b added by +=.
KhwTransfer operator+(const KhwTransfer& a, const KhwTransfer& b);

// Writes toString().
std::ostream& operator<<(std::ostream& os, const KhwTransfer& transfer);

// The device layer's variant converter, registered before main and removed at process exit: an
// empty source asked for the type KhwTransfer gives an empty transfer; every other pair is declined.
bool khwVariantConverter(const KuVariant& source, const KuVariantTypes::TypeId& target,
                         KuVariant& result);
