// KethCamera: the server's settings mirrored as run-time properties.
#include "ethernet/kethcamera.h"

#include "ethernet/kethpropertycodec.h"
#include "foundation/log/kulog.h"
#include "foundation/log/kulogstream.h"
#include "foundation/properties/kupropertyattrib.h"
#include "foundation/properties/kupropertyidregistry.h"
#include "foundation/properties/kupropids.h"
#include "hardware/kxhwdeviceerror.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace KethCamProtocol;
using namespace kuPropertyAttrib;

namespace {

// Mirrors the server's property list in m_properties, keyed by id, with each entry holding a
// KuRtProperty and the tan of the last local set. cmdNotifyPropertyList rebuilds that map from a
// list frame: it keeps objects already mirrored, adds accepted new entries to m_publicProvider and
// removes unlisted ones, with set-changed notifications held back throughout.
// cmdNotifyPropertyAttrib decodes one attribute into a mirror, drops value updates older than the
// last local set, and raises attribute notifications. onCallback sends a local value to the server
// and records the tan that the older-value check later compares against.
constexpr uint32_t MAX_BASE_ID = 0xFFFF;
// sizeof counts the terminator, which is why the uses below subtract 1.
const char PROPID_PREFIX[] = "PROPID_";

// Unblocks the set-changed notifications of a provider when it leaves the scope.
struct SetChangedBlock
{
    // Blocking in the constructor and unblocking in the destructor means that every throw in
    // cmdNotifyPropertyList still unblocks.
    explicit SetChangedBlock(KuPropertyInterface::tSetChangedSource& s) : source(s) { source.block(); }
    ~SetChangedBlock() { source.unblock(); }
    KuPropertyInterface::tSetChangedSource& source;
};

} // namespace

// Returns nullptr for an unlisted id; the object belongs to m_properties and goes away when a list
// update drops the id.
KuRtProperty* KethCamera::getRtProperty(uint32_t id) const
{
    const auto found = m_properties.find(id);
    return found == m_properties.end() ? nullptr : found->second.property.get();
}

double KethCamera::getImageTimeMs() const
{
    // Falls back when the property is missing or its value holds another type, so a mistyped
    // setting yields the fallback instead of failing.
    const auto valueOf = [this]<typename T>(uint32_t id, T fallback) {
        KuRtProperty* property = getRtProperty(id);
        if (!property)
            return fallback;
        const KuVariant value = property->getValue();
        return value.isType<T>() ? value.getcr<T>() : fallback;
    };
    // NaN and infinity count as 0, so they can never win the max below.
    const auto floatOf = [&](uint32_t id) {
        const float value = valueOf(id, 0.0f);
        return std::isfinite(value) ? double(value) : 0.0;
    };
    const double exposureMs = floatOf(PROPID_CAM_EXPOSURE_TIME_F);
    // The estimate counts the images of every enabled port: a round of the ports, one image each,
    // takes the ports' count of its periods. A port without an enable setting always sends.
    uint32_t ports = 0;
    for (const tSensorPort& port : getPorts()) {
        const uint32_t portId = port.portId;
        // Ids outside 1..MAX_PORT_ID count as enabled; otherwise the enable id is ENABLE_1 plus
        // portId - 1.
        const bool enabled = portId < 1 || portId > MAX_PORT_ID ||
                             valueOf(uint32_t(PROPID_GRAB_SENSOR_ENABLE_1_B) + portId - 1, true);
        ports += enabled ? 1 : 0;
    }
    const double framesPerSecond = floatOf(PROPID_GRAB_FRAMERATE_ESTIMATED_F);
    // Example: 3 enabled ports at 30 fps give 1000*3/30 = 100 ms; no enabled ports still count as
    // one; a rate of 0 or less gives 0.
    const double roundMs = framesPerSecond > 0.0 ? 1000.0 * double(std::max(ports, 1u)) / framesPerSecond : 0.0;
    return std::max({0.0, exposureMs, roundMs});
}

// 0 for an unlisted id or one never set locally.
uint32_t KethCamera::getPropertyTan(uint32_t id) const
{
    const auto found = m_properties.find(id);
    return found == m_properties.end() ? 0 : found->second.tan;
}

