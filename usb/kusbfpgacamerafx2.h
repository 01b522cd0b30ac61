#pragma once
// KusbFpgaCameraFX2: the USB camera whose FX2 controller carries an FPGA between the image sensors
// and the USB pipes. The constructor decides from the product and from two ini files in the
// camera's memory ("/client0.ini": board, FPGA part, hardware id, RAM; "/client1.ini": the
// sensors of the multi-sensor board) the camera kind, the sensor ports, the FPGA part and the
// board's RAM size; nothing is loaded into the FPGA yet. Setting PROPID_CAM_FPGA_DESIGN_E runs
// init(), which loads the design (".bit" file chosen from the kind, part, hardware id and sensor
// link), programs the design clock, settles the capabilities and finds the sensors.
//
// Camera kinds: 9 product 0x00F2 (three ports, marker tracking designs), 10 the single-sensor
// boards (and every camera without "/client0.ini"), 11 the board "ZelGQ2" (the multi-sensor
// design), 12 the MT9M413 cameras 0xFB10 and 0xFC10. Kind 8 exists only during construction.
//
// Everything read from the camera's memory is outside input: the FPGA part must be one of
// "3s400fg320" and "3s1000fg320" and the hardware id a small number, the RAM list and the sensor
// list are bounded, and a ".bit" file is only looked for by its plain name in the two design
// folders (and the current folder), never elsewhere.
//
// Implementation by concern: kusbfpgacamerafx2.cpp (construction, camera-memory ini files,
// destructor), kusbfpgacamerafx2design.cpp (design selection and loading, design clock),
// kusbfpgacamerafx2sensors.cpp (sensor ini file and sensor discovery).
//
// Not copyable. Used by the thread that drives the camera.

#include "foundation/files/kuinireader.h"
#include "foundation/properties/kuproperty.h"
#include "foundation/properties/kupropertyenumval.h"
#include "foundation/records/kuserializableobject.h"
#include "hardware/khwbasegrabbingfpgadesign.h"
#include "hardware/khwcy22393.h"
#include "hardware/khwdac6573.h"
#include "hardware/khwxep2i2chost.h"
#include "usb/kusbbasecamerafx2.h"
#include "usb/kusbfpgacamerafx2config.h"
#include "usb/kusbfpgafx2.h"

#include <array>
#include <functional>
#include <set>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The failures of the FPGA camera: message and the device key.
KX_DECLARE_EXCEPTION(KxUsbFpgaCameraFX2, KxUsbFpgaFX2);

class KusbFpgaCameraFX2 : public KusbBaseCameraFX2, public KuSerializableObject<KusbFpgaCameraFX2Config>
{
public:
    using tFpgaConfigObject = KuSerializableObject<KusbFpgaCameraFX2Config>;

    // Camera kinds.
    enum : uint32_t {
        KIND_BOARD_FROM_INI = 8,
        KIND_WQZ = 9,
        KIND_GQX = 10,
        KIND_YDK = 11,
        KIND_QKV = 12,
    };
    // How the sensors are attached.
    enum : uint32_t {
        SENSOR_LINK_NONE = 0,
        SENSOR_LINK_PARALLEL = 1,
        SENSOR_LINK_SERIAL = 2,
        SENSOR_LINK_VIDEO_INPUT = 3,
        SENSOR_LINK_XEP2 = 4,
    };
    // The values of PROPID_CAM_FPGA_DESIGN_E.
    enum : uint32_t {
        DESIGN_UNPROGRAMMED = 0x21400000,
        DESIGN_GRABBER_ONLY = 0x21400001,
        DESIGN_FIXED_MARKER_TRACKING = 0x21400002,
        DESIGN_BLOB_MARKER_TRACKING = 0x21400003,
    };

    // The FPGA parts a design file may be built for.
    static constexpr const char* kPartXc3s400 = "3s400fg320";
    static constexpr const char* kPartXc3s1000 = "3s1000fg320";
    // Bounds of what the camera's memory may describe.
    static constexpr uint32_t kMaxHardwareId = 99;
    static constexpr uint32_t kMaxRamEntries = 16;
    static constexpr uint32_t kMaxSensors = 4;
    // The RAM of a board without "/client0.ini", and of kind 9.
    static constexpr uint32_t kOldBoardRamSize = 0x4000000;
    static constexpr uint32_t kWqzRamSize = 0x100000;

