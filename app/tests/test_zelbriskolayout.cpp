// The control window as the user sees it with a colour camera open: every button on the filter
// page shows its whole text within the window's fixed width.
#include "app/tests/zelbriskodevicefixture.h"

#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabWidget>

namespace {

using ZelBriskoLayout = apptest::UsbDeviceFixture;

TEST_F(ZelBriskoLayout, TheFilterPageShowsTheWholeTextOfItsButtons)
{
    const KhwDeviceKey key = plugUsb(0xFC12);
    makeWindow();
    const apptest::BoxAnswer answer;
    window->openDevice(key);
    ASSERT_NE(window->getDevice(), nullptr);
    window->show();
    auto* tabs = child<QTabWidget>("mp_tab");
    ASSERT_NE(tabs, nullptr);
    QWidget* filter = nullptr;
    for (int i = 0; i < tabs->count(); ++i)
        if (tabs->tabText(i) == QStringLiteral("filter"))
            filter = tabs->widget(i);
    ASSERT_NE(filter, nullptr);
    tabs->setCurrentWidget(filter);
    QCoreApplication::processEvents();
    auto* reset = child<QPushButton>("mp_pushButton_filter_reset_rgb");
    ASSERT_TRUE(reset->isVisible());
    for (QPushButton* button : filter->findChildren<QPushButton*>()) {
        if (!button->isVisible() || button->text().isEmpty())
            continue;
        // the text within the rectangle the style draws it into
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        const QRect contents = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        EXPECT_GE(contents.width(), button->fontMetrics().horizontalAdvance(button->text()))
            << button->objectName().toStdString() << " \"" << button->text().toStdString() << "\" is "
            << button->width() << " wide";
    }
}

} // namespace