bool KethCamera::acceptListEntry(uint32_t id, uint32_t type, bool writable, const std::string& name) const
{
    bool accepted = KethPropertyCodec::hasWireForm(type);
    if (accepted && id <= MAX_BASE_ID) {
        // The registry keeps names without the prefix; the list carries them with it.
        if (const KuPropertyIdRegistry::tRecord* record = KuPropertyIdRegistry::getRecord(id)) {
            std::string bare = name;
            // Example: "PROPID_GAIN" is compared as "GAIN"; a name without the prefix is compared
            // unchanged.
            if (bare.compare(0, sizeof(PROPID_PREFIX) - 1, PROPID_PREFIX) == 0)
                bare.erase(0, sizeof(PROPID_PREFIX) - 1);
            accepted = bare == record->name && type == uint32_t(record->type);
        }
    } else if (accepted) {
        // An enumeration value id: a read-only INT.
        accepted = !writable && type == KuBaseProperty::PROPERTY_TYPE_INT;
    }
    if (!accepted)
        kuLogW.printf("KethCamera::cmdNotifyPropertyList ignoring property 0x%x (%s)", id,
                      sanitizeServerText(reinterpret_cast<const unsigned char*>(name.data()), name.size()).c_str());
    return accepted;
}

void KethCamera::cmdNotifyPropertyList(const CmdFrame& frame)
{
    SetChangedBlock block(*static_cast<tSetChangedSource*>(this));
    const uint32_t length = frame.payload.getLength();
    // This is checked before m_properties is touched, so a malformed frame leaves the mirror
    // unchanged.
    if (length % PROPERTY_ENTRY_SIZE != 0)
        throw KxHwDeviceError("KethCamera::cmdNotifyPropertyList unknown reply format", getDeviceKey());
    const unsigned char* p = frame.payload.getConstPtr();
    std::map<uint32_t, tMirroredProperty> old;
    // From here m_properties holds only what this list names; old keeps what has not been listed
    // yet.
    old.swap(m_properties);
    std::vector<uint32_t> added;
    try {
        for (uint32_t at = 0; at < length; at += PROPERTY_ENTRY_SIZE) {
            const unsigned char* entry = p + at;
            const uint32_t id = readU32(entry);
            const uint32_t type = readU32(entry + 4);
            // Bytes 8..11 of the entry are not read.
            const bool writable = (readU32(entry + 12) & PROPERTY_ATTRIB_VALUE) != 0;
            const char* namePtr = reinterpret_cast<const char*>(entry + 16);
            // strnlen bounds the name to its field, so an unterminated name is never read past
            // PROPERTY_NAME_SIZE.
            const std::string name(namePtr, strnlen(namePtr, PROPERTY_NAME_SIZE));
            const auto kept = old.find(id);
            // An id that is already mirrored keeps its object, value and tan, and its listed type
            // and name are not checked again.
            if (kept != old.end()) {
                m_properties[id] = std::move(kept->second);
                old.erase(kept);
                continue;
            }
            // A duplicate id within one list is skipped, so its first entry wins.
            if (m_properties.count(id) || !acceptListEntry(id, type, writable, name))
                continue;
            // The property starts with empty value and limits; cmdNotifyPropertyAttrib fills them
            // in later.
            auto property = std::make_unique<KuRtProperty>(
                id, name, "", KuBaseProperty::ePropertyType(type), KuVariant(), writable, KuVariant(), KuVariant(),
                KuVariant(), KuVariant(), KuBaseProperty::PROPERTY_TYPE_ACTION);
            // A tan of 0 means no local set yet, so no notification is dropped as older.
            m_properties[id] = tMirroredProperty{std::move(property), 0};
            added.push_back(id);
        }
    } catch (...) {
        // What was not listed yet stays mirrored.
        for (auto& [id, entry] : old)
            m_properties.emplace(id, std::move(entry));
        throw;
    }
    // Properties are removed from the provider before clear destroys them.
    for (auto& [id, entry] : old)
        m_publicProvider.removeProperty(entry.property.get());
    old.clear();
    // New properties are published in ascending id order whatever the list order.
    std::sort(added.begin(), added.end());
    for (const uint32_t id : added)
        m_publicProvider.addProperty(m_properties[id].property.get());
}

