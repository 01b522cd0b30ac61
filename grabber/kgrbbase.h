#pragma once
// KgrbBase: the abstract grabber of one open camera. It owns the pipelines with their I/O buffer
// rings, keeps the images that arrived in one queue ordered by the time their reads finished, hands
// them out one at a time (lock), runs the port's plug-ins on them and takes them back (unlock),
// returning each I/O buffer to its pipeline. It restarts acquisition after stalls and reports what it
// cannot recover as KxGrb* errors. Everything runs on the caller's thread; no lock is taken.
//
// The camera side is reached only through the camera's KhwGrabInterface; camera grabbers derive
// from this class and build images from finished buffers (createImageFromBuffer).

#include "foundation/transfers/khwtransfer.h"
#include "foundation/core/kucallback.h"
#include "foundation/properties/kuproperty.h"
#include "foundation/properties/kupropertyprovider.h"
#include "foundation/properties/kupublicpropertyprovider.h"
#include "foundation/geometry/kurect.h"
#include "foundation/records/kuserializableobject.h"
#include "foundation/core/kutimer.h"
#include "grabber/kgrbconfigs.h"
#include "grabber/kgrbimage.h"
#include "grabber/kgrbpipeline.h"
#include "grabber/kgrbsensordata.h"
#include "grabber/kxgrbbaseerror.h"
#include "hardware/khwgrabinterface.h"
#include "image/correction/kipcorrectionlut.h"

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

class KgrbBase;
class KgrbPluginBase;
class KhwConfigManagerInterface;
class KuBaseAllocator;
class KuRtProperty;
class KuSerializer;

struct KgrbCallbackValue
{
    uint32_t value = 0;
};
// Pipeline index whose current format changed.
struct KgrbFormatChangedCallback : KuCallbackRecord<KgrbBase, KgrbCallbackValue, KuEmpty>
{
    using KuCallbackRecord::KuCallbackRecord;
};
// Pipeline index whose source format list was rebuilt.
struct KgrbFormatListChangedCallback : KuCallbackRecord<KgrbBase, KgrbCallbackValue, KuEmpty>
{
    using KuCallbackRecord::KuCallbackRecord;
};
// Sensor port index whose correction LUT was re-created.
struct KgrbLutChangedCallback : KuCallbackRecord<KgrbBase, KgrbCallbackValue, KuEmpty>
{
    using KuCallbackRecord::KuCallbackRecord;
};

// The restart lock of a grabber: stops grabbing while the camera is reconfigured and starts it again
// when the last handle goes, unless it was taken inside an unlock.
class KgrbRestartLockData : public KhwGrabRestartLockData
{
public:
    explicit KgrbRestartLockData(KgrbBase* grabber);
    ~KgrbRestartLockData() override;

    KgrbBase* const grabber;
    bool wasGrabbing;
    bool insideUnlock;
};

