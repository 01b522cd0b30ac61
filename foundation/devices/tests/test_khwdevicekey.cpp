/*
 * Exercises KhwDeviceKey: defaults, payload ownership across copy and assignment, equality and
 * ordering, masked matching, the three text forms, type names, the bit record and the serialisable
 * interface. Payload handling is observed through CountedData, whose shared count rises and falls
 * with each instance, so a missing clone or a leak shows as a wrong count. Record tests write keys
 * into an in-memory buffer with writeKey and read them back with readKey. One test also hands the
 * written bytes to a Python bit-field reader as an independent decoding.
 */
#include "foundation/devices/khwdevicekey.h"

#include "foundation/variants/kuvariant.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// A payload that counts its instances.
class CountedData : public KhwBaseDeviceKeyData
{
public:
    // Each construction raises the shared count and each destruction lowers it, so a payload that
    // is leaked or freed twice shows as a wrong count.
    explicit CountedData(std::string text) : m_text(std::move(text)) { ++instances; }
    // The copy constructor counts too, because clone builds its copy through it.
    CountedData(const CountedData& other) : KhwBaseDeviceKeyData(other), m_text(other.m_text)
    {
        ++instances;
    }
    ~CountedData() override { --instances; }
    std::unique_ptr<KhwBaseDeviceKeyData> clone() const override
    {
        return std::make_unique<CountedData>(*this);
    }
    std::string toString() const override { return m_text; }
    bool isBusy() const override { return false; }

    // Shared by every instance; CopiesCloneThePayload resets it before counting.
    static inline int instances = 0;

private:
    std::string m_text;
};

// The base key of most tests; describe gives "<USB><7A3E><0101><M><P><#000042><v1.05>" plus any
// payload text.
KhwDeviceKey usbKey(std::unique_ptr<KhwBaseDeviceKeyData> data = nullptr)
{
    return KhwDeviceKey(KhwDeviceKey::USB, 0x7A3E, 0x0101, "M", "P", 42, 1, 5, std::move(data));
}

} // namespace

TEST(KhwDeviceKey, DefaultIsNoDevice)
{
    const KhwDeviceKey key;
    // The type is compared as a number: INV is 0.
    EXPECT_EQ(key.getDeviceType(), 0u);
    EXPECT_EQ(key.getVendorId(), 0u);
    EXPECT_EQ(key.getProductId(), 0u);
    EXPECT_EQ(key.getManufacturer(), "");
    EXPECT_EQ(key.getProductName(), "");
    EXPECT_EQ(key.getSerialNumber(), 0u);
    EXPECT_EQ(key.getKeyData(), nullptr);
    EXPECT_EQ(key.describe(), "<INV>");
}

TEST(KhwDeviceKey, DeviceTypeValues)
{
    EXPECT_EQ(usbKey().getDeviceType(), 0x40u);
    const KhwDeviceKey eth(KhwDeviceKey::ETH, 1, 2, "", "", 0, 0, 0);
    EXPECT_EQ(eth.getDeviceType(), 0x50u);
}

TEST(KhwDeviceKey, CopiesCloneThePayload)
{
    // Reset so that counts left by other tests cannot shift the expected 1, 2, 3.
    CountedData::instances = 0;
    {
        const KhwDeviceKey original = usbKey(std::make_unique<CountedData>("[free]"));
        EXPECT_EQ(CountedData::instances, 1);
        // The copy owns a clone: the count goes from 1 to 2 and the pointers differ.
        KhwDeviceKey copy(original);
        EXPECT_EQ(CountedData::instances, 2);
        ASSERT_NE(copy.getKeyData(), nullptr);
        EXPECT_NE(copy.getKeyData(), original.getKeyData());
        EXPECT_EQ(copy.getKeyData()->toString(), "[free]");
        KhwDeviceKey assigned = usbKey(std::make_unique<CountedData>("[other]"));
        EXPECT_EQ(CountedData::instances, 3);
        assigned = original; // deletes its own payload, clones the other's
        EXPECT_EQ(CountedData::instances, 3);
        EXPECT_EQ(assigned.getKeyData()->toString(), "[free]");
        const KhwDeviceKey& self = assigned;
        // Self-assignment must neither free the payload before cloning it nor add a clone: the
        // count stays 3.
        assigned = self;
        EXPECT_EQ(CountedData::instances, 3);
        // Assigning a key without payload frees the old payload: 3 to 2, leaving those of original
        // and copy.
        assigned = KhwDeviceKey();
        EXPECT_EQ(CountedData::instances, 2);
    }
    // Leaving the scope frees the remaining two, back to 0.
    EXPECT_EQ(CountedData::instances, 0);
}

