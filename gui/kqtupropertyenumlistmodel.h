#pragma once
// KqtuPropertyEnumListModel: the items of a QComboBox bound to an enum or a boolean property by a
// property widget connector. One row per value the property accepts: for an enum, every enum value
// id in [MIN, MAX] that the property accepts and whose enum value object the container holds,
// ascending, shown by the enum value's description; for a boolean "false" and/or "true". Rows are
// dense (row = position among the accepted values). Qt::UserRole gives the item value (the enum
// value id as unsigned int, or the boolean).
//
// The model reads the bound property through its connector's property reference (the connector
// owns the model, which is its child). The container and identifier are taken from that reference
// at each call, so a rebind of the connector is seen by the next rebuild; the reference's lock is
// held around every read of the container.

#include <QAbstractListModel>

#include <cstdint>
#include <map>
#include <vector>

class KqtuPropertyWidgetConnector;

class KqtuPropertyEnumListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    // fp_connector becomes the Qt parent. Builds the items.
    explicit KqtuPropertyEnumListModel(KqtuPropertyWidgetConnector* fp_connector);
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
    KqtuPropertyWidgetConnector* mp_connector;
    // Item values in row order.
    std::vector<uint32_t> m_values;
    // Item value -> row.
    std::map<uint32_t, int> m_rows;
};
