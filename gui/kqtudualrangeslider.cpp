/*
 * Keeps one QSlider's range in step with a low maximum and a high maximum held in this widget,
 * with a checkable button choosing which of the two ends the slider. Each setter clamps its value
 * into minimum..maximum. It then either enters the one-range state, or shows the button and sets
 * the slider's maximum to match the button's state. Range switches go through the button's toggled
 * signal, which is wired by name to on_button_toggled and re-ends the slider, so code that changes
 * the range only checks or unchecks the button.
 */
#include "gui/kqtudualrangeslider.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>

namespace {

// 9x9 XPM triangles of the range button; each row carries one spare column.
const char* const kHighRangeXpm[] = {
    "9 9 2 1",
    "  c None",
    "! c black",
    "          ",
    "      !   ",
    "     !!   ",
    "    !!!   ",
    "   !!!!   ",
    "    !!!   ",
    "     !!   ",
    "      !   ",
    "          ",
};

const char* const kLowRangeXpm[] = {
    "9 9 2 1",
    "  c None",
    "! c black",
    "          ",
    "   !      ",
    "   !!     ",
    "   !!!    ",
    "   !!!!   ",
    "   !!!    ",
    "   !!     ",
    "   !      ",
    "          ",
};

} // namespace

KqtuDualRangeSlider::KqtuDualRangeSlider(QWidget* parent)
    : QWidget(parent),
      mp_layout(new QHBoxLayout(this)),
      mp_slider(new QSlider(Qt::Horizontal, this)),
      mp_button(new QPushButton(this))
{
    mp_layout->setObjectName(QStringLiteral("layout"));
    mp_layout->setContentsMargins(0, 0, 0, 0);
    mp_layout->setSpacing(2);

    mp_slider->setObjectName(QStringLiteral("slider"));
    mp_slider->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    mp_slider->setFocusPolicy(Qt::StrongFocus);
    // Both maxima start at 0: the slider's range matches them (one range, 0..0).
    mp_slider->setRange(0, 0);
    mp_layout->addWidget(mp_slider);

    mp_button->setObjectName(QStringLiteral("button"));
    mp_button->setCheckable(true);
    mp_button->setFixedSize(15, 15);
    mp_button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    mp_button->setFocusPolicy(Qt::TabFocus);
    QIcon icon;
    // The checked state carries the high-range image and the unchecked state the low-range one.
    icon.addPixmap(QPixmap(kHighRangeXpm), QIcon::Normal, QIcon::On);
    icon.addPixmap(QPixmap(kLowRangeXpm), QIcon::Normal, QIcon::Off);
    mp_button->setIcon(icon);
    // Hidden at first, because with both maxima at 0 there is only one range.
    mp_button->hide();
    mp_layout->addWidget(mp_button, 0);

    // Wires on_slider_valueChanged and on_button_toggled through the object names "slider" and
    // "button" set above, so the names must be in place before this call and must not change.
    QMetaObject::connectSlotsByName(this);
}

KqtuDualRangeSlider::~KqtuDualRangeSlider() = default;

int KqtuDualRangeSlider::minimum() const
{
    return mp_slider->minimum();
}

void KqtuDualRangeSlider::setMinimum(int f_minimum)
{
    // The slider is changed first, so that setLowMaximum below clamps against the new minimum.
    // Example: with min 0, low 10 and max 100, setMinimum(200) raises the maximum to 200 and the
    // low maximum to 200, which leaves one range.
    mp_slider->setMinimum(f_minimum);
    // As QAbstractSlider: a minimum above the maximum leaves the minimum the only legal value.
    if (m_maximum < f_minimum)
        m_maximum = f_minimum;
    if (m_lowMaximum < f_minimum)
        setLowMaximum(f_minimum);
}

int KqtuDualRangeSlider::lowMaximum() const
{
    return m_lowMaximum;
}

void KqtuDualRangeSlider::setLowMaximum(int f_lowMaximum)
{
    int v = f_lowMaximum;
    if (v < mp_slider->minimum())
        v = mp_slider->minimum();
    if (v > m_maximum)
        v = m_maximum;
    m_lowMaximum = v;

    // Example with min 0 and max 100: setLowMaximum(150) is clamped to 100 and leaves one range.
    // setLowMaximum(20) with the value at 50 checks the button, so the slider keeps running to 100
    // and 50 is not clipped. With the value at 10 and the button unchecked, the slider ends at 20.
    if (v == m_maximum) {
        enterSingleRange();
        return;
    }
    mp_button->show();
    if (mp_slider->value() > v)
        mp_button->setChecked(true);
    else if (!mp_button->isChecked())
        mp_slider->setMaximum(v);
}

int KqtuDualRangeSlider::maximum() const
{
    return m_maximum;
}

void KqtuDualRangeSlider::setMaximum(int f_maximum)
{
    int v = f_maximum;
    if (v < mp_slider->minimum())
        v = mp_slider->minimum();
    m_maximum = v;
    // Lowering the low maximum to v makes the two equal, so the check below enters the one-range
    // state.
    if (m_lowMaximum > v)
        setLowMaximum(v);

    if (m_lowMaximum == m_maximum) {
        enterSingleRange();
        return;
    }
    mp_button->show();
    // While the button is unchecked, the slider ends at the low maximum, which this call leaves as
    // it is.
    if (mp_button->isChecked())
        mp_slider->setMaximum(v);
}

int KqtuDualRangeSlider::singleStep() const
{
    return mp_slider->singleStep();
}

void KqtuDualRangeSlider::setSingleStep(int f_step)
{
    mp_slider->setSingleStep(f_step);
}

int KqtuDualRangeSlider::pageStep() const
{
    return mp_slider->pageStep();
}

void KqtuDualRangeSlider::setPageStep(int f_step)
{
    mp_slider->setPageStep(f_step);
}

bool KqtuDualRangeSlider::highRange() const
{
    return mp_button->isChecked();
}

int KqtuDualRangeSlider::value() const
{
    return mp_slider->value();
}

void KqtuDualRangeSlider::setValue(int f_value)
{
    // Checking first makes the slider run to the full maximum before the value is set. A value
    // above the maximum is still clipped by QSlider.
    if (f_value > m_lowMaximum)
        mp_button->setChecked(true);
    mp_slider->setValue(f_value);
}

void KqtuDualRangeSlider::setLowRange(bool f_on)
{
    mp_button->setChecked(!f_on);
}

void KqtuDualRangeSlider::setHighRange(bool f_on)
{
    mp_button->setChecked(f_on);
}

void KqtuDualRangeSlider::tryLowRange()
{
    // Unchecking only when the value fits keeps the switch from clipping the value.
    if (mp_slider->value() <= m_lowMaximum)
        mp_button->setChecked(false);
}

void KqtuDualRangeSlider::on_slider_valueChanged(int f_value)
{
    emit valueChanged(f_value);
}

void KqtuDualRangeSlider::on_button_toggled(bool f_on)
{
    // These are emitted before the slider's range changes, so any valueChanged caused by clipping
    // follows them. Setting the button to the state it already has emits no toggled, so nothing
    // here runs in that case.
    emit rangeToggledLow(!f_on);
    emit rangeToggledHigh(f_on);
    // Qt clips the slider's value into the new range (and announces the change).
    mp_slider->setMaximum(f_on ? m_maximum : m_lowMaximum);
}

void KqtuDualRangeSlider::enterSingleRange()
{
    mp_button->setChecked(false);
    mp_button->hide();
    // An unchecked button did not toggle, so the slider may still end at a former low maximum.
    mp_slider->setMaximum(m_maximum);
}