TEST(KhwDeviceKey, Equality)
{
    using K = KhwDeviceKey;
    const K base = usbKey();
    const struct
    {
        K other;
        bool equal;
    } cases[] = {
        {usbKey(), true},
        {K(K::USB, 0x7A3E, 0x0101, "M", "P", 42, 9, 9), true}, // versions are not compared
        {usbKey(std::make_unique<CountedData>("x")), true},     // nor is the payload
        {K(K::ETH, 0x7A3E, 0x0101, "M", "P", 42, 1, 5), false},
        {K(K::USB, 0x7A3F, 0x0101, "M", "P", 42, 1, 5), false},
        {K(K::USB, 0x7A3E, 0x0102, "M", "P", 42, 1, 5), false},
        {K(K::USB, 0x7A3E, 0x0101, "N", "P", 42, 1, 5), false},
        {K(K::USB, 0x7A3E, 0x0101, "M", "Q", 42, 1, 5), false},
        {K(K::USB, 0x7A3E, 0x0101, "M", "P", 43, 1, 5), false},
    };
    // Each case is checked both ways round, through != and through KuVariant, whose equality must
    // agree with operator==.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.other.describe());
        EXPECT_EQ(base == c.other, c.equal);
        EXPECT_EQ(c.other == base, c.equal);
        EXPECT_EQ(base != c.other, !c.equal);
        EXPECT_EQ(KuVariant(base) == KuVariant(c.other), c.equal);
    }
}

TEST(KhwDeviceKey, MatchesWithMask)
{
    const KhwDeviceKey key(KhwDeviceKey::USB, 0x7A3E, 0x1234, "", "", 0, 0, 0);
    const struct
    {
        uint16_t vendor;
        uint16_t product;
        uint16_t mask;
        bool matches;
    } cases[] = {
        {0x7A3E, 0x1234, 0xFFFF, true},
        {0x7A3E, 0x1235, 0xFFFF, false},
        {0x7A3E, 0x12FF, 0xFF00, true},
        {0x7A3E, 0x13FF, 0xFF00, false},
        {0x7A3E, 0x0034, 0x00FF, true},
        {0x7A3E, 0xFFFF, 0x0000, true},
        {0x7A3F, 0x1234, 0xFFFF, false},
        {0x7A3F, 0x0000, 0x0000, false},
    };
    // Only the product id is masked. With mask 0xFF00, 0x12FF and 0x1234 both give 0x1200 and
    // match, while 0x13FF gives 0x1300 and does not. Mask 0 passes any product id, but vendor
    // 0x7A3F still fails.
    for (const auto& c : cases)
        EXPECT_EQ(key.matches(c.vendor, c.product, c.mask), c.matches)
            << std::hex << c.vendor << " " << c.product << " " << c.mask;
}

TEST(KhwDeviceKey, Description)
{
    // The serial is padded to six digits (42 gives #000042) and the minor version to two (5 gives
    // 05).
    EXPECT_EQ(usbKey().describe(), "<USB><7A3E><0101><M><P><#000042><v1.05>");
    EXPECT_EQ(usbKey(std::make_unique<CountedData>("<busy>")).describe(),
              "<USB><7A3E><0101><M><P><#000042><v1.05><busy>");
    const KhwDeviceKey eth(KhwDeviceKey::ETH, 0xab, 0xcdef, "Zelbart", "Cam", 1234567, 12, 34);
    // Ids appear as four uppercase hex digits (0xab gives 00AB); a seven-digit serial is not cut.
    EXPECT_EQ(eth.describe(), "<ETH><00AB><CDEF><Zelbart><Cam><#1234567><v12.34>");
    std::ostringstream os;
    os << eth;
    EXPECT_EQ(os.str(), eth.describe());
    // operator<< and KuVariant's text both give the description.
    EXPECT_EQ(KuVariant(eth).toString(), eth.describe());
    // 0x33 is not in the table, so describe throws the mapper's exception.
    const KhwDeviceKey unknown(static_cast<KhwDeviceKey::eDeviceType>(0x33), 0, 0, "", "", 0, 0,
                               0);
    try {
        (void)unknown.describe();
        ADD_FAILURE() << "no exception";
    } catch (const KxEnumStringMapper& e) {
        EXPECT_STREQ(e.what(), "No string found in KhwDeviceKey::eDeviceType");
    }
}

