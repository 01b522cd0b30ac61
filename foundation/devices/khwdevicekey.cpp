/*
 * Represents one hardware device key: its type, vendor and product ids, manufacturer and product
 * names, serial number and version, plus optional key data that the key owns. Copying duplicates
 * the key data through clone, and copy assignment builds a full copy before moving it in. Equality
 * and ordering use the same six identity fields and leave out the version and key data.
 * writeRecord and readRecord must keep the same field order and bit widths; serialize and
 * deserialize wrap them around a KuBitFileBuffer, and getValue and setValue expose the whole key
 * as value 0.
 */
#include "foundation/devices/khwdevicekey.h"

#include "foundation/records/kubitfilebuffer.h"
#include "foundation/core/kuenumstringmapper.h"
#include "foundation/files/kufile.h"
#include "foundation/core/kxbase.h"

#include <cstdio>
#include <iomanip>
#include <ostream>
#include <sstream>

namespace {

struct DeviceTypeNames
{
    static constexpr const char* tableName = "KhwDeviceKey::eDeviceType";
    // Text for each eDeviceType that deviceTypeToString looks up.
    static constexpr std::pair<uint32_t, const char*> entries[] = {
        {KhwDeviceKey::INV, "INV"},       {KhwDeviceKey::LOC, "LOC"},
        {KhwDeviceKey::USB, "USB"},       {KhwDeviceKey::HID, "HID"},
        {KhwDeviceKey::DINPUT, "DINPUT"}, {KhwDeviceKey::ETH, "ETH"},
        {KhwDeviceKey::ELO, "ELO"},       {KhwDeviceKey::USBSTICK, "USBSTICK"},
    };
};

const char* const kSerializableName = "key";

// Record field widths.
constexpr uint32_t kBusCodeBits = 2;
// A 5-bit length counts at most 31 characters.
constexpr uint32_t kTextLengthBits = 5;
// Bus codes in the record; writeRecord never writes BUS_NONE, and readRecord treats it as no
// device.
enum : uint32_t
{
    BUS_USB = 0,
    BUS_ETH = 1,
    BUS_LOC = 2,
    BUS_NONE = 3,
};

// The serial number as the text forms show it: at least 6 digits, '0'-filled.
std::string serialText(uint32_t serialNumber)
{
    char text[16];
    // %06u pads to at least six digits and keeps longer numbers whole: 42 becomes "000042" and
    // 1234567 stays "1234567". Sixteen bytes hold any uint32 value.
    std::snprintf(text, sizeof text, "%06u", serialNumber);
    return text;
}

} // namespace

KhwDeviceKey::KhwDeviceKey() : KuSerializable(kSerializableName) {}

KhwDeviceKey::KhwDeviceKey(eDeviceType deviceType, uint16_t vendorId, uint16_t productId,
                           std::string manufacturer, std::string productName,
                           uint32_t serialNumber, uint8_t versionMajor, uint8_t versionMinor,
                           std::unique_ptr<KhwBaseDeviceKeyData> keyData)
    : KuSerializable(kSerializableName), m_deviceType(deviceType), m_vendorId(vendorId),
      m_productId(productId), m_manufacturer(std::move(manufacturer)),
      m_productName(std::move(productName)),
      m_serialNumber(serialNumber), m_versionMajor(versionMajor), m_versionMinor(versionMinor),
      m_keyData(std::move(keyData))
{
}

KhwDeviceKey::KhwDeviceKey(const KhwDeviceKey& other)
    : KuSerializable(other), m_deviceType(other.m_deviceType), m_vendorId(other.m_vendorId),
      m_productId(other.m_productId), m_manufacturer(other.m_manufacturer),
      m_productName(other.m_productName), m_serialNumber(other.m_serialNumber),
      m_versionMajor(other.m_versionMajor), m_versionMinor(other.m_versionMinor),
      m_keyData(other.m_keyData ? other.m_keyData->clone() : nullptr)
{
}

KhwDeviceKey::KhwDeviceKey(KhwDeviceKey&& other) noexcept = default;

KhwDeviceKey& KhwDeviceKey::operator=(const KhwDeviceKey& other)
{
    if (this != &other) {
        // If building the copy throws, *this is left unchanged.
        KhwDeviceKey copy(other);
        *this = std::move(copy);
    }
    return *this;
}

