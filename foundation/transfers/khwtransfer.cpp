/*
 * Combines single transfers into one result whose member list is shared between copies and copied
 * on write. Handles share the list, and every change either replaces it or first goes through
 * unique(), so other handles never see the change. Queries walk the members while holding their
 * own reference to the list, because a member's poll may run code that changes the handle. Empty
 * single transfers are never stored. A variant converter registered at start-up turns an empty
 * KuVariant into an empty KhwTransfer.
 */
#include "foundation/transfers/khwtransfer.h"

#include "foundation/transfers/khwiocontrolinterface.h"
#include "foundation/core/kurecyclingallocator.h"
#include "foundation/transfers/kxioerror.h"

#include <algorithm>
#include <ostream>
#include <sstream>
#include <utility>

namespace {

// A list is made for nearly every device operation (most results hold one transfer): the block of
// the shared list itself is recycled.
template <typename... Args>
std::shared_ptr<KhwTransfer::tList> newList(Args&&... args)
{
    return std::allocate_shared<KhwTransfer::tList>(KuRecyclingAllocator<KhwTransfer::tList>(),
                                                    std::forward<Args>(args)...);
}

} // namespace

KhwTransfer::KhwTransfer() : m_list(newList()) {}

KhwTransfer::KhwTransfer(const std::list<KhwTransfer>& transfers) : KhwTransfer()
{
    *this += transfers;
}

void KhwTransfer::makeEmpty()
{
    // The list is replaced rather than cleared, so other handles sharing it keep their members.
    m_list = newList();
}

KhwTransfer KhwTransfer::makeSingle(const KhwSingleTransfer& s)
{
    KhwTransfer transfer;
    transfer.append(s);
    return transfer;
}

KhwTransfer::tList& KhwTransfer::unique()
{
    // Copy-on-write: a list shared with another handle is copied before the caller mutates it.
    if (m_list.use_count() > 1)
        m_list = newList(*m_list);
    return *m_list;
}

KhwTransfer& KhwTransfer::operator+=(const KhwTransfer& other)
{
    // An empty result adopts the other's list without copying; a later change then copies it
    // through the shared-count check.
    if (m_list->empty()) {
        m_list = other.m_list;
        return *this;
    }
    if (other.m_list->empty())
        return *this;
    // Holding the other's list keeps it alive and unchanged while it is read; when it is the own
    // list (t += t, or a handle sharing it), the extra reference makes unique() copy first.
    const std::shared_ptr<tList> source = other.m_list;
    // Building a fresh list with room reserved for both parts takes one allocation; a list owned
    // alone is extended in place.
    if (m_list.use_count() > 1) {
        auto copy = newList();
        copy->reserve(m_list->size() + source->size());
        copy->insert(copy->end(), m_list->begin(), m_list->end());
        m_list = std::move(copy);
    }
    // Duplicates are not filtered: adding the same transfer twice lists it twice.
    m_list->insert(m_list->end(), source->begin(), source->end());
    return *this;
}

KhwTransfer& KhwTransfer::operator+=(const std::list<KhwTransfer>& transfers)
{
    for (const KhwTransfer& transfer : transfers)
        *this += transfer;
    return *this;
}

void KhwTransfer::append(const KhwSingleTransfer& transfer)
{
    // Identifier 0 is skipped, so the list never holds the empty transfer.
    if (transfer.isEmpty())
        return;
    // An empty list may be shared, so a new one-element list is made instead of copying and
    // pushing.
    if (m_list->empty())
        m_list = newList(1, transfer);
    else
        unique().push_back(transfer);
}

void KhwTransfer::appendVariant(const KuVariant& value)
{
    // Values of any other type are ignored.
    if (value.isType<KhwTransfer>())
        *this += value.getcr<KhwTransfer>();
    else if (value.isType<KhwSingleTransfer>())
        append(value.getcr<KhwSingleTransfer>());
}

void KhwTransfer::appendVariants(const std::list<KuVariant>& values)
{
    for (const KuVariant& value : values)
        appendVariant(value);
}

bool KhwTransfer::isFinished() const
{
    // Holds the list: a member's poll may run code that changes this handle.
    const std::shared_ptr<tList> list = m_list;
    for (const KhwSingleTransfer& member : *list) {
        // Stops at the first pending member; members after it are not polled.
        if (member.isPending())
            return false;
    }
    return true;
}

void KhwTransfer::checkPending() const
{
    const std::shared_ptr<tList> list = m_list;
    for (const KhwSingleTransfer& member : *list)
        member.checkPending();
}

bool KhwTransfer::wait() const
{
    const std::shared_ptr<tList> list = m_list;
    bool all = true;
    for (const KhwSingleTransfer& member : *list)
        all = member.wait() && all;
    return all;
}

bool KhwTransfer::cancel() const
{
    const std::shared_ptr<tList> list = m_list;
    bool all = true;
    for (const KhwSingleTransfer& member : *list)
        all = member.cancel() && all;
    return all;
}

