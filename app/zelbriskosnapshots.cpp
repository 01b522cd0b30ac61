// ZelBrisko: snapshots and the shared file dialog.
#include "app/zelbrisko.h"

#include "display/qt/kqtconversions.h"
#include "foundation/core/kxbase.h"
#include "grabber/kgrbdevice.h"
#include "image/kippngfile.h"
#include "ui_zelbrisko.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QMessageBox>
#include <QStandardPaths>

void ZelBrisko::on_mp_pushButton_snapshot_pressed()
{
    // Only a flag is set here; the snapshot itself is taken later by serveSnapshotRequest.
    m_snapshotRequested = true;
}

void ZelBrisko::updateSnapshotButton()
{
    bool enable = false;
    if (m_device) {
        // The button is enabled only when the current sensor has a viewer record whose last image
        // is non-empty and has exactly the converter's source format, the same test
        // serveSnapshotRequest applies.
        const auto record = m_viewerIndex.find(uint32_t(m_currentSensorIndex));
        if (record != m_viewerIndex.end()) {
            const KipImageFormat& last = m_viewers[record->second].lastImage.getFormat();
            // An empty image never matches: there is nothing to store.
            enable = last.getColorFormat() != 0
                     && last == m_device->getConverter(uint32_t(m_currentSensorIndex))->getcrSourceFormat();
        }
    }
    m_ui->mp_pushButton_snapshot->setEnabled(enable);
    // A snapshot file dialog (kind 1) still open when snapshots become impossible is hidden and no
    // longer marked as a snapshot dialog.
    if (!enable && m_fileDialog && m_fileDialogKind == 1) {
        m_fileDialog->hide();
        m_fileDialogKind = 0;
    }
}

void ZelBrisko::serveSnapshotRequest()
{
    // The flag is cleared first, so each request is served once even when it returns early.
    m_snapshotRequested = false;
    if (!m_device)
        return;
    const auto record = m_viewerIndex.find(uint32_t(m_currentSensorIndex));
    if (record == m_viewerIndex.end())
        return;
    // A copy (buffers shared): the boxes below run events that may replace the record's image.
    const KipImage last = m_viewers[record->second].lastImage;
    KipImageConverter* converter = m_device->getConverter(uint32_t(m_currentSensorIndex));
    const auto inform = [this](const QString& text) {
        QMessageBox box(QMessageBox::Information, tr("Snapshot Creation"), text, QMessageBox::Ok, this);
        box.exec();
    };
    if (last.getColorFormat() == 0 || !(last.getFormat() == converter->getcrSourceFormat())) {
        inform(tr("No image has been captured\nfrom the device yet!"));
        return;
    }
    // The device's prefer-gray setting can only turn a colour image into a gray snapshot; a gray
    // image always stays gray.
    bool gray = last.getFormat().isGray(true, true, true);
    if (!gray && m_device->hasProperty(PROPID_CONVERTER_PREFER_GRAY_OUTPUT_B))
        gray = m_device->getValue<PROPID_CONVERTER_PREFER_GRAY_OUTPUT_B>();
    const KipImageConverter::tFormatList targets = converter->getcrTargetFormatList();
    // Within the chosen family, 16-bit is tried before 8-bit, and the first format the converter
    // lists wins. For example, a colour image whose converter offers only BGR_3X8_BYTE is stored
    // as 8-bit BGR.
    const uint32_t family[2] = {gray ? uint32_t(kip::GRAY_16_WORD) : uint32_t(kip::BGR_3X16_WORD),
                                gray ? uint32_t(kip::GRAY_8_BYTE) : uint32_t(kip::BGR_3X8_BYTE)};
    auto target = targets.end();
    for (uint32_t colorFormat : family) {
        target = kip::findColorFormat(targets, colorFormat);
        if (target != targets.end())
            break;
    }
    if (target == targets.end()) {
        inform(tr("No suitable snapshot format\nfor the current image format!"));
        return;
    }
    // The converted image stays in m_snapshotImage until it is saved or the dialog is rejected.
    m_snapshotImage = KipImageConverter::convertToNewImage(last, *target);

    // The dialog is modeless, and the result arrives through the two slots. Kind 1 lets
    // updateSnapshotButton find and hide this dialog.
    if (m_prefs->askFilenames.getValue()) {
        prepareFileDialog(QStringLiteral("png"), tr("snapshot"));
        m_fileDialogKind = 1;
        connect(m_fileDialog.data(), &QDialog::accepted, this, &ZelBrisko::slotSnaphostSelected);
        connect(m_fileDialog.data(), &QDialog::rejected, this, &ZelBrisko::slotSnaphostRejected);
    } else {
        // Without asking, the snapshot is written at once under a free generated name in the data
        // folder.
        saveSnapshot(generatedDataFilePath("snapshot", "png"));
    }
}

