// The connector's writes from the widget: what each kind writes, the set-return callback, and where
// the exception of a refused write goes.

#include "gui/kqtupropertywidgetconnector.h"
#include "gui/tests/connectorfixture.h"

#include "foundation/geometry/kupoint.h"
#include "foundation/core/kxbase.h"
#include "foundation/log/tests/logcapture.h"
#include "gui/kqtuapplication.h"
#include "gui/kxguiexception.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using guitest::makeProperty;
using P = KuBaseProperty;

// Property id used by most tests; a test that needs a second property in the same container gives
// it its own id beside this one.
constexpr uint32_t kId = 0x5201;

// Adds nothing to the connector fixture; the subclass only gives these write tests their own suite
// name.
class ConnectorWriteTest : public guitest::ConnectorTest
{
};

// One boolean property feeds a check box and then a combo through the same connector, so the combo
// sees the true that the click wrote. The combo lists false and true at rows 0 and 1, so the row
// index is the value, and getItemValue answers 0 for row 2, which does not exist. The two writes
// at the end are the click and activated(0), so activated(-1) added none.
TEST_F(ConnectorWriteTest, ACheckBoxAndABooleanComboWriteTheChosenState)
{
    add(makeProperty(kId, "AUTO", P::PROPERTY_TYPE_BOOL, KuVariant(false), KuVariant(false), KuVariant(true)));
    QCheckBox box(&form);
    ASSERT_TRUE(connector.connect(&box, &provider, kId, &lock));
    EXPECT_TRUE(box.isCheckable());
    box.click();
    EXPECT_TRUE(value<bool>(kId));

    QComboBox combo(&form);
    ASSERT_TRUE(connector.connect(&combo, &provider, kId, &lock));
    ASSERT_EQ(combo.count(), 2);
    EXPECT_EQ(combo.itemText(0), "false");
    // Row 1, because the earlier click left the value true.
    EXPECT_EQ(combo.currentIndex(), 1);
    EXPECT_EQ(connector.getItemValue(0), 0u);
    EXPECT_EQ(connector.getItemValue(1), 1u);
    EXPECT_EQ(connector.getItemValue(2), 0u);
    emit combo.activated(0);
    EXPECT_FALSE(value<bool>(kId));
    // A negative index writes nothing.
    emit combo.activated(-1);
    EXPECT_EQ(provider.writesOf(kId).size(), 2u);
}

TEST_F(ConnectorWriteTest, AnEnumComboWritesTheChosenValueAndShowsItsDescription)
{
    constexpr uint32_t kEnum = 0x5202;
    // Each enum value id carries the enum id in its upper 16 bits and its position in the lower
    // ones; only values[0] and values[2] get an object at first.
    const uint32_t values[] = {kEnum << 16 | 0, kEnum << 16 | 1, kEnum << 16 | 2};
    add(makeProperty(values[0], "MODE_FREE", P::PROPERTY_TYPE_INT, KuVariant(0), KuVariant(), KuVariant(),
                     KuVariant(), false, KuVariant(), "free running"));
    add(makeProperty(values[2], "MODE_TRIGGER", P::PROPERTY_TYPE_INT, KuVariant(2), KuVariant(), KuVariant(),
                     KuVariant(), false, KuVariant(), "triggered"));
    // The current value is values[0]; the reset context action checked below names "triggered",
    // the description of values[2].
    add(makeProperty(kEnum, "MODE_E", P::PROPERTY_TYPE_ENUM, KuVariant(static_cast<unsigned long>(values[0])),
                     KuVariant(static_cast<unsigned long>(values[0])), KuVariant(static_cast<unsigned long>(values[2])),
                     KuVariant(), true, KuVariant(static_cast<unsigned long>(values[2])), "mode"));
    QComboBox combo(&form);
    guitest::ConnectorSignals seen(connector);
    ASSERT_TRUE(connector.connect(&combo, &provider, kEnum, &lock));
    // The value without its object is left out; the rows stay dense.
    ASSERT_EQ(combo.count(), 2);
    EXPECT_EQ(combo.itemText(1), "triggered");
    EXPECT_EQ(combo.currentIndex(), 0);
    // The connector reports the current value's description as text, which shows up among the
    // recorded signals as "text free running".
    EXPECT_NE(std::find(seen.seen.begin(), seen.seen.end(), "text free running"), seen.seen.end());
    EXPECT_EQ(connector.getContextActions().front()->text(), "reset to default value (triggered)");
    emit combo.activated(1);
    EXPECT_EQ(value<unsigned long>(kEnum), values[2]);
    EXPECT_EQ(combo.currentIndex(), 1);

    // The missing value's object joins the container: its row appears in order.
    add(makeProperty(values[1], "MODE_SOFT", P::PROPERTY_TYPE_INT, KuVariant(1), KuVariant(), KuVariant(), KuVariant(),
                     false, KuVariant(), "software trigger"));
    ASSERT_EQ(combo.count(), 3);
    EXPECT_EQ(combo.itemText(1), "software trigger");
    // The value is still values[2], now at row 2 because the new row was inserted before it.
    EXPECT_EQ(combo.currentIndex(), 2);
}

