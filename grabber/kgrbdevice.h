#pragma once
// KgrbDevice: the open device. From the device key it builds the hardware camera of the key's family
// and the grabber that fits it, one image converter per sensor port (with a view hiding some of its
// settings, added below the port's sensor data), and publishes everything as one property tree. An
// Ethernet camera whose FPGA design is still pending (0x21400000) is completed when the design gets
// a real value (setFpgaDesign, or any later change to a real value); it never gets plug-ins.
//
// Stored configurations (kgrbdevicestoredconfigs.cpp): ten slots, selected by PROPID_GRAB_CONFIG_E
// (0x30060000 + slot); activation, store, delete, export (a memory file-system image, the form
// ".kcc" files hold) and import, and the comparison with the configuration as last activated or
// stored. The device's own records: one converter record per port ("cv", or "cam<i>/cv" with
// several ports), "_d" (description) and "_v" (date and format number).
//
// The static part decides which device families the program looks for (plug-and-play settings file
// "kgrbdevice.ini") and owns the plug-and-play enumerator filter built from them.
//
// GUI thread only.

#include "foundation/devices/khwdevicekey.h"
#include "foundation/core/kucallback.h"
#include "foundation/memory/kudatabuffer.h"
#include "foundation/memory/kupoolallocator.h"
#include "foundation/properties/kupropertyfilter.h"
#include "foundation/properties/kupropertyprovider.h"
#include "foundation/core/kutimer.h"
#include "grabber/kgrbbase.h"
#include "grabber/kgrbdevicerecords.h"
#include "grabber/kgrbproperty.h"
#include "hardware/khwpnpenumeratorfilter.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class KethCamera;
class KgrbEthCamera;
class KhwConfigManagerInterface;
class KipImageConverter;
class KuBaseAllocator;
class KuPropertyInterface;
class KuRtProperty;
class KgrbFpgaCameraFX2;
class KusbBaseCameraFX2;
class KusbCameraFX2;
class KusbFpgaCameraFX2;

// The loaded plug-and-play settings.
class KgrbDevicePnpConfig
{
public:
    static constexpr uint32_t NOT_LOADED = 0x7FFF;
    enum eClass : uint32_t { CLASS_LOC = 1, CLASS_USB = 2, CLASS_ETH = 4 };

    // Status 0, mask NOT_LOADED, then load().
    KgrbDevicePnpConfig();
    // Reads the settings file; a missing or unreadable file gives the defaults (LOC and USB).
    void load();

    // 0 no entry found, 1 some, 2 all three.
    uint32_t status = 0;
    uint32_t supportedClasses = NOT_LOADED;
};

class KgrbDevice : public KuPropertyProvider, private KuCallbackSink<KgrbFormatChangedCallback>
{
public:
    static constexpr uint32_t DESIGN_PENDING = 0x21400000;
    static constexpr uint32_t LUT_POOL_BLOCK_SIZE = 4096;
    static constexpr uint32_t LUT_POOL_MAX_FREE = 64;
    static constexpr uint32_t SLOT_COUNT = 10;
    static constexpr unsigned long SELECTOR_BASE = 0x30060000ul;
    // Progress of a store: the caller's value and the percentage done.
    using tProgressCallback = void (*)(void* user, float percent);

    // Builds the device of the key's family; a key of no family leaves an inert device. A failure
    // while the camera pair is built deletes what was built and passes the error on.
    KgrbDevice(const std::string& name, const KhwDeviceKey& key, uint32_t initialSlot, KuBaseAllocator* allocator);
    // A device around a camera grabber built elsewhere (a grabber over a test or simulated camera):
    // the grabber's properties are published as the device's; no converters, no plug-ins.
    KgrbDevice(const std::string& name, std::unique_ptr<KgrbBase> grabber);
    KgrbDevice(const KgrbDevice&) = delete;
    KgrbDevice& operator=(const KgrbDevice&) = delete;
    ~KgrbDevice() override;

