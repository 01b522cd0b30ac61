/*
 * Opens the FX2 behind a device key and serves as its I2C host and property provider. The
 * constructor opens the USB interface and logs device status, chip revision and uptime, then
 * builds the boot EEPROM and the memory file system on it. That file system has nothing to read
 * until mountBootEeprom connects the EEPROM, which also sets the formatted flag behind the EEPROM
 * properties. selectPort, probe and createChannel pass I2C traffic as vendor requests. The
 * destructor sends a speed switch requested through requestSpeedSwitchOnClose, then unmounts the
 * EEPROM.
 */
#include "usb/kusbfx2.h"

#include "foundation/log/kulogstream.h"
#include "foundation/files/kuvirtualfilesystem.h"
#include "foundation/transfers/kxioerror.h"
#include "hardware/kxhwdeviceerror.h"
#include "usb/kusbfx2firmware.h"
#include "usb/kusbfx2i2cchannel.h"
#include "usb/kusbfx2vendorrequests.h"
#include "usb/kusbwin32.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace {

using Req = KusbFx2VendorRequests;

// Products whose EEPROM may still hold configuration data of the old memory format, which the
// file system keeps when it converts the memory.
bool keepsOldFormat(uint16_t productId)
{
    // The result becomes the second root flag in the constructor; only these product ids give
    // true.
    return productId == 0x0000 || productId == 0x0010 || productId == 0x0011 ||
           (productId >= 0x00C3 && productId <= 0x00C7) || productId == 0x00CC || productId == 0x00F2;
}

std::string hex(uint32_t value)
{
    char text[16];
    // Lowercase digits without a prefix; callers add "0x". Sixteen bytes hold any 32-bit value.
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// Texts ending in "request" or a colon are followed in getDeviceStatus by " 0x<value>.", e.g. an
// unknown subcode 7 gives "request error code 0x7, request 0x…".
std::string requestErrorText(uint8_t subCode)
{
    switch (subCode) {
    case Req::REQUEST_INVALID:
        return "invalid request";
    case Req::REQUEST_INVALID_PARAMETER:
        return "invalid parameter, request";
    case Req::REQUEST_INVALID_DIRECTION:
        return "invalid direction, request";
    case Req::REQUEST_UNEXPECTED:
        return "unexpected request:";
    case Req::REQUEST_FAILED:
        return "request failed:";
    default:
        return "request error code 0x" + hex(subCode) + ", request";
    }
}

// Subcodes 1 to 4 have names; any other shows both the subcode and the value in hex.
std::string functionErrorText(uint8_t subCode, uint16_t value)
{
    switch (subCode) {
    case 1:
        return "fifo overflow";
    case 2:
        return "vsync timeout";
    case 3:
        return "fieldsync lost";
    case 4:
        return "trigger timeout";
    default:
        return "function error code 0x" + hex(subCode) + " (value 0x" + hex(value) + ")";
    }
}

// The uptime counter in sixtieths of a second as "[Nd][Nh][Nm]S.Ts.": a unit appears once it or
// a larger one is not 0.
std::string uptimeText(uint32_t ticks)
{
    // A day is 60*60*60*24 = 5184000 ticks, an hour 216000, a minute 3600. For 227430 ticks: 0
    // days, 1 hour, rest 11430, 3 minutes, rest 630, giving 10 s and 30/6 = 5 tenths, so
    // "1h3m10.5s.".
    const uint32_t days = ticks / 5184000;
    uint32_t rest = ticks % 5184000;
    const uint32_t hours = rest / 216000;
    rest %= 216000;
    const uint32_t minutes = rest / 3600;
    rest %= 3600;
    std::string text;
    if (days)
        text += std::to_string(days) + "d";
    if (days || hours)
        text += std::to_string(hours) + "h";
    if (days || hours || minutes)
        text += std::to_string(minutes) + "m";
    return text + std::to_string(rest / 60) + "." + std::to_string(rest % 60 / 6) + "s.";
}

} // namespace

