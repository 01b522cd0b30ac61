// The connector's write-back slots, the reporting of their exceptions and the context menu.

#include "gui/kqtupropertywidgetconnector.h"

#include "foundation/properties/kubaseproperty.h"
#include "foundation/log/kulogstream.h"
#include "foundation/core/kumutex.h"
#include "foundation/properties/kupropertyattrib.h"
#include "gui/kqtuapplication.h"
#include "gui/kqtuspinboxvector.h"
#include "image/kipcolor.h"

#include <QAction>
#include <QColor>
#include <QLineEdit>
#include <QMenu>
#include <QMetaObject>
#include <QTextEdit>
#include <QWidget>

#include <sstream>
#include <string>

using namespace kuPropertyAttrib;

namespace {

// The slot through which an ancestor of the widget reports the exceptions of the connector's writes.
const char* const kHandlerSignature = "slotHandleGuiException(QObject*,QString,KxGuiException)";

} // namespace

bool KqtuPropertyWidgetConnector::mayWrite(eWidgetKind f_kind) const
{
    // A write needs a valid reference and no updateWidget in progress (otherwise showing a value
    // would write it back), and the kind must match, because several kinds share one slot.
    return m_reference.isValid() && !m_updating && m_kind == f_kind;
}

template <class Write>
void KqtuPropertyWidgetConnector::writeBack(const char* fp_slot, Write&& f_write)
{
    // The property's lock is held while the write runs, and the value that the write returns is
    // passed to the return callbacks.
    try {
        KuScopedLock lock(m_reference.getLock());
        const KuVariant returned = f_write();
        KuCallbackSource<KqtuPropertySetReturnCallback>::call(KqtuPropertySetReturnPayload{returned});
    } catch (const std::exception& e) {
        // Unhandled, the exception goes on to the main loop; it is kept there by the application
        // object rather than thrown through Qt's signal delivery, which cannot unwind.
        if (!handleSlotException(fp_slot, e) && !KqtuApplication::keepException(std::current_exception()))
            throw;
    }
}

bool KqtuPropertyWidgetConnector::handleSlotException(const char* fp_slot, const std::exception& fcr_exception)
{
    const QString text = QStringLiteral("KqtuPropertyWidgetConnector::") + QString::fromLatin1(fp_slot);
    // The search walks from the widget up its parents and stops at the first object with the
    // handler slot; objects without it are skipped.
    for (QObject* object = mp_widget; object; object = object->parent()) {
        if (object->metaObject()->indexOfSlot(kHandlerSignature) < 0)
            continue;
        KxGuiException::metaTypeId();
        // The handler may unbind or delete this connector.
        const QPointer<KqtuPropertyWidgetConnector> self(this);
        QMetaObject::invokeMethod(object, "slotHandleGuiException", Qt::AutoConnection,
                                  Q_ARG(QObject*, mp_widget.data()), Q_ARG(QString, text),
                                  Q_ARG(KxGuiException, KxGuiException(fcr_exception)));
        // Once the handler has run, the widget is refreshed from the property so it stops showing
        // the rejected input, but only if the connector still exists.
        if (self)
            updateWidget();
        return true;
    }
    // Without a handler the failure is logged with the slot and the widget's object name, and
    // false lets writeBack try the application.
    kuLogE << text.toStdString() << " unhandled exception " << fcr_exception.what() << " (QObject "
           << (mp_widget ? mp_widget->objectName().toStdString() : std::string()) << ")" << KuLogStream::endLine;
    return false;
}

void KqtuPropertyWidgetConnector::slotSetPropertyToDefault()
{
    if (!m_reference.isValid())
        return;
    writeBack("slotSetPropertyToDefault()", [this] { return m_reference.resetToDefault(); });
}

void KqtuPropertyWidgetConnector::slotItemActivated(int f_index)
{
    // Index -1 means no item and writes nothing.
    if (f_index < 0)
        return;
    if (mayWrite(KIND_BOOL_COMBO)) {
        // A bool combo item becomes true when its value is nonzero.
        writeBack("slotItemActivated(int)",
                  [this, f_index] { return m_reference.setClipped(getItemValue(f_index) != 0); });
    } else if (mayWrite(KIND_ENUM_COMBO)) {
        writeBack("slotItemActivated(int)", [this, f_index] {
            return m_reference.setClipped(static_cast<unsigned long>(getItemValue(f_index)));
        });
    }
}

