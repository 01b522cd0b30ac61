// KusbFpgaCameraFX2: the sensors of the multi-sensor board ("/client1.ini") and the sensor half of
// init: finding, binding and setting up the sensor of every port, and the properties that depend
// on what was found.
#include "usb/kusbfpgacamerafx2.h"

#include "foundation/files/kufileutils.h"
#include "foundation/log/kulogstream.h"
#include "foundation/properties/kupropertyreference.h"
#include "hardware/khwcamsensor.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/khwpropaccess.h"
#include "hardware/sensors/khwhv71x1.h"
#include "hardware/sensors/khwmt9m413.h"
#include "hardware/sensors/khwmt9v022.h"
#include "hardware/sensors/khwmt9v403.h"
#include "hardware/sensors/khwmt9x001.h"
#include "hardware/sensors/khwsaa7111a.h"

using namespace khwprop;

namespace {

// The sensor types "/client1.ini" may name.
struct tIniSensorType
{
    const char* name;
    uint32_t type;
};
constexpr tIniSensorType kIniSensorTypes[] = {
    {"MT9V022", khw::CAM_SENSOR_MT9V022},
    {"MT9V024", khw::CAM_SENSOR_MT9V024},
};

// The voltages of the MT9M413 and the channels of the two DACs that make them.
struct tVoltageChannel
{
    uint32_t property;
    bool secondDac;
    uint32_t channel;
};
constexpr tVoltageChannel kMt9m413Voltages[] = {
    {PROPID_CAM_VREF2_VOLTAGE_F, false, 0},       {PROPID_CAM_VLN2_VOLTAGE_F, false, 1},
    {PROPID_CAM_VLP_VOLTAGE_F, false, 2},         {PROPID_CAM_VRST_PIX_VOLTAGE_F, false, 3},
    {PROPID_CAM_VREF1_VOLTAGE_F, true, 0},        {PROPID_CAM_VREF4_VOLTAGE_F, true, 1},
    {PROPID_CAM_VLN1_VOLTAGE_F, true, 2},         {PROPID_CAM_DARK_OFFSET_VOLTAGE_F, true, 3},
};

// The first value of the video input's signal source and of its video standard.
constexpr uint32_t kFirstSignalSource = 0x10090000;
constexpr uint32_t kFirstVideoStandard = 0x10440000;

} // namespace

// Needs client1.ini in the memory path and throws before adding any port if it is missing. Each
// sensor in the file becomes one port through addSensorPorts. The sensor count is then taken from
// m_ports, so any ports that were already there are counted too.
void KusbFpgaCameraFX2::readSensorIniFile()
{
    const std::string path = getMemoryPath() + "/client1.ini";
    if (!kuFileExists(path))
        throw KxUsbFpgaCameraFX2("KusbFpgaCameraFX2::readSensorIniFile client1.ini not found", getDeviceKey());
    kuLogI << "Found client1.ini in EEPROM:" << KuLogStream::endLine;
    // Kept in m_client1Ini so the reader lives beyond this call; it is opened read-only.
    m_client1Ini = std::make_shared<KuIniReader>(path, true, KuIniReader::MODE_READ_ONLY, false);
    const std::vector<tIniSensor> sensors = parseSensorIni(*m_client1Ini, getDeviceKey());
    m_sensorLink = SENSOR_LINK_XEP2;
    for (const tIniSensor& sensor : sensors) {
        // The monochrome flag is passed as 1 or 0.
        addSensorPorts(1, sensor.type, sensor.monochrome ? 1 : 0, sensor.portId);
        // ports 1 and 2 feed the first pipeline, 3 and 4 the second
        if (sensor.portId > 2)
            m_pipelineCount = 2;
    }
    m_sensorCount = uint32_t(m_ports.size());
}

