#pragma once
// KqtuPropertyItemDelegate: paints the cells of the property editor's table and builds the editors
// of its value cells. An editor is a small container: the widget that suits the property's type,
// bound to the property by a connector of its own (so every change is written at once and nothing is
// committed through the model), followed by a tool button per context action of the connector (the
// reset to the default value of a writable property).
//
// A value that differs from its default is painted bold; a colour cell shows a swatch of the colour
// before its text.

#include <QItemDelegate>

class KqtuPropertyItemDelegate : public QItemDelegate
{
    Q_OBJECT

public:
    explicit KqtuPropertyItemDelegate(QObject* fp_parent = nullptr);
    ~KqtuPropertyItemDelegate() override;

    // The editor of a cell whose Qt::EditRole is a valid property reference; none otherwise.
    QWidget* createEditor(QWidget* fp_parent, const QStyleOptionViewItem& fcr_option,
                          const QModelIndex& fcr_index) const override;
    void paint(QPainter* fp_painter, const QStyleOptionViewItem& fcr_option,
               const QModelIndex& fcr_index) const override;
};
