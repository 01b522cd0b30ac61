#pragma once
// KgrbEthCamera: the grabber of an Ethernet camera. The camera server runs a grabber of its own; this
// class mirrors its state (source formats, current format, correction LUTs, converter settings) from
// the server's notifications on the control pipe, forwards start, stop, trigger, frame-counter reset
// and ROI mapping to the server, and turns received images into KgrbImages with the server's
// timestamps converted to host ticks.
//
// Notifications that change formats are held back while a queue operation is in progress (busy
// count non-zero) and applied by process(), which runs before every lock and readiness test.
// The format follows the server: a new list republishes the local format values without writing
// a format to the server, and the server's format notification selects the local format.
// Everything runs on the GUI thread.

#include "ethernet/kethcamera.h"
#include "ethernet/kethcameraconfigmanager.h"
#include "ethernet/kethcontrolpipe.h"
#include "foundation/core/kucallback.h"
#include "foundation/properties/kupropertyfilter.h"
#include "grabber/kgrbbase.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

class KuSerializable;

class KgrbEthCamera : public KgrbBase, private KuCallbackSink<KethControlPipeCmdReceivedCallback>
{
public:
    // Server protocol versions the grabber tests.
    static constexpr uint32_t VERSION_CONVERTER_CONFIGS = 0x20002;
    static constexpr uint32_t VERSION_ROI_MAPPING = 0x20004;
    static constexpr uint32_t VERSION_WIDE_LUTS = 0x20007;
    static constexpr uint32_t FORMAT_ENTRY_SIZE = 80;
    static constexpr uint32_t FORMAT_DESCRIPTION_SIZE = 64;
    static constexpr uint32_t LUT_HEADER_SIZE = 20;
    static constexpr uint32_t SYNC_PAYLOAD_SIZE = 32;
    static constexpr uint32_t ROI_PAYLOAD_SIZE = 24;
    // A format notification's image size may exceed w x h x bpp by this factor plus 64 KiB.
    static constexpr uint64_t MAX_IMAGE_SLACK = 64 * 1024;

    KgrbEthCamera(const std::string& name, KethCamera* camera);
    ~KgrbEthCamera() override;

    // Records the port's converter record and asks the server for its converter configuration.
    KhwTransfer requestConverterConfig(uint32_t sensorPortIndex, KuSerializable* record);
    KhwTransfer sendSyncTimestamps();

    void exposeSensorProperties() override;
    void buildFormatList() override;
    void setFormatIndex(uint32_t formatIndex, int32_t pipelineIndex) override;
    void start() override;
    void stop() override;
    void processCommands() override { process(); }
    void process();
    void resetFrameCounters() override;
    void softTrigger() override;
    void setHostBufferBudget(uint64_t bytes) override;
    double getImageWaitSeconds() const override;
    KuRect<int> mapRoiPropToSourceImage(uint32_t index0, uint32_t index1, const KuRect<int>& rect) override;
    KuRect<int> mapRoiSourceImageToProp(uint32_t index0, uint32_t index1, const KuRect<int>& rect) override;
    KethCameraConfigManager* getConfigManager() const override { return m_camera->getConfigManager(); }
    using KgrbBase::onCallback;
    KuSerializer* getConfigStore() override { return nullptr; }
    void createImageFromBuffer(KgrbImage& image, KgrbPipeline::IoBuffer& buffer, uint32_t byteCount,
                               KgrbPipeline& pipeline) override;

    // The handlers of the server's notifications (public for tests; normally reached through the
    // control pipe's dispatch).
    void cmdNotifySourceFormatList(const KethCamProtocol::CmdFrame& frame);
    void cmdNotifyFormat(const KethCamProtocol::CmdFrame& frame);
    void cmdNotifyLut(const KethCamProtocol::CmdFrame& frame);
    void cmdNotifyConverterConfig(const KethCamProtocol::CmdFrame& frame);
    void cmdReplySyncTimestamps(const KethCamProtocol::CmdFrame& frame);

    KethCamera* getCamera() const { return m_camera; }
    int64_t getHostSyncTime() const { return m_hostSyncTime; }
    int64_t getServerSyncTime() const { return m_serverSyncTime; }
    int64_t getServerTickRate() const { return m_serverTickRate; }
    size_t getPendingCount() const { return m_pending.size(); }
    // Host ticks of a server timestamp (valid once synchronised: tick rate above 0): host sync time
    // + (server ticks - server sync time) x (host frequency / server tick rate), without overflow,
    // saturated at the int64 range.
    int64_t serverToHostTicks(int64_t serverTicks) const;
    // Host counter used by the sync reply; tests replace it to make the reply deterministic.
    int64_t (*m_hostCounter)() = nullptr;

    // The camera's port enables: a port the user pauses and resumes counts anew. The grab mode
    // (onPropertySet): whether images wait for triggers follows it, also while grabbing.
    KuEmpty onCallback(const KuPropertyAttribsChangedCallback& record) override;
    void onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result) override;
    void noteTriggerMode();

private:
    KuEmpty onCallback(const KethControlPipeCmdReceivedCallback& record) override;
    KuRect<int> mapRoi(uint32_t code, const char* method, uint32_t index0, uint32_t index1, const KuRect<int>& rect);
    int64_t hostNow() const;
    uint32_t version() const { return m_camera->getRemoteProtocolVersion(); }
    void checkSend(uint32_t code, const KuDataBuffer<unsigned char>& payload);

    KethCamera* const m_camera;
    KuPropertyFilter m_cameraView;
    int64_t m_hostSyncTime = 0;
    int64_t m_serverSyncTime = 0;
    int64_t m_serverTickRate = 0;
    std::vector<KuSerializable*> m_converterRecords;
    std::deque<KethCamProtocol::CmdFrame> m_pending;
    const KuDataBuffer<unsigned char> m_empty;
    // Set while a server's list is republished locally: format selections then stay local.
    bool m_followingServer = false;
    // Bit i: sensor port index i was paused (its enable went false), and was resumed since. The
    // camera's rounds go on without a paused port: the frames it was not asked for are no drops,
    // so its first image after the pause (once resumed, or the first after a gap in its counter;
    // images still on their way from before the pause follow on) counts anew.
    uint32_t m_pausedPorts = 0;
    uint32_t m_resumedPorts = 0;
};
