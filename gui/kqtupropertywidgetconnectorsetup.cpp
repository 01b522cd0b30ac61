// The connector's widget configuration (setupWidget) and display (updateWidget).

#include "gui/kqtupropertywidgetconnector.h"

#include "foundation/properties/kubaseproperty.h"
#include "foundation/core/kumutex.h"
#include "foundation/properties/kupropertyattrib.h"
#include "foundation/properties/kupropertyinterface.h"
#include "foundation/core/kutruncate.h"
#include "gui/kqtucolorbutton.h"
#include "gui/kqtupropertyenumlistmodel.h"
#include "gui/kqtupropertystringvalidator.h"
#include "gui/kqtuspinboxvector.h"
#include "image/kipcolor.h"

#include <QAbstractButton>
#include <QAction>
#include <QButtonGroup>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QProgressBar>
#include <QTextEdit>
#include <QWidget>

#include <cmath>
#include <cstdint>
#include <cstdlib>

using namespace kuPropertyAttrib;

namespace {

using Kind = KqtuPropertyWidgetConnector::eWidgetKind;

int saturate(int64_t f_value)
{
    // Clamps a 64-bit value into the int range instead of letting the narrowing wrap: 3000000000
    // gives INT32_MAX (2147483647), and -3000000000 gives INT32_MIN.
    return f_value > INT32_MAX ? INT32_MAX : f_value < INT32_MIN ? INT32_MIN : int(f_value);
}

// The Qt properties of a slider or spin box: minimum, maximum, lowMaximum (only when asked),
// singleStep and pageStep, by name (a widget without such a property keeps it as a dynamic one).
void setRangeProperties(QObject* fp_widget, int f_min, int f_max, int64_t f_step, bool f_lowMaximum)
{
    // The range is worked out in 64 bits because max minus min of two ints can exceed int; for
    // example, min INT32_MIN and max INT32_MAX give 4294967295.
    const int64_t range = int64_t(f_max) - int64_t(f_min);
    // The step's sign is dropped, so a step of -3 becomes a single step of 3.
    const int64_t step = std::llabs(f_step);
    fp_widget->setProperty("minimum", f_min);
    fp_widget->setProperty("maximum", f_max);
    // lowMaximum sits a tenth of the range above the minimum: min 0 and max 200 give 20. The sum
    // is saturated because min plus range/10 can leave int.
    if (f_lowMaximum)
        fp_widget->setProperty("lowMaximum", saturate(int64_t(f_min) + range / 10));
    fp_widget->setProperty("singleStep", saturate(step));
    // A page is ten single steps when the range is 50 or more, otherwise five. With step 2, a
    // range of 0..100 gives 20 and 0..40 gives 10; the product is saturated because it can exceed
    // int.
    fp_widget->setProperty("pageStep", saturate(step * (range >= 50 ? 10 : 5)));
}

// The widget connection of each kind made when input is on: the widget's signal and the slot.
struct InputConnection
{
    Kind kind;
    // The signal and slot strings carry Qt's "2" and "1" code prefixes, the same strings the
    // SIGNAL and SLOT macros produce, so they can go straight to the string-based
    // QObject::connect.
    const char* signal;
    const char* slot;
};

// setupKind connects the first entry whose kind matches. Kinds without an entry, such as the label
// and the progress bar, get no input connection. The group kinds feed the clicked button's id to
// slotValueChanged(int).
const InputConnection kInputConnections[] = {
    {Kind::KIND_BOOL_BUTTON, "2toggled(bool)", "1slotToggled(bool)"},
    {Kind::KIND_BOOL_COMBO, "2activated(int)", "1slotItemActivated(int)"},
    {Kind::KIND_ENUM_COMBO, "2activated(int)", "1slotItemActivated(int)"},
    {Kind::KIND_INT_SLIDER, "2valueChanged(int)", "1slotValueChanged(int)"},
    {Kind::KIND_INT_SPIN, "2valueChanged(int)", "1slotValueChanged(int)"},
    {Kind::KIND_INT_FLAGS_GROUP, "2idClicked(int)", "1slotValueChanged(int)"},
    {Kind::KIND_INT_GROUP, "2idClicked(int)", "1slotValueChanged(int)"},
    {Kind::KIND_ENUM_GROUP, "2idClicked(int)", "1slotValueChanged(int)"},
    {Kind::KIND_FLOAT_SLIDER, "2valueChanged(int)", "1slotValueChanged(int)"},
    {Kind::KIND_FLOAT_SPIN, "2valueChanged(double)", "1slotValueChanged(double)"},
    {Kind::KIND_STRING_EDIT, "2textChanged(QString)", "1slotTextChanged(QString)"},
    {Kind::KIND_STRING_TEXT, "2textChanged()", "1slotTextChanged()"},
    {Kind::KIND_VECTOR, "2valueChanged(QVector<int>)", "1slotValueChanged(QVector<int>)"},
    {Kind::KIND_COLOR, "2colorSelected(QColor)", "1slotColorSelected(QColor)"},
    {Kind::KIND_ACTION_BUTTON, "2clicked()", "1slotClicked()"},
    {Kind::KIND_ANY_EDIT, "2editingFinished()", "1slotEditingFinished()"},
};

// Kinds whose widget offers the reset action in a context menu.
bool hasContextMenu(Kind f_kind)
{
    // Any kind not listed returns false and gets no custom context menu, for example the button
    // groups, the progress bar, the label, the multi-line text and the action button.
    switch (f_kind) {
    case Kind::KIND_BOOL_COMBO:
    case Kind::KIND_ENUM_COMBO:
    case Kind::KIND_INT_SLIDER:
    case Kind::KIND_FLOAT_SLIDER:
    case Kind::KIND_BOOL_BUTTON:
    case Kind::KIND_INT_SPIN:
    case Kind::KIND_FLOAT_SPIN:
    case Kind::KIND_STRING_EDIT:
    case Kind::KIND_VECTOR:
    case Kind::KIND_ANY_EDIT:
    case Kind::KIND_COLOR:
        return true;
    default:
        return false;
    }
}

// The description of enum value f_value in the container, or null when it has none.
const char* enumDescription(KuPropertyInterface* fp_container, unsigned long f_value)
{
    // Values wider than 32 bits cannot be ids for getConstPropertyReference, so they give null
    // instead of being truncated into some other id; a null container also gives null.
    if (!fp_container || f_value > UINT32_MAX)
        return nullptr;
    // The enum value is looked up by id as an entry of the provider, and an invalid reference
    // means the value has no entry.
    const KuConstPropertyReference value = fp_container->getConstPropertyReference(uint32_t(f_value));
    return value.isValid() ? value.getDescription() : nullptr;
}

} // namespace

