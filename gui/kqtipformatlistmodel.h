#pragma once
// KqtipFormatListModel: the rows of the main window's image-format selector. One row per source
// format of the current sensor port, in the order given, shown by the format's description with
// its printed form ("<colour format,modifier,[w,h]>") as tool tip. Formats the application cannot
// use are listed but disabled. An empty list still shows one row, "<no formats>", also disabled.
// Every change is announced as one layout change.

#include "image/kipimageformat.h"

#include <QAbstractListModel>

#include <vector>

class KqtipFormatListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    struct tFormatEntry
    {
        KipImageFormat format;
        // False: listed, but cannot be selected.
        bool supported = false;
    };

    explicit KqtipFormatListModel(QObject* fp_parent = nullptr);
    ~KqtipFormatListModel() override;

    // Replaces the list (copied in); one layoutAboutToBeChanged/layoutChanged pair, also when the
    // new list equals the old one.
    void setFormats(const std::vector<tFormatEntry>& fcr_formats);

    int rowCount(const QModelIndex& fcr_parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& fcr_index, int f_role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& fcr_index) const override;

private:
    std::vector<tFormatEntry> m_formats;
};
