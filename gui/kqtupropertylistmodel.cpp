/*
 * Presents the properties of a source container as a table with one row per property of a
 * KuPropertyFilter over that source. Its columns show name, value, description, default, range,
 * selector and additional attributes. Every read of the filter or the source happens under the
 * lock handed in at construction. The model listens to the filter: an attributes change repaints
 * only the cells showing the changed attributes, and a set change announces a layout change so
 * views ask for the rows again. The value cell's Qt::EditRole carries an editable
 * KuPropertyReference to the source for the item delegate, and for vector types its size hint
 * comes from such an editor.
 */
#include "gui/kqtupropertylistmodel.h"

#include "foundation/properties/kubaseproperty.h"
#include "foundation/core/kumutex.h"
#include "foundation/properties/kupropertyattrib.h"
#include "foundation/properties/kupropertyinterface.h"
#include "gui/kqtupropertyitemdelegate.h"

#include <QSize>
#include <QStyleOptionViewItem>
#include <QWidget>

#include <memory>
#include <string>

using namespace kuPropertyAttrib;

namespace {

// The filter shows every property of the source except the enum value properties, and does not
// become the source's parent listener.
constexpr uint32_t kFilterFlags =
    KuPropertyFilter::FILTER_HIDE_UNLISTED_ENUM_VALUES | KuPropertyFilter::FILTER_DONT_ATTACH;

// A printed value without one pair of enclosing double quotes.
QString unquoted(const std::string& fcr_text)
{
    // Example: a text "abc" with its quotes becomes abc. A lone quote character is kept, since at
    // least two characters are needed for the pair.
    QString text = QString::fromStdString(fcr_text);
    if (text.size() >= 2 && text.startsWith(QLatin1Char('"')) && text.endsWith(QLatin1Char('"')))
        text = text.mid(1, text.size() - 2);
    return text;
}

bool isReadable(const KuConstPropertyReference& fcr_reference, uint32_t f_attrib)
{
    return (uint32_t(fcr_reference.getReadMask()) & f_attrib) != 0;
}

// An enum value's description as the cell shows it, or the printed value when the enum value is
// not in the source (or the property is no enum). The filter hides the enum values: they are
// looked up in the source.
QString valueText(KuPropertyInterface* fp_source, const KuConstPropertyReference& fcr_reference,
                  const KuVariant& fcr_value)
{
    if (fcr_reference.getType() == KuBaseProperty::PROPERTY_TYPE_ENUM) {
        const unsigned long id = fcr_value.get<unsigned long>();
        KuPropertyInterface* container = fp_source;
        // Enum value ids are 32 bits, so a larger value skips the look-up and is printed instead.
        if (container && id <= UINT32_MAX) {
            const KuConstPropertyReference enumValue = container->getConstPropertyReference(uint32_t(id));
            if (enumValue.isValid())
                return QString::fromUtf8(enumValue.getDescription());
        }
    }
    return unquoted(fcr_reference.printValue(fcr_value));
}

// The attribute's name without "PROPERTY_ATTRIB_"; a bit that has no name shows as its word.
QString attributeName(uint32_t f_bit)
{
    // Only bits found among the named attribute values get a name. Example of the fallback: bit 1
    // << 20 shows as 0x00100000.
    for (const uint32_t named : tPropertyAttrib::getValues()) {
        if (named == f_bit)
            return QString::fromStdString(tPropertyAttrib::toString(f_bit)).remove(QStringLiteral("PROPERTY_ATTRIB_"));
    }
    return QStringLiteral("0x%1").arg(f_bit, 8, 16, QLatin1Char('0'));
}

} // namespace

KqtuPropertyListModel::KqtuPropertyListModel(QObject* fp_parent, KuPropertyInterface* fp_source, KuMutexBase* fp_lock)
    : QAbstractItemModel(fp_parent), m_filter(std::string(), fp_source, kFilterFlags), mp_source(fp_source),
      mp_lock(fp_lock)
{
    // Registered here as well, so that data can wrap references in a QVariant before any delegate
    // exists.
    propertyReferenceMetaTypeId();
    // The filter is a source of both callbacks; the casts pick which of its two connect functions
    // is meant, making this model the sink of each.
    static_cast<KuPropertyInterface::tAttribsChangedSource&>(m_filter).connect(this);
    static_cast<KuPropertyInterface::tSetChangedSource&>(m_filter).connect(this);
}

