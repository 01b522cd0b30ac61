/*
 * Drives a 24LCxx serial EEPROM as a device memory over an I2C channel. A type table gives each
 * part's page size and size. Reads and writes are range-checked against the current size, and
 * writes are cut so that no piece crosses a page. For UNKNOWN_DUALB the real size is found on the
 * chip, either by writing marks or by reading alone; both rely on a smaller part answering an
 * address at its size as its address 0.
 */
#include "hardware/khwmc24lcxx.h"

#include "foundation/log/kulog.h"
#include "foundation/core/kxbase.h"
#include "foundation/transfers/kxioerror.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <string>

namespace {

const std::array<KhwMC24LCxx::tTypeInfo, KhwMC24LCxx::kTypeCount> kTypes = {{
    {"MC24LC00", 1, 16},
    {"MC24LC01", 8, 128},
    {"MC24LC02", 8, 256},
    {"MC24LC04", 16, 512},
    {"MC24LC08", 16, 1024},
    {"MC24LC16", 16, 2048},
    {"MC24LC32", 32, 4096},
    {"MC24LC64", 32, 8192},
    {"MC24LC128", 64, 16384},
    {"MC24LC256", 64, 32768},
    {"MC24LC512", 128, 65536},
    {"UNKNOWN", 1, 65537},
    {"UNKNOWN_SINGLEB", 1, 257},
    {"UNKNOWN_DUALB", 16, 65537},
}};

} // namespace

const KhwMC24LCxx::tTypeInfo& KhwMC24LCxx::getTypeInfo(eType type)
{
    // eType is a plain enum, so any integer can be cast to it; this keeps kTypes from being
    // indexed past its 14 entries.
    if (uint32_t(type) >= kTypeCount)
        throw KxBase("KhwMC24LCxx::getTypeInfo type " + std::to_string(uint32_t(type)) + " out of range");
    return kTypes[type];
}

KhwMC24LCxx::KhwMC24LCxx(eType type, uint8_t addressSelect)
    : m_type(type), m_addressSelect(addressSelect), m_size(getTypeInfo(type).size),
      m_pageSize(getTypeInfo(type).pageSize)
{
}

std::vector<uint8_t> KhwMC24LCxx::getI2cAddresses() const
{
    return {static_cast<uint8_t>(0x50 + m_addressSelect)};
}

uint8_t KhwMC24LCxx::getI2cFlags() const
{
    return m_size > 256 ? 15 : 7;
}

void KhwMC24LCxx::checkRange(const char* where, uint32_t address, uint32_t length) const
{
    // Summed in 64 bits so that it cannot wrap: address 0xFFFFFFF0 with 0x20 bytes would give 0x10
    // in 32 bits and pass.
    if (uint64_t(address) + length > m_size) {
        char text[160];
        std::snprintf(text, sizeof text, "KhwMC24LCxx::%s %u bytes at %u lie beyond the memory size %u", where,
                      length, address, m_size);
        throw KxIoError(text, KhwSingleTransferInfo());
    }
}

KhwTransfer KhwMC24LCxx::write(const KuMemChunk& chunk)
{
    const uint32_t n = chunk.getLength();
    const uint32_t address = chunk.getAddress();
    checkRange("write", address, n);
    KhwBaseIoChannel& bus = channel("KhwMC24LCxx::write");
    KhwTransfer result;
    uint32_t done = 0;
    const uint16_t off = static_cast<uint16_t>(address % m_pageSize);
    // With page size 16, address 10 and 40 bytes: off is 10 and room is 6, so bytes 10..15 go
    // first and the remaining 34 start on a page boundary. A write that already starts on a
    // boundary, or an empty one, skips this step.
    if (off != 0 && n != 0) {
        const uint16_t room = static_cast<uint16_t>(m_pageSize - off);
        done = n < room ? n : room;
        result += bus.write(chunk.getRange(0, done));
    }
    if (done < n) {
        KuMemChunkList pages;
        pages.append(chunk.getRange(done, n - done));
        // The rest begins page-aligned and is cut into page pieces: 16, 16 and 2 bytes in that
        // example.
        pages.normalize(m_pageSize, false);
        result += bus.write(pages);
    }
    return result;
}

KhwTransfer KhwMC24LCxx::read(KuMemChunk& chunk)
{
    checkRange("read", chunk.getAddress(), chunk.getLength());
    return channel("KhwMC24LCxx::read").read(chunk);
}

