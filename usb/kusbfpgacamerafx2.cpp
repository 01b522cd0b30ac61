/*
 * Builds the FPGA camera from its USB product id, its boot memory and its firmware revision,
 * leaving the FPGA unprogrammed. The constructor runs in a fixed order: chooseFirstKind sets the
 * kind, sensor class and monochrome flag from kProducts, and the I2C buses depend on that kind.
 * The camera's memory is attached before any file is read from it, and readBoardDescription runs
 * after readBoardRevision because the start option depends on the revision. The destructor resets
 * the FPGA and clock outputs while the device is still present, and detaches the sensors before
 * the host and design they go through are released.
 */
#include "usb/kusbfpgacamerafx2.h"

#include "hardware/khwmemfilesystem.h"

#include "foundation/files/kufile.h"
#include "foundation/files/kufileutils.h"
#include "foundation/log/kulogstream.h"
#include "foundation/log/kuscopedlog.h"
#include "foundation/core/kxbase.h"
#include "foundation/transfers/kxioerror.h"
#include "hardware/khwbasei2cdevice.h"
#include "hardware/khwcamsensor.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/khwmc24lcxx.h"
#include "hardware/khwpropaccess.h"

#include <cstring>
#include <limits>

using namespace khwprop;

namespace {

// FX2 requests of the FPGA cameras' firmware used here.
constexpr uint8_t kBusSelectRequest = 0xC1;
// Vendor-in request answered with one byte, a board revision code that kWqzRevisions or
// kBoardRevisions turns into a revision number.
constexpr uint8_t kBoardRevisionRequest = 0xC4;

// Bytes of the boot EEPROM: the device starts at full speed (1), and bit 0 set: the status LED is
// off.
constexpr uint32_t kStartupSpeedEepromByte = 5;
constexpr uint32_t kStatusLedEepromByte = 6;

// What the product decides before the camera's memory is read.
struct tProductRow
{
    uint16_t productId;
    // The kind before the board description is read; readBoardDescription may replace it, for
    // example 8 becomes 10 or 11.
    uint32_t firstKind;
    // 0 for product 0xFC00, whose ports come from "/client1.ini" and not from addSensorPorts.
    uint32_t sensorClass;
    // Passed to addSensorPorts as 1 or 0.
    bool monochrome;
};

// Searched in full by chooseFirstKind without stopping, so a product listed twice takes its last
// row; an unlisted product throws.
constexpr tProductRow kProducts[] = {
    {0x00F2, KusbFpgaCameraFX2::KIND_WQZ, khw::CAM_SENSOR_CLASS_HV71X1, false},
    {0xFB04, KusbFpgaCameraFX2::KIND_BOARD_FROM_INI, khw::CAM_SENSOR_CLASS_HV71X1, true},
    {0xFB06, KusbFpgaCameraFX2::KIND_BOARD_FROM_INI, khw::CAM_SENSOR_CLASS_MT9V403, true},
    {0xFB09, KusbFpgaCameraFX2::KIND_BOARD_FROM_INI, khw::CAM_SENSOR_CLASS_MT9X001, true},
    {0xFB10, KusbFpgaCameraFX2::KIND_QKV, khw::CAM_SENSOR_CLASS_MT9M413, true},
    {0xFB12, KusbFpgaCameraFX2::KIND_BOARD_FROM_INI, khw::CAM_SENSOR_CLASS_MT9V022, true},
    // the sensors come from "/client1.ini"
    {0xFC00, KusbFpgaCameraFX2::KIND_BOARD_FROM_INI, 0, false},
    {0xFC04, KusbFpgaCameraFX2::KIND_BOARD_FROM_INI, khw::CAM_SENSOR_CLASS_HV71X1, false},
    {0xFC06, KusbFpgaCameraFX2::KIND_BOARD_FROM_INI, khw::CAM_SENSOR_CLASS_MT9V403, false},
    {0xFC08, KusbFpgaCameraFX2::KIND_BOARD_FROM_INI, khw::CAM_SENSOR_CLASS_MT9X001, false},
    {0xFC10, KusbFpgaCameraFX2::KIND_QKV, khw::CAM_SENSOR_CLASS_MT9M413, false},
    {0xFC12, KusbFpgaCameraFX2::KIND_BOARD_FROM_INI, khw::CAM_SENSOR_CLASS_MT9V022, false},
    {0xFCC1, KusbFpgaCameraFX2::KIND_BOARD_FROM_INI, khw::CAM_SENSOR_CLASS_SAA7111A, false},
};

// Board revision codes of request 0xC4 and the revisions they stand for.
struct tRevisionCode
{
    uint8_t code;
    // Major times 100 plus minor: 301 is logged as "3.1".
    int revision;
};
// Codes for kind 9; any other code leaves the revision property unchanged.
constexpr tRevisionCode kWqzRevisions[] = {{0, 100}, {1, 101}, {2, 102}};
// Codes for kinds 8 and 12, which readBoardRevision uses before readBoardDescription has replaced
// kind 8.
constexpr tRevisionCode kBoardRevisions[] = {{3, 300}, {4, 301}};

// A hardware revision equal to this value is logged as "NEW", and the revision property is then
// not published.
constexpr int kNoRevision = 9999;

} // namespace

