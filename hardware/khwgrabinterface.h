#pragma once
// KhwGrabInterface: what a camera offers the grabber: its sensor ports with the sensor driver behind
// each, its image pipelines, trigger modes and the soft trigger, the read operations, stall
// classification and restart control, and two notifications (restart, format update). The grabber
// drives every camera through it alone.
//
// Grab stall reasons (u32): 0 none, 1 generic stall, 2 transfer sync lost, 3 fifo overflow,
// 4 vsync timeout, 5 fieldsync lost, 6 trigger timeout, 7 fpga parameters changed, 8 invalid image,
// 9 deserializer(s) failed to lock, 10 remote permanent stall, 11 device not ready.

#include "foundation/devices/khwdevicekey.h"
#include "foundation/transfers/khwtransfer.h"
#include "foundation/core/kucallback.h"
#include "foundation/memory/kudatabuffer.h"
#include "foundation/memory/kushareddata.h"
#include "foundation/transfers/kxioerror.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>

class KhwCamSensorInterface;
class KhwGrabInterface;
class KuBaseAllocator;

// A restart lock: the grabber answers a restart request with a lock of its own subclass, which
// stops grabbing while grabbing runs and starts it again when its last handle is released.
class KhwGrabRestartLockData
{
public:
    virtual ~KhwGrabRestartLockData();
};

struct KhwGrabCallbackPayload
{
};

// Sent by a camera before a change that needs grabbing stopped; `sender` is the camera.
struct KhwGrabRestartCallback
    : KuCallbackRecord<KhwGrabInterface, KhwGrabCallbackPayload, KuConstSharedData<KhwGrabRestartLockData>>
{
    using KuCallbackRecord::KuCallbackRecord;
};

// Sent by a camera whose image format changed; each sink answers the work needed to follow it.
struct KhwGrabUpdateFormatCallback : KuCallbackRecord<KhwGrabInterface, KhwGrabCallbackPayload, KhwTransfer>
{
    using KuCallbackRecord::KuCallbackRecord;
};

// What the thread that drives a camera's I/O waits on while no image is ready: descriptors with the
// events that let the I/O progress, and the earliest deadline at which it progresses by itself
// (performance-counter ticks, 0 = none). A deadline at or before now: there is work now.
struct KhwWaitSet
{
    std::vector<pollfd> descriptors;
    int64_t deadline = 0;

    // Empty, keeping the descriptors' storage.
    void clear()
    {
        descriptors.clear();
        deadline = 0;
    }
    // Moves the deadline to ticks when that is earlier (0 is no deadline).
    void until(int64_t ticks)
    {
        if (ticks != 0 && (deadline == 0 || ticks < deadline))
            deadline = ticks;
    }
};

