// ZelBrisko: the information boxes.
#include "app/zelbrisko.h"

#include "display/qt/kqtg2dviewer.h"
#include "foundation/files/kudir.h"
#include "grabber/kgrbdevice.h"

#include <QCoreApplication>
#include <QMessageBox>

#include <iomanip>
#include <sstream>

namespace {

// Texts are translated in the "ZelBrisko" context, like the window's own tr() texts.
std::string label(const char* text)
{
    return QCoreApplication::translate("ZelBrisko", text).toStdString();
}

} // namespace

// Each line that depends on a property is written only when the device has that property, so a
// bare device still yields every section heading.
std::string zelBriskoDeviceInfoText(const KhwDeviceKey& key, KuPropertyInterface& properties, int sensorPortCount,
                                    const std::string& deviceName, uint32_t configurationSlots)
{
    std::ostringstream text;
    text << label("-------- general device infos ---------------\n");
    text << label("device type: ") << KhwDeviceKey::deviceTypeToString(key.getDeviceType()) << '\n';
    text << label("product: ") << key.getProductName() << '\n';
    // The fill stays '0' into the next line. Serial 42 prints "000042", and vendor id 0x1a prints
    // "0x001a". Width applies to one value only, and dec and the space fill are restored at the
    // end.
    text << label("serial: #") << std::setw(6) << std::setfill('0') << key.getSerialNumber() << '\n';
    text << label("ids: vid=0x") << std::hex << std::setw(4) << key.getVendorId() << ", " << label("pid=0x")
         << std::setw(4) << key.getProductId() << std::dec << std::setfill(' ') << '\n';
    if (properties.hasProperty(PROPID_DEVICE_USB_HIGH_SPEED_B))
        text << label("speed: ")
             << (properties.getValue<PROPID_DEVICE_USB_HIGH_SPEED_B>() ? label("highspeed") : label("fullspeed")) << '\n';
    // An Ethernet key without key data prints an empty address.
    if (key.getDeviceType() == KhwDeviceKey::ETH)
        text << label("address: ") << (key.getKeyData() ? key.getKeyData()->toString() : std::string()) << '\n';

    text << label("\n-------- sensor characteristics -----------\n");
    text << label("count: ") << sensorPortCount << '\n';
    if (properties.hasProperty(PROPID_CAM_SENSOR_SIZE_I))
        text << label("size: ") << properties.getValue<PROPID_CAM_SENSOR_SIZE_I>() << '\n';
    if (properties.hasProperty(PROPID_CAM_DEVICE_TYPE_E)) {
        text << label("type: ") << properties.getConstPropertyReference(PROPID_CAM_DEVICE_TYPE_E).printValue();
        if (properties.hasProperty(PROPID_CAM_MONOCHROME_MODE_B))
            text << ", "
                 << (properties.getValue<PROPID_CAM_MONOCHROME_MODE_B>() ? label("monochrome") : label("colored"));
        text << '\n';
    }
    // The shutter value has no newline of its own. The '\n' below ends it, or it leaves a blank
    // line when the property is absent.
    if (properties.hasProperty(PROPID_CAM_GLOBAL_SHUTTER_B))
        text << label("shutter: ")
             << (properties.getValue<PROPID_CAM_GLOBAL_SHUTTER_B>() ? label("global") : label("rolling"));
    text << '\n';

    // The device's files: firmware, stored configurations and user data live in the directory of
    // its name.
    KuDir files;
    // Every lookup in the directory below sits inside a block that also checks for a device name.
    if (!deviceName.empty())
        files = KuDir(deviceName);
    // std::nullopt marks a file the directory does not hold, which differs from an empty file of
    // size 0.
    const auto entrySize = [&files](const std::string& name) -> std::optional<uint64_t> {
        const auto entry = files.find(name);
        if (entry == files.end())
            return std::nullopt;
        return entry->getSize();
    };
    const auto sizeOrNone = [&](const std::string& name) {
        const std::optional<uint64_t> size = entrySize(name);
        return size ? std::to_string(*size) + label(" bytes\n") : label("none\n");
    };

    text << label("\n-------- firmware characteristics -----------\n");
    // The minor version is padded to two digits, so 2.7 prints "2.07".
    text << label("version: ") << unsigned(key.getVersionMajor()) << '.' << std::setw(2) << std::setfill('0')
         << unsigned(key.getVersionMinor()) << std::setfill(' ') << '\n';
    if (!deviceName.empty()) {
        text << label("size: ");
        // Without an "FW" file the firmware counts as held only in RAM.
        if (const std::optional<uint64_t> firmware = entrySize("FW")) {
            text << *firmware << label(" bytes");
            if (properties.hasProperty(PROPID_DEVICE_FIRMWARE_COMPRESSED_B)
                && properties.getValue<PROPID_DEVICE_FIRMWARE_COMPRESSED_B>())
                text << label(" (compressed)");
            text << '\n';
        } else {
            text << label("(in ram only)\n");
        }
    }

    text << label("\n-------- hardware characteristics -----------\n");
    if (properties.hasProperty(PROPID_DEVICE_HARDWARE_REVISION_I)) {
        const int revision = properties.getValue<PROPID_DEVICE_HARDWARE_REVISION_I>();
        // The revision is printed as hundreds and remainder without padding, so 1203 prints
        // "12.3".
        text << label("version: ") << revision / 100 << '.' << revision % 100 << '\n';
    }
    if (properties.hasProperty(PROPID_DEVICE_NV_MEM_TOTAL_I))
        text << label("nv mem size: ") << properties.getValue<PROPID_DEVICE_NV_MEM_TOTAL_I>() << label(" bytes\n");
    if (properties.hasProperty(PROPID_DEVICE_NV_MEM_FREE_I))
        text << label("nv mem free: ") << properties.getValue<PROPID_DEVICE_NV_MEM_FREE_I>() << label(" bytes\n");
    if (properties.hasProperty(PROPID_DEVICE_NV_MEM_FILESYS_FORMAT_B))
        text << label("nv mem filesystem: ")
             << (properties.getValue<PROPID_DEVICE_NV_MEM_FILESYS_FORMAT_B>() ? label("yes") : label("no")) << '\n';

    if (!deviceName.empty()) {
        text << label("\n-------- configs ----------------------------\n");
        text << label("old-style configs: ") << sizeOrNone("OLD");
        text << label("new-style factory defaults: ") << sizeOrNone("cfg0");
        // Slot 0 holds the factory defaults; the user configurations follow it. The sum is 32-bit.
        uint32_t userConfigs = 0;
        // Slots 1 to configurationSlots-1 are summed, and a missing file counts 0. Example: with 4
        // slots, cfg1 to cfg3 are summed. With 0 or 1 slots the loop does not run, and "none" is
        // shown.
        for (uint32_t slot = 1; slot < configurationSlots; ++slot)
            userConfigs += uint32_t(entrySize("cfg" + std::to_string(slot)).value_or(0));
        text << label("new-style user config(s): ");
        if (userConfigs != 0)
            text << userConfigs << label(" bytes\n");
        else
            text << label("none\n");
        text << label("additional user data: ") << sizeOrNone("user");
    }
    return text.str();
}

