/*
 * Checks how the device-key list model turns a list of keys and a current key into rows: the
 * display texts, the icons per bus type, the key carried as user data, the item flags set by busy
 * state and the current key, the lookup by key, and that each change is signalled as a layout
 * change alone. BusyData and cam() build keys that differ only in bus type, serial, product text
 * and busy flag. Every test works on its own model.
 */
#include "gui/kqthwdevicekeylistmodel.h"
#include "gui/tests/guitestsupport.h"

#include <QPixmap>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Device-key data whose only state is the busy flag. clone copies that flag, so copies of a key
// stay busy or free as built.
class BusyData : public KhwBaseDeviceKeyData
{
public:
    explicit BusyData(bool busy) : m_busy(busy) {}
    std::unique_ptr<KhwBaseDeviceKeyData> clone() const override { return std::make_unique<BusyData>(m_busy); }
    std::string toString() const override { return ""; }
    bool isBusy() const override { return m_busy; }

private:
    bool m_busy;
};

// Every key shares the same fixed numbers and vendor text, so keys differ only by type, serial,
// product and busy flag.
KhwDeviceKey cam(KhwDeviceKey::eDeviceType type, uint32_t serial, const std::string& product = "cam",
                 bool busy = false)
{
    return KhwDeviceKey(type, 0x7A3E, 0x0101, "zelbart", product, serial, 1, 0,
                        std::make_unique<BusyData>(busy));
}

// A default-constructed key, used as the null entry that some lists start with.
const KhwDeviceKey kNull;

struct Case
{
    const char* name;
    KhwDeviceKeyList list;
    KhwDeviceKey current;
    std::vector<QString> texts;
};

class KqthwDeviceKeyListModelTest : public ::testing::Test
{
protected:
    void SetUp() override { guitest::app(); }
    KqthwDeviceKeyListModel model;
};

