/*
 * Checks that the device key's Qt meta type is registered under its name, that a key survives
 * being stored in, copied with and taken out of a QVariant, that a variant of another type or an
 * empty one casts to the default key, and that QMetaType can copy-construct, default-construct and
 * destroy keys.
 */
#include "foundation/qt/khwdevicekeymetatype.h"

#include <QVariant>

#include <gtest/gtest.h>

TEST(KhwDeviceKeyMetaType, RegisteredUnderItsName)
{
    const int id = khwDeviceKeyMetaTypeId();
    EXPECT_NE(id, 0);
    // A second call gives the same number, so the type is not registered again.
    EXPECT_EQ(khwDeviceKeyMetaTypeId(), id);
    EXPECT_EQ(QMetaType::fromName("KhwDeviceKey").id(), id);
    EXPECT_STREQ(QMetaType(id).name(), "KhwDeviceKey");
}

TEST(KhwDeviceKeyMetaType, KeyTravelsInsideQVariant)
{
    const KhwDeviceKey key(KhwDeviceKey::USB, 0x7A3E, 0x0101, "Zelbart", "Cam", 42, 1, 5);
    const QVariant held = QVariant::fromValue(key);
    EXPECT_EQ(held.metaType().id(), khwDeviceKeyMetaTypeId());
    const QVariant copy(held);
    const KhwDeviceKey back = qvariant_cast<KhwDeviceKey>(copy);
    EXPECT_TRUE(back == key);
    EXPECT_EQ(back.describe(), key.describe());
}

TEST(KhwDeviceKeyMetaType, OtherVariantsGiveTheDefaultKey)
{
    const KhwDeviceKey fromInt = qvariant_cast<KhwDeviceKey>(QVariant(5));
    EXPECT_TRUE(fromInt == KhwDeviceKey());
    EXPECT_EQ(fromInt.getDeviceType(), KhwDeviceKey::INV);
    EXPECT_TRUE(qvariant_cast<KhwDeviceKey>(QVariant()) == KhwDeviceKey());
}

TEST(KhwDeviceKeyMetaType, MetaTypeConstructsAndDestroysKeys)
{
    const QMetaType type(khwDeviceKeyMetaTypeId());
    const KhwDeviceKey key(KhwDeviceKey::ETH, 1, 2, "M", "P", 3, 0, 0);
    void* copy = type.create(&key);
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(*static_cast<KhwDeviceKey*>(copy) == key);
    type.destroy(copy);
    // Without a source pointer, create default-constructs the key.
    void* fresh = type.create();
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(*static_cast<KhwDeviceKey*>(fresh) == KhwDeviceKey());
    type.destroy(fresh);
}