class KgrbBase : public KuPropertyProvider,
                 public KuCallbackSource<KgrbFormatChangedCallback>,
                 public KuCallbackSource<KgrbFormatListChangedCallback>,
                 public KuCallbackSource<KgrbLutChangedCallback>,
                 private KuCallbackSink<KhwGrabRestartCallback>,
                 private KuCallbackSink<KhwGrabUpdateFormatCallback>,
                 private KuCallbackSink<KipLutRecreatedCallback>
{
public:
    // The grabber's two configuration records; their set operations apply a record to the
    // grabber's properties (which 0) or make it the defaults (which 1).
    class BaseConfigObject : public KuSerializableObject<KgrbConfigs::BaseConfig>
    {
    public:
        explicit BaseConfigObject(KgrbBase* grabber) : m_grabber(grabber) {}
        using KuSerializableObject<KgrbConfigs::BaseConfig>::setValue;
        // Returns a KuVariant holding the merged KhwTransfer (empty for which 1).
        KuVariant setValue(uint32_t which, const KgrbConfigs::BaseConfig& record) override;

    private:
        KgrbBase* const m_grabber;
    };
    class UserRoiConfigObject : public KuSerializableObject<KgrbConfigs::UserRoiConfig>
    {
    public:
        explicit UserRoiConfigObject(KgrbBase* grabber) : m_grabber(grabber) {}
        using KuSerializableObject<KgrbConfigs::UserRoiConfig>::setValue;
        // Returns an empty KuVariant.
        KuVariant setValue(uint32_t which, const KgrbConfigs::UserRoiConfig& record) override;

    private:
        KgrbBase* const m_grabber;
    };

    // A queued image; entries are kept on a free list of the grabber and reused.
    struct ImageQueueEntry
    {
        ImageQueueEntry* next = nullptr;
        ImageQueueEntry* prev = nullptr;
        KgrbImage image;
        // Finish time of the buffer's main read (host ticks): the queue's sort key.
        uint64_t timestamp = 0;
    };

    static constexpr uint32_t ANY_PORT = 0xFFFFFFFFu;
    // The grabbing-mode values PROPID_GRAB_MODE_FREERUNNING + 0 to 6.
    static constexpr uint32_t GRAB_MODE_COUNT = 7;

    KgrbBase(const std::string& name, KhwGrabInterface* grabInterface);
    KgrbBase(const KgrbBase&) = delete;
    KgrbBase& operator=(const KgrbBase&) = delete;
    ~KgrbBase() override;

    // ---- queue operations ----
    bool isNextImageReady(int32_t sensorPortIndex);
    int32_t getNumberOfReadyImages(int32_t sensorPortIndex);
    KgrbImage lockNextImage(int32_t sensorPortIndex, bool suppressDropLog = false);
    void unlockNextImage(KgrbImage& image);
    KgrbImage getNextImage(uint32_t sensorPortIndex, uint64_t* queueTimestamp = nullptr);
    bool fillImageQueue(bool wait, int32_t sensorPortIndex);
    void update();
    void clearImageQueue();
    uint32_t getQueueCount() const { return m_queueCount; }

    // ---- acquisition ----
    virtual void start();
    virtual void stop();
    void startInternal(int32_t reason);
    uint32_t stopInternal(int32_t reason);
    // false: acquisition was restarted and the caller repeats its operation; true: the error is not
    // the grabber's and the caller rethrows it. May throw the KxGrb* errors.
    bool error(const KxIoError& e);
    virtual void softTrigger();
    // The bytes this camera's host buffers may take: the budget the ring was sized from. A camera
    // whose image input keeps buffers of its own beside the ring (an Ethernet camera's spares) keeps
    // them within it; the others have nothing to do.
    virtual void setHostBufferBudget(uint64_t bytes) { (void)bytes; }
    // How long no image came while the camera answers (seconds; 0 while images come): a camera
    // that waits for a trigger it was not told of, a long exposure or its own pace. Only a camera
    // that can tell a waiting camera from a gone one says it; 0 here.
    virtual double getImageWaitSeconds() const { return 0.0; }
    bool ownsFailedTransfer(const KxIoError& e) const;

    // ---- ports, pipelines ----
    uint32_t getSensorPortCount() const { return m_grabInterface->getSensorCount(); }
    uint32_t getPipelineCount() const { return m_grabInterface->getPipelineCount(); }
    int32_t getPipelineIndex(uint32_t sensorPortIndex) const;
    int32_t getSensorIndexOfPortId(uint32_t portId) const;
    const uint32_t& getSensorPortInfo(uint32_t sensorPortIndex) const;
    const std::map<uint32_t, uint32_t>& getSensorPortMap() const;
    bool isGrabbing() const { return m_running && !m_stopping; }
    bool isRunning() const { return m_running; }
    bool isStopping() const { return m_stopping; }
    bool isInitialised() const { return m_initialised; }
    KuBaseAllocator* getAllocator() const { return m_imageAllocator; }
    // The allocator of the correction LUTs (the default allocator until set).
    void setLutAllocator(KuBaseAllocator* allocator) { m_lutAllocator = allocator; }
    // The port's correction LUT; KxGrbBaseError for an index outside the camera.
    KipCorrectionLut& getCorrectionLut(uint32_t sensorPortIndex);
    // Every port's LUT is replaced by a new one built with the LUT allocator; the LUT records the
    // sensor data asks for are registered in the config store ("cam<i>/" on cameras with several
    // ports) and the LUT becomes a child provider of its sensor data.
    void recreateCorrectionLuts();
    // Takes the LUT records out of the config store (keys not registered are passed over) and
    // detaches the LUTs.
    void unregisterCorrectionLutConfigs();
    // Fires KgrbLutChangedCallback with the port of the LUT that was rebuilt (port 0 when none).
    void onLutRecreated(const KipCorrectionLut* lut);
    KuBaseAllocator* getLutAllocator() const { return m_lutAllocator; }
    void addPlugin(int32_t sensorPortIndex, KgrbPluginBase* plugin);
    KhwGrabInterface* getGrabInterface() const { return m_grabInterface; }
    KgrbPipeline& getPipeline(uint32_t index) const { return *m_pipelines.at(index); }
    KgrbSensorData& getSensorData(uint32_t index) const { return *m_sensorData.at(index); }
    bool isVariableLengthImages() const { return m_variableLengthImages; }
    uint32_t getEnabledSensorCount() const { return m_enabledSensorCount; }
    uint32_t getBusyCount() const { return m_busyCount; }
    bool isUnlocking() const { return m_unlocking; }
    uint32_t getGrabFlags() const { return m_grabFlags; }
    uint32_t getRestartLimit() const { return m_restartLimit; }
    // The device key text of the camera, the prefix of the grabber's log lines.
    std::string keyText() const;

    // ---- formats and settings ----
    const std::vector<KipImageFormat>& getcrFormatList(int32_t pipelineIndex) const;
    // Per entry of that list, the entry it is a copy of for another window of the sensor (a VGA
    // or "User ROI" copy shows the picture of the entry it was made of), -1 for an entry of its
    // own: as long as the list.
    std::vector<int32_t> getFormatOrigins(int32_t pipelineIndex) const;
    int32_t getFormatIndex(int32_t pipelineIndex) const;
    const KipImageFormat& getcrFormat(int32_t pipelineIndex) const;
    virtual void setFormatIndex(uint32_t formatIndex, int32_t pipelineIndex);
    virtual void buildFormatList() = 0;
    virtual void exposeSensorProperties();
    void publishFormatLists();
    // 0 current, 1 defaults, 2 template.
    KgrbConfigs::BaseConfig& getBaseConfig(uint32_t which = 0) { return m_baseConfigObject.getrConfig(which); }
    const KgrbConfigs::BaseConfig& getBaseConfig(uint32_t which = 0) const { return m_baseConfigObject.getrConfig(which); }
    KgrbConfigs::UserRoiConfig& getUserRoiConfig(uint32_t which = 0) { return m_roiConfigObject.getrConfig(which); }
    BaseConfigObject& getBaseConfigObject() { return m_baseConfigObject; }
    UserRoiConfigObject& getUserRoiConfigObject() { return m_roiConfigObject; }
    // The configuration set operations of both records (which 0 current, 1 defaults).
    KuVariant setConfig(uint32_t which, const KgrbConfigs::BaseConfig& record);
    KuVariant setConfig(uint32_t which, const KgrbConfigs::UserRoiConfig& record);
    // The store in which the grabber's records are registered, or none (camera grabbers override).
    virtual KuSerializer* getConfigStore() { return nullptr; }
    // The camera's stored configurations, or none (camera grabbers override).
    virtual KhwConfigManagerInterface* getConfigManager() const { return nullptr; }
    // The provider below the grabber where the image plug-ins' shared settings are published; its
    // set notifications reach every plug-in that listens.
    KuPublicPropertyProvider& getPluginPropertyProvider() { return m_pluginProperties; }
    uint32_t getRingSize() const;
    uint32_t getGrabMode() const;
    bool isPortEnabled(uint32_t sensorPortIndex);
    // After an allocation failure: the ring property becomes the given size.
    void reduceRingSize(uint32_t ringSize);

    void onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result) override;
    void onPropertyGet(uint32_t id) override;
    using KuPropertyProvider::onCallback;

    // ---- camera grabber hooks ----
    virtual void processCommands() {}
    virtual bool takeTransferStatistics(uint64_t& time, uint32_t& caught, uint32_t& skipped);
    virtual KuRect<int> mapRoiPropToSourceImage(uint32_t sensorPortIndex, uint32_t id, const KuRect<int>& rect);
    virtual KuRect<int> mapRoiSourceImageToProp(uint32_t sensorPortIndex, uint32_t id, const KuRect<int>& rect);
    virtual void createImageFromBuffer(KgrbImage& image, KgrbPipeline::IoBuffer& buffer, uint32_t byteCount,
                                       KgrbPipeline& pipeline) = 0;
    virtual void onPostCreateImage() {}

    // ---- frame counters and rates ----
    // Camera grabbers call it for each received image; lostFlag non-zero: reads failed before this
    // image, so the frames in between are estimated from the time and the estimated frame rate.
    virtual void updateFrameCounter(uint32_t sensorPortIndex, uint64_t timestamp, uint32_t lostFlag);
    virtual void resetFrameCounters();
    // Refreshes the measured frame and data rates at most once a second; true when they changed.
    virtual bool updateFrameRate();

    // ---- statistics ----
    uint32_t getFramesSinceRateUpdate() const { return m_framesSinceRateUpdate; }
    uint64_t getBytesSinceRateUpdate() const { return m_bytesSinceRateUpdate; }
    double getFirstFrameTime() const { return m_firstFrameTime; }
    double getLastFrameTime() const { return m_lastFrameTime; }
    const KuTimer& getTimer() const { return m_timer; }

    // ---- grab interface notifications ----
    KhwGrabInterface::tRestartLock onGrabRestart();
    KhwTransfer onUpdateFormat();