// m_filter is destroyed only after this body has run, so both disconnects happen before its last
// announcement.
KqtuPropertyListModel::~KqtuPropertyListModel()
{
    // The filter announces its last set change when it goes: no model is left to hear it.
    KuCallbackSink<KuPropertyAttribsChangedCallback>::disconnectAll();
    KuCallbackSink<KuPropertySetChangedCallback>::disconnectAll();
}

int KqtuPropertyListModel::propertyReferenceMetaTypeId()
{
    // The function-local static registers the type once, on the first call from any caller.
    static const int id = qRegisterMetaType<KuPropertyReference>("KuPropertyReference");
    return id;
}

void KqtuPropertyListModel::setPropertiesVisible(uint32_t f_first, bool f_visible, uint32_t f_count)
{
    m_filter.setAllowed(f_first, f_visible, f_count);
}

QModelIndex KqtuPropertyListModel::index(int f_row, int f_column, const QModelIndex&) const
{
    // Indexes are made for any row and column; cellReference rejects those outside the table.
    return createIndex(f_row, f_column);
}

QModelIndex KqtuPropertyListModel::parent(const QModelIndex&) const
{
    return QModelIndex();
}

int KqtuPropertyListModel::rowCount(const QModelIndex& fcr_parent) const
{
    if (fcr_parent.isValid())
        return 0;
    // The row count is the filter's property count, read under the lock.
    KuScopedLock lock(mp_lock);
    return int(m_filter.getPropertyCount());
}

int KqtuPropertyListModel::columnCount(const QModelIndex& fcr_parent) const
{
    return fcr_parent.isValid() ? 0 : COLUMN_COUNT;
}

QString KqtuPropertyListModel::identifierText(uint32_t f_id)
{
    // Example: id 0x12 gives 0x0012. The width is only a minimum, so 0x12345 keeps all five
    // digits.
    return QStringLiteral("0x%1").arg(f_id, 4, 16, QLatin1Char('0'));
}

KuConstPropertyReference KqtuPropertyListModel::cellReference(const QModelIndex& fcr_index) const
{
    // Any index outside the flat table gives an invalid reference, which every caller treats as an
    // empty cell.
    if (!fcr_index.isValid() || fcr_index.parent().isValid() || fcr_index.row() < 0 || fcr_index.column() < 0 ||
        fcr_index.column() >= COLUMN_COUNT || uint32_t(fcr_index.row()) >= m_filter.getPropertyCount())
        return KuConstPropertyReference();
    // Rows map to property ids in the filter's order.
    return m_filter.getConstPropertyReference(m_filter.getPropertyId(uint32_t(fcr_index.row())));
}

QVariant KqtuPropertyListModel::data(const QModelIndex& fcr_index, int f_role) const
{
    // The lock is held through all the role helpers below, including the source look-ups for enum
    // descriptions and selectors.
    KuScopedLock lock(mp_lock);
    const KuConstPropertyReference reference = cellReference(fcr_index);
    if (!reference.isValid())
        return QVariant();
    switch (f_role) {
    case Qt::DisplayRole:
        return displayData(reference, fcr_index.column());
    case Qt::ToolTipRole:
        return toolTipData(reference, fcr_index.column());
    case Qt::EditRole:
    case Qt::SizeHintRole:
        return fcr_index.column() == COLUMN_VALUE ? valueCellData(reference, fcr_index, f_role) : QVariant();
    default:
        return QVariant();
    }
}

