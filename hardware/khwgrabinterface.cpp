/*
 * Gives a camera interface its defaults for the grabber: one pipeline, plain free-running only, no
 * soft trigger and no wait set. It also keeps the sensor-port bookkeeping shared by cameras. Ports
 * are stored in m_ports in order of addition, the vector position being the sensor index, and
 * m_portIndexById maps each port id to that index. addSensorPorts creates each port's driver
 * through the sensor factory after checking that drivers are registered, and the two callback
 * lists are gathered through the callback source bases.
 */
#include "hardware/khwgrabinterface.h"

#include "foundation/core/kxbase.h"
#include "hardware/khwcamsensorfactory.h"

#include <iterator>

KhwGrabRestartLockData::~KhwGrabRestartLockData() = default;

KhwGrabInterface::KhwGrabInterface() = default;

KhwGrabInterface::~KhwGrabInterface() = default;

uint32_t KhwGrabInterface::getPipelineOfPort(const uint32_t& /*portId*/)
{
    return 0;
}

KhwTransfer KhwGrabInterface::setTriggerMode(bool externalTrigger, bool softTrigger, bool freeRunSequential,
                                             bool synchronizedFreeRun, bool internalTrigger)
{
    // Any requested mode throws here, whatever the supported flags say, unless a camera overrides
    // this method.
    if (externalTrigger || softTrigger || freeRunSequential || synchronizedFreeRun || internalTrigger)
        throw KxBase("KhwGrabInterface::setTriggerMode trigger modes not supported");
    return KhwTransfer();
}

KhwTransfer KhwGrabInterface::softTrigger()
{
    return KhwTransfer();
}

bool KhwGrabInterface::needsStopForRestart(uint32_t /*stallReason*/)
{
    return true;
}

bool KhwGrabInterface::collectWaitSet(KhwWaitSet& /*set*/)
{
    return false;
}

uint32_t KhwGrabInterface::getSensorClass(uint32_t sensorIndex) const
{
    // The range is checked against the stored ports, not m_sensorCount.
    if (sensorIndex >= m_ports.size())
        throw KxBase("KhwGrabInterface::getSensorClass sensor index out of range");
    return m_ports[sensorIndex].sensorClass;
}

const std::shared_ptr<KhwCamSensorInterface>& KhwGrabInterface::getSensor(uint32_t sensorIndex) const
{
    if (sensorIndex >= m_ports.size())
        throw KxBase("KhwGrabInterface::getSensor sensor index out of range");
    return m_ports[sensorIndex].sensor;
}

uint32_t KhwGrabInterface::getPipelineIndex(uint32_t sensorIndex)
{
    // The port must exist as well: a fresh interface counts one sensor before any port is added.
    if (sensorIndex >= m_sensorCount || sensorIndex >= m_ports.size())
        throw KxBase("KgrbBase::getPipelineIndex: sensor index out of range");
    return getPipelineOfPort(m_ports[sensorIndex].portId);
}

int32_t KhwGrabInterface::getSensorIndexOfPortId(uint32_t portId) const
{
    const auto entry = m_portIndexById.find(portId);
    // A port id that was never added gives -1; with ports 1 and 2 added, id 2 gives 1.
    return entry == m_portIndexById.end() ? -1 : static_cast<int32_t>(entry->second);
}

std::string KhwGrabInterface::stallReasonToString(uint32_t reason)
{
    static const char* const names[] = {
        "none",
        "generic stall",
        "transfer sync lost",
        "fifo overflow",
        "vsync timeout",
        "fieldsync lost",
        "trigger timeout",
        "fpga parameters changed",
        "invalid image",
        "deserializer(s) failed to lock",
        "remote permanent stall",
        "device not ready",
    };
    // The table has 12 names, so reason 11 is "device not ready" and 12 or more is "unknown".
    return reason < std::size(names) ? names[reason] : "unknown";
}

void KhwGrabInterface::addSensorPort(uint32_t sensorTypeId, uint8_t portFlag, uint32_t portId,
                                     std::shared_ptr<KhwCamSensorInterface> sensor)
{
    const auto index = static_cast<uint32_t>(m_ports.size());
    // A repeated port id is mapped to the newest index; the earlier port stays in m_ports but is
    // no longer found by id.
    m_portIndexById[portId] = index;
    tSensorPort port;
    port.portFlag = portFlag;
    // Clears the low 8 bits of the type; type 0x1234 gives class 0x1200.
    port.sensorClass = sensorTypeId & ~0xFFu;
    port.sensor = std::move(sensor);
    port.portId = portId;
    m_ports.push_back(std::move(port));
}

void KhwGrabInterface::addSensorPorts(uint32_t count, uint32_t sensorTypeId, uint8_t portFlag,
                                      uint32_t firstPortId)
{
    const uint32_t sensorClass = sensorTypeId & ~0xFFu;
    // The check runs only for a nonzero count, so adding no ports needs no registered drivers.
    if (count != 0 && !khwSensorDriversRegistered())
        throw KxBase("KhwGrabInterface::addSensorPorts no sensor driver is registered: the program must call "
                     "khwRegisterSensorDrivers() before it opens a camera");
    for (uint32_t i = 0; i < count; ++i) {
        // The index is taken before addSensorPort appends the port, so the driver gets the index
        // the port will have; with two ports present, the first new driver gets 2.
        const auto index = static_cast<uint32_t>(m_ports.size());
        addSensorPort(sensorTypeId, portFlag, firstPortId + i, khwCreateCamSensor(sensorClass, index, sensorTypeId));
    }
}

std::list<KhwGrabInterface::tRestartLock> KhwGrabInterface::callRestartCallbacks()
{
    // The call is qualified through its base because both callback source bases have call().
    return tRestartSource::call();
}

std::list<KhwTransfer> KhwGrabInterface::callUpdateFormatCallbacks()
{
    return tUpdateFormatSource::call();
}
