#pragma once
// Test doubles of the grabber: a grab interface with scripted reads over a simulated I/O channel, and
// a small camera grabber that builds Mono8 images straight from the I/O buffers.
//
// Every read takes the next scripted entry of its pipeline (or a default one): the bytes written
// into the read's buffer, the bytes the transfer reports, the finish time, an error code, user data
// and whether it completes at once or waits for complete(). Each failure is raised once, by the
// first wait or poll that sees it. prepare, terminate and trigger calls are recorded.

#include "foundation/devices/khwdevicekey.h"
#include "grabber/kgrbbase.h"
#include "grabber/kgrbpluginbase.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/khwconfigmanagerinterface.h"
#include "hardware/khwgrabinterface.h"
#include "sim/simiomanager.h"

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace grbtest {

class FakeGrabInterface : public KhwGrabInterface
{
public:
    struct tRead
    {
        // Written into the buffer from its start (cut at the buffer's end); empty: the buffer is
        // filled with the read's number (low byte).
        std::vector<uint8_t> bytes;
        // Bytes the transfer reports; ~0 = the whole read.
        uint32_t delivered = ~0u;
        // Finish time in ticks; 0 = the next tick of the fake's clock.
        int64_t finishTime = 0;
        uint32_t errorCode = 0;
        bool manual = false;
        KuVariant userData;
    };
    struct tSubmitted
    {
        uint32_t pipeline;
        uint32_t offset;
        uint32_t length;
        KhwSingleTransfer transfer;
        tRead read;
    };

    // ports: port ids in sensor index order; pipelineOfPortId: port id -> pipeline (0 when absent).
    explicit FakeGrabInterface(std::vector<uint32_t> portIds = {1}, std::map<uint32_t, uint32_t> pipelineOfPortId = {},
                               uint32_t pipelineCount = 1);
    ~FakeGrabInterface() override;

    const KhwDeviceKey& getDeviceKey() const override { return m_key; }
    uint32_t getPipelineOfPort(const uint32_t& portId) override;
    uint32_t getMaxPacketSize(uint32_t pipelineIndex) override;
    KhwTransfer cameraPrepareRead(uint32_t startReason, uint32_t grabberValue) override;
    KhwTransfer readImageData(uint32_t pipelineIndex, KuDataBuffer<unsigned char>& buffer) override;
    KhwTransfer grabTerminate(uint32_t stopReason) override;
    uint32_t getStallReason(const KxIoError& error) override;
    bool needsStopForRestart(uint32_t stallReason) override;
    KuBaseAllocator* getBufferAllocator() override { return nullptr; }
    KhwTransfer softTrigger() override;
    // Recorded as "mode <external> <soft> <sequential> <synchronized> <internal>" (0 or 1 each);
    // accepted with an empty transfer, or, with acceptTriggerModes off, answered as the default
    // grab interface answers (only plain free-running).
    KhwTransfer setTriggerMode(bool externalTrigger, bool softTrigger, bool freeRunSequential,
                               bool synchronizedFreeRun, bool internalTrigger) override;

    // The grabbing modes the camera offers.
    struct tCapabilities
    {
        bool freeRun = true;
        bool external = false;
        bool soft = true;
        bool internal = false;
        bool sequential = false;
        bool synchronized = false;
    };
    void setCapabilities(const tCapabilities& capabilities);
    void setProductId(uint16_t productId);
    // Gives the port of a sensor index its driver and class (before a grabber is built on the fake).
    void setSensor(uint32_t sensorIndex, std::shared_ptr<KhwCamSensorInterface> sensor, uint32_t sensorClass);
    bool acceptTriggerModes = true;

    void script(uint32_t pipeline, const tRead& read) { m_script[pipeline].push_back(read); }
    // Puts a sensor driver (and its class) behind the port of the sensor index; before a grabber
    // is built over the fake.
    void setPortSensor(uint32_t sensorIndex, uint32_t sensorClass, std::shared_ptr<KhwCamSensorInterface> sensor)
    {
        m_ports.at(sensorIndex).sensorClass = sensorClass;
        m_ports.at(sensorIndex).sensor = std::move(sensor);
    }
    // Completes a manual read now (with its planned code) and sets its finish time.
    void complete(size_t submittedIndex);
    void setGranularity(uint32_t granularity) { m_granularity = granularity; }
    // Error code -> stall reason; codes not listed give reason 1.
    std::map<uint32_t, uint32_t> stallReasonOfCode;
    std::set<uint32_t> restartWithoutStop;
    bool terminateThrows = false;
    // Off: reads leave the buffer's bytes as they are (a benchmark's camera writes nothing).
    bool writeData = true;
    // Off: reads that complete at once are not kept in `submitted` (no growth in long runs).
    bool recordReads = true;

    std::vector<tSubmitted> submitted;
    std::vector<std::string> calls;
    sim::SimIoManager io;

private:
    void completeRead(tSubmitted& read);

    KhwDeviceKey m_key;
    std::map<uint32_t, uint32_t> m_pipelineOfPortId;
    std::map<uint32_t, std::deque<tRead>> m_script;
    uint32_t m_granularity = 512;
    int64_t m_clock = 1000;
};

// A camera grabber over the fake: every pipeline offers two Mono8 formats (full and half size). An
// image's port is the read's user data when it is an int, else the first port of its pipeline; its
// frames skipped is the second byte of its data.
class FakeGrabber : public KgrbBase
{
public:
    FakeGrabber(FakeGrabInterface* grabInterface, uint32_t width, uint32_t height, bool variableLength = true);
    ~FakeGrabber() override;

    void buildFormatList() override;
    void createImageFromBuffer(KgrbImage& image, KgrbPipeline::IoBuffer& buffer, uint32_t byteCount,
                               KgrbPipeline& pipeline) override;

    KuSerializer* getConfigStore() override { return store; }
    KhwConfigManagerInterface* getConfigManager() const override { return configManager; }
    // The config store the grabber registers its records in (none by default).
    KuSerializer* store = nullptr;
    // The camera's configuration manager (none by default).
    KhwConfigManagerInterface* configManager = nullptr;

    void setVariableLength(bool variable) { m_variableLengthImages = variable; }
    void setExtraSize(uint32_t extra) { m_extra = extra; }
    // The next images fail the check with KxGrbInvalidImage.
    uint32_t invalidImages = 0;
    uint32_t formatListBuilds = 0;
    // The byte counts of the buffers taken, in order.
    std::vector<uint32_t> byteCounts;

private:
    uint32_t m_width;
    uint32_t m_height;
    uint32_t m_extra = 0;
    const KuDataBuffer<unsigned char> m_empty;
};

// Records every hook call as "<name>:<port>" (and the image's first byte for image hooks).
class RecordingPlugin : public KgrbPluginBase
{
public:
    RecordingPlugin(uint32_t port, uint32_t flags, std::vector<std::string>* log, std::string name = "p")
        : KgrbPluginBase("", nullptr, port, 0, flags), m_log(log), m_name(std::move(name))
    {
    }
    void notifyFormat(const KipImageFormat& format) override;
    void start() override { add("start"); }
    void processImage(KgrbImage& image) override;
    void beforeUnlock(KgrbImage& image) override;
    void afterUnlock() override { add("after"); }
    void stop() override { add("stop"); }

private:
    void add(const std::string& what);
    std::vector<std::string>* m_log;
    std::string m_name;
};

} // namespace grbtest
