#pragma once
// KgrbFpgaCameraFX2: the grabber of USB cameras whose image data passes through an FPGA (the
// hardware camera is a KusbFpgaCameraFX2). Its code is split by concern:
//   kgrbfpgacamerafx2.cpp         construction, the camera link
//   kgrbfpgacamerafx2buffers.cpp  finished I/O buffers into images: run-length end token, footer
//                                 checksum, port, frame counters, time stamps; port rotation of
//                                 cameras without footer; frame-counter reset
//   kgrbfpgacamerafx2formats.cpp  the format lists of every pipeline
// and the format application, start and settings in files of their own.
//
// FPGA image buffer (offsets in bytes, little-endian; R = bytes received, B = the pipeline's extra
// size, T = run-length tail, F = footer size of the camera, 16 or 0):
//   [0, R-B-T)          image data
//   [R-B-T, +F)         footer: u32 ticks low, u32 ticks high, u32 frame counter, u16 flags (bits
//                       2-3 port id - 1, bit 4 and 5 the OLED checks), u8 s0, u8 s1 (running sums
//                       mod 256 over bytes 0-13: s0 += b, s1 += s0)
//   [R-B-T+F, R-T)      per-port extra data, the image's footer buffer
//   [R-T, R)            run-length formats: 0xDEAD, optionally 0xBEEF, one word per chunk that
//                       carried no data
// A buffer that fails a check costs that image only: KxGrbInvalidImage, nothing read outside the
// buffer, the frame-counter table and the port rotation untouched.
//
// GUI thread only, like the core.

#include "foundation/records/kuserializableobject.h"
#include "grabber/cameras/kgrbbasecamera.h"
#include "grabber/cameras/kgrbfpgacontrollink.h"
#include "grabber/kgrbconfigs.h"
#include "grabber/kgrbproperty.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class KhwCamSensorInterface;
class KipDefectivePixelManagement;
class KusbFpgaCameraFX2;

// What the grabber reads of the FPGA camera besides its grab interface and its properties. The
// grabber of a real camera reads the KusbFpgaCameraFX2; tests give their own.
class KgrbFpgaCameraLink
{
public:
    virtual ~KgrbFpgaCameraLink() = default;
    // 9 (tracking), 10, 11 (both with footer) or 12.
    virtual uint32_t getCameraKind() const = 0;
    // Bytes of the footer the FPGA appends to every image (16 or 0).
    virtual uint32_t getFooterBytes() const = 0;
    // Extra (tracking) bytes per sensor port with footer data: 0, 82 or 1016.
    virtual uint32_t getFooterBytesPerBlock() const = 0;
    // [0] indexed output, [1] FPGA downsampling.
    virtual std::array<bool, 2> getFormatSupport() const = 0;
    virtual bool isSynchronizedPortsMode() const = 0;
    virtual bool hasFpgaBinning() const = 0;
    virtual bool hasBinningFormats() const = 0;
    // The largest size of one USB transfer; reads larger than it come in chunks of that size.
    virtual uint32_t getMaxTransferSize() const = 0;
    // Added to every footer frame counter.
    virtual uint32_t getFrameCounterBase() const = 0;
    virtual void setFrameCounterBase(uint32_t base) = 0;
    // The last footer frame counter of each sensor port index; 0xFFFFFFFF = none yet.
    virtual std::vector<uint32_t>& getLastFrameCounters() = 0;
};

class KgrbFpgaCameraFX2 : public KgrbBaseCamera
{
public:
    static constexpr uint32_t FOOTER_SIZE = 16;
    static constexpr uint16_t RLE_END_TOKEN = 0xDEAD;
    static constexpr uint16_t RLE_FILLER = 0xBEEF;

    // The grabber of the camera (not owned; it outlives the grabber).
    KgrbFpgaCameraFX2(const std::string& name, KusbFpgaCameraFX2* camera);
    // The grabber over a grab interface, the camera's properties and a link (none owned).
    KgrbFpgaCameraFX2(const std::string& name, KhwGrabInterface* grabInterface, KuPropertyInterface* cameraProvider,
                      KgrbFpgaCameraLink* link);
    ~KgrbFpgaCameraFX2() override;