KusbFpgaCameraFX2::KusbFpgaCameraFX2(KuPropertyProvider* parent, const KhwDeviceKey& key)
    : KusbBaseCameraFX2(parent, key), m_fpga(m_device),
      m_fpgaDesignProperty(DESIGN_UNPROGRAMMED, DESIGN_UNPROGRAMMED, DESIGN_UNPROGRAMMED,
                           DESIGN_BLOB_MARKER_TRACKING, 1u, true)
{
    kuLogI << "+KusbFpgaCameraFX2::KusbFpgaCameraFX2" << KuLogStream::endLine;
    m_freerunSimultaneous = true;
    m_clockOutput = 1;

    // Runs first, because every bus, port and design decision below branches on m_cameraKind; an
    // unknown product throws before any bus is used.
    chooseFirstKind();
    const uint16_t product = getDeviceKey().getProductId();

    // ---- I2C buses and the camera's memory
    m_device.setI2cBusSelect(m_cameraKind == KIND_WQZ ? 5 : 3, kBusSelectRequest);
    // Kind 12 selects sensor 2, all others 1; kind 9 puts the DAC and memory on bus 4, others on
    // buses 2 and 0.
    m_sensorSelect = m_cameraKind == KIND_QKV ? 2 : 1;
    m_dacBus = m_cameraKind == KIND_WQZ ? 4 : 2;
    m_memoryBus = m_cameraKind == KIND_WQZ ? 4 : 0;
    // The memory must be attached before readFeatureFile and readBoardDescription, which read
    // files under getMemoryPath().
    attachMemory(m_memoryBus);
    readFeatureFile();

    const int fw = m_device.getFirmwareRevision();
    uint32_t portCount = 1;
    switch (m_cameraKind) {
    case KIND_BOARD_FROM_INI:
        // 0xFCC1 uses video input; otherwise the link is serial when m_externalSensor is already
        // set, else parallel. For 0xFC00, readSensorIniFile may change the link, and
        // m_externalSensor is then recomputed from it.
        m_sensorLink = product == 0xFCC1 ? SENSOR_LINK_VIDEO_INPUT
                                         : (m_externalSensor ? SENSOR_LINK_SERIAL : SENSOR_LINK_PARALLEL);
        if (product == 0xFC00) {
            readSensorIniFile();
            m_externalSensor = m_sensorLink == SENSOR_LINK_XEP2;
        }
        // Firmware thresholds: firmware 1080 gets a switchable speed and a start-up speed in the
        // boot EEPROM, but the LED setting needs 1085.
        if (fw >= 1077) {
            m_usbSpeedSwitchable = true;
            m_startupSpeedInBootEeprom = true;
        }
        if (fw >= 1085)
            m_statusLedInBootEeprom = true;
        m_binningSupported = true;
        break;
    case KIND_WQZ:
        readBoardRevision();
        if (fw >= 1064)
            m_usbSpeedSwitchable = true;
        // Kind 9 has three sensor ports and a fixed RAM size; readBoardDescription is never called
        // for it.
        portCount = 3;
        m_ramSize = kWqzRamSize;
        break;
    default:
        break;
    }
    // Kind 9 already read its revision in the switch above.
    if (m_cameraKind == KIND_BOARD_FROM_INI || m_cameraKind == KIND_QKV)
        readBoardRevision();

    // Each readBoardRevision call above stored the code found, if any, in the property this getter
    // reads.
    const int revision = int(getHardwareRevision());
    if (revision == kNoRevision) {
        kuLogI << "board rev NEW" << KuLogStream::endLine;
    } else {
        kuLogI << "board rev " << revision / 100 << "." << revision % 100 << KuLogStream::endLine;
        addProperty(&m_hardwareRevisionProperty);
    }

    // ---- sensor ports
    if (product != 0xFC00)
        addSensorPorts(portCount, m_sensorClass, m_monochrome ? 1 : 0, 1);
    // Counted from m_ports, which readSensorIniFile filled for 0xFC00 and addSensorPorts filled
    // for the others; one frame counter starts at 0 per port.
    m_sensorCount = uint32_t(m_ports.size());
    m_lastFrameCounter.assign(m_ports.size(), 0);
    buildPortConfigNames();
    if (isPort0Class(khw::CAM_SENSOR_CLASS_MT9V403))
        initDac(m_dacBus);

    // ---- pixel-clock range
    KhwCamConfigObjects::PxClockConfig& limits = getrPxClockConfig(KhwCamConfigs::INITIAL);
    using R = Raw<float>;
    // The range keeps the current value, default, step and writability. For example, an external
    // non-MT9V403 sensor gets a range from 10 MHz to the existing maximum, while 0xFC00 is pinned
    // to 26.6 MHz.
    float lowest = m_externalSensor ? 10.0f : 5.0f;
    float highest = isPort0Class(khw::CAM_SENSOR_CLASS_MT9V403) ? 43.0f : R::max(limits.pixelClock);
    if (product == 0xFC00)
        lowest = highest = 26.6f;
    limits.pixelClock.setData(R::value(limits.pixelClock), R::defaultValue(limits.pixelClock), lowest, highest,
                              R::step(limits.pixelClock), R::writable(limits.pixelClock));
    reinitPixelClockProperty(*this);
    // Kind 9 makes its current pixel clock the default of both the current and the defaults
    // records.
    if (m_cameraKind == KIND_WQZ) {
        const float clock = raw(getrPxClockConfig(KhwCamConfigs::CURRENT).pixelClock);
        for (uint32_t copy : {KhwCamConfigs::CURRENT, KhwCamConfigs::DEFAULTS})
            setDefaultData(getrPxClockConfig(copy).pixelClock, clock);
    }
    initClockGenerator(m_dacBus);

    // ---- board description, FPGA parameters, designs
    if (m_cameraKind == KIND_BOARD_FROM_INI || m_cameraKind == KIND_QKV)
        readBoardDescription();
    // Uses m_ramSize and m_startOption, which come from readBoardDescription for kinds 10, 11 and
    // 12 and from the switch for kind 9, so it must run after both.
    m_fpga.setBoardParameters(&m_clockGenerator, false, m_ramSize, m_startOption);
    // For kind 9, also replaces m_fpgaPart with USB string descriptor 4.
    offerDesigns();
    addChildProvider(&m_device);
    addProperty(&m_fpgaDesignProperty);
    addProperty(&m_designUnprogrammed);
    publishBootEepromSettings();
    kuLogI << "-KusbFpgaCameraFX2::KusbFpgaCameraFX2" << KuLogStream::endLine;
}

