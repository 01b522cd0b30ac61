/*
 * Constructs the FX2 camera without FPGA and takes it down again. decideModel, run by the
 * constructor, reads the firmware, the serial and the product's row and sets the hardware flags
 * and capabilities. It then wires the I2C buses, memory, DAC, feature file, pixel-clock range and
 * clock synthesiser, in that order. The destructor retries shutDown, whose steps only warn when
 * they fail. getFeaturesText renders the flags as tokens.
 */
#include "usb/kusbcamerafx2.h"

#include "foundation/log/kulogstream.h"
#include "foundation/log/kuscopedlog.h"
#include "foundation/transfers/kxioerror.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/khwpropaccess.h"
#include "usb/kusbcamerafx2requests.h"

#include <exception>

using namespace khwprop;
using Cam = KusbCameraFX2Requests;

namespace {

// The host-controller type of an OHCI controller (KusbInterface::getHostControllerType).
constexpr uint32_t kOhciHostController = 1;

// Products exempt from the high-speed check.
bool isFullSpeedProduct(uint16_t productId)
{
    return productId == 0x00C3 || productId == 0x00C4 || productId == 0x00C5;
}

} // namespace

KusbCameraFX2::KusbCameraFX2(KuPropertyProvider* parent, const KhwDeviceKey& key)
    : KusbBaseCameraFX2(parent, key), m_model(KusbCameraFX2Model::find(key.getProductId())),
      m_laserCalibrationProperty(false, false, false, true, true, true),
      m_range0Property(0x21810000ul, 0x21810000ul, 0x21810000ul, 0x21810003ul, 1ul, true),
      m_power0Property(0, 0, 0, 255, 1, true),
      m_range1Property(0x21830000ul, 0x21830000ul, 0x21830000ul, 0x21830003ul, 1ul, true),
      m_power1Property(0, 0, 0, 255, 1, true),
      m_scanModeTimeoutProperty(5000.0f, 5000.0f, 1000.0f, 500000.0f, 1.0f, true)
{
    KuScopedLog scoped(kuLogI, "KusbCameraFX2::KusbCameraFX2");
    addChildProvider(&m_device);
    decideModel();
}

