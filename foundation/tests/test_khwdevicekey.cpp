/*
 * Tests the device key: the empty default key, the numeric device types, copying and assignment
 * that clone the payload, equality, product matching under a mask, and the text description. A
 * payload subclass counts its live instances, so the copy tests can see exactly when a payload is
 * cloned or deleted. usbKey builds one fixed reference key, optionally with a payload, and the
 * other cases are built as variations of it.
 */
#include "foundation/khwdevicekey.h"

#include "foundation/kuvariant.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// A payload that counts its instances.
class CountedData : public KhwBaseDeviceKeyData
{
public:
    // Every constructor increments the counter and the destructor decrements it, so the counter
    // always equals the number of live payloads.
    explicit CountedData(std::string text) : m_text(std::move(text)) { ++instances; }
    CountedData(const CountedData& other) : KhwBaseDeviceKeyData(other), m_text(other.m_text)
    {
        ++instances;
    }
    ~CountedData() override { --instances; }
    std::unique_ptr<KhwBaseDeviceKeyData> clone() const override
    {
        // Cloning goes through the copy constructor, so each clone is counted too.
        return std::make_unique<CountedData>(*this);
    }
    std::string toString() const override { return m_text; }
    bool isBusy() const override { return false; }

    // Shared by every test; the copy test resets it to 0 before it starts counting.
    static inline int instances = 0;

private:
    std::string m_text;
};

// Arguments in order: type, vendor, product, manufacturer, product name, serial 42 and versions 1
// and 5. The description test shows the serial rendered as #000042 and the versions as v1.05.
KhwDeviceKey usbKey(std::unique_ptr<KhwBaseDeviceKeyData> data = nullptr)
{
    return KhwDeviceKey(KhwDeviceKey::USB, 0x7A3E, 0x0101, "M", "P", 42, 1, 5, std::move(data));
}

} // namespace

TEST(KhwDeviceKey, DefaultIsNoDevice)
{
    const KhwDeviceKey key;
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
    CountedData::instances = 0;
    {
        const KhwDeviceKey original = usbKey(std::make_unique<CountedData>("[free]"));
        EXPECT_EQ(CountedData::instances, 1);
        KhwDeviceKey copy(original);
        EXPECT_EQ(CountedData::instances, 2);
        ASSERT_NE(copy.getKeyData(), nullptr);
        EXPECT_NE(copy.getKeyData(), original.getKeyData());
        EXPECT_EQ(copy.getKeyData()->toString(), "[free]");
        KhwDeviceKey assigned = usbKey(std::make_unique<CountedData>("[other]"));
        EXPECT_EQ(CountedData::instances, 3);
        // Before this line there are three payloads: original, copy and "[other]". Assignment
        // deletes "[other]" and clones "[free]", so the count stays at 3.
        assigned = original; // deletes its own payload, clones the other's
        EXPECT_EQ(CountedData::instances, 3);
        EXPECT_EQ(assigned.getKeyData()->toString(), "[free]");
        const KhwDeviceKey& self = assigned;
        // Self-assignment must neither delete nor duplicate the payload.
        assigned = self;
        EXPECT_EQ(CountedData::instances, 3);
        // The empty key carries no payload, so only the payloads of original and copy remain.
        assigned = KhwDeviceKey();
        EXPECT_EQ(CountedData::instances, 2);
    }
    // Once the scope ends, every key has been destroyed, so every payload must be gone.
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
    // Each case is checked in both directions, through != as well as ==, and again after wrapping
    // both keys in KuVariant.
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
    // The cases expect the vendor to match exactly and the product to match only in the masked
    // bits. For example, 0x12FF & 0xFF00 = 0x1200 = 0x1234 & 0xFF00 matches, while 0x13FF gives
    // 0x1300 and does not. Mask 0 accepts any product, but never a different vendor.
    for (const auto& c : cases)
        EXPECT_EQ(key.matches(c.vendor, c.product, c.mask), c.matches)
            << std::hex << c.vendor << " " << c.product << " " << c.mask;
}

TEST(KhwDeviceKey, Description)
{
    // The vendor and product are four upper-case hex digits, the serial is at least six digits,
    // the version is major, a dot and two minor digits, and any payload text is appended.
    EXPECT_EQ(usbKey().describe(), "<USB><7A3E><0101><M><P><#000042><v1.05>");
    EXPECT_EQ(usbKey(std::make_unique<CountedData>("<busy>")).describe(),
              "<USB><7A3E><0101><M><P><#000042><v1.05><busy>");
    const KhwDeviceKey eth(KhwDeviceKey::ETH, 0xab, 0xcdef, "Zelbart", "Cam", 1234567, 12, 34);
    // 0xab is padded to 00AB, and a seven-digit serial is printed in full rather than cut.
    EXPECT_EQ(eth.describe(), "<ETH><00AB><CDEF><Zelbart><Cam><#1234567><v12.34>");
    std::ostringstream os;
    os << eth;
    EXPECT_EQ(os.str(), eth.describe());
    EXPECT_EQ(KuVariant(eth).toString(), eth.describe());
    // 0x33 has no name in the device-type mapping, so describe throws instead of printing a
    // placeholder.
    const KhwDeviceKey unknown(static_cast<KhwDeviceKey::eDeviceType>(0x33), 0, 0, "", "", 0, 0,
                               0);
    try {
        (void)unknown.describe();
        ADD_FAILURE() << "no exception";
    } catch (const KxEnumStringMapper& e) {
        EXPECT_STREQ(e.what(), "No string found in KhwDeviceKey::eDeviceType");
    }
}
