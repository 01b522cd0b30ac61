// KgrbDevice: the stored configurations, the slot selector and the device's own records.
#include "grabber/kgrbdevice.h"

#include "ethernet/kethcamera.h"
#include "foundation/files/kufileutils.h"
#include "foundation/log/kulogstream.h"
#include "foundation/properties/kupropids.h"
#include "foundation/properties/kurtproperty.h"
#include "foundation/records/kuserializer.h"
#include "foundation/files/kuvirtualfilesystem.h"
#include "foundation/core/kxbase.h"
#include "foundation/transfers/kxioerror.h"
#include "grabber/kgrbproperty.h"
#include "hardware/khwconfigmanagerinterface.h"
#include "hardware/khwdatabuffermemory.h"
#include "hardware/khwmemfilesystem.h"
#include "hardware/kxhwdeviceerror.h"
#include "image/kipimageconverter.h"
#include "usb/kusbbasecamerafx2.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>

namespace {

// The names the settings window shows a configuration's records by (its tabs, its name and
// date), for what a load says of the records it could not read; a port's own records name their
// port. A record not listed is said by its own name.
std::map<std::string, std::string> recordNames(const KuSerializer* store)
{
    // Several records share one label: "lvl", "cLut" and "cLut3" all show as "filter", and each
    // sensor chip record shows as "sensor".
    static const std::map<std::string, std::string> shown = {
        {"_d", "name"},           {"_v", "date"},          {"grb", "grabbing"},
        {"roi", "region of interest"},                     {"pxc", "timing"},
        {"lt", "illumination"},   {"trg", "trigger"},      {"sht", "strobe"},
        {"sled", "status LED"},   {"fpcm", "USB start-up"}, {"fpga", "FPGA design"},
        {"cv", "converter"},      {"lvl", "filter"},       {"cLut", "filter"},
        {"cLut3", "filter"},      {"dpms", "defect pixel"}, {"dpmr", "defect pixel map"},
        {"mt9v022", "sensor"},    {"mt9t001", "sensor"},   {"mt9m413", "sensor"},
        {"mt9v403", "sensor"},    {"hv71x1", "sensor"},    {"saa7111", "analog"},
    };
    // With no store the map comes back empty, so no record gets a shown name.
    std::map<std::string, std::string> names;
    if (!store)
        return names;
    for (const std::string& key : store->getEnabledKeys()) {
        std::string record = key;
        std::string port;
        const size_t slash = key.find('/');
        // A key counts as a port's record only when it starts with "cam" and has a slash; any
        // other key is looked up whole.
        if (slash != std::string::npos && key.rfind("cam", 0) == 0) {
            // atoi reads the digits after "cam" and stops at the slash, and the port is shown
            // counting from one: "cam1/trg" becomes "trigger (port #2)".
            port = " (port #" + std::to_string(std::atoi(key.c_str() + 3) + 1) + ")";
            record = key.substr(slash + 1);
        }
        const auto found = shown.find(record);
        // A record missing from the table keeps its own name, still with any port suffix:
        // "cam0/xyz" gives "xyz (port #1)".
        names[key] = (found == shown.end() ? record : found->second) + port;
    }
    return names;
}

// A failed store in a sentence for the user: what the slot holds now, then why, without the
// program's class names or codes (the log keeps those).
std::string storeProblem(std::string outcome, const KxBase& failure)
{
    std::string why;
    // An I/O failure explains itself through its own wording; any other failure falls back to its
    // what() text, trimmed below.
    if (const auto* io = dynamic_cast<const KxIoError*>(&failure)) {
        why = "the camera's memory did not take a write, because " + io->inWords();
    } else {
        // "<Class>::<function> <text>": the text.
        why = failure.what();
        const size_t space = why.find(' ');
        // The first word is dropped only when "::" occurs before the first space. So "Khw::store
        // bad size" gives "bad size", while a text without "::" is kept whole, because find
        // returns npos, which is larger than any position.
        if (space != std::string::npos && why.find("::") < space)
            why.erase(0, space + 1);
        // (what the slot holds is said first, not again)
        if (const size_t again = why.find("; " + outcome); !outcome.empty() && again != std::string::npos)
            why.erase(again, outcome.size() + 2);
    }
    // storeConfiguration always passes a non-empty outcome, because it supplies its own when the
    // manager gives none.
    if (!outcome.empty())
        outcome[0] = char(std::toupper(static_cast<unsigned char>(outcome[0])));
    // Worked example: outcome "slot 3 was not stored" and failure "Kx::f timeout" give "Slot 3 was
    // not stored: timeout.".
    return outcome + ": " + why + ".";
}

// The generic name of a slot.
std::string slotName(uint16_t slot)
{
    if (slot == 0)
        return "factory defaults";
    if (slot == 1)
        return "user defaults";
    // Slot numbers from 2 up get a single character after the '#': slot 3 gives "user config #3".
    return std::string("user config #") + char('0' + slot);
}

// Runs the work with acquisition stopped when it ran; acquisition starts again afterwards, also
// when the work fails (then the work's error is the one that passes on).
template <class Work>
void whileStopped(KgrbBase* grabber, Work&& work)
{
    // A null grabber counts as not grabbing, so the work runs without any stop or start around it.
    const bool wasGrabbing = grabber && grabber->isGrabbing();
    if (wasGrabbing)
        grabber->stop();
    try {
        work();
    } catch (...) {
        // On failure the restart is still tried, but its own exception is only logged, so the
        // rethrow passes the work's error on.
        if (wasGrabbing) {
            try {
                grabber->start();
            } catch (const std::exception& e) {
                kuLogE << "KgrbDevice: restarting acquisition failed: " << e.what() << KuLogStream::endLine;
            }
        }
        throw;
    }
    // On success the restart sits outside the try, so a failing start reaches the caller directly.
    if (wasGrabbing)
        grabber->start();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// the description record

KgrbDevice::DescriptionRecord::DescriptionRecord() : KgrbDescriptionRecord("_d", KgrbConfigs::ConfigDescription::prototype())
{
}

// Both branches return an empty variant, and a text the property rejects is dropped without a
// word.
KuVariant KgrbDevice::DescriptionRecord::apply(uint32_t which, const KgrbConfigs::ConfigDescription& value)
{
    // Only the text travels: the published property object stays the one the device holds.
    KgrbConfigs::ConfigDescription copy = value;
    const std::string text = copy.description.getValue();
    // Index 0 updates the published value. Any other index writes the defaults record (index 1)
    // and makes the text the published property's default.
    if (which == 0) {
        if (published().checkValue(text))
            (void)published().setValue(text);
    } else {
        auto& defaults = get(1).description;
        if (defaults.checkValue(text))
            (void)defaults.setValue(text);
        published().setDefault(text);
    }
    return KuVariant();
}

// ---------------------------------------------------------------------------------------------
// manager, store, records

KhwConfigManagerInterface* KgrbDevice::configManager() const
{
    if (!m_grabber)
        return nullptr;
    // The grabber's own manager wins. The USB camera's manager is used only when the grabber
    // returns none.
    if (KhwConfigManagerInterface* manager = m_grabber->getConfigManager())
        return manager;
    // A USB camera's grabber stands for the camera's manager, whether it names it or not.
    return m_usbCamera ? &m_usbCamera->getConfigManager() : nullptr;
}

KuSerializer* KgrbDevice::configStore() const
{
    // Without a grabber there is no store, and the record registration and getConfiguration below
    // then do nothing.
    return m_grabber ? m_grabber->getConfigStore() : nullptr;
}

uint32_t KgrbDevice::getMaxConfigurations() const
{
    KhwConfigManagerInterface* manager = configManager();
    // Without a manager there are 0 configurations, and getConfigurationName returns empty names,
    // so updateConfigEnumValues unpublishes every slot.
    return manager ? manager->getMaxConfigurations() : 0;
}

std::string KgrbDevice::getConfigurationName(uint32_t slot) const
{
    KhwConfigManagerInterface* manager = configManager();
    return manager ? manager->getConfigurationName(slot) : std::string();
}

uint16_t KgrbDevice::getActiveSlot() const
{
    // setSelector writes SELECTOR_BASE + slot, and the slot is read back from the low 16 bits. The
    // const_cast is there because the property's getValue is called through a non-const reference.
    return uint16_t(const_cast<KgrbProperty<PROPID_GRAB_CONFIG_E>&>(m_configSelector).getValue() & 0xFFFF);
}

void KgrbDevice::setSelector(uint16_t slot)
{
    // m_settingSelector is true only while this write runs. It is cleared on both the normal and
    // the throwing path, so a failed setValue never leaves it raised.
    m_settingSelector = true;
    try {
        (void)m_configSelector.setValue(SELECTOR_BASE + slot);
    } catch (...) {
        m_settingSelector = false;
        throw;
    }
    m_settingSelector = false;
}

// Registration and unregistration both walk records with this one function. That way remove always
// sees the same records with the same prefixes that add saw.
void KgrbDevice::forEachConfigRecord(const std::function<void(KuSerializable*, const std::string&)>& visit)
{
    // a converter record per port: "cv", or "cam<i>/cv" on cameras with several ports
    const bool several = m_converters.size() > 1;
    for (uint32_t i = 0; i < m_converters.size(); ++i)
        visit(static_cast<KuSerializableObject<KipImageConverterConfigs::ConverterConfig>*>(m_converters[i].get()),
              several ? "cam" + std::to_string(i) : std::string());
    visit(&m_descriptionRecord, std::string());
    visit(&m_versionRecord, std::string());
}

void KgrbDevice::registerConfigRecords()
{
    KuSerializer* store = configStore();
    // The flag keeps a second call from adding the records twice. Without a store the flag stays
    // false, so a later call can still register.
    if (m_recordsRegistered || !store)
        return;
    forEachConfigRecord([store](KuSerializable* record, const std::string& prefix) { store->add(record, prefix); });
    m_recordsRegistered = true;
}

void KgrbDevice::unregisterConfigRecords()
{
    KuSerializer* store = configStore();
    // Only records that were registered are removed, and the flag is cleared so they can be
    // registered again later.
    if (!m_recordsRegistered || !store)
        return;
    forEachConfigRecord([store](KuSerializable* record, const std::string& prefix) { store->remove(record, prefix); });
    m_recordsRegistered = false;
}

void KgrbDevice::publishConfigProperties()
{
    // The selector and description properties are added once. The slot values are refreshed on
    // every call.
    if (!m_configPublished) {
        addProperty(&m_configSelector);
        addProperty(&m_descriptionRecord.published());
        m_configPublished = true;
    }
    updateConfigEnumValues();
}

void KgrbDevice::updateConfigEnumValues()
{
    if (!m_configPublished)
        return;
    // Each slot with a name gets the description "<i> name" and is added if it was not already;
    // for example, slot 2 named "day" reads "<2> day". A slot whose name is empty is removed, so
    // deleted slots drop out of the selector.
    for (uint32_t i = 0; i < SLOT_COUNT; ++i) {
        const std::string name = getConfigurationName(i);
        KuRtProperty& value = *m_slotValues[i];
        // A value counts as published exactly when this device is its parent provider.
        const bool published = value.getParentProvider() == this;
        if (!name.empty()) {
            KuVariant unused;
            value.setAttribImpl(kuPropertyAttrib::PROPERTY_ATTRIB_DESCRIPTION,
                                KuVariant(std::string("<") + char('0' + i) + "> " + name), unused);
            if (!published)
                addProperty(&value);
        } else if (published) {
            removeProperty(&value);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// operations

KhwTransfer KgrbDevice::activateConfiguration(uint16_t slot)
{
    KhwTransfer result;
    const std::string name = slotName(slot);
    // The description record at index 2 takes the slot's generic name (e.g. "user defaults" for
    // slot 1) as both its default and its value before the load.
    auto& factory = m_descriptionRecord.get(2).description;
    factory.setDefault(name);
    (void)factory.setValue(name);
    // The old problem is cleared first, so a device without a manager is left with no stale
    // message.
    m_configurationProblem.clear();
    whileStopped(m_grabber.get(), [&] {
        if (KhwConfigManagerInterface* manager = configManager()) {
            // The manager gets the user-facing record names, so its load problem names unreadable
            // records as the settings window shows them.
            manager->setRecordNames(recordNames(configStore()));
            // An empty buffer makes the manager load the stored slot.
            result.appendVariants(manager->loadConfiguration(slot, KuDataBuffer<unsigned char>()));
            m_configurationProblem = manager->getLoadProblem();
        }
    });
    // If the load throws, neither the selector nor the reference snapshot changes. whileStopped
    // rethrows before these lines run.
    setSelector(slot);
    // The snapshot taken here is what isConfigurationModified compares against.
    rememberConfiguration();
    const KgrbConfigs::ConfigVersionInfo& defaults = m_versionRecord.get(1);
    // The defaults' date is logged only when a user slot is loaded and the defaults record carries
    // a version.
    if (slot != 0 && defaults.version != 0)
        kuLogI << "defaults date " << defaults.dateText() << " (v" << int(defaults.version) << ")"
               << KuLogStream::endLine;
    const KgrbConfigs::ConfigVersionInfo& current = m_versionRecord.get(0);
    if (current.version != 0)
        kuLogI << "config#" << int(slot) << " date " << current.dateText() << " (v" << int(current.version) << ")"
               << KuLogStream::endLine;
    return result;
}

KhwTransfer KgrbDevice::storeConfiguration(int slot, tProgressCallback callback, void* user)
{
    // Storing slot 0 first clears the description property, but only if that property exists and
    // is writable.
    if (slot == 0) {
        const KuPropertyReference description = getPropertyReference(uint32_t(PROPID_GRAB_CONFIG_DESCRIPTION_S));
        if (description.isValid() && description.isWritable())
            (void)description.set(std::string());
    }
    // The current version record is stamped with the time before the store, so the stored image
    // carries the time it was written.
    m_versionRecord.get(0).setNow();
    KhwTransfer result;
    // Progress is reported as 0 here and 100 at the end; a store that throws never reports 100.
    if (callback)
        callback(user, 0.0f);
    // needsFirmwareCompression returns false when there is no USB camera, so m_usbCamera is
    // non-null whenever the compression call runs. A failed compression is only logged, and the
    // store goes ahead anyway.
    if (needsFirmwareCompression(slot) && !m_usbCamera->compressNVMemFirmware(callback, user))
        kuLogW << "KgrbDevice::storeConfiguration required nvmem firmware compression failed" << KuLogStream::endLine;
    m_storeProblem.clear();
    m_bootByteFailures.clear();
    // Boot-byte failures left from earlier are taken and thrown away. That way the list taken
    // after the store holds only this store's failures.
    if (m_usbCamera)
        (void)m_usbCamera->takeBootByteFailures();
    KhwConfigManagerInterface* manager = configManager();
    try {
        if (manager)
            result.appendVariants(manager->storeConfiguration(uint32_t(slot)));
        // Every write of the store is waited for before the first failure is raised: one left
        // behind would be raised by the camera's next transfer, a setting's.
        KhwMemFileSystem::checkEveryMember(result);
    } catch (const KxBase& e) {
        const std::string outcome = manager ? manager->getStoreOutcome() : std::string();
        // The user text falls back to e.g. "configuration 4 was not stored" when the manager has
        // no outcome; the exception itself is rethrown unchanged.
        m_storeProblem = storeProblem(outcome.empty() ? "configuration " + std::to_string(slot) + " was not stored"
                                                      : outcome,
                                      e);
        throw;
    }
    if (m_usbCamera)
        m_bootByteFailures = m_usbCamera->takeBootByteFailures();
    // The version is set and the snapshot taken again only when the active slot was stored, so the
    // active configuration then counts as unmodified.
    if (slot == getActiveSlot()) {
        m_versionRecord.get(0).version = KgrbConfigs::ConfigVersionInfo::kCurrentVersion;
        rememberConfiguration();
    }
    if (callback)
        callback(user, 100.0f);
    updateConfigEnumValues();
    return result;
}

KhwTransfer KgrbDevice::deleteConfiguration(int slot)
{
    if (KhwConfigManagerInterface* manager = configManager())
        manager->deleteConfiguration(uint32_t(slot));
    // After the active slot is deleted the reference is empty. isConfigurationModified then
    // returns true until the next snapshot, whatever the current image holds.
    if (slot == getActiveSlot())
        m_referenceConfig = KuDataBuffer<unsigned char>();
    updateConfigEnumValues();
    return KhwTransfer();
}

KuDataBuffer<unsigned char> KgrbDevice::getConfiguration(bool withoutKey, int sensorPortIndex)
{
    // An Ethernet camera provides its image itself, and the port index is ignored.
    if (m_ethCamera)
        return m_ethCamera->getConfigData(withoutKey);
    KuSerializer* store = configStore();
    if (!store)
        return KuDataBuffer<unsigned char>();
    // The key and the enabled flags are changed on a separate serializer built from the store, not
    // on the device's store object.
    KuSerializer records(*store);
    KhwDeviceKey key(m_deviceKey);
    // With the key, the image names the device it belongs to. Without the key, the version record,
    // which holds the time storeConfiguration sets, is left out.
    if (!withoutKey)
        records.add(&key, std::string());
    else
        records.setEnabled(m_versionRecord.getName(), false);

    KuDataBuffer<unsigned char> result;
    // The result buffer backs an in-memory file system that is formatted empty, and all records
    // are written under its mount path.
    KhwDataBufferMemory memory(result);
    KhwMemFileSystem fileSystem(memory);
    fileSystem.format();
    {
        const KhwScopedMount mount(fileSystem);
        records.setName(mount.path());
        records.store(std::string(), 0);
        // For a valid port index, that port's "cam<i>" subtree is copied to the root, so its
        // records also appear without a prefix. An index of -1 or one out of range skips this
        // step.
        if (sensorPortIndex >= 0 && sensorPortIndex < getSensorPortCount()) {
            const std::string port = mount.path() + "/cam" + std::to_string(sensorPortIndex);
            std::vector<KuDirEntry> entries;
            if (KuVirtualFileSystem::listDirectory(entries, port))
                kuCopyTree(port, mount.path());
            else if (getSensorPortCount() > 1)
                kuLogW.printf("KgrbDevice::getConfiguration cannot activate sensor config #%d", sensorPortIndex);
        }
        // Everything is flushed and checked before the mount closes, so the returned buffer is
        // complete; a failed write throws here.
        fileSystem.flush().checkPending();
    }
    return result;
}

KhwTransfer KgrbDevice::importConfiguration(const KuDataBuffer<unsigned char>& data, bool skipKeyCheck)
{
    KhwTransfer result;
    if (!m_ethCamera) {
        // An empty buffer would make the manager reload the stored slot instead.
        if (data.getLength() == 0)
            throw KxBase("KgrbDevice::importConfiguration empty configuration");
        // The image is read once with the key alone before anything changes: a damaged one gives
        // the reader's error here.
        KhwDeviceKey key;
        KuSerializer reader;
        reader.add(&key, std::string());
        KhwMemFileSystem::deserializeFromBuffer(reader, data, false, nullptr);
        // A key with a zero vendor or product id is not checked. Otherwise the device key must
        // match that key's vendor and product ids.
        if (!skipKeyCheck && key.getVendorId() != 0 && key.getProductId() != 0
            && !m_deviceKey.matches(key.getVendorId(), key.getProductId(), 0xFFFF))
            throw KxHwConfigMismatch("the config key <" + key.toString() + "> does not match current device");
    }
    // Both paths load with acquisition stopped. checkPending runs inside the work, so a failed
    // transfer is raised after acquisition restarts.
    whileStopped(m_grabber.get(), [&] {
        if (m_ethCamera)
            result += m_ethCamera->setConfigData(data, skipKeyCheck);
        else if (KhwConfigManagerInterface* manager = configManager())
            result.appendVariants(manager->loadConfiguration(getActiveSlot(), data));
        result.checkPending();
    });
    return result;
}

bool KgrbDevice::isConfigurationModified()
{
    const KuDataBuffer<unsigned char> current = getConfiguration(true, -1);
    // When both images are empty, for example with no store and no snapshot, the configuration
    // counts as modified.
    if (current.getLength() == 0 && m_referenceConfig.getLength() == 0)
        return true;
    // Lengths are compared first, so memcmp only ever compares buffers of equal length.
    return current.getLength() != m_referenceConfig.getLength()
           || std::memcmp(current.getConstPtr(), m_referenceConfig.getConstPtr(), current.getLength()) != 0;
}

bool KgrbDevice::isConfigNewerThanSoftware() const
{
    // Without a manager this is always false, whatever the version record holds.
    return configManager() && m_versionRecord.get(0).version > KgrbConfigs::ConfigVersionInfo::kCurrentVersion;
}

bool KgrbDevice::needsFirmwareCompression(int slot)
{
    if (!m_usbCamera)
        return false;
    const KuPropertyReference compressed =
        m_usbCamera->getPropertyReference(uint32_t(PROPID_DEVICE_FIRMWARE_COMPRESSED_B));
    // Firmware that is already compressed, or a device without a free-memory property, needs no
    // compression.
    if (compressed.isValid() && compressed.get<bool>())
        return false;
    const KuPropertyReference free = m_usbCamera->getPropertyReference(uint32_t(PROPID_DEVICE_NV_MEM_FREE_I));
    if (!free.isValid())
        return false;
    // The values are compared as int64_t so the signed free count and the unsigned estimate
    // compare correctly. For example, 4000 bytes free against an estimate of 6000 means
    // compression is needed.
    return int64_t(free.get<int>()) < int64_t(m_usbCamera->estimateConfigurationSize(uint32_t(slot)));
}

void KgrbDevice::rememberConfiguration()
{
    m_referenceConfig = getConfiguration(true, -1);
}
