/*
 * Lists image formats for an item view from a copied vector of entries, each pairing a format with
 * a supported flag. data and flags index that vector by row, and fall back to a single disabled
 * placeholder row when it is empty.
 */
#include "gui/kqtipformatlistmodel.h"

#include <QString>

#include <algorithm>
#include <sstream>

KqtipFormatListModel::KqtipFormatListModel(QObject* fp_parent)
    : QAbstractListModel(fp_parent)
{
}

KqtipFormatListModel::~KqtipFormatListModel() = default;

void KqtipFormatListModel::setFormats(const std::vector<tFormatEntry>& fcr_formats)
{
    emit layoutAboutToBeChanged();
    m_formats = fcr_formats;
    emit layoutChanged();
}

int KqtipFormatListModel::rowCount(const QModelIndex& fcr_parent) const
{
    if (fcr_parent.isValid())
        return 0;
    // An empty list keeps one row that stands for "no formats".
    return std::max(int(m_formats.size()), 1);
}

QVariant KqtipFormatListModel::data(const QModelIndex& fcr_index, int f_role) const
{
    if (!fcr_index.isValid() || fcr_index.parent().isValid() || fcr_index.row() < 0)
        return QVariant();
    const size_t row = size_t(fcr_index.row());
    if (row < m_formats.size()) {
        const KipImageFormat& format = m_formats[row].format;
        switch (f_role) {
        case Qt::DisplayRole:
            return QString::fromStdString(format.getDescription());
        case Qt::ToolTipRole: {
            // The tool tip is the format's stream output, gathered through a string stream.
            std::ostringstream text;
            text << format;
            return QString::fromStdString(text.str());
        }
        default:
            return QVariant();
        }
    }
    // Only row 0 of an empty list shows text; any other out-of-range row gives an empty variant.
    if (row == 0 && m_formats.empty() && f_role == Qt::DisplayRole)
        return QStringLiteral("<no formats>");
    return QVariant();
}

Qt::ItemFlags KqtipFormatListModel::flags(const QModelIndex& fcr_index) const
{
    // Row 0 of an empty list fails the size test, so the placeholder is disabled like an
    // unsupported format.
    if (!fcr_index.isValid() || fcr_index.parent().isValid() || fcr_index.row() < 0 ||
        size_t(fcr_index.row()) >= m_formats.size() || !m_formats[size_t(fcr_index.row())].supported)
        return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}