void KqtuPropertyWidgetConnector::setupWidget(const KuPropertyReference& fcr_reference, bool f_connect)
{
    // The kind is set up first because the later steps build on it: models, ranges and input
    // connections, then the relay, tooltip, context menu, reset action and enabled state.
    setupKind(fcr_reference, f_connect);
    setupRelay(f_connect);
    QWidget* widget = qobject_cast<QWidget*>(mp_widget);
    if (widget)
        widget->setToolTip(QStringLiteral("%1\n(%2)")
                               .arg(QString::fromUtf8(fcr_reference.getDescription()),
                                    QString::fromUtf8(fcr_reference.getName())));
    // The context menu is hooked up only when connecting, and Qt::UniqueConnection keeps a
    // repeated setupWidget from opening two menus per request.
    if (f_connect && widget && hasContextMenu(m_kind)) {
        widget->setContextMenuPolicy(Qt::CustomContextMenu);
        QObject::connect(widget, SIGNAL(customContextMenuRequested(QPoint)), this,
                         SLOT(slotContextMenuRequested(QPoint)), Qt::UniqueConnection);
    }
    // The reset action and the enabled state are refreshed even when f_connect is false, so a
    // repeated setup shows the current default and writability.
    setupResetAction(fcr_reference);
    applyWritability(fcr_reference);
}