// The radio property runs from 1 to 2, so button id 4 has no valid value and is hidden, while the
// value 2 checks button two.
TEST_F(ConnectorWriteTest, ButtonGroupsWriteTheClickedIdOrTheCheckedFlags)
{
    // Radio buttons: exclusive, each shown only for a valid value.
    add(makeProperty(kId, "SOURCE", P::PROPERTY_TYPE_INT, KuVariant(2), KuVariant(1), KuVariant(2), KuVariant(1),
                     true, KuVariant(), "source"));
    QButtonGroup radios(&form);
    QRadioButton one(&form), two(&form), four(&form);
    radios.addButton(&one, 1);
    radios.addButton(&two, 2);
    radios.addButton(&four, 4);
    ASSERT_TRUE(connector.connect(&radios, &provider, kId, &lock));
    EXPECT_TRUE(radios.exclusive());
    EXPECT_TRUE(two.isChecked());
    EXPECT_TRUE(four.isHidden());
    EXPECT_EQ(one.toolTip(), "source");
    one.click();
    EXPECT_EQ(value<int>(kId), 1);
    EXPECT_TRUE(one.isChecked());
    EXPECT_FALSE(two.isChecked());

    // Check boxes: the OR of the checked ids; a value's bits check their boxes.
    constexpr uint32_t kFlags = 0x5203;
    // The value 5 is 1|4, so b1 and b4 start checked; clicking b2 ORs in 2 to give 7, and clicking
    // b1 again clears bit 1 to give 6.
    add(makeProperty(kFlags, "FLAGS", P::PROPERTY_TYPE_INT, KuVariant(5), KuVariant(0), KuVariant(7), KuVariant(1)));
    QButtonGroup boxes(&form);
    QCheckBox b1(&form), b2(&form), b4(&form);
    boxes.addButton(&b1, 1);
    boxes.addButton(&b2, 2);
    boxes.addButton(&b4, 4);
    // A second connector is used, so the radio group stays bound to the first one while the flags
    // are tested.
    KqtuPropertyWidgetConnector flags;
    ASSERT_TRUE(flags.connect(&boxes, &provider, kFlags, &lock));
    EXPECT_FALSE(boxes.exclusive());
    EXPECT_TRUE(b1.isChecked());
    EXPECT_FALSE(b2.isChecked());
    EXPECT_TRUE(b4.isChecked());
    b2.click();
    EXPECT_EQ(value<int>(kFlags), 7);
    b1.click();
    EXPECT_EQ(value<int>(kFlags), 6);
}

