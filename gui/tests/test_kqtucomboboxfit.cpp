// A combo box narrower than its entries: the popup shows every entry whole, the closed box elides
// its entry in the middle, the tool tip holds the whole entry, and the box keeps its width.
#include "gui/kqtucomboboxfit.h"
#include "gui/tests/guitestsupport.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QImage>
#include <QPixmap>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace {

const QString kHint = QStringLiteral("select the device");
const QStringList kEntries = {
    QStringLiteral("<select device> (3 found)"),
    QStringLiteral("FX2 camera 0x0B12 #000017 (1/3)"),
    QStringLiteral("FPGA camera 0xFC12 #000018 (2/3)"),
    QStringLiteral("short"),
};

class KqtuComboBoxFitTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        guitest::app();
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        combo = new QComboBox;
        combo->setToolTip(kHint);
        layout->addWidget(combo);
        // narrower than every long entry
        window->setFixedWidth(120);
    }
    void fill(bool icons)
    {
        QPixmap icon(16, 12);
        icon.fill(Qt::black);
        for (const QString& text : kEntries) {
            if (icons)
                combo->addItem(QIcon(icon), text);
            else
                combo->addItem(text);
        }
    }
    QImage render(QComboBox* box)
    {
        QImage image(box->size(), QImage::Format_ARGB32);
        image.fill(Qt::white);
        box->render(&image);
        return image;
    }

    std::unique_ptr<QWidget> window;
    QComboBox* combo = nullptr;
};

TEST_F(KqtuComboBoxFitTest, PopupShowsEveryEntryWhole)
{
    for (const bool icons : {false, true}) {
        SCOPED_TRACE(icons ? "with icons" : "text only");
        combo->clear();
        kqtuFitComboBox(combo);
        fill(icons);
        window->show();
        const int boxWidth = combo->width();
        const QFontMetrics metrics(combo->view()->font());
        ASSERT_LT(boxWidth, metrics.horizontalAdvance(kEntries[2])) << "the entries must not fit the box";
        combo->showPopup();
        ASSERT_TRUE(combo->view()->isVisible());
        QAbstractItemView* view = combo->view();
        // the list's area holds every entry's text and icon
        for (int row = 0; row < combo->count(); ++row)
            EXPECT_GE(view->viewport()->width(), metrics.horizontalAdvance(kEntries[row]) + (icons ? 20 : 0)) << row;
        combo->hidePopup();
        // the box itself keeps its width, so nothing around it moves
        EXPECT_EQ(combo->width(), boxWidth);
    }
}

TEST_F(KqtuComboBoxFitTest, ClosedBoxElidesInTheMiddle)
{
    // Two boxes alike in every state (neither shown, so neither has focus or hover): the fitted one
    // with the entries, and a plain one whose one entry is the fitted one's current text elided in
    // the middle to the room of the edit field. They look the same.
    QComboBox fitted;
    kqtuFitComboBox(&fitted);
    for (const QString& text : kEntries)
        fitted.addItem(text);
    fitted.setCurrentIndex(1);
    fitted.resize(120, fitted.sizeHint().height());
    QComboBox plain;
    plain.resize(fitted.size());

    QStyleOptionComboBox option;
    option.initFrom(&fitted);
    option.editable = false;
    const int room = fitted.style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, &fitted).width() - 2;
    const QString elided = fitted.fontMetrics().elidedText(kEntries[1], Qt::ElideMiddle, room);
    ASSERT_NE(elided, kEntries[1]);
    // both ends stay: the product and the serial number with the place in the list
    ASSERT_TRUE(elided.startsWith(QStringLiteral("FX2"))) << elided.toStdString();
    ASSERT_TRUE(elided.endsWith(QStringLiteral("(1/3)"))) << elided.toStdString();
    plain.addItem(elided);
    EXPECT_EQ(render(&fitted), render(&plain));
    // Without elision the plain box with the whole text looks different (it is cut off).
    plain.setItemText(0, kEntries[1]);
    EXPECT_NE(render(&fitted), render(&plain));
    // An entry that fits is drawn as it is.
    fitted.setCurrentIndex(3);
    plain.setItemText(0, kEntries[3]);
    EXPECT_EQ(render(&fitted), render(&plain));
}

TEST_F(KqtuComboBoxFitTest, ToolTipHoldsTheCurrentEntry)
{
    kqtuFitComboBox(combo);
    EXPECT_EQ(combo->toolTip(), kHint);
    EXPECT_EQ(kqtuFittedComboBoxHint(combo), kHint);
    fill(false);
    for (int row : {2, 0, 1}) {
        combo->setCurrentIndex(row);
        EXPECT_EQ(combo->toolTip(), kEntries[row] + QLatin1Char('\n') + kHint);
    }
    // A text changed in place is taken over when asked.
    combo->setItemText(1, QStringLiteral("renamed"));
    kqtuUpdateFittedComboBoxToolTip(combo);
    EXPECT_EQ(combo->toolTip(), QStringLiteral("renamed\n") + kHint);
    // Fitting twice keeps the first hint.
    kqtuFitComboBox(combo);
    EXPECT_EQ(kqtuFittedComboBoxHint(combo), kHint);
    combo->clear();
    EXPECT_EQ(combo->toolTip(), kHint);
}

} // namespace
