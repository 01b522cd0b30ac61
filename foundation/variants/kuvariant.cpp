/*
 * Implements the type-erased KuVariant. Construction, copying and assignment either clone or adopt
 * a single owned holder, and the accessors fall back to KuEmpty-style answers when there is no
 * holder. convertPair runs three stages in order: a fixed table of built-in numeric and
 * C-string-to-text conversions, then the process-wide list of registered converter functions, then
 * printing to std::string through the holder's operations. Equality uses the holder's operations
 * when both sides have the same type; otherwise it tries built-in conversions of one operand to
 * the other's type. Every error is raised as KxBase through fail.
 */
#include "foundation/variants/kuvariant.h"

#include <sstream>
#include <vector>

using KuVariantTypes::TypeId;
using KuVariantTypes::typeIdOf;

// Any holder that does not override this reports the KuVariant TypeId, which is the value
// checkDomain and the equality operators compare against.
KuVariantTypes::TypeId KuVariantValueHolderInterface::getTypeDomain() const
{
    return typeIdOf<KuVariant>();
}

const KuEmpty& kuEmptyInstance()
{
    // A function-local constexpr object gives one shared address, so every getcr<KuEmpty> on an
    // empty variant returns the same reference.
    static constexpr KuEmpty empty{};
    return empty;
}

namespace {

// ---- built-in conversions ----

struct BuiltinConverter
{
    // Goes through isType, so it answers only for a holder of the KuVariant domain; convertPair
    // has already run checkDomain before calling it.
    bool (*holdsSource)(const KuVariant& source);
    // Points at the constant TypeId of the target, and convertPair compares it by value against
    // the requested target.
    const TypeId* target;
    // Called only after holdsSource returned true, so the getcr inside it cannot fail on a type
    // mismatch.
    KuVariant (*convert)(const KuVariant& source);
};

template <class S>
bool holds(const KuVariant& source)
{
    return source.isType<S>();
}

// Integer widening, narrowing to the same bit width (read with the other signedness) and exact
// integer-to-floating conversions; C++20 defines the out-of-range integer cases as modular.
template <class S, class D>
KuVariant convertNumber(const KuVariant& source)
{
    // Example: unsigned short 40000 read as short gives 40000 - 65536 = -25536, which is why the
    // tests treat those two values as equal.
    return KuVariant(static_cast<D>(source.getcr<S>()));
}

// A null C string gives the empty text.
template <class S>
KuVariant convertText(const KuVariant& source)
{
    // S is char* or const char*; both bind to a const char* without a cast.
    const char* text = source.getcr<S>();
    return KuVariant(text ? std::string(text) : std::string());
}

template <class S, class D>
constexpr BuiltinConverter number()
{
    // The target is taken by address from its constant-initialised TypeId, which lets the whole
    // table be constexpr.
    return {&holds<S>, &typeIdOf<D>(), &convertNumber<S, D>};
}

template <class S>
constexpr BuiltinConverter text()
{
    return {&holds<S>, &typeIdOf<std::string>(), &convertText<S>};
}

// No two entries share a (source, target) pair, so the order changes no result.
constexpr BuiltinConverter builtinConverters[] = {
    number<bool, int>(),
    number<unsigned int, int>(),
    number<short, int>(),
    number<unsigned short, int>(),
    number<char, int>(),
    number<unsigned char, int>(),
    number<int, unsigned int>(),
    number<bool, unsigned int>(),
    number<unsigned short, unsigned int>(),
    number<unsigned char, unsigned int>(),
    number<bool, short>(),
    number<unsigned short, short>(),
    number<char, short>(),
    number<unsigned char, short>(),
    number<bool, unsigned short>(),
    number<unsigned char, unsigned short>(),
    number<bool, char>(),
    number<bool, unsigned char>(),
    number<short, float>(),
    number<unsigned short, float>(),
    number<char, float>(),
    number<unsigned char, float>(),
    number<int, double>(),
    number<unsigned int, double>(),
    number<short, double>(),
    number<unsigned short, double>(),
    number<char, double>(),
    number<unsigned char, double>(),
    text<char*>(),
    text<const char*>(),
};
// Fails the build if an entry is added or dropped without this count being updated.
static_assert(std::size(builtinConverters) == 30);

// ---- registered converters ----

// The list lives from its first use until process exit. Registration, removal and conversion may
// run during static initialisation and destruction, so they ask for it through converterList(),
// which answers null once the list has been destroyed.
bool g_converterListDestroyed = false; // constant-initialised: valid at any time

struct ConverterList
{
    std::vector<KuVariantConverterFunction> functions;
    // Set during exit-time destruction so that converterList answers null from then on instead of
    // handing out the destroyed object.
    ~ConverterList() { g_converterListDestroyed = true; }
};

ConverterList* converterList()
{
    // The flag is checked before the static is touched, because a function-local static is not
    // rebuilt after its destruction and its address would name a dead vector.
    if (g_converterListDestroyed)
        return nullptr;
    // Built on the first call, with the thread-safe initialisation C++ gives function-local
    // statics.
    static ConverterList list;
    return &list;
}

std::string typeText(const TypeId& type)
{
    // Going through a variant holding the TypeId gives the same text as TypeId's stream operator:
    // the readable name, or <invalid>.
    return KuVariant(type).toString();
}

} // namespace

