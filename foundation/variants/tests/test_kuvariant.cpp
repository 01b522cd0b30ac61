/*
 * Google Test cases for KuVariant: empty variants, TypeId identity and names, typed access and its
 * error messages, value sizes, which types get a holder with operations, equality across types
 * through the built-in conversions, default values, and the refusal of holders from another
 * domain. Expected messages are compared word for word through expectKxBase, so changing any text
 * passed to fail in the variant requires matching changes here. Some expected type names are
 * demangled standard-library names, so they follow the library in use.
 */
#include "foundation/geometry/kupoint.h"
#include "foundation/geometry/kurect.h"
#include "foundation/geometry/kusize.h"
#include "foundation/variants/kuvariant.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <list>
#include <sstream>
#include <string>
#include <vector>

using KuVariantTypes::typeIdOf;

namespace varianttest {

// A configuration-record-like value: copyable, no equality, no stream output.
struct Record
{
    // The non-zero initialisers let the createDefault test tell a value-initialised T{} apart from
    // zeroed memory.
    int a = 1;
    int b = 2;
};

struct NoDefault
{
    // With no default constructor, createHolder for this type takes its throwing branch.
    explicit NoDefault(int v) : value(v) {}
    int value;
};

// A holder of another variant family, to reach the domain errors.
class ForeignHolder : public KuVariantValueHolderInterface
{
public:
    std::unique_ptr<KuVariantValueHolderInterface> clone() const override
    {
        return std::make_unique<ForeignHolder>();
    }
    // Claims to hold int, so isType<int> would succeed if the domain were not checked first.
    KuVariantTypes::TypeId getTypeId() const override { return typeIdOf<int>(); }
    uint32_t getSize() const override { return sizeof(m_value); }
    // Reports a domain other than KuVariant's; this is the only thing checkDomain looks at.
    KuVariantTypes::TypeId getTypeDomain() const override { return typeIdOf<Record>(); }
    void* getValuePtr() override { return &m_value; }
    const Ops* getOps() const override { return nullptr; }

private:
    int m_value = 0;
};

} // namespace varianttest

using varianttest::Record;

namespace {

// Runs `f`, expecting a KxBase with exactly `message`.
void expectKxBase(const std::function<void()>& f, const std::string& message)
{
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const KxBase& e) {
        // A KxBase with a different message is recorded as a mismatch; exceptions of other types
        // escape to Google Test.
        EXPECT_EQ(std::string(e.what()), message);
    }
}

} // namespace

TEST(KuVariant, DefaultIsEmpty)
{
    const KuVariant v;
    EXPECT_TRUE(v.isEmpty());
    EXPECT_EQ(v.getTypeId(), typeIdOf<KuEmpty>());
    EXPECT_EQ(v.getSize(), 0u);
    EXPECT_EQ(v.getValuePtr(), nullptr);
    EXPECT_EQ(v.toString(), "");
    EXPECT_TRUE(KuVariant(KuEmpty{}).isEmpty());
    // A null holder pointer also gives an empty variant.
    EXPECT_TRUE(KuVariant(std::unique_ptr<KuVariantValueHolderInterface>()).isEmpty());
}

TEST(KuVariant, TypeIdsCompareByType)
{
    // TypeId equality ignores create, so a hand-built TypeId without a factory still equals the
    // constant.
    EXPECT_EQ(typeIdOf<int>(), (KuVariantTypes::TypeId{&typeid(int), nullptr}));
    EXPECT_EQ(typeIdOf<const int>(), typeIdOf<int>());
    EXPECT_EQ(KuVariantTypes::invalidTypeId, KuVariantTypes::TypeId{});
    EXPECT_NE(KuVariantTypes::invalidTypeId, typeIdOf<int>());
    EXPECT_NE(typeIdOf<int>(), KuVariantTypes::invalidTypeId);
    // unsigned long is a type of its own, even though its holders report a size of 4.
    EXPECT_NE(typeIdOf<unsigned int>(), typeIdOf<unsigned long>());
    EXPECT_NE(typeIdOf<KuEmpty>(), typeIdOf<KuVariant>());
    // Each type has a single constant, so both calls return the same address.
    EXPECT_EQ(&typeIdOf<short>(), &typeIdOf<short>());
}