TEST_F(ConnectorWriteTest, AnEnumButtonGroupShowsTheValidValuesAndWritesTheClickedOne)
{
    constexpr uint32_t kEnum = 0x5204;
    const uint32_t values[] = {kEnum << 16 | 0, kEnum << 16 | 1, kEnum << 16 | 2};
    add(makeProperty(values[0], "SOURCE_SVIDEO", P::PROPERTY_TYPE_INT, KuVariant(0), KuVariant(), KuVariant(),
                     KuVariant(), false, KuVariant(), "S-VIDEO"));
    add(makeProperty(values[1], "SOURCE_COMPOSITE", P::PROPERTY_TYPE_INT, KuVariant(1), KuVariant(), KuVariant(),
                     KuVariant(), false, KuVariant(), "COMPOSITE"));
    add(makeProperty(kEnum, "SOURCE_E", P::PROPERTY_TYPE_ENUM, KuVariant(static_cast<unsigned long>(values[1])),
                     KuVariant(static_cast<unsigned long>(values[0])), KuVariant(static_cast<unsigned long>(values[2])),
                     KuVariant(), true, KuVariant(), "signal source"));
    QButtonGroup group(&form);
    QRadioButton svideo(&form), composite(&form), yc(&form);
    // Button ids are the enum value ids themselves, so a click writes the clicked id as the enum's
    // value.
    group.addButton(&svideo, int(values[0]));
    group.addButton(&composite, int(values[1]));
    group.addButton(&yc, int(values[2]));
    QLabel relay(&form);
    // "1setNum(int)" is the spelling that Qt's SLOT macro produces for setNum(int); the label
    // relays the value as a number, both at connect and after the click.
    ASSERT_TRUE(connector.connect(&group, &provider, kEnum, &lock, false, true, &relay, "1setNum(int)"));
    EXPECT_EQ(connector.getWidgetKind(), KqtuPropertyWidgetConnector::KIND_ENUM_GROUP);
    // The tooltip joins the enum's description and the button's value description with a colon.
    EXPECT_EQ(svideo.toolTip(), "signal source: S-VIDEO");
    EXPECT_TRUE(composite.isChecked());
    // No enum value object: no such choice.
    EXPECT_TRUE(yc.isHidden());
    EXPECT_FALSE(svideo.isHidden());
    EXPECT_EQ(relay.text(), QString::number(int(values[1])));
    svideo.click();
    EXPECT_EQ(value<unsigned long>(kEnum), values[0]);
    EXPECT_EQ(relay.text(), QString::number(int(values[0])));
}

// The last flag turns input off: setValue(20) writes nothing, while a change made by setElsewhere
// still reaches the box, and that change is the one write counted.
TEST_F(ConnectorWriteTest, WithoutInputTheWidgetOnlyShowsTheValue)
{
    add(makeProperty(kId, "GAIN", P::PROPERTY_TYPE_INT, KuVariant(10), KuVariant(0), KuVariant(100), KuVariant(1)));
    QSpinBox spin(&form);
    ASSERT_TRUE(connector.connect(&spin, &provider, kId, &lock, false, false));
    spin.setValue(20);
    EXPECT_EQ(value<int>(kId), 10);
    setElsewhere(kId, 30);
    EXPECT_EQ(spin.value(), 30);
    EXPECT_EQ(provider.writesOf(kId).size(), 1u);
}

// The property is made not writable here: the display kinds, a progress bar and a label, stay
// enabled, while the input spin box is disabled. The bar takes its maximum, 80, from the
// property's maximum.
TEST_F(ConnectorWriteTest, DisplayWidgetsStayEnabledWhateverTheWritability)
{
    add(makeProperty(kId, "LEVEL", P::PROPERTY_TYPE_INT, KuVariant(40), KuVariant(0), KuVariant(80), KuVariant(1),
                     false));
    QProgressBar bar(&form);
    ASSERT_TRUE(connector.connect(&bar, &provider, kId, &lock, true));
    EXPECT_TRUE(bar.isEnabled());
    EXPECT_EQ(bar.maximum(), 80);
    EXPECT_EQ(bar.value(), 40);
    QLabel label(&form);
    ASSERT_TRUE(connector.connect(&label, &provider, kId, &lock, true));
    EXPECT_TRUE(label.isEnabled());
    EXPECT_EQ(label.text(), "40");
    QSpinBox spin(&form);
    ASSERT_TRUE(connector.connect(&spin, &provider, kId, &lock, true));
    EXPECT_FALSE(spin.isEnabled());
}

