/*
 * Ties one camera device to its grabber. The device key selects an Ethernet, FPGA USB or FX2 USB
 * camera; its grabber is shown as a child provider through a property filter and gets one image
 * converter, with its own filtered view, per sensor port. FX2 cameras, and Ethernet cameras
 * without a pending FPGA design, finish setup in the constructor. The others finish it when a
 * design-change notification arrives, holding notifications meanwhile and replaying them
 * afterwards. Process-wide state also lives here: program folders, a program timer, and the
 * plug-and-play filter whose device classes come from an INI file or from
 * setSupportedDeviceClasses.
 */
#include "grabber/kgrbdevice.h"

#include "ethernet/kethcamera.h"
#include "ethernet/kethcameraconfigmanager.h"
#include "ethernet/kethdevicekeydata.h"
#include "ethernet/kethpnpcamera.h"
#include "foundation/devices/kucameradevicekeys.h"
#include "foundation/files/kuinireader.h"
#include "foundation/log/kulogstream.h"
#include "foundation/files/kuprogrampaths.h"
#include "foundation/properties/kupropertyattrib.h"
#include "foundation/properties/kupropids.h"
#include "foundation/files/kuvirtualfilesystem.h"
#include "foundation/properties/kurtproperty.h"
#include "foundation/core/kxbase.h"
#include "grabber/cameras/kgrbcamerafx2.h"
#include "grabber/cameras/kgrbethcamera.h"
#include "grabber/cameras/kgrbfpgacamerafx2.h"
#include "grabber/kgrbproperty.h"
#include "hardware/khwcamsensorinterface.h"
#include "image/kipimageconverter.h"
#include "usb/kusbbasecamerafx2.h"
#include "usb/kusbcamerafx2.h"
#include "usb/kusbfpgacamerafx2.h"
#include "usb/kusbpnpwin32.h"
#include "usb/kusbwin32.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace {

// Mask for the value bit of an attributes-changed notification. Other attribute changes pass
// straight to the base handler.
constexpr uint32_t VALUE_BIT = kuPropertyAttrib::PROPERTY_ATTRIB_VALUE;

// Executes a transfer a property set returned, if any.
void completeSetResult(const KuVariant& result)
{
    // Results of any other type are ignored. checkPending runs the transfer that the set left
    // open.
    if (result.isType<KhwTransfer>())
        result.getcr<KhwTransfer>().checkPending();
}

} // namespace

