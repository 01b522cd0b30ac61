// Binding, the container's callbacks and unbinding. The widget's configuration and display are in
// kqtupropertywidgetconnectorsetup.cpp, the write-back slots in kqtupropertywidgetconnectorslots.cpp,
// the value conversions in kqtupropertywidgetconnectorvalues.cpp.

#include "gui/kqtupropertywidgetconnector.h"

#include "foundation/properties/kubaseproperty.h"
#include "foundation/log/kulogstream.h"
#include "foundation/core/kumutex.h"
#include "foundation/properties/kupropertyattrib.h"
#include "foundation/properties/kupropertyinterface.h"
#include "gui/kqtupropertyenumlistmodel.h"
#include "gui/kqtupropertystringvalidator.h"

#include <QAbstractButton>
#include <QAction>
#include <QButtonGroup>
#include <QComboBox>
#include <QIcon>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QStandardItemModel>
#include <QWidget>

using namespace kuPropertyAttrib;

namespace {

// The reset action's icon: a bent arrow pointing down on the left, 11x11.
const char* const kResetXpm[] = {
    "11 11 3 1",
    "  c None",
    ". c grey",
    "x c black",
    "           ",
    "   .xxx.   ",
    "  .x. .x.  ",
    "  x.   .x  ",
    "  x     x  ",
    "xxxxx   x  ",
    ".xxx.   x  ",
    " xxx    x  ",
    " .x.    x  ",
    "  x     .  ",
    "  .        ",
};

using Kind = KqtuPropertyWidgetConnector::eWidgetKind;

// The relay signal of the kinds whose relay follows the relay slot's arguments.
const char* const kRelayChosenBySlot = "";

// One row of the kind table: the first row whose type and class match the widget wins.
struct KindRule
{
    KuBaseProperty::ePropertyType type;
    const char* className;
    Kind kind;
    // Encoded as by SIGNAL(); null: no relay; kRelayChosenBySlot: chosen by the relay slot.
    const char* relaySignal;
};

const KindRule kKindRules[] = {
    {KuBaseProperty::PROPERTY_TYPE_BOOL, "QAbstractButton", Kind::KIND_BOOL_BUTTON, "2toggled(bool)"},
    {KuBaseProperty::PROPERTY_TYPE_BOOL, "QComboBox", Kind::KIND_BOOL_COMBO, "2toggled(bool)"},
    {KuBaseProperty::PROPERTY_TYPE_INT, "QAbstractSlider", Kind::KIND_INT_SLIDER, kRelayChosenBySlot},
    {KuBaseProperty::PROPERTY_TYPE_INT, "KqtuDualRangeSlider", Kind::KIND_INT_SLIDER, kRelayChosenBySlot},
    {KuBaseProperty::PROPERTY_TYPE_INT, "QSpinBox", Kind::KIND_INT_SPIN, kRelayChosenBySlot},
    {KuBaseProperty::PROPERTY_TYPE_INT, "QProgressBar", Kind::KIND_INT_PROGRESS, kRelayChosenBySlot},
    // A group whose first button is a check box (tested below).
    {KuBaseProperty::PROPERTY_TYPE_INT, "QButtonGroup", Kind::KIND_INT_FLAGS_GROUP, kRelayChosenBySlot},
    {KuBaseProperty::PROPERTY_TYPE_INT, "QButtonGroup", Kind::KIND_INT_GROUP, kRelayChosenBySlot},
    {KuBaseProperty::PROPERTY_TYPE_FLOAT, "QAbstractSlider", Kind::KIND_FLOAT_SLIDER, kRelayChosenBySlot},
    {KuBaseProperty::PROPERTY_TYPE_FLOAT, "KqtuDualRangeSlider", Kind::KIND_FLOAT_SLIDER, kRelayChosenBySlot},
    {KuBaseProperty::PROPERTY_TYPE_FLOAT, "QDoubleSpinBox", Kind::KIND_FLOAT_SPIN, kRelayChosenBySlot},
    {KuBaseProperty::PROPERTY_TYPE_STRING, "QLineEdit", Kind::KIND_STRING_EDIT, "2valueChanged(QString)"},
    {KuBaseProperty::PROPERTY_TYPE_STRING, "QTextEdit", Kind::KIND_STRING_TEXT, "2valueChanged(QString)"},
    {KuBaseProperty::PROPERTY_TYPE_ENUM, "QComboBox", Kind::KIND_ENUM_COMBO, "2activated(int)"},
    {KuBaseProperty::PROPERTY_TYPE_ENUM, "QButtonGroup", Kind::KIND_ENUM_GROUP, kRelayChosenBySlot},
    {KuBaseProperty::PROPERTY_TYPE_KUSIZE_INT, "KqtuSpinBoxVector", Kind::KIND_VECTOR, "2valueChanged(QVector<int>)"},
    {KuBaseProperty::PROPERTY_TYPE_KUPOINT_INT, "KqtuSpinBoxVector", Kind::KIND_VECTOR, "2valueChanged(QVector<int>)"},
    {KuBaseProperty::PROPERTY_TYPE_KURECT_INT, "KqtuSpinBoxVector", Kind::KIND_VECTOR, "2valueChanged(QVector<int>)"},
    // No such signal of the connector: Qt refuses a relay of a colour button.
    {KuBaseProperty::PROPERTY_TYPE_KIPCOLOR, "KqtuColorButton", Kind::KIND_COLOR, "2valueChanged(QColor)"},
    {KuBaseProperty::PROPERTY_TYPE_ACTION, "QAbstractButton", Kind::KIND_ACTION_BUTTON, nullptr},
};

// True only when the group has at least one button and its first button is a QCheckBox, so an
// empty group or a group of radio buttons skips the flags row and becomes KIND_INT_GROUP.
bool firstButtonIsCheckBox(QObject* fp_group)
{
    // The static_cast holds because classifyWidget calls this only after the widget passed
    // inherits("QButtonGroup") for the flags row.
    const QList<QAbstractButton*> buttons = static_cast<QButtonGroup*>(fp_group)->buttons();
    return !buttons.isEmpty() && buttons.first()->inherits("QCheckBox");
}

} // namespace

