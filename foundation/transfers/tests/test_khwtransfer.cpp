/*
 * Tests the text forms, equality, sharing and lifetime of single transfers and transfer lists,
 * both directly and inside a KuVariant. It also tests the device layer's variant converter and
 * shows that it is registered before main. Transfers are built from bare records with chosen
 * identifiers and never finish.
 */
#include "foundation/transfers/khwtransfer.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>

using KuVariantTypes::typeIdOf;

namespace {

// The same helper as in the single-transfer tests: a fresh, unfinished record with the given
// identifier.
KhwSingleTransfer single(uint32_t id)
{
    return KhwSingleTransfer(std::make_shared<KhwSingleTransferInfo>(id));
}

KhwTransfer transferOf(std::initializer_list<uint32_t> ids)
{
    KhwTransfer transfer;
    for (uint32_t id : ids)
        transfer.append(single(id));
    return transfer;
}

// The text that operator<< writes for the value.
template <class T>
std::string text(const T& value)
{
    std::ostringstream os;
    os << value;
    return os.str();
}

} // namespace

TEST(KhwSingleTransfer, EmptyAndIdentified)
{
    // A default handle and one built from nullptr are both empty, and the empty one has identifier
    // 0.
    const KhwSingleTransfer empty;
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.getTransferId(), 0u);
    EXPECT_TRUE(KhwSingleTransfer(nullptr).isEmpty());
    // Identifiers print in decimal over the full 32-bit range.
    EXPECT_EQ(text(single(4711)), "4711");
    EXPECT_EQ(text(single(4294967295u)), "4294967295");
}

TEST(KhwSingleTransfer, EqualityComparesIdentifiers)
{
    // Two distinct records with the same identifier compare equal, while a copied handle shares
    // the record itself.
    const KhwSingleTransfer a = single(5);
    const KhwSingleTransfer sameId = single(5);
    const KhwSingleTransfer other = single(6);
    EXPECT_NE(a.getInfo(), sameId.getInfo());
    EXPECT_TRUE(a == sameId);
    EXPECT_FALSE(a != sameId);
    EXPECT_FALSE(a == other);
    EXPECT_TRUE(a != other);
    const KhwSingleTransfer copy(a);
    EXPECT_EQ(copy.getInfo(), a.getInfo());
}

TEST(KhwSingleTransfer, InsideAVariant)
{
    // Variant equality and toString go through the single transfer's own, and the default value of
    // the type is an empty transfer.
    const KuVariant a(single(5));
    EXPECT_TRUE(a == KuVariant(single(5)));
    EXPECT_TRUE(a != KuVariant(single(6)));
    EXPECT_EQ(a.toString(), "5");
    EXPECT_TRUE(KuVariant::createDefault(typeIdOf<KhwSingleTransfer>())
                    .getcr<KhwSingleTransfer>()
                    .isEmpty());
}

TEST(KhwTransfer, TextForms)
{
    const struct
    {
        KhwTransfer transfer;
        const char* text;
    } cases[] = {
        {KhwTransfer(), "0"},
        {transferOf({7}), "7"},
        {transferOf({3, 5}), "(3,5)"},
        {transferOf({3, 5, 9}), "(3,5,9)"},
        {transferOf({0, 12}), "12"}, // an empty single transfer is not added
    };
    // operator<< and the variant's toString give the same text; identifier 0 never reaches the
    // list because append skips empty transfers.
    for (const auto& c : cases) {
        EXPECT_EQ(text(c.transfer), c.text);
        EXPECT_EQ(KuVariant(c.transfer).toString(), c.text);
    }
}

TEST(KhwTransfer, Equality)
{
    const struct
    {
        KhwTransfer a;
        KhwTransfer b;
        bool equal;
    } cases[] = {
        {KhwTransfer(), KhwTransfer(), true},
        {transferOf({1, 2}), transferOf({2, 1}), true},
        {transferOf({1, 2}), transferOf({1}), false},
        {transferOf({1}), transferOf({1, 2}), false},
        {transferOf({1, 2}), transferOf({1, 3}), false},
        {transferOf({1, 1}), transferOf({1}), true},
        {KhwTransfer(), transferOf({1}), false},
    };
    // Equality checks membership both ways and not counts, so (1,1) equals 1; each case is also
    // checked with the sides swapped.
    for (const auto& c : cases) {
        SCOPED_TRACE(text(c.a) + " vs " + text(c.b));
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.b == c.a, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
        // Variants compare through KhwTransfer's operator==.
        EXPECT_EQ(KuVariant(c.a) == KuVariant(c.b), c.equal);
        EXPECT_EQ(KuVariant(c.a) != KuVariant(c.b), !c.equal);
    }
}

TEST(KhwTransfer, CopiesShareTheListUntilOneAppends)
{
    KhwTransfer a = transferOf({1});
    const KhwTransfer shared(a);
    EXPECT_EQ(&shared.getTransfers(), &a.getTransfers());
    EXPECT_TRUE(shared == a);
    // append copies the shared list first, so shared keeps only 1.
    a.append(single(2));
    EXPECT_EQ(text(a), "(1,2)");
    EXPECT_EQ(text(shared), "1");
}

TEST(KhwTransfer, LastHandleFreesTheSingleTransfers)
{
    std::weak_ptr<KhwSingleTransferInfoBase> record;
    {
        KhwTransfer transfer;
        {
            const KhwSingleTransfer s = single(3);
            record = s.getInfo();
            transfer.append(s);
        }
        // The variant holds a handle too, so the record lives until the variant also goes at the
        // end of the block.
        const KuVariant held(transfer);
        EXPECT_FALSE(record.expired());
    }
    // Once the last handle is gone, the list and its record are freed.
    EXPECT_TRUE(record.expired());
}

TEST(KhwTransfer, DefaultValueOfItsType)
{
    const KuVariant v = KuVariant::createDefault(typeIdOf<KhwTransfer>());
    ASSERT_TRUE(v.isType<KhwTransfer>());
    EXPECT_TRUE(v.getcr<KhwTransfer>().getTransfers().empty());
}

TEST(KhwTransfer, ConverterAnswersOnlyEmptyToTransfer)
{
    // A declined conversion returns false and leaves result as it was, still 5.
    KuVariant result(5);
    EXPECT_FALSE(khwVariantConverter(KuVariant(), typeIdOf<int>(), result));
    EXPECT_EQ(result.getcr<int>(), 5);
    EXPECT_FALSE(khwVariantConverter(KuVariant(1), typeIdOf<KhwTransfer>(), result));
    EXPECT_EQ(result.getcr<int>(), 5);
    EXPECT_FALSE(khwVariantConverter(KuVariant(), typeIdOf<KhwSingleTransfer>(), result));
    EXPECT_EQ(result.getcr<int>(), 5);
    // Only an empty source asked for KhwTransfer is accepted, giving an empty transfer.
    EXPECT_TRUE(khwVariantConverter(KuVariant(), typeIdOf<KhwTransfer>(), result));
    ASSERT_TRUE(result.isType<KhwTransfer>());
    EXPECT_TRUE(result.getcr<KhwTransfer>().getTransfers().empty());
}

// Nothing in the tests registers the converter, so this conversion succeeding needs it registered
// before main.
TEST(KhwTransfer, RegisteredBeforeMain)
{
    // A property write's result starts as the empty value of its return type.
    KuVariant result = KuVariant().convert(typeIdOf<KhwTransfer>());
    // The converted value is a writable empty transfer; appending one member makes its text 8.
    result.getr<KhwTransfer>().append(single(8));
    EXPECT_EQ(result.toString(), "8");
}