// The selector ranges over SLOT_COUNT values from SELECTOR_BASE and starts at SELECTOR_BASE +
// initialSlot. A key of no known family returns before any grabber exists, so the device then has
// no sensor ports and no converters.
KgrbDevice::KgrbDevice(const std::string& /*name*/, const KhwDeviceKey& key, uint32_t initialSlot,
                       KuBaseAllocator* allocator)
    : m_versionRecord(KgrbConfigs::ConfigVersionInfo::serializableName(), KgrbConfigs::ConfigVersionInfo()),
      m_grabberView("", nullptr, 0), m_deviceKey(key),
      m_configSelector(SELECTOR_BASE + initialSlot, SELECTOR_BASE, SELECTOR_BASE, SELECTOR_BASE + SLOT_COUNT - 1, 1ul,
                       true),
      m_lutPool(LUT_POOL_BLOCK_SIZE, LUT_POOL_MAX_FREE)
{
    buildSlotValues();
    m_lutPool.setParentAllocator(allocator);
    // The allocator is taken as usable until the grabber's own allocator refuses the parent.
    m_allocatorUsable = true;
    try {
        if (isEthCameraDeviceKey(key)) {
            m_ethCamera = std::make_unique<KethCamera>("", key);
            m_ethCamera->init(true);
            const KuPropertyReference design = m_ethCamera->getPropertyReference(uint32_t(PROPID_CAM_FPGA_DESIGN_E));
            // Only a writable design property holding DESIGN_PENDING delays the Ethernet setup.
            m_designPending = design.isValid() && design.isWritable() && design.get<unsigned long>() == DESIGN_PENDING;
            auto grabber = std::make_unique<KgrbEthCamera>("", m_ethCamera.get());
            // The typed grabber pointers are non-owning aliases of m_grabber, kept so
            // family-specific calls need no casts.
            m_ethGrabber = grabber.get();
            m_grabber = std::move(grabber);
        } else if (isFpgaCameraDeviceKey(key)) {
            m_fpgaCamera = std::make_unique<KusbFpgaCameraFX2>(nullptr, key);
            // m_usbCamera aliases whichever USB camera is owned, for the speed and name queries.
            m_usbCamera = m_fpgaCamera.get();
            m_fpgaCamera->setBitFileSearchDirs(getFpgaProgramFolder(1), getFpgaProgramFolder(2));
            auto grabber = std::make_unique<KgrbFpgaCameraFX2>("", m_fpgaCamera.get());
            m_fpgaGrabber = grabber.get();
            m_grabber = std::move(grabber);
        } else if (isFx2CameraDeviceKey(key)) {
            m_fx2Camera = std::make_unique<KusbCameraFX2>(nullptr, key);
            m_usbCamera = m_fx2Camera.get();
            m_fx2Camera->init();
            m_grabber = std::make_unique<KgrbCameraFX2>("", m_fx2Camera.get());
        } else {
            return;
        }
        m_grabber->setLutAllocator(&m_lutPool);
        if (allocator && m_grabber->getAllocator())
            m_allocatorUsable = m_grabber->getAllocator()->setParentAllocator(allocator);
        // An FPGA camera exposes its sensors once a design runs.
        if (!m_designPending && !m_fpgaCamera)
            m_grabber->exposeSensorProperties();
        m_grabberView.setSource(m_grabber.get(), 0);
        addChildProvider(&m_grabberView);
        // Format changes on the grabber reach the second onCallback below, which updates the
        // matching converters.
        m_grabber->KuCallbackSource<KgrbFormatChangedCallback>::connect(this);
        createConverters();
        // Setup finishes here only where the sensor data is already available; otherwise
        // onCallback completes it. Ethernet devices take their converter configurations from the
        // camera instead of activating a slot.
        if (m_fx2Camera) {
            configureConverters();
            completeConfigurations();
        } else if (m_ethCamera && !m_designPending) {
            configureConverters();
            completeEthernet();
        }
    } catch (const KxBase&) {
        // destroyPair removes the registrations made so far before the KxBase is rethrown. Other
        // exception types are not caught here.
        destroyPair();
        throw;
    }
    if (!m_allocatorUsable)
        kuLogW << "KgrbDevice: cannot use specified allocator for image or LUT buffers" << KuLogStream::endLine;
}

void KgrbDevice::buildSlotValues()
{
    // Creates one action property per slot, taken from the catalogue enum values starting at
    // PROPID_GRAB_CONFIG_FACTORY_DEFAULTS. Each holds its slot index and is created not writable.
    for (uint32_t i = 0; i < SLOT_COUNT; ++i) {
        const KgrbPropCatalogue::tEnumval* slot = KgrbPropCatalogue::findEnumval(PROPID_GRAB_CONFIG_FACTORY_DEFAULTS + i);
        m_slotValues.push_back(std::make_unique<KuRtProperty>(
            slot->id, slot->name, slot->description, KuBaseProperty::PROPERTY_TYPE_INT, KuVariant(int(i)), false,
            KuVariant(), KuVariant(), KuVariant(), KuVariant(), KuBaseProperty::PROPERTY_TYPE_ACTION));
    }
}