void KqtuPropertyWidgetConnector::setupKind(const KuPropertyReference& fcr_reference, bool f_connect)
{
    QObject* widget = mp_widget;
    // Without a widget nothing is configured or connected.
    if (!widget)
        return;
    // The casts in this switch are unchecked static_casts, so the widget must be of the class its
    // kind expects, such as a QComboBox for the combo kinds or a QButtonGroup for the group kinds.
    switch (m_kind) {
    case KIND_BOOL_BUTTON:
        static_cast<QAbstractButton*>(widget)->setCheckable(true);
        break;
    case KIND_ACTION_BUTTON:
        static_cast<QAbstractButton*>(widget)->setCheckable(false);
        break;
    case KIND_BOOL_COMBO:
    case KIND_ENUM_COMBO:
        // The enum list model is made once and handed to the combo; later setups only rebuild its
        // rows, so the combo keeps the same model object.
        if (!mp_itemModel) {
            mp_itemModel = std::make_unique<KqtuPropertyEnumListModel>(this);
            static_cast<QComboBox*>(widget)->setModel(mp_itemModel.get());
        } else {
            mp_itemModel->rebuild();
        }
        break;
    case KIND_INT_SLIDER:
    case KIND_INT_SPIN:
        setRangeProperties(widget, fcr_reference.getMin<int>(), fcr_reference.getMax<int>(),
                           fcr_reference.getStep<int>(), m_lowMaximum);
        break;
    case KIND_INT_PROGRESS:
        // A progress bar takes only the range: it has no step, and it gets no input connection.
        static_cast<QProgressBar*>(widget)->setRange(fcr_reference.getMin<int>(), fcr_reference.getMax<int>());
        break;
    case KIND_INT_FLAGS_GROUP:
    case KIND_INT_GROUP:
    case KIND_ENUM_GROUP:
        setupButtonGroup(fcr_reference);
        break;
    case KIND_FLOAT_SLIDER: {
        const double min = fcr_reference.getMin<float>();
        const double max = fcr_reference.getMax<float>();
        const double step = std::fabs(fcr_reference.getStep<float>());
        // The step's decimals are kept for the text forms that displayValue and emitIntegerSignals
        // emit.
        m_stepDecimals = kqtuStepDecimals(float(step));
        // The slider counts whole steps of the property.
        const int steps = step == 0 ? 0 : kuTruncI32((max - min) / step + 0.5);
        widget->setProperty("minimum", 0);
        widget->setProperty("maximum", steps);
        if (m_lowMaximum)
            widget->setProperty("lowMaximum", steps / 10);
        widget->setProperty("singleStep", 1);
        // As for integer sliders, a page is 10 positions when there are 50 or more positions,
        // otherwise 5.
        widget->setProperty("pageStep", steps >= 50 ? 10 : 5);
        break;
    }
    case KIND_FLOAT_SPIN: {
        auto* spin = static_cast<QDoubleSpinBox*>(widget);
        const float step = fcr_reference.getStep<float>();
        m_stepDecimals = kqtuStepDecimals(step);
        // The decimals are set before the range and step because QDoubleSpinBox rounds its values
        // to its current decimals. For step 0.25 the spin box shows 2 decimals, while
        // m_stepDecimals is 1.
        spin->setDecimals(kqtuSpinDecimals(step));
        spin->setRange(fcr_reference.getMin<float>(), fcr_reference.getMax<float>());
        spin->setSingleStep(step);
        break;
    }
    case KIND_STRING_EDIT: {
        auto validator = std::make_unique<KqtuPropertyStringValidator>(this);
        // The new validator is installed before mp_validator takes it, so when a repeated setup
        // replaces an older validator, the old one is deleted only after the line edit has stopped
        // using it.
        static_cast<QLineEdit*>(widget)->setValidator(validator.get());
        mp_validator = std::move(validator);
        break;
    }
    case KIND_VECTOR: {
        auto* vector = static_cast<KqtuSpinBoxVector*>(widget);
        // Integer rectangles get four spin boxes (x, y, width, height, in kqtuVariantToVector's
        // order), and every other vector type gets two.
        vector->setSize(fcr_reference.getType() == KuBaseProperty::PROPERTY_TYPE_KURECT_INT ? 4 : 2);
        vector->setMinimum(kqtuVariantToVector(fcr_reference.getMin<KuVariant>()));
        vector->setMaximum(kqtuVariantToVector(fcr_reference.getMax<KuVariant>()));
        vector->setSingleStep(kqtuVariantToVector(fcr_reference.getStep<KuVariant>()));
        break;
    }
    default:
        break;
    }

    // Input is connected only when asked and when m_input is set; other widgets are only displayed
    // into.
    if (!f_connect || !m_input)
        return;
    for (const InputConnection& connection : kInputConnections) {
        if (connection.kind == m_kind) {
            // Qt::UniqueConnection makes a repeated setup with connecting harmless, and the return
            // stops at the first matching table entry.
            QObject::connect(widget, connection.signal, this, connection.slot, Qt::UniqueConnection);
            return;
        }
    }
}

