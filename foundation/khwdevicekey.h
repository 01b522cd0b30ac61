#pragma once
// KhwDeviceKey: the identity of one device as an enumerator found it. A value object; it owns the
// enumerator's payload (KhwBaseDeviceKeyData) and clones it on copy. The payload takes no part in
// comparisons.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

// The enumerator-specific payload of a key.
class KhwBaseDeviceKeyData
{
public:
    virtual ~KhwBaseDeviceKeyData() = default;
    // A new copy of the same concrete type.
    virtual std::unique_ptr<KhwBaseDeviceKeyData> clone() const = 0;
    // Text appended to the key's description.
    virtual std::string toString() const = 0;
    // True while another program holds the device.
    virtual bool isBusy() const = 0;

protected:
    KhwBaseDeviceKeyData() = default;
    KhwBaseDeviceKeyData(const KhwBaseDeviceKeyData&) = default;
    KhwBaseDeviceKeyData& operator=(const KhwBaseDeviceKeyData&) = default;
};

class KhwDeviceKey
{
public:
    enum eDeviceType : uint32_t
    {
        INV = 0x00,
        LOC = 0x10,
        USB = 0x40,
        HID = 0x41,
        DINPUT = 0x42,
        ETH = 0x50,
        ELO = 0x60,
        USBSTICK = 0x70,
    };

    // The "no device" key: type INV, numbers 0, empty texts, no payload.
    KhwDeviceKey();
    KhwDeviceKey(eDeviceType deviceType, uint16_t vendorId, uint16_t productId,
                 std::string manufacturer, std::string productName, uint32_t serialNumber,
                 uint8_t versionMajor, uint8_t versionMinor,
                 std::unique_ptr<KhwBaseDeviceKeyData> keyData = nullptr);
    KhwDeviceKey(const KhwDeviceKey& other);
    KhwDeviceKey(KhwDeviceKey&& other) noexcept;
    KhwDeviceKey& operator=(const KhwDeviceKey& other);
    KhwDeviceKey& operator=(KhwDeviceKey&& other) noexcept;
    virtual ~KhwDeviceKey();

    eDeviceType getDeviceType() const { return m_deviceType; }
    uint16_t getVendorId() const { return m_vendorId; }
    uint16_t getProductId() const { return m_productId; }
    const std::string& getManufacturer() const { return m_manufacturer; }
    const std::string& getProductName() const { return m_productName; }
    uint32_t getSerialNumber() const { return m_serialNumber; }
    uint8_t getVersionMajor() const { return m_versionMajor; }
    uint8_t getVersionMinor() const { return m_versionMinor; }
    // The payload, or null.
    const KhwBaseDeviceKeyData* getKeyData() const { return m_keyData.get(); }

    // True when the vendor ids are equal and the product ids are equal in the bits of `mask`.
    bool matches(uint16_t vendorId, uint16_t productId, uint16_t mask) const;

    // Equal device type, serial number, product id, product name, vendor id and manufacturer;
    // versions and payload are not compared.
    bool operator==(const KhwDeviceKey& other) const;
    bool operator!=(const KhwDeviceKey& other) const;

    // The device text of logs and device errors:
    // "<USB><7A3E><0101><manufacturer><product><#000042><v1.05>" followed by the payload's text;
    // only "<INV>" for the "no device" key.
    std::string describe() const;
    // The type's name; KxEnumStringMapper "No string found in KhwDeviceKey::eDeviceType" for a
    // value outside the table.
    static std::string deviceTypeToString(eDeviceType deviceType);

private:
    eDeviceType m_deviceType = INV;
    uint16_t m_vendorId = 0;
    uint16_t m_productId = 0;
    std::string m_manufacturer;
    std::string m_productName;
    uint32_t m_serialNumber = 0;
    uint8_t m_versionMajor = 0;
    uint8_t m_versionMinor = 0;
    std::unique_ptr<KhwBaseDeviceKeyData> m_keyData;
};

// Writes describe().
std::ostream& operator<<(std::ostream& os, const KhwDeviceKey& key);