protected:
    // The value object of grabbing mode PROPID_GRAB_MODE_FREERUNNING + index (index below 7).
    KuRtProperty* getGrabModeValue(uint32_t index) const { return m_grabModeValues.at(index).get(); }
    // Connects (or disconnects) the grabber's LUT-recreated sink to a table a camera grabber made.
    void hearCorrectionLut(KipCorrectionLut& lut, bool hear);

    KhwGrabInterface* const m_grabInterface;
    std::vector<std::shared_ptr<KgrbPipeline>> m_pipelines;
    KuBaseAllocator* m_imageAllocator;
    std::vector<std::shared_ptr<KgrbSensorData>> m_sensorData;
    bool m_variableLengthImages = true;
    bool m_initialised = false;
    bool m_running = false;
    bool m_stopping = false;
    uint32_t m_grabFlags = 0;
    uint32_t m_enabledSensorCount = 0;
    uint32_t m_busyCount = 0;
    uint32_t m_restartLimit = 10;

    // The grab interface's and the correction tables' notifications.
    KhwGrabInterface::tRestartLock onCallback(const KhwGrabRestartCallback& record) override;
    KhwTransfer onCallback(const KhwGrabUpdateFormatCallback& record) override;
    KuEmpty onCallback(const KipLutRecreatedCallback& record) override;