void KusbCameraFX2::decideModel()
{
    const uint16_t product = getDeviceKey().getProductId();
    // The scan-mouse board's scan-mode timeout goes out first.
    if (product == 0xC001) {
        // the scan-mode timeout of 5000 ms at 48 MHz
        const std::array<uint16_t, 2> timeout = timeoutRequest(4 * 19532, Cam::TIMEOUT_SCAN_MODE);
        requestOut(Cam::TIMEOUT, timeout[0], timeout[1]);
    }
    // An OHCI controller, or a high-speed-only product on a full-speed link, stops construction
    // before the board is asked anything more.
    if (usb().getHostControllerType() == kOhciHostController)
        throw KxUsbBaseCameraFX2("KusbCameraFX2::KusbCameraFX2 USB 1.0 (OHCI) hostcontrollers are not supported",
                                 getDeviceKey());
    if (!isFullSpeedProduct(product) && !isUsbHighSpeed())
        throw KxUsbBaseCameraFX2("KusbCameraFX2::KusbCameraFX2 this device only supports USB 2.0 Highspeed",
                                 getDeviceKey());

    // ---- kind and board revision
    const int fw = firmware();
    const uint32_t serial = getDeviceKey().getSerialNumber();
    m_cameraKind = m_model.kind;
    int answer = -1;
    // The board is asked only when the model row says so; otherwise boardRevision gets -1 as the
    // answer.
    if (m_model.asksBoard(serial, fw))
        answer = usb().vendorRequestIn(Cam::BOARD_REVISION, 0, 0, 1)[0];
    const int revision = m_model.boardRevision(serial, fw, answer);
    m_hardwareRevisionProperty.setValue(revision);
    // The property is set either way but published only for a known revision; 203, for example,
    // logs as "board rev 2.3".
    if (revision == KusbCameraFX2Model::kNoRevision) {
        kuLogI << "board rev NEW" << KuLogStream::endLine;
    } else {
        kuLogI << "board rev " << revision / 100 << "." << revision % 100 << KuLogStream::endLine;
        addProperty(&m_hardwareRevisionProperty);
    }

    // ---- hardware features and the capabilities they give
    m_freerunSimultaneous = m_model.freerunSimultaneous.holds(fw, revision);
    m_vsyncPackets = m_model.vsyncPackets.holds(fw, revision);
    m_externalTriggerHardware = m_model.externalTriggerHardware.holds(fw, revision);
    // External trigger needs both the hardware and the model's per-serial capability.
    m_externalTriggerSupported =
        m_externalTriggerHardware && KusbCameraFX2Model::capability(m_model.externalTriggerCapability, serial);
    m_softTriggerHardware = m_model.softTriggerHardware.holds(fw, revision);
    m_softTriggerSupported = m_softTriggerHardware;
    m_strobeHardware = m_model.strobeHardware.holds(fw, revision);
    m_strobeSupported = KusbCameraFX2Model::capability(m_model.strobeSupported, serial);
    m_vsyncTimeoutSupported = m_model.vsyncTimeout.holds(fw, revision);
    // Needs firmware 1162 or later and some trigger hardware; the trigger-timeout property then
    // ranges from 0 to 500000 with a default of 5000.
    m_firmwareTriggerTimeout = fw >= 1162 && (m_externalTriggerHardware || m_softTriggerHardware);
    if (m_firmwareTriggerTimeout)
        m_triggerTimeoutProperty.setData(-1.0f, 5000.0f, 0.0f, 500000.0f, 1.0f, true);
    m_variableSpeed = m_model.variableSpeed.holds(fw, revision);
    m_statusLedInBootEeprom = m_model.statusLedInBootEeprom.holds(fw, revision);
    m_synchronizedFreerunHardware = m_model.synchronizedFreerunHardware.holds(fw, revision);
    m_binningHardware = m_model.binningHardware;
    m_binningSupported = m_model.binningCapability;

    // ---- illumination
    bool askIllumination = m_model.illumination == KusbCameraFX2Model::ILLUM_ASK;
    // Below revision 101 illumination is assumed; from 101 on the board is asked, as for
    // ILLUM_ASK.
    if (m_model.illumination == KusbCameraFX2Model::ILLUM_ASSUMED_BELOW_101_ELSE_ASK) {
        if (revision < 101) {
            kuLogI << "assuming illumination is available" << KuLogStream::endLine;
            m_illuminationAvailable = true;
        } else {
            askIllumination = true;
        }
    }
    if (askIllumination) {
        // Two bytes are read; a nonzero first byte means illumination is there.
        m_illuminationAvailable = usb().vendorRequestIn(Cam::LIGHTING, 0, 0, 2)[0] != 0;
        kuLogI << (m_illuminationAvailable ? "illumination available" : "illumination not available")
               << KuLogStream::endLine;
    }
    // Published only with illumination; shutDown switches it off only in that case too.
    if (m_illuminationAvailable)
        addProperty(&getrLightingConfig(KhwCamConfigs::CURRENT).intensity);

    // ---- clock, sensor port, I2C wiring
    m_clockOutput = m_model.clockOutput;
    if (m_variableSpeed)
        setDeviceSpeed(48);
    // At 48 MHz, ticksPerMicrosecond gives 48 / 12 = 4.
    if (product == 0xC001)
        m_deviceSpeedMHz = 48;
    addSensorPorts(1, m_model.sensorClass, m_model.monochrome ? 1 : 0, 1);

    const KusbCameraFX2Model::tWiring& wiring = m_model.wiring(revision, fw);
    // Only logged; construction goes on.
    if (m_model.highWiringFirmware > 0 && revision >= 300 && fw < m_model.highWiringFirmware)
        kuLogE.printf("KusbCameraFX2::KusbCameraFX2 firmware does not support this board rev");
    // Without a bus count no bus select is set, and the memory and DAC buses stay kNoBus.
    if (wiring.busCount != 0) {
        m_device.setI2cBusSelect(wiring.busCount, Cam::I2C_BUS_SELECT);
        m_sensorSelect = 1;
        m_memoryBus = wiring.memoryBus;
        m_dacBus = wiring.dacBus;
    }

    // The DAC is sought only for an MT9V403 on port 0; readFeatureFile's result is not checked, so
    // a missing "feat" does not stop construction.
    attachMemory(m_memoryBus);
    buildPortConfigNames();
    if (isPort0Class(khw::CAM_SENSOR_CLASS_MT9V403))
        initDac(m_dacBus);
    cameraReset();
    readFeatureFile();

    // Reads m_externalSensor, so it must follow readFeatureFile: on 0x0B12, binning hardware then
    // also needs firmware 1184 or later.
    if (product == 0x0B12 && m_externalSensor)
        m_binningHardware = m_binningHardware && fw >= 1184;

    // ---- pixel-clock range
    KhwCamConfigObjects::PxClockConfig& limits = getrPxClockConfig(KhwCamConfigs::INITIAL);
    using R = Raw<float>;
    // The top is 43 MHz for an MT9V403, else the old maximum; the bottom is 10 MHz with an
    // external sensor, else 5 MHz. Value, default, step and writability are kept.
    const float highest = isPort0Class(khw::CAM_SENSOR_CLASS_MT9V403) ? 43.0f : R::max(limits.pixelClock);
    limits.pixelClock.setData(R::value(limits.pixelClock), R::defaultValue(limits.pixelClock),
                              m_externalSensor ? 10.0f : 5.0f, highest, R::step(limits.pixelClock),
                              R::writable(limits.pixelClock));
    reinitPixelClockProperty(*this);

    // Locked before initClockGenerator programs the synthesiser on the DAC bus.
    if (product == 0xC001) {
        m_clockGenerator.setPllLocked(KhwCY22393::PLL2, true);
        m_clockGenerator.setOutputLocked(KhwCY22393::CLKB, true);
    }
    initClockGenerator(m_dacBus);
}

