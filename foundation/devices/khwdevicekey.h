#pragma once
// KhwDeviceKey: the identity of one device as an enumerator found it. A value object; it owns the
// enumerator's payload (KhwBaseDeviceKeyData) and clones it on copy. The payload takes no part in
// comparisons. The key is also a serialisable record named "key" (one value, index 0).

#include "foundation/records/kuserializable.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

class KuBitFileBuffer;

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

class KhwDeviceKey : public KuSerializable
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
    // False without payload, else the payload's answer.
    bool isBusy() const;

    // True when the vendor ids are equal and the product ids are equal in the bits of `mask`.
    bool matches(uint16_t vendorId, uint16_t productId, uint16_t mask) const;

    // Equal device type, serial number, product id, product name, vendor id and manufacturer;
    // versions and payload are not compared.
    bool operator==(const KhwDeviceKey& other) const;
    bool operator!=(const KhwDeviceKey& other) const;
    // The order of key lists and of maps keyed by device: type (as signed 32-bit), vendor id,
    // manufacturer, product id, product name, serial number. Versions and payload take no part, so
    // keys are equivalent exactly when they are equal.
    bool operator<(const KhwDeviceKey& other) const;

    // The device lists' text: "" for the "no device" key, "<unprogrammed>" without product name
    // and serial number, else "<product> #<serial, at least 6 digits>".
    std::string toString() const;
    // "<type>#<product>#<serial, at least 6 digits>" with the first "/" (only that one) made "_".
    // The product name comes from the device: callers that build paths from this text must
    // sanitise them ("/", "\\", "..").
    std::string toLongString() const;

    // The device text of logs and device errors:
    // "<USB><7A3E><0101><manufacturer><product><#000042><v1.05>" followed by the payload's text;
    // only "<INV>" for the "no device" key.
    std::string describe() const;
    // The type's name; KxEnumStringMapper "No string found in KhwDeviceKey::eDeviceType" for a
    // value outside the table.
    static std::string deviceTypeToString(eDeviceType deviceType);

    // The record, after the bit file's 3-bit fill count, fields least significant bit first:
    //   bus code 2 (0 USB and every other type, 1 ETH, 2 LOC; 3 read back means "no device"),
    //   vendor id 16, product id 16, manufacturer length 5 + 8 per character, product name
    //   length 5 + 8 per character, serial number 32, version major 8, minor 8,
    //   HID flag 1 (with bus code 0 the type reads back as HID).
    // 96 + 8 x (M + P) bits: a whole number of bytes. Texts longer than 31 characters are written
    // cut to 31. The payload is not written.
    void writeRecord(KuBitFileBuffer& file) const;
    // The key the record holds. Fields missing at the end of a short file take their defaults
    // (the key of the fields read completely); never throws for short or damaged data.
    static KhwDeviceKey readRecord(KuBitFileBuffer& file);

    // KuSerializable: index 0 is the key itself; any other index has no value.
    KuVariant deserialize(KuFile& file, const KuVariant& start) const override;
    void serialize(uint32_t which, KuFile& file) override;
    KuVariant getValue(uint32_t which) const override;
    // Index 0 takes the key the variant holds (the variant's errors when it holds none); the
    // result is empty.
    KuVariant setValue(uint32_t which, const KuVariant& value) override;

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
// Writes deviceTypeToString(type).
std::ostream& operator<<(std::ostream& os, KhwDeviceKey::eDeviceType type);