    // ---- image buffers
    void createImageFromBuffer(KgrbImage& image, KgrbPipeline::IoBuffer& buffer, uint32_t byteCount,
                               KgrbPipeline& pipeline) override;
    void onPostCreateImage() override {}
    void resetFrameCounters() override;
    // The first enabled port (0 when none) becomes current.
    void resetPortRotation();
    // The next enabled port after the current one becomes current; past the last, the first.
    void advancePortRotation();
    // The time base of a start: the low word of the FPGA tick counter, the host counter at that
    // moment and the FPGA ticks per second (0: images keep their transfer times). The high word of
    // the FPGA base follows from the first footer after it.
    void takeTimeBase(uint32_t fpgaTicksLow, int64_t hostTicks, int64_t tickFrequency);
    uint32_t getCurrentPortIndex() const { return m_currentPortIndex; }
    uint64_t getFpgaTimeBase() const { return m_fpgaTimeBase; }
    int64_t getHostTimeBase() const { return m_hostTimeBase; }
    int64_t getFpgaTickFrequency() const { return m_fpgaTickFrequency; }

    // ---- format lists
    void buildFormatList() override;
    // Camera kind 9: the tracking entries, in the first pipeline's list.
    void buildTrackingFormatList();
    // Camera kinds 10 to 12: the list of the pipeline.
    void buildPortFormatList(uint32_t pipelineIndex);
    // Sets the sensor's ROI again to its current value.
    KhwTransfer reapplySensorRoi(KhwCamSensorInterface& sensor);

    // The camera's stored configurations (none over a link of its own).
    KhwConfigManagerInterface* getConfigManager() const override;
    KusbFpgaCameraFX2* getCamera() const { return m_camera; }
    KgrbFpgaCameraLink& getLink() const { return m_link; }
    KgrbProperty<PROPID_GRAB_DEVICE_BAYER_HQ_B>& getBayerHq() { return m_bayerHq; }

    // ---- format application, start and trigger (kgrbfpgacamerafx2apply.cpp)
    // Synchronised-ports mode: the index goes to every pipeline, 0 first; else to the one given.
    void setFormatIndex(uint32_t formatIndex, int32_t pipelineIndex) override;
    // KxGrbBaseError "KgrbFpgaCameraFX2::setFormatIndex invalid source format" before anything
    // stops; a running acquisition is stopped around the change and started again.
    void setFormatIndexSingle(uint32_t formatIndex, uint32_t pipelineIndex);
    // Camera kinds 10 to 12: the entry's registers, sensor ROI and readout skip; the transfers.
    KhwTransfer applyFormat(uint32_t formatIndex, uint32_t pipelineIndex);
    // Camera kind 9: the tracking design's output word for the entry, and the register write.
    KhwTransfer writeTrackingOutputConfig(uint32_t formatIndex, uint32_t pipelineIndex);
    void start() override;
    // Forwards to the camera's soft trigger; its transfer is released unwaited.
    void softTrigger() override;

    // ---- settings, tables and configuration (kgrbfpgacamerafx2settings.cpp)
    // The FPGA record set; its set operation applies a record (0) or makes it the defaults (1).
    class FpgaConfigObject : public KuSerializableObject<KgrbConfigs::FpgaConfig>
    {
    public:
        explicit FpgaConfigObject(KgrbFpgaCameraFX2* grabber)
            : KuSerializableObject<KgrbConfigs::FpgaConfig>(KgrbConfigs::FpgaConfig::serializableName(),
                                                            KgrbConfigs::FpgaConfig::prototype()),
              m_grabber(grabber)
        {
        }
        using KuSerializableObject<KgrbConfigs::FpgaConfig>::setValue;
        KuVariant setValue(uint32_t which, const KgrbConfigs::FpgaConfig& record) override;

    private:
        KgrbFpgaCameraFX2* const m_grabber;
    };