    // One row of the design table: what init loads for a camera kind and requested design.
    struct tDesignRow
    {
        uint32_t kind;
        // The requested design the row is for; 0: any.
        uint32_t requestedDesign;
        // Design clock on output 3 in MHz; 0: not programmed.
        float designClockMHz;
        // FPGA clock while the design runs and while it is loaded.
        float runClockMHz;
        float configClockMHz;
        // The ".bit" file name with "{part}" (FPGA part), "{id}" (hardware id) and "{if}" (sensor
        // interface) to fill in.
        const char* namePattern;
        // The expected design date; empty: decided by the sensor interface (kinds 10, 11).
        const char* date;
        uint32_t footerBytes;
        uint32_t footerBytesPerBlock;
    };
    static const std::vector<tDesignRow>& designTable();

    // What init loads, decided from the camera: the ".bit" file name, its expected date (empty:
    // none), the sensor interface ("scx", "vip", "xep2"; empty for kinds 9 and 12) and the format
    // support flags (Indexed8, FPGA downsampling).
    struct tDesignChoice
    {
        const tDesignRow* row = nullptr;
        std::string fileName;
        std::string date;
        std::string sensorInterface;
        bool supportsIndexed8 = false;
        bool supportsDownsampling = false;
    };
    // The inputs of the choice.
    struct tDesignInputs
    {
        uint32_t kind = 0;
        uint32_t requestedDesign = DESIGN_GRABBER_ONLY;
        std::string fpgaPart;
        uint32_t hardwareId = 0;
        uint32_t sensorLink = 0;
        uint32_t portCount = 1;
        uint16_t productId = 0;
    };
    // Throws KxUsbFpgaCameraFX2 (with the key) for an unsupported part, a hardware id out of
    // range, or a kind without designs.
    static tDesignChoice chooseDesign(const tDesignInputs& inputs, const KhwDeviceKey& key);
    // Whether the text is a part the designs are built for.
    static bool isSupportedFpgaPart(const std::string& part);
    // Whether a file name is a plain name: not empty, no '/', '\\' or "..".
    static bool isPlainFileName(const std::string& name);

    // What the camera's memory (mounted at memoryPath) says of the board: from "/client0.ini"
    // (kept in client0 when it exists), else from "/fpgatype" (then kind 10 with 64 MiB RAM).
    // kind is the camera kind so far; 8 becomes 11 for the board "ZelGQ2", else 10.
    struct tBoardDescription
    {
        uint32_t kind = 0;
        std::string fpgaPart;
        uint32_t hardwareId = 0;
        uint32_t ramSize = 0;
    };
    static tBoardDescription describeBoard(const std::string& memoryPath, uint32_t kind, const KhwDeviceKey& key,
                                           std::shared_ptr<KuIniReader>& client0);
    // The sum of the RAM sizes "/client0.ini" lists: at most kMaxRamEntries entries ("ram_count",
    // 0 when missing), each above 0, the sum below 4 GiB; else KxUsbFpgaCameraFX2. A listed
    // entry without "size" throws KxIniSectionOrEntryNotFound.
    static uint32_t ramSizeOf(KuIniReader& ini, const KhwDeviceKey& key);
    // The sensors "/client1.ini" lists: 1 to kMaxSensors, each of type "MT9V022" or "MT9V024" on
    // port id 1 to 4 ("sensor_port", else "sensor_id", else its place + 1), monochrome when so
    // marked; the board must be "ZelXEP2". Else KxUsbFpgaCameraFX2.
    struct tIniSensor
    {
        uint32_t type = 0;
        bool monochrome = false;
        uint32_t portId = 0;
    };
    static std::vector<tIniSensor> parseSensorIni(KuIniReader& ini, const KhwDeviceKey& key);

    // Reads the camera and its memory (see above); the FPGA stays reset.
    KusbFpgaCameraFX2(KuPropertyProvider* parent, const KhwDeviceKey& key);
    KusbFpgaCameraFX2(const KusbFpgaCameraFX2&) = delete;
    KusbFpgaCameraFX2& operator=(const KusbFpgaCameraFX2&) = delete;
    // Resets the FPGA and switches the clock outputs off unless the device is gone; throws
    // nothing.
    ~KusbFpgaCameraFX2() override;