void KgrbDevice::destroyPair()
{
    // Teardown runs in reverse order of setup. Registrations and the callback link go first, views
    // are detached while the grabber still exists, and the grabber is destroyed before the cameras
    // it was built over.
    unregisterConfigRecords();
    if (m_grabber)
        m_grabber->KuCallbackSource<KgrbFormatChangedCallback>::unregisterSink(this);
    removeChildProvider(&m_grabberView);
    m_grabberView.setSource(nullptr, 0);
    // The loop does nothing if no grabber was made, since there is then no sensor data to detach
    // from.
    for (uint32_t i = 0; i < m_converterViews.size() && m_grabber; ++i)
        m_grabber->getSensorData(i).removeChildProvider(m_converterViews[i].get());
    m_ethGrabber = nullptr;
    m_fpgaGrabber = nullptr;
    m_grabber.reset();
    m_usbCamera = nullptr;
    m_fx2Camera.reset();
    m_fpgaCamera.reset();
    m_ethCamera.reset();
}

KgrbDevice::~KgrbDevice()
{
    destroyPair();
    m_referenceConfig = KuDataBuffer<unsigned char>();
    m_converterViews.clear();
    m_converters.clear();
}

std::string KgrbDevice::getDeviceName() const
{
    if (m_usbCamera)
        return m_usbCamera->getMemoryPath();
    if (m_ethCamera)
        return m_ethCamera->getDeviceName();
    // Empty when no camera of a known family was created.
    return std::string();
}

bool KgrbDevice::canSwitchUsbSpeed() const
{
    // The USB queries answer false for Ethernet devices and when no camera exists.
    return m_usbCamera && m_usbCamera->isUsbSpeedSwitchable();
}

bool KgrbDevice::switchUsbSpeed(unsigned speed)
{
    return m_usbCamera && m_usbCamera->switchUsbSpeed(speed);
}

bool KgrbDevice::isUsbHighSpeed() const
{
    return m_usbCamera && m_usbCamera->isUsbHighSpeed();
}

int KgrbDevice::getSensorPortCount() const
{
    return m_grabber ? int(m_grabber->getSensorPortCount()) : 0;
}

KuPropertyInterface* KgrbDevice::getSensorPropertyInterface(uint32_t sensorPortIndex) const
{
    // Requires a grabber: unlike getSensorPortCount, this has no null check.
    return m_grabber->getGrabInterface()->getSensor(sensorPortIndex).get();
}

void KgrbDevice::createConverters()
{
    // Converters are made only once; later calls keep the existing ones and their views.
    if (!m_converters.empty())
        return;
    for (uint32_t i = 0; i < m_grabber->getSensorPortCount(); ++i) {
        auto converter = std::make_shared<KipImageConverter>();
        auto view = std::make_shared<KuPropertyFilter>("", converter.get(), 0);
        m_converters.push_back(converter);
        m_converterViews.push_back(view);
        // Each view hides the converter's HLS support property.
        view->setAllowed(uint32_t(PROPID_CONVERTER_HLS_SUPPORT_B), false, 3);
        m_grabber->getSensorData(i).addChildProvider(view.get());
    }
}