TEST_F(ConnectorWriteTest, TextWidgetsWriteTheirText)
{
    add(makeProperty(kId, "NAME", P::PROPERTY_TYPE_STRING, KuVariant(std::string("cam")), KuVariant(std::string("0")),
                     KuVariant(std::string("8"))));
    QLineEdit edit(&form);
    ASSERT_TRUE(connector.connect(&edit, &provider, kId, &lock));
    EXPECT_EQ(edit.text(), "cam");
    ASSERT_NE(edit.validator(), nullptr);
    edit.setCursorPosition(1);
    edit.insert("x");
    EXPECT_EQ(value<std::string>(kId), "cxam");
    // The text is not rewritten by its own echo: the cursor stays.
    EXPECT_EQ(edit.cursorPosition(), 2);
    // The validator refuses what the property refuses (at most 8 characters).
    edit.end(false);
    // "cxam" plus six characters would be ten, over the limit, so the insert is refused and
    // nothing is written.
    edit.insert("123456");
    EXPECT_EQ(value<std::string>(kId), "cxam");

    QTextEdit text(&form);
    KqtuPropertyWidgetConnector second;
    // A second connector binds the same property to a text edit; its write reaches the line edit
    // through the first connector, which shows that both stay bound.
    ASSERT_TRUE(second.connect(&text, &provider, kId, &lock));
    EXPECT_EQ(text.toPlainText(), "cxam");
    text.setPlainText("ab");
    EXPECT_EQ(value<std::string>(kId), "ab");
    EXPECT_EQ(edit.text(), "ab");
    // Calling connect with a null widget and a null provider unbinds a connector.
    second.connect(nullptr, nullptr, 0);
    connector.connect(nullptr, nullptr, 0);
    // Unbound, the line edit has no validator of the connector any more.
    EXPECT_EQ(edit.validator(), nullptr);
}

// Sends only a key press of Return, which is enough for a line edit to finish editing.
void pressReturn(QWidget& widget)
{
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(&widget, &press);
}

// For a point property, the line edit is bound as the any-type edit: the value shows as "[1,2]"
// text, and the text is parsed back only when editing finishes, not on each change.
TEST_F(ConnectorWriteTest, ALineEditOfAnyTypeWritesTheParsedTextAndRestoresAnUnparsableOne)
{
    add(makeProperty(kId, "ORIGIN", P::PROPERTY_TYPE_KUPOINT_INT, KuVariant(KuPoint<int>(1, 2)),
                     KuVariant(KuPoint<int>(0, 0)), KuVariant(KuPoint<int>(100, 100)), KuVariant(KuPoint<int>(1, 1))));
    QLineEdit edit(&form);
    ASSERT_TRUE(connector.connect(&edit, &provider, kId, &lock));
    EXPECT_EQ(connector.getWidgetKind(), KqtuPropertyWidgetConnector::KIND_ANY_EDIT);
    EXPECT_EQ(edit.text(), "[1,2]");
    edit.setText("[30,40]");
    EXPECT_TRUE(provider.writes.empty()) << "only editing finished writes";
    pressReturn(edit);
    EXPECT_EQ(value<KuPoint<int>>(kId), KuPoint<int>(30, 40));

    zeltest::LogCapture infos(2);
    // Text that does not parse is not written; the edit shows the last value again and one info
    // line is logged.
    edit.setText("thirty");
    pressReturn(edit);
    EXPECT_EQ(edit.text(), "[30,40]");
    EXPECT_EQ(value<KuPoint<int>>(kId), KuPoint<int>(30, 40));
    const std::vector<std::string> lines = infos.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The scanner's own message between the connector's words.
    const std::string prefix = "I KqtuPropertyWidgetConnector::slotEditingFinished text processing failed: ";
    EXPECT_EQ(lines.front().substr(0, prefix.size()), prefix) << lines.front();
    EXPECT_GT(lines.front().size(), prefix.size() + std::string(" (ignored)").size());
    // The last ten characters are " (ignored)", whose length is 10.
    EXPECT_EQ(lines.front().substr(lines.front().size() - 10), " (ignored)");
}

// An action property turns a checkable button into a plain one and offers no reset context action,
// and each click counts as one write.
TEST_F(ConnectorWriteTest, AnActionButtonTriggersTheAction)
{
    add(makeProperty(kId, "RESTART", P::PROPERTY_TYPE_ACTION, KuVariant()));
    QPushButton button(&form);
    button.setCheckable(true);
    ASSERT_TRUE(connector.connect(&button, &provider, kId, &lock));
    EXPECT_FALSE(button.isCheckable());
    EXPECT_TRUE(connector.getContextActions().isEmpty());
    button.click();
    ASSERT_EQ(provider.writesOf(kId).size(), 1u);
}

