#pragma once
// KgrbCameraFX2: the grabber of the USB cameras whose sensor is wired straight to the FX2
// controller (KusbCameraFX2). Such a camera has one pipeline and one sensor port (index 0, id 1).
// On top of KgrbBaseCamera it offers the FX2 source formats and programs the sensor for the one
// chosen; wraps every finished read as an image without looking at its content; counts frames in
// the trigger modes from the counters the camera keeps (request 0xC7, 4 bytes, reset on read) and
// measures the jitter of the synchronized free-running mode (0xC7, 24 bytes); sends the soft
// trigger; runs the scan mouse's keep-alive (0xC4) and the push button of product 0x0CC2 (0xC9) on
// the caller's thread; and bridges the camera's configuration loads and stores to the old records
// of the file "OLD" when the camera's memory keeps one.
//
// Code by concern:
//   kgrbcamerafx2.cpp          construction, properties, start, trigger, configuration bridges
//   kgrbcamerafx2formats.cpp   the format tables and what each format programs
//   kgrbcamerafx2grab.cpp      images, frame counting, jitter, periodic camera work
//
// Trigger-mode counting: the camera reports caught (triggers seen) and skipped (triggers lost
// while a frame was under way) since the last query. Skips reported with a caught count of 1 are
// charged to the next image; skips reported with another caught count are carried until an image
// arrives after a failed read (a later report replaces them). The first image after a reset of
// the counters counts no frame.
//
// GUI thread only, like the core.

#include "foundation/memory/kudatabuffer.h"
#include "foundation/properties/kuproperty.h"
#include "foundation/properties/kupropertyenumval.h"
#include "grabber/cameras/kgrbbasecamera.h"
#include "grabber/cameras/kusbcamerafx2oldconfigs.h"
#include "grabber/kgrbproperty.h"
#include "hardware/khwconfigmanager.h"
#include "usb/kusbcamerafx2.h"

#include <cstdint>
#include <string>

class KgrbCameraFX2 : public KgrbBaseCamera,
                      private KuCallbackSink<KhwConfigLoadCallback>,
                      private KuCallbackSink<KhwConfigStoreCallback>
{
public:
    static constexpr uint16_t PRODUCT_SCAN_MOUSE = 0xC001;
    static constexpr uint16_t PRODUCT_PUSH_BUTTON = 0x0CC2;
    static constexpr double KEEP_ALIVE_MS = 500.0;
    static constexpr double BUTTON_SAMPLE_MS = 50.0;
    static constexpr uint32_t COUNTER_BYTES = 4;
    static constexpr uint32_t TIMING_BYTES = 24;

    // The grabber of the camera (not owned; it outlives the grabber). The camera has been
    // initialised. clock: the host clock of the periodic camera work (keep-alive and button
    // timers, button press times) in performance-counter ticks; null for the performance counter.
    KgrbCameraFX2(const std::string& name, KusbCameraFX2* camera, int64_t (*clock)() = nullptr);
    ~KgrbCameraFX2() override;

    void onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result) override;
    void exposeSensorProperties() override;
    void buildFormatList() override;
    void setFormatIndex(uint32_t formatIndex, int32_t pipelineIndex) override;
    void start() override;
    void processCommands() override;
    bool updateFrameRate() override;
    bool takeTransferStatistics(uint64_t& time, uint32_t& caught, uint32_t& skipped) override;
    // The soft trigger goes to the camera while the core runs; its transfer is released.
    void softTrigger() override;
    // The camera's soft trigger while the core runs, else an empty transfer.
    KhwTransfer softTriggerTransfer();
    KhwConfigManagerInterface* getConfigManager() const override;
    KuSerializer* getConfigStore() override;
    void createImageFromBuffer(KgrbImage& image, KgrbPipeline::IoBuffer& buffer, uint32_t byteCount,
                               KgrbPipeline& pipeline) override;
    void updateFrameCounter(uint32_t sensorPortIndex, uint64_t timestamp, uint32_t lostFlag) override;

    KusbCameraFX2* getCamera() const { return m_camera; }
    float getJitter() const;
    uint32_t getCarriedSkips() const { return m_carriedSkips; }
    uint32_t getPendingSkips() const { return m_pendingSkips; }
    // Reads that ended before the image was complete (each logged at level D).
    uint32_t getShortTransfers() const { return m_shortTransfers; }

private:
    KuVariant onCallback(const KhwConfigLoadCallback& record) override;
    KuVariant onCallback(const KhwConfigStoreCallback& record) override;
    // The store bridge and the load bridge to "OLD".
    KhwTransfer storeOld(uint32_t index);
    KhwTransfer loadOld(KuSerializer& store, uint32_t n, bool defaults, const std::set<std::string>& restored);
    KhwMemFileSystem* memoryFileSystem() const;
    int64_t now() const;
    double msSince(int64_t since) const;
    void pollButton();
    void sendKeepAlive();
    KhwCamSensorInterface* sensor() const { return portSensor(0); }
    bool feature(uint32_t bit) const;

    KusbCameraFX2* const m_camera;
    int64_t (*const m_clock)();
    KusbCameraFX2OldConfigs m_oldConfigs;
    uint32_t m_carriedSkips = 0;
    uint32_t m_pendingSkips = 0;
    uint64_t m_statisticsTime = 0;
    uint32_t m_caughtSum = 0;
    uint32_t m_skippedSum = 0;
    KuDataBuffer<unsigned char> m_counterBuffer;
    KuDataBuffer<unsigned char> m_timingBuffer;
    KgrbProperty<PROPID_GRAB_SYNC_FREERUN_JITTER_F> m_jitter;
    int64_t m_keepAliveStart = 0;
    int64_t m_buttonStart = 0;
    KuProperty<PROPID_BQT4RU_BUTTON_E> m_button;
    KuProperty<PROPID_BQT4RU_BUTTON_LONG_CLICK_THRESHOLD_F> m_threshold;
    KuPropertyEnumval<PROPID_BQT4RU_BUTTON_INACTIVE> m_buttonInactive;
    KuPropertyEnumval<PROPID_BQT4RU_BUTTON_SHORT_CLICK> m_buttonShort;
    KuPropertyEnumval<PROPID_BQT4RU_BUTTON_LONG_CLICK> m_buttonLong;
    KusbCameraFX2::tAsyncGPIOsSample m_gpioSample;
    bool m_buttonWasPressed = false;
    bool m_clickReported = false;
    int64_t m_pressStart = 0;
    uint32_t m_shortTransfers = 0;
    const KgrbImage::Buffer m_emptyBuffer;
};
