// ZelBrisko: the boxes that tell the user what happened to the device.
#include "app/zelbrisko.h"

#include "foundation/transfers/khwtransfer.h"
#include "foundation/core/kxbase.h"
#include "grabber/kgrbdevice.h"
#include "grabber/kgrbproperty.h"
#include "ui_zelbrisko.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

// Settles pending events and the window size before showing anything. If m_deviceShutdown is set,
// the shutdown box is shown instead of the error box.
void ZelBrisko::showDeviceErrorBox()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    adjustSize();
    if (m_deviceShutdown) {
        showDeviceShutdownBox();
        return;
    }
    // The suppression preference is read only when preferences exist. With no preferences, the box
    // is always shown.
    if (m_prefs && m_prefs->suppressErrorBox.getValue())
        return;
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"),
                    QStringLiteral("An unrecoverable device error has occurred!"), QMessageBox::Close, this,
                    Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    const std::string lastLine = getLastLogLine();
    // The details hold the last logged line, or a placeholder when there is none, followed by the
    // log file path.
    QString details = lastLine.empty() ? QStringLiteral("no error information\n")
                                       : QString::fromLocal8Bit(lastLine) + QStringLiteral("\n");
    details += QStringLiteral("(see logfile \"%1\" for further details)").arg(QString::fromLocal8Bit(getLogFilePath()));
    box.setDetailedText(details);
    box.setDefaultButton(QMessageBox::Close);
    box.exec();
}

// The device is closed before the notice appears. The close also clears m_deviceShutdown.
void ZelBrisko::showDeviceShutdownBox()
{
    closeDevice(false);
    QMessageBox box(QMessageBox::Information, QStringLiteral("Device Shutdown"),
                    QStringLiteral("Device is shutting down... \n\nPlease wait for the status LED going off \nbefore "
                                   "unplugging the device!\n"),
                    QMessageBox::Ok, this, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
}

// Stops recording and grabbing after a permanent transfer failure. It offers to restore timing
// defaults when they could help. It returns false only when a restore was chosen and did not
// complete; a completed restore restarts grabbing and returns true at once.
bool ZelBrisko::showTransmissionFailureBox()
{
    bool result = false;
    stopAviRecording();
    if (m_grabber)
        m_grabber->stop();
    const uint32_t timing[3] = {PROPID_CAM_PIXEL_CLOCK_F, PROPID_CAM_HBLANK_DURATION_I, PROPID_CAM_VBLANK_DURATION_I};
    // differs becomes true if any writable timing property is off its default. Once it is true,
    // the remaining reads are skipped by the ||.
    bool differs = false;
    if (m_device) {
        KgrbDevice& device = *m_device;
        if (device.isPropertyWritable(PROPID_CAM_PIXEL_CLOCK_F))
            differs = differs || device.getValue<PROPID_CAM_PIXEL_CLOCK_F>() != device.getDefault<PROPID_CAM_PIXEL_CLOCK_F>();
        if (device.isPropertyWritable(PROPID_CAM_HBLANK_DURATION_I))
            differs = differs
                      || device.getValue<PROPID_CAM_HBLANK_DURATION_I>() != device.getDefault<PROPID_CAM_HBLANK_DURATION_I>();
        if (device.isPropertyWritable(PROPID_CAM_VBLANK_DURATION_I))
            differs = differs
                      || device.getValue<PROPID_CAM_VBLANK_DURATION_I>() != device.getDefault<PROPID_CAM_VBLANK_DURATION_I>();
    }
    const bool factory = m_device && m_device->hasProperty(PROPID_GRAB_CONFIG_E)
                         && m_device->getValue<PROPID_GRAB_CONFIG_E>() == PROPID_GRAB_CONFIG_FACTORY_DEFAULTS;
    const QString text = QStringLiteral("Data transmission from device failed permanently!\nGrabbing has been stopped!\n\n"
                                        "This may be due to insufficient bandwidth\nfor the current device timing.\n");
    // The restore question is asked only if the timing differs and the factory-defaults
    // configuration is not active. Otherwise the plain notice is shown.
    if (differs && !factory) {
        QMessageBox question(QMessageBox::Question, QStringLiteral("Transmission failure"),
                             text + QStringLiteral("\nDo you want to restore device timing\nto its defaults?\n"),
                             QMessageBox::NoButton, this);
        QPushButton* restore = question.addButton(QStringLiteral("Restore"), QMessageBox::AcceptRole);
        QPushButton* cancel = question.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        question.setDefaultButton(restore);
        question.setEscapeButton(cancel);
        question.exec();
        if (question.clickedButton() == restore && m_device) {
            kuLogI << "resetting device timing to its defaults" << KuLogStream::endLine;
            // A reset refused before it reaches the camera (a default outside the range the camera
            // publishes) did not complete either: the caller takes the device error road.
            bool reset = false;
            try {
                KhwTransfer transfer;
                // Properties that cannot be written are left out. All the writes go into one
                // transfer whose wait reports whether it completed.
                for (uint32_t id : timing) {
                    if (!m_device->isPropertyWritable(id))
                        continue;
                    const KuPropertyReference reference = m_device->getPropertyReference(id);
                    transfer.appendVariant(reference.set(reference.getAttrib(kuPropertyAttrib::PROPERTY_ATTRIB_DEFAULT)));
                }
                reset = transfer.wait();
            } catch (const KxBase& e) {
                kuLogE << "resetting device timing failed: " << e.what() << KuLogStream::endLine;
            }
            // A failed restore leaves result false and falls through to unchecking the run button.
            if (reset) {
                if (m_grabber)
                    m_grabber->start();
                return true;
            }
        } else {
            // This covers Cancel, Escape, and a Restore click made after the device has gone.
            result = true;
        }
    } else {
        QMessageBox box(QMessageBox::Information, QStringLiteral("Transmission failure"), text, QMessageBox::NoButton, this);
        QPushButton* ok = box.addButton(QStringLiteral("Ok"), QMessageBox::AcceptRole);
        box.setDefaultButton(ok);
        box.setEscapeButton(ok);
        box.exec();
        // The box has one button: any way of closing it is that button.
        result = true;
    }
    m_ui->mp_pushButton_run->setChecked(false);
    m_ui->mp_pushButton_soft_trigger->setEnabled(false);
    return result;
}