KusbFX2::KusbFX2(KuPropertyProvider* parent, const KhwDeviceKey& key) : KhwDeviceBase(key)
{
    kuLogI << "+KusbFX2::KusbFX2" << KuLogStream::endLine;
    // Only I/O errors are caught here; the members are released in reverse order of creation and
    // the error is rethrown.
    try {
        m_usbInterface = createUsbInterface();
        m_usbInterface->open(key);
        const int revision = getFirmwareRevision();
        m_firmwareRevisionProperty.setValue(revision);

        // Status, chip revision and uptime are queried only from devices with the own vendor id.
        if (key.getVendorId() == kVendorId) {
            const tDeviceStatus status = getDeviceStatus(false);
            if (status.code == Req::STATUS_OK)
                kuLogI << "device status: ok." << KuLogStream::endLine;
            if (status.usbErrorCount != 0)
                kuLogI.printf("usberrcnt=%d", int(status.usbErrorCount));
            // Older firmware has no chip-revision or uptime request, so both are skipped.
            if (revision >= Req::kLongStatusRevision) {
                m_chipRevision = m_usbInterface->vendorRequestIn(Req::CHIP_REVISION, 0, 0, 1)[0];
                kuLogI.printf("chip rev %s", getChipRevisionName(m_chipRevision).c_str());
                logUptime();
            }
        } else if (key.getVendorId() == kBareVendorId && key.getProductId() == kBareProductId) {
            // An FX2 without firmware reports its chip revision in bcdDevice.
            m_chipRevision = key.getVersionMinor();
            kuLogI.printf("chip rev %s", getChipRevisionName(m_chipRevision).c_str());
        }

        // The EEPROM type stays unknown until onPropertyGet probes its size.
        m_bootEeprom = std::make_unique<KhwMC24LCxx>(KhwMC24LCxx::UNKNOWN_DUALB, 1);
        m_memFileSystem = std::make_unique<KhwMemFileSystem>(*m_bootEeprom, 12, 2);
        m_memFileSystem->setRootFlags(true, keepsOldFormat(key.getProductId()));
        // onCallback reacts only to flush records sent by this file system.
        m_memFileSystem->connect(this);

        addProperty(&m_firmwareRevisionProperty);
        addProperty(&m_nvMemTotalProperty);
        addProperty(&m_nvMemFreeProperty);
        addProperty(&m_nvMemFilesysFormatProperty);
        addProperty(&m_firmwareCompressedProperty);
        // The parent is optional; without one the provider is not registered anywhere.
        if (parent)
            parent->addChildProvider(this);
        kuLogI << "-KusbFX2::KusbFX2" << KuLogStream::endLine;
    } catch (const KxIoError&) {
        kuLogE << "KusbFX2::KusbFX2 open failed." << KuLogStream::endLine;
        m_memFileSystem.reset();
        m_bootEeprom.reset();
        m_usbInterface.reset();
        throw;
    }
}

KusbFX2::~KusbFX2()
{
    // Runs only if a switch was requested and the device is still attached; errors are logged, not
    // thrown, since a destructor must not throw.
    try {
        if (m_speedSwitchPending && isPresent())
            sendSpeedSwitch();
    } catch (const std::exception& e) {
        kuLogE << "KusbFX2::~KusbFX2 ignored exception: " << e.what() << KuLogStream::endLine;
    }
    // Unmounted before the file system is destroyed, so the mount never names a released object.
    if (!m_mountPath.empty())
        KuVirtualFileSystem::unmount(m_mountPath, false);
    m_memFileSystem.reset();
    m_bootEeprom.reset();
    m_usbInterface.reset();
}

void KusbFX2::sendSpeedSwitch()
{
    m_usbInterface->vendorRequestOut(Req::SPEED, uint16_t(m_speedSwitchValue), 0, KuDataBuffer<unsigned char>())
        .checkPending();
}

int KusbFX2::getFirmwareRevision() const
{
    // Version 0.60 gives 0 * 100 + 60 = 60.
    return getDeviceKey().getVersionMajor() * 100 + getDeviceKey().getVersionMinor();
}

bool KusbFX2::isPresent() const
{
    return m_usbInterface && !m_usbInterface->isDeviceRemoved();
}

