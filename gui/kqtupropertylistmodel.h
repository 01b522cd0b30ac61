#pragma once
// KqtuPropertyListModel: the table of the generic property editor, one row per property of a
// container (enum value properties left out) and seven columns: name, value, description, default,
// range with step, selector, additional attributes. Rows are the properties of a filter over the
// source container, in the filter's order; the vertical header shows each row's identifier.
//
// Editing does not go through the model: the value cell's Qt::EditRole is a reference to the
// property (the Qt meta type "KuPropertyReference"), from which the item delegate builds an editor
// with a connector of its own that writes into the property at once. The model repaints the cells
// whose attributes change and re-lays out the view when properties come or go.
//
// GUI thread only. The model's lock goes with every reference it gives out and is held around its
// own reads.

#include "foundation/core/kucallback.h"
#include "foundation/properties/kupropertycallbacks.h"
#include "foundation/properties/kupropertyfilter.h"
#include "foundation/properties/kupropertyreference.h"

#include <QAbstractItemModel>
#include <QMetaType>

#include <cstdint>

class KuMutexBase;
class KuPropertyInterface;

Q_DECLARE_METATYPE(KuPropertyReference)

class KqtuPropertyListModel : public QAbstractItemModel,
                              public KuCallbackSink<KuPropertyAttribsChangedCallback>,
                              public KuCallbackSink<KuPropertySetChangedCallback>
{
    Q_OBJECT

public:
    enum eColumn {
        COLUMN_NAME = 0,
        COLUMN_VALUE = 1,
        COLUMN_DESCRIPTION = 2,
        COLUMN_DEFAULT = 3,
        COLUMN_RANGE = 4,
        COLUMN_SELECTOR = 5,
        COLUMN_ADDITIONAL = 6,
        COLUMN_COUNT = 7
    };
    // The attributes shown in the last column: every attribute without a column of its own (bits 9
    // to 15, 21 to 23 and 25 to 27, among them ACTUAL and DEBUG).
    static constexpr uint32_t ADDITIONAL_ATTRIBUTES = 0x0EE0FE00u;

    KqtuPropertyListModel(QObject* fp_parent, KuPropertyInterface* fp_source, KuMutexBase* fp_lock);
    ~KqtuPropertyListModel() override;

    // Shows or hides the properties f_first to f_first + f_count - 1.
    void setPropertiesVisible(uint32_t f_first, bool f_visible, uint32_t f_count);

    QModelIndex index(int f_row, int f_column, const QModelIndex& fcr_parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& fcr_index) const override;
    int rowCount(const QModelIndex& fcr_parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& fcr_parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& fcr_index, int f_role = Qt::DisplayRole) const override;
    QVariant headerData(int f_section, Qt::Orientation f_orientation, int f_role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& fcr_index) const override;

    // Repaints the cells of the changed attributes.
    KuEmpty onCallback(const KuPropertyAttribsChangedCallback& fcr_record) override;
    // Properties came or went: the views re-read the rows.
    KuEmpty onCallback(const KuPropertySetChangedCallback& fcr_record) override;

    // The Qt meta-type number of "KuPropertyReference"; registers it on the first call.
    static int propertyReferenceMetaTypeId();

private:
    // The reference of the row's property through the filter; invalid for a cell outside the table.
    KuConstPropertyReference cellReference(const QModelIndex& fcr_index) const;
    QVariant displayData(const KuConstPropertyReference& fcr_reference, int f_column) const;
    QVariant toolTipData(const KuConstPropertyReference& fcr_reference, int f_column) const;
    QVariant valueCellData(const KuConstPropertyReference& fcr_reference, const QModelIndex& fcr_index,
                           int f_role) const;
    // "0x" and at least four hexadecimal digits.
    static QString identifierText(uint32_t f_id);

    // mutable: the filter's lookups are not const, the model's reads are.
    mutable KuPropertyFilter m_filter;
    KuPropertyInterface* mp_source;
    KuMutexBase* mp_lock;
};