void KusbFpgaCameraFX2::chooseFirstKind()
{
    const uint16_t product = getDeviceKey().getProductId();
    const tProductRow* row = nullptr;
    for (const tProductRow& r : kProducts)
        if (r.productId == product)
            row = &r;
    if (!row)
        throw KxUsbFpgaCameraFX2("KusbFpgaCameraFX2::KusbFpgaCameraFX2 unsupported product", getDeviceKey());
    m_cameraKind = row->firstKind;
    m_sensorClass = row->sensorClass;
    m_monochrome = row->monochrome;
    // Only product 0xFC00 with a non-zero serial number becomes a multi-camera master, which
    // isSynchronizedPortsMode reports.
    if (product == 0xFC00 && getDeviceKey().getSerialNumber() != 0)
        m_multiCameraMaster = 1;
}

void KusbFpgaCameraFX2::readBoardRevision()
{
    // An empty answer leaves the revision property as it was.
    const KuDataBuffer<unsigned char> answer =
        m_device.getUsbInterface().vendorRequestIn(kBoardRevisionRequest, 0, 0, 1);
    if (answer.getLength() == 0)
        return;
    const uint8_t code = answer[0];
    const auto take = [&](const auto& table) {
        for (const tRevisionCode& row : table)
            if (row.code == code)
                m_hardwareRevisionProperty.setValue(row.revision);
    };
    if (m_cameraKind == KIND_WQZ)
        take(kWqzRevisions);
    else
        take(kBoardRevisions);
}

