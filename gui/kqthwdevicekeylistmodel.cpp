/*
 * Presents device keys as a flat item-view list: the keys are copied into a vector indexed by row,
 * and a flag notes whether the first one is the default-constructed key. Text, icon and enabled
 * state are worked out on each data or flags call from that vector and from the separately set
 * current key. Both setters therefore only swap state inside a layout-change pair.
 */
#include "gui/kqthwdevicekeylistmodel.h"

#include <QPixmap>

namespace {

// 16x12 bus icons; " " transparent, "O" grey, "X" black.
const char* const kUsbXpm[] = {
    "16 12 3 1", "  c None", "O c #808080", "X c #000000",
    "                ", "      OXXO      ", "      XXXX      ", " OO  XOXXO   X  ",
    "OXXOX        XX ", "XXXXXXXXXXXXXXXX", "OXXO X       XX ", " OO   X  XXX X  ",
    "       XXXXX    ", "         XXX    ", "                ", "                ",
};
const char* const kEthXpm[] = {
    "16 12 3 1", "  c None", "O c #808080", "X c #000000",
    "     XXXXX      ", "     X   X      ", "     X   X      ", "     XXXXX      ",
    "       X        ", "XXXXXXXXXXXXXXX ", "   X       X    ", " XXXXX   XXXXX  ",
    " X   X   X   X  ", " X   X   X   X  ", " XXXXX   XXXXX  ", "                ",
};

// Built on first use (a QPixmap needs the application object) and kept for the process.
const QPixmap& usbIcon()
{
    static const QPixmap icon(kUsbXpm);
    return icon;
}
const QPixmap& ethIcon()
{
    static const QPixmap icon(kEthXpm);
    return icon;
}

int keyMetaTypeId()
{
    // Registration happens on the first Qt::UserRole request, before any variant of the type is
    // built; later calls return the stored id.
    static const int id = qRegisterMetaType<KhwDeviceKey>("KhwDeviceKey");
    return id;
}

} // namespace

KqthwDeviceKeyListModel::KqthwDeviceKeyListModel(QObject* parent)
    : QAbstractListModel(parent)
{
}

KqthwDeviceKeyListModel::~KqthwDeviceKeyListModel() = default;

void KqthwDeviceKeyListModel::setDeviceKeyList(const KhwDeviceKeyList& list)
{
    emit layoutAboutToBeChanged();
    m_keys.assign(list.begin(), list.end());
    // With a default key in front, data leaves it out of the "(i/n)" numbering.
    m_hasNullEntry = !m_keys.empty() && m_keys.front() == KhwDeviceKey();
    emit layoutChanged();
}

void KqthwDeviceKeyListModel::setCurrentDeviceKey(const KhwDeviceKey& key)
{
    emit layoutAboutToBeChanged();
    m_currentKey = key;
    emit layoutChanged();
}

int KqthwDeviceKeyListModel::findDeviceKey(const KhwDeviceKey& key, bool& busy) const
{
    for (size_t row = 0; row < m_keys.size(); ++row) {
        if (m_keys[row] == key) {
            busy = m_keys[row].isBusy();
            return int(row);
        }
    }
    return -1;
}

int KqthwDeviceKeyListModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid())
        return 0;
    // An empty list still reports one row, the "<no device found>" placeholder that data and flags
    // treat apart.
    return std::max<int>(int(m_keys.size()), 1);
}

QVariant KqthwDeviceKeyListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.parent().isValid())
        return QVariant();
    const int row = index.row();
    const int size = int(m_keys.size());
    if (row >= size) {
        if (row == 0 && size == 0 && role == Qt::DisplayRole)
            return QStringLiteral("<no device found>");
        return QVariant();
    }
    const KhwDeviceKey& key = m_keys[size_t(row)];
    const int offset = m_hasNullEntry ? 1 : 0;
    switch (role) {
    case Qt::DisplayRole: {
        QString text = QString::fromLocal8Bit(key.toString());
        // Only the real keys are numbered, and only when there are at least two. Keys [null, A, B]
        // give offset 1 and size 3, so row 1 reads "A (1/2)" and row 2 "B (2/2)"; [null, A] adds
        // nothing.
        if (size > offset + 1 && row >= offset)
            text += QStringLiteral(" (%1/%2)").arg(row - offset + 1).arg(size - offset);
        // An empty text can remain only for a row without a suffix, such as the leading default
        // key; its wording depends on whether a device is open.
        if (text.isEmpty()) {
            if (m_currentKey == KhwDeviceKey())
                text = QStringLiteral("<select device> (%1 found)").arg(size - offset);
            else
                text = QStringLiteral("<close current device>");
        }
        return text;
    }
    case Qt::DecorationRole:
        if (key.getDeviceType() == KhwDeviceKey::USB)
            return usbIcon();
        if (key.getDeviceType() == KhwDeviceKey::ETH)
            return ethIcon();
        return QVariant();
    case Qt::UserRole:
        // The variant holds a copy of the key, typed by the registered id.
        return QVariant(QMetaType(keyMetaTypeId()), &key);
    default:
        return QVariant();
    }
}

Qt::ItemFlags KqthwDeviceKeyListModel::flags(const QModelIndex& index) const
{
    if (!index.isValid() || index.parent().isValid() || index.row() >= int(m_keys.size()))
        return Qt::NoItemFlags;
    const KhwDeviceKey& key = m_keys[size_t(index.row())];
    // A busy key stays selectable while it is the open device.
    if (key != m_currentKey && key.isBusy())
        return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}