KhwDeviceKey& KhwDeviceKey::operator=(KhwDeviceKey&& other) noexcept = default;

KhwDeviceKey::~KhwDeviceKey() = default;

bool KhwDeviceKey::isBusy() const
{
    // A key without key data is never busy.
    return m_keyData && m_keyData->isBusy();
}

bool KhwDeviceKey::matches(uint16_t vendorId, uint16_t productId, uint16_t mask) const
{
    // The vendor must match exactly, but the product only on the mask bits: with mask 0xFF00,
    // product 0x12AB matches 0x1234.
    return m_vendorId == vendorId && (m_productId & mask) == (productId & mask);
}

bool KhwDeviceKey::operator==(const KhwDeviceKey& other) const
{
    // The version and key data play no part, so two keys that differ only in those compare equal.
    return m_deviceType == other.m_deviceType && m_serialNumber == other.m_serialNumber &&
           m_productId == other.m_productId && m_productName == other.m_productName &&
           m_vendorId == other.m_vendorId && m_manufacturer == other.m_manufacturer;
}

bool KhwDeviceKey::operator!=(const KhwDeviceKey& other) const
{
    return !(*this == other);
}

bool KhwDeviceKey::operator<(const KhwDeviceKey& other) const
{
    // Orders by type first, then vendor, manufacturer, product id, product name and serial. These
    // are the fields operator== compares, so keys where neither is less than the other are equal.
    const int32_t type = static_cast<int32_t>(m_deviceType);
    const int32_t otherType = static_cast<int32_t>(other.m_deviceType);
    if (type != otherType)
        return type < otherType;
    if (m_vendorId != other.m_vendorId)
        return m_vendorId < other.m_vendorId;
    if (const int order = m_manufacturer.compare(other.m_manufacturer); order != 0)
        return order < 0;
    if (m_productId != other.m_productId)
        return m_productId < other.m_productId;
    if (const int order = m_productName.compare(other.m_productName); order != 0)
        return order < 0;
    return m_serialNumber < other.m_serialNumber;
}

std::string KhwDeviceKey::deviceTypeToString(eDeviceType deviceType)
{
    return KuEnumStringMapper<DeviceTypeNames>::toString(deviceType);
}

std::string KhwDeviceKey::toString() const
{
    if (m_deviceType == INV)
        return std::string();
    // A key with no product name and serial 0 counts as unprogrammed; other keys read like "Pad
    // #000042".
    if (m_productName.empty() && m_serialNumber == 0)
        return "<unprogrammed>";
    return m_productName + " #" + serialText(m_serialNumber);
}

std::string KhwDeviceKey::toLongString() const
{
    std::string text =
        deviceTypeToString(m_deviceType) + "#" + m_productName + "#" + serialText(m_serialNumber);
    // Turns the first '/' found in the text into '_'.
    const size_t slash = text.find('/');
    if (slash != std::string::npos)
        text[slash] = '_';
    return text;
}

std::string KhwDeviceKey::describe() const
{
    std::ostringstream text;
    text << '<' << deviceTypeToString(m_deviceType) << '>';
    if (m_deviceType == INV)
        return text.str();
    // setw applies to the next value only and is therefore repeated; vendor 0x4d8 prints as
    // "04D8". The '0' fill stays in force, so the serial pads to six digits and minor version 5
    // prints as "v1.05".
    text << '<' << std::uppercase << std::hex << std::setfill('0') << std::setw(4) << m_vendorId
         << "><" << std::setw(4) << m_productId << '>' << std::dec << std::nouppercase;
    text << '<' << m_manufacturer << "><" << m_productName << '>';
    text << "<#" << std::setw(6) << m_serialNumber << '>';
    text << "<v" << static_cast<unsigned>(m_versionMajor) << '.' << std::setw(2)
         << static_cast<unsigned>(m_versionMinor) << '>';
    if (m_keyData)
        text << m_keyData->toString();
    return text.str();
}

std::ostream& operator<<(std::ostream& os, const KhwDeviceKey& key)
{
    return os << key.describe();
}

std::ostream& operator<<(std::ostream& os, KhwDeviceKey::eDeviceType type)
{
    return os << KhwDeviceKey::deviceTypeToString(type);
}