// The reset action is a child of the connector, so Qt deletes it with the connector; every full
// unbind clears its text again.
KqtuPropertyWidgetConnector::KqtuPropertyWidgetConnector(QObject* fp_parent)
    : QObject(fp_parent), mp_resetAction(new QAction(QIcon(QPixmap(kResetXpm)), QString(), this))
{
    // Made once here and kept across every rebind, because disconnectPropWidget removes only
    // connections from the widget and to the relay target.
    QObject::connect(mp_resetAction, SIGNAL(triggered(bool)), this, SLOT(slotSetPropertyToDefault()));
}

KqtuPropertyWidgetConnector::~KqtuPropertyWidgetConnector()
{
    // The unbind is wrapped because an exception leaving a destructor would terminate the program;
    // it is logged and dropped instead.
    try {
        // With no widget and no container, unless the binding already equals these arguments, this
        // drops the set-changed sink, unbinds fully and stores a reference without a container;
        // connectPropWidget then returns false without touching any container.
        connect(nullptr, nullptr, 0, nullptr, true, true, nullptr, nullptr, nullptr);
    } catch (const std::exception& e) {
        kuLogE << "KqtuPropertyWidgetConnector::~KqtuPropertyWidgetConnector ignored exception: " << e.what()
               << KuLogStream::endLine;
    }
    // Disconnected again because connect returns early, without disconnecting anything, when its
    // arguments equal the current binding.
    KuCallbackSink<KuPropertySetChangedCallback>::disconnectAll();
    KuCallbackSink<KuPropertyAttribsChangedCallback>::disconnectAll();
}