private:
    // Key prefix of a port's LUT records.
    std::string lutPrefix(uint32_t sensorPortIndex) const;

    // Queue helpers; entries come from and go back to the free list.
    ImageQueueEntry* allocEntry();
    void releaseEntry(ImageQueueEntry* entry);
    void insertEntry(ImageQueueEntry* entry);
    void unlinkEntry(ImageQueueEntry* entry);
    ImageQueueEntry* findEntry(int32_t sensorPortIndex) const;
    uint32_t countEntries(int32_t sensorPortIndex) const;
    // One fill pass; tookAny: a buffer was taken.
    bool fillPass(int32_t targetPipeline, int32_t sensorPortIndex, bool& tookAny);
    void logDrop(const KgrbImageInfo& info);
    void callPluginHook(uint32_t sensorPortIndex, uint32_t flag, KgrbImage* image);

    ImageQueueEntry* m_queueHead = nullptr;
    ImageQueueEntry* m_queueTail = nullptr;
    uint32_t m_queueCount = 0;
    ImageQueueEntry* m_freeEntries = nullptr;
    // Set while publishFormatLists holds back format-change notifications.
    bool m_holdFormatChanged = false;

    KuTimer m_timer;
    uint32_t m_framesSinceRateUpdate = 0;
    // 64 bits: a u32 wraps after 4 GiB of images between two rate updates.
    uint64_t m_bytesSinceRateUpdate = 0;
    double m_firstFrameTime = 0.0;
    double m_lastFrameTime = 0.0;
    double m_lastRateUpdateTime = 0.0;
    bool m_unlocking = false;
    // Restarts since the last delivered image (trigger timeouts and FPGA parameter changes not
    // counted): a camera that sends only invalid images ends in KxGrbMaxStartCounterError.
    uint32_t m_restartsWithoutImage = 0;
    // A trigger timeout that came in while an image was queued for the caller who asked for it:
    // raised by the next ready test, or the next lock that finds no image.
    std::exception_ptr m_deferredTimeout;
    // Acquisition failed permanently: the error, raised again by every later wait for an image
    // until the next start or stop (nothing will come, so a wait would never end).
    std::exception_ptr m_permanentFailure;

    KuBaseAllocator* m_lutAllocator;
    BaseConfigObject m_baseConfigObject;
    UserRoiConfigObject m_roiConfigObject;
    KgrbProperty<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I> m_ringSize;
    KgrbProperty<PROPID_GRAB_HOST_RINGBUFFER_IMAGES_READY_I> m_imagesReady;
    KgrbProperty<PROPID_GRAB_FRAMERATE_AVERAGE_F> m_frameRate;
    KgrbProperty<PROPID_GRAB_DATARATE_AVERAGE_I> m_dataRate;
    std::vector<std::unique_ptr<KuRtProperty>> m_grabModeValues;
    KuPublicPropertyProvider m_pluginProperties;
    // The empty image an unlock leaves in the caller's hands (shared, so that no unlock allocates).
    const KgrbImage m_emptyImage;
};
