// The control window as the user sees it: with a colour camera open every button on the filter
// page shows its whole text within the window's fixed width; whatever camera was opened before,
// every slider on the settings pages has its name beside it.
#include "app/tests/zelbriskodevicefixture.h"
#include "gui/kqtudualrangeslider.h"

#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabWidget>

#include <algorithm>
#include <string>
#include <vector>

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

// The cameras opened in a run, in turn, the last one's pages checked: 0 is the Ethernet camera.
class ZelBriskoSliderNames : public apptest::UsbDeviceFixture,
                             public ::testing::WithParamInterface<std::vector<uint16_t>>
{
};

TEST_P(ZelBriskoSliderNames, EverySliderShownHasItsNameBesideIt)
{
    startServer();
    makeWindow();
    const apptest::BoxAnswer answer;
    window->show();
    for (const uint16_t product : GetParam()) {
        window->openDevice(product ? plugUsb(product) : apptest::serverKey(server));
        ASSERT_NE(window->getDevice(), nullptr) << product;
    }
    auto* tabs = child<QTabWidget>("mp_tab");
    ASSERT_NE(tabs, nullptr);
    ASSERT_GT(tabs->count(), 0);
    uint32_t sliders = 0;
    for (int i = 0; i < tabs->count(); ++i) {
        QWidget* page = tabs->widget(i);
        tabs->setCurrentWidget(page);
        QCoreApplication::processEvents();
        const std::string pageName = tabs->tabText(i).toStdString();
        // a name: a label with a letter in it (not a value), shown left of the slider, at the
        // height of the slider's middle
        std::vector<QLabel*> names;
        for (QLabel* label : page->findChildren<QLabel*>())
            if (label->isVisible() && label->text().contains(QRegularExpression(QStringLiteral("[A-Za-z]"))))
                names.push_back(label);
        std::vector<QWidget*> shown;
        for (QWidget* widget : page->findChildren<QWidget*>())
            if ((qobject_cast<QSlider*>(widget) || qobject_cast<KqtuDualRangeSlider*>(widget)) &&
                !qobject_cast<KqtuDualRangeSlider*>(widget->parentWidget()) && widget->isVisible())
                shown.push_back(widget);
        for (QWidget* slider : shown) {
            ++sliders;
            const QRect at(slider->mapTo(page, QPoint(0, 0)), slider->size());
            const bool named = std::any_of(names.begin(), names.end(), [&](QLabel* label) {
                const QRect name(label->mapTo(page, QPoint(0, 0)), label->size());
                return name.right() < at.left() && name.top() <= at.center().y() && at.center().y() <= name.bottom();
            });
            EXPECT_TRUE(named) << "page \"" << pageName << "\": " << slider->objectName().toStdString() << " at ("
                               << at.x() << ", " << at.y() << ") has no name beside it";
        }
    }
    EXPECT_GT(sliders, 0u);
    EXPECT_EQ(answer.count(), 0) << answer.text().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Runs, ZelBriskoSliderNames,
                         ::testing::Values(std::vector<uint16_t>{0}, std::vector<uint16_t>{0xFC12, 0},
                                           std::vector<uint16_t>{0xFC12}, std::vector<uint16_t>{0x0B12, 0}),
                         [](const ::testing::TestParamInfo<std::vector<uint16_t>>& info) {
                             std::string name;
                             for (const uint16_t product : info.param)
                                 name += (name.empty() ? "" : "Then") +
                                         std::string(product == 0 ? "Ethernet" : product == 0xFC12 ? "Fpga" : "Fx2");
                             return name + "Camera";
                         });

} // namespace