bool KqtuPropertyWidgetConnector::connect(QObject* fp_widget, KuPropertyInterface* fp_container, uint32_t f_id,
                                          KuMutexBase* fp_lock, bool f_enableByWritability, bool f_input,
                                          QObject* fp_relayTarget, const char* fp_relaySlot, QWidget* fp_companion)
{
    // Kept as a QString so it can be compared with the stored slot and turned back into Latin-1
    // for QObject::disconnect.
    const QString relaySlot = fp_relaySlot ? QString::fromLatin1(fp_relaySlot) : QString();
    // Identical arguments rebind nothing; the result only tells whether a property is resolved
    // now, e.g. false while it is still missing from the container.
    if (fp_widget == mp_widget && fp_container == m_reference.getProvider() && f_id == uint32_t(m_reference.getId()) &&
        fp_lock == m_reference.getLock() && f_enableByWritability == m_enableByWritability && f_input == m_input &&
        fp_relayTarget == mp_relayTarget && relaySlot == m_relaySlot && fp_companion == mp_companion)
        return m_reference.isValid();

    // Re-added below only for a non-null container, so a rebind to another container stops the old
    // container's set callbacks.
    KuCallbackSink<KuPropertySetChangedCallback>::disconnectAll();
    // The full unbind runs before the members change because it needs the old widget, relay
    // target, slot and companion to undo their connections.
    disconnectPropWidget(true);
    mp_widget = fp_widget;
    // The reference starts unresolved, holding only container, lock and the identifier as key;
    // connectPropWidget looks up the property object.
    m_reference = KuPropertyReference(fp_container, nullptr, fp_lock, KuVariant(static_cast<unsigned long>(f_id)));
    m_enableByWritability = f_enableByWritability;
    m_input = f_input;
    mp_relayTarget = fp_relayTarget;
    mp_companion = fp_companion;
    m_relaySlot = relaySlot;

    const bool result = connectPropWidget(true);
    // Connected even when the property is missing, so onCallback(set changed) can bind the widget
    // once the property appears.
    if (fp_container)
        static_cast<KuPropertyInterface::tSetChangedSource*>(fp_container)->connect(this);
    return result;
}

bool KqtuPropertyWidgetConnector::connectPropWidget(bool f_connect)
{
    KuPropertyInterface* container = m_reference.getProvider();
    const uint32_t id = uint32_t(m_reference.getId());
    KuMutexBase* lock = m_reference.getLock();

    if (f_connect) {
        // Qt::UniqueConnection keeps repeated calls, such as a reconnect after the property
        // reappears, from stacking duplicate connections.
        if (mp_companion)
            QObject::connect(this, SIGNAL(shown(bool)), mp_companion, SLOT(setVisible(bool)), Qt::UniqueConnection);
        if (mp_widget)
            QObject::connect(mp_widget, SIGNAL(destroyed()), this, SLOT(slotWidgetDestroyed()), Qt::UniqueConnection);
    }

    KuPropertyReference fresh;
    if (container) {
        KuScopedLock scoped(lock);
        // The property object is looked up on every call under the same key, so a new object under
        // the same identifier is picked up.
        if (container->hasProperty(id))
            fresh = KuPropertyReference(container, container->getPropertyReference(id).getProperty(), lock,
                                        m_reference.getKey());
    }
    // A missing property hides the widget and, through shown(false), its companion; m_reference
    // stays unresolved so a later set-changed callback can retry.
    if (!fresh.isValid()) {
        if (mp_widget) {
            emit shown(false);
            if (QWidget* widget = qobject_cast<QWidget*>(mp_widget))
                widget->hide();
        }
        return false;
    }

    // Only a full connect reclassifies; a reconfigure after the property object was replaced keeps
    // the kind found before, since disconnectPropWidget(false) leaves m_kind alone.
    if (f_connect)
        classifyWidget(fresh.getType());
    // Fallback for pairs without a table row: a QLineEdit or QLabel shows any type as text and
    // relays valueChanged(QString); any other widget stays KIND_NONE with no relay signal, and
    // only a warning is logged.
    if (m_kind == KIND_NONE && mp_widget) {
        m_relaySignal = QStringLiteral("2valueChanged(QString)");
        if (mp_widget->inherits("QLineEdit")) {
            m_kind = KIND_ANY_EDIT;
        } else if (mp_widget->inherits("QLabel")) {
            m_kind = KIND_LABEL;
        } else {
            m_relaySignal.clear();
            kuLogW.printf("KqtuPropertyWidgetConnector::connectPropWidget cannot connect property type %d",
                          int(fresh.getType()));
        }
    }
    // setupWidget gets fresh explicitly because m_reference is still the unresolved reference
    // until the assignment below.
    setupWidget(fresh, f_connect);
    auto* attribs = static_cast<KuPropertyInterface::tAttribsChangedSource*>(container);
    // Checked first so repeated connects do not register the connector twice; container is
    // non-null here because fresh is valid.
    if (attribs->getConnectionCount(this) == 0)
        attribs->connect(this);
    // Stored before updateWidget, which reads the value through m_reference.
    m_reference = fresh;
    updateWidget();
    if (QWidget* widget = qobject_cast<QWidget*>(mp_widget))
        widget->setVisible(true);
    emit shown(true);
    return true;
}

