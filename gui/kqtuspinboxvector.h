#pragma once
// KqtuSpinBoxVector: the editor of small integer vectors (size and point: 2 elements; rectangle:
// x, y, width, height). One QSpinBox per element in the row "[ box , box ]", left-aligned; every box
// change is reported as the whole vector. setValid(false) paints the row light red until the next
// setValue or setValid(true).
//
// ROI mode (region of interest, exactly four boxes): elements 2 and 3 of the maximum vector are the
// extent within which x + width and y + height must stay; each box's maximum follows the other boxes'
// values and never falls below the box's own minimum. Elements 0 and 1 of the maximum vector are
// not used then.

#include <QPalette>
#include <QVector>
#include <QWidget>

class QHBoxLayout;
class QSpinBox;

class KqtuSpinBoxVector : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(int size READ size WRITE setSize)
    Q_PROPERTY(bool roiMode READ roiMode WRITE setRoiMode)
    Q_PROPERTY(QVector<int> value READ value WRITE setValue DESIGNABLE false)
    Q_PROPERTY(QVector<int> minimum READ minimum WRITE setMinimum DESIGNABLE false)
    Q_PROPERTY(QVector<int> maximum READ maximum WRITE setMaximum DESIGNABLE false)
    Q_PROPERTY(QVector<int> singleStep READ singleStep WRITE setSingleStep DESIGNABLE false)

public:
    explicit KqtuSpinBoxVector(QWidget* parent = nullptr);
    ~KqtuSpinBoxVector() override;

    // Number of boxes.
    int size() const;
    bool roiMode() const;
    // The boxes' current values.
    QVector<int> value() const;
    // The vectors as last given to setMinimum / setMaximum (zeros after a size change).
    QVector<int> minimum() const;
    QVector<int> maximum() const;
    // The boxes' single steps.
    QVector<int> singleStep() const;

signals:
    // All values, after every change of any box (user input and programmatic changes alike).
    void valueChanged(const QVector<int>& fcr_value);

public slots:
    // Rebuilds the row with f_size boxes (range 0..99, zero minimum and maximum vectors; ROI mode on
    // exactly for 4 boxes). The current size changes nothing. A negative size counts as 0.
    void setSize(int f_size);
    // Stores the flag only; the ROI rules apply from the next value, minimum, maximum or box change.
    void setRoiMode(bool f_on);
    // Restores the valid look, resizes the row to the vector's length and sets the values (boxes clip
    // them into their ranges).
    void setValue(const QVector<int>& fcr_value);
    void setMinimum(const QVector<int>& fcr_minimum);
    void setMaximum(const QVector<int>& fcr_maximum);
    // A negative step leaves its box's step unchanged.
    void setSingleStep(const QVector<int>& fcr_step);
    void setValid(bool f_valid);

private slots:
    void slotValueChanged(int f_value);

private:
    // Whether the ROI rules apply: the flag is on and there are exactly four boxes.
    bool roiActive() const;
    // Box maxima from the stored maximum vector. Values are read from the boxes as each line runs,
    // so a value clipped by one line already counts for the next ones.
    void applyMaxima();

    QHBoxLayout* mp_layout;
    QVector<QSpinBox*> m_boxes;
    QVector<int> m_minimum;
    QVector<int> m_maximum;
    bool m_roiMode = false;
    QPalette m_normalPalette;
};
