/*
 * Tests KuVariant::convert and convertPair: a table of built-in numeric and C-string steps, the
 * text fallback, failures with their exact messages, and the order convert uses, which is built-in
 * steps first, then registered converters, then text. Passing true to convertPair limits it to the
 * built-in steps; passing false also lets it call registered converters. The converter list is
 * process-wide state changed through the static registerConverter and unregisterConverter, so each
 * test that touches it removes what it added. The device-layer converter khwVariantConverter is
 * expected to be registered before any test runs.
 */
#include "foundation/transfers/khwtransfer.h"
#include "foundation/variants/kuvariant.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using KuVariantTypes::TypeId;
using KuVariantTypes::typeIdOf;

namespace converttest {

// A type with no built-in step, no text form and no converter of its own, so every conversion from
// it fails unless a test registers one.
struct Config
{
    int field = 0;
};

} // namespace converttest

namespace {

// Passes only if f throws a KxBase whose what() equals message exactly; no throw gives a non-fatal
// failure, and any other exception type is not caught here.
void expectKxBase(const std::function<void()>& f, const std::string& message)
{
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const KxBase& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

using uchar = unsigned char;
using ushort = unsigned short;

// One row of a conversion table: source converted to target must give expected, with the same
// TypeId and an equal value.
struct ConversionCase
{
    KuVariant source;
    TypeId target;
    KuVariant expected; // of the target type
};

} // namespace

// Integer steps wrap like a static_cast: 4294967295u to int is -1, and ushort 40000 to short is
// 40000 - 65536 = -25536; the char(-1) rows expect -1, so they assume a signed char.
TEST(KuVariantConvert, BuiltinMatrix)
{
    // Gives a char* source, a different type from the const char* of a string literal.
    static char mutableText[] = "hi";
    // Null pointers of both C-string types must give empty text rather than failing.
    char* nullMutable = nullptr;
    const char* nullText = nullptr;
    // Only supported pairs appear here; pairs that look as plain, such as int to short or float to
    // double, are listed as failures in MissingConversionsFail.
    const ConversionCase cases[] = {
        // to int
        {KuVariant(true), typeIdOf<int>(), KuVariant(1)},
        {KuVariant(false), typeIdOf<int>(), KuVariant(0)},
        {KuVariant(4294967295u), typeIdOf<int>(), KuVariant(-1)},
        {KuVariant(short{-1}), typeIdOf<int>(), KuVariant(-1)},
        {KuVariant(ushort{65535}), typeIdOf<int>(), KuVariant(65535)},
        {KuVariant(char(-1)), typeIdOf<int>(), KuVariant(-1)},
        {KuVariant(uchar{255}), typeIdOf<int>(), KuVariant(255)},
        // to unsigned int
        {KuVariant(-1), typeIdOf<unsigned int>(), KuVariant(4294967295u)},
        {KuVariant(true), typeIdOf<unsigned int>(), KuVariant(1u)},
        {KuVariant(ushort{65535}), typeIdOf<unsigned int>(), KuVariant(65535u)},
        {KuVariant(uchar{200}), typeIdOf<unsigned int>(), KuVariant(200u)},
        // to short
        {KuVariant(true), typeIdOf<short>(), KuVariant(short{1})},
        {KuVariant(ushort{40000}), typeIdOf<short>(), KuVariant(short{-25536})},
        {KuVariant(char(-3)), typeIdOf<short>(), KuVariant(short{-3})},
        {KuVariant(uchar{200}), typeIdOf<short>(), KuVariant(short{200})},
        // to unsigned short
        {KuVariant(true), typeIdOf<unsigned short>(), KuVariant(ushort{1})},
        {KuVariant(uchar{200}), typeIdOf<unsigned short>(), KuVariant(ushort{200})},
        // to char and unsigned char: the codes 0 and 1, not the digits
        {KuVariant(true), typeIdOf<char>(), KuVariant(char(1))},
        {KuVariant(false), typeIdOf<char>(), KuVariant(char(0))},
        {KuVariant(true), typeIdOf<unsigned char>(), KuVariant(uchar{1})},
        // to float
        {KuVariant(short{-2}), typeIdOf<float>(), KuVariant(-2.0f)},
        {KuVariant(ushort{65535}), typeIdOf<float>(), KuVariant(65535.0f)},
        {KuVariant(char(-5)), typeIdOf<float>(), KuVariant(-5.0f)},
        {KuVariant(uchar{255}), typeIdOf<float>(), KuVariant(255.0f)},
        // to double
        {KuVariant(-7), typeIdOf<double>(), KuVariant(-7.0)},
        {KuVariant(4294967295u), typeIdOf<double>(), KuVariant(4294967295.0)},
        {KuVariant(2147483648u), typeIdOf<double>(), KuVariant(2147483648.0)},
        {KuVariant(short{-300}), typeIdOf<double>(), KuVariant(-300.0)},
        {KuVariant(ushort{65535}), typeIdOf<double>(), KuVariant(65535.0)},
        {KuVariant(char(-128)), typeIdOf<double>(), KuVariant(-128.0)},
        {KuVariant(uchar{128}), typeIdOf<double>(), KuVariant(128.0)},
        // C strings to text; a null pointer gives the empty text
        {KuVariant(static_cast<char*>(mutableText)), typeIdOf<std::string>(),
         KuVariant(std::string("hi"))},
        {KuVariant("abc"), typeIdOf<std::string>(), KuVariant(std::string("abc"))},
        {KuVariant(nullMutable), typeIdOf<std::string>(), KuVariant(std::string())},
        {KuVariant(nullText), typeIdOf<std::string>(), KuVariant(std::string())},
        // the same type, and the TypeId of KuVariant: the value unchanged
        {KuVariant(3), typeIdOf<int>(), KuVariant(3)},
        {KuVariant(3), typeIdOf<KuVariant>(), KuVariant(3)},
        {KuVariant(7ul), typeIdOf<unsigned long>(), KuVariant(7ul)},
    };
    for (const ConversionCase& c : cases) {
        // Names both TypeIds in any failure, since the table rows themselves carry no label.
        SCOPED_TRACE(testing::Message() << c.source.getTypeId() << " -> " << c.target);
        const KuVariant result = c.source.convert(c.target);
        // The type is checked first and stops the test on a mismatch, so the equality below only
        // ever compares values of one type.
        ASSERT_EQ(result.getTypeId(), c.expected.getTypeId());
        EXPECT_TRUE(result == c.expected) << result.toString();
        // every built-in step is found without the registered converters
        EXPECT_TRUE(c.source.convertPair(c.target, true) == c.expected);
    }
}

// A source with no built-in step to std::string is turned into text: false gives "0", a double
// keeps six significant digits (1234567.0 gives "1.23457e+06"), a TypeId gives its type name, and
// an empty variant gives "".
TEST(KuVariantConvert, TextFallback)
{
    const struct
    {
        KuVariant source;
        const char* text;
    } cases[] = {
        {KuVariant(42), "42"},
        {KuVariant(false), "0"},
        {KuVariant(1234567.0), "1.23457e+06"},
        {KuVariant('A'), "A"},
        {KuVariant(7ul), "7"},
        {KuVariant(typeIdOf<int>()), "int"},
        {KuVariant(), ""},
        {KuVariant(KhwTransfer()), "0"},
    };
    for (const auto& c : cases) {
        const KuVariant result = c.source.convert(typeIdOf<std::string>());
        // Stops before getcr, which needs the result to really hold a std::string.
        ASSERT_TRUE(result.isType<std::string>());
        EXPECT_EQ(result.getcr<std::string>(), c.text);
    }
    // The text fallback is not a built-in conversion.
    EXPECT_TRUE(KuVariant(42).convertPair(typeIdOf<std::string>(), true).isEmpty());
}

// Messages follow "KuVariant: cannot convert <source> to <target>" using each type's printed name:
// an empty variant is KuEmpty, std::string appears under its full library name, and invalidTypeId
// appears as <invalid>.
TEST(KuVariantConvert, MissingConversionsFail)
{
    const struct
    {
        KuVariant source;
        TypeId target;
        const char* message;
    } cases[] = {
        {KuVariant(2.5f), typeIdOf<int>(), "KuVariant: cannot convert float to int"},
        {KuVariant(2.5), typeIdOf<float>(), "KuVariant: cannot convert double to float"},
        {KuVariant(2.5f), typeIdOf<double>(), "KuVariant: cannot convert float to double"},
        {KuVariant(2.0), typeIdOf<int>(), "KuVariant: cannot convert double to int"},
        {KuVariant(7ul), typeIdOf<unsigned int>(),
         "KuVariant: cannot convert unsigned long to unsigned int"},
        {KuVariant(7u), typeIdOf<unsigned long>(),
         "KuVariant: cannot convert unsigned int to unsigned long"},
        {KuVariant(7), typeIdOf<unsigned long>(), "KuVariant: cannot convert int to unsigned long"},
        {KuVariant(std::string("42")), typeIdOf<int>(),
         "KuVariant: cannot convert std::__cxx11::basic_string<char, std::char_traits<char>, "
         "std::allocator<char> > to int"},
        {KuVariant(1), typeIdOf<bool>(), "KuVariant: cannot convert int to bool"},
        {KuVariant(true), typeIdOf<float>(), "KuVariant: cannot convert bool to float"},
        {KuVariant(true), typeIdOf<double>(), "KuVariant: cannot convert bool to double"},
        {KuVariant(char(1)), typeIdOf<unsigned int>(),
         "KuVariant: cannot convert char to unsigned int"},
        {KuVariant(1), typeIdOf<short>(), "KuVariant: cannot convert int to short"},
        {KuVariant(short{1}), typeIdOf<unsigned short>(),
         "KuVariant: cannot convert short to unsigned short"},
        {KuVariant(1), typeIdOf<float>(), "KuVariant: cannot convert int to float"},
        {KuVariant(), typeIdOf<int>(), "KuVariant: cannot convert KuEmpty to int"},
        {KuVariant(3), typeIdOf<KuEmpty>(), "KuVariant: cannot convert int to KuEmpty"},
        {KuVariant(), typeIdOf<KuVariant>(), "KuVariant: cannot convert KuEmpty to KuVariant"},
        {KuVariant(converttest::Config{}), typeIdOf<int>(),
         "KuVariant: cannot convert converttest::Config to int"},
        {KuVariant(1), KuVariantTypes::invalidTypeId, "KuVariant: cannot convert int to <invalid>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        expectKxBase([&] { (void)c.source.convert(c.target); }, c.message);
        // Where convert throws, convertPair with registered converters allowed returns an empty
        // variant instead.
        EXPECT_TRUE(c.source.convertPair(c.target, false).isEmpty());
    }
}

// Unlike the built-in types, a record gets no text fallback, so even conversion to std::string
// fails.
TEST(KuVariantConvert, PlainValuesHaveNoText)
{
    // A configuration record converts to nothing, not even text.
    const KuVariant record(converttest::Config{});
    EXPECT_TRUE(record.convertPair(typeIdOf<std::string>(), false).isEmpty());
    EXPECT_THROW((void)record.convert(typeIdOf<std::string>()), KxBase);
}

// An empty source converts to KuEmpty as an empty variant and to "" as text; a KhwTransfer with no
// transfers comes only from the registered device-layer converter.
TEST(KuVariantConvert, EmptySource)
{
    EXPECT_TRUE(KuVariant().convert(typeIdOf<KuEmpty>()).isEmpty());
    EXPECT_EQ(KuVariant().convert(typeIdOf<std::string>()).getcr<std::string>(), "");
    const KuVariant transfer = KuVariant().convert(typeIdOf<KhwTransfer>());
    ASSERT_TRUE(transfer.isType<KhwTransfer>());
    EXPECT_TRUE(transfer.getcr<KhwTransfer>().getTransfers().empty());
    // The empty transfer comes from a registered converter, not a built-in one.
    EXPECT_TRUE(KuVariant().convertPair(typeIdOf<KhwTransfer>(), true).isEmpty());
    // get<> reaches the same converter, as its empty transfer list shows.
    EXPECT_TRUE(KuVariant().get<KhwTransfer>().getTransfers().empty());
}

namespace {

// Counts calls across tests, so each test that reads it resets it after registering.
int g_shortToIntCalls = 0;
bool shortToInt(const KuVariant& source, const TypeId& target, KuVariant& result)
{
    ++g_shortToIntCalls;
    // Declines by returning false and leaving result untouched, so the search goes on to the next
    // converter.
    if (!source.isType<short>() || target != typeIdOf<int>())
        return false;
    // 999 differs from the built-in result 5, so a wrong order would show in the value as well as
    // in the count.
    result = KuVariant(999);
    return true;
}

bool intToText(const KuVariant& source, const TypeId& target, KuVariant& result)
{
    if (!source.isType<int>() || target != typeIdOf<std::string>())
        return false;
    // A text unlike the fallback "42", so the test can tell which one answered.
    result = KuVariant(std::string("forty-two"));
    return true;
}

int g_declineCalls = 0;
// Declines every request and only counts calls, to show whether a lookup reached the registered
// converters at all.
bool decline(const KuVariant&, const TypeId&, KuVariant&)
{
    ++g_declineCalls;
    return false;
}

// Throws only for a Config source, to check that convert passes the converter's own exception on
// instead of its "cannot convert" message.
bool throwing(const KuVariant& source, const TypeId&, KuVariant&)
{
    if (source.isType<converttest::Config>())
        throw KxBase("converter failed");
    return false;
}

// Keeps a converter registered for one scope.
class Registration
{
public:
    // Registers on construction and unregisters the same pointer on destruction, so the converter
    // is removed even when an ASSERT ends the test early; copying is deleted so it is removed only
    // once.
    explicit Registration(KuVariantConverterFunction f) : m_f(f) { KuVariant::registerConverter(f); }
    ~Registration() { KuVariant::unregisterConverter(m_f); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

private:
    KuVariantConverterFunction m_f;
};

} // namespace

TEST(KuVariantConvert, BuiltinsComeBeforeRegisteredConverters)
{
    const Registration r(&shortToInt);
    // Reset after registering, since the counter is shared with earlier tests.
    g_shortToIntCalls = 0;
    EXPECT_EQ(KuVariant(short{5}).convert(typeIdOf<int>()).getcr<int>(), 5);
    // The built-in short to int step answered (5, not 999), so the registered converter was never
    // asked.
    EXPECT_EQ(g_shortToIntCalls, 0);
}

TEST(KuVariantConvert, RegisteredConvertersComeBeforeTheTextFallback)
{
    const Registration r(&intToText);
    // The registered converter wins over the text fallback, which would have given "42".
    EXPECT_EQ(KuVariant(42).convert(typeIdOf<std::string>()).getcr<std::string>(), "forty-two");
    EXPECT_EQ(KuVariant(42).get<std::string>(), "forty-two");
    // Neither the registered converter nor the text fallback counts as a built-in step.
    EXPECT_TRUE(KuVariant(42).convertPair(typeIdOf<std::string>(), true).isEmpty());
    // Comparisons never use registered converters: a number never equals its text.
    EXPECT_FALSE(KuVariant(42) == KuVariant(std::string("forty-two")));
}

TEST(KuVariantConvert, BuiltinOnlyCallsNoRegisteredConverter)
{
    const Registration r(&decline);
    g_declineCalls = 0;
    (void)KuVariant(1.5).convertPair(typeIdOf<int>(), true);
    // 1.5 to int has no built-in step; with true the search stops there without calling decline.
    EXPECT_EQ(g_declineCalls, 0);
    (void)KuVariant(1.5).convertPair(typeIdOf<int>(), false);
    // With false, decline is asked once, declines, and the result is empty.
    EXPECT_EQ(g_declineCalls, 1);
}

// Uses raw calls rather than Registration, because it has to check how repeated registrations and
// removals are counted.
TEST(KuVariantConvert, RegisteringTwiceAndRemovingOnce)
{
    KuVariant::registerConverter(&decline);
    KuVariant::registerConverter(&decline);
    KuVariant::unregisterConverter(&decline);
    g_declineCalls = 0;
    (void)KuVariant(1.5).convertPair(typeIdOf<int>(), false);
    // Two registrations minus one removal leave one, so decline runs exactly once.
    EXPECT_EQ(g_declineCalls, 1);
    KuVariant::unregisterConverter(&decline);
    (void)KuVariant(1.5).convertPair(typeIdOf<int>(), false);
    // After the second removal, decline is no longer called and the count stays at 1.
    EXPECT_EQ(g_declineCalls, 1);
    // Removing a function that is not registered does nothing.
    KuVariant::unregisterConverter(&decline);
}

TEST(KuVariantConvert, ConverterExceptionsPassUnchanged)
{
    const Registration r(&throwing);
    // A Config to int request reaches the registered converter after the built-in steps fail, and
    // its KxBase arrives with its own message.
    expectKxBase([] { (void)KuVariant(converttest::Config{}).convert(typeIdOf<int>()); },
                 "converter failed");
}

TEST(KuVariantConvert, DeviceLayerConverterIsRegisteredAndRemovable)
{
    // Removing the converter makes the empty-to-KhwTransfer step fail with the usual message.
    KuVariant::unregisterConverter(&khwVariantConverter);
    expectKxBase([] { (void)KuVariant().convert(typeIdOf<KhwTransfer>()); },
                 "KuVariant: cannot convert KuEmpty to KhwTransfer");
    // The check above is non-fatal, so the converter is always registered again for the tests that
    // follow.
    KuVariant::registerConverter(&khwVariantConverter);
    EXPECT_TRUE(KuVariant().convert(typeIdOf<KhwTransfer>()).isType<KhwTransfer>());
}
