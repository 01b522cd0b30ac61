#pragma once
// KqthwDeviceKeyListModel: the rows of the main window's device combo box. One row per device key
// in the list's order; a null key (which sorts first) becomes the "<select device> (n found)" or
// "<close current device>" entry; an empty list shows "<no device found>". Rows of devices that
// another program holds are disabled unless they are the open device. Qt::UserRole gives the row's
// key as a QVariant of meta-type "KhwDeviceKey". Every change is announced as a layout change.

#include "foundation/devices/khwdevicekey.h"
#include "hardware/khwdevicekeylist.h"

#include <QAbstractListModel>
#include <QMetaType>

#include <vector>

Q_DECLARE_METATYPE(KhwDeviceKey)

class KqthwDeviceKeyListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    explicit KqthwDeviceKeyListModel(QObject* parent = nullptr);
    ~KqthwDeviceKeyListModel() override;

    void setDeviceKeyList(const KhwDeviceKeyList& list);
    void setCurrentDeviceKey(const KhwDeviceKey& key);
    // The first row whose key equals key, with that key's busy state in busy; -1 (busy untouched)
    // when there is none.
    int findDeviceKey(const KhwDeviceKey& key, bool& busy) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    // The list in set order, indexable by row.
    std::vector<KhwDeviceKey> m_keys;
    bool m_hasNullEntry = false;
    KhwDeviceKey m_currentKey;
};