void KqtuPropertyWidgetConnector::slotValueChanged(int f_value)
{
    // An int group writes the clicked button's id directly. The flags group below instead writes
    // the OR of all checked buttons, because a click carries only one bit.
    if (mayWrite(KIND_INT_SLIDER) || mayWrite(KIND_INT_SPIN) || mayWrite(KIND_INT_GROUP)) {
        writeBack("slotValueChanged(int)", [this, f_value] { return m_reference.setClipped(f_value); });
    } else if (mayWrite(KIND_FLOAT_SLIDER)) {
        writeBack("slotValueChanged(int)", [this, f_value] {
            // The slider position becomes a value first: position 3 with min 0 and step 0.1 writes
            // 0.3.
            return m_reference.setClipped(static_cast<float>(sliderPositionToValue(f_value)));
        });
    } else if (mayWrite(KIND_ENUM_GROUP)) {
        // The button id holds the 32-bit enum value id.
        writeBack("slotValueChanged(int)", [this, f_value] {
            return m_reference.setClipped(static_cast<unsigned long>(static_cast<uint32_t>(f_value)));
        });
    } else if (mayWrite(KIND_INT_FLAGS_GROUP)) {
        writeBack("slotValueChanged(int)", [this] { return m_reference.setClipped(widgetIntegerValue()); });
    }
}

void KqtuPropertyWidgetConnector::slotValueChanged(double f_value)
{
    if (!mayWrite(KIND_FLOAT_SPIN))
        return;
    writeBack("slotValueChanged(double)",
              [this, f_value] { return m_reference.setClipped(static_cast<float>(f_value)); });
}

void KqtuPropertyWidgetConnector::slotValueChanged(const QVector<int>& fcr_value)
{
    if (!mayWrite(KIND_VECTOR))
        return;
    writeBack("slotValueChanged(QVector<int>)", [this, fcr_value] {
        const KuVariant value = kqtuVectorToVariant(
            fcr_value, m_reference.getAttrib(PROPERTY_ATTRIB_KUVARIANT_TYPE).get<KuVariantTypes::TypeId>());
        // A rejected vector is not written: the widget is marked invalid and an empty KuVariant is
        // returned.
        const bool accepted = m_reference.checkValue(value);
        KuVariant returned;
        if (accepted)
            returned = m_reference.setClipped(value);
        if (auto* vector = qobject_cast<KqtuSpinBoxVector*>(mp_widget))
            vector->setValid(accepted);
        return returned;
    });
}

void KqtuPropertyWidgetConnector::slotTextChanged(const QString& fcr_text)
{
    if (!mayWrite(KIND_STRING_EDIT))
        return;
    writeBack("slotTextChanged(QString)", [this, fcr_text] { return m_reference.setClipped(fcr_text.toStdString()); });
}

void KqtuPropertyWidgetConnector::slotTextChanged()
{
    if (!mayWrite(KIND_STRING_TEXT))
        return;
    writeBack("slotTextChanged()", [this] {
        return m_reference.setClipped(static_cast<QTextEdit*>(mp_widget.data())->toPlainText().toStdString());
    });
}

void KqtuPropertyWidgetConnector::slotToggled(bool f_checked)
{
    // Writes for any kind: only a bound check box or button connects it.
    if (!m_reference.isValid() || m_updating)
        return;
    writeBack("slotToggled(bool)", [this, f_checked] { return m_reference.setClipped(f_checked); });
}

void KqtuPropertyWidgetConnector::slotClicked()
{
    if (!mayWrite(KIND_ACTION_BUTTON))
        return;
    // An action property is written an empty value, since the button has no value of its own.
    writeBack("slotClicked()", [this] { return m_reference.set(KuEmpty()); });
}

void KqtuPropertyWidgetConnector::slotEditingFinished()
{
    if (!mayWrite(KIND_ANY_EDIT))
        return;
    writeBack("slotEditingFinished()", [this] {
        KuVariant value;
        try {
            std::istringstream text(static_cast<QLineEdit*>(mp_widget.data())->text().toStdString());
            // Text that fails to scan is logged, the widget is restored to the current value, and
            // that value is written back unchanged.
            value = m_reference.scan(text);
        } catch (const std::exception& e) {
            kuLogI.printf("KqtuPropertyWidgetConnector::slotEditingFinished text processing failed: %s (ignored)",
                          e.what());
            updateWidget();
            value = m_reference.get<KuVariant>();
        }
        return m_reference.setClipped(value);
    });
}

void KqtuPropertyWidgetConnector::slotColorSelected(const QColor& fcr_color)
{
    if (!mayWrite(KIND_COLOR))
        return;
    const KipColor color(uint8_t(fcr_color.red()), uint8_t(fcr_color.green()), uint8_t(fcr_color.blue()),
                         uint8_t(fcr_color.alpha()));
    writeBack("slotColorSelected(QColor)", [this, color] { return m_reference.setClipped(KuVariant(color)); });
}

void KqtuPropertyWidgetConnector::slotContextMenuRequested(const QPoint& fcr_position)
{
    QWidget* widget = qobject_cast<QWidget*>(mp_widget);
    if (!m_reference.isValid() || m_contextActions.isEmpty() || !widget)
        return;
    // A new menu is made on each request, and the old one is deleted when mp_contextMenu is
    // replaced. It is kept as a member because popup returns at once while the menu is still open.
    mp_contextMenu = std::make_unique<QMenu>(QString::fromUtf8(m_reference.getDescription()));
    mp_contextMenu->addActions(m_contextActions);
    mp_contextMenu->popup(widget->mapToGlobal(fcr_position));
}