void KgrbDevice::configureConverters()
{
    for (uint32_t i = 0; i < m_converters.size(); ++i) {
        KuPropertyInterface* sensor = getSensorPropertyInterface(i);
        // A port without sensor properties counts as colour.
        bool monochrome = false;
        if (sensor) {
            const KuPropertyReference mono = sensor->getPropertyReference(uint32_t(PROPID_CAM_MONOCHROME_MODE_B));
            monochrome = mono.isValid() && mono.get<bool>();
        }
        KipImageConverter& converter = *m_converters[i];
        const KuPropertyReference gray = converter.getPropertyReference(uint32_t(PROPID_CONVERTER_PREFER_GRAY_OUTPUT_B));
        if (gray.isValid()) {
            // Both the default and the current value follow the sensor, so resetting the converter
            // to its defaults keeps the choice.
            gray.getProperty()->setDefault(monochrome);
            (void)gray.set(monochrome);
            // The configuration activated next sets the current record over the user's defaults,
            // themselves reset from the factory defaults when no defaults are stored: both prefer
            // grey output as well, or a monochrome sensor would lose it there.
            for (const uint32_t record : {KipImageConverter::DEFAULTS, KipImageConverter::FACTORY_DEFAULTS}) {
                KuProperty<PROPID_CONVERTER_PREFER_GRAY_OUTPUT_B>& defaults = converter.getrConfig(record).preferGray;
                defaults.setDefault(monochrome);
                defaults.setValue(monochrome);
            }
        }
        // Each converter reads the format of the pipeline that its port feeds.
        converter.setSourceFormat(m_grabber->getcrFormat(m_grabber->getPipelineIndex(i)));
        bool bayer = false;
        if (sensor) {
            const KuPropertyReference type = sensor->getPropertyReference(uint32_t(PROPID_CAM_DEVICE_TYPE_E));
            // Bayer needs a valid device-type property with a value other than 0x10450002, and a
            // colour sensor. Only then is the Bayer HQ option shown in that port's view.
            bayer = type.isValid() && type.get<unsigned long>() != 0x10450002ul && !monochrome;
        }
        m_converterViews[i]->setAllowed(uint32_t(PROPID_CONVERTER_BAYER_HQ_B), bayer, 1);
        // Port 0 drives the grabber's own Bayer HQ. The grabber's property is hidden from the
        // device view and set from converter 0, and onCallback keeps the two in step afterwards.
        if (bayer && i == 0) {
            const KuPropertyReference hq = m_grabber->getPropertyReference(uint32_t(PROPID_GRAB_DEVICE_BAYER_HQ_B));
            if (hq.isValid() && hq.isWritable()) {
                m_grabberView.setAllowed(uint32_t(PROPID_GRAB_DEVICE_BAYER_HQ_B), false, 1);
                (void)hq.set(converter.getPropertyReference(uint32_t(PROPID_CONVERTER_BAYER_HQ_B)).get<bool>());
            }
        }
    }
}

void KgrbDevice::completeConfigurations()
{
    // The plug-ins register their records before the activation loads them.
    addPlugins();
    // Properties are published before the records are registered, and both happen before
    // activation loads the active slot. The activation's transfer is run at once.
    publishConfigProperties();
    registerConfigRecords();
    if (m_fpgaGrabber)
        m_fpgaGrabber->connectDefectLists();
    activateConfiguration(getActiveSlot()).checkPending();
}

void KgrbDevice::completeFpga()
{
    // Sensor properties must exist before configureConverters looks up the monochrome mode and
    // device type.
    m_grabber->exposeSensorProperties();
    configureConverters();
    completeConfigurations();
}

void KgrbDevice::completeEthernet()
{
    // All converter requests are gathered into one transfer and run together before the
    // configuration is remembered.
    KhwTransfer requests;
    for (uint32_t i = 0; i < m_converters.size(); ++i)
        requests += m_ethGrabber->requestConverterConfig(
            i, static_cast<KuSerializableObject<KipImageConverterConfigs::ConverterConfig>*>(m_converters[i].get()));
    requests.checkPending();
    rememberConfiguration();
}

void KgrbDevice::setFpgaDesign(unsigned long value)
{
    const KuPropertyReference design = getPropertyReference(uint32_t(PROPID_CAM_FPGA_DESIGN_E));
    if (!design.isValid())
        throw KxBase("KgrbDevice::setFpgaDesign no FPGA design property");
    // Throws KxBase when the device exposes no design property. The value goes through setClipped,
    // and any transfer it returns runs before this method returns.
    completeSetResult(design.setClipped(value));
}