// ---- text forms, order, record ----

#include "foundation/records/kubitfilebuffer.h"
#include "foundation/files/kudatabufferfilehandle.h"
#include "foundation/files/kufile.h"
#include "foundation/records/tests/pythonbitfields.h"

#include <random>
#include <unistd.h>
#include <vector>

namespace {

using K = KhwDeviceKey;
using ByteVector = std::vector<unsigned char>;

// Writes record index 0 through a KuFile onto an in-memory buffer. The file is destroyed before
// the bytes are copied out, and a buffer with no storage gives an empty vector.
ByteVector writeKey(KhwDeviceKey key)
{
    KuDataBuffer<unsigned char> bytes;
    {
        KuFile file(std::make_unique<KuDataBufferFileHandle>(&bytes, false));
        key.serialize(0, file);
    }
    const unsigned char* p = bytes.getConstPtr();
    return p ? ByteVector(p, p + bytes.getLength()) : ByteVector();
}

// Reads one record through a default key's deserialize with an empty start value and returns the
// key the result holds.
KhwDeviceKey readKey(const ByteVector& bytes)
{
    KuDataBuffer<unsigned char> buffer(uint32_t(bytes.size()), bytes.data());
    KuFile file(std::make_unique<KuDataBufferFileHandle>(buffer));
    const KuVariant value = KhwDeviceKey().deserialize(file, KuVariant());
    return value.getcr<KhwDeviceKey>();
}

// Every field of the key, versions included (operator== leaves them out).
void expectSameFields(const KhwDeviceKey& actual, const KhwDeviceKey& expected)
{
    EXPECT_EQ(actual.getDeviceType(), expected.getDeviceType());
    EXPECT_EQ(actual.getVendorId(), expected.getVendorId());
    EXPECT_EQ(actual.getProductId(), expected.getProductId());
    EXPECT_EQ(actual.getManufacturer(), expected.getManufacturer());
    EXPECT_EQ(actual.getProductName(), expected.getProductName());
    EXPECT_EQ(actual.getSerialNumber(), expected.getSerialNumber());
    EXPECT_EQ(actual.getVersionMajor(), expected.getVersionMajor());
    EXPECT_EQ(actual.getVersionMinor(), expected.getVersionMinor());
}

} // namespace