int64_t KhwTransfer::getFinishedTime() const
{
    const std::shared_ptr<tList> list = m_list;
    int64_t latest = 0;
    bool first = true;
    for (const KhwSingleTransfer& member : *list) {
        const int64_t time = member.getFinishedTime();
        // The first member's time is always taken, then any later time. For example, 5, 9 and 7
        // give 9; an empty list gives 0.
        if (first || time > latest)
            latest = time;
        first = false;
    }
    return latest;
}

uint32_t KhwTransfer::getBytesTransferred() const
{
    const std::shared_ptr<tList> list = m_list;
    uint32_t sum = 0;
    for (const KhwSingleTransfer& member : *list)
        sum += member.getBytesTransferred();
    return sum;
}

bool KhwTransfer::contains(const KhwSingleTransferInfo& info) const
{
    return std::any_of(m_list->begin(), m_list->end(), [&info](const KhwSingleTransfer& member) {
        // Matches by identifier, as single-transfer equality does.
        return member.getTransferId() == info.transferId;
    });
}

void KhwTransfer::partitionByState(KhwTransfer* succeeded, KhwTransfer* failed, KhwTransfer* pending,
                                   const std::set<uint32_t>& ignoredErrorCodes)
{
    // The members are taken and this handle is emptied. Every early exit restores the taken list,
    // so a thrown error loses nothing.
    const std::shared_ptr<tList> taken = m_list;
    makeEmpty();
    std::vector<KhwIoManagerInterface*> polled;
    for (const KhwSingleTransfer& member : *taken) {
        KhwSingleTransferInfo& info = *member.getInfo();
        KhwIoManagerInterface* manager = info.manager;
        // testAll polls a whole channel, so each manager is polled once, for its first unfinished
        // member.
        if (manager && !info.finished &&
            std::find(polled.begin(), polled.end(), manager) == polled.end()) {
            polled.push_back(manager);
            try {
                manager->testAll();
            } catch (const KxIoError& error) {
                if (!error.isTransfer(member)) {
                    m_list = taken;
                    throw;
                }
                // This member's own failure is kept as an unreported failure and sorted into
                // failed below.
                info.success = 0;
                info.errorReported = 0;
            } catch (...) {
                m_list = taken;
                throw;
            }
        }
        // A null target drops the members of that state. Ignored codes are marked reported only
        // when a failed target exists.
        if (!info.finished) {
            if (pending)
                pending->append(member);
        } else if (info.success) {
            if (succeeded)
                succeeded->append(member);
        } else if (failed) {
            if (ignoredErrorCodes.count(info.errorCode) != 0)
                info.errorReported = 1;
            failed->append(member);
        }
    }
}

namespace {

bool allFoundIn(const KhwTransfer::tList& members, const KhwTransfer::tList& other)
{
    return std::all_of(members.begin(), members.end(), [&other](const KhwSingleTransfer& member) {
        // Uses single-transfer equality, that is, equal identifiers.
        return std::find(other.begin(), other.end(), member) != other.end();
    });
}

} // namespace

bool KhwTransfer::operator==(const KhwTransfer& other) const
{
    // A shared list is equal without walking it.
    if (m_list == other.m_list)
        return true;
    // Mutual inclusion ignores order and duplicates: (1,1,2) equals (2,1).
    return allFoundIn(*m_list, *other.m_list) && allFoundIn(*other.m_list, *m_list);
}

bool KhwTransfer::operator!=(const KhwTransfer& other) const
{
    return !(*this == other);
}

std::string KhwTransfer::toString() const
{
    const tList& members = *m_list;
    // Examples: "0" when empty, "7" for one member, "(3,5)" for two.
    if (members.empty())
        return "0";
    if (members.size() == 1)
        return std::to_string(members.front().getTransferId());
    std::string text = "(";
    for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0)
            text += ',';
        text += std::to_string(members[i].getTransferId());
    }
    text += ')';
    return text;
}

KhwTransfer operator+(const KhwTransfer& a, const KhwTransfer& b)
{
    // The copy shares a's list, and += copies before changing it, so a is left unchanged.
    KhwTransfer sum(a);
    sum += b;
    return sum;
}

std::ostream& operator<<(std::ostream& os, const KhwTransfer& transfer)
{
    return os << transfer.toString();
}

bool khwVariantConverter(const KuVariant& source, const KuVariantTypes::TypeId& target,
                         KuVariant& result)
{
    // Only an empty source converting to KhwTransfer is handled; anything else returns false.
    if (!source.isEmpty() || target != KuVariantTypes::typeIdOf<KhwTransfer>())
        return false;
    // The result is an empty KhwTransfer.
    result = KuVariant(KhwTransfer());
    return true;
}

namespace {

// Registers the converter during static initialisation and removes it during process exit. It lives
// in the file that defines KhwTransfer, so every program that can name the type links it in.
struct ConverterRegistration
{
    ConverterRegistration() { KuVariant::registerConverter(&khwVariantConverter); }
    ~ConverterRegistration() { KuVariant::unregisterConverter(&khwVariantConverter); }
    ConverterRegistration(const ConverterRegistration&) = delete;
    ConverterRegistration& operator=(const ConverterRegistration&) = delete;
};

const ConverterRegistration g_converterRegistration;

} // namespace