KuEmpty KgrbDevice::onCallback(const KuPropertyAttribsChangedCallback& record)
{
    if ((record.bits & VALUE_BIT) && m_grabber) {
        // m_completing blocks a second completion when the completion itself changes the design
        // value. A design still equal to DESIGN_PENDING waits for the next change.
        if (record.id == uint32_t(PROPID_CAM_FPGA_DESIGN_E) && (m_ethGrabber || m_fpgaGrabber) && !m_completing) {
            const KuPropertyReference design = getPropertyReference(uint32_t(PROPID_CAM_FPGA_DESIGN_E));
            if (design.isValid() && design.get<unsigned long>() != DESIGN_PENDING) {
                // The listeners hear of the completion's changes once it is done.
                m_completing = true;
                // From here on, every notification is queued in m_held, including nested ones
                // raised by the completion.
                m_holding = true;
                try {
                    if (m_fpgaGrabber) {
                        completeFpga();
                    } else {
                        m_grabber->exposeSensorProperties();
                        configureConverters();
                        completeEthernet();
                    }
                } catch (...) {
                    // On failure, holding ends and the queue is flushed before the rethrow.
                    // m_designPending stays set and m_completions is not counted, so a later
                    // design change starts the completion again.
                    m_completing = false;
                    releaseHeldNotifications();
                    throw;
                }
                m_completing = false;
                m_designPending = false;
                ++m_completions;
                // After the release m_holding is false, so the notification that started the
                // completion reaches the base handler after the ones it caused.
                releaseHeldNotifications();
            }
        } else if (record.id == uint32_t(PROPID_GRAB_CONFIG_E)) {
            rememberConfiguration();
        } else if (record.id == uint32_t(PROPID_CONVERTER_BAYER_HQ_B) && !m_converters.empty()) {
            const KuPropertyReference hq = m_grabber->getPropertyReference(uint32_t(PROPID_GRAB_DEVICE_BAYER_HQ_B));
            if (hq.isValid() && hq.isWritable())
                (void)hq.set(m_converters[0]->getPropertyReference(uint32_t(PROPID_CONVERTER_BAYER_HQ_B)).get<bool>());
        }
    }
    if (m_holding) {
        m_held.emplace_back(record.sender, KuPropertyAttribsChangedPayload(record.id, record.bits, record.arg));
        return KuEmpty();
    }
    return KuPropertyProvider::onCallback(record);
}

void KgrbDevice::releaseHeldNotifications()
{
    m_holding = false;
    std::vector<std::pair<KuPropertyInterface*, KuPropertyAttribsChangedPayload>> held;
    // Swapping first leaves m_held empty during the replay. Notifications raised by the replay,
    // now that holding is off, go straight to the base handler, and the vector is not changed
    // under the loop.
    held.swap(m_held);
    for (const auto& [sender, payload] : held)
        KuPropertyProvider::onCallback(KuPropertyAttribsChangedCallback(sender, payload));
}

void KgrbDevice::onPropertySet(uint32_t id, const KuVariant& /*previous*/, bool changed, KuVariant* result)
{
    // Choosing a slot loads it.
    if (!changed || id != uint32_t(PROPID_GRAB_CONFIG_E) || m_settingSelector)
        return;
    const KhwTransfer activation = activateConfiguration(getActiveSlot());
    if (!result)
        return;
    // The caller's existing result comes first and the activation second, in one transfer that
    // replaces the result.
    KhwTransfer merged;
    merged.appendVariant(*result);
    merged += activation;
    *result = KuVariant(merged);
}

KuEmpty KgrbDevice::onCallback(const KgrbFormatChangedCallback& record)
{
    // Several ports may feed the same pipeline, so every converter whose port maps to the changed
    // pipeline gets the new format.
    for (uint32_t i = 0; i < m_converters.size(); ++i)
        if (uint32_t(m_grabber->getPipelineIndex(i)) == record.value)
            m_converters[i]->setSourceFormat(m_grabber->getcrFormat(int32_t(record.value)));
    return KuEmpty();
}