void KusbFX2::logUptime()
{
    KuDataBuffer<unsigned char> counter(4, static_cast<unsigned char>(0));
    // An empty request buffer means none was ever built; the four answer bytes are the counter,
    // little-endian.
    if (m_usbInterface->vendorRequestInAsync(Req::UPTIME, 0, 0, counter).wait()) {
        const uint32_t value = uint32_t(counter[0]) | uint32_t(counter[1]) << 8 | uint32_t(counter[2]) << 16 |
                               uint32_t(counter[3]) << 24;
        // The raw count is scaled by 0.983025 into the sixtieths that uptimeText expects; the
        // product is truncated.
        const auto ticks = static_cast<uint32_t>(value * 0.983025);
        kuLogI << "device uptime: " << uptimeText(ticks) << KuLogStream::endLine;
    } else {
        kuLogI << "device uptime: not supported." << KuLogStream::endLine;
        // the refused request left a status behind
        getDeviceStatus(true);
    }
}

KusbFX2::tDeviceStatus KusbFX2::getDeviceStatus(bool quiet)
{
    tDeviceStatus status;
    // Newer firmware answers 6 bytes. Older firmware answers 4, which fill the last three fields
    // while the first two are set to 4 and 0. The final value is a little-endian 16-bit word in
    // both layouts.
    if (getFirmwareRevision() >= Req::kLongStatusRevision) {
        const KuDataBuffer<unsigned char> b = m_usbInterface->vendorRequestIn(Req::STATUS, 0, 0, 6);
        status = {b[0], b[1], b[2], b[3], uint16_t(b[4] | b[5] << 8)};
    } else {
        const KuDataBuffer<unsigned char> b = m_usbInterface->vendorRequestIn(Req::STATUS, 0, 0, 4);
        status = {4, 0, b[0], b[1], uint16_t(b[2] | b[3] << 8)};
    }
    // Quiet mode only reads and so clears the status without logging it.
    if (quiet)
        return status;
    const std::string prefix = "KusbFX2::getDeviceStatus(): ";
    // Function errors are logged as information, everything other than OK as warnings.
    switch (status.code) {
    case Req::STATUS_OK:
        break;
    case Req::STATUS_WATCHDOG_RESET:
        kuLogW.printf("KusbFX2::getDeviceStatus(): watchdog reset at address 0x%X.", unsigned(status.value));
        break;
    case Req::STATUS_REQUEST_ERROR:
        kuLogW << prefix << requestErrorText(status.subCode) << " 0x" << hex(status.value) << "."
               << KuLogStream::endLine;
        break;
    case Req::STATUS_FUNCTION_ERROR:
        kuLogI << prefix << functionErrorText(status.subCode, status.value) << KuLogStream::endLine;
        break;
    default:
        kuLogW.printf("KusbFX2::getDeviceStatus(): code 0x%X 0x%X / value: 0x%X.", unsigned(status.code),
                      unsigned(status.subCode), unsigned(status.value));
        break;
    }
    return status;
}

std::string KusbFX2::getChipRevisionName(uint8_t revision)
{
    switch (revision) {
    case 0:
        return "A/B";
    case 1:
        return "A(LP)";
    case 2:
        return "C/D";
    case 4:
        return "E";
    default:
        // Unknown revisions appear as "?n?", e.g. 3 gives "?3?".
        return std::string("?").append(std::to_string(revision)).append("?");
    }
}

uint8_t KusbFX2::getChipRevision(std::string* name) const
{
    if (name)
        *name = getChipRevisionName(m_chipRevision);
    return m_chipRevision;
}

void KusbFX2::mountBootEeprom(uint32_t bus)
{
    // Fails when no EEPROM answers on the bus; nothing is connected or mounted then.
    if (!isI2cDevicePresent(*m_bootEeprom, bus))
        throw KxHwDeviceError("KusbFX2::mountBootEeprom eeprom not found", getDeviceKey());
    connectI2cDevice(*m_bootEeprom, bus, 0);
    // A file system in the expected format counts as formatted; onCallback sets the flag as well
    // after a flush.
    m_fileSystemFormatted = m_memFileSystem->scan();
    // Slashes in the long key become underscores so the key is one path element, e.g. "a/b" mounts
    // as "a_b/eeprom0".
    std::string name = getDeviceKey().toLongString();
    std::replace(name.begin(), name.end(), '/', '_');
    std::replace(name.begin(), name.end(), '\\', '_');
    m_mountPath = name + "/eeprom0";
    KuVirtualFileSystem::mount(m_mountPath, m_memFileSystem.get());
}