// Accepts only the ZelXEP2 board, then reads sections SENSOR0 to SENSOR(count-1). Any bad entry
// throws, so either every sensor is returned or none. Example: num_sensors=2 reads SENSOR0 and
// SENSOR1 and returns two entries in that order.
std::vector<KusbFpgaCameraFX2::tIniSensor> KusbFpgaCameraFX2::parseSensorIni(KuIniReader& ini, const KhwDeviceKey& key)
{
    std::string board;
    ini.readValue("BOARD", "name", board);
    if (board != "ZelXEP2")
        throw KxUsbFpgaCameraFX2("KusbFpgaCameraFX2::readSensorIniFile: Unsupported device connect!", key);
    int count = 0;
    ini.readValue("BOARD", "num_sensors", count);
    // The count must lie in 1..kMaxSensors; zero, a negative value or more than kMaxSensors
    // throws.
    if (count < 1 || uint32_t(count) > kMaxSensors)
        throw KxUsbFpgaCameraFX2(
            "KusbFpgaCameraFX2::readSensorIniFile client1.ini: invalid num_sensors " + std::to_string(count), key);

    std::vector<tIniSensor> sensors;
    for (int i = 0; i < count; ++i) {
        const std::string section = "SENSOR" + std::to_string(i);
        std::string typeName;
        bool monochrome = false;
        // Preset to the section's 1-based position before the ini read, so SENSOR0 starts at 1.
        int portId = i + 1;
        ini.readValue(section, "type", typeName);
        ini.readValue(section, "monochrome", monochrome);
        // sensor_port takes precedence; sensor_id is read only when the section has no sensor_port
        // entry.
        ini.readValue(section, ini.hasEntry(section, "sensor_port") ? "sensor_port" : "sensor_id", portId);
        tIniSensor sensor;
        // There is no break, so the last matching table entry wins. The comparison is exact and
        // case-sensitive, and an unknown name leaves the type at 0, which the next check rejects.
        for (const tIniSensorType& known : kIniSensorTypes)
            if (typeName == known.name)
                sensor.type = known.type;
        if (sensor.type == 0)
            throw KxUsbFpgaCameraFX2(
                "KusbFpgaCameraFX2::readSensorIniFile client1.ini: Invalid sensor class type for ZelYDK!", key);
        // Port ids follow the same 1..kMaxSensors range as the count.
        if (portId < 1 || uint32_t(portId) > kMaxSensors)
            throw KxUsbFpgaCameraFX2("KusbFpgaCameraFX2::readSensorIniFile client1.ini: invalid sensor port " +
                                         std::to_string(portId) + " in " + section,
                                     key);
        sensor.monochrome = monochrome;
        sensor.portId = uint32_t(portId);
        sensors.push_back(sensor);
    }
    return sensors;
}

// On product 0xFC00 the sensors hang on the design's I2C host, which is handed out only while the
// design runs. Without it answers() in findSensors fails, and every probed sensor of that product
// counts as not found. Other products use the FX2 device itself as host.
KhwBaseI2cHost* KusbFpgaCameraFX2::sensorHost()
{
    if (getDeviceKey().getProductId() == 0xFC00)
        return m_designRunning ? m_xepI2cHost.get() : nullptr;
    return &m_device;
}