void KusbFpgaCameraFX2::readBoardDescription()
{
    const tBoardDescription board = describeBoard(getMemoryPath(), m_cameraKind, getDeviceKey(), m_client0Ini);
    // No part named where a break of the memory's chain of files hid the board's description: the
    // memory is what is wrong, not the part.
    const KhwMemFileSystem* memory = m_device.getMemFileSystem();
    // Throws only when the part is empty and the memory reports itself broken; an empty part from
    // an intact memory is kept as it is.
    if (board.fpgaPart.empty() && memory && memory->isBroken())
        throw KxUsbFpgaCameraFX2("KusbFpgaCameraFX2::init the camera's memory is broken: the board's description "
                                 "(\"client0.ini\") cannot be read",
                                 getDeviceKey());
    m_cameraKind = board.kind;
    m_fpgaPart = board.fpgaPart;
    m_hardwareId = board.hardwareId;
    m_ramSize = board.ramSize;
    kuLogI << "fpga_type=" << m_fpgaPart << ", hardware_id=" << m_hardwareId << KuLogStream::endLine;
    // Example: firmware 1081 on revision 301 gives start option 0x101, while firmware 1080 or
    // revision 300 gives 1.
    const bool options = m_device.getFirmwareRevision() >= 1081 && getHardwareRevision() >= 301;
    m_startOption = options ? 0x101 : 1;
}

