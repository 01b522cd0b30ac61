/*
 * Builds the editor widgets and paints the cells of a property table, taking each cell's property
 * from the KuPropertyReference carried in its Qt::EditRole. createEditor picks a widget by
 * property type and binds it through a new KqtuPropertyWidgetConnector. It adds a tool button per
 * context action, all as children of one container that the view deletes as a whole. paint only
 * adjusts the style option (bold font, a colour swatch beside a narrowed text rect) and leaves the
 * drawing of text to QItemDelegate.
 */
#include "gui/kqtupropertyitemdelegate.h"

#include "foundation/properties/kubaseproperty.h"
#include "foundation/properties/kupropertyattrib.h"
#include "foundation/properties/kupropertyreference.h"
#include "gui/kqtucolorbutton.h"
#include "gui/kqtupropertylistmodel.h"
#include "gui/kqtupropertywidgetconnector.h"
#include "gui/kqtuspinboxvector.h"
#include "image/kipcolor.h"

#include <QAction>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFont>
#include <QHBoxLayout>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>
#include <QStyleOptionViewItem>
#include <QToolButton>
#include <QWidget>

using namespace kuPropertyAttrib;

namespace {

// The property reference in a cell's Qt::EditRole, or an invalid one.
KuPropertyReference cellProperty(const QModelIndex& fcr_index)
{
    // Registers the type before canConvert is asked, so the check does not depend on a model
    // having registered it first.
    KqtuPropertyListModel::propertyReferenceMetaTypeId();
    const QVariant data = fcr_index.data(Qt::EditRole);
    if (!data.canConvert<KuPropertyReference>())
        return KuPropertyReference();
    return data.value<KuPropertyReference>();
}

// The editing widget of a property type.
QWidget* createTypeWidget(KuBaseProperty::ePropertyType f_type, QWidget* fp_parent)
{
    // Boolean and enum properties share a combo box; every type not listed here gets a line edit.
    switch (f_type) {
    case KuBaseProperty::PROPERTY_TYPE_BOOL:
    case KuBaseProperty::PROPERTY_TYPE_ENUM:
        return new QComboBox(fp_parent);
    case KuBaseProperty::PROPERTY_TYPE_INT:
        return new QSpinBox(fp_parent);
    case KuBaseProperty::PROPERTY_TYPE_FLOAT:
        return new QDoubleSpinBox(fp_parent);
    case KuBaseProperty::PROPERTY_TYPE_KUSIZE_INT:
    case KuBaseProperty::PROPERTY_TYPE_KUPOINT_INT:
    case KuBaseProperty::PROPERTY_TYPE_KURECT_INT:
        return new KqtuSpinBoxVector(fp_parent);
    case KuBaseProperty::PROPERTY_TYPE_KIPCOLOR:
        return new KqtuColorButton(fp_parent);
    case KuBaseProperty::PROPERTY_TYPE_ACTION:
        // An action property is triggered by pressing this button instead of editing a value.
        return new QPushButton(KqtuPropertyItemDelegate::tr("Do!"), fp_parent);
    default:
        return new QLineEdit(fp_parent);
    }
}

} // namespace

KqtuPropertyItemDelegate::KqtuPropertyItemDelegate(QObject* fp_parent) : QItemDelegate(fp_parent)
{
    KqtuPropertyListModel::propertyReferenceMetaTypeId();
}

KqtuPropertyItemDelegate::~KqtuPropertyItemDelegate() = default;

QWidget* KqtuPropertyItemDelegate::createEditor(QWidget* fp_parent, const QStyleOptionViewItem&,
                                                const QModelIndex& fcr_index) const
{
    const KuPropertyReference reference = cellProperty(fcr_index);
    // A cell without a valid reference gets no editor, so the view does not edit it.
    if (!reference.isValid())
        return nullptr;
    // Children of the container: widget, connector and tool buttons go with it.
    auto* container = new QWidget(fp_parent);
    QWidget* widget = createTypeWidget(reference.getType(), container);
    auto* connector = new KqtuPropertyWidgetConnector(container);
    // The connector is given the reference's provider, id and lock, so the widget writes to the
    // property itself rather than going through the model.
    connector->connect(widget, reference.getProvider(), uint32_t(reference.getId()), reference.getLock(), true, true,
                       nullptr, nullptr, nullptr);
    auto* layout = new QHBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(widget);
    const QList<QAction*> actions = connector->getContextActions();
    for (QAction* action : actions) {
        auto* button = new QToolButton(container);
        button->setDefaultAction(action);
        // Each button follows the connector's enabled signal, so it is enabled and disabled
        // whenever the connector reports a change.
        QObject::connect(connector, &KqtuPropertyWidgetConnector::enabled, button, &QToolButton::setEnabled);
        layout->addWidget(button);
    }
    // Filling the background keeps the cell's painted text from showing through the editor.
    container->setAutoFillBackground(true);
    container->setToolTip(QString::fromUtf8(reference.getName()));
    // Focus that the view gives to the container passes on to the type widget.
    container->setFocusProxy(widget);
    return container;
}

void KqtuPropertyItemDelegate::paint(QPainter* fp_painter, const QStyleOptionViewItem& fcr_option,
                                     const QModelIndex& fcr_index) const
{
    // An empty or inverted rect paints nothing at all.
    if (!fcr_option.rect.isValid())
        return;
    QStyleOptionViewItem option = fcr_option;
    const KuPropertyReference reference = cellProperty(fcr_index);
    if (reference.isValid()) {
        const uint32_t readable = uint32_t(reference.getReadMask());
        // Bold requires a writable property whose value and default are both readable; otherwise
        // no comparison is made.
        if (reference.isWritable() && (readable & PROPERTY_ATTRIB_VALUE) && (readable & PROPERTY_ATTRIB_DEFAULT) &&
            reference.get<KuVariant>() != reference.getDefault<KuVariant>())
            option.font.setWeight(QFont::Bold);
        if (reference.getType() == KuBaseProperty::PROPERTY_TYPE_KIPCOLOR) {
            const KipColor color = reference.get<KuVariant>().get<KipColor>();
            // Example: a 24-pixel row gives a 28x17 swatch at offset (4, 3), leaving 4 pixels
            // below it. Rows shorter than 8 pixels get no swatch.
            const int height = option.rect.height() - 7;
            if (height >= 1) {
                QImage swatch(28, height, QImage::Format_ARGB32);
                paintColorSwatch(swatch, QColor(color.getRed8(), color.getGreen8(), color.getBlue8(),
                                                color.getAlpha8()));
                fp_painter->drawImage(option.rect.topLeft() + QPoint(4, 3), swatch);
            }
            // The text moves right by 32 pixels (a 4-pixel margin plus the 28-pixel swatch), even
            // when no swatch was drawn.
            option.rect.setLeft(option.rect.left() + 32);
        }
    }
    QItemDelegate::paint(fp_painter, option, fcr_index);
}