void KqtuPropertyWidgetConnector::setupButtonGroup(const KuPropertyReference& fcr_reference)
{
    auto* group = static_cast<QButtonGroup*>(mp_widget.data());
    // Only the flags group is non-exclusive, so several bits can be checked at once.
    group->setExclusive(m_kind != KIND_INT_FLAGS_GROUP);
    const QString description = QString::fromUtf8(fcr_reference.getDescription());
    KuPropertyInterface* container = fcr_reference.getProvider();
    const QList<QAbstractButton*> buttons = group->buttons();
    for (QAbstractButton* button : buttons) {
        const int id = group->id(button);
        switch (m_kind) {
        case KIND_INT_FLAGS_GROUP:
            // Buttons whose id the property rejects are hidden, so only allowed values or bits are
            // offered; the flags group's buttons keep their own checkable setting.
            button->setVisible(fcr_reference.checkValue(id));
            break;
        case KIND_INT_GROUP:
            button->setToolTip(description);
            button->setVisible(fcr_reference.checkValue(id));
            button->setCheckable(true);
            break;
        case KIND_ENUM_GROUP: {
            // Button ids hold the 32-bit enum value ids.
            const unsigned long value = uint32_t(id);
            if (fcr_reference.checkValue(value)) {
                const char* valueDescription = enumDescription(container, value);
                // The tooltip reads "<property description>: <value description>", and the part
                // after the colon is empty when the value has no description.
                button->setToolTip(description + QStringLiteral(": ") +
                                   QString::fromUtf8(valueDescription ? valueDescription : ""));
                button->show();
            } else {
                button->hide();
            }
            button->setCheckable(true);
            break;
        }
        default:
            break;
        }
    }
}

void KqtuPropertyWidgetConnector::setupRelay(bool f_connect)
{
    // The relay forwards one of the connector's own signals to m_relaySlot on the relay target; it
    // needs a slot, and action buttons and kindless connectors have none to forward.
    if (!f_connect || !mp_relayTarget || m_relaySlot.isEmpty() || m_kind == KIND_ACTION_BUTTON || m_kind == KIND_NONE)
        return;
    QByteArray signal = m_relaySignal.toLatin1();
    const QByteArray slot = m_relaySlot.toLatin1();
    if (signal.isEmpty()) {
        // The first of the integer, float and text signals whose arguments the relay slot takes.
        const QByteArray slotSignature = QMetaObject::normalizedSignature(slot.constData() + 1);
        for (const char* candidate : {"valueChanged(int)", "valueChanged(float)", "valueChanged(QString)"}) {
            if (QMetaObject::checkConnectArgs(candidate, slotSignature.constData())) {
                signal = QByteArray("2") + candidate;
                break;
            }
        }
        // None fits: the slot's own arguments, which no signal of the connector has.
        if (signal.isEmpty())
            signal = QByteArray("2valueChanged") + slotSignature.mid(slotSignature.indexOf('('));
    }
    QObject::connect(this, signal.constData(), mp_relayTarget, slot.constData(), Qt::UniqueConnection);
}

void KqtuPropertyWidgetConnector::setupResetAction(const KuPropertyReference& fcr_reference)
{
    // The list is cleared first so repeated setups do not stack actions. Action properties and
    // read-only ones end up with no reset entry, and then slotContextMenuRequested shows no menu.
    m_contextActions.clear();
    if (fcr_reference.getType() == KuBaseProperty::PROPERTY_TYPE_ACTION || !fcr_reference.isWritable())
        return;
    const KuVariant defaultValue = fcr_reference.getDefault<KuVariant>();
    QString text;
    const char* description = nullptr;
    // For an enum, the default's own description is shown, and the printed value stands in when it
    // has none.
    if (fcr_reference.getType() == KuBaseProperty::PROPERTY_TYPE_ENUM)
        description = enumDescription(fcr_reference.getProvider(), defaultValue.get<unsigned long>());
    text = description ? QString::fromUtf8(description)
                       : QString::fromStdString(fcr_reference.printValue(defaultValue));
    // The single mp_resetAction is reused and only relabelled, for example "reset to default value
    // (0.5)".
    mp_resetAction->setText(tr("reset to default value (%1)").arg(text));
    m_contextActions.append(mp_resetAction);
}

