#pragma once
// KqtuPropertyWidgetConnector: binds one property of a property container to one Qt widget in both
// directions. It configures the widget from the property's attributes (range, step, items, tool tip,
// writability), shows the value, writes every user change back into the property and follows the
// property's value and attribute changes and its coming and going in the container. The behaviour
// is chosen by the property's type and the widget's Qt class (the widget kinds below).
//
// Optionally the value is relayed to a second object (a label's setText(QString) or setNum(int), a
// widget's setEnabled(bool)), a companion widget (the label in front of the input) is shown and
// hidden with the widget, the widget is enabled by the property's writability, and a context menu
// offers "reset to default value".
//
// Exceptions of a write made from the widget never pass silently: they go to the nearest ancestor of
// the widget that has slotHandleGuiException(QObject*,QString,KxGuiException); without one they are
// logged at level E and go on to the main loop, kept by the application object (Qt's signal delivery
// is never unwound; without a KqtuApplication they are thrown out of the slot).
//
// GUI thread only. Every property access holds the reference's lock, which must be re-entrant for
// this thread. The connector owns its item model, validator and context menu, never the widget, the
// container, the relay target or the companion; any of those may be destroyed first.

#include "foundation/core/kucallback.h"
#include "foundation/properties/kupropertycallbacks.h"
#include "foundation/properties/kupropertyreference.h"
#include "foundation/variants/kuvariant.h"
#include "gui/kxguiexception.h"

#include <QList>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QVector>

#include <cstdint>
#include <exception>
#include <memory>

class KqtuPropertyEnumListModel;
class KqtuPropertyStringValidator;
class KqtuPropertyWidgetConnector;
class KuMutexBase;
class KuPropertyInterface;
class QAction;
class QColor;
class QMenu;
class QWidget;

// The result of one write made from the widget.
struct KqtuPropertySetReturnPayload
{
    // What the property's write returned (empty, or the owner's deferred transfer).
    KuVariant returned;
};

// Fired by the connector after every write made from its widget.
struct KqtuPropertySetReturnCallback
    : KuCallbackRecord<KqtuPropertyWidgetConnector, KqtuPropertySetReturnPayload, KuEmpty>
{
    using KuCallbackRecord::KuCallbackRecord;
};