// ---- KuVariant ----

KuVariant::KuVariant(const char* text)
    : m_holder(std::make_unique<KuVariantValueHolderWithOps<const char*>>(text))
{
}

// Adopts any holder as it is, including one of another domain; the domain is checked only when the
// value is used.
KuVariant::KuVariant(std::unique_ptr<KuVariantValueHolderInterface> holder) noexcept
    : m_holder(std::move(holder))
{
}

// Clones the holder so the copy owns its own value; an empty source gives an empty copy.
KuVariant::KuVariant(const KuVariant& other)
    : m_holder(other.m_holder ? other.m_holder->clone() : nullptr)
{
}

// The moved-from variant is left with a null holder, so it is empty afterwards.
KuVariant::KuVariant(KuVariant&& other) noexcept = default;

KuVariant& KuVariant::operator=(const KuVariant& other)
{
    // On self-assignment the existing holder is kept and nothing is cloned.
    if (this != &other) {
        // Clone first: a failing clone leaves this variant unchanged.
        std::unique_ptr<KuVariantValueHolderInterface> copy =
            other.m_holder ? other.m_holder->clone() : nullptr;
        m_holder = std::move(copy);
    }
    return *this;
}

KuVariant& KuVariant::operator=(KuVariant&& other) noexcept = default;

KuVariant::~KuVariant() = default;

TypeId KuVariant::getTypeId() const
{
    return m_holder ? m_holder->getTypeId() : typeIdOf<KuEmpty>();
}

uint32_t KuVariant::getSize() const
{
    // An empty variant reports size 0, which matches its null value pointer.
    return m_holder ? m_holder->getSize() : 0;
}

void* KuVariant::getValuePtr()
{
    return m_holder ? m_holder->getValuePtr() : nullptr;
}

const void* KuVariant::getValuePtr() const
{
    return m_holder ? m_holder->getValuePtr() : nullptr;
}

void KuVariant::checkDomain() const
{
    // An empty variant passes, because there is no holder whose domain could differ.
    if (m_holder && m_holder->getTypeDomain() != typeIdOf<KuVariant>())
        fail("KuVariant: incompatible type domains");
}

void KuVariant::fail(const std::string& message)
{
    // Every error path in this class ends here, so callers always receive KxBase carrying the
    // given message.
    throw KxBase(message);
}

std::string KuVariant::toString() const
{
    // An empty variant prints as the empty string rather than failing.
    if (!m_holder)
        return std::string();
    const KuVariantValueHolderInterface::Ops* ops = m_holder->getOps();
    // A plain holder has no print operation, so the message names the held type instead.
    if (!ops)
        fail("KuVariant::toString operator<< not supported for type " + typeText(getTypeId()));
    std::stringstream text(std::ios::in | std::ios::out);
    ops->print(text);
    return text.str();
}

bool KuVariant::operator==(const KuVariant& other) const
{
    // Two empty variants are equal, and an empty one is never equal to a full one; the domain is
    // not consulted in these cases.
    if (!m_holder)
        return !other.m_holder;
    if (!other.m_holder)
        return false;
    // Operands from different families are refused even when their types match.
    if (m_holder->getTypeDomain() != other.m_holder->getTypeDomain())
        fail("KuVariant: incompatible type domains");
    const TypeId type = getTypeId();
    const TypeId otherType = other.getTypeId();
    // With the same type, the left operand's operations decide, so a plain holder on the left
    // throws even when the right holder has operations.
    if (type == otherType) {
        const KuVariantValueHolderInterface::Ops* ops = m_holder->getOps();
        if (!ops)
            fail("KuVariant: operator== not supported for type " + typeText(type));
        return *ops == other;
    }
    // With different types, the right operand is first brought to the left's type by built-in
    // conversions only. Registered converters and printing are never used here, so 5 and "5" stay
    // unequal.
    const KuVariant otherConverted = other.convertPair(type, true);
    if (!otherConverted.isEmpty())
        return *this == otherConverted;
    // Then the reverse direction is tried. Example: for const char* "abc" against std::string
    // "abc", the string cannot become a const char*, but the pointer converts to std::string and
    // the two strings compare equal.
    const KuVariant converted = convertPair(otherType, true);
    if (!converted.isEmpty())
        return converted == other;
    // When no built-in conversion exists in either direction, as for Record against int, the
    // operands count as unequal without any operation being called.
    return false;
}