void KqtuPropertyWidgetConnector::applyWritability(const KuPropertyReference& fcr_reference)
{
    QWidget* widget = qobject_cast<QWidget*>(mp_widget);
    // Labels and progress bars only display, so they keep their enabled state, and with
    // m_enableByWritability off the state is left to others; the enabled signal lets attached
    // widgets follow.
    if (!m_enableByWritability || !widget || m_kind == KIND_LABEL || m_kind == KIND_INT_PROGRESS)
        return;
    const bool writable = fcr_reference.isWritable();
    widget->setEnabled(writable);
    emit enabled(writable);
}

void KqtuPropertyWidgetConnector::updateWidget()
{
    if (!mp_widget || !m_reference.isValid())
        return;
    // m_updating makes mayWrite refuse while the widget is being set, so the widget's own change
    // signals do not write the shown value back. The earlier value is restored rather than cleared
    // so that a nested call, such as from slotEditingFinished, keeps the outer flag.
    const bool updating = m_updating;
    m_updating = true;
    try {
        // The property's lock is held while its value is read and shown.
        KuScopedLock lock(m_reference.getLock());
        displayValue();
    } catch (...) {
        // The flag is restored before the exception goes on, so a failed update does not leave
        // later writes blocked.
        m_updating = updating;
        throw;
    }
    m_updating = updating;
}