// The default key has an empty short text but the long text "INV##000000". With serial 1 the key
// is not unprogrammed and gives " #000001", leading space included. Only the first "/" of the
// product changes ("X/Y/Z" becomes "X_Y/Z"), and the manufacturer "a/b" never enters the long
// text.
TEST(KhwDeviceKey, TextForms)
{
    const struct
    {
        K key;
        const char* shortText;
        const char* longText;
        const char* description;
    } cases[] = {
        {K(), "", "INV##000000", "<INV>"},
        {K(K::USB, 1, 2, "M", "", 0, 0, 0), "<unprogrammed>", "USB##000000",
         "<USB><0001><0002><M><><#000000><v0.00>"},
        {K(K::USB, 1, 2, "", "", 1, 0, 0), " #000001", "USB##000001",
         "<USB><0001><0002><><><#000001><v0.00>"},
        {K(K::ETH, 1, 2, "", "Cam", 123, 0, 0), "Cam #000123", "ETH#Cam#000123",
         "<ETH><0001><0002><><Cam><#000123><v0.00>"},
        {K(K::LOC, 1, 2, "", "X", 1234567, 0, 0), "X #1234567", "LOC#X#1234567",
         "<LOC><0001><0002><><X><#1234567><v0.00>"},
        {K(K::USB, 1, 2, "", "X/Y/Z", 7, 0, 0), "X/Y/Z #000007", "USB#X_Y/Z#000007",
         "<USB><0001><0002><><X/Y/Z><#000007><v0.00>"},
        {K(K::HID, 0x7A3E, 0x0101, "M", "P", 42, 1, 5), "P #000042", "HID#P#000042",
         "<HID><7A3E><0101><M><P><#000042><v1.05>"},
        {usbKey(std::make_unique<CountedData>("<payload>")), "P #000042", "USB#P#000042",
         "<USB><7A3E><0101><M><P><#000042><v1.05><payload>"},
        {K(K::USBSTICK, 0xFFFF, 0xABCD, "a/b", "c", 4294967295u, 255, 255), "c #4294967295",
         "USBSTICK#c#4294967295", "<USBSTICK><FFFF><ABCD><a/b><c><#4294967295><v255.255>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.key.toString(), c.shortText);
        EXPECT_EQ(c.key.toLongString(), c.longText);
        EXPECT_EQ(c.key.describe(), c.description);
    }
}

TEST(KhwDeviceKey, DeviceTypeNames)
{
    const std::pair<K::eDeviceType, const char*> names[] = {
        {K::INV, "INV"}, {K::LOC, "LOC"}, {K::USB, "USB"},   {K::HID, "HID"},
        {K::DINPUT, "DINPUT"}, {K::ETH, "ETH"}, {K::ELO, "ELO"}, {K::USBSTICK, "USBSTICK"},
    };
    // Every table entry maps to its name through deviceTypeToString and through operator<<.
    for (const auto& [type, name] : names) {
        EXPECT_EQ(K::deviceTypeToString(type), name);
        std::ostringstream os;
        os << type;
        EXPECT_EQ(os.str(), name);
    }
    // Values between entries (0x43, just past DINPUT 0x42) and values far outside throw the same
    // exception, also through operator<<.
    for (const uint32_t outside : {0x01u, 0x43u, 0x51u, 0x80000000u}) {
        try {
            (void)K::deviceTypeToString(static_cast<K::eDeviceType>(outside));
            ADD_FAILURE() << "no exception for " << outside;
        } catch (const KxEnumStringMapper& e) {
            EXPECT_STREQ(e.what(), "No string found in KhwDeviceKey::eDeviceType");
        }
        std::ostringstream os;
        EXPECT_THROW(os << static_cast<K::eDeviceType>(outside), KxEnumStringMapper);
    }
}

TEST(KhwDeviceKey, OrderFollowsTheFieldsInTheirRank)
{
    // Each pair: `lower` sorts before `higher` because of the first field in which they differ,
    // whatever the later fields say.
    const auto negative = static_cast<K::eDeviceType>(0x80000000u);
    // As signed 32-bit, 0x80000000 lies below INV's 0, so that key sorts first. USB 0x40 sorts
    // before ETH 0x50 although its later fields are all at their maximum. Manufacturers compare as
    // strings: "Ab" before "B" and "A" before "AB". Product name P before Q decides before the
    // serial. Serial 0x7FFFFFFF before 0x80000000 shows that the serial, unlike the type, compares
    // unsigned.
    const struct
    {
        K lower;
        K higher;
    } cases[] = {
        {K(K::USB, 0xFFFF, 0xFFFF, "zzz", "zzz", 0xFFFFFFFF, 9, 9), K(K::ETH, 0, 0, "", "", 0, 0, 0)},
        {K(K::ETH, 0xFFFF, 0xFFFF, "zzz", "zzz", 0xFFFFFFFF, 9, 9), K(K::ELO, 0, 0, "", "", 0, 0, 0)},
        {K(K::HID, 0xFFFF, 0xFFFF, "z", "z", 9, 0, 0), K(K::DINPUT, 0, 0, "", "", 0, 0, 0)},
        {K(negative, 9, 9, "z", "z", 9, 0, 0), K()}, // the type compares as signed
        {K(), K(K::LOC, 0, 0, "", "", 0, 0, 0)},
        {K(K::USB, 1, 0xFFFF, "zzz", "z", 9, 0, 0), K(K::USB, 2, 0, "", "", 0, 0, 0)},
        {K(K::USB, 1, 0xFFFF, "Ab", "z", 9, 0, 0), K(K::USB, 1, 0, "B", "", 0, 0, 0)},
        {K(K::USB, 1, 0xFFFF, "A", "z", 9, 0, 0), K(K::USB, 1, 0, "AB", "", 0, 0, 0)},
        {K(K::USB, 1, 1, "M", "zzz", 9, 0, 0), K(K::USB, 1, 2, "M", "", 0, 0, 0)},
        {K(K::USB, 1, 1, "M", "P", 0xFFFFFFFF, 0, 0), K(K::USB, 1, 1, "M", "Q", 0, 0, 0)},
        {K(K::USB, 1, 1, "M", "P", 0x7FFFFFFF, 9, 9), K(K::USB, 1, 1, "M", "P", 0x80000000, 0, 0)},
    };
    for (const auto& c : cases) {
        // The case index, taken from the pointer difference, identifies a failing pair.
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        EXPECT_TRUE(c.lower < c.higher);
        EXPECT_FALSE(c.higher < c.lower);
        // A difference in a rank field also makes the keys unequal, so equivalence matches
        // equality.
        EXPECT_NE(c.lower, c.higher);
    }
    // Versions and payload take no part: neither sorts before the other.
    const K plain = usbKey();
    const K other(K::USB, 0x7A3E, 0x0101, "M", "P", 42, 7, 7,
                  std::make_unique<CountedData>("payload"));
    // The keys differ only in versions and payload, so neither is less: they are equivalent.
    EXPECT_FALSE(plain < other);
    EXPECT_FALSE(other < plain);
}

TEST(KhwDeviceKey, RecordRoundTripsAndMatchesAnIndependentReading)
{
    // The independent reading runs a Python helper, so the test stops at once without python3.
    ASSERT_EQ(access("/usr/bin/python3", X_OK), 0) << "python3 is one of the test dependencies";
    // Per type: the type written, the type read back and its bus code. Only LOC, ETH and HID come
    // back as themselves, HID through its flag; all others come back as USB.
    const struct
    {
        K::eDeviceType written;
        K::eDeviceType readBack;
        uint32_t busCode;
    } types[] = {
        {K::INV, K::USB, 0},    {K::LOC, K::LOC, 2}, {K::USB, K::USB, 0},
        {K::HID, K::HID, 0},    {K::DINPUT, K::USB, 0}, {K::ETH, K::ETH, 1},
        {K::ELO, K::USB, 0},    {K::USBSTICK, K::USB, 0},
    };
    // Empty texts, short texts, and 31 characters, the longest written uncut.
    const std::pair<std::string, std::string> texts[] = {
        {"", ""}, {"Zelbart", "Cam"}, {std::string(31, 'm'), std::string(31, 'p')}};
    // Every record is a whole number of bytes, so all of them go to one independent reading as
    // one byte string: per record its 3-bit fill count, then its fields.
    ByteVector all;
    std::vector<uint32_t> widths;
    std::vector<uint64_t> expected;
    for (const auto& t : types) {
        for (const auto& [manufacturer, product] : texts) {
            const K key(t.written, 0x7A3E, 0xC001, manufacturer, product, 0xDEADBEEF, 3, 250,
                        std::make_unique<CountedData>("payload"));
            SCOPED_TRACE(key.describe());
            const ByteVector bytes = writeKey(key);
            const uint32_t m = uint32_t(manufacturer.size()), p = uint32_t(product.size());
            // 96 fixed bits make 12 bytes, plus one byte per character: a 7- and a 3-character
            // text give 12 + 7 + 3 = 22.
            ASSERT_EQ(bytes.size(), 12 + m + p);

            const K back = readKey(bytes);
            expectSameFields(back, K(t.readBack, 0x7A3E, 0xC001, manufacturer, product, 0xDEADBEEF,
                                     3, 250));
            // The record holds no payload, so the key read back has none.
            EXPECT_EQ(back.getKeyData(), nullptr);

            all.insert(all.end(), bytes.begin(), bytes.end());
            // The widths follow the record: fill count, bus code, both ids, each text as a 5-bit
            // length plus 8 bits per character, then serial, versions and HID flag.
            widths.insert(widths.end(), {3, 2, 16, 16, 5});
            widths.insert(widths.end(), m, 8);
            widths.push_back(5);
            widths.insert(widths.end(), p, 8);
            widths.insert(widths.end(), {32, 8, 8, 1});
            // The fill count is expected to be 0 because each record fills whole bytes.
            expected.insert(expected.end(), {0, t.busCode, 0x7A3E, 0xC001, m});
            for (const char ch : manufacturer)
                expected.push_back(uint8_t(ch));
            expected.push_back(p);
            for (const char ch : product)
                expected.push_back(uint8_t(ch));
            // The HID flag is 1 only for HID.
            expected.insert(expected.end(), {0xDEADBEEF, 3, 250, t.written == K::HID ? 1u : 0u});
        }
    }
    // All records are decoded at once by the Python helper and must give the same field values.
    EXPECT_EQ(zeltest::fieldsByPython(all, widths, false), expected);
}

TEST(KhwDeviceKey, LongTextsAreWrittenCutTo31Characters)
{
    // Forty characters, nine more than the record keeps.
    const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    const K key(K::ETH, 1, 2, forty, "Cam", 777, 4, 5);
    const ByteVector bytes = writeKey(key);
    // 12 fixed bytes, plus 31 for the cut manufacturer and 3 for "Cam".
    EXPECT_EQ(bytes.size(), 12u + 31 + 3);
    const K back = readKey(bytes);
    expectSameFields(back, K(K::ETH, 1, 2, forty.substr(0, 31), "Cam", 777, 4, 5));

    // An 80-character product name is cut the same way, to its first 31 characters.
    const K product(K::HID, 1, 2, "M", forty + forty, 778, 6, 7);
    const K productBack = readKey(writeKey(product));
    expectSameFields(productBack, K(K::HID, 1, 2, "M", forty.substr(0, 31), 778, 6, 7));
}

TEST(KhwDeviceKey, ShortRecordsGiveTheFieldsReadCompletely)
{
    const K full(K::HID, 0x1234, 0x5678, "Mf", "Prod", 0x01020304, 7, 8);
    const ByteVector bytes = writeKey(full);
    // 12 fixed bytes, plus 2 for "Mf" and 4 for "Prod".
    ASSERT_EQ(bytes.size(), 18u);
    // Field ends in bits from the file start, and the key that holds the fields up to each end.
    const K::eDeviceType usb = K::USB;
    // Ends follow from the layout: fill count and bus code 5, each id 16 (21, 37), "Mf" 5 + 16
    // (58), "Prod" 5 + 32 (95), serial 32 (127), versions 8 each (135, 143), HID flag 1 (144). The
    // type stays USB until that last bit.
    const struct
    {
        uint32_t end;
        K key;
    } fields[] = {
        {5, K(usb, 0, 0, "", "", 0, 0, 0)},
        {21, K(usb, 0x1234, 0, "", "", 0, 0, 0)},
        {37, K(usb, 0x1234, 0x5678, "", "", 0, 0, 0)},
        {58, K(usb, 0x1234, 0x5678, "Mf", "", 0, 0, 0)},
        {95, K(usb, 0x1234, 0x5678, "Mf", "Prod", 0, 0, 0)},
        {127, K(usb, 0x1234, 0x5678, "Mf", "Prod", 0x01020304, 0, 0)},
        {135, K(usb, 0x1234, 0x5678, "Mf", "Prod", 0x01020304, 7, 0)},
        {143, K(usb, 0x1234, 0x5678, "Mf", "Prod", 0x01020304, 7, 8)},
        {144, full},
    };
    // For each prefix of 0 to 18 bytes, the expected key is that of the last field ending within 8
    // x length bits. A 7-byte prefix (56 bits) reaches 37 but not 58, so it holds both ids only; 0
    // bytes give the default key.
    for (size_t length = 0; length <= bytes.size(); ++length) {
        SCOPED_TRACE(length);
        const uint32_t limit = uint32_t(8 * length); // the fill count stays 0
        K expected;
        for (const auto& f : fields)
            if (f.end <= limit)
                expected = f.key;
        expectSameFields(readKey(ByteVector(bytes.begin(), bytes.begin() + long(length))), expected);
    }
    // Cut right after the product id: type from the bus code, empty texts, serial 0.
    const ByteVector eth = writeKey(K(K::ETH, 0xAAAA, 0xBBBB, "M", "P", 5, 1, 1));
    expectSameFields(readKey(ByteVector(eth.begin(), eth.begin() + 5)),
                     K(K::ETH, 0xAAAA, 0xBBBB, "", "", 0, 0, 0));
}

TEST(KhwDeviceKey, BusCodeThreeAndDamagedRecordsReadWithoutThrowing)
{
    // Fill count 0, bus code 3: the "no device" key, whatever follows.
    ByteVector stop = writeKey(K(K::ETH, 1, 2, "M", "P", 3, 4, 5));
    // Bits 3 and 4 of the first byte, right after the 3-bit fill count, are the bus code; setting
    // both gives 3.
    stop[0] |= 0x18;
    expectSameFields(readKey(stop), K());
    // A one-byte file whose fill count leaves fewer bits than the header itself.
    expectSameFields(readKey({0x07}), K());
    // An empty file gives the default key too.
    expectSameFields(readKey({}), K());

    // A fixed seed gives the same 300 random files of 0 to 59 bytes on every run.
    std::mt19937 random(18);
    for (int i = 0; i < 300; ++i) {
        ByteVector bytes(random() % 60);
        for (auto& b : bytes)
            b = uint8_t(random());
        EXPECT_NO_THROW((void)readKey(bytes)) << i;
    }
}

TEST(KhwDeviceKey, IsASerializableNamedKey)
{
    K key = usbKey(std::make_unique<CountedData>("payload"));
    // A full key and a default key are both named "key".
    EXPECT_EQ(key.getName(), "key");
    EXPECT_EQ(K().getName(), "key");

    const KuVariant current = key.getValue(0);
    ASSERT_FALSE(current.isEmpty());
    // Index 0 gives a copy equal to the key, and the payload comes along as a clone.
    EXPECT_EQ(current.getcr<K>(), key);
    ASSERT_NE(current.getcr<K>().getKeyData(), nullptr);
    // Any other index gives an empty value.
    EXPECT_TRUE(key.getValue(1).isEmpty());

    const K other(K::ETH, 9, 8, "N", "Q", 7, 6, 5);
    // setValue takes every field of the held key, the payload too, so key's payload is gone
    // because other has none.
    EXPECT_TRUE(key.setValue(0, KuVariant(other)).isEmpty());
    expectSameFields(key, other);
    EXPECT_EQ(key.getKeyData(), nullptr);
    // Index 3 is ignored: key still equals other.
    key.setValue(3, KuVariant(usbKey()));
    EXPECT_EQ(key, other);
    // A variant holding an int, or holding nothing, throws KxBase.
    EXPECT_THROW(key.setValue(0, KuVariant(int(5))), KxBase);
    EXPECT_THROW(key.setValue(0, KuVariant()), KxBase);

    // Only index 0 writes a record.
    KuDataBuffer<unsigned char> bytes;
    {
        KuFile file(std::make_unique<KuDataBufferFileHandle>(&bytes, false));
        key.serialize(1, file);
    }
    // serialize with index 1 writes no bytes.
    EXPECT_EQ(bytes.getLength(), 0u);
    // A closed file holds no record: the "no device" key.
    KuFile closed;
    // The start value is not passed through: a closed file gives the default key.
    expectSameFields(key.deserialize(closed, KuVariant(usbKey())).getcr<K>(), K());
}

TEST(KhwDeviceKey, BusyFollowsThePayload)
{
    class BusyData : public KhwBaseDeviceKeyData
    {
    public:
        explicit BusyData(bool busy) : m_busy(busy) {}
        std::unique_ptr<KhwBaseDeviceKeyData> clone() const override
        {
            return std::make_unique<BusyData>(*this);
        }
        std::string toString() const override { return ""; }
        bool isBusy() const override { return m_busy; }

    private:
        bool m_busy;
    };
    // No payload means not busy; otherwise the payload answers.
    EXPECT_FALSE(usbKey().isBusy());
    EXPECT_FALSE(usbKey(std::make_unique<BusyData>(false)).isBusy());
    EXPECT_TRUE(usbKey(std::make_unique<BusyData>(true)).isBusy());
    // A copy stays busy through its cloned payload.
    EXPECT_TRUE(K(usbKey(std::make_unique<BusyData>(true))).isBusy());
}
