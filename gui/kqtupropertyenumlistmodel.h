#pragma once
// KqtuPropertyEnumListModel: the items of a QComboBox bound to an enum or a boolean property by a
// property widget connector. One row per value the property accepts: for an enum, every enum value
// id in [MIN, MAX] that the property accepts and whose enum value object the container holds,
// ascending, shown by the enum value's description; for a boolean "false" and/or "true". Rows are
// dense (row = position among the accepted values). Qt::UserRole gives the item value (the enum
// value id as unsigned int, or the boolean).
//
// The model reads the bound property through the connector's property reference, which the
// connector owns and which outlives the model (the model is the connector's child). The container
// and identifier are taken from that reference at each call, so a rebind of the connector is seen
// by the next rebuild; the reference's lock is held around every read of the container.

#include <QAbstractListModel>

#include <cstdint>
#include <map>
#include <vector>

class KuPropertyReference;

class KqtuPropertyEnumListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    // fp_connector: the connector, which becomes the Qt parent; fp_reference: the connector's
    // property reference (not owned, must outlive the model). Builds the items.
    KqtuPropertyEnumListModel(QObject* fp_connector, const KuPropertyReference* fp_reference);
    ~KqtuPropertyEnumListModel() override;

    // Recomputes the items from the property; true when the item list changed (then announced as
    // one layout change).
    bool rebuild();
    // Empties the items inside a layout change.
    void clear();
    // An attribute of the enum value f_value changed: a new description repaints its row.
    void descriptionChanged(uint32_t f_value, uint32_t f_bits);

    // The item value of a row (enum value id, or 0/1 for a boolean); false when the row has none.
    bool itemValue(int f_row, uint32_t& f_value) const;
    // The row of an item value, or -1.
    int rowOfValue(uint32_t f_value) const;

    int rowCount(const QModelIndex& fcr_parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& fcr_index, int f_role = Qt::DisplayRole) const override;

private:
    const KuPropertyReference* mp_reference;
    // Item values in row order.
    std::vector<uint32_t> m_values;
    // Item value -> row.
    std::map<uint32_t, int> m_rows;
};
