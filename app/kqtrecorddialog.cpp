#include "app/kqtrecorddialog.h"

#include "ui_kqtrecorddialog.h"

#include <QFile>
#include <QHideEvent>
#include <QTime>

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
    setMinimumSize(size());
    setMaximumSize(size());
}

KqtRecordDialog::~KqtRecordDialog() = default;

void KqtRecordDialog::setFileName(const std::string& fileName)
{
    const std::string::size_type slash = fileName.rfind('/');
    const std::string name = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
    m_ui->mp_textLabel_filename_out->setText(QFile::decodeName(QByteArray::fromStdString(name)));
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
