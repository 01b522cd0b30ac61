/*
 * Tests the list model that feeds the format combo box: each entry pairs an image format with a
 * supported flag, which becomes the row's display text (the format's description), its tooltip
 * (the format as streamed) and its flags (selectable and enabled only when supported). An empty
 * list shows one disabled "<no formats>" row without tooltip. The fixture counts the model's
 * layout signals and its row insert, remove and reset signals, so the tests can check that
 * setFormats announces each replacement as one layout change and never emits row signals. The
 * tests use only setFormats, rowCount, data and flags.
 */
#include "gui/kqtipformatlistmodel.h"
#include "gui/tests/guitestsupport.h"

#include <QComboBox>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

class FormatListModelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Called first so that the application object exists before the model is used and before
        // any widget is made.
        guitest::app();
        // Each setFormats call should raise both layout counters by exactly one.
        QObject::connect(&model, &QAbstractItemModel::layoutAboutToBeChanged, [this] { ++aboutToChange; });
        QObject::connect(&model, &QAbstractItemModel::layoutChanged, [this] { ++changed; });
        // Insertions, removals and resets all feed one counter; any non-zero value means a
        // replacement was not reported as a layout change.
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, [this] { ++rowSignals; });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [this] { ++rowSignals; });
        QObject::connect(&model, &QAbstractItemModel::modelReset, [this] { ++rowSignals; });
    }

    // Streams the format with its operator<<, so the tooltip can be compared with the printed form
    // without spelling it out.
    static std::string printed(const KipImageFormat& format)
    {
        std::ostringstream text;
        text << format;
        return text.str();
    }

    // The colour format carries a mirror flag, so its printed form shows a non-empty second field.
    const KipImageFormat gray{kip::GRAY_8_BYTE, 0, KuSize<int>(752, 480), "752x480 mono 8 bit"};
    const KipImageFormat argb{kip::ARGB_4X8_DWORD, kip::VERTICAL_MIRRORED, KuSize<int>(640, 480), "640x480 colour"};
    KqtipFormatListModel model;
    int aboutToChange = 0;
    int changed = 0;
    int rowSignals = 0;
};

TEST_F(FormatListModelTest, ANewModelShowsOneDisabledNoFormatsRow)
{
    EXPECT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.data(model.index(0), Qt::DisplayRole).toString(), "<no formats>");
    // The placeholder row answers the display role only: no tooltip and no user data.
    EXPECT_FALSE(model.data(model.index(0), Qt::ToolTipRole).isValid());
    EXPECT_FALSE(model.data(model.index(0), Qt::UserRole).isValid());
    EXPECT_EQ(model.flags(model.index(0)), Qt::NoItemFlags);
}

TEST_F(FormatListModelTest, RowsShowDescriptionsWithThePrintedFormAsToolTipAndUnsupportedOnesDisabled)
{
    model.setFormats({{gray, true}, {argb, false}});
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.data(model.index(0), Qt::DisplayRole).toString(), "752x480 mono 8 bit");
    EXPECT_EQ(model.data(model.index(1), Qt::DisplayRole).toString(), "640x480 colour");
    EXPECT_EQ(model.data(model.index(0), Qt::ToolTipRole).toString().toStdString(), printed(gray));
    // The printed form spelled out: type, flags, then the size in brackets.
    EXPECT_EQ(model.data(model.index(1), Qt::ToolTipRole).toString(), "<ARGB_4X8_DWORD,VERTICAL_MIRRORED,[640,480]>");
    // Only the display and tooltip roles are answered; edit and user roles give invalid values.
    EXPECT_FALSE(model.data(model.index(0), Qt::EditRole).isValid());
    EXPECT_FALSE(model.data(model.index(0), Qt::UserRole).isValid());
    EXPECT_EQ(model.flags(model.index(0)), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    EXPECT_EQ(model.flags(model.index(1)), Qt::NoItemFlags);

    // In the main window's combo box the unsupported format cannot be chosen.
    QComboBox combo;
    combo.setModel(&model);
    EXPECT_EQ(combo.currentIndex(), 0);
    // The program can still select the disabled row; only the missing ItemIsEnabled flag, checked
    // below, keeps the user from choosing it.
    combo.setCurrentIndex(1);
    EXPECT_EQ(combo.currentText(), "640x480 colour");
    EXPECT_FALSE(model.flags(model.index(combo.currentIndex())).testFlag(Qt::ItemIsEnabled));
}

TEST_F(FormatListModelTest, IndexesOutsideTheListGiveNothing)
{
    model.setFormats({{gray, true}});
    const QModelIndex parent = model.index(0);
    EXPECT_EQ(model.rowCount(parent), 0);
    // An invalid index, rows past either end, column 1 and a child of a row all give nothing,
    // because the list is flat and has one column.
    for (const QModelIndex& index : {QModelIndex(), model.index(1), model.index(-1), model.index(0, 1),
                                     model.index(0, 0, parent)}) {
        EXPECT_FALSE(model.data(index, Qt::DisplayRole).isValid());
        EXPECT_FALSE(model.data(index, Qt::ToolTipRole).isValid());
        EXPECT_EQ(model.flags(index), Qt::NoItemFlags);
    }
    // A second row of an empty list is no "<no formats>" row.
    model.setFormats({});
    // The empty list has one row, so row 1 is outside it.
    EXPECT_FALSE(model.data(model.index(1), Qt::DisplayRole).isValid());
}

TEST_F(FormatListModelTest, EveryReplacementIsOneLayoutChange)
{
    const std::vector<KqtipFormatListModel::tFormatEntry> formats = {{gray, true}, {argb, true}};
    model.setFormats(formats);
    EXPECT_EQ(aboutToChange, 1);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(model.rowCount(), 2);
    // The same list again is announced as well.
    model.setFormats(formats);
    EXPECT_EQ(aboutToChange, 2);
    EXPECT_EQ(changed, 2);
    // Emptied: the "<no formats>" row is back.
    model.setFormats({});
    EXPECT_EQ(aboutToChange, 3);
    EXPECT_EQ(changed, 3);
    EXPECT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.data(model.index(0), Qt::DisplayRole).toString(), "<no formats>");
    EXPECT_EQ(model.flags(model.index(0)), Qt::NoItemFlags);
    // Across all three replacements, including the one to the placeholder row, no row signal was
    // emitted.
    EXPECT_EQ(rowSignals, 0);
}

TEST_F(FormatListModelTest, TheListIsACopy)
{
    std::vector<KqtipFormatListModel::tFormatEntry> formats = {{gray, true}};
    model.setFormats(formats);
    // Changing the caller's vector after setFormats leaves the row count and the flags as they
    // were.
    formats[0].supported = false;
    formats.push_back({argb, true});
    EXPECT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.flags(model.index(0)), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
}

} // namespace
