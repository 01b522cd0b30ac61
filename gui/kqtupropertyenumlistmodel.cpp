/*
 * Lists the values an enum or boolean property accepts as the rows of a Qt list model, read
 * through the owning connector's property reference. rebuild walks the accepted values into a
 * locally built vector (row order) and map (value to row). It replaces the model's pair only when
 * the vector differs, inside one layout change. data and descriptionChanged work from the stored
 * pair, and data goes back to the container, under the reference's lock, for each enum
 * description. itemValue and rowOfValue translate between rows and values.
 */
#include "gui/kqtupropertyenumlistmodel.h"

#include "foundation/properties/kubaseproperty.h"
#include "foundation/core/kumutex.h"
#include "foundation/properties/kupropertyattrib.h"
#include "foundation/properties/kupropertyinterface.h"
#include "foundation/properties/kupropertyreference.h"
#include "gui/kqtupropertywidgetconnector.h"

#include <QString>

#include <limits>

KqtuPropertyEnumListModel::KqtuPropertyEnumListModel(KqtuPropertyWidgetConnector* fp_connector)
    : QAbstractListModel(fp_connector), mp_connector(fp_connector)
{
    rebuild();
}

KqtuPropertyEnumListModel::~KqtuPropertyEnumListModel() = default;

bool KqtuPropertyEnumListModel::rebuild()
{
    std::vector<uint32_t> values;
    std::map<uint32_t, int> rows;
    const KuPropertyReference& reference = mp_connector->getPropertyReference();
    KuPropertyInterface* container = reference.getProvider();
    if (container) {
        // The lock's scope ends with this block, so the layout signals below are emitted without
        // it.
        KuScopedLock lock(reference.getLock());
        const uint32_t id = uint32_t(reference.getId());
        // The container's own (lock-free) reference, read under the connector's lock held here.
        const KuPropertyReference property = container->getPropertyReference(id);
        if (property.isValid()) {
            // Rows are handed out in append order, so a value's row is its position in values.
            const auto append = [&](uint32_t value) {
                rows.emplace(value, int(values.size()));
                values.push_back(value);
            };
            switch (property.getType()) {
            case KuBaseProperty::PROPERTY_TYPE_ENUM: {
                // Enum value ids are 32 bits: the counter is wider, so that a maximum of 0xFFFFFFFF
                // ends the walk instead of wrapping round to 0. The maximum is read again per step.
                const unsigned long last = std::numeric_limits<uint32_t>::max();
                for (unsigned long value = property.getMin<unsigned long>();
                     value <= last && value <= property.getMax<unsigned long>(); ++value) {
                    if (property.checkValue(value) && container->hasProperty(uint32_t(value)))
                        append(uint32_t(value));
                }
                break;
            }
            case KuBaseProperty::PROPERTY_TYPE_BOOL:
                // False becomes item 0 and true becomes item 1; either is left out if the property
                // rejects it.
                if (property.checkValue(false))
                    append(0);
                if (property.checkValue(true))
                    append(1);
                break;
            default:
                break;
            }
        }
    }
    // An unchanged list emits nothing, so views are not told of any change.
    if (values == m_values)
        return false;
    // The new pair is swapped in between the two signals, so views see the old rows up to
    // layoutAboutToBeChanged and the new ones after layoutChanged.
    emit layoutAboutToBeChanged();
    m_values.swap(values);
    m_rows.swap(rows);
    emit layoutChanged();
    return true;
}

void KqtuPropertyEnumListModel::clear()
{
    // The layout change is announced even when the model is already empty.
    emit layoutAboutToBeChanged();
    m_values.clear();
    m_rows.clear();
    emit layoutChanged();
}

void KqtuPropertyEnumListModel::descriptionChanged(uint32_t f_value, uint32_t f_bits)
{
    // Only the description bit matters here. The row is found in the map, and a value without a
    // row is ignored.
    if (!(f_bits & kuPropertyAttrib::PROPERTY_ATTRIB_DESCRIPTION))
        return;
    const auto it = m_rows.find(f_value);
    if (it == m_rows.end())
        return;
    const QModelIndex changed = index(it->second, 0);
    emit dataChanged(changed, changed);
}

bool KqtuPropertyEnumListModel::itemValue(int f_row, uint32_t& f_value) const
{
    if (f_row < 0 || size_t(f_row) >= m_values.size())
        return false;
    f_value = m_values[size_t(f_row)];
    return true;
}

int KqtuPropertyEnumListModel::rowOfValue(uint32_t f_value) const
{
    const auto it = m_rows.find(f_value);
    return it == m_rows.end() ? -1 : it->second;
}

int KqtuPropertyEnumListModel::rowCount(const QModelIndex& fcr_parent) const
{
    if (fcr_parent.isValid())
        return 0;
    return int(m_values.size());
}

QVariant KqtuPropertyEnumListModel::data(const QModelIndex& fcr_index, int f_role) const
{
    if (!fcr_index.isValid() || fcr_index.parent().isValid() || fcr_index.row() < 0 ||
        size_t(fcr_index.row()) >= m_values.size())
        return QVariant();
    const uint32_t value = m_values[size_t(fcr_index.row())];
    // Item values 0 and 1 are shown as the boolean texts, with no look-up in the container.
    if (value == 0 || value == 1) {
        switch (f_role) {
        case Qt::DisplayRole:
        case Qt::EditRole:
            return value ? QStringLiteral("true") : QStringLiteral("false");
        case Qt::UserRole:
            return QVariant(value != 0);
        default:
            return QVariant();
        }
    }
    // Other roles are refused before the lock is taken.
    if (f_role != Qt::DisplayRole && f_role != Qt::EditRole && f_role != Qt::UserRole)
        return QVariant();
    const KuPropertyReference& reference = mp_connector->getPropertyReference();
    KuPropertyInterface* container = reference.getProvider();
    if (!container)
        return QVariant();
    KuScopedLock lock(reference.getLock());
    const KuConstPropertyReference enumValue = container->getConstPropertyReference(value);
    if (!enumValue.isValid())
        return QVariant();
    // The enum value id is returned only while its object exists in the container.
    if (f_role == Qt::UserRole)
        return QVariant(uint(value));
    return QString::fromUtf8(enumValue.getDescription());
}
