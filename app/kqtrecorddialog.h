#pragma once
// KqtRecordDialog: the small modal window shown while an AVI recording runs. It shows the file name,
// the recording time, the dropped frames and the data written, and has one button that stops the
// recording. Every hide (the button, Escape, the window manager closing it, the main window hiding
// it) emits sigRecordingDialogClosed, which the main window takes as "stop the recording".

#include <QDialog>

#include <cstdint>
#include <memory>
#include <string>

class QHideEvent;

namespace Ui {
class KqtRecordDialog;
}

class KqtRecordDialog : public QDialog
{
    Q_OBJECT

public:
    // The main window passes itself and FramelessWindowHint | WindowTitleHint | WindowSystemMenuHint.
    // The dialog is modal and fixed at its form's size.
    explicit KqtRecordDialog(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~KqtRecordDialog() override;

    // Shows the part after the last '/' (the whole name when it has none), elided in the middle
    // when the label is too narrow for it, and has it whole as the label's tool tip. The name is
    // in the file system's encoding.
    void setFileName(const std::string& fileName);
    // Shows the milliseconds, truncated toward zero, as a time of day "hh:mm:ss.zzz": the display
    // wraps after 24 hours (and a negative time counts back from midnight).
    void setRecordingTime(double milliseconds);
    void setDroppedFrames(uint32_t count);
    // Shows the size given in KiB as MiB, truncated to one decimal.
    void setWrittenDataSize(uint32_t kibibytes);

signals:
    void sigRecordingDialogClosed();

protected:
    void hideEvent(QHideEvent* event) override;

private slots:
    void slotPushButtonClickedStopRecording();

private:
    // Widens the form's labels to their texts at the dialog's font (the form's sizes suit smaller
    // fonts), moves the value column right of the widest caption and grows the dialog to hold all.
    void fitToTexts();

    std::unique_ptr<Ui::KqtRecordDialog> m_ui;
};
