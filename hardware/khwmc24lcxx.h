#pragma once
// KhwMC24LCxx: a serial EEPROM of the 24LCxx family on an I2C bus, driven as a device memory so
// that a memory file system runs on it. Writes never cross a page boundary (the part would wrap
// inside the page). Addresses reach the chip as its subaddress; parts above 256 bytes take two
// subaddress bytes.

#include "hardware/khwbasei2cdevice.h"
#include "hardware/khwbasememory.h"

#include <cstdint>
#include <vector>

class KhwMC24LCxx : public KhwBaseI2cDevice, public KhwBaseMemory
{
public:
    enum eType : uint32_t {
        MC24LC00 = 0,
        MC24LC01 = 1,
        MC24LC02 = 2,
        MC24LC04 = 3,
        MC24LC08 = 4,
        MC24LC16 = 5,
        MC24LC32 = 6,
        MC24LC64 = 7,
        MC24LC128 = 8,
        MC24LC256 = 9,
        MC24LC512 = 10,
        UNKNOWN = 11,
        UNKNOWN_SINGLEB = 12,
        UNKNOWN_DUALB = 13,
    };
    static constexpr uint32_t kTypeCount = 14;

    struct tTypeInfo
    {
        const char* name;
        uint16_t pageSize;
        uint32_t size;
    };
    static const tTypeInfo& getTypeInfo(eType type);

    // addressSelect: the state of the chip's address pins, 0 to 7.
    KhwMC24LCxx(eType type, uint8_t addressSelect);

    std::vector<uint8_t> getI2cAddresses() const override;
    uint8_t getI2cFlags() const override;

    using KhwBaseMemory::write;
    // Page-aligned pieces, one channel write each. Bytes beyond the size throw KxIoError before
    // anything reaches the bus.
    KhwTransfer write(const KuMemChunk& chunk) override;
    // One channel read of the chunk's length; the same range check.
    KhwTransfer read(KuMemChunk& chunk) override;
    uint32_t getSize() const override { return m_size; }

    eType getType() const { return m_type; }
    uint16_t getPageSize() const { return m_pageSize; }
    uint8_t getAddressSelect() const { return m_addressSelect; }

    // Takes the first type of that size; any other size gives UNKNOWN with page size 1 and 65536
    // bytes.
    void setMemorySize(uint32_t size);
    // Only for UNKNOWN_DUALB: finds the real size from the address aliasing of smaller parts and
    // puts back every byte it changed. Waits for its transfers.
    void probeMemorySize();
    // Only for UNKNOWN_DUALB: the size from the address aliasing of smaller parts, by reading
    // alone (a smaller part answers its first bytes again at its size). Needs first bytes that are
    // not all alike (a boot image): false, the type unchanged, where they are, or a read fails.
    bool readMemorySize();

private:
    void checkRange(const char* where, uint32_t address, uint32_t length) const;

    eType m_type;
    uint8_t m_addressSelect;
    uint32_t m_size;
    uint16_t m_pageSize;
};