    // Loads the requested design (a PROPID_CAM_FPGA_DESIGN_E value; "unprogrammed" leaves the
    // FPGA reset) and finds the sensors. The returned transfer is already executed. A failed
    // load leaves the FPGA reset and the design property at "unprogrammed".
    KhwTransfer init(uint32_t requestedDesign);
    // Programs the design clock (output 3; kind 9 also the RAM clock on output 2 at twice the
    // rate); returns the transfer for the caller to execute. Nothing when already at that
    // frequency, and never on kind 11.
    KhwTransfer setDesignClockMHz(float megahertz);
    // The two folders searched for ".bit" files.
    void setBitFileSearchDirs(const std::string& dir1, const std::string& dir2);

    // ---- for the grabber (getCameraKind: the base's)
    // Null until a design was loaded.
    KhwBaseGrabbingFpgaDesign* getDesign() const { return m_design.get(); }
    // The FPGA clock really produced, MHz.
    float getFpgaClockMHz() const { return m_fpga.getFpgaClockMHz(); }
    uint32_t getFooterBytes() const { return m_footerBytes; }
    uint32_t getFooterBytesPerBlock() const { return m_footerBytesPerBlock; }
    // {Indexed8 output, FPGA downsampling} of the loaded design.
    std::pair<bool, bool> getFormatSupport() const { return {m_supportsIndexed8 != 0, m_supportsDownsampling != 0}; }
    // Product 0xFC00 with a serial number: every port shares one format and one timing.
    bool isSynchronizedPortsMode() const { return m_multiCameraMaster != 0; }
    // The binning the FPGA does for a sensor behind a serializer, and the binning formats.
    bool hasFpgaBinning() const { return isExternalSensor(); }
    bool hasBinningFormats() const { return isBinningSupported(); }

    // ---- read at construction
    const std::string& getFpgaPart() const { return m_fpgaPart; }
    uint32_t getHardwareId() const { return m_hardwareId; }
    uint32_t getSensorLink() const { return m_sensorLink; }
    uint32_t getFpgaRamSize() const { return m_ramSize; }
    uint16_t getFpgaStartOption() const { return m_startOption; }
    bool isMultiCameraMaster() const { return m_multiCameraMaster != 0; }
    uint32_t getHardwareRevision() const;
    const std::vector<bool>& getPortFound() const { return m_portFound; }
    int getFirstFoundPort() const { return m_firstFoundPort; }
    KusbFpgaFX2& getFpga() { return m_fpga; }
    const std::string& getBitFileDir1() const { return m_bitFileDir1; }
    const std::string& getBitFileDir2() const { return m_bitFileDir2; }

    // ---- configuration records
    using KusbBaseCameraFX2::setValue;
    using tFpgaConfigObject::setValue;
    // "fpcm": 0 sets the start-up speed property of the camera; 1 makes the value the default of
    // the current and the defaults record; other copies nothing.
    KuVariant setValue(uint32_t which, const KusbFpgaCameraFX2Config& record) override;

    // ==== registers, grab interface, settings and stored configurations
    // (kusbfpgacamerafx2grab.cpp, kusbfpgacamerafx2settings.cpp, kusbfpgacamerafx2configs.cpp)

    // ---- control registers: reads wait; writes send the design's whole register image
    // count x 2 bytes from register first.
    KuDataBuffer<unsigned char> readFpgaRegisters(uint32_t first, uint32_t count);
    uint16_t readFpgaRegister16(uint32_t index);
    // Registers from 0: 46 on kind 10, 56 on kind 11, 6 on kind 12, none on others.
    KuDataBuffer<unsigned char> readStatusBlock();
    // Empty without a loaded design.
    KhwTransfer writeDesignRegisters();
    KhwBaseMemory& getFpgaRamInterface();