// Static, touching no members, so it can be called on any mounted memory path; it sets client0
// only when "/client0.ini" exists.
KusbFpgaCameraFX2::tBoardDescription KusbFpgaCameraFX2::describeBoard(const std::string& memoryPath, uint32_t kind,
                                                                      const KhwDeviceKey& key,
                                                                      std::shared_ptr<KuIniReader>& client0)
{
    tBoardDescription board;
    board.kind = kind;
    const std::string path = memoryPath + "/client0.ini";
    // Without "/client0.ini", the board becomes kind 10 with 64 MiB RAM whatever kind was passed
    // in, including 12.
    if (!kuFileExists(path)) {
        board.kind = KIND_GQX;
        board.ramSize = kOldBoardRamSize;
        KuFile file;
        if (file.open(memoryPath + "/fpgatype", KuBaseFileSystem::ACCESS_READ, KuBaseFileSystem::OPEN_EXISTING_ONLY,
                      KuBaseFileSystem::HINT_SEQUENTIAL)) {
            // At most 15 bytes are read, and strnlen stops at the first zero byte or at the end of
            // the buffer, so text without a terminator still stays bounded.
            const KuDataBuffer<unsigned char> text = file.read(15);
            // the text ends at its first zero byte, if any
            const char* bytes = text.getLength() ? reinterpret_cast<const char*>(&text[0]) : "";
            board.fpgaPart.assign(bytes, strnlen(bytes, text.getLength()));
        }
        // Any part other than "3s1000fg320", including an empty one, gives hardware id 1.
        board.hardwareId = board.fpgaPart == kPartXc3s1000 ? 2 : 1;
        kuLogI << "Found old-style fpgatype file in EEPROM:" << KuLogStream::endLine;
        return board;
    }
    kuLogI << "Found client0.ini in EEPROM:" << KuLogStream::endLine;
    client0 = std::make_shared<KuIniReader>(path, true, KuIniReader::MODE_READ_ONLY, false);
    KuIniReader& ini = *client0;
    ini.readValue("FPGA0", "type", board.fpgaPart);
    unsigned long hardwareId = 0;
    // Without "hardware_id", the id stays 0.
    if (ini.readValue("FPGA0", "hardware_id", hardwareId))
        board.hardwareId = uint32_t(hardwareId);
    std::string name;
    ini.readValue("BOARD", "name", name);
    if (board.kind == KIND_BOARD_FROM_INI)
        board.kind = name == "ZelGQ2" ? KIND_YDK : KIND_GQX;
    board.ramSize = ramSizeOf(ini, key);
    return board;
}

uint32_t KusbFpgaCameraFX2::ramSizeOf(KuIniReader& ini, const KhwDeviceKey& key)
{
    int count = 0;
    ini.readValue("BOARD", "ram_count", count);
    // A missing "ram_count" leaves count 0, so the sum is 0.
    if (count < 0 || uint32_t(count) > kMaxRamEntries)
        throw KxUsbFpgaCameraFX2("KusbFpgaCameraFX2::KusbFpgaCameraFX2 client0.ini: invalid ram_count " +
                                     std::to_string(count),
                                 key);
    // Summed in 64 bits so the 4 GiB check runs before truncation: two sizes of 0x80000000 reach
    // 0x100000000 and throw.
    uint64_t total = 0;
    for (int i = 0; i < count; ++i) {
        const std::string section = "RAM" + std::to_string(i);
        int size = 0;
        if (!ini.readValue(section, "size", size))
            throw KxIniSectionOrEntryNotFound(section, "size");
        if (size <= 0)
            throw KxUsbFpgaCameraFX2("KusbFpgaCameraFX2::KusbFpgaCameraFX2 client0.ini: invalid size in " + section,
                                     key);
        total += uint64_t(size);
        if (total > std::numeric_limits<uint32_t>::max())
            throw KxUsbFpgaCameraFX2("KusbFpgaCameraFX2::KusbFpgaCameraFX2 client0.ini: RAM size beyond 4 GiB", key);
    }
    return uint32_t(total);
}

void KusbFpgaCameraFX2::offerDesigns()
{
    // Kinds 10 and 11 offer only the grabber-only design; kinds 9 and 12 offer marker tracking and
    // make it the default.
    unsigned long defaultDesign = DESIGN_GRABBER_ONLY;
    switch (m_cameraKind) {
    case KIND_WQZ: {
        const std::string part = m_device.getUsbInterface().ReadStringDescriptor(4);
        m_fpgaPart = part;
        addProperty(&m_designFixedMarkerTracking);
        addProperty(&m_designBlobMarkerTracking);
        defaultDesign = DESIGN_FIXED_MARKER_TRACKING;
        break;
    }
    case KIND_QKV:
        addProperty(&m_designBlobMarkerTracking);
        defaultDesign = DESIGN_BLOB_MARKER_TRACKING;
        break;
    default:
        addProperty(&m_designGrabberOnly);
        break;
    }
    setDefaultData(m_fpgaDesignProperty, defaultDesign);
}