// Records the sender and the returned value of every set-return callback it receives, in order.
class ReturnSink : public KuCallbackSink<KqtuPropertySetReturnCallback>
{
public:
    KuEmpty onCallback(const KqtuPropertySetReturnCallback& record) override
    {
        senders.push_back(record.sender);
        returned.push_back(record.returned);
        return KuEmpty();
    }
    std::vector<KqtuPropertyWidgetConnector*> senders;
    std::vector<KuVariant> returned;
};

// The two setValue calls make two writes through the connector and fire two callbacks;
// setElsewhere changes the value around the connector and fires none. The returned value of an int
// write is empty here.
TEST_F(ConnectorWriteTest, EveryWriteFiresTheSetReturnCallback)
{
    add(makeProperty(kId, "GAIN", P::PROPERTY_TYPE_INT, KuVariant(10), KuVariant(0), KuVariant(100), KuVariant(1)));
    QSpinBox spin(&form);
    ASSERT_TRUE(connector.connect(&spin, &provider, kId, &lock));
    ReturnSink sink;
    // The cast reaches the callback source's connect, which the connector's own connect overloads
    // hide.
    static_cast<KuCallbackSource<KqtuPropertySetReturnCallback>&>(connector).connect(&sink);
    spin.setValue(11);
    spin.setValue(12);
    setElsewhere(kId, 13);
    ASSERT_EQ(sink.senders.size(), 2u);
    EXPECT_EQ(sink.senders.front(), &connector);
    EXPECT_TRUE(sink.returned.front().isEmpty());
}

// ---- exceptions ----

// A form that reports the errors of its settings.
class ErrorForm : public QWidget
{
    Q_OBJECT

public:
    // One call of the handler: the widget that failed, the method that caught the exception, and
    // the exception's text.
    struct Report
    {
        QObject* object;
        QString method;
        std::string text;
    };
    std::vector<Report> reports;
    // Optional hook run after each report, used to act on the connector from inside the handler.
    std::function<void()> onReport;

public slots:
    // Records each call; as a slot it can also be invoked by name, which the queued-call test
    // relies on.
    void slotHandleGuiException(QObject* fp_object, const QString& fcr_method, const KxGuiException& fcr_exception)
    {
        reports.push_back(Report{fp_object, fcr_method, fcr_exception.what()});
        if (onReport)
            onReport();
    }
};

// The spin box's parent is a plain widget inside the error form, so the handler is reached on an
// ancestor, not on the direct parent. The failed write reaches the handler once, the value stays
// 10, the box shows 10 again, and no exception is left pending.
TEST_F(ConnectorWriteTest, ARefusedWriteReachesTheFormsHandlerOnceWithItsTextAndTheValueIsShownAgain)
{
    add(makeProperty(kId, "GAIN", P::PROPERTY_TYPE_INT, KuVariant(10), KuVariant(0), KuVariant(100), KuVariant(1)));
    provider.failId = kId;
    provider.failText = "KgrbDevice::setGain gain refused by the camera";
    ErrorForm errorForm;
    QWidget group(&errorForm);
    QSpinBox spin(&group);
    spin.setObjectName("mp_spinBox_gain");
    ASSERT_TRUE(connector.connect(&spin, &provider, kId, &lock));
    spin.setValue(50);
    ASSERT_EQ(errorForm.reports.size(), 1u);
    EXPECT_EQ(errorForm.reports.front().object, &spin);
    EXPECT_EQ(errorForm.reports.front().method, "KqtuPropertyWidgetConnector::slotValueChanged(int)");
    EXPECT_EQ(errorForm.reports.front().text, "KgrbDevice::setGain gain refused by the camera");
    EXPECT_EQ(value<int>(kId), 10);
    EXPECT_EQ(spin.value(), 10);
    EXPECT_FALSE(KqtuApplication::hasPendingException());
    // Unbinds while the spin box still exists, because the local widgets are destroyed at the end
    // of the body, before the fixture's connector.
    connector.connect(nullptr, nullptr, 0);
}