class KqtuPropertyWidgetConnector : public QObject,
                                    public KuCallbackSink<KuPropertyAttribsChangedCallback>,
                                    public KuCallbackSink<KuPropertySetChangedCallback>,
                                    public KuCallbackSource<KqtuPropertySetReturnCallback>
{
    Q_OBJECT

public:
    // Widget kinds: (property type, widget class) -> behaviour.
    enum eWidgetKind {
        KIND_NONE = 0,
        KIND_BOOL_COMBO = 1,        // bool on QComboBox: items "false", "true"
        KIND_ENUM_COMBO = 2,        // enum on QComboBox: the enum values' descriptions
        KIND_INT_SLIDER = 3,        // int on QAbstractSlider / KqtuDualRangeSlider
        KIND_FLOAT_SLIDER = 4,      // float on a slider, counted in whole steps
        KIND_BOOL_BUTTON = 5,       // bool on a checkable QAbstractButton
        KIND_ACTION_BUTTON = 6,     // action on QAbstractButton
        KIND_INT_SPIN = 7,          // int on QSpinBox
        KIND_FLOAT_SPIN = 8,        // float on QDoubleSpinBox
        KIND_LABEL = 9,             // any type shown as text on QLabel
        KIND_INT_PROGRESS = 10,     // int on QProgressBar (display only)
        KIND_INT_GROUP = 11,        // int on an exclusive QButtonGroup: the checked button's id
        KIND_ENUM_GROUP = 12,       // enum on an exclusive QButtonGroup: the checked button's id
        KIND_INT_FLAGS_GROUP = 13,  // int on a QButtonGroup of check boxes: OR of the checked ids
        KIND_STRING_EDIT = 14,      // string on QLineEdit, with the property's validator
        KIND_VECTOR = 15,           // size, point or rectangle on KqtuSpinBoxVector
        KIND_ANY_EDIT = 16,         // any type as its text form on QLineEdit
        KIND_COLOR = 17,            // colour on KqtuColorButton
        KIND_STRING_TEXT = 18,      // string on QTextEdit
    };

    explicit KqtuPropertyWidgetConnector(QObject* fp_parent = nullptr);
    // Unbinds fully (as connect with no widget and no container), then releases its members.
    ~KqtuPropertyWidgetConnector() override;

    // Binds fp_widget to property f_id of fp_container (see the class comment for the optional
    // parts; fp_relaySlot is encoded as Qt's SLOT() encodes it, e.g. "1setText(const QString&)").
    // The same arguments again change nothing. True when the widget is now bound to an existing
    // property; false leaves the widget hidden until the property appears. No widget and no
    // container unbind.
    bool connect(QObject* fp_widget, KuPropertyInterface* fp_container, uint32_t f_id, KuMutexBase* fp_lock = nullptr,
                 bool f_enableByWritability = false, bool f_input = true, QObject* fp_relayTarget = nullptr,
                 const char* fp_relaySlot = nullptr, QWidget* fp_companion = nullptr);
    // Resolves the property, classifies the widget (when f_connect) and configures it.
    bool connectPropWidget(bool f_connect);

    // The value behind combo-box item f_index (an enum value id, or 0/1 for a boolean); 0 without
    // item model or for an index out of range.
    uint32_t getItemValue(int f_index) const;
    // Rebuilds the combo box's items; the value is shown again when they changed.
    void updateItems();
    // minimum + f_position * |step| of the bound float property.
    double sliderPositionToValue(int f_position) const;
    // The slider position nearest to f_value; 0 when the step is 0.
    int valueToSliderPosition(float f_value) const;
    // Writes the property's value into the widget (under the lock, with the updating flag set) and
    // emits the value signals; for values that change without an announcement. Nothing without a
    // widget or a bound property.
    void updateWidget();
    // True while the connector itself writes into the widget.
    bool isUpdating() const { return m_updating; }
    // Whether sliders get "lowMaximum" (min + range / 10) from the next configuration on.
    void setLowMaximumEnabled(bool f_enabled);

    // The bound property: without a resolved property it still names the container and the id.
    const KuPropertyReference& getPropertyReference() const { return m_reference; }
    // The actions of the widget's context menu: empty, or the reset-to-default action.
    const QList<QAction*>& getContextActions() const { return m_contextActions; }
    QObject* getWidget() const { return mp_widget; }
    eWidgetKind getWidgetKind() const { return m_kind; }

    // ---- the container's callbacks ----
    KuEmpty onCallback(const KuPropertyAttribsChangedCallback& fcr_record) override;
    KuEmpty onCallback(const KuPropertySetChangedCallback& fcr_record) override;
    void onSourceDetached(KuCallbackSource<KuPropertyAttribsChangedCallback>* fp_source) override;
    void onSourceDetached(KuCallbackSource<KuPropertySetChangedCallback>* fp_source) override;

signals:
    // Value signals: emitted whenever the connector writes a value into its widget, never for
    // changes the user makes.
    void activated(int f_row);
    void valueChanged(int f_value);
    void valueChanged(const QString& fcr_text);
    void valueChanged(float f_value);
    void valueChanged(const QVector<int>& fcr_value);
    void toggled(bool f_checked);
    // The widget was shown (property present) or hidden.
    void shown(bool f_shown);
    // The widget was enabled by the property's writability.
    void enabled(bool f_enabled);

public slots:
    void slotSetPropertyToDefault();
    void slotItemActivated(int f_index);
    void slotValueChanged(int f_value);
    void slotValueChanged(double f_value);
    void slotValueChanged(const QVector<int>& fcr_value);
    void slotTextChanged(const QString& fcr_text);
    void slotTextChanged();
    void slotToggled(bool f_checked);
    void slotClicked();
    void slotEditingFinished();
    void slotColorSelected(const QColor& fcr_color);
    void slotWidgetDestroyed();
    void slotContextMenuRequested(const QPoint& fcr_position);

private:
    // Configures the widget for the property (connecting its signals when f_connect).
    void setupWidget(const KuPropertyReference& fcr_reference, bool f_connect);
    // The kind's configuration and widget connection: the first thing setupWidget does, before the
    // button group, the relay and the reset action.
    void setupKind(const KuPropertyReference& fcr_reference, bool f_connect);
    void setupButtonGroup(const KuPropertyReference& fcr_reference);
    void setupRelay(bool f_connect);
    void setupResetAction(const KuPropertyReference& fcr_reference);
    void displayValue();
    // Emits valueChanged(int) with the widget's integer value and valueChanged(QString).
    void emitIntegerSignals();
    // The widget's integer value (slider or spin box value, checked id(s) of a button group).
    int widgetIntegerValue() const;
    void disconnectPropWidget(bool f_full);
    // Classifies the widget for the property type; sets m_kind and the relay signal.
    void classifyWidget(int f_propertyType);
    // Enables the widget by writability when asked to, emitting enabled().
    void applyWritability(const KuPropertyReference& fcr_reference);
    // Reports an exception of a write-back slot; false when no ancestor handles it.
    bool handleSlotException(const char* fp_slot, const std::exception& fcr_exception);
    // Runs a write under the reference's lock, fires the set-return callback and reports a failure.
    template <class Write>
    void writeBack(const char* fp_slot, Write&& f_write);
    // True when the write-back slots may act for the kind.
    bool mayWrite(eWidgetKind f_kind) const;

    KuPropertyReference m_reference;
    eWidgetKind m_kind = KIND_NONE;
    QPointer<QObject> mp_widget;
    std::unique_ptr<KqtuPropertyEnumListModel> mp_itemModel;
    std::unique_ptr<KqtuPropertyStringValidator> mp_validator;
    std::unique_ptr<QMenu> mp_contextMenu;
    QAction* mp_resetAction = nullptr;
    QList<QAction*> m_contextActions;
    QPointer<QObject> mp_relayTarget;
    QPointer<QWidget> mp_companion;
    // Encoded as by SIGNAL() / SLOT(): a leading '2' for a signal, '1' for a slot.
    QString m_relaySignal;
    QString m_relaySlot;
    bool m_enableByWritability = false;
    bool m_input = true;
    bool m_updating = false;
    bool m_lowMaximum = true;
    // The step decimals of a float property, for its texts.
    int m_stepDecimals = 0;
};

// Decimals of a float step: the step decimals (texts) are 0 for step 0, else the integer part of
// 0.999999f - log10(|step|), at least 0; the spin decimals (QDoubleSpinBox) are 0 for a whole step,
// else the length of the fractional part of |step| in %g form minus 2 ("0.25": 2).
int kqtuStepDecimals(float f_step);
int kqtuSpinDecimals(float f_step);

// A size, point, rectangle or two- or four-element integer array as the vector of its elements;
// empty for any other value.
QVector<int> kqtuVariantToVector(const KuVariant& fcr_value);
// A vector as a value of the variant type f_type: two elements give the array, KuSize or KuPoint,
// four the array or KuRect; anything else gives an empty variant.
KuVariant kqtuVectorToVariant(const QVector<int>& fcr_vector, const KuVariantTypes::TypeId& fcr_type);