// Worked cases: a list holding only the null key still counts the real devices, here 0. Once a
// current key is set, the null row offers to close it. The "(i/n)" counts appear when more than
// one real device is listed. Serials are padded to six digits, and longer ones are kept whole. A
// key with serial 0 and an empty product reads "<unprogrammed>".
TEST_F(KqthwDeviceKeyListModelTest, RowTexts)
{
    const std::vector<Case> cases = {
        {"empty list", {}, kNull, {"<no device found>"}},
        {"null key only", {kNull}, kNull, {"<select device> (0 found)"}},
        {"null + 1, none open", {kNull, cam(KhwDeviceKey::USB, 1)}, kNull,
         {"<select device> (1 found)", "cam #000001"}},
        {"null + 3, one open",
         {kNull, cam(KhwDeviceKey::USB, 1), cam(KhwDeviceKey::USB, 2), cam(KhwDeviceKey::ETH, 3)},
         cam(KhwDeviceKey::USB, 2),
         {"<close current device>", "cam #000001 (1/3)", "cam #000002 (2/3)", "cam #000003 (3/3)"}},
        {"two without null", {cam(KhwDeviceKey::USB, 7), cam(KhwDeviceKey::USB, 123456789)}, kNull,
         {"cam #000007 (1/2)", "cam #123456789 (2/2)"}},
        {"unprogrammed", {cam(KhwDeviceKey::USB, 0, ""), cam(KhwDeviceKey::ETH, 5)}, kNull,
         {"<unprogrammed> (1/2)", "cam #000005 (2/2)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model.setDeviceKeyList(c.list);
        model.setCurrentDeviceKey(c.current);
        ASSERT_EQ(model.rowCount(), int(c.texts.size()));
        for (int row = 0; row < int(c.texts.size()); ++row)
            EXPECT_EQ(model.data(model.index(row), Qt::DisplayRole).toString(), c.texts[size_t(row)]) << row;
        // One past the last row gives invalid data, and no row has children.
        EXPECT_FALSE(model.data(model.index(int(c.texts.size())), Qt::DisplayRole).isValid());
        EXPECT_EQ(model.rowCount(model.index(0)), 0);
    }
}

// The placeholder of an empty list carries no key and no flags, so a view cannot pick it.
TEST_F(KqthwDeviceKeyListModelTest, EmptyListRowHasNoIconNoKeyAndCannotBeChosen)
{
    model.setDeviceKeyList({});
    const QModelIndex row = model.index(0);
    EXPECT_FALSE(model.data(row, Qt::DecorationRole).isValid());
    EXPECT_FALSE(model.data(row, Qt::UserRole).isValid());
    EXPECT_EQ(model.flags(row), Qt::NoItemFlags);
}

TEST_F(KqthwDeviceKeyListModelTest, IconsByBusAndKeyAsUserData)
{
    const KhwDeviceKey usb = cam(KhwDeviceKey::USB, 1);
    const KhwDeviceKey eth = cam(KhwDeviceKey::ETH, 2);
    const KhwDeviceKey loc = cam(KhwDeviceKey::LOC, 3);
    model.setDeviceKeyList({kNull, usb, eth, loc});
    // Set order: type first, so null, LOC, USB, ETH.
    EXPECT_FALSE(model.data(model.index(0), Qt::DecorationRole).isValid());
    // LOC sorts to row 1 and gets no icon, like the null row.
    EXPECT_FALSE(model.data(model.index(1), Qt::DecorationRole).isValid());
    const QPixmap usbIcon = model.data(model.index(2), Qt::DecorationRole).value<QPixmap>();
    const QPixmap ethIcon = model.data(model.index(3), Qt::DecorationRole).value<QPixmap>();
    // The USB and ETH icons share a 16 x 12 size but differ in content. The USB icon's top-left
    // pixel is transparent.
    EXPECT_EQ(usbIcon.size(), QSize(16, 12));
    EXPECT_EQ(ethIcon.size(), QSize(16, 12));
    EXPECT_NE(usbIcon.toImage(), ethIcon.toImage());
    EXPECT_EQ(usbIcon.toImage().pixelColor(0, 0).alpha(), 0);
    EXPECT_EQ(usbIcon.toImage().pixelColor(0, 5), QColor(0, 0, 0));

    // The key itself comes back as user data, under its own registered type name. No row has a
    // tooltip.
    const QVariant value = model.data(model.index(3), Qt::UserRole);
    EXPECT_STREQ(value.typeName(), "KhwDeviceKey");
    EXPECT_EQ(value.value<KhwDeviceKey>(), eth);
    EXPECT_EQ(model.data(model.index(0), Qt::UserRole).value<KhwDeviceKey>(), kNull);
    EXPECT_FALSE(model.data(model.index(2), Qt::ToolTipRole).isValid());
}

TEST_F(KqthwDeviceKeyListModelTest, BusyRowIsDisabledUnlessCurrent)
{
    const KhwDeviceKey free = cam(KhwDeviceKey::USB, 1);
    const KhwDeviceKey busy = cam(KhwDeviceKey::USB, 2, "cam", true);
    model.setDeviceKeyList({kNull, free, busy});
    const Qt::ItemFlags enabled = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    EXPECT_EQ(model.flags(model.index(0)), enabled);
    EXPECT_EQ(model.flags(model.index(1)), enabled);
    // A busy key's row stays disabled until that key becomes the current one.
    EXPECT_EQ(model.flags(model.index(2)), Qt::NoItemFlags);
    model.setCurrentDeviceKey(busy);
    EXPECT_EQ(model.flags(model.index(2)), enabled);
    // Row 3 lies past the end and gets no flags.
    EXPECT_EQ(model.flags(model.index(3)), Qt::NoItemFlags);
}

TEST_F(KqthwDeviceKeyListModelTest, FindDeviceKey)
{
    const KhwDeviceKey busy = cam(KhwDeviceKey::USB, 2, "cam", true);
    model.setDeviceKeyList({kNull, cam(KhwDeviceKey::USB, 1), busy});
    bool isBusy = false;
    // The lookup matches a key built free against the busy listed one, and reports the listed
    // key's state. A key not in the list gives -1.
    EXPECT_EQ(model.findDeviceKey(cam(KhwDeviceKey::USB, 2), isBusy), 2);
    EXPECT_TRUE(isBusy) << "the listed key's state, not the argument's";
    EXPECT_EQ(model.findDeviceKey(kNull, isBusy), 0);
    EXPECT_FALSE(isBusy);
    isBusy = true;
    EXPECT_EQ(model.findDeviceKey(cam(KhwDeviceKey::ETH, 9), isBusy), -1);
    EXPECT_TRUE(isBusy) << "left untouched";
}

TEST_F(KqthwDeviceKeyListModelTest, ChangesAreLayoutChangesOnly)
{
    int about = 0, changed = 0, other = 0;
    QObject::connect(&model, &QAbstractItemModel::layoutAboutToBeChanged, [&] { ++about; });
    QObject::connect(&model, &QAbstractItemModel::layoutChanged, [&] { ++changed; });
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++other; });
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&] { ++other; });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&] { ++other; });
    model.setDeviceKeyList({cam(KhwDeviceKey::USB, 1)});
    model.setCurrentDeviceKey(cam(KhwDeviceKey::USB, 1));
    // Each setter emits one layoutAboutToBeChanged/layoutChanged pair and no reset, insert or
    // remove signal.
    EXPECT_EQ(about, 2);
    EXPECT_EQ(changed, 2);
    EXPECT_EQ(other, 0);
}

} // namespace