void ZelBrisko::prepareFileDialog(const QString& extension, const QString& baseName)
{
    // One dialog is created lazily and reused for every later file choice.
    if (!m_fileDialog) {
        m_fileDialog = new QFileDialog(this, QString(), QString(), QString());
        // Only at creation: afterwards the dialog keeps the folder the user last chose.
        m_fileDialog->setDirectory(zelBriskoDataFolder(m_prefs->defaultDataPath.getValue()));
    }
    // The slots of the previous use go; the caller connects its own.
    m_fileDialog->disconnect(this);
    // For PNG, the PNG filter comes first, followed by one filter per other format Qt can write,
    // for example "JPG files (*.jpg)".
    if (extension == QLatin1String("png")) {
        m_fileDialog->setWindowTitle(tr("Select Snapshot Filename"));
        QStringList filters{tr("PNG files (*.png)")};
        for (const QByteArray& format : QImageWriter::supportedImageFormats()) {
            const QString name = QString::fromLatin1(format);
            if (name.compare(QLatin1String("png"), Qt::CaseInsensitive) != 0)
                filters << tr("%1 files (*.%2)").arg(name.toUpper(), name.toLower());
        }
        m_fileDialog->setNameFilters(filters);
    } else {
        m_fileDialog->setWindowTitle(tr("Select ") + extension.toUpper() + tr(" Filename"));
        m_fileDialog->setNameFilters({extension.toUpper() + tr(" files (*.") + extension + QStringLiteral(")")});
    }
    m_fileDialog->setFileMode(QFileDialog::AnyFile);
    m_fileDialog->setDefaultSuffix(extension);
    m_fileDialog->setAcceptMode(QFileDialog::AcceptSave);
    // The suggested name comes from the device and is made free in the dialog's current folder.
    // Without a device, no name is suggested.
    if (m_device)
        m_fileDialog->selectFile(zelBriskoFreeFileName(
            m_fileDialog->directory(),
            QString::fromStdString(m_device->buildFileName(baseName.toStdString(), std::string(), true, extension.toStdString()))));
    m_fileDialog->show();
}

std::string ZelBrisko::generatedDataFilePath(const char* baseName, const char* extension) const
{
    const QDir folder(zelBriskoDataFolder(m_prefs->defaultDataPath.getValue()));
    // m_device is dereferenced without a check, so callers must have a device.
    const QString name = QString::fromStdString(m_device->buildFileName(baseName, std::string(), true, extension));
    // The free name is resolved in the data folder and returned in the file system's encoding.
    return QFile::encodeName(folder.absoluteFilePath(zelBriskoFreeFileName(folder, name))).toStdString();
}

void ZelBrisko::slotSnaphostSelected()
{
    if (!m_fileDialog)
        return;
    const QStringList files = m_fileDialog->selectedFiles();
    // An empty selection drops the prepared image.
    if (files.isEmpty()) {
        m_snapshotImage = KipImage();
        return;
    }
    // The file system's own encoding: the name written is the name chosen.
    saveSnapshot(QFile::encodeName(files.first()).toStdString());
}

void ZelBrisko::slotSnaphostRejected()
{
    m_snapshotImage = KipImage();
}

void ZelBrisko::saveSnapshot(const std::string& fileName)
{
    kuLogI << "saving snapshot file \"" << fileName << "\"" << KuLogStream::endLine;
    try {
        // The extension of the file's own name (a dot in a folder name does not count).
        const QString name = QFile::decodeName(QByteArray::fromStdString(fileName));
        // Only a ".png" suffix in any case goes to KipPngFile. Anything else, such as "shot.JPG"
        // or a name with no suffix, goes to QImageWriter, which picks its format from the name.
        if (QFileInfo(name).suffix().toLower() != QLatin1String("png")) {
            QImageWriter writer(name);
            // The mirror modifier bits are cleared on the image before it is handed to
            // imageToQImage for the writer.
            m_snapshotImage.setModifier(m_snapshotImage.getModifier() & ~uint32_t(kip::VERTICAL_MIRRORED | kip::HORIZONTAL_MIRRORED));
            if (!writer.write(imageToQImage(m_snapshotImage)))
                throw KxBase(writer.errorString().toStdString());
        } else {
            KipPngFile::save(fileName, m_snapshotImage, false);
        }
    } catch (const KxBase& e) {
        kuLogE << "Creation of snapshot failed: " << e.what() << KuLogStream::endLine;
        QMessageBox box(QMessageBox::Critical, tr("Error"),
                        tr("Creation of snapshot failed:\n%1\n\nReview preferences!").arg(QString::fromLocal8Bit(e.what())),
                        QMessageBox::Ok, this);
        box.exec();
    }
    // The converted image is released whether saving succeeded or failed.
    m_snapshotImage = KipImage();
}

QString zelBriskoDataFolder(const std::string& preference)
{
    // A non-empty preference is used, made absolute. Otherwise the Pictures location is used if it
    // exists as a folder, else the home folder.
    if (!preference.empty())
        return QDir(QString::fromStdString(preference)).absolutePath();
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (!pictures.isEmpty() && QFileInfo(pictures).isDir())
        return pictures;
    return QDir::homePath();
}

QString zelBriskoFreeFileName(const QDir& folder, const QString& name)
{
    // An unused name is returned as it is. Otherwise _2, _3 and so on are tried before the last
    // dot until one is free, so "snapshot.png" becomes "snapshot_2.png" and "data" becomes
    // "data_2".
    if (!QFileInfo::exists(folder.absoluteFilePath(name)))
        return name;
    // Only the last dot splits the name: "a.tar.gz" gives "a.tar_2.gz".
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot < 0 ? name : name.left(dot);
    const QString extension = dot < 0 ? QString() : name.mid(dot);
    for (int n = 2;; ++n) {
        const QString candidate = QStringLiteral("%1_%2%3").arg(stem).arg(n).arg(extension);
        if (!QFileInfo::exists(folder.absoluteFilePath(candidate)))
            return candidate;
    }
}