QVariant KqtuPropertyListModel::displayData(const KuConstPropertyReference& fcr_reference, int f_column) const
{
    const KuBaseProperty::ePropertyType type = fcr_reference.getType();
    switch (f_column) {
    case COLUMN_NAME:
        return QString::fromUtf8(fcr_reference.getName());
    case COLUMN_VALUE:
        // A value that is not readable shows as an empty cell.
        if (!isReadable(fcr_reference, PROPERTY_ATTRIB_VALUE))
            return QVariant();
        return valueText(mp_source, fcr_reference, fcr_reference.get<KuVariant>());
    case COLUMN_DESCRIPTION:
        return QString::fromUtf8(fcr_reference.getDescription());
    case COLUMN_DEFAULT:
        // Read-only properties show no default, in line with the delegate's bold rule, which also
        // requires a writable property.
        if (!fcr_reference.isWritable() || !isReadable(fcr_reference, PROPERTY_ATTRIB_DEFAULT))
            return QVariant();
        return valueText(mp_source, fcr_reference, fcr_reference.getDefault<KuVariant>());
    case COLUMN_RANGE:
        // Actions, booleans and enums show no range, and neither do read-only properties.
        if (!fcr_reference.isWritable() || type == KuBaseProperty::PROPERTY_TYPE_ACTION ||
            type == KuBaseProperty::PROPERTY_TYPE_BOOL || type == KuBaseProperty::PROPERTY_TYPE_ENUM)
            return QVariant();
        // The cell reads as min - max (step), with each part printed and unquoted.
        return QStringLiteral("%1 - %2 (%3)")
            .arg(unquoted(fcr_reference.printValue(fcr_reference.getMin<KuVariant>())),
                 unquoted(fcr_reference.printValue(fcr_reference.getMax<KuVariant>())),
                 unquoted(fcr_reference.printValue(fcr_reference.getStep<KuVariant>())));
    case COLUMN_SELECTOR: {
        if (!isReadable(fcr_reference, PROPERTY_ATTRIB_SELECTOR))
            return QVariant();
        const unsigned long selector = fcr_reference.getAttrib(PROPERTY_ATTRIB_SELECTOR).get<unsigned long>();
        // The selector is a property id in the source. A value past 32 bits, or an id the source
        // lacks, leaves the cell empty. Example: selector 0x20 naming a property gain shows as
        // 0x0020 gain.
        if (!mp_source || selector > UINT32_MAX)
            return QVariant();
        const KuConstPropertyReference selecting = mp_source->getConstPropertyReference(uint32_t(selector));
        if (!selecting.isValid())
            return QVariant();
        return QStringLiteral("0x%1 %2")
            .arg(uint32_t(selector), 4, 16, QLatin1Char('0'))
            .arg(QString::fromUtf8(selecting.getName()));
    }
    case COLUMN_ADDITIONAL: {
        const uint32_t bits = uint32_t(fcr_reference.getReadMask()) & ADDITIONAL_ATTRIBUTES;
        QString text;
        // The bit walks through all 32 positions and stops when the shift carries it out to 0.
        // Each set bit appends name=value followed by a space.
        for (uint32_t bit = 1; bit != 0; bit <<= 1) {
            if (bits & bit)
                text += QStringLiteral("%1=%2 ").arg(
                    attributeName(bit), QString::fromStdString(fcr_reference.getAttrib(bit).toString()));
        }
        // When no additional attribute is readable, the cell is empty rather than an empty string.
        return bits ? QVariant(text) : QVariant();
    }
    default:
        return QVariant();
    }
}

QVariant KqtuPropertyListModel::toolTipData(const KuConstPropertyReference& fcr_reference, int f_column) const
{
    // The tool tip shows exactly when the cell shows something (the name and description always).
    if (f_column != COLUMN_NAME && f_column != COLUMN_VALUE && f_column != COLUMN_DESCRIPTION &&
        !displayData(fcr_reference, f_column).isValid())
        return QVariant();
    const QString name = QString::fromUtf8(fcr_reference.getName());
    switch (f_column) {
    case COLUMN_NAME:
        return tr("symbolic name of property %1").arg(identifierText(uint32_t(fcr_reference.getId())));
    case COLUMN_VALUE:
        return tr("current value of %1").arg(name);
    case COLUMN_DESCRIPTION:
        return tr("description of %1").arg(name);
    case COLUMN_DEFAULT:
        return tr("default value of %1").arg(name);
    case COLUMN_RANGE:
        return tr("allowed value range and stepping value of %1").arg(name);
    case COLUMN_SELECTOR:
        return tr("selector property of %1").arg(name);
    case COLUMN_ADDITIONAL:
        return tr("additional attributes of %1").arg(name);
    default:
        return QVariant();
    }
}

QVariant KqtuPropertyListModel::valueCellData(const KuConstPropertyReference& fcr_reference,
                                             const QModelIndex& fcr_index, int f_role) const
{
    if (f_role == Qt::EditRole) {
        // The reference addresses the source rather than the filter, with the model's lock and the
        // property's id, so an editor built from it writes to the source.
        const KuPropertyReference editable(mp_source, fcr_reference.getProperty(), mp_lock,
                                           KuVariant(static_cast<unsigned long>(fcr_reference.getId())));
        return QVariant::fromValue(editable);
    }
    // Qt::SizeHintRole: vector editors are wider than the text they edit.
    const KuBaseProperty::ePropertyType type = fcr_reference.getType();
    if (!fcr_reference.isWritable() ||
        (type != KuBaseProperty::PROPERTY_TYPE_KUSIZE_INT && type != KuBaseProperty::PROPERTY_TYPE_KUPOINT_INT &&
         type != KuBaseProperty::PROPERTY_TYPE_KURECT_INT))
        return QVariant();
    // The size of the editor a delegate would build for the cell.
    KqtuPropertyItemDelegate delegate(nullptr);
    const std::unique_ptr<QWidget> editor(delegate.createEditor(nullptr, QStyleOptionViewItem(), fcr_index));
    return editor ? QVariant(editor->sizeHint()) : QVariant();
}

