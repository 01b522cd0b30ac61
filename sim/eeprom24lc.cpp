/*
 * Simulates a 24LC-family serial EEPROM behind I2cChip. write and read wrap addresses as the real
 * part does, and refuse accesses while the part is dead, busy or cut off. Each write the part
 * takes is shown to an optional handler, which can veto it; a vetoed write rolls its page back.
 * The image can be replaced, loaded from a file or saved through platform::replaceFile. Counters
 * track writes, bytes written, reads, busy refusals and wear per page.
 */
#include "sim/eeprom24lc.h"

#include "foundation/core/kxbase.h"
#include "platform/filereplace.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace sim {

namespace {

bool isPowerOfTwo(uint32_t v)
{
    // v & (v - 1) clears the lowest set bit; 4096 gives 0, while 4097 gives 4096.
    return v != 0 && (v & (v - 1)) == 0;
}

struct FileCloser
{
    void operator()(std::FILE* f) const { std::fclose(f); }
};

} // namespace

Eeprom24LC::Eeprom24LC(uint32_t size, uint32_t page) : m_page(page)
{
    if (!isPowerOfTwo(size) || size < 4096 || size > 65536)
        throw std::invalid_argument("sim::Eeprom24LC size must be a power of two from 4096 to 65536");
    if (!isPowerOfTwo(page) || page > size)
        throw std::invalid_argument("sim::Eeprom24LC page must be a power of two that divides the size");
    m_cells.assign(size, 0xFF);
    m_wear.assign(size / page, 0);
}

// A dead part refuses everything; otherwise each access refused while busy uses up one of the busy
// cycles started by the last write.
bool Eeprom24LC::refuse()
{
    if (m_dead)
        return true;
    if (m_busyLeft) {
        --m_busyLeft;
        ++m_busyRefusals;
        return true;
    }
    return false;
}

bool Eeprom24LC::write(uint32_t subaddress, const std::vector<uint8_t>& bytes)
{
    // The refusal text is cleared first, so it only ever describes the latest write.
    m_refusal.clear();
    if (refuse())
        return false;
    // Once the budget of a cut part is spent, every write is refused and counted in m_cutWrites.
    if (m_writesLeft) {
        if (*m_writesLeft == 0) {
            ++m_cutWrites;
            return false;
        }
        --*m_writesLeft;
    }
    const uint32_t size = getSize();
    // Example: size 4096, page 32, subaddress 4126 gives address 30, base 0 and offset 30, so a
    // four-byte write lands at 30, 31, 0 and 1.
    const uint32_t address = subaddress % size;
    const uint32_t base = address - address % m_page;
    const uint32_t offset = address - base;
    uint8_t* const page = m_cells.data() + base;
    // The page is saved only when there is a handler, so that a refused write can be undone.
    if (m_writeHandler)
        m_pageBefore.assign(page, page + m_page);
    for (size_t i = 0; i < bytes.size(); ++i)
        page[(offset + i) % m_page] = bytes[i];
    if (m_writeHandler) {
        m_refusal = m_writeHandler(m_cells);
        if (!m_refusal.empty()) {
            std::copy(m_pageBefore.begin(), m_pageBefore.end(), page);
            return false;
        }
    }
    ++m_writes;
    m_bytesWritten += bytes.size();
    ++m_wear[base / m_page];
    // Every write taken restarts the busy window.
    m_busyLeft = m_busyCycles;
    return true;
}

bool Eeprom24LC::read(uint32_t subaddress, std::vector<uint8_t>& bytes)
{
    if (refuse())
        return false;
    const uint32_t size = getSize();
    const uint32_t address = subaddress % size;
    // Reads roll over across the whole memory, not the page.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = m_cells[(address + i) % size];
    ++m_reads;
    return true;
}

void Eeprom24LC::setImage(const std::vector<uint8_t>& image)
{
    if (image.size() > m_cells.size())
        throw std::invalid_argument("sim::Eeprom24LC::setImage image larger than the memory");
    std::copy(image.begin(), image.end(), m_cells.begin());
    std::fill(m_cells.begin() + static_cast<std::ptrdiff_t>(image.size()), m_cells.end(), 0xFF);
}

void Eeprom24LC::loadImage(const std::string& path)
{
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rbe"));
    if (!f)
        throw KxFileError(std::string("sim::Eeprom24LC::loadImage ") + std::strerror(errno), path);
    // Reads one byte more than fits so that an oversized file is detected; the e mode flag, a
    // glibc extension, opens the file close-on-exec.
    std::vector<uint8_t> image(m_cells.size() + 1);
    const size_t n = std::fread(image.data(), 1, image.size(), f.get());
    if (std::ferror(f.get()))
        throw KxFileError("sim::Eeprom24LC::loadImage read error", path);
    if (n > m_cells.size())
        throw KxFileError("sim::Eeprom24LC::loadImage image larger than the memory", path);
    image.resize(n);
    setImage(image);
}

void Eeprom24LC::saveImage(const std::string& path) const
{
    try {
        platform::replaceFile(path, m_cells.data(), m_cells.size(), 0644, "sim::Eeprom24LC::saveImage");
    } catch (const std::runtime_error& e) {
        // Failures from replaceFile are thrown again as KxFileError carrying the path.
        throw KxFileError(e.what(), path);
    }
}

void Eeprom24LC::resetCounters()
{
    m_writes = 0;
    m_bytesWritten = 0;
    m_reads = 0;
    m_busyRefusals = 0;
    std::fill(m_wear.begin(), m_wear.end(), 0);
}

} // namespace sim