bool KuVariant::operator!=(const KuVariant& other) const
{
    // Mirrors operator== step by step but calls the holder's != operation, so a type whose != is
    // not the negation of == (NaN is unequal to itself under both) gets its own answer.
    if (!m_holder)
        return static_cast<bool>(other.m_holder);
    if (!other.m_holder)
        return true;
    if (m_holder->getTypeDomain() != other.m_holder->getTypeDomain())
        fail("KuVariant: incompatible type domains");
    const TypeId type = getTypeId();
    const TypeId otherType = other.getTypeId();
    if (type == otherType) {
        const KuVariantValueHolderInterface::Ops* ops = m_holder->getOps();
        if (!ops)
            fail("KuVariant: operator!= not supported for type " + typeText(type));
        return *ops != other;
    }
    const KuVariant otherConverted = other.convertPair(type, true);
    if (!otherConverted.isEmpty())
        return *this != otherConverted;
    const KuVariant converted = convertPair(otherType, true);
    if (!converted.isEmpty())
        return converted != other;
    return true;
}

KuVariant KuVariant::convertPair(const TypeId& target, bool builtinOnly) const
{
    // A variant already of the target type comes back unchanged, with no domain check.
    if (m_holder && m_holder->getTypeId() == target)
        return *this;
    // Empty to KuEmpty is the identity; a full variant asked for KuEmpty goes on to the
    // converters.
    if (!m_holder && target == typeIdOf<KuEmpty>())
        return *this;
    // KuVariant as a target means the value unchanged, so an empty variant returns empty here as
    // well, and convert then reports that as a failure.
    if (target == typeIdOf<KuVariant>())
        return *this;

    // Every built-in converter tests its source type with the domain test; doing that test once
    // up front fails the same way.
    checkDomain();
    // The first match is taken. Example: short -2 with target int matches number<short, int> and
    // yields int -2.
    for (const BuiltinConverter& converter : builtinConverters) {
        if (*converter.target == target && converter.holdsSource(*this))
            return converter.convert(*this);
    }
    if (builtinOnly)
        return KuVariant();

    // By index: a converter may register or remove converters while it runs.
    for (size_t i = 0;; ++i) {
        // Fetched again on every step, because a converter may run while the list is being
        // destroyed, and adding to the vector may reallocate it.
        ConverterList* list = converterList();
        if (!list || i >= list->functions.size())
            break;
        KuVariant result;
        // A false return leaves result empty, and the loop moves on to the next function.
        if (list->functions[i](*this, target, result))
            return result;
    }

    // Last resort for text: any holder with operations prints itself, so 42 gives "42" and true
    // gives "1".
    if (target == typeIdOf<std::string>()) {
        if (!m_holder)
            return KuVariant(std::string());
        const KuVariantValueHolderInterface::Ops* ops = m_holder->getOps();
        // A plain holder cannot print, so the result is empty and convert reports a failure.
        if (!ops)
            return KuVariant();
        std::stringstream text(std::ios::in | std::ios::out);
        ops->print(text);
        return KuVariant(text.str());
    }
    return KuVariant();
}

KuVariant KuVariant::convert(const TypeId& target) const
{
    // KuEmpty is skipped here, so asking for it never runs any converter.
    if (target != typeIdOf<KuEmpty>()) {
        KuVariant result = convertPair(target, false);
        if (!result.isEmpty())
            return result;
    }
    // Only an empty variant converts to KuEmpty, and the result is again empty.
    if (!m_holder && target == typeIdOf<KuEmpty>())
        return KuVariant();
    // Example: 2.5 requested as int finds no converter and fails with "cannot convert double to
    // int".
    fail("KuVariant: cannot convert " + typeText(getTypeId()) + " to " + typeText(target));
}

KuVariant KuVariant::createDefault(const TypeId& type)
{
    // The invalid TypeId has no factory; callers refuse it before, this keeps it from crashing.
    if (!type.create)
        fail("KuVariant::createDefault invalid type id");
    // create yields null for KuEmpty and KuVariant, which gives an empty variant. Other types get
    // a plain holder that cannot print or compare, and a type without a default constructor throws
    // from create.
    return KuVariant(type.create());
}

void KuVariant::registerConverter(KuVariantConverterFunction converter)
{
    // Duplicates are kept, so a function registered twice is tried twice. Once the list has been
    // destroyed, registration is silently dropped.
    if (ConverterList* list = converterList())
        list->functions.push_back(converter);
}

void KuVariant::unregisterConverter(KuVariantConverterFunction converter)
{
    ConverterList* list = converterList();
    if (!list)
        return;
    // Only the first matching entry is removed, so a function registered twice needs two calls to
    // remove it.
    for (auto it = list->functions.begin(); it != list->functions.end(); ++it) {
        if (*it == converter) {
            list->functions.erase(it);
            return;
        }
    }
}