std::string KgrbDevice::buildFileName(const std::string& prefix, const std::string& suffix, bool withTime,
                                      const std::string& extension) const
{
    std::string name;
    // Empty parts are skipped, so separators never double up.
    const auto join = [&name](const std::string& part) {
        if (part.empty())
            return;
        if (!name.empty())
            name += '_';
        name += part;
    };
    join(prefix);
    join(m_deviceKey.getProductName());
    char serial[16];
    // Serial numbers are zero-padded to six digits.
    std::snprintf(serial, sizeof(serial), "%06u", unsigned(m_deviceKey.getSerialNumber()));
    join(serial);
    if (withTime) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        // localtime_r fills a caller-owned tm, so no shared static buffer is involved.
        localtime_r(&now, &local);
        char stamp[32];
        std::strftime(stamp, sizeof(stamp), "%Y-%m-%d_%H-%M-%S", &local);
        join(stamp);
    }
    join(suffix);
    // Example: prefix "shot", product name "A 1", serial 42, no time and extension "png" join to
    // "shot_A 1_000042". The space becomes an underscore, giving "shot_A_1_000042.png". The
    // extension is appended after this pass and stays as passed.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '#')
            c = '_';
    return name + "." + extension;
}

// ---------------------------------------------------------------------------------------------
// program-wide folders and clock