    const KhwDeviceKey& getDeviceKey() const { return m_deviceKey; }
    // The USB camera's name, else the Ethernet camera's name (the mount of its files), else empty.
    std::string getDeviceName() const;
    // ---- stored configurations
    // Slots of the camera's configuration manager; 0 without one.
    uint32_t getMaxConfigurations() const;
    // The manager's name of the slot; empty without a manager.
    std::string getConfigurationName(uint32_t slot) const;
    // Loads the slot (acquisition stopped around the load) and makes it the active one.
    KhwTransfer activateConfiguration(uint16_t slot);
    // What the last load of a slot could not read of it (which slot, which records), as the
    // manager says it (also in the log); empty when the slot was read whole.
    const std::string& getConfigurationProblem() const { return m_configurationProblem; }
    // Stores the current settings into the slot; compresses the camera's firmware first when the
    // free memory is short. The callback (may be null) hears 0 and 100 percent.
    KhwTransfer storeConfiguration(int slot, tProgressCallback callback, void* user);
    // Why the last store failed, in a sentence for the user: what the slot holds now, then why
    // (the camera's own words where it gave them: the disk, the folder, the lock); empty after a
    // store that was done. The failure's details go to the log.
    const std::string& getStoreProblem() const { return m_storeProblem; }
    // What the last store that was done could not write of the boot bytes the camera reads at its
    // start (a sentence each: what the camera starts with, then why); empty when it wrote them all.
    const std::vector<std::string>& getBootByteFailures() const { return m_bootByteFailures; }
    // Always an empty transfer.
    KhwTransfer deleteConfiguration(int slot);
    // The configuration as a memory file-system image (an Ethernet camera's: its server's data);
    // with a port index, that port's records are also found at the root.
    KuDataBuffer<unsigned char> getConfiguration(bool withoutKey, int sensorPortIndex);
    // Loads an exported configuration into the active slot's settings. KxHwConfigMismatch "the
    // config key <...> does not match current device" for another camera model unless skipped.
    KhwTransfer importConfiguration(const KuDataBuffer<unsigned char>& data, bool skipKeyCheck);
    bool isConfigurationModified();
    // The active configuration was written by a format newer than this program's.
    bool isConfigNewerThanSoftware() const;
    bool needsFirmwareCompression(int slot);
    // Publishes the value of every existing slot with its name, removes the others.
    void updateConfigEnumValues();
    // The slot the selector holds.
    uint16_t getActiveSlot() const;
    const KgrbConfigs::ConfigVersionInfo& getVersionInfo(uint32_t which) const { return m_versionRecord.get(which); }
    KgrbBase* getGrabber() const { return m_grabber.get(); }
    int getSensorPortCount() const;
    KuPropertyInterface* getSensorPropertyInterface(uint32_t sensorPortIndex) const;
    KipImageConverter* getConverter(uint32_t sensorPortIndex) const { return m_converters[sensorPortIndex].get(); }
    size_t getConverterCount() const { return m_converters.size(); }
    KuPropertyFilter* getConverterView(uint32_t sensorPortIndex) const { return m_converterViews[sensorPortIndex].get(); }
    KethCamera* getEthCamera() const { return m_ethCamera.get(); }
    // The USB camera of either USB family, else null.
    KusbBaseCameraFX2* getUsbCamera() const { return m_usbCamera; }
    // A USB camera that can change its bus speed.
    bool canSwitchUsbSpeed() const;
    // Forwards to the USB camera (1 full speed, 2 high speed); false without one.
    bool switchUsbSpeed(unsigned speed);
    bool isUsbHighSpeed() const;
    // prefix_Product_000042[_YYYY-MM-DD_hh-mm-ss][_suffix].extension, every character of the joined
    // name that is not a letter, digit, '+', '-' or '#' made '_'.
    std::string buildFileName(const std::string& prefix, const std::string& suffix, bool withTime,
                              const std::string& extension) const;
    // Sets PROPID_CAM_FPGA_DESIGN_E (clipped) through the device's properties and completes the
    // transfer of the set.
    virtual void setFpgaDesign(unsigned long value);
    bool isDesignPending() const { return m_designPending; }
    // Times the completion after a real design value ran.
    uint32_t getCompletionCount() const { return m_completions; }
    const KuDataBuffer<unsigned char>& getReferenceConfiguration() const { return m_referenceConfig; }
    KuPoolAllocator& getLutPool() { return m_lutPool; }
    bool isAllocatorUsable() const { return m_allocatorUsable; }

    // The image plug-in chain: one shared image-processing state, then per sensor port the seven
    // plug-ins in their run order, each added to the grabber (which owns them).
    void addPlugins();