KusbCameraFX2::~KusbCameraFX2()
{
    try {
        // Released before any request goes to the device.
        m_triggerPolarityDac.reset();
        try {
            // A failure here only warns; shutdown still runs.
            m_device.getDeviceStatus(false);
        } catch (const KxIoError&) {
            kuLogW << "~KusbCameraFX2: clearing device status failed." << KuLogStream::endLine;
        }
        // A removed device gets no shutdown. Otherwise there are up to five tries: a KxIoError
        // restarts the whole sequence from its first step, and after five failures the camera is
        // left as it is.
        if (!usb().isDeviceRemoved()) {
            for (int run = 0; run < 5; ++run) {
                try {
                    shutDown();
                    break;
                } catch (const KxIoError&) {
                    // the whole sequence again
                }
            }
        }
    } catch (const std::exception& e) {
        kuLogE << "KusbCameraFX2::~KusbCameraFX2 ignored exception: " << e.what() << KuLogStream::endLine;
    }
}

void KusbCameraFX2::shutDown()
{
    // Each step waits; a failed wait only warns, and the next step still runs.
    const auto step = [](const KhwTransfer& transfer, const char* failure) {
        if (!transfer.wait())
            kuLogW << failure << KuLogStream::endLine;
    };
    if (m_firmwareTriggerTimeout)
        step(KhwTransfer::makeSingle(requestOut(Cam::TIMEOUT, 0, Cam::TIMEOUT_TRIGGER)),
             "~KusbCameraFX2: resetting trigger timeout failed");
    if (m_illuminationAvailable)
        step(setThrough(getrLightingConfig(KhwCamConfigs::CURRENT).intensity, 0.0f),
             "~KusbCameraFX2: switching off illumination failed");
    if (m_strobeIlluminationSupported)
        step(updateStrobeParams(false), "~KusbCameraFX2: switching off strobe illumination failed");
    if (m_clockGenerator.hasChannel())
        step(m_clockGenerator.clearConfiguration(), "~KusbCameraFX2: clearing clockgen config failed");
    // The value is 2 for firmware 1161 or later or for the scan-mouse board, else 0.
    const uint16_t reset = firmware() >= 1161 || getDeviceKey().getProductId() == 0xC001 ? 2 : 0;
    step(KhwTransfer::makeSingle(requestOut(Cam::RESET, reset, 0)), "~KusbCameraFX2: resetting device failed");
    // The device speed goes back to 12 MHz last, after the reset.
    if (m_variableSpeed)
        step(setDeviceSpeed(12), "~KusbCameraFX2: resetting device speed failed");
}

KhwSingleTransfer KusbCameraFX2::requestOut(uint8_t request, uint16_t value, uint16_t index,
                                            const KuDataBuffer<unsigned char>& data)
{
    return usb().vendorRequestOut(request, value, index, data);
}

float KusbCameraFX2::port0Float(uint32_t id, float missing) const
{
    const KuPropertyReference property = port0Property(id);
    return property.isValid() ? property.get<float>() : missing;
}

std::string KusbCameraFX2::getFeaturesText() const
{
    std::string text;
    // A present feature adds its name. An absent one adds its name in parentheses only when its
    // hardware is there, so soft-trigger hardware without support gives "(softTrg) ". Otherwise
    // nothing is added. Each token ends with a space.
    const auto token = [&text](bool present, bool parenthesised, const char* name) {
        if (present)
            text += std::string(name) + " ";
        else if (parenthesised)
            text += "(" + std::string(name) + ") ";
    };
    token(m_freerunSimultaneous, false, "cont");
    token(m_vsyncPackets, false, "vsPkts");
    token(m_illuminationAvailable, false, "lit");
    token(m_softTriggerSupported, m_softTriggerHardware, "softTrg");
    token(m_externalTriggerSupported, m_externalTriggerHardware, "extTrg");
    token(m_freeRunSequentialSupported, false, "awTrg");
    token(m_synchronizedFreeRunSupported, m_synchronizedFreerunHardware, "synFr");
    token(m_binningSupported, m_binningHardware, "bin");
    token(m_strobeSupported, m_strobeHardware, "str");
    token(m_strobeIlluminationSupported, m_strobeIlluminationHardware, "lx");
    token(m_vsyncTimeoutSupported, false, "vsTo");
    token(m_firmwareTriggerTimeout, false, "trgTo");
    token(m_variableSpeed, false, "vSpd");
    token(m_statusLedInBootEeprom, false, "sl");
    return text;
}
