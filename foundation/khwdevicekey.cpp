/*
 * Implements the device key as a value type. Construction moves the texts and the payload in,
 * copying clones the payload through its virtual clone() so each key owns its own, and moving
 * hands it over. Comparison, matching and description read only the plain fields; the payload adds
 * nothing but the trailing text of describe().
 */
#include "foundation/khwdevicekey.h"

#include "foundation/kxbase.h"

#include <iomanip>
#include <ostream>
#include <sstream>

KhwDeviceKey::KhwDeviceKey() = default;

KhwDeviceKey::KhwDeviceKey(eDeviceType deviceType, uint16_t vendorId, uint16_t productId,
                           std::string manufacturer, std::string productName,
                           uint32_t serialNumber, uint8_t versionMajor, uint8_t versionMinor,
                           std::unique_ptr<KhwBaseDeviceKeyData> keyData)
    : m_deviceType(deviceType), m_vendorId(vendorId), m_productId(productId),
      m_manufacturer(std::move(manufacturer)), m_productName(std::move(productName)),
      m_serialNumber(serialNumber), m_versionMajor(versionMajor), m_versionMinor(versionMinor),
      m_keyData(std::move(keyData))
{
}

// A null payload stays null in the copy; otherwise the copy gets a fresh object of the same
// concrete type from clone().
KhwDeviceKey::KhwDeviceKey(const KhwDeviceKey& other)
    : m_deviceType(other.m_deviceType), m_vendorId(other.m_vendorId),
      m_productId(other.m_productId), m_manufacturer(other.m_manufacturer),
      m_productName(other.m_productName), m_serialNumber(other.m_serialNumber),
      m_versionMajor(other.m_versionMajor), m_versionMinor(other.m_versionMinor),
      m_keyData(other.m_keyData ? other.m_keyData->clone() : nullptr)
{
}

KhwDeviceKey::KhwDeviceKey(KhwDeviceKey&& other) noexcept = default;

// Copying into a temporary first means a throwing clone() leaves this key unchanged; the noexcept
// move then swaps the result in.
KhwDeviceKey& KhwDeviceKey::operator=(const KhwDeviceKey& other)
{
    if (this != &other) {
        KhwDeviceKey copy(other);
        *this = std::move(copy);
    }
    return *this;
}

KhwDeviceKey& KhwDeviceKey::operator=(KhwDeviceKey&& other) noexcept = default;

KhwDeviceKey::~KhwDeviceKey() = default;

// The mask applies to the product ids only. Example: mask 0xFF00, own product 0x12AB, asked
// 0x1234: both give 0x1200, so a key with the same vendor id matches.
bool KhwDeviceKey::matches(uint16_t vendorId, uint16_t productId, uint16_t mask) const
{
    return m_vendorId == vendorId && (m_productId & mask) == (productId & mask);
}

bool KhwDeviceKey::operator==(const KhwDeviceKey& other) const
{
    return m_deviceType == other.m_deviceType && m_serialNumber == other.m_serialNumber &&
           m_productId == other.m_productId && m_productName == other.m_productName &&
           m_vendorId == other.m_vendorId && m_manufacturer == other.m_manufacturer;
}

bool KhwDeviceKey::operator!=(const KhwDeviceKey& other) const
{
    return !(*this == other);
}

// A value that no case lists falls out of the switch and throws.
std::string KhwDeviceKey::deviceTypeToString(eDeviceType deviceType)
{
    switch (deviceType) {
    case INV:
        return "INV";
    case LOC:
        return "LOC";
    case USB:
        return "USB";
    case HID:
        return "HID";
    case DINPUT:
        return "DINPUT";
    case ETH:
        return "ETH";
    case ELO:
        return "ELO";
    case USBSTICK:
        return "USBSTICK";
    }
    throw KxEnumStringMapper("KhwDeviceKey::eDeviceType");
}

// Example: USB, vendor 0x4D8, product 0x1, serial 42, version 1.5 gives
// "<USB><04D8><0001><maker><name><#000042><v1.05>".
std::string KhwDeviceKey::describe() const
{
    std::ostringstream text;
    text << '<' << deviceTypeToString(m_deviceType) << '>';
    if (m_deviceType == INV)
        return text.str();
    // setw lasts only for the next output, so it is repeated for each padded field; the '0' fill
    // stays set for the serial and minor version, and std::dec switches back to decimal before
    // them.
    text << '<' << std::uppercase << std::hex << std::setfill('0') << std::setw(4) << m_vendorId
         << "><" << std::setw(4) << m_productId << '>' << std::dec << std::nouppercase;
    text << '<' << m_manufacturer << "><" << m_productName << '>';
    text << "<#" << std::setw(6) << m_serialNumber << '>';
    // The casts print the uint8_t versions as numbers rather than characters; only the minor
    // version is padded to two digits.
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
