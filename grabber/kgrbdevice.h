#pragma once
// KgrbDevice: the open device. From the device key it builds the hardware camera of the key's family
// and the grabber that fits it, one image converter per sensor port (with a view hiding some of its
// settings, added below the port's sensor data), and publishes everything as one property tree. An
// Ethernet camera whose FPGA design is still pending (0x21400000) is completed when the design gets
// a real value (setFpgaDesign, or any later change to a real value); it never gets plug-ins.
//
// The static part decides which device families the program looks for (plug-and-play settings file
// "kgrbdevice.ini") and owns the plug-and-play enumerator filter built from them.
//
// GUI thread only.

#include "foundation/khwdevicekey.h"
#include "foundation/kucallback.h"
#include "foundation/kudatabuffer.h"
#include "foundation/kupoolallocator.h"
#include "foundation/kupropertyfilter.h"
#include "foundation/kupropertyprovider.h"
#include "grabber/kgrbbase.h"
#include "hardware/khwpnpenumeratorfilter.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class KethCamera;
class KgrbEthCamera;
class KipImageConverter;
class KuBaseAllocator;
class KuPropertyInterface;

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
    // Slots of the camera's configuration manager; 0 without one.
    uint32_t getMaxConfigurations() const;
    KgrbBase* getGrabber() const { return m_grabber.get(); }
    int getSensorPortCount() const;
    KuPropertyInterface* getSensorPropertyInterface(uint32_t sensorPortIndex) const;
    KipImageConverter* getConverter(uint32_t sensorPortIndex) const { return m_converters[sensorPortIndex].get(); }
    size_t getConverterCount() const { return m_converters.size(); }
    KuPropertyFilter* getConverterView(uint32_t sensorPortIndex) const { return m_converterViews[sensorPortIndex].get(); }
    KethCamera* getEthCamera() const { return m_ethCamera.get(); }
    // USB speed switching needs a USB camera; none of the families built here has one yet.
    bool canSwitchUsbSpeed() const { return false; }
    bool switchUsbSpeed(unsigned /*speed*/) { return false; }
    bool isUsbHighSpeed() const { return false; }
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

    // ---- plug-and-play ----
    static bool isSupportedDeviceKey(const KhwDeviceKey& key);
    static void setSupportedDeviceClasses(uint32_t mask);
    static uint32_t getSupportedDeviceClasses();
    static KhwPnpEnumeratorFilter& getPnpEnumeratorFilter();
    // The Ethernet camera discovery the filter adds for bit 2 (tests replace it; null: the
    // process-wide discovery).
    static void setEthernetEnumerator(KhwPnpEnumeratorInterface* enumerator);
    // Forgets the loaded mask so that the next request reads the settings again (tests).
    static void resetPnpState();

private:
    KuEmpty onCallback(const KgrbFormatChangedCallback& record) override;
    void createConverters();
    void configureConverters();
    // The Ethernet family's completion: sensor properties, converters, converter records.
    void completeEthernet();
    void rememberConfiguration();
    void destroyPair();

    std::unique_ptr<KgrbBase> m_grabber;
    KgrbEthCamera* m_ethGrabber = nullptr;
    KuPropertyFilter m_grabberView;
    std::unique_ptr<KethCamera> m_ethCamera;
    KhwDeviceKey m_deviceKey;
    std::vector<std::shared_ptr<KipImageConverter>> m_converters;
    std::vector<std::shared_ptr<KuPropertyFilter>> m_converterViews;
    KuPoolAllocator m_lutPool;
    KuDataBuffer<unsigned char> m_referenceConfig;
    bool m_allocatorUsable = true;
    bool m_designPending = false;
    bool m_completing = false;
    uint32_t m_completions = 0;
};