    // ---- grab interface
    // Product 0xFC00: (port id - 1) / 2; otherwise 0.
    uint32_t getPipelineOfPort(const uint32_t& portId) override;
    // Toggles the soft-trigger bit; empty without a trigger/strobe block.
    KhwTransfer softTrigger() override;
    KhwTransfer cameraPrepareRead(uint32_t stallReason, uint32_t flags) override;
    // The first read after a preparation releases the camera (hold off, run on).
    KhwTransfer readImageData(uint32_t pipelineIndex, KuDataBuffer<unsigned char>& buffer) override;
    KhwTransfer grabTerminate(uint32_t stallReason) override;
    uint32_t getStallReason(const KxIoError& error) override;
    KuBaseAllocator* getBufferAllocator() override;
    // Pulses the camera reset bit and waits.
    void cameraReset();
    // Pulses the frame-counter reset; the base moves on past the last frame of port 0.
    void resetFrameCounter();
    uint32_t getFrameCounterBase() const { return m_frameCounterBase; }
    void setFrameCounterBase(uint32_t base) { m_frameCounterBase = base; }
    std::vector<uint32_t>& getLastFrameCounters() { return m_lastFrameCounter; }
    bool isGrabActive() const { return m_grabActive != 0; }
    uint16_t getIlluminationLevel() const { return m_illuminationLevel; }

    // ---- settings to the hardware
    // updateTriggerParams and updateStrobeParams.
    KhwTransfer applyTriggerConfig() override;
    KhwTransfer applyStrobeConfig() override;
    KhwTransfer updateTriggerParams();
    KhwTransfer updateStrobeParams();
    KhwTransfer setPixelClock(float megahertz) override;
    // Kinds 10 and 11: every port's vertical-sync timeout word.
    KhwTransfer setVsyncTimeout(double recommendation);
    void onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result) override;
    using KusbBaseCameraFX2::onCallback;
    KhwTransfer onCallback(const KhwCamSensorTimingChanged& record) override;
    KhwTransfer onCallback(const KhwCamSensorFormatChanged& record) override;

    // ---- stored configurations
    KuVariant onCallback(const KhwConfigLoadCallback& record) override;
    KuVariant onCallback(const KhwConfigStoreCallback& record) override;
    // Applies the old-style record n of "OLD" where the loaded entries lack the lighting record
    // ("lt") or a found port's sensor record ("<port>/hv71x1"); defaults: the apply mode.
    KhwTransfer loadOldStyleConfig(uint32_t n, bool defaults, const std::set<std::string>& loadedKeys);
    // Sets the property; a value its range refuses gives its default, with a W line.
    template <class P, class T>
    void setConfigEntrySafely(P& property, const T& value);