void KhwDeviceKey::writeRecord(KuBitFileBuffer& file) const
{
    KuBitStream& bits = file.getStream();
    // Only LOC and ETH get bus codes of their own; every other type, HID included, is written as
    // USB. HID is told apart by the last bit, so readRecord brings back only LOC, ETH, USB or HID.
    const uint32_t busCode =
        m_deviceType == LOC ? BUS_LOC : m_deviceType == ETH ? BUS_ETH : BUS_USB;
    bits.writeBits(busCode, kBusCodeBits);
    bits.writeBits(m_vendorId, 16);
    bits.writeBits(m_productId, 16);
    // writeString cuts a text to the 31 characters a 5-bit length counts, so the fields after it
    // stay where a reader looks for them.
    file.writeString(m_manufacturer, kTextLengthBits);
    file.writeString(m_productName, kTextLengthBits);
    // The record is 2 + 16 + 16 bits, then both strings, then 32 + 8 + 8 + 1 bits.
    bits.writeBits(m_serialNumber, 32);
    bits.writeBits(m_versionMajor, 8);
    bits.writeBits(m_versionMinor, 8);
    bits.writeBits(m_deviceType == HID ? 1 : 0, 1);
}

KhwDeviceKey KhwDeviceKey::readRecord(KuBitFileBuffer& file)
{
    KhwDeviceKey key;
    KuBitStream& bits = file.getStream();
    // Reads one whole field, or marks the file exhausted and reports it missing.
    const auto field = [&](uint32_t n, uint32_t& value) {
        if (!file.hasBits(n)) {
            file.skipToLimit();
            return false;
        }
        value = bits.readBits(n, false);
        return true;
    };

    uint32_t value = 0;
    if (!field(kBusCodeBits, value))
        return key;
    if (value == BUS_NONE) {
        // A record with no device gives the default-constructed key.
        file.skipToLimit();
        return key;
    }
    key.m_deviceType = value == BUS_LOC ? LOC : value == BUS_ETH ? ETH : USB;
    // Each early return keeps the fields read so far and leaves the rest at their defaults.
    if (!field(16, value))
        return key;
    key.m_vendorId = static_cast<uint16_t>(value);
    if (!field(16, value))
        return key;
    key.m_productId = static_cast<uint16_t>(value);
    if (!file.readString(key.m_manufacturer, kTextLengthBits))
        return key;
    if (!file.readString(key.m_productName, kTextLengthBits))
        return key;
    if (!field(32, value))
        return key;
    key.m_serialNumber = value;
    if (!field(8, value))
        return key;
    key.m_versionMajor = static_cast<uint8_t>(value);
    if (!field(8, value))
        return key;
    key.m_versionMinor = static_cast<uint8_t>(value);
    if (!field(1, value))
        return key;
    // The HID flag counts only on the USB bus code.
    if (value == 1 && key.m_deviceType == USB)
        key.m_deviceType = HID;
    return key;
}

KuVariant KhwDeviceKey::deserialize(KuFile& file, const KuVariant& /*start*/) const
{
    KuBitFileBuffer bits(&file, KuBitFileBuffer::MODE_READ, KuBitFileBuffer::kDefaultInitialSize);
    // Reads one record from the file's current position; the start value is not used.
    return KuVariant(readRecord(bits));
}

void KhwDeviceKey::serialize(uint32_t which, KuFile& file)
{
    // Only value 0 exists; any other index writes nothing.
    if (which != 0)
        return;
    KuBitFileBuffer bits(&file, KuBitFileBuffer::MODE_WRITE, KuBitFileBuffer::kDefaultInitialSize);
    writeRecord(bits);
    bits.complete();
}

KuVariant KhwDeviceKey::getValue(uint32_t which) const
{
    // Value 0 is the whole key; any other index gives an empty variant.
    return which == 0 ? KuVariant(*this) : KuVariant();
}

KuVariant KhwDeviceKey::setValue(uint32_t which, const KuVariant& value)
{
    // Assigns through the copy assignment, so the key data is cloned; the result is always an
    // empty variant.
    if (which == 0)
        *this = value.getcr<KhwDeviceKey>();
    return KuVariant();
}
