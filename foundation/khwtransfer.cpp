/*
 * Implements the transfer list handle. append copies the shared list only when another handle
 * still holds it, equality compares membership rather than order, and printing joins identifiers.
 * The file also registers a variant converter during static initialisation so that an empty
 * variant can become an empty transfer.
 */
#include "foundation/khwtransfer.h"

#include <algorithm>
#include <ostream>

KhwTransfer::KhwTransfer() : m_list(std::make_shared<tList>()) {}

// An empty list is replaced by a new one instead of being copied, since it has nothing to carry
// over. A list held by other handles is copied, and a sole owner appends in place.
void KhwTransfer::append(const KhwSingleTransfer& transfer)
{
    if (transfer.isEmpty())
        return;
    if (m_list->empty())
        m_list = std::make_shared<tList>();
    else if (m_list.use_count() > 1)
        m_list = std::make_shared<tList>(*m_list);
    m_list->push_back(transfer);
}

namespace {

bool allFoundIn(const KhwTransfer::tList& members, const KhwTransfer::tList& other)
{
    return std::all_of(members.begin(), members.end(), [&other](const KhwSingleTransfer& member) {
        return std::find(other.begin(), other.end(), member) != other.end();
    });
}

} // namespace

// Membership is checked both ways, so order and repetition are ignored: lists {1,2,2} and {2,1}
// compare equal. Each lookup scans the whole other list.
bool KhwTransfer::operator==(const KhwTransfer& other) const
{
    if (m_list == other.m_list)
        return true;
    return allFoundIn(*m_list, *other.m_list) && allFoundIn(*other.m_list, *m_list);
}

bool KhwTransfer::operator!=(const KhwTransfer& other) const
{
    return !(*this == other);
}

std::ostream& operator<<(std::ostream& os, const KhwTransfer& transfer)
{
    const KhwTransfer::tList& members = transfer.getTransfers();
    if (members.empty())
        return os << '0';
    if (members.size() == 1)
        return os << members.front();
    os << '(';
    for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0)
            os << ',';
        os << members[i];
    }
    return os << ')';
}

bool khwVariantConverter(const KuVariant& source, const KuVariantTypes::TypeId& target,
                         KuVariant& result)
{
    // Declines every pair except an empty source asked for the type KhwTransfer.
    if (!source.isEmpty() || target != KuVariantTypes::typeIdOf<KhwTransfer>())
        return false;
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

// Constructed during static initialisation of this file and destroyed at exit in reverse order to
// other statics, which removes the converter again.
const ConverterRegistration g_converterRegistration;

} // namespace