void KqtuPropertyWidgetConnector::classifyWidget(int f_propertyType)
{
    // Reset first, so a widget that matches no row leaves KIND_NONE and an empty relay signal for
    // the fallback in connectPropWidget.
    m_kind = KIND_NONE;
    m_relaySignal.clear();
    if (!mp_widget)
        return;
    for (const KindRule& rule : kKindRules) {
        if (rule.type != f_propertyType || !mp_widget->inherits(rule.className))
            continue;
        if (rule.kind == KIND_INT_FLAGS_GROUP && !firstButtonIsCheckBox(mp_widget))
            continue;
        m_kind = rule.kind;
        // A null relaySignal, as for action buttons, leaves m_relaySignal empty.
        if (rule.relaySignal)
            m_relaySignal = QString::fromLatin1(rule.relaySignal);
        return;
    }
}

// f_full undoes everything tied to the widget; the partial form only drops attribute callbacks,
// unresolves the reference and empties the item model, keeping the widget's connections for a
// reconfigure.
void KqtuPropertyWidgetConnector::disconnectPropWidget(bool f_full)
{
    KuCallbackSink<KuPropertyAttribsChangedCallback>::disconnectAll();
    if (f_full) {
        m_contextActions.clear();
        mp_contextMenu.reset();
        mp_resetAction->setText(QString());
        if (mp_widget)
            QObject::disconnect(mp_widget, nullptr, this, nullptr);
        if (mp_relayTarget && !m_relaySlot.isEmpty())
            QObject::disconnect(this, nullptr, mp_relayTarget, m_relaySlot.toLatin1().constData());
        if (mp_widget) {
            emit shown(false);
            if (QWidget* widget = qobject_cast<QWidget*>(mp_widget))
                widget->hide();
        }
        if (mp_companion)
            QObject::disconnect(this, SIGNAL(shown(bool)), mp_companion, SLOT(setVisible(bool)));
        if (mp_itemModel) {
            // The combo box must not keep a model that is about to go.
            if (QComboBox* combo = qobject_cast<QComboBox*>(mp_widget); combo && combo->model() == mp_itemModel.get())
                combo->setModel(new QStandardItemModel(combo));
            mp_itemModel.reset();
        }
        if (mp_validator) {
            // Detached only while this edit still uses it, so a validator set on the edit by
            // someone else is kept.
            if (QLineEdit* edit = qobject_cast<QLineEdit*>(mp_widget); edit && edit->validator() == mp_validator.get())
                edit->setValidator(nullptr);
            mp_validator.reset();
        }
        m_kind = KIND_NONE;
    }
    // Keeps container, lock and id but drops the property object, so isValid is false and connect
    // or onCallback can resolve it again.
    m_reference = KuPropertyReference(m_reference.getProvider(), nullptr, m_reference.getLock(),
                                      KuVariant(static_cast<unsigned long>(m_reference.getId())));
    if (!f_full && mp_itemModel)
        mp_itemModel->clear();
}