protected:
    // The sensors of "/client1.ini" (product 0xFC00): creates the ports.
    void readSensorIniFile();

    // ---- parts of construction (kusbfpgacamerafx2.cpp)
    void chooseFirstKind();
    void readBoardRevision();
    // "/client0.ini", or "/fpgatype" when it is missing; the start option.
    void readBoardDescription();
    void offerDesigns();
    void publishBootEepromSettings();

    // ---- parts of init (kusbfpgacamerafx2design.cpp, kusbfpgacamerafx2sensors.cpp)
    // Releases the sensors from their buses and the design; the port block's codes.
    void releaseSensors(uint8_t& interfaceCode, uint16_t& widthCode);
    void loadDesign(uint32_t requestedDesign, uint8_t interfaceCode, uint16_t widthCode);
    void settleCapabilities();
    std::string featuresText() const;
    void findSensors(KhwTransfer& result);
    void publishFoundProperties();
    // The I2C host of the sensors; null on the multi-sensor board while no design runs (its
    // sensors are reached only through the design).
    KhwBaseI2cHost* sensorHost();

    std::vector<bool> m_portFound;
    int m_firstFoundPort = -1;
    KusbFpgaFX2 m_fpga;
    std::unique_ptr<KhwBaseGrabbingFpgaDesign> m_design;
    std::shared_ptr<KuIniReader> m_client0Ini;
    std::shared_ptr<KuIniReader> m_client1Ini;
    std::string m_fpgaPart;
    uint32_t m_hardwareId = 0;
    KuProperty<PROPID_CAM_FPGA_DESIGN_E> m_fpgaDesignProperty;
    KuPropertyEnumval<PROPID_CAM_FPGA_DESIGN_UNPROGRAMMED> m_designUnprogrammed;
    KuPropertyEnumval<PROPID_CAM_FPGA_DESIGN_GRABBER_ONLY> m_designGrabberOnly;
    KuPropertyEnumval<PROPID_CAM_FPGA_DESIGN_FIXED_MARKER_TRACKING> m_designFixedMarkerTracking;
    KuPropertyEnumval<PROPID_CAM_FPGA_DESIGN_BLOB_MARKER_TRACKING> m_designBlobMarkerTracking;
    KhwCY22393::ClockSetting m_designClock;
    uint32_t m_footerBytes = 0;
    uint32_t m_footerBytesPerBlock = 0;
    uint8_t m_readPrepared = 0;
    uint8_t m_illuminationFollowsGrab = 1;
    uint8_t m_grabActive = 0;
    uint8_t m_autoPixelClockBusy = 0;
    uint16_t m_illuminationLevel = 0;
    KuProperty<PROPID_MULTICAM_MASTER_EXPOSURE_TIME_F> m_masterExposureProperty{0.0f};
    KuProperty<PROPID_MULTICAM_MASTER_HBLANK_DURATION_I> m_masterHBlankProperty{0};
    KuProperty<PROPID_MULTICAM_MASTER_VBLANK_DURATION_I> m_masterVBlankProperty{0};
    std::unique_ptr<KhwDac6573> m_dac0;
    std::unique_ptr<KhwDac6573> m_dac1;
    std::unique_ptr<KhwXep2I2cHost> m_xepI2cHost;
    uint32_t m_frameCounterBase = 0;
    uint8_t m_supportsIndexed8 = 0;
    uint8_t m_supportsDownsampling = 0;
    std::string m_bitFileDir1;
    std::string m_bitFileDir2;
    uint16_t m_lockedDeserializerMask = 0;
    std::vector<uint32_t> m_lastFrameCounter;
    uint8_t m_multiCameraMaster = 0;
    uint32_t m_sensorLink = SENSOR_LINK_NONE;
    // A design was loaded by the last init (the FPGA is reset otherwise).
    bool m_designRunning = false;

    // Board facts read at construction.
    uint32_t m_ramSize = 0;
    uint16_t m_startOption = 1;
    // The sensor class and monochrome flag of the product (all ports but on 0xFC00).
    uint32_t m_sensorClass = 0;
    bool m_monochrome = false;
    // I2C bus of the DAC and clock synthesiser, and of the boot EEPROM.
    uint16_t m_dacBus = kNoBus;
    uint16_t m_memoryBus = kNoBus;

private:
    // ==== registers, grab interface, settings and stored configurations
    // Byte n of a block (n even: low byte of word n / 2); 0 and nothing without the block.
    static uint8_t blockByte(const uint16_t* block, uint32_t n);
    static void setBlockByte(uint16_t* block, uint32_t n, uint8_t value);
    // Word n of the control block, the trigger/strobe block, a port's block (by port index) and
    // kind 9's marker-tracking record of a port; null where the design has none.
    uint16_t* controlWord(uint32_t n);
    uint16_t* triggerStrobeBlock();
    uint16_t* portBlock(uint32_t portIndex);
    uint16_t* markerRecord(uint32_t portIndex);
    // Whether the serial sensor links are locked (status 7 on 0xFC00, else status 5 bit 5 clear).
    bool deserializersLocked(uint16_t status5);
    // The frame rate of the first found port's sensor; 0 without one.
    float firstFoundFrameRate() const;
    float firstFoundFloat(uint32_t id, float missing) const;
    bool firstFoundHas(uint32_t id) const;
    // The action's transfers for the sensor of every found port.
    KhwTransfer forEachFoundSensor(const std::function<KhwTransfer(KhwCamSensorInterface&)>& action);
    // The release at the first read after a preparation.
    void releaseCamera();
    // After the sensors were found: the timing handler once (for no sensor in particular) and the
    // status LED into the register image.
    KhwTransfer startFoundSensors();
    bool anyTriggerActive() const
    {
        return m_externalTriggerActive || m_softTriggerActive || m_freeRunSequentialActive || m_internalTriggerActive;
    }
    KhwTransfer setAutoPixelClock(bool evenWhenZero);
    // Marks the sensor records of the found ports for the configuration's serializer.
    void markSensorRecords(KuSerializer& serializer);
};
