#include "gui/kqtuspinboxvector.h"

#include <QColor>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpinBox>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

// Suspends screen updates of a widget for a scope and restores the former state on every exit.
class UpdatesSuspended
{
public:
    explicit UpdatesSuspended(QWidget* widget) : mp_widget(widget), m_enabled(widget->updatesEnabled())
    {
        mp_widget->setUpdatesEnabled(false);
    }
    ~UpdatesSuspended() { mp_widget->setUpdatesEnabled(m_enabled); }
    UpdatesSuspended(const UpdatesSuspended&) = delete;
    UpdatesSuspended& operator=(const UpdatesSuspended&) = delete;

private:
    QWidget* mp_widget;
    bool m_enabled;
};

// The larger of a box's own minimum and extent - other, clamped into int (extents and values come
// from property ranges and may be far apart).
int roiLimit(int f_minimum, int f_extent, int f_other)
{
    const int64_t room = int64_t{f_extent} - int64_t{f_other};
    const int64_t limit = std::max<int64_t>(f_minimum, room);
    return static_cast<int>(std::min<int64_t>(limit, std::numeric_limits<int>::max()));
}

} // namespace

KqtuSpinBoxVector::KqtuSpinBoxVector(QWidget* parent)
    : QWidget(parent), mp_layout(new QHBoxLayout(this)), m_normalPalette(palette())
{
    mp_layout->setContentsMargins(0, 0, 0, 0);
    mp_layout->setSpacing(2);
}

KqtuSpinBoxVector::~KqtuSpinBoxVector() = default;

int KqtuSpinBoxVector::size() const
{
    return static_cast<int>(m_boxes.size());
}

bool KqtuSpinBoxVector::roiMode() const
{
    return m_roiMode;
}

QVector<int> KqtuSpinBoxVector::value() const
{
    QVector<int> values;
    values.reserve(m_boxes.size());
    for (const QSpinBox* box : m_boxes)
        values.append(box->value());
    return values;
}

QVector<int> KqtuSpinBoxVector::minimum() const
{
    return m_minimum;
}

QVector<int> KqtuSpinBoxVector::maximum() const
{
    return m_maximum;
}

QVector<int> KqtuSpinBoxVector::singleStep() const
{
    QVector<int> steps;
    steps.reserve(m_boxes.size());
    for (const QSpinBox* box : m_boxes)
        steps.append(box->singleStep());
    return steps;
}

void KqtuSpinBoxVector::setSize(int f_size)
{
    const int n = std::max(f_size, 0);
    if (n == size())
        return;

    UpdatesSuspended suspended(this);
    while (QLayoutItem* item = mp_layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    m_boxes.clear();
    m_minimum.clear();
    m_maximum.clear();
    m_roiMode = false;
    if (n == 0)
        return;

    m_boxes.reserve(n);
    m_minimum.fill(0, n);
    m_maximum.fill(0, n);
    m_roiMode = (n == 4);

    mp_layout->addWidget(new QLabel(QStringLiteral("["), this), 0);
    for (int i = 0; i < n; ++i) {
        if (i > 0)
            mp_layout->addWidget(new QLabel(QStringLiteral(","), this), 0);
        auto* box = new QSpinBox(this);
        m_boxes.append(box);
        connect(box, &QSpinBox::valueChanged, this, &KqtuSpinBoxVector::slotValueChanged);
        mp_layout->addWidget(box, 0);
    }
    mp_layout->addWidget(new QLabel(QStringLiteral("]"), this), 0);
    // Keeps the row left-aligned in a wider widget.
    mp_layout->addStretch(0);
}

void KqtuSpinBoxVector::setRoiMode(bool f_on)
{
    m_roiMode = f_on;
}

void KqtuSpinBoxVector::setValue(const QVector<int>& fcr_value)
{
    // A copy: a receiver of valueChanged may hand back a vector of this widget.
    const QVector<int> v = fcr_value;
    setValid(true);
    setSize(static_cast<int>(v.size()));
    // Receivers of valueChanged may rebuild the row: indices are checked against the live box list.
    for (qsizetype i = 0; i < v.size() && i < m_boxes.size(); ++i)
        m_boxes[i]->setValue(v[i]);
    if (roiActive()) {
        // Values refused only by maxima that the values themselves made stale take effect now.
        applyMaxima();
        for (qsizetype i = 0; i < v.size() && i < m_boxes.size(); ++i)
            m_boxes[i]->setValue(v[i]);
    }
}

void KqtuSpinBoxVector::setMinimum(const QVector<int>& fcr_minimum)
{
    const QVector<int> v = fcr_minimum;
    setSize(static_cast<int>(v.size()));
    m_minimum = v;
    for (qsizetype i = 0; i < v.size() && i < m_boxes.size(); ++i)
        m_boxes[i]->setMinimum(v[i]);
    if (roiActive())
        applyMaxima();
}

void KqtuSpinBoxVector::setMaximum(const QVector<int>& fcr_maximum)
{
    const QVector<int> v = fcr_maximum;
    setSize(static_cast<int>(v.size()));
    m_maximum = v;
    applyMaxima();
}

void KqtuSpinBoxVector::setSingleStep(const QVector<int>& fcr_step)
{
    const QVector<int> v = fcr_step;
    setSize(static_cast<int>(v.size()));
    for (qsizetype i = 0; i < v.size() && i < m_boxes.size(); ++i)
        m_boxes[i]->setSingleStep(v[i]);
}

void KqtuSpinBoxVector::setValid(bool f_valid)
{
    if (f_valid) {
        setPalette(m_normalPalette);
    } else {
        QPalette invalid = palette();
        invalid.setColor(backgroundRole(), QColor(255, 200, 200, 255));
        setPalette(invalid);
    }
    setAutoFillBackground(true);
}

void KqtuSpinBoxVector::slotValueChanged(int /*f_value*/)
{
    emit valueChanged(value());
    // A box clipped here comes back through this slot; values only fall, so the chain ends.
    if (roiActive())
        applyMaxima();
}

bool KqtuSpinBoxVector::roiActive() const
{
    return m_roiMode && m_boxes.size() == 4 && m_minimum.size() == 4 && m_maximum.size() == 4;
}

void KqtuSpinBoxVector::applyMaxima()
{
    if (!m_roiMode || m_boxes.size() != 4) {
        for (qsizetype i = 0; i < m_maximum.size() && i < m_boxes.size(); ++i)
            m_boxes[i]->setMaximum(m_maximum[i]);
        return;
    }
    // x <= extentW - w, y <= extentH - h, w <= extentW - x, h <= extentH - y. Each line may clip a
    // box, whose change re-enters this function through slotValueChanged (and may even rebuild the
    // row): the ROI condition is checked again before every line.
    static constexpr struct
    {
        int box, extent, other;
    } kLines[] = {{0, 2, 2}, {1, 3, 3}, {2, 2, 0}, {3, 3, 1}};
    for (const auto& line : kLines) {
        if (!roiActive())
            return;
        m_boxes[line.box]->setMaximum(
            roiLimit(m_minimum[line.box], m_maximum[line.extent], m_boxes[line.other]->value()));
    }
}