void KusbFX2::requestSpeedSwitchOnClose(bool pending, uint32_t value)
{
    // Only stored; the destructor acts on it.
    m_speedSwitchPending = pending;
    m_speedSwitchValue = value;
}

void KusbFX2::setI2cBusSelect(uint16_t busCount, uint8_t request)
{
    m_i2cBusCount = busCount;
    m_i2cBusSelectRequest = request;
}

// ---- I2C host

KhwTransfer KusbFX2::selectPort(uint32_t port, uint32_t /*mode*/)
{
    const auto bus = static_cast<uint16_t>(port);
    // Port 0xFFFF forgets the current bus without a request, so the next selection of any bus
    // sends the select request again.
    if (bus == 0xFFFF) {
        m_currentI2cBus = 0xFFFF;
        return KhwTransfer();
    }
    KhwTransfer result;
    // The select request goes out only when the bus changes and a request code was set; 0 means
    // the board has no bus select.
    if (bus != m_currentI2cBus && m_i2cBusSelectRequest != 0)
        result.append(m_usbInterface->vendorRequestOut(m_i2cBusSelectRequest, bus, 0, KuDataBuffer<unsigned char>()));
    m_currentI2cBus = bus;
    return result;
}

bool KusbFX2::probe(uint8_t address, uint8_t /*flags*/)
{
    // The one-byte answer is nonzero when a device acknowledged the address.
    return m_usbInterface->vendorRequestIn(Req::I2C, 0, address, 1)[0] != 0;
}

KhwIoChannelPtr KusbFX2::createChannel(uint8_t address, uint8_t flags, uint32_t port)
{
    return KhwIoChannelPtr(new KusbFX2I2cChannel(this, address, flags, static_cast<uint16_t>(port)));
}

// ---- properties

void KusbFX2::onPropertyGet(uint32_t id)
{
    // Before mountBootEeprom gives the EEPROM a channel, every property falls back to the base
    // provider.
    if (!m_bootEeprom || !m_bootEeprom->hasChannel()) {
        KuPropertyProvider::onPropertyGet(id);
        return;
    }
    switch (id) {
    case PROPID_DEVICE_NV_MEM_TOTAL_I:
        // The size is probed once on first use while the type is still unknown.
        if (m_bootEeprom->getType() == KhwMC24LCxx::UNKNOWN_DUALB)
            m_bootEeprom->probeMemorySize();
        m_nvMemTotalProperty.setValue(static_cast<int>(m_bootEeprom->getSize()));
        break;
    case PROPID_DEVICE_NV_MEM_FREE_I:
        if (m_bootEeprom->getType() == KhwMC24LCxx::UNKNOWN_DUALB)
            m_bootEeprom->probeMemorySize();
        m_nvMemFreeProperty.setValue(static_cast<int>(m_memFileSystem->getBytesFree()));
        break;
    case PROPID_DEVICE_NV_MEM_FILESYS_FORMAT_B:
        m_nvMemFilesysFormatProperty.setValue(m_fileSystemFormatted);
        break;
    case PROPID_DEVICE_FIRMWARE_COMPRESSED_B:
        m_firmwareCompressedProperty.setValue(isFirmwareCompressed(m_bootEeprom->readChunk(0, kusbfx2::kCompressedCheckLength)));
        break;
    default:
        KuPropertyProvider::onPropertyGet(id);
        break;
    }
}

void KusbFX2::refreshMemoryProperties()
{
    // Refreshes the free space and the format flag, which a flush can change; the total size is
    // left alone.
    onPropertyGet(PROPID_DEVICE_NV_MEM_FREE_I);
    onPropertyGet(PROPID_DEVICE_NV_MEM_FILESYS_FORMAT_B);
}

KhwTransfer KusbFX2::onCallback(const KhwMemFileSystemFlushedCallback& record)
{
    // Records from other senders are ignored; a flush writes the current format, so the formatted
    // flag becomes true.
    if (record.sender == m_memFileSystem.get() && m_memFileSystem) {
        // what a flush writes is in the file system's format
        m_fileSystemFormatted = true;
        refreshMemoryProperties();
    }
    return KhwTransfer();
}