    void exposeSensorProperties() override;
    void onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result) override;
    void onPropertyGet(uint32_t id) override;
    KuEmpty onCallback(const KuPropertyAttribsChangedCallback& record) override;
    using KgrbBaseCamera::onCallback;
    using KgrbBase::setConfig;
    // 0: the ring size (clipped) and the RAM-grab mode are set; 1: they become the defaults. The
    // result holds the merged KhwTransfer.
    KuVariant setConfig(uint32_t which, const KgrbConfigs::FpgaConfig& record);
    KhwTransfer uploadLuts();
    KhwTransfer uploadLut(const KuDataBuffer<unsigned char>& table, uint32_t sensorPortIndex);
    KhwTransfer uploadDefectTable(uint32_t sensorPortIndex);
    // The defective-pixel result of every port ("gp/dpmr", "cam<i>/gp/dpmr" with several ports),
    // looked up again in the camera's store; the grabber hears its attribute changes.
    void connectDefectLists();
    void setAutoExposureRegs(uint32_t sensorPortIndex);
    KuRect<int> mapRoiPropToSourceImage(uint32_t sensorPortIndex, uint32_t id, const KuRect<int>& rect) override;
    KuRect<int> mapRoiSourceImageToProp(uint32_t sensorPortIndex, uint32_t id, const KuRect<int>& rect) override;
    KuSerializer* getConfigStore() override;

    FpgaConfigObject& getFpgaConfigObject() { return m_fpgaConfigObject; }
    KgrbConfigs::FpgaConfig& getFpgaConfig(uint32_t which = 0) { return m_fpgaConfigObject.getrConfig(which); }
    KipDefectivePixelManagement* getDefectResult(uint32_t sensorPortIndex) const;
    // A sensor in monochrome mode (false without a sensor).
    static bool isMonochromeSensor(KhwCamSensorInterface* sensor);
    KgrbProperty<PROPID_GRAB_DEVICE_TESTPATTERN_ENABLE_B>& getTestPatternEnable() { return m_testPatternEnable; }
    KgrbProperty<PROPID_GRAB_DEVICE_TESTPATTERN_COL_STEP_I>& getTestPatternColumnStep() { return m_testPatternColumnStep; }
    KgrbProperty<PROPID_GRAB_DEVICE_TESTPATTERN_ROW_STEP_I>& getTestPatternRowStep() { return m_testPatternRowStep; }
    KgrbProperty<PROPID_GRAB_DEVICE_TESTPATTERN_FRAME_STEP_I>& getTestPatternFrameStep() { return m_testPatternFrameStep; }

protected:
    // The FPGA design the camera runs (PROPID_CAM_FPGA_DESIGN_E of the camera).
    uint32_t fpgaDesign();

    // Null when the grabber runs over a link of its own.
    KusbFpgaCameraFX2* const m_camera;
    KgrbFpgaCameraLink& m_link;
    int64_t m_hostTimeBase = 0;
    uint64_t m_fpgaTimeBase = 0;
    int64_t m_fpgaTickFrequency = 0;
    // The high word of the FPGA time base is not known yet (no footer since the last start).
    bool m_timeBasePending = false;
    uint32_t m_currentPortIndex = 0;
    KgrbProperty<PROPID_GRAB_DEVICE_BAYER_HQ_B> m_bayerHq;
    // Shared by images without look-up table or extra data (no allocation per image).
    const KgrbImage::Buffer m_emptyBuffer;

