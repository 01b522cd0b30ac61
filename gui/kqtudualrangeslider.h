#pragma once
// KqtuDualRangeSlider: a horizontal slider with two ranges, minimum..lowMaximum (low range) and
// minimum..maximum (high range). A small checkable button beside the slider switches between them,
// so that the lower part of a wide range can be set finely while the whole range stays reachable.
//
// Invariant kept by every setter: the slider's own maximum is the maximum while the button is checked
// (high range) and the low maximum while it is unchecked; with only one range (low maximum equal to
// the maximum) the button is hidden and both give the same slider range. minimum <= lowMaximum <=
// maximum always holds for the stored values.
//
// Child object names are API ("layout", "slider", "button"): forms promote this widget and the
// property widget connector drives it through its Qt properties like a QAbstractSlider.

#include <QWidget>

class QHBoxLayout;
class QPushButton;
class QSlider;

class KqtuDualRangeSlider : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(int minimum READ minimum WRITE setMinimum)
    Q_PROPERTY(int lowMaximum READ lowMaximum WRITE setLowMaximum)
    Q_PROPERTY(int maximum READ maximum WRITE setMaximum)
    Q_PROPERTY(int singleStep READ singleStep WRITE setSingleStep)
    Q_PROPERTY(int pageStep READ pageStep WRITE setPageStep)
    Q_PROPERTY(bool highRange READ highRange WRITE setHighRange)
    Q_PROPERTY(int value READ value WRITE setValue)

public:
    explicit KqtuDualRangeSlider(QWidget* parent = nullptr);
    ~KqtuDualRangeSlider() override;

    int minimum() const;
    // Sets the slider's minimum; a maximum or low maximum below it is raised to it.
    void setMinimum(int f_minimum);
    int lowMaximum() const;
    // The low-maximum rule: clamped into minimum..maximum; equal to the maximum leaves one range
    // (button hidden); otherwise the button shows and a value above it selects the high range.
    void setLowMaximum(int f_lowMaximum);
    int maximum() const;
    // The maximum rule: raised to the minimum; a low maximum above it is lowered to it.
    void setMaximum(int f_maximum);
    int singleStep() const;
    void setSingleStep(int f_step);
    int pageStep() const;
    void setPageStep(int f_step);
    // Whether the high range is selected (the button's checked state).
    bool highRange() const;
    int value() const;

signals:
    // The slider's value, once per change.
    void valueChanged(int f_value);
    // Emitted on every range switch: rangeToggledLow with true when the low range is selected,
    // rangeToggledHigh with true when the high range is selected.
    void rangeToggledLow(bool f_on);
    void rangeToggledHigh(bool f_on);

public slots:
    // A value above the low maximum selects the high range first, so that it is not clipped.
    void setValue(int f_value);
    void setLowRange(bool f_on);
    void setHighRange(bool f_on);
    // Returns to the low range when the current value fits in it.
    void tryLowRange();
    void on_slider_valueChanged(int f_value);
    void on_button_toggled(bool f_on);

private:
    // One range: the button is unchecked and hidden, and the slider runs to the maximum.
    void enterSingleRange();

    QHBoxLayout* mp_layout;
    QSlider* mp_slider;
    QPushButton* mp_button;
    int m_lowMaximum = 0;
    int m_maximum = 0;
};
