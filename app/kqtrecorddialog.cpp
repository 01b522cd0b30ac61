#include "app/kqtrecorddialog.h"

#include "ui_kqtrecorddialog.h"

#include <QFile>
#include <QHideEvent>
#include <QLabel>
#include <QPushButton>
#include <QTime>

#include <algorithm>
#include <cmath>

namespace {

constexpr double kMillisecondsPerDay = 86400000.0;

// Milliseconds since midnight of the time `milliseconds` after midnight, for any double: the value
// is truncated and wrapped into one day in floating point, so that no out-of-range value is ever
// converted to an integer (NaN and infinities show midnight).
int millisecondsOfDay(double milliseconds)
{
    double ms = std::fmod(std::trunc(milliseconds), kMillisecondsPerDay);
    if (std::isnan(ms))
        return 0;
    if (ms < 0)
        ms += kMillisecondsPerDay;
    return static_cast<int>(ms);
}

} // namespace

KqtRecordDialog::KqtRecordDialog(QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags), m_ui(std::make_unique<Ui::KqtRecordDialog>())
{
    m_ui->setupUi(this);
    setModal(true);
    connect(m_ui->mp_pushButton_stop_recording, SIGNAL(clicked()), this,
            SLOT(slotPushButtonClickedStopRecording()));
    fitToTexts();
    setMinimumSize(size());
    setMaximumSize(size());
}

void KqtRecordDialog::fitToTexts()
{
    Ui::KqtRecordDialog& ui = *m_ui;
    constexpr int kGap = 6;
    constexpr int kMargin = 11;
    const auto fit = [](QWidget* widget, int x, int y) {
        const QSize hint = widget->sizeHint();
        widget->setGeometry(x, y, std::max(widget->width(), hint.width()), std::max(widget->height(), hint.height()));
    };
    // The file name row.
    fit(ui.mp_textLabel_filename, ui.mp_textLabel_filename->x(), ui.mp_textLabel_filename->y());
    fit(ui.mp_textLabel_filename_out, std::max(ui.mp_textLabel_filename_out->x(), ui.mp_textLabel_filename->geometry().right() + 1 + kGap),
        ui.mp_textLabel_filename_out->y());
    // The stop button, then the caption and value rows right of it, one below the other at least a
    // line apart.
    QPushButton* stop = ui.mp_pushButton_stop_recording;
    fit(stop, stop->x(), stop->y());
    QLabel* const captions[] = {ui.mp_textLabel_dropped_frames, ui.mp_textLabel_recording_time,
                                ui.mp_textLabel_written_data_size};
    QLabel* const values[] = {ui.mp_textLabel_dropped_frames_out, ui.mp_textLabel_recording_time_out,
                              ui.mp_textLabel_written_data_size_out};
    const int captionX = std::max(captions[0]->x(), stop->geometry().right() + 1 + kGap);
    int captionRight = 0;
    int rowHeight = 0;
    for (QLabel* caption : captions) {
        captionRight = std::max(captionRight, captionX + std::max(caption->width(), caption->sizeHint().width()));
        rowHeight = std::max(rowHeight, caption->sizeHint().height());
    }
    const int valueX = std::max(values[0]->x(), captionRight + kGap);
    const int pitch = std::max(captions[1]->y() - captions[0]->y(), rowHeight + 2);
    for (int row = 0; row < 3; ++row) {
        const int y = captions[0]->y() + row * pitch;
        fit(captions[row], captionX, y);
        fit(values[row], valueX, y);
    }
    // The dialog holds every widget with the form's margin.
    int right = 0;
    int bottom = 0;
    for (QWidget* widget : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        right = std::max(right, widget->geometry().right() + 1);
        bottom = std::max(bottom, widget->geometry().bottom() + 1);
    }
    resize(std::max(width(), right + kMargin), std::max(height(), bottom + kMargin));
}

KqtRecordDialog::~KqtRecordDialog() = default;

void KqtRecordDialog::setFileName(const std::string& fileName)
{
    const std::string::size_type slash = fileName.rfind('/');
    const QString name = QFile::decodeName(
        QByteArray::fromStdString(slash == std::string::npos ? fileName : fileName.substr(slash + 1)));
    // A name longer than the label loses its middle, as the device combo does; the whole name is
    // the tool tip.
    QLabel* label = m_ui->mp_textLabel_filename_out;
    label->setText(label->fontMetrics().elidedText(name, Qt::ElideMiddle, label->contentsRect().width()));
    label->setToolTip(name);
}

void KqtRecordDialog::setRecordingTime(double milliseconds)
{
    const QTime time = QTime::fromMSecsSinceStartOfDay(millisecondsOfDay(milliseconds));
    m_ui->mp_textLabel_recording_time_out->setText(time.toString(QStringLiteral("hh:mm:ss.zzz")));
}

void KqtRecordDialog::setDroppedFrames(uint32_t count)
{
    m_ui->mp_textLabel_dropped_frames_out->setText(QString::number(count));
}

void KqtRecordDialog::setWrittenDataSize(uint32_t kibibytes)
{
    // Tenths of a MiB, truncated; then back to MiB.
    const double mebibytes = std::floor(kibibytes / 1024.0 * 10.0) * 0.1;
    m_ui->mp_textLabel_written_data_size_out->setText(QString::number(mebibytes, 'g', 6));
}

void KqtRecordDialog::hideEvent(QHideEvent* event)
{
    QDialog::hideEvent(event);
    emit sigRecordingDialogClosed();
}

void KqtRecordDialog::slotPushButtonClickedStopRecording()
{
    setVisible(false);
}