private:
    KgrbFpgaCameraFX2(const std::string& name, KusbFpgaCameraFX2* camera, std::unique_ptr<KgrbFpgaCameraLink> link);
    std::unique_ptr<KgrbFpgaCameraLink> m_ownLink;

    // ---- format application, settings and tables
    // Takes the registration of the FPGA record out of the store it went into.
    struct StoreRegistration
    {
        ~StoreRegistration();
        KuSerializer* store = nullptr;
        KuSerializable* object = nullptr;
    };
    // Re-uploads the tables after a correction table was rebuilt.
    class LutChangedSink : public KuCallbackSink<KgrbLutChangedCallback>
    {
    public:
        explicit LutChangedSink(KgrbFpgaCameraFX2* grabber) : m_grabber(grabber) {}
        KuEmpty onCallback(const KgrbLutChangedCallback& record) override;

    private:
        KgrbFpgaCameraFX2* const m_grabber;
    };

    // The construction steps of the settings (called by the constructor).
    void initSettings();
    KgrbFpgaControlLink& control();
    // The design's register blocks; scratch words where the design lacks a block.
    uint16_t* portBlock(uint32_t sensorPortIndex);
    uint16_t* frameBufferBlock(uint32_t pipelineIndex);
    // Ring size and RAM-grab reactions: stop with reason 7, write, restart.
    void changeDeviceRing(bool sizeChanged);
    // Writes the register image and releases the transfer.
    void writeRegistersUnwaited();
    void setTestPatternWords(uint32_t id);
    float readAutoExposureMean();
    void onDefectResultChanged(const KuPropertyInterface* sender);
    uint32_t roiBorder(uint32_t sensorPortIndex);
    // The Bayer order of a colour sensor's window at `origin` (sensor pixels): the order its
    // orientation names, moved by the window's distance from the window the orientation holds for
    // (the sensor's power-on window, a place on its array whatever window it reads now). The
    // filter lies on the sensor's array, so a window of the other parity starts on another colour.
    static uint32_t windowBayerFormat(KhwCamSensorInterface& sensor, uint32_t orientationFormat,
                                      const KuPoint<int>& origin);
    // The sensor window of that size that an entry other than a user ROI one reads: centred in
    // `area`, or in the sensor's range where it would reach outside it.
    static KuRect<int> centredSensorWindow(KhwCamSensorInterface& sensor, const KuSize<int>& size,
                                           const KuRect<int>& area);
    // Per pipeline, the region of its first sensor that its list was built from: its entries'
    // sizes and Bayer orders are those of windows centred in it, wherever an entry applied before
    // left the sensor's region (empty before the first list).
    std::vector<KuRect<int>> m_listRegions;
    // Per pipeline, the window the entry applied last left its first sensor in: while the sensor
    // still reads it, a rebuilt list keeps the region it was built from (a user ROI entry's window
    // is not the region the full-size entries are made of).
    std::vector<KuRect<int>> m_appliedWindows;

    KgrbProperty<PROPID_GRAB_DEVICE_RINGBUFFER_IMAGES_READY_I> m_ringImagesReady{0};
    KgrbProperty<PROPID_GRAB_DEVICE_AE_MEAN_GRAY_F> m_aeMean{0.0f};
    int32_t m_lastAeFrame = 0;
    KgrbProperty<PROPID_GRAB_DEVICE_AWB_MEAN_RED_F> m_awbMeanRed{0.0f};
    KgrbProperty<PROPID_GRAB_DEVICE_AWB_MEAN_GREEN_F> m_awbMeanGreen{0.0f};
    KgrbProperty<PROPID_GRAB_DEVICE_AWB_MEAN_BLUE_F> m_awbMeanBlue{0.0f};
    KgrbProperty<PROPID_GRAB_DEVICE_TESTPATTERN_ENABLE_B> m_testPatternEnable{false, false, false, true, true, true};
    KgrbProperty<PROPID_GRAB_DEVICE_TESTPATTERN_COL_STEP_I> m_testPatternColumnStep{4, 4, 0, 1023, 4, true};
    KgrbProperty<PROPID_GRAB_DEVICE_TESTPATTERN_ROW_STEP_I> m_testPatternRowStep{4, 4, 0, 255, 4, true};
    KgrbProperty<PROPID_GRAB_DEVICE_TESTPATTERN_FRAME_STEP_I> m_testPatternFrameStep{4, 4, 0, 255, 4, true};
    KuPropertyEnumval<PROPID_GRAB_DEVICE_RAMGRAB_MODE_BUFFERING> m_ramGrabBuffering;
    KuPropertyEnumval<PROPID_GRAB_DEVICE_RAMGRAB_MODE_BUFFERING_DT> m_ramGrabBufferingDt;
    KuPropertyEnumval<PROPID_GRAB_DEVICE_RAMGRAB_MODE_LOW_LATENCY> m_ramGrabLowLatency;
    KuPropertyEnumval<PROPID_GRAB_DEVICE_RAMGRAB_MODE_LOW_LATENCY_DT> m_ramGrabLowLatencyDt;
    std::vector<KipDefectivePixelManagement*> m_defectResults;
    // Blocks of the register image that the design lacks.
    struct tScratch
    {
        uint16_t port[10] = {};
        uint16_t frameBuffer[7] = {};
        uint16_t output[3] = {};
        uint16_t input[3] = {};
        uint16_t pipe[11] = {};
    };
    tScratch m_scratch;
    // The register access of a real camera whose link has none of its own.
    std::unique_ptr<KgrbFpgaControlLink> m_cameraControl;
    FpgaConfigObject m_fpgaConfigObject{this};
    StoreRegistration m_fpgaConfigRegistration;
    LutChangedSink m_lutChangedSink{this};
};