void KusbFpgaCameraFX2::publishBootEepromSettings()
{
    KhwMC24LCxx* eeprom = m_device.getBootEeprom();
    if (m_startupSpeedInBootEeprom) {
        // The property is published, and the record is registered with the configuration
        // serializer under an empty name.
        KuProperty<PROPID_DEVICE_USB_STARTUP_HIGH_SPEED_B>& speed = tFpgaConfigObject::getrConfig(0).startupHighSpeed;
        addProperty(&speed);
        m_configManager.getSerializer().addWithValue(static_cast<tFpgaConfigObject*>(this), std::string(), 0);
        // Without a boot EEPROM, both properties keep their earlier values.
        if (eeprom && eeprom->readChunk(kStartupSpeedEepromByte, 1)[0] == 1)
            storeSilently(speed, false);
    }
    if (m_statusLedInBootEeprom) {
        addProperty(&statusLedProperty());
        m_configManager.getSerializer().addWithValue(static_cast<tConfigObject*>(this), std::string(), 0);
        if (eeprom && (eeprom->readChunk(kStatusLedEepromByte, 1)[0] & 1) != 0)
            storeSilently(statusLedProperty(), false);
    }
}

KuVariant KusbFpgaCameraFX2::setValue(uint32_t which, const KusbFpgaCameraFX2Config& record)
{
    // Other values of which apply nothing and still return an empty variant.
    const bool highSpeed = raw(record.startupHighSpeed);
    if (which == tFpgaConfigObject::CURRENT) {
        using tSpeed = KuProperty<PROPID_DEVICE_USB_STARTUP_HIGH_SPEED_B>;
        static_cast<tSpeed::tTypedPart&>(tFpgaConfigObject::getrConfig(which).startupHighSpeed).setValue(highSpeed);
    }
    if (which == tFpgaConfigObject::DEFAULTS)
        for (uint32_t copy : {uint32_t(tFpgaConfigObject::CURRENT), uint32_t(tFpgaConfigObject::DEFAULTS)})
            setDefaultData(tFpgaConfigObject::getrConfig(copy).startupHighSpeed, highSpeed);
    return KuVariant();
}

KusbFpgaCameraFX2::~KusbFpgaCameraFX2()
{
    // Each step catches its own exceptions so the destructor continues; the FPGA and clock are
    // touched only while the device is present.
    try {
        m_device.getDeviceStatus(false);
    } catch (const KxIoError&) {
        kuLogW << "~KusbFpgaCameraFX2: clearing device status failed." << KuLogStream::endLine;
    }
    if (!m_device.getUsbInterface().isDeviceRemoved()) {
        try {
            m_fpga.resetFpga();
            if (m_clockGenerator.hasChannel())
                m_clockGenerator.clearConfiguration().checkPending();
        } catch (const KxBase& e) {
            kuLogW << "~KusbFpgaCameraFX2 ignored exception: " << e.what() << KuLogStream::endLine;
        }
    }
    // the sensors of the multi-sensor board reach their buses through the host inside the design
    for (const tSensorPort& port : m_ports)
        if (auto* chip = dynamic_cast<KhwBaseI2cDevice*>(port.sensor.get()))
            chip->setChannel(KhwIoChannelPtr());
    m_dac0.reset();
    m_dac1.reset();
    m_xepI2cHost.reset();
    m_design.reset();
}

uint32_t KusbFpgaCameraFX2::getHardwareRevision() const
{
    return uint32_t(raw(m_hardwareRevisionProperty));
}

void KusbFpgaCameraFX2::setBitFileSearchDirs(const std::string& dir1, const std::string& dir2)
{
    m_bitFileDir1 = dir1;
    m_bitFileDir2 = dir2;
}