    void onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result) override;
    KuEmpty onCallback(const KuPropertyAttribsChangedCallback& record) override;
    using KuPropertyProvider::onCallback;

    // ---- program-wide folders and clock ----
    // The folders of FPGA configuration files (n = 1 or 2; overridable as FPGAProgramFiles1 and
    // FPGAProgramFiles2), built once, on first use, and of the plug-ins' files (GrabberPluginFiles),
    // built at each call so that the plug-ins follow a changed override; normalised, ending with
    // "/".
    static const std::string& getFpgaProgramFolder(int n);
    static std::string getPluginFilesFolder();
    // Started at the first call: the timer through which the FPGA grabber takes its time base.
    static const KuTimer& getProgramTimer();

    // ---- plug-and-play ----
    static bool isSupportedDeviceKey(const KhwDeviceKey& key);
    static void setSupportedDeviceClasses(uint32_t mask);
    static uint32_t getSupportedDeviceClasses();
    static KhwPnpEnumeratorFilter& getPnpEnumeratorFilter();
    // The Ethernet camera discovery the filter adds for bit 2 (tests replace it; null: the
    // process-wide discovery).
    static void setEthernetEnumerator(KhwPnpEnumeratorInterface* enumerator);
    // The same for the USB enumerator that bit 1 adds (null: KusbWin32::getPnpEnumerator()).
    static void setUsbEnumerator(KhwPnpEnumeratorInterface* enumerator);
    // Forgets the loaded mask so that the next request reads the settings again (tests).
    static void resetPnpState();

private:
    KuEmpty onCallback(const KgrbFormatChangedCallback& record) override;
    void createConverters();
    void configureConverters();
    // The Ethernet family's completion: sensor properties, converters, converter records.
    void completeEthernet();
    // The FPGA family's completion once a design runs: sensor properties, converters, plug-ins,
    // configuration properties and records, defect lists, the selected slot activated.
    void completeFpga();
    // The USB families' configuration part of the completion.
    void completeConfigurations();
    void rememberConfiguration();
    void destroyPair();
    // The ten slot values of the selector (published as the slots exist).
    void buildSlotValues();
    // Passes on what the completion kept back, in arrival order.
    void releaseHeldNotifications();
    // The configuration operations' access to the camera's manager and store.
    KhwConfigManagerInterface* configManager() const;
    KuSerializer* configStore() const;
    // Publishes the selector and the description property, then the slot values.
    void publishConfigProperties();
    // The device's records with the names they are registered under.
    void forEachConfigRecord(const std::function<void(KuSerializable*, const std::string&)>& visit);
    // The converter records and "_d", "_v" into the store (once).
    void registerConfigRecords();
    void unregisterConfigRecords();
    // Sets the selector without activating the slot.
    void setSelector(uint16_t slot);

    // "_d": applying the current value sets the published description, applying the defaults also
    // its default.
    class DescriptionRecord : public KgrbDescriptionRecord
    {
    public:
        DescriptionRecord();
        KgrbProperty<PROPID_GRAB_CONFIG_DESCRIPTION_S>& published() { return get(0).description; }

    protected:
        KuVariant apply(uint32_t which, const KgrbConfigs::ConfigDescription& value) override;
    };

    DescriptionRecord m_descriptionRecord;
    KgrbVersionRecord m_versionRecord;
    std::unique_ptr<KgrbBase> m_grabber;
    KgrbEthCamera* m_ethGrabber = nullptr;
    KuPropertyFilter m_grabberView;
    KusbBaseCameraFX2* m_usbCamera = nullptr;
    std::unique_ptr<KusbCameraFX2> m_fx2Camera;
    std::unique_ptr<KusbFpgaCameraFX2> m_fpgaCamera;
    KgrbFpgaCameraFX2* m_fpgaGrabber = nullptr;
    std::unique_ptr<KethCamera> m_ethCamera;
    KhwDeviceKey m_deviceKey;
    KgrbProperty<PROPID_GRAB_CONFIG_E> m_configSelector;
    std::vector<std::unique_ptr<KuRtProperty>> m_slotValues;
    std::vector<std::shared_ptr<KipImageConverter>> m_converters;
    std::vector<std::shared_ptr<KuPropertyFilter>> m_converterViews;
    KuPoolAllocator m_lutPool;
    KuDataBuffer<unsigned char> m_referenceConfig;
    std::string m_configurationProblem;
    std::string m_storeProblem;
    std::vector<std::string> m_bootByteFailures;
    bool m_allocatorUsable = true;
    bool m_designPending = false;
    bool m_completing = false;
    // While set, the device's own attribute-change notifications are kept back in m_held.
    bool m_holding = false;
    std::vector<std::pair<KuPropertyInterface*, KuPropertyAttribsChangedPayload>> m_held;
    uint32_t m_completions = 0;
    bool m_configPublished = false;
    bool m_recordsRegistered = false;
    // Set while the device itself writes the selector: no activation follows.
    bool m_settingSelector = false;
};