QString zelBriskoFormatInfoText(const KipImageFormat& source, const KipImageFormat& target)
{
    return ZelBrisko::tr("source format: ") + QString::fromStdString(source.toString()) + QStringLiteral("\n\n")
           + ZelBrisko::tr("target format: ") + QString::fromStdString(target.toString());
}

QString zelBriskoContactText()
{
    return ZelBrisko::tr("Zelbart Brisko v2.7.2.7") + ZelBrisko::tr("\n\nZelbart camera laboratory")
           + ZelBrisko::tr("\nsoftware for Zelbart USB and Ethernet cameras")
           + ZelBrisko::tr("\n\nFor support, please contact your Zelbart distributor.");
}

void ZelBrisko::showInfoBox(QMessageBox::Icon icon, const QString& title, const QString& text, const QPixmap& iconPixmap)
{
    // The previous box is deleted first, so at most one info box is open. Deleting a null pointer
    // does nothing.
    delete m_infoBox.data();
    m_infoBox = new QMessageBox(icon, title, text, QMessageBox::Ok, this,
                                Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    // The reports hold texts of the device and "<...>" formats: shown as they are, never as markup.
    m_infoBox->setTextFormat(Qt::PlainText);
    // A null pixmap keeps the box's standard icon.
    if (!iconPixmap.isNull())
        m_infoBox->setIconPixmap(iconPixmap);
    // Modeless: the window and the viewers go on working while the box is open. Ok only hides it.
    m_infoBox->setModal(false);
    m_infoBox->setVisible(true);
}

void ZelBrisko::on_mp_pushButton_zelbart_clicked()
{
    // The program has no string resource 103 and no bitmap of its own: the built-in logo is the icon.
    zelBriskoInitResources();
    showInfoBox(QMessageBox::NoIcon, tr("Contact Information"), zelBriskoContactText(),
                QPixmap(QStringLiteral(":/artwork/logo.png")));
}

void ZelBrisko::on_mp_pushButton_format_info_clicked()
{
    // Nothing is shown without a device, a grabber and a viewer for the current sensor. The
    // grabber's format for the current pipeline is paired with that viewer's format.
    if (!m_device || !m_grabber)
        return;
    const auto record = m_viewerIndex.find(uint32_t(m_currentSensorIndex));
    if (record == m_viewerIndex.end() || !m_viewers[record->second].viewer)
        return;
    showInfoBox(QMessageBox::Information, tr("Format Info"),
                zelBriskoFormatInfoText(m_grabber->getcrFormat(m_currentPipelineIndex),
                                        m_viewers[record->second].viewer->getcrFormat()));
}

void ZelBrisko::on_mp_pushButton_device_info_clicked()
{
    // Nothing is shown without both a device and a grabber. The device serves as its own property
    // interface for the report.
    if (!m_device || !m_grabber)
        return;
    const std::string text = zelBriskoDeviceInfoText(m_device->getDeviceKey(), *m_device, m_device->getSensorPortCount(),
                                                     m_device->getDeviceName(), m_device->getMaxConfigurations());
    showInfoBox(QMessageBox::Information, tr("Device Info"), QString::fromStdString(text));
}