KuEmpty KqtuPropertyWidgetConnector::onCallback(const KuPropertyAttribsChangedCallback& fcr_record)
{
    if (!m_reference.isValid())
        return KuEmpty();
    const uint32_t id = uint32_t(m_reference.getId());
    // An enum value's identifier carries its enum property's id in the upper 16 bits, e.g. value
    // 0x00120003 belongs to property 0x12 and reaches the item model below.
    if (fcr_record.id == id) {
        constexpr uint32_t setupBits = PROPERTY_ATTRIB_NAME | PROPERTY_ATTRIB_DESCRIPTION | PROPERTY_ATTRIB_WRITEMASK |
                                       PROPERTY_ATTRIB_DEFAULT | PROPERTY_ATTRIB_MIN | PROPERTY_ATTRIB_MAX |
                                       PROPERTY_ATTRIB_STEP;
        bool valueChanged = (fcr_record.bits & PROPERTY_ATTRIB_VALUE) != 0;
        // m_updating is set for the reconfiguration and restored to its earlier value, even when
        // setupWidget throws, so an outer update keeps its flag.
        if (fcr_record.bits & setupBits) {
            const bool updating = m_updating;
            m_updating = true;
            try {
                setupWidget(m_reference, false);
            } catch (...) {
                m_updating = updating;
                throw;
            }
            m_updating = updating;
            // A new range, step or default can change how the value is shown, so the value is
            // always redrawn after a setup.
            valueChanged = true;
        }
        if (valueChanged)
            updateWidget();
    } else if (mp_itemModel && (fcr_record.id >> 16) == id) {
        // One of the bound enum property's values.
        mp_itemModel->descriptionChanged(fcr_record.id, fcr_record.bits);
    }
    return KuEmpty();
}

KuEmpty KqtuPropertyWidgetConnector::onCallback(const KuPropertySetChangedCallback&)
{
    KuPropertyInterface* container = m_reference.getProvider();
    if (!container)
        return KuEmpty();
    const uint32_t id = uint32_t(m_reference.getId());
    // Four cases from one lookup under the lock: unresolved and present binds fully; gone unbinds
    // fully; another object under the id reconfigures; the same object only shows the widget again
    // and reapplies writability.
    bool present = false;
    bool same = false;
    {
        KuScopedLock lock(m_reference.getLock());
        present = container->hasProperty(id);
        same = present && container->getPropertyReference(id).getProperty() == m_reference.getProperty();
    }
    if (!m_reference.isValid()) {
        if (present)
            connectPropWidget(true);
        return KuEmpty();
    }
    if (!present) {
        // A later reappearance takes the unresolved branch above and connects the widget again
        // with its signals.
        disconnectPropWidget(true);
        return KuEmpty();
    }
    if (!same) {
        // Another property object under the same identifier: reconfigured, the signals stay.
        disconnectPropWidget(false);
        connectPropWidget(false);
        return KuEmpty();
    }
    if (QWidget* widget = qobject_cast<QWidget*>(mp_widget))
        widget->setVisible(true);
    emit shown(true);
    applyWritability(m_reference);
    // The enum's values may have changed with the set, so the combo box's items are rebuilt.
    if (m_kind == KIND_ENUM_COMBO)
        updateItems();
    return KuEmpty();
}

void KqtuPropertyWidgetConnector::onSourceDetached(KuCallbackSource<KuPropertyAttribsChangedCallback>*)
{
    // The container is going away: nothing of it may be touched any more.
    disconnectPropWidget(true);
    // The container pointer is dropped as well, unlike a plain full unbind, so a later set-changed
    // callback returns at once.
    m_reference = KuPropertyReference(nullptr, nullptr, m_reference.getLock(),
                                      KuVariant(static_cast<unsigned long>(m_reference.getId())));
}

void KqtuPropertyWidgetConnector::onSourceDetached(KuCallbackSource<KuPropertySetChangedCallback>*)
{
    disconnectPropWidget(true);
    m_reference = KuPropertyReference(nullptr, nullptr, m_reference.getLock(),
                                      KuVariant(static_cast<unsigned long>(m_reference.getId())));
}

uint32_t KqtuPropertyWidgetConnector::getItemValue(int f_index) const
{
    uint32_t value = 0;
    // A missing model and a failed lookup both give 0, the same as an item whose value is 0.
    if (!mp_itemModel || !mp_itemModel->itemValue(f_index, value))
        return 0;
    return value;
}

void KqtuPropertyWidgetConnector::updateItems()
{
    if (mp_itemModel && mp_itemModel->rebuild())
        updateWidget();
}

void KqtuPropertyWidgetConnector::setLowMaximumEnabled(bool f_enabled)
{
    m_lowMaximum = f_enabled;
}

void KqtuPropertyWidgetConnector::slotWidgetDestroyed()
{
    // The QPointer is already null by now; clearing the kind leaves the connector as KIND_NONE
    // until the next connect.
    m_kind = KIND_NONE;
    mp_widget = nullptr;
}