Qt::ItemFlags KqtuPropertyListModel::flags(const QModelIndex& fcr_index) const
{
    KuScopedLock lock(mp_lock);
    const KuConstPropertyReference reference = cellReference(fcr_index);
    if (!reference.isValid())
        return Qt::NoItemFlags;
    // Only the value cell can be edited; the other cells are enabled but read-only.
    if (fcr_index.column() != COLUMN_VALUE)
        return Qt::ItemIsEnabled;
    // A read-only value cell is neither editable nor enabled.
    return reference.isWritable() ? Qt::ItemIsEditable | Qt::ItemIsEnabled : Qt::NoItemFlags;
}

QVariant KqtuPropertyListModel::headerData(int f_section, Qt::Orientation f_orientation, int f_role) const
{
    if (f_role != Qt::DisplayRole)
        return QVariant();
    if (f_orientation == Qt::Horizontal) {
        switch (f_section) {
        case COLUMN_NAME:
            return tr("name");
        case COLUMN_VALUE:
            return tr("value");
        case COLUMN_DESCRIPTION:
            return tr("description");
        case COLUMN_DEFAULT:
            return tr("default");
        case COLUMN_RANGE:
            return tr("range (step)");
        case COLUMN_SELECTOR:
            return tr("selector");
        case COLUMN_ADDITIONAL:
            return tr("additional attributes");
        default:
            return QVariant();
        }
    }
    // Vertical headers show the row's property id, looked up like a cell in column 0.
    KuScopedLock lock(mp_lock);
    const KuConstPropertyReference reference = cellReference(index(f_section, 0));
    if (!reference.isValid())
        return QVariant();
    return identifierText(uint32_t(reference.getId()));
}

KuEmpty KqtuPropertyListModel::onCallback(const KuPropertyAttribsChangedCallback& fcr_record)
{
    // The row is found by a linear search of the filter's ids under the lock. The lock is released
    // before any signal is emitted, so the views' calls to data take it afresh.
    int row = -1;
    {
        KuScopedLock lock(mp_lock);
        const uint32_t count = m_filter.getPropertyCount();
        for (uint32_t i = 0; i < count; ++i) {
            if (m_filter.getPropertyId(i) == fcr_record.id) {
                row = int(i);
                break;
            }
        }
    }
    // A property the filter does not list is ignored.
    if (row < 0)
        return KuEmpty();
    // The attributes each column shows, in column order.
    const uint32_t columnBits[COLUMN_COUNT] = {
        PROPERTY_ATTRIB_NAME,
        PROPERTY_ATTRIB_VALUE | PROPERTY_ATTRIB_DEFAULT | PROPERTY_ATTRIB_WRITEMASK,
        PROPERTY_ATTRIB_DESCRIPTION,
        PROPERTY_ATTRIB_DEFAULT | PROPERTY_ATTRIB_WRITEMASK,
        PROPERTY_ATTRIB_MIN | PROPERTY_ATTRIB_MAX | PROPERTY_ATTRIB_STEP | PROPERTY_ATTRIB_WRITEMASK,
        PROPERTY_ATTRIB_SELECTOR | PROPERTY_ATTRIB_READMASK,
        ADDITIONAL_ATTRIBUTES | PROPERTY_ATTRIB_READMASK,
    };
    // A column is repainted when any attribute it shows changes. The array is positional, so its
    // entries must follow the COLUMN_ numbering. The value column also listens to DEFAULT and
    // WRITEMASK, because the delegate paints it bold by comparing a writable property's value with
    // its default. The selector and additional columns listen to READMASK, because they show only
    // readable attributes.
    for (int column = 0; column < COLUMN_COUNT; ++column) {
        if (fcr_record.bits & columnBits[column]) {
            const QModelIndex cell = index(row, column);
            emit dataChanged(cell, cell);
        }
    }
    return KuEmpty();
}

KuEmpty KqtuPropertyListModel::onCallback(const KuPropertySetChangedCallback&)
{
    // The pair of signals, with nothing between them, makes views ask again for the row count and
    // the cells.
    emit layoutAboutToBeChanged();
    emit layoutChanged();
    return KuEmpty();
}