namespace {

std::string specialFolder(uint32_t kind, const std::string& name, const std::string& overrideName)
{
    std::string folder = kuNormalizePath(kuSpecialDir::makeSpecialPath(kind, name, "", overrideName));
    // An empty path becomes "/". Every result ends in a slash, so names can be appended directly.
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

} // namespace

const std::string& KgrbDevice::getFpgaProgramFolder(int n)
{
    // Both folders are resolved once, on the first call. Any n other than 2 gives the first
    // folder.
    static const std::string first = specialFolder(1, "FPGAProgramFiles", "FPGAProgramFiles1");
    static const std::string second = specialFolder(1, "FPGAProgramFiles", "FPGAProgramFiles2");
    return n == 2 ? second : first;
}

std::string KgrbDevice::getPluginFilesFolder()
{
    // Unlike the FPGA folders, this one is resolved anew on each call.
    return specialFolder(0x10002, "", "GrabberPluginFiles");
}

const KuTimer& KgrbDevice::getProgramTimer()
{
    // A timer runs from its construction.
    static const KuTimer timer;
    // The static is created on the first call, so elapsed time counts from the first call to this
    // method.
    return timer;
}

// ---------------------------------------------------------------------------------------------
// plug-and-play settings and filter

namespace {

struct PnpState
{
    // NOT_LOADED marks that the INI settings have not been applied yet. reloadRequest starts true,
    // so the first filter request applies the classes.
    uint32_t supportedClasses = KgrbDevicePnpConfig::NOT_LOADED;
    bool reloadRequest = true;
    std::unique_ptr<KhwPnpEnumeratorFilter> filter;
    // Set through setEthernetEnumerator and setUsbEnumerator; null means the default enumerator is
    // used.
    KhwPnpEnumeratorInterface* ethernet = nullptr;
    KhwPnpEnumeratorInterface* usb = nullptr;
};

PnpState& pnpState()
{
    static PnpState state;
    return state;
}

} // namespace

KgrbDevicePnpConfig::KgrbDevicePnpConfig()
{
    load();
}

void KgrbDevicePnpConfig::load()
{
    // Status 0 and the LOC plus USB mask remain when the INI file holds none of the three keys.
    status = 0;
    supportedClasses = CLASS_LOC | CLASS_USB;
    const std::string path = kuSpecialDir::makeSpecialPath(2, "kgrbdevice", "ini", "KgrbDeviceIni");
    kuLogI.printf("KgrbDevicePnpConfig::load from \"%s\"", path.c_str());
    KuIniReader ini(path, true, KuIniReader::MODE_READ_ONLY, true);
    static const char* const section = "KGRBDEVICE_PNP";
    bool loc = true, usb = true, eth = false;
    uint32_t found = 0;
    // A missing key takes its default and is not counted.
    const auto read = [&](const char* key, bool& value, bool defaultValue) {
        if (ini.readValueDef(std::string(section), std::string(key), value, defaultValue)) {
            ++found;
        } else {
            value = defaultValue;
        }
    };
    read("SUPPORT_LOC_B", loc, true);
    read("SUPPORT_USB_B", usb, true);
    read("SUPPORT_ETH_B", eth, false);
    // Any key found rebuilds the mask from all three flags, with missing ones at their defaults.
    // Status 2 means all three were found, 1 means some were. Example: only SUPPORT_ETH_B=true
    // gives LOC, USB and ETH with status 1.
    if (found != 0) {
        supportedClasses = (loc ? CLASS_LOC : 0u) | (usb ? CLASS_USB : 0u) | (eth ? CLASS_ETH : 0u);
        status = found == 3 ? 2 : 1;
    }
    std::string line = found ? "loaded " : "default ";
    line += "config: device support";
    if (supportedClasses & CLASS_LOC)
        line += " LOC";
    if (supportedClasses & CLASS_USB)
        line += " USB";
    if (supportedClasses & CLASS_ETH)
        line += " ETH";
    if (supportedClasses == 0)
        line += " none";
    kuLogI << line << KuLogStream::endLine;
}

bool KgrbDevice::isSupportedDeviceKey(const KhwDeviceKey& key)
{
    // The families in the order the constructor tries them.
    return isFpgaCameraDeviceKey(key) || isFx2CameraDeviceKey(key) || isEthCameraDeviceKey(key);
}

void KgrbDevice::setSupportedDeviceClasses(uint32_t mask)
{
    // NOT_LOADED reads the INI file now, through a temporary config.
    if (mask == KgrbDevicePnpConfig::NOT_LOADED)
        mask = KgrbDevicePnpConfig().supportedClasses;
    PnpState& state = pnpState();
    state.supportedClasses = mask;
    // The mask is stored before the filter is fetched, so a pending reload inside
    // getPnpEnumeratorFilter applies the new mask rather than the old one.
    KhwPnpEnumeratorFilter& filter = getPnpEnumeratorFilter();
    // Only USB and Ethernet have enumerators here; CLASS_LOC adds none. Injected enumerators take
    // precedence over the default ones.
    filter.removeAllEnumerators();
    if (mask & KgrbDevicePnpConfig::CLASS_USB)
        filter.addEnumerator(state.usb ? state.usb : &KusbWin32::getPnpEnumerator());
    if (mask & KgrbDevicePnpConfig::CLASS_ETH)
        filter.addEnumerator(state.ethernet ? state.ethernet : &KethPnpCamera::instance());
}

uint32_t KgrbDevice::getSupportedDeviceClasses()
{
    // The classes are loaded lazily, on the first query.
    if (pnpState().supportedClasses == KgrbDevicePnpConfig::NOT_LOADED)
        setSupportedDeviceClasses(KgrbDevicePnpConfig::NOT_LOADED);
    return pnpState().supportedClasses;
}

KhwPnpEnumeratorFilter& KgrbDevice::getPnpEnumeratorFilter()
{
    PnpState& state = pnpState();
    if (!state.filter)
        state.filter = std::make_unique<KhwPnpEnumeratorFilter>(&KgrbDevice::isSupportedDeviceKey);
    // reloadRequest is cleared before the nested setSupportedDeviceClasses call, which calls back
    // into this method, so the reload happens only once.
    if (state.reloadRequest) {
        state.reloadRequest = false;
        setSupportedDeviceClasses(state.supportedClasses);
    }
    return *state.filter;
}

void KgrbDevice::setEthernetEnumerator(KhwPnpEnumeratorInterface* enumerator)
{
    // Takes effect at the next setSupportedDeviceClasses; enumerators already in the filter are
    // not replaced.
    pnpState().ethernet = enumerator;
}

void KgrbDevice::setUsbEnumerator(KhwPnpEnumeratorInterface* enumerator)
{
    pnpState().usb = enumerator;
}

void KgrbDevice::resetPnpState()
{
    PnpState& state = pnpState();
    // The filter object itself is kept but emptied. The classes go back to NOT_LOADED, and the
    // next filter request reloads them from the INI file.
    if (state.filter)
        state.filter->removeAllEnumerators();
    state.supportedClasses = KgrbDevicePnpConfig::NOT_LOADED;
    state.reloadRequest = true;
}
