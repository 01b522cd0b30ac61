// KusbFpgaCameraFX2: the design half of init (design choice, clocks, loading, the first register
// values, capabilities) and the design clock.
#include "usb/kusbfpgacamerafx2.h"

#include "foundation/log/kulogstream.h"
#include "foundation/log/kuscopedlog.h"
#include "foundation/core/kusystem.h"
#include "hardware/khwcamsensor.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/khwfpgadesigns.h"
#include "hardware/khwpropaccess.h"
#include "hardware/sensors/khwmt9m413.h"

#include <string_view>

using namespace khwprop;

namespace {

// The FPGA clock while the designs run and while they are loaded, MHz.
constexpr float kRunClockMHz = 23.0f;
constexpr float kConfigClockMHz = 19.0f;

// The design clock comes from the synthesiser's second PLL (the first clocks the FPGA).
constexpr uint32_t kDesignClockPll = KhwCY22393::PLL2;

// Replaces every "{key}" of the pattern.
std::string fillIn(std::string text, std::string_view key, const std::string& value)
{
    // The search resumes past the inserted value, so a value containing the key is not expanded
    // again; '{part}_{part}' with 'x' gives 'x_x'.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

// Scope of the blocked property-set notifications: released on every exit.
class SetChangedBlock
{
public:
    // The qualified call picks the tSetChangedSource base, so only set-changed notifications are
    // held back.
    explicit SetChangedBlock(KuPropertyInterface& provider) : m_provider(provider)
    {
        m_provider.KuPropertyInterface::tSetChangedSource::block();
    }
    // Runs on unwinding too, so a throw from init's design load still releases the block.
    ~SetChangedBlock() { m_provider.KuPropertyInterface::tSetChangedSource::unblock(); }
    SetChangedBlock(const SetChangedBlock&) = delete;
    SetChangedBlock& operator=(const SetChangedBlock&) = delete;

private:
    KuPropertyInterface& m_provider;
};

} // namespace

// Names: {part} the FPGA part, {id} the hardware id, {if} the sensor interface.
const std::vector<KusbFpgaCameraFX2::tDesignRow>& KusbFpgaCameraFX2::designTable()
{
    // Built once on first use; rows are tried in order and a requestedDesign of 0 matches any
    // design, so the WQZ blob-marker row must precede the WQZ catch-all. YDK's design clock of 0
    // is never programmed, since loadDesign skips the design clock for that kind.
    static const std::vector<tDesignRow> table = {
        {KIND_WQZ, DESIGN_BLOB_MARKER_TRACKING, 31.0f, kRunClockMHz, kConfigClockMHz, "bmt_wqz_1_{part}_0.bit",
         "2005/10/23", 0, 1016},
        {KIND_WQZ, 0, 31.0f, kRunClockMHz, kConfigClockMHz, "fmt_wqz_1_{part}_0.bit", "2005/06/22", 0, 82},
        {KIND_GQX, 0, 25.806452f, kRunClockMHz, kConfigClockMHz, "grb_gq1_{id}_{part}_uca2_1_{if}_1_3.bit", "", 16,
         0},
        {KIND_YDK, 0, 0.0f, kRunClockMHz, kRunClockMHz, "grb_gq2_{id}_{part}_uca2_1_{if}_1_3.bit", "", 16, 0},
        {KIND_QKV, 0, 75.0f, kRunClockMHz, kConfigClockMHz, "bmt_qkv_1_{part}_uca2_1_sc10_1_3.bit", "2009/01/30", 0,
         0},
    };
    return table;
}

bool KusbFpgaCameraFX2::isSupportedFpgaPart(const std::string& part)
{
    return part == kPartXc3s400 || part == kPartXc3s1000;
}

bool KusbFpgaCameraFX2::isPlainFileName(const std::string& name)
{
    // A name passes only if non-empty and free of slashes, backslashes, '..' anywhere and embedded
    // NUL bytes.
    return !name.empty() && name.find_first_of("/\\") == std::string::npos && name.find("..") == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Picks the first matching row, checks part and hardware id, sets interface, date and capability
// flags per kind, then fills in the file name; each failure throws KxUsbFpgaCameraFX2 with the
// device key.
KusbFpgaCameraFX2::tDesignChoice KusbFpgaCameraFX2::chooseDesign(const tDesignInputs& in, const KhwDeviceKey& key)
{
    tDesignChoice choice;
    for (const tDesignRow& row : designTable())
        if (row.kind == in.kind && (row.requestedDesign == 0 || row.requestedDesign == in.requestedDesign)) {
            choice.row = &row;
            break;
        }
    if (!choice.row)
        throw KxUsbFpgaCameraFX2("KusbFpgaCameraFX2::init no design for camera kind " + std::to_string(in.kind), key);
    // the part and the id become a file name: only known parts and small ids
    if (!isSupportedFpgaPart(in.fpgaPart))
        throw KxUsbFpgaCameraFX2("KusbFpgaCameraFX2::init unsupported FPGA part", key);
    if (in.hardwareId > kMaxHardwareId)
        throw KxUsbFpgaCameraFX2("KusbFpgaCameraFX2::init invalid hardware id " + std::to_string(in.hardwareId), key);

    // matchingBoard pairs hardware id 1 with kPartXc3s400 and id 2 with kPartXc3s1000; GQX keeps a
    // fixed date only on one-port matching boards, otherwise an empty one.
    const bool onePort = in.portCount == 1;
    const bool matchingBoard = (in.hardwareId == 1 && in.fpgaPart == kPartXc3s400) ||
                               (in.hardwareId == 2 && in.fpgaPart == kPartXc3s1000);
    choice.date = choice.row->date;
    switch (in.kind) {
    case KIND_GQX:
        if (in.sensorLink == SENSOR_LINK_VIDEO_INPUT) {
            choice.sensorInterface = "vip";
            choice.date = onePort && matchingBoard ? "2010/05/03" : "";
        } else {
            choice.sensorInterface = "scx";
            choice.date = onePort && matchingBoard ? "2010/04/13" : "";
        }
        // Both flags are true only when the part is not kPartXc3s400 and there are not two ports:
        // one port on kPartXc3s1000 gives both, two ports neither.
        choice.supportsIndexed8 = choice.supportsDownsampling = !(in.fpgaPart == kPartXc3s400 || in.portCount == 2);
        break;
    case KIND_YDK:
        // Only product 0xFC00 with the XEP2 link uses the xep2 interface; every other YDK uses
        // scx.
        if (in.productId == 0xFC00 && in.sensorLink == SENSOR_LINK_XEP2) {
            choice.sensorInterface = "xep2";
            choice.date = "2010/06/09";
        } else {
            choice.sensorInterface = "scx";
            choice.date = onePort && in.hardwareId == 1 ? "2009/07/01" : "";
        }
        choice.supportsIndexed8 = true;
        break;
    case KIND_QKV:
        choice.supportsIndexed8 = true;
        break;
    default:
        break;
    }
    // Fill order is part, id, interface: GQX with part P, id 2 and scx gives
    // 'grb_gq1_2_P_uca2_1_scx_1_3.bit'.
    std::string name = fillIn(choice.row->namePattern, "{part}", in.fpgaPart);
    name = fillIn(name, "{id}", std::to_string(in.hardwareId));
    choice.fileName = fillIn(name, "{if}", choice.sensorInterface);
    if (!isPlainFileName(choice.fileName))
        throw KxUsbFpgaCameraFX2("KusbFpgaCameraFX2::init invalid design file name", key);
    return choice;
}

KhwTransfer KusbFpgaCameraFX2::setDesignClockMHz(float megahertz)
{
    // Exact comparison with the current output frequency in MHz; an equal value issues no
    // transfer, and so do kinds other than WQZ, GQX and QKV.
    if (double(megahertz) == m_designClock.getOutputFrequency() / 1e6)
        return KhwTransfer();
    const bool wqz = m_cameraKind == KIND_WQZ;
    if (!wqz && m_cameraKind != KIND_GQX && m_cameraKind != KIND_QKV)
        return KhwTransfer();
    const KhwCY22393::ClockSetting setting = m_clockGenerator.findClockSetting(double(megahertz) * 1e6);
    if (setting.divider == m_designClock.divider && setting.vcoFrequency == m_designClock.vcoFrequency)
        return KhwTransfer();
    // the RAM clock runs at twice the design clock: half its divider
    if (wqz && setting.divider < 2)
        throw KxUsbFpgaCameraFX2(
            "KusbFpgaCameraFX2::setDesignClockMHz cannot generate RAM clock (CLKD.OutputDivisor<2)", getDeviceKey());
    // m_designClock takes the new setting before any write is issued; the caller must run the
    // returned transfer, which loadDesign does with checkPending.
    m_designClock = setting;
    KhwTransfer result;
    // For WQZ, CLKC is off while the PLL is reprogrammed and is enabled only after its source and
    // half divider are set: divider 6 gives CLKC divider 3, twice the CLKD frequency.
    if (wqz)
        result += m_clockGenerator.setOutputEnable(KhwCY22393::CLKC, false);
    result += m_clockGenerator.setOutputClock(setting, kDesignClockPll, KhwCY22393::CLKD);
    if (wqz) {
        result += m_clockGenerator.setOutputSource(kDesignClockPll, KhwCY22393::CLKC, 0);
        result += m_clockGenerator.setOutputDivider(KhwCY22393::CLKC, uint8_t(setting.divider / 2));
        result += m_clockGenerator.setOutputEnable(KhwCY22393::CLKC, true);
    }
    result += m_clockGenerator.setOutputEnable(KhwCY22393::CLKD, true);
    return result;
}

KhwTransfer KusbFpgaCameraFX2::init(uint32_t requestedDesign)
{
    KuScopedLog scoped(kuLogI, "KusbFpgaCameraFX2::init");
    // Set-changed notifications stay blocked for all of init and are released on any exit, the
    // rethrow included.
    SetChangedBlock block(*this);
    KhwTransfer result;

    m_designRunning = false;
    m_fpga.resetFpga();
    m_supportsIndexed8 = 0;
    m_supportsDownsampling = 0;
    uint8_t interfaceCode = 0;
    uint16_t widthCode = 0;
    // releaseSensors detaches the old sensors and derives the interface and width codes that
    // loadDesign writes into GQX and YDK registers.
    releaseSensors(interfaceCode, widthCode);
    m_portFound.clear();
    m_firstFoundPort = -1;
    m_footerBytes = 0;
    m_footerBytesPerBlock = 0;

    // DESIGN_UNPROGRAMMED skips loading and leaves the FPGA reset, yet sensors are still searched
    // and the property is set.
    if (requestedDesign != DESIGN_UNPROGRAMMED) {
        try {
            loadDesign(requestedDesign, interfaceCode, widthCode);
            m_designRunning = true;
            settleCapabilities();
        } catch (...) {
            // the FPGA is reset: nothing runs, and nothing may be written to its registers
            m_designRunning = false;
            m_xepI2cHost.reset();
            m_design.reset();
            m_footerBytes = 0;
            m_footerBytesPerBlock = 0;
            m_supportsIndexed8 = 0;
            m_supportsDownsampling = 0;
            m_fpgaDesignProperty.setValue(DESIGN_UNPROGRAMMED);
            // Every design-dependent member and the design property are reset before rethrowing,
            // so no sensor search follows a failed load.
            throw;
        }
    }
    kuLogI << "features: " << featuresText() << KuLogStream::endLine;
    // a reset FPGA answers no register read
    if (requestedDesign != DESIGN_UNPROGRAMMED && m_design)
        cameraReset();

    // Sensors are found, started and published in that order; the design property is set only
    // afterwards.
    findSensors(result);
    result += startFoundSensors();
    publishFoundProperties();

    m_fpgaDesignProperty.setValue(requestedDesign);
    result.checkPending();
    return result;
}

// Detaches each present sensor and sets the codes from every port's sensor class; a later port
// overrides an earlier one, and unlisted classes leave the codes as they were.
void KusbFpgaCameraFX2::releaseSensors(uint8_t& interfaceCode, uint16_t& widthCode)
{
    for (size_t i = 0; i < m_ports.size(); ++i) {
        const tSensorPort& port = m_ports[i];
        if (port.sensor) {
            // The config object goes back to the serializer under its port's config name; at()
            // throws when m_portConfigNames is shorter than m_ports.
            m_configManager.getSerializer().add(&port.sensor->getrConfigObject(), m_portConfigNames.at(i));
            port.sensor->KhwCamSensorInterface::tTimingChangedSource::unregisterSink(this);
            port.sensor->KhwCamSensorInterface::tFormatChangedSource::unregisterSink(this);
            // MT9M413 sensors drop their link to the FPGA design; other I2C sensors lose their
            // channel.
            if (port.sensorClass == khw::CAM_SENSOR_CLASS_MT9M413) {
                if (auto* mt = dynamic_cast<KhwMT9M413*>(port.sensor.get()))
                    mt->setFpgaDesign(nullptr);
            } else if (auto* chip = dynamic_cast<KhwBaseI2cDevice*>(port.sensor.get())) {
                chip->setChannel(KhwIoChannelPtr());
            }
        }
        switch (port.sensorClass) {
        case khw::CAM_SENSOR_CLASS_HV71X1:
            interfaceCode = 1;
            widthCode = 2;
            break;
        case khw::CAM_SENSOR_CLASS_SAA7111A:
            interfaceCode = 3;
            widthCode = 6;
            break;
        case khw::CAM_SENSOR_CLASS_MT9V403:
            interfaceCode = 1;
            widthCode = 4;
            break;
        case khw::CAM_SENSOR_CLASS_MT9X001:
        case khw::CAM_SENSOR_CLASS_MT9V022:
            interfaceCode = 2;
            widthCode = 4;
            break;
        default:
            break;
        }
        // The external-sensor flags are ORed in on each pass: width code 4 on a product other than
        // 0xFC00 becomes 0x1804.
        if (m_externalSensor) {
            widthCode |= 0x800;
            if (getDeviceKey().getProductId() != 0xFC00)
                widthCode |= 0x1000;
        }
    }
}

void KusbFpgaCameraFX2::loadDesign(uint32_t requestedDesign, uint8_t interfaceCode, uint16_t widthCode)
{
    tDesignInputs inputs;
    inputs.kind = m_cameraKind;
    inputs.requestedDesign = requestedDesign;
    inputs.fpgaPart = m_fpgaPart;
    inputs.hardwareId = m_hardwareId;
    inputs.sensorLink = m_sensorLink;
    inputs.portCount = uint32_t(m_ports.size());
    inputs.productId = getDeviceKey().getProductId();
    const tDesignChoice choice = chooseDesign(inputs, getDeviceKey());
    const tDesignRow& row = *choice.row;
    KhwBaseMemory& registers = m_fpga.getControlRegsInterface();
    // The clock transfer is checked at once rather than returned, so the design clock is set
    // before configureFpga.
    const auto programDesignClock = [&] { setDesignClockMHz(row.designClockMHz).checkPending(); };
    // The XEP2 I2C host is built on *m_design in settleCapabilities, so it is dropped before the
    // design it refers to is replaced.
    const auto useDesign = [&](std::unique_ptr<KhwBaseGrabbingFpgaDesign> design) {
        m_xepI2cHost.reset();
        m_design = std::move(design);
    };
    const auto useFooters = [&] {
        m_footerBytes = row.footerBytes;
        m_footerBytesPerBlock = row.footerBytesPerBlock;
    };

    // WQZ sets footers and register size only after configuring; YDK programs no design clock; QKV
    // creates its design before setting the config clocks.
    switch (m_cameraKind) {
    case KIND_WQZ:
        m_fpga.setConfigClocks(row.runClockMHz, row.configClockMHz);
        if (requestedDesign == DESIGN_BLOB_MARKER_TRACKING)
            useDesign(std::make_unique<KhwWqzBmtFpgaDesign>(registers));
        else
            useDesign(std::make_unique<KhwWqzFmtFpgaDesign>(registers));
        programDesignClock();
        break;
    case KIND_GQX:
        m_fpga.setConfigClocks(row.runClockMHz, row.configClockMHz);
        programDesignClock();
        useDesign(std::make_unique<KhwGqxFpgaDesign>(registers));
        m_fpga.setControlRegsSize(m_design->getControlRegsSize());
        useFooters();
        break;
    case KIND_YDK:
        m_fpga.setConfigClocks(row.runClockMHz, row.configClockMHz);
        useFooters();
        useDesign(std::make_unique<KhwYdkFpgaDesign>(registers, m_ports));
        m_fpga.setControlRegsSize(m_design->getControlRegsSize());
        break;
    default: // KIND_QKV
        useDesign(std::make_unique<KhwQkvFpgaDesign>(registers));
        m_fpga.setConfigClocks(row.runClockMHz, row.configClockMHz);
        programDesignClock();
        m_fpga.setControlRegsSize(m_design->getControlRegsSize());
        break;
    }
    // Non-WQZ kinds set output mode 0 on CLKA, CLKB and CLKD before configuring, then pause with
    // kuSleep(3), QKV excepted.
    if (m_cameraKind != KIND_WQZ) {
        KhwTransfer select = m_clockGenerator.setOutputMode(KhwCY22393::CLKA, 0);
        select += m_clockGenerator.setOutputMode(KhwCY22393::CLKB, 0);
        select += m_clockGenerator.setOutputMode(KhwCY22393::CLKD, 0);
        select.checkPending();
        if (m_cameraKind != KIND_QKV)
            kuSleep(3);
    }

    // The date passed is the choice's, empty for GQX and YDK boards outside the matching cases.
    m_fpga.configureFpga(choice.fileName, m_bitFileDir1, m_bitFileDir2, m_fpgaPart, choice.date, std::string());

    switch (m_cameraKind) {
    case KIND_WQZ:
        useFooters();
        m_fpga.setControlRegsSize(m_design->getControlRegsSize());
        // Bit 0 of control register 7 is set for non-blob WQZ designs on hardware revision 102 or
        // later.
        if (requestedDesign != DESIGN_BLOB_MARKER_TRACKING && getHardwareRevision() >= 102)
            m_design->controlRegisters()[7] |= 1;
        break;
    case KIND_GQX:
    case KIND_YDK:
        // The locator word's high byte becomes the interface code and its low byte stays: code 2
        // on 0x1234 gives 0x0234.
        if (uint16_t* interface = m_design->locatorH())
            *interface = uint16_t((*interface & 0x00FF) | uint16_t(interfaceCode) << 8);
        for (uint32_t i = 0; i < m_ports.size(); ++i)
            if (uint16_t* block = m_design->mappedPortControl(i)) {
                block[0] = uint16_t(widthCode | 0x8000);
                block[4] = 0x404;
                block[5] = 4;
            }
        break;
    default:
        break;
    }
    // Set last, so a throw anywhere above leaves both at the 0 that init set.
    m_supportsIndexed8 = choice.supportsIndexed8 ? 1 : 0;
    m_supportsDownsampling = choice.supportsDownsampling ? 1 : 0;
}

// Sets trigger and strobe flags by kind and connects QKV's DACs; WQZ changes nothing here, and the
// GQX and YDK overrides follow the kind defaults in order.
void KusbFpgaCameraFX2::settleCapabilities()
{
    const bool gq = m_cameraKind == KIND_GQX || m_cameraKind == KIND_YDK;
    if (gq || m_cameraKind == KIND_QKV) {
        m_externalTriggerSupported = true;
        m_strobeSupported = true;
        m_freeRunSequentialSupported = true;
        m_softTriggerSupported = true;
        m_strobeIlluminationSupported = false;
    }
    if (gq) {
        // Product 0xFC00 has no free run but an internal trigger, and with the XEP2 link gets an
        // I2C host on the design.
        if (getDeviceKey().getProductId() == 0xFC00) {
            m_freeRunSupported = false;
            m_freeRunSequentialSupported = false;
            m_internalTriggerSupported = true;
            if (m_sensorLink == SENSOR_LINK_XEP2)
                m_xepI2cHost = std::make_unique<KhwXep2I2cHost>(m_device, m_sensorSelect, *m_design);
        }
        readFeatureFile();
        if (m_device.getUsbInterface().getQueueMode() == 0)
            m_softTriggerSupported = false;
        if (isPort0Class(khw::CAM_SENSOR_CLASS_SAA7111A)) {
            m_softTriggerSupported = false;
            m_externalTriggerSupported = false;
            m_strobeSupported = false;
            m_strobeIlluminationSupported = false;
            m_freeRunSequentialSupported = false;
        }
        // Checked last, after the feature file and the SAA7111A case may have cleared strobe
        // support.
        if (!m_strobeSupported)
            m_strobeIlluminationSupported = false;
    }
    if (m_cameraKind == KIND_QKV) {
        const uint16_t bus = m_sensorSelect;
        std::array<std::unique_ptr<KhwDac6573>, 2> dacs;
        for (uint8_t n = 0; n < 2; ++n) {
            dacs[n] = std::make_unique<KhwDac6573>(3.3f, n);
            if (!m_device.isI2cDevicePresent(*dacs[n], bus))
                throw KxUsbFpgaCameraFX2("Cannot find DAC#" + std::to_string(n), getDeviceKey());
            m_device.connectI2cDevice(*dacs[n], bus, 0);
        }
        // Members take the DACs only after both are found and connected; on a throw the locals are
        // freed.
        m_dac0 = std::move(dacs[0]);
        m_dac1 = std::move(dacs[1]);
    }
}

// Each present token is followed by a space, so the text ends in one; 'vsPkts' is always there, so
// with every flag false on another product it is 'vsPkts '.
std::string KusbFpgaCameraFX2::featuresText() const
{
    std::string text;
    const auto token = [&text](bool present, const char* name) {
        if (present)
            text += std::string(name) + " ";
    };
    const bool gq = m_cameraKind == KIND_GQX || m_cameraKind == KIND_YDK;
    token(m_freerunSimultaneous, "cont");
    token(true, "vsPkts");
    token(getDeviceKey().getProductId() == 0x00F2, "lit");
    token(m_softTriggerSupported, "softTrg");
    token(m_externalTriggerSupported, "extTrg");
    token(m_freeRunSequentialSupported, "awTrg");
    token(m_strobeSupported, "str");
    token(m_strobeIlluminationSupported, "lx");
    token(gq, "vsTo");
    token(m_externalTriggerSupported || m_softTriggerSupported, "trgTo");
    token(m_variableSpeed, "vSpd");
    token(m_statusLedInBootEeprom, "sl");
    return text;
}