void KethCamera::cmdNotifyPropertyAttrib(const CmdFrame& frame)
{
    const uint32_t length = frame.payload.getLength();
    // The fixed part is id, type, tan and attrib; the value bytes follow.
    if (length < 16)
        throw KxHwDeviceError("KethCamera::cmdNotifyPropertyAttrib unknown reply format", getDeviceKey());
    const unsigned char* p = frame.payload.getConstPtr();
    const uint32_t id = readU32(p);
    const uint32_t type = readU32(p + 4);
    const uint32_t tan = readU32(p + 8);
    const uint32_t attrib = readU32(p + 12);
    const auto found = m_properties.find(id);
    if (found == m_properties.end()) {
        kuLogI.printf("KethCamera::cmdNotifyPropertyAttrib ignoring unknown property 0x%x", id);
        return;
    }
    tMirroredProperty& mirrored = found->second;
    // The signed difference handles wraparound: a last tan of 2 and an incoming 0xFFFFFFFF differ
    // by 3, so the update is older and dropped.
    if (attrib == PROPERTY_ATTRIB_VALUE && tan != 0 && mirrored.tan != 0 && int32_t(mirrored.tan - tan) > 0)
        return; // older than the last local set
    KuRtProperty& property = *mirrored.property;
    const uint32_t ownType = uint32_t(property.getType());
    const unsigned char* bytes = p + 16;
    const size_t count = length - 16;
    const KxHwDeviceError invalid("KethCamera::cmdNotifyPropertyAttrib invalid property format", getDeviceKey());
    KuVariant value;
    // A write mask must be exactly one 4-byte word.
    if (attrib == PROPERTY_ATTRIB_WRITEMASK) {
        if (count != 4)
            throw invalid;
        value = KuVariant(int(readU32(bytes)));
    } else if (attrib == PROPERTY_ATTRIB_DESCRIPTION) {
        if (!KethPropertyCodec::decode(type, bytes, count, value))
            throw invalid;
    } else if (type != ownType || !KethPropertyCodec::decode(type, bytes, count, value)) {
        // Another type's bytes are never taken for this property's value.
        throw invalid;
    }

    switch (attrib) {
    case PROPERTY_ATTRIB_VALUE:
    case PROPERTY_ATTRIB_DEFAULT:
    case PROPERTY_ATTRIB_MIN:
    case PROPERTY_ATTRIB_MAX:
    case PROPERTY_ATTRIB_STEP:
        // Action properties store no value or limits, but the notifications below still run.
        if (ownType != KuBaseProperty::PROPERTY_TYPE_ACTION)
            property.storeField(attrib, value);
        break;
    case PROPERTY_ATTRIB_DESCRIPTION:
        property.storeDescription(value.getcr<std::string>());
        break;
    case PROPERTY_ATTRIB_WRITEMASK:
        property.storeWritable((uint32_t(value.getcr<int>()) & PROPERTY_ATTRIB_VALUE) != 0);
        break;
    default:
        // An unknown attribute is decoded but neither stored nor notified.
        return;
    }
    // The format callbacks run even when the property has no provider.
    if (id == PACKET_SIZE_PROPERTY && attrib == PROPERTY_ATTRIB_VALUE)
        callUpdateFormatCallbacks();
    if (property.getParentProvider()) {
        // notifyAttribsChanged runs only when attrib overlaps the read or write mask bits.
        if (attrib & (PROPERTY_ATTRIB_READMASK | PROPERTY_ATTRIB_WRITEMASK))
            property.notifyAttribsChanged(attrib, 0);
        static_cast<tAttribsChangedSource*>(this)->call(KuPropertyAttribsChangedPayload(id, attrib, 0));
    }
}

// Sends the property's current value with the same layout cmdNotifyPropertyAttrib reads; an action
// property sends only the 16-byte fixed part.
KuEmpty KethCamera::onCallback(const KuPropertySetNotificationCallback& record)
{
    const auto found = m_properties.find(record.id);
    if (found == m_properties.end())
        return KuEmpty{};
    KuRtProperty& property = *found->second.property;
    const uint32_t type = uint32_t(property.getType());
    std::vector<unsigned char> value;
    if (type != KuBaseProperty::PROPERTY_TYPE_ACTION)
        value = KethPropertyCodec::encode(type, property.getValue());
    KuDataBuffer<unsigned char> payload(uint32_t(16 + value.size()));
    unsigned char* out = payload.getPtr();
    writeU32(out, record.id);
    writeU32(out + 4, type);
    // The tan field stays 0; sendCmd returns the frame's tan through &tan.
    writeU32(out + 8, 0);
    writeU32(out + 12, PROPERTY_ATTRIB_VALUE);
    if (!value.empty())
        std::memcpy(out + 16, value.data(), value.size());
    uint32_t tan = 0;
    const KhwSingleTransfer sent = m_pipe->sendCmd(CMD_SET_PROPERTY_ATTRIB, payload, 0, &tan);
    // Only a nonzero record.bits records the tan, which makes older server values be dropped
    // afterwards.
    if (record.bits != 0)
        found->second.tan = tan;
    if (record.returnValue && record.returnValue->isType<KhwTransfer>())
        record.returnValue->getr<KhwTransfer>().append(sent);
    sent.checkPending();
    return KuEmpty{};
}