void KhwMC24LCxx::setMemorySize(uint32_t size)
{
    for (uint32_t t = 0; t < kTypeCount; ++t) {
        // The first match wins, so 65537 gives UNKNOWN rather than UNKNOWN_DUALB.
        if (kTypes[t].size == size) {
            kuLogI.printf("KhwMC24LCxx::setMemorySize eeprom type %s", kTypes[t].name);
            m_type = static_cast<eType>(t);
            m_size = kTypes[t].size;
            m_pageSize = kTypes[t].pageSize;
            return;
        }
    }
    // Page size 1 means every later write goes out one byte per channel write.
    m_type = UNKNOWN;
    m_pageSize = 1;
    m_size = 0x10000;
}

void KhwMC24LCxx::probeMemorySize()
{
    if (m_type != UNKNOWN_DUALB)
        return;
    KhwBaseIoChannel& bus = channel("KhwMC24LCxx::probeMemorySize");
    const auto oneByte = [](unsigned char value) { return KuDataBuffer<unsigned char>(1, value); };

    // Saved bytes by type index (3..10), and byte 0. Nothing is written before all of them are
    // saved, so a failed save leaves the memory untouched; the restore puts back saved bytes only.
    std::array<unsigned char, 11> saved{};
    unsigned char saved0 = 0;
    bool written = false;
    try {
        for (uint32_t t = MC24LC512; t >= MC24LC04; --t)
            saved[t] = bus.readNow(kTypes[t].size, 1)[0];
        saved0 = bus.readNow(0, 1)[0];

        written = true;
        // Byte 0 is cleared first, then each candidate size gets its type index, largest first. On
        // a 4096-byte part, the write at 4096 is the last one to alias address 0, so byte 0 ends
        // up holding 6 (MC24LC32).
        KhwTransfer marks = bus.write(0, oneByte(0));
        for (uint32_t t = MC24LC512; t >= MC24LC04; --t)
            marks += bus.write(kTypes[t].size, oneByte(static_cast<unsigned char>(t)));
        const unsigned char found = bus.readNow(0, 1)[0];
        // A 0 left in byte 0, or any value outside 3..10, means nothing aliased as expected, and
        // the type stays UNKNOWN_DUALB.
        if (found >= MC24LC04 && found <= MC24LC512) {
            kuLogI.printf("KhwMC24LCxx::probeMemorySize detected %s", kTypes[found].name);
            m_type = static_cast<eType>(found);
            m_pageSize = kTypes[found].pageSize;
            m_size = kTypes[found].size;
        } else {
            kuLogE << "KhwMC24LCxx::probeMemorySize detection failed" << KuLogStream::endLine;
        }
    } catch (const std::exception& e) {
        kuLogW << "KhwMC24LCxx::probeMemorySize ignored expcetion: " << e.what() << KuLogStream::endLine;
    }
    if (!written)
        return;
    // Only addresses below the size found are put back, because higher candidates alias lower
    // bytes. Byte 0 comes last, since rewritten candidates may land on it.
    for (uint32_t t = MC24LC512; t >= MC24LC04; --t) {
        if (kTypes[t].size < m_size)
            bus.write(kTypes[t].size, oneByte(saved[t]));
    }
    bus.write(0, oneByte(saved0)).checkPending();
}

bool KhwMC24LCxx::readMemorySize()
{
    if (m_type != UNKNOWN_DUALB)
        return m_type != UNKNOWN;
    constexpr uint32_t kCompared = 64;
    try {
        KhwBaseIoChannel& bus = channel("KhwMC24LCxx::readMemorySize");
        const KuDataBuffer<unsigned char> first = bus.readNow(0, kCompared);
        bool alike = true;
        // Sixty-four equal bytes, such as an erased part, would match at every candidate and tell
        // nothing.
        for (uint32_t i = 1; i < kCompared && alike; ++i)
            alike = first[i] == first[0];
        if (alike)
            return false;
        // The smallest part whose size reads as its start; none: the largest.
        for (uint32_t t = MC24LC32; t < MC24LC512; ++t) {
            const KuDataBuffer<unsigned char> there = bus.readNow(kTypes[t].size, kCompared);
            if (std::equal(first.getConstPtr(), first.getConstPtr() + kCompared, there.getConstPtr())) {
                setMemorySize(kTypes[t].size);
                return true;
            }
        }
        setMemorySize(kTypes[MC24LC512].size);
        return true;
    } catch (const std::exception& e) {
        kuLogW << "KhwMC24LCxx::readMemorySize " << e.what() << KuLogStream::endLine;
        return false;
    }
}