// Walks the ports in order. Each is probed over I2C (MT9M413 is not probed), initialised at the
// current pixel clock, and its config object is registered under the port's config name. A port
// that does not answer is logged and recorded in m_portFound, and the loop goes on. Only after the
// loop does any miss throw, while a wrong sensor type throws at once. Found ports then get their
// ROI rewritten and the pixel clock set. Finally the ports that have a sensor object connect this
// camera to their timing and format notifications.
void KusbFpgaCameraFX2::findSensors(KhwTransfer& result)
{
    KhwBaseI2cHost* host = sensorHost();
    // Rebuilt on every call: bit (bus-1) is set for each MT9V022 found on a bus from 1 to 16.
    m_lockedDeserializerMask = 0;
    const float pixelClock = raw(getrPxClockConfig(KhwCamConfigs::CURRENT).pixelClock);
    const bool xep = getDeviceKey().getProductId() == 0xFC00;
    bool complete = true;

    for (uint32_t i = 0; i < m_ports.size(); ++i) {
        const tSensorPort& port = m_ports[i];
        kuLogI.printf("port #%d:", int(port.portId));
        // 0xFC00 addresses a sensor by its port id. Other products use m_sensorSelect plus the
        // port index; for example, m_sensorSelect 2 gives buses 2, 3, ... for ports 0, 1, ...
        const uint32_t bus = xep ? port.portId : m_sensorSelect + i;
        const bool monochrome = port.portFlag != 0;
        KhwCamSensorInterface* sensor = port.sensor.get();
        // nullptr when the port has no sensor or its sensor is not an I2C device, and answers()
        // then reports the port as absent.
        auto* chip = dynamic_cast<KhwBaseI2cDevice*>(sensor);
        // Connects the chip on its bus only when it is present. A missing host, a missing chip or
        // no reply all count as absent.
        const auto answers = [&] {
            if (!host || !chip || !host->isI2cDevicePresent(*chip, bus))
                return false;
            host->connectI2cDevice(*chip, bus, 0);
            return true;
        };
        bool found = false;
        switch (port.sensorClass) {
        case khw::CAM_SENSOR_CLASS_MT9X001:
            if ((found = answers())) {
                auto& mt = dynamic_cast<KhwMT9x001&>(*sensor);
                mt.init(pixelClock);
                const uint32_t type = mt.getSensorType();
                // Rejects an MT9T001 on a port declared monochrome and an MT9M001 on a port
                // declared colour.
                if ((type == khw::CAM_SENSOR_MT9T001 && monochrome) || (type == khw::CAM_SENSOR_MT9M001 && !monochrome))
                    throw KxUsbBaseCameraFX2("KusbCameraFX2::KusbFpgaCameraFX2 wrong sensor type", getDeviceKey());
            }
            break;
        case khw::CAM_SENSOR_CLASS_HV71X1:
            if ((found = answers()))
                dynamic_cast<KhwHV71x1&>(*sensor).init(pixelClock, 0, monochrome, 1);
            break;
        case khw::CAM_SENSOR_CLASS_SAA7111A:
            if ((found = answers())) {
                // After init, the output format property is reset to its default, and that
                // transfer is checked here rather than added to result.
                dynamic_cast<KhwSAA7111A&>(*sensor).init(1, kFirstSignalSource, kFirstVideoStandard);
                KhwTransfer format;
                format.appendVariant(
                    sensor->getPropertyReference(uint32_t(PROPID_CAM_SAA7111A_OUTPUT_FORMAT_E)).resetToDefault());
                format.checkPending();
            }
            break;
        case khw::CAM_SENSOR_CLASS_MT9V403: {
            if ((found = answers())) {
                KhwMT9V403::tDacPorts dacs;
                dacs[PROPID_CAM_ANTI_BLOOMING_VOLTAGE_F] = {m_vrstLowDac.get(), 0};
                dynamic_cast<KhwMT9V403&>(*sensor).init(pixelClock, dacs, monochrome);
            }
            // This runs even when the sensor did not answer: every MT9V403 port describes the auto
            // pixel clock property in all three config copies and exposes the current one.
            for (uint32_t copy : {KhwCamConfigs::CURRENT, KhwCamConfigs::DEFAULTS, KhwCamConfigs::INITIAL})
                getrPxClockConfig(copy).autoPixelClock.setDataWithDescription("Automatic Pixel Clock Adaption Enable",
                                                                              false, true, false, true, true, true);
            addProperty(&getrPxClockConfig(KhwCamConfigs::CURRENT).autoPixelClock);
            break;
        }
        case khw::CAM_SENSOR_CLASS_MT9M413: {
            // driven through the design, not over I2C: nothing to ask
            found = true;
            auto& mt = dynamic_cast<KhwMT9M413&>(*sensor);
            KhwMT9M413::tDacChannels dacs;
            for (const tVoltageChannel& voltage : kMt9m413Voltages)
                dacs[voltage.property] = {voltage.secondDac ? m_dac1.get() : m_dac0.get(), voltage.channel};
            // The design is handed to the sensor before init, which receives the DAC map built
            // above (false picks m_dac0, true picks m_dac1).
            mt.setFpgaDesign(m_design.get());
            mt.init(pixelClock, dacs, monochrome);
            break;
        }
        case khw::CAM_SENSOR_CLASS_MT9V022:
            if ((found = answers())) {
                auto& mt = dynamic_cast<KhwMT9V022&>(*sensor);
                mt.init(pixelClock, monochrome);
                // With an external sensor, the LVDS output transfer goes into result for the
                // caller.
                if (m_externalSensor)
                    result += mt.setLvdsOutput(true, true);
                // Buses outside 1..16 are not recorded, which keeps the shift inside the 16-bit
                // mask; for example, bus 3 sets 0x0004.
                if (bus >= 1 && bus <= 16)
                    m_lockedDeserializerMask = uint16_t(m_lockedDeserializerMask | 1u << (bus - 1));
            }
            break;
        default:
            break;
        }
        // Only found ports are registered, each under m_portConfigNames at the same index; at()
        // throws if that list is shorter than the ports.
        if (found && sensor)
            m_configManager.getSerializer().addWithValue(&sensor->getrConfigObject(), m_portConfigNames.at(i), 0);
        m_portFound.push_back(found);
        if (!found) {
            kuLogE.printf("Sensor / video input processor #%d not found.", int(i + 1));
            complete = false;
            continue;
        }
        // Set only while still negative, so the first found port in port order is kept.
        if (m_firstFoundPort < 0)
            m_firstFoundPort = int(i);
        rewriteRoi(*sensor);
        sensor->setPixelClock(pixelClock);
    }
    if (!complete)
        throw KxUsbFpgaCameraFX2("KusbFpgaCameraFX2::init sensor/vip(s) not found", getDeviceKey());
    kuLogI.printf("Detected %d sensor(s) / video input processor(s)", int(m_ports.size()));

    // Connects the ports that have a sensor object, whether found or not.
    for (uint32_t i = 0; i < m_portFound.size(); ++i)
        if (const std::shared_ptr<KhwCamSensorInterface>& sensor = m_ports[i].sensor) {
            sensor->KhwCamSensorInterface::tTimingChangedSource::connect(this);
            sensor->KhwCamSensorInterface::tFormatChangedSource::connect(this);
        }
}