void KqtuPropertyWidgetConnector::displayValue()
{
    QObject* widget = mp_widget;
    const KuPropertyReference& reference = m_reference;
    // Each case sets the widget and then emits the connector's mirror signals (bool, int, float or
    // text) for the relay and other listeners. updateWidget has already checked the widget and the
    // reference.
    switch (m_kind) {
    case KIND_BOOL_BUTTON: {
        const bool value = reference.get<bool>();
        static_cast<QAbstractButton*>(widget)->setChecked(value);
        emit toggled(value);
        break;
    }
    case KIND_BOOL_COMBO: {
        const bool value = reference.get<bool>();
        // The combo row is the model row of value 1 for true and of value 0 for false.
        static_cast<QComboBox*>(widget)->setCurrentIndex(mp_itemModel->rowOfValue(value ? 1 : 0));
        emit toggled(value);
        break;
    }
    case KIND_ENUM_COMBO: {
        const unsigned long value = reference.get<unsigned long>();
        auto* combo = static_cast<QComboBox*>(widget);
        // A value wider than 32 bits gives row -1, which leaves the combo without a current item
        // and is followed by activated(-1) and an empty text.
        const int row = value <= UINT32_MAX ? mp_itemModel->rowOfValue(uint32_t(value)) : -1;
        combo->setCurrentIndex(row);
        emit activated(row);
        emit valueChanged(row >= 0 ? combo->itemText(row) : QString());
        break;
    }
    case KIND_INT_SLIDER:
    case KIND_INT_SPIN:
    case KIND_INT_PROGRESS:
        // The "value" property is set by name, which covers the slider, the spin box and the
        // progress bar. emitIntegerSignals then reads back what the widget holds, which may be
        // clamped to its range.
        widget->setProperty("value", reference.get<int>());
        emitIntegerSignals();
        break;
    case KIND_FLOAT_SLIDER: {
        const float value = reference.get<float>();
        // With min 0 and step 0.1, the value 0.34 gives 3.4 + 0.5, so position 3.
        widget->setProperty("value", valueToSliderPosition(value));
        emitIntegerSignals();
        emit valueChanged(value);
        break;
    }
    case KIND_FLOAT_SPIN: {
        const float value = reference.get<float>();
        static_cast<QDoubleSpinBox*>(widget)->setValue(value);
        emit valueChanged(value);
        // The text uses the step's decimals, so step 0.01 shows 0.5 as "0.50".
        emit valueChanged(QString::number(value, 'f', m_stepDecimals));
        break;
    }
    case KIND_INT_FLAGS_GROUP:
    case KIND_INT_GROUP:
    case KIND_ENUM_GROUP: {
        auto* group = static_cast<QButtonGroup*>(widget);
        // Button ids hold the 32-bit enum value ids.
        const int value =
            m_kind == KIND_ENUM_GROUP ? int(uint32_t(reference.get<unsigned long>())) : reference.get<int>();
        // An exclusive group cannot uncheck its checked button: exclusivity is lifted meanwhile, so
        // that a value without a button leaves none checked.
        const bool exclusive = group->exclusive();
        group->setExclusive(false);
        const QList<QAbstractButton*> buttons = group->buttons();
        for (QAbstractButton* button : buttons) {
            const int id = group->id(button);
            // A flags button is checked when its id shares a bit with the value, so value 5 checks
            // ids 1 and 4; the other kinds check only the button whose id equals the value.
            button->setChecked(m_kind == KIND_INT_FLAGS_GROUP ? (value & id) != 0 : id == value);
        }
        group->setExclusive(exclusive);
        emitIntegerSignals();
        break;
    }
    case KIND_STRING_EDIT:
    case KIND_ANY_EDIT: {
        // The any-edit kind shows the printed form of any type, which slotEditingFinished scans
        // back on editing.
        const QString text = QString::fromStdString(m_kind == KIND_STRING_EDIT ? reference.get<std::string>()
                                                                                : reference.printValue());
        auto* edit = static_cast<QLineEdit*>(widget);
        // Rewritten only when it differs, so that the cursor stays while the user types.
        if (edit->text() != text)
            edit->setText(text);
        emit valueChanged(text);
        break;
    }
    case KIND_STRING_TEXT: {
        const QString text = QString::fromStdString(reference.get<std::string>());
        auto* edit = static_cast<QTextEdit*>(widget);
        if (edit->toPlainText() != text)
            edit->setPlainText(text);
        emit valueChanged(text);
        break;
    }
    case KIND_VECTOR: {
        const QVector<int> value = kqtuVariantToVector(reference.get<KuVariant>());
        static_cast<KqtuSpinBoxVector*>(widget)->setValue(value);
        emit valueChanged(value);
        emit valueChanged(QString::fromStdString(reference.printValue()));
        break;
    }
    case KIND_COLOR: {
        // Colors are shown with 8-bit channels and emit no signal of the connector.
        const KipColor color = reference.get<KuVariant>().get<KipColor>();
        static_cast<KqtuColorButton*>(widget)->setColor(
            QColor(color.getRed8(), color.getGreen8(), color.getBlue8(), color.getAlpha8()));
        break;
    }
    case KIND_LABEL: {
        QString text;
        if (reference.getType() == KuBaseProperty::PROPERTY_TYPE_ENUM) {
            const char* description = enumDescription(reference.getProvider(), reference.get<unsigned long>());
            // An enum label shows its value's description, or "<?>" when the value has none.
            text = description ? QString::fromUtf8(description) : QStringLiteral("<?>");
        } else {
            text = QString::fromStdString(reference.printValue());
        }
        static_cast<QLabel*>(widget)->setText(text);
        emit valueChanged(text);
        break;
    }
    default:
        break;
    }
}

int KqtuPropertyWidgetConnector::widgetIntegerValue() const
{
    // For groups the value is read from the buttons: the exclusive kinds give checkedId, which is
    // -1 with nothing checked, and the flags kind ORs the ids of all checked buttons.
    if (m_kind == KIND_INT_FLAGS_GROUP || m_kind == KIND_INT_GROUP || m_kind == KIND_ENUM_GROUP) {
        auto* group = static_cast<QButtonGroup*>(mp_widget.data());
        if (m_kind != KIND_INT_FLAGS_GROUP)
            return group->checkedId();
        int flags = 0;
        const QList<QAbstractButton*> buttons = group->buttons();
        for (QAbstractButton* button : buttons) {
            if (button->isChecked())
                flags |= group->id(button);
        }
        return flags;
    }
    // Other widgets give their "value" property; a widget without one gives 0.
    return mp_widget->property("value").toInt();
}

void KqtuPropertyWidgetConnector::emitIntegerSignals()
{
    // The value is read back from the widget rather than from the property, so the signals report
    // what the widget really shows after any clamping.
    const int value = widgetIntegerValue();
    emit valueChanged(value);
    if (m_kind == KIND_FLOAT_SLIDER)
        emit valueChanged(QString::number(sliderPositionToValue(value), 'f', m_stepDecimals));
    else
        emit valueChanged(QString::number(value));
}