TEST_F(ConnectorWriteTest, TheHandlersTypeCarriesTheTextThroughAQueuedCall)
{
    ErrorForm errorForm;
    // A queued call copies its arguments, so KxGuiException must be known to Qt's meta-type
    // system; the report arrives only once events are processed.
    QMetaObject::invokeMethod(&errorForm, "slotHandleGuiException", Qt::QueuedConnection,
                              Q_ARG(QObject*, &errorForm), Q_ARG(QString, QStringLiteral("slotApply()")),
                              Q_ARG(KxGuiException, KxGuiException(KxBase("KqtgrbDevice::apply failed"))));
    EXPECT_TRUE(errorForm.reports.empty());
    QCoreApplication::processEvents();
    ASSERT_EQ(errorForm.reports.size(), 1u);
    EXPECT_EQ(errorForm.reports.front().text, "KqtgrbDevice::apply failed");
}

// With no handler among the spin box's ancestors, the connector logs an error that names the
// object and stores the exception for the application to rethrow later.
TEST_F(ConnectorWriteTest, WithoutAHandlerTheErrorIsLoggedAndReachesTheMainLoop)
{
    add(makeProperty(kId, "GAIN", P::PROPERTY_TYPE_INT, KuVariant(10), KuVariant(0), KuVariant(100), KuVariant(1)));
    provider.failId = kId;
    provider.failText = "KgrbDevice::setGain gain refused by the camera";
    QSpinBox spin(&form);
    spin.setObjectName("mp_spinBox_gain");
    ASSERT_TRUE(connector.connect(&spin, &provider, kId, &lock));
    zeltest::LogCapture errors(4);

    // A key press steps the spin box: the write fails inside Qt's event delivery.
    QKeyEvent up(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
    QApplication::sendEvent(&spin, &up);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Up, Qt::NoModifier);
    QApplication::sendEvent(&spin, &release);
    EXPECT_EQ(errors.lines(), std::vector<std::string>{
                                  "E KqtuPropertyWidgetConnector::slotValueChanged(int) unhandled exception "
                                  "KgrbDevice::setGain gain refused by the camera (QObject mp_spinBox_gain)"});
    // The stored exception rethrows as KxBase with the refused write's text, and the value stayed
    // 10.
    ASSERT_TRUE(KqtuApplication::hasPendingException());
    try {
        KqtuApplication::rethrowPendingException();
        FAIL() << "nothing rethrown";
    } catch (const KxBase& e) {
        EXPECT_STREQ(e.what(), "KgrbDevice::setGain gain refused by the camera");
    }
    EXPECT_EQ(value<int>(kId), 10);

    // A change made by the program goes the same way: nothing unwinds through the signal delivery.
    EXPECT_NO_THROW(spin.setValue(30));
    EXPECT_TRUE(KqtuApplication::hasPendingException());
    // The second failure logs a second line and leaves an exception pending again.
    EXPECT_EQ(errors.lines().size(), 2u);
}

// The handler unbinds the connector while the failing slot is still running; afterwards the
// property reference is invalid, the spin box is hidden, and the value stays 10.
TEST_F(ConnectorWriteTest, AHandlerThatUnbindsTheConnectorEndsTheSlotCleanly)
{
    add(makeProperty(kId, "GAIN", P::PROPERTY_TYPE_INT, KuVariant(10), KuVariant(0), KuVariant(100), KuVariant(1)));
    provider.failId = kId;
    provider.failText = "KgrbDevice::setGain refused";
    ErrorForm errorForm;
    QSpinBox spin(&errorForm);
    // The form lets go of the device, as the settings widget does on an error.
    errorForm.onReport = [this] { connector.connect(nullptr, nullptr, 0); };
    ASSERT_TRUE(connector.connect(&spin, &provider, kId, &lock));
    spin.setValue(20);
    ASSERT_EQ(errorForm.reports.size(), 1u);
    EXPECT_FALSE(connector.getPropertyReference().isValid());
    EXPECT_TRUE(spin.isHidden());
    EXPECT_EQ(value<int>(kId), 10);
}

} // namespace

#include "test_kqtupropertywidgetconnectorwrites.moc"