// Exposes the properties that depend on the found sensors. It reads m_firstFoundPort, which
// findSensors sets, and copies the master exposure and blank ranges from that port's sensor. After
// the lighting part it returns early unless the product is 0x00F2 or this camera is the
// multi-camera master, and it also returns early when no port was found.
void KusbFpgaCameraFX2::publishFoundProperties()
{
    exposeCamConfigProperties();
    // Either trigger source makes the timeout a firmware value. onPropertySet then rewrites the
    // trigger words instead of setting the USB transfer timeout.
    if (m_softTriggerSupported || m_externalTriggerSupported) {
        m_firmwareTriggerTimeout = true;
        m_triggerTimeoutProperty.setDataWithDescription("Trigger Timeout [ms] (0 means disabled)", -1.0f, 5000.0f,
                                                        0.0f, 1000000.0f, 1.0f, true);
    }
    const uint16_t product = getDeviceKey().getProductId();
    if (product == 0x00F2) {
        m_configManager.getSerializer().addWithValue(static_cast<tLightingObject*>(this), std::string(), 0);
        // Hardware revision 101 gets an intensity step of 1, all others 0.01, applied to all three
        // config copies alike.
        const float step = getHardwareRevision() == 101 ? 1.0f : 0.01f;
        for (uint32_t copy : {KhwCamConfigs::CURRENT, KhwCamConfigs::DEFAULTS, KhwCamConfigs::INITIAL})
            getrLightingConfig(copy).intensity.setStep(step);
        addProperty(&getrLightingConfig(KhwCamConfigs::CURRENT).intensity);
    }
    if ((product != 0x00F2 && !m_multiCameraMaster) || m_firstFoundPort < 0)
        return;
    KhwCamSensorInterface& sensor = *m_ports[uint32_t(m_firstFoundPort)].sensor;
    const KuPropertyReference exposure = sensor.getPropertyReference(uint32_t(PROPID_CAM_EXPOSURE_TIME_F));
    static const std::string exposureText = "(Master) Exposure Time [ms]";
    // 0x00F2 uses a default of 3.5, a minimum of 0 and a step of 0.1, with the sensor's maximum.
    // Other products copy the default, minimum, maximum and step of the sensor's exposure.
    if (product == 0x00F2)
        m_masterExposureProperty.setDataWithDescription(exposureText, -1.0f, 3.5f, 0.0f, exposure.getMax<float>(),
                                                        0.1f, true);
    else
        m_masterExposureProperty.setDataWithDescription(exposureText, -1.0f, exposure.getDefault<float>(),
                                                        exposure.getMin<float>(), exposure.getMax<float>(),
                                                        exposure.getStep<float>(), true);
    addProperty(&m_masterExposureProperty);
    // HBlank and VBlank are offered only to the multi-camera master.
    if (!m_multiCameraMaster)
        return;
    // a range of the one default value
    const auto single = [&](auto& property, uint32_t id, const std::string& text) {
        // For example, a sensor default of 94 makes the default, minimum and maximum all 94; only
        // the step comes from the sensor as well.
        const KuPropertyReference blank = sensor.getPropertyReference(id);
        const int value = blank.getDefault<int>();
        property.setDataWithDescription(text, -1, value, value, value, blank.getStep<int>(), true);
        addProperty(&property);
    };
    single(m_masterHBlankProperty, uint32_t(PROPID_CAM_HBLANK_DURATION_I), "(Master) HBlank Duration [pixels]");
    single(m_masterVBlankProperty, uint32_t(PROPID_CAM_VBLANK_DURATION_I), "(Master) VBlank Duration [lines]");
}