class KhwGrabInterface : public KuCallbackSource<KhwGrabRestartCallback>,
                         public KuCallbackSource<KhwGrabUpdateFormatCallback>
{
public:
    using tRestartSource = KuCallbackSource<KhwGrabRestartCallback>;
    using tUpdateFormatSource = KuCallbackSource<KhwGrabUpdateFormatCallback>;
    using tRestartLock = KuConstSharedData<KhwGrabRestartLockData>;

    // One sensor port.
    struct tSensorPort
    {
        // Given by the camera when it adds the port; stored and forwarded unchanged.
        uint8_t portFlag = 0;
        // The sensor type with its low 8 bits cleared.
        uint32_t sensorClass = 0;
        // The driver, empty for a class without driver.
        std::shared_ptr<KhwCamSensorInterface> sensor;
        // The camera's number of the port (from 1).
        uint32_t portId = 0;
    };

    // One port, one pipeline, only plain free-running supported.
    KhwGrabInterface();
    KhwGrabInterface(const KhwGrabInterface&) = delete;
    KhwGrabInterface& operator=(const KhwGrabInterface&) = delete;
    virtual ~KhwGrabInterface();

    virtual const KhwDeviceKey& getDeviceKey() const = 0;
    // The pipeline that carries the port's images; 0 here (one pipeline for all ports).
    virtual uint32_t getPipelineOfPort(const uint32_t& portId);
    // The transfer granularity of the pipeline; the grabber rounds its buffer sizes up to it.
    virtual uint32_t getMaxPacketSize(uint32_t pipelineIndex) = 0;
    // Plain free-running (all false) gives an empty transfer here; any mode raises KxBase
    // "KhwGrabInterface::setTriggerMode trigger modes not supported".
    virtual KhwTransfer setTriggerMode(bool externalTrigger, bool softTrigger, bool freeRunSequential,
                                       bool synchronizedFreeRun, bool internalTrigger);
    // An empty transfer here.
    virtual KhwTransfer softTrigger();
    // Prepares the camera for reading when grabbing (re)starts; the grabber's value is forwarded.
    virtual KhwTransfer cameraPrepareRead(uint32_t startReason, uint32_t grabberValue) = 0;
    // Starts the transfer of one image of the pipeline into the buffer.
    virtual KhwTransfer readImageData(uint32_t pipelineIndex, KuDataBuffer<unsigned char>& buffer) = 0;
    // Stops image delivery with the stall reason (0 for a plain stop).
    virtual KhwTransfer grabTerminate(uint32_t stopReason) = 0;
    // Classifies a failed transfer of the camera as a stall reason.
    virtual uint32_t getStallReason(const KxIoError& error) = 0;
    // Whether a restart for the reason first stops the camera and counts towards the restart
    // limit; true here.
    virtual bool needsStopForRestart(uint32_t stallReason);
    // The allocator of image buffers for this camera; may be null.
    virtual KuBaseAllocator* getBufferAllocator() = 0;
    // Adds to the set what a wait for this camera's I/O watches; false when the camera cannot say
    // when its I/O progresses (its caller then polls it at a short interval). False here.
    virtual bool collectWaitSet(KhwWaitSet& set);

    uint32_t getSensorCount() const { return m_sensorCount; }
    uint32_t getPipelineCount() const { return m_pipelineCount; }
    // The port's class and driver; KxBase "KhwGrabInterface::getSensorClass sensor index out of
    // range" (getSensor likewise) beyond the last port.
    uint32_t getSensorClass(uint32_t sensorIndex) const;
    const std::shared_ptr<KhwCamSensorInterface>& getSensor(uint32_t sensorIndex) const;
    // getPipelineOfPort of the port's id; KxBase "KgrbBase::getPipelineIndex: sensor index out of
    // range" at or above the sensor count or beyond the last port.
    uint32_t getPipelineIndex(uint32_t sensorIndex);
    // The sensor index of the port id, -1 when no port has it.
    int32_t getSensorIndexOfPortId(uint32_t portId) const;
    const std::map<uint32_t, uint32_t>& getPortIndexMap() const { return m_portIndexById; }
    const std::vector<tSensorPort>& getPorts() const { return m_ports; }

    // The name of a stall reason, "unknown" beyond the table.
    static std::string stallReasonToString(uint32_t reason);

    bool isSoftTriggerSupported() const { return m_softTriggerSupported; }
    bool isExternalTriggerSupported() const { return m_externalTriggerSupported; }
    bool isFreeRunSequentialSupported() const { return m_freeRunSequentialSupported; }
    bool isSynchronizedFreeRunSupported() const { return m_synchronizedFreeRunSupported; }
    bool isFreeRunSupported() const { return m_freeRunSupported; }
    bool isInternalTriggerSupported() const { return m_internalTriggerSupported; }

    // Adds one port with its driver (null for none) under the next sensor index: the bookkeeping
    // of adding sensor ports, for a camera that built the driver itself.
    void addSensorPort(uint32_t sensorTypeId, uint8_t portFlag, uint32_t portId,
                       std::shared_ptr<KhwCamSensorInterface> sensor);
    // Adds `count` ports with consecutive ids from firstPortId, each with a new driver of the
    // type's class from the sensor factory table (khwcamsensorfactory.h; none for a class without
    // factory). The driver gets the port's sensor index and the full type identifier.
    void addSensorPorts(uint32_t count, uint32_t sensorTypeId, uint8_t portFlag, uint32_t firstPortId);

    // Every restart sink's lock, in connection order; the camera keeps the list until its change is
    // applied. Nothing is called while the source is blocked.
    std::list<tRestartLock> callRestartCallbacks();
    // Every format sink's transfer, in connection order.
    std::list<KhwTransfer> callUpdateFormatCallbacks();

protected:
    uint32_t m_sensorCount = 1;
    uint32_t m_pipelineCount = 1;
    std::vector<tSensorPort> m_ports;
    std::map<uint32_t, uint32_t> m_portIndexById;
    bool m_softTriggerSupported = false;
    bool m_softTriggerActive = false;
    bool m_externalTriggerSupported = false;
    bool m_externalTriggerActive = false;
    bool m_freeRunSequentialSupported = false;
    bool m_freeRunSequentialActive = false;
    bool m_synchronizedFreeRunSupported = false;
    bool m_synchronizedFreeRunActive = false;
    bool m_freeRunSupported = true;
    bool m_internalTriggerActive = false;
    bool m_internalTriggerSupported = false;
};