TEST(KuVariant, TypeIdTextIsTheReadableName)
{
    const struct
    {
        KuVariantTypes::TypeId type;
        const char* text;
    } cases[] = {
        {KuVariantTypes::invalidTypeId, "<invalid>"},
        {typeIdOf<int>(), "int"},
        {typeIdOf<unsigned long>(), "unsigned long"},
        {typeIdOf<KuEmpty>(), "KuEmpty"},
        {typeIdOf<KuVariant>(), "KuVariant"},
        {typeIdOf<const char*>(), "char const*"},
        {typeIdOf<Record>(), "varianttest::Record"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KuVariant(c.type).toString(), c.text);
}

TEST(KuVariant, IsTypeOnEmptyAndFull)
{
    EXPECT_TRUE(KuVariant().isType<KuEmpty>());
    EXPECT_FALSE(KuVariant().isType<int>());
    EXPECT_FALSE(KuVariant(0).isType<KuEmpty>());
    EXPECT_TRUE(KuVariant(0).isType<int>());
    EXPECT_FALSE(KuVariant(0).isType<unsigned int>());
    // 7ul is an unsigned long and never counts as an unsigned int.
    EXPECT_TRUE(KuVariant(7ul).isType<unsigned long>());
    EXPECT_FALSE(KuVariant(7ul).isType<unsigned int>());
    // A string literal is stored as const char*, not as an array or a std::string.
    EXPECT_TRUE(KuVariant("text").isType<const char*>());
}

TEST(KuVariant, GetcrAndGetrErrors)
{
    expectKxBase([] { (void)KuVariant().getcr<int>(); }, "KuVariant: getcr: type mismatch");
    expectKxBase([] { (void)KuVariant(short{1}).getcr<int>(); }, "KuVariant: getcr: type mismatch");
    expectKxBase([] { (void)KuVariant(0).getcr<KuEmpty>(); }, "KuVariant: getcr: type mismatch");
    expectKxBase([] { KuVariant v(short{1}); (void)v.getr<int>(); }, "KuVariant: getr: type mismatch");
    // On an empty variant isType<int> is false, so the type-mismatch check fires before the empty
    // check.
    expectKxBase([] { KuVariant v; (void)v.getr<int>(); }, "KuVariant: getr: type mismatch");
    // isType<KuEmpty> is true for an empty variant, so getr gets past the type check and stops at
    // the empty check.
    expectKxBase([] { KuVariant v; (void)v.getr<KuEmpty>(); },
                 "KuVariant: getr: not allowed on empty");
}

TEST(KuVariant, GetcrSpecialForms)
{
    const KuEmpty& first = KuVariant().getcr<KuEmpty>();
    const KuEmpty& second = KuVariant().getcr<KuEmpty>();
    // getcr<KuEmpty> hands out the single shared KuEmpty object.
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(&first, &kuEmptyInstance());
    const KuVariant v(5);
    EXPECT_EQ(&v.getcr<KuVariant>(), &v);
    EXPECT_EQ(v.getcr<int>(), 5);
}

TEST(KuVariant, GetrChangesInPlaceAndCopiesAreIndependent)
{
    KuVariant v(3);
    const KuVariant before(v);
    const void* address = v.getValuePtr();
    // getr returns a reference into the holder, so the write changes the value in place.
    v.getr<int>() = 7;
    EXPECT_EQ(v.get<int>(), 7);
    EXPECT_EQ(before.get<int>(), 3);
    EXPECT_EQ(v.getValuePtr(), address);
    // The copy cloned its holder, so its value lives at another address and the write did not
    // reach it.
    EXPECT_NE(before.getValuePtr(), address);
}

TEST(KuVariant, GetConvertsOrFails)
{
    EXPECT_EQ(KuVariant(short{-2}).get<int>(), -2);
    EXPECT_EQ(KuVariant(short{-2}).getCopy<int>(), -2);
    // double to int is not in the built-in table, so get fails with the convert message.
    expectKxBase([] { (void)KuVariant(2.5).get<int>(); }, "KuVariant: cannot convert double to int");
    expectKxBase([] { (void)KuVariant().get<int>(); }, "KuVariant: cannot convert KuEmpty to int");
    // int to std::string is not in the table either; the text comes from printing through the
    // holder's operations.
    EXPECT_EQ(KuVariant(42).get<std::string>(), "42");
    EXPECT_EQ(KuVariant(true).get<std::string>(), "1");
    // An empty variant becomes the empty string in convertPair's final text stage.
    EXPECT_EQ(KuVariant().get<std::string>(), "");
}

TEST(KuVariant, GetSpecialForms)
{
    (void)KuVariant().get<KuEmpty>();
    expectKxBase([] { (void)KuVariant(0).get<KuEmpty>(); },
                 "KuVariant: invalid type conversion: cannot convert non-empty variant to KuEmpty");
    // KuVariant as the requested type returns the held value unchanged, in a copy.
    const KuVariant copy = KuVariant(9).get<KuVariant>();
    EXPECT_TRUE(copy.isType<int>());
    EXPECT_EQ(copy.getcr<int>(), 9);
    // convertPair returns the empty variant unchanged, and convert counts an empty result as a
    // failure.
    expectKxBase([] { (void)KuVariant().get<KuVariant>(); },
                 "KuVariant: cannot convert KuEmpty to KuVariant");
}

TEST(KuVariant, TextForms)
{
    const char* nullText = nullptr;
    // Characters print as characters rather than numbers, doubles use the stream's default six
    // significant digits (1234567.0 gives 1.23457e+06), and a null C string prints nothing.
    const struct
    {
        KuVariant value;
        const char* text;
    } cases[] = {
        {KuVariant(true), "1"},
        {KuVariant(false), "0"},
        {KuVariant('A'), "A"},
        {KuVariant(static_cast<unsigned char>('B')), "B"},
        {KuVariant(short{-3}), "-3"},
        {KuVariant(static_cast<unsigned short>(65535)), "65535"},
        {KuVariant(-42), "-42"},
        {KuVariant(4294967295u), "4294967295"},
        {KuVariant(7ul), "7"},
        {KuVariant(2.5f), "2.5"},
        {KuVariant(1234567.0), "1.23457e+06"},
        {KuVariant("abc"), "abc"},
        {KuVariant(nullText), ""},
        {KuVariant(std::string("x \"y\"")), "x \"y\""},
        {KuVariant(typeIdOf<double>()), "double"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value.toString(), c.text) << c.value.getTypeId();
}

TEST(KuVariant, SizesOfValues)
{
    // unsigned long reports 4 whatever its object size; a TypeId holds two pointers; a std::string
    // reports its object size however long its text is.
    const struct
    {
        KuVariant value;
        uint32_t size;
    } cases[] = {
        {KuVariant(true), 1},
        {KuVariant('c'), 1},
        {KuVariant(short{1}), 2},
        {KuVariant(1), 4},
        {KuVariant(1u), 4},
        // the 4-byte unsigned integer of enum values and property ids
        {KuVariant(1ul), 4},
        {KuVariant(1.0f), 4},
        {KuVariant(1.0), 8},
        {KuVariant(typeIdOf<int>()), 2 * sizeof(void*)},
        {KuVariant(std::string(100, 'x')), sizeof(std::string)},
        {KuVariantNoOps(Record{}), sizeof(Record)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value.getSize(), c.size) << c.value.getTypeId();
}

TEST(KuVariant, HolderKindFollowsTheType)
{
    char buffer[] = "abc";
    // The char* points into a writable copy of the literal; its KuVariantHasOps specialisation
    // puts it in a plain holder even though it could be printed.
    char* plainText = buffer;
    // Plain holders cannot print: their toString fails with the type's name.
    const struct
    {
        KuVariant value;
        // Containers and Record have no stream output, so they fall into plain holders just like
        // KuVariantNoOps.
        const char* plainName; // null: a holder with operations
    } cases[] = {
        {KuVariant(plainText), "char*"},
        {KuVariant(std::list<KuVariant>{KuVariant(1)}),
         "std::__cxx11::list<KuVariant, std::allocator<KuVariant> >"},
        {KuVariant(std::array<int, 2>{1, 2}), "std::array<int, 2ul>"},
        {KuVariant(Record{}), "varianttest::Record"},
        {KuVariantNoOps(5), "int"},
        {KuVariant(5), nullptr},
        {KuVariant(static_cast<const char*>(buffer)), nullptr},
        {KuVariant(typeIdOf<int>()), nullptr},
    };
    for (const auto& c : cases) {
        // Plain holders must throw the exact message naming their type; holders with operations
        // must print without throwing.
        if (c.plainName)
            expectKxBase([&] { (void)c.value.toString(); },
                         std::string("KuVariant::toString operator<< not supported for type ") +
                             c.plainName);
        else
            EXPECT_NO_THROW((void)c.value.toString()) << c.value.getTypeId();
    }
}

TEST(KuVariant, NoOpsCopiesKeepThePlainHolder)
{
    const KuVariantNoOps noOps(Record{3, 4});
    const KuVariant copy(noOps);
    EXPECT_EQ(copy.getcr<Record>().a, 3);
    EXPECT_EQ(copy.getcr<Record>().b, 4);
    // The copy cloned the plain holder, so it has no == operation either.
    expectKxBase([&] { (void)(copy == noOps); },
                 "KuVariant: operator== not supported for type varianttest::Record");
}

TEST(KuVariant, EqualityAcrossTypes)
{
    const char* abc1 = "abc";
    static const char abc2[] = {'a', 'b', 'c', '\0'};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Worked cases: -1 read as unsigned int is 4294967295; 1.5f and 1.5 have no float-double entry
    // in either direction; unsigned long has no table entries, so 7ul never equals 7u; NaN is
    // unequal even to itself.
    const struct
    {
        KuVariant a;
        KuVariant b;
        bool equal; // in both orders
    } cases[] = {
        {KuVariant(), KuVariant(), true},
        {KuVariant(), KuVariant(0), false},
        {KuVariant(5), KuVariant(short{5}), true},
        {KuVariant(5), KuVariant(5.0), true},
        {KuVariant(5), KuVariant(5.5), false},
        {KuVariant(4294967295u), KuVariant(-1), true},
        {KuVariant(1.5f), KuVariant(1.5), false},
        {KuVariant(5), KuVariant(std::string("5")), false},
        {KuVariant(abc1), KuVariant(std::string("abc")), true},
        {KuVariant(abc1), KuVariant(std::string("abd")), false},
        {KuVariant(abc1), KuVariant(static_cast<const char*>(abc2)), false},
        {KuVariant(abc1), KuVariant(abc1), true},
        {KuVariant(true), KuVariant(1), true},
        {KuVariant(true), KuVariant(1.0), false}, // no bool -> double conversion
        {KuVariant('A'), KuVariant(65), true},
        {KuVariant(static_cast<unsigned short>(40000)), KuVariant(short{-25536}), true},
        {KuVariant(7ul), KuVariant(7u), false},
        {KuVariant(7ul), KuVariant(7ul), true},
        {KuVariant(nan), KuVariant(nan), false},
        {KuVariant(Record{}), KuVariant(1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.getTypeId());
        SCOPED_TRACE(c.b.getTypeId());
        EXPECT_EQ(c.a == c.b, c.equal);
        // Each case is checked in both orders, which exercises both conversion directions in the
        // operators.
        EXPECT_EQ(c.b == c.a, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
        EXPECT_EQ(c.b != c.a, !c.equal);
    }
}

TEST(KuVariant, EqualityOfPlainValuesFails)
{
    // Both operands have the same plain type, so no conversion is tried and the missing operation
    // is reported.
    expectKxBase([] { (void)(KuVariant(Record{}) == KuVariant(Record{})); },
                 "KuVariant: operator== not supported for type varianttest::Record");
    expectKxBase([] { (void)(KuVariant(Record{}) != KuVariant(Record{})); },
                 "KuVariant: operator!= not supported for type varianttest::Record");
}

TEST(KuVariant, LeftOperandsOpsDecide)
{
    const KuVariant withOps(0);
    // createDefault gives a plain holder of int 0, so the two operands differ only in having
    // operations.
    const KuVariant plain = KuVariant::createDefault(typeIdOf<int>());
    // The left operand with operations decides, and the plain holder on the right is only read
    // through its value pointer.
    EXPECT_TRUE(withOps == plain);
    EXPECT_FALSE(withOps != plain);
    expectKxBase([&] { (void)(plain == withOps); },
                 "KuVariant: operator== not supported for type int");
    expectKxBase([&] { (void)(plain != withOps); },
                 "KuVariant: operator!= not supported for type int");
}

TEST(KuVariant, Assignment)
{
    KuVariant v(5);
    const KuVariant& self = v;
    // Self-assignment keeps the value.
    v = self;
    EXPECT_EQ(v.getcr<int>(), 5);
    v = KuVariant(std::string("s"));
    EXPECT_EQ(v.getcr<std::string>(), "s");
    const KuVariant empty;
    // Assigning an empty variant drops the held value.
    v = empty;
    EXPECT_TRUE(v.isEmpty());
    KuVariant source(8);
    KuVariant moved(std::move(source));
    // The move constructor takes over the holder without cloning it.
    EXPECT_EQ(moved.getcr<int>(), 8);
}

TEST(KuVariant, ForeignDomainIsRefused)
{
    const char* message = "KuVariant: incompatible type domains";
    const auto foreign = [] {
        // Each check builds a fresh variant around a new foreign holder.
        return KuVariant(std::unique_ptr<KuVariantValueHolderInterface>(
            std::make_unique<varianttest::ForeignHolder>()));
    };
    expectKxBase([&] { (void)foreign().isType<int>(); }, message);
    expectKxBase([&] { (void)foreign().getcr<int>(); }, message);
    expectKxBase([&] { (void)foreign().getr<int>(); }, message);
    expectKxBase([&] { (void)foreign().get<int>(); }, message);
    expectKxBase([&] { (void)(foreign() == KuVariant(1)); }, message);
    // The foreign holder on the right is caught by the domain comparison in operator!=.
    expectKxBase([&] { (void)(KuVariant(1) != foreign()); }, message);
    // int is not the double target, so convertPair reaches checkDomain, which throws.
    expectKxBase([&] { (void)foreign().convert(typeIdOf<double>()); }, message);
    // An empty operand decides without looking at the domain.
    EXPECT_FALSE(foreign() == KuVariant());
}

TEST(KuVariant, CreateDefaultValues)
{
    EXPECT_TRUE(KuVariant::createDefault(typeIdOf<KuEmpty>()).isEmpty());
    // The factories for KuEmpty and KuVariant return null, which gives empty variants.
    EXPECT_TRUE(KuVariant::createDefault(typeIdOf<KuVariant>()).isEmpty());
    EXPECT_EQ(KuVariant::createDefault(typeIdOf<bool>()).getcr<bool>(), false);
    EXPECT_EQ(KuVariant::createDefault(typeIdOf<char>()).getcr<char>(), 0);
    EXPECT_EQ(KuVariant::createDefault(typeIdOf<int>()).getcr<int>(), 0);
    EXPECT_EQ(KuVariant::createDefault(typeIdOf<unsigned long>()).getcr<unsigned long>(), 0ul);
    EXPECT_EQ(KuVariant::createDefault(typeIdOf<double>()).getcr<double>(), 0.0);
    EXPECT_EQ(KuVariant::createDefault(typeIdOf<const char*>()).getcr<const char*>(), nullptr);
    EXPECT_EQ(KuVariant::createDefault(typeIdOf<char*>()).getcr<char*>(), nullptr);
    EXPECT_EQ(KuVariant::createDefault(typeIdOf<std::string>()).getcr<std::string>(), "");
    // A default TypeId is the invalid one, with no type and no factory.
    EXPECT_EQ(KuVariant::createDefault(typeIdOf<KuVariantTypes::TypeId>())
                  .getcr<KuVariantTypes::TypeId>(),
              KuVariantTypes::invalidTypeId);
    EXPECT_TRUE(KuVariant::createDefault(typeIdOf<std::list<KuVariant>>())
                    .getcr<std::list<KuVariant>>()
                    .empty());
    const KuVariant record = KuVariant::createDefault(typeIdOf<Record>());
    // Record's member initialisers run in T{}, so a is 1, not 0.
    EXPECT_EQ(record.getcr<Record>().a, 1);
    // Default values sit in plain holders.
    expectKxBase([&] { (void)record.toString(); },
                 "KuVariant::toString operator<< not supported for type varianttest::Record");
    expectKxBase([] { (void)KuVariant::createDefault(typeIdOf<int>()).toString(); },
                 "KuVariant::toString operator<< not supported for type int");
    // The exception comes from the factory itself, before any holder exists.
    expectKxBase([] { (void)KuVariant::createDefault(typeIdOf<varianttest::NoDefault>()); },
                 "type has no default constructor");
    // The invalid TypeId has no factory, and createDefault refuses it before calling create.
    expectKxBase([] { (void)KuVariant::createDefault(KuVariantTypes::invalidTypeId); },
                 "KuVariant::createDefault invalid type id");
}

TEST(KuVariant, ValuePtrAllowsByteFill)
{
    // A peer fills a default value of a type through its address after checking the byte count.
    KuVariant v = KuVariant::createDefault(typeIdOf<unsigned long>());
    ASSERT_EQ(v.getSize(), 4u);
    const unsigned char bytes[4] = {0x78, 0x56, 0x34, 0x12};
    // Exactly the reported 4 bytes are copied, lowest first; on the little-endian platform the
    // header assumes, they read back as 0x12345678, with the upper bytes still zero from the
    // default value.
    std::memcpy(v.getValuePtr(), bytes, v.getSize());
    EXPECT_EQ(v.getcr<unsigned long>(), 0x12345678ul);
}

TEST(KuVariant, GeometryValues)
{
    std::ostringstream point;
    point << KuPoint<int>(3, -4);
    // Compared against the type's own stream output rather than against a fixed string.
    EXPECT_EQ(KuVariant(KuPoint<int>(3, -4)).toString(), point.str());
    EXPECT_EQ(KuVariant(KuPoint<int>(3, -4)).getSize(), 8u);
    EXPECT_EQ(KuVariant(KuSize<int>(1, 2)).getSize(), 8u);
    EXPECT_EQ(KuVariant(KuRect<int>(1, 2, 3, 4)).getSize(), 16u);
    EXPECT_TRUE(KuVariant(KuSize<int>(1, 2)) == KuVariant(KuSize<int>(1, 2)));
    EXPECT_TRUE(KuVariant(KuRect<int>(1, 2, 3, 4)) != KuVariant(KuRect<int>(1, 2, 3, 5)));
    // Different types with no built-in conversion between them compare unequal.
    EXPECT_FALSE(KuVariant(KuPoint<int>(1, 2)) == KuVariant(KuSize<int>(1, 2)));

    // The default rectangle sits in a plain holder.
    const KuVariant rect = KuVariant::createDefault(typeIdOf<KuRect<int>>());
    // The default value sits in a plain holder, so the rectangle is compared through getcr rather
    // than through variant equality.
    EXPECT_TRUE(rect.getcr<KuRect<int>>() == KuRect<int>(0, 0, 0, 0));
    expectKxBase([&] { (void)rect.toString(); },
                 "KuVariant::toString operator<< not supported for type KuRect<int>");
    EXPECT_TRUE(KuVariant::createDefault(typeIdOf<KuPoint<int>>()).getcr<KuPoint<int>>() ==
                KuPoint<int>(0, 0));
}
