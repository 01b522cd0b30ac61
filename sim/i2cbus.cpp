/*
 * Simulates an I2C controller's bus. Chips are attached per (port, address), and a port may be
 * routed through a callback to another bus. Each probe, write and read is logged as an I2cOp on
 * this bus and, when routed, also on the bus it reached. An access's flag bits choose the
 * subaddress mode the chip must share and whether acknowledge polling repeats it. getLogText
 * renders the log one line per operation.
 */
#include "sim/i2cbus.h"

#include <cstdio>

namespace sim {

namespace {
// Acknowledge polling (flag 0x04): the controller repeats an access that a present chip did not
// acknowledge, as while an EEPROM finishes its write cycle, up to this many times.
constexpr int kPollLimit = 64;
} // namespace

// Bit 0x01 is needed for any valid mode; then 0x10 (none) beats 0x08 (two bytes), which beats 0x02
// (one byte). For example, 0x1B gives SUB_NONE, 0x03 gives SUB_ONE_BYTE, and 0x01 alone gives
// SUB_INVALID.
I2cChip::eSubaddressMode subaddressModeOf(uint8_t flags)
{
    if (!(flags & 0x01))
        return I2cChip::SUB_INVALID;
    if (flags & 0x10)
        return I2cChip::SUB_NONE;
    if (flags & 0x08)
        return I2cChip::SUB_TWO_BYTES;
    if (flags & 0x02)
        return I2cChip::SUB_ONE_BYTE;
    return I2cChip::SUB_INVALID;
}

std::string I2cOp::toString() const
{
    static const char* const names[] = {"probe", "select", "write", "read"};
    char head[64];
    if (kind == SELECT) {
        std::snprintf(head, sizeof head, "select p%u", port);
        return head;
    }
    // For example, a write on port 1 to 0x51 with flags 0x03 at subaddress 0x10 of bytes aa bb
    // reads "write p1 51 f03 s10 [aa bb]".
    std::snprintf(head, sizeof head, "%s p%u %02x f%02x", names[kind], port, address, flags);
    std::string text = head;
    if (kind != PROBE) {
        std::snprintf(head, sizeof head, " s%x [", subaddress);
        text += head;
        for (size_t i = 0; i < bytes.size(); ++i) {
            std::snprintf(head, sizeof head, i ? " %02x" : "%02x", bytes[i]);
            text += head;
        }
        text += "]";
    }
    if (!acknowledged)
        text += " nak";
    return text;
}

void I2cBus::attach(uint32_t port, uint8_t address, I2cChip& chip)
{
    // Attaching at an occupied port and address replaces the chip; only a pointer is kept, so the
    // chip must outlive its attachment.
    m_chips[{port, address}] = &chip;
}

void I2cBus::detach(uint32_t port, uint8_t address)
{
    m_chips.erase({port, address});
}

void I2cBus::setRouter(uint32_t port, tRouter router)
{
    // An empty router removes the port's routing.
    if (router)
        m_routers[port] = std::move(router);
    else
        m_routers.erase(port);
}

std::pair<I2cBus*, uint32_t> I2cBus::route(uint32_t port)
{
    const auto r = m_routers.find(port);
    if (r == m_routers.end())
        return {this, port};
    I2cBus* next = r->second();
    // With no branch connected, the access finds no bus and is not acknowledged.
    if (!next)
        return {nullptr, 0};
    // The reached bus is entered at its port 0 and may route further.
    return next->route(0);
}

I2cChip* I2cBus::find(uint32_t port, uint8_t address) const
{
    const auto c = m_chips.find({port, address});
    return c == m_chips.end() ? nullptr : c->second;
}

void I2cBus::select(uint32_t port)
{
    // A selection is only logged; it changes no routing.
    m_log.push_back({I2cOp::SELECT, port, 0, 0, 0, {}, true});
}

bool I2cBus::probe(uint32_t port, uint8_t address, uint8_t flags)
{
    const auto [bus, busPort] = route(port);
    I2cChip* chip = bus ? bus->find(busPort, address) : nullptr;
    const bool ack = chip && chip->acknowledgeProbe();
    m_log.push_back({I2cOp::PROBE, port, address, flags, 0, {}, ack});
    // A routed access is logged twice: here with the host's port, and on the reached bus with its
    // own port.
    if (bus && bus != this)
        bus->m_log.push_back({I2cOp::PROBE, busPort, address, flags, 0, {}, ack});
    return ack;
}

bool I2cBus::write(uint32_t port, uint8_t address, uint8_t flags, uint32_t subaddress,
                   const std::vector<uint8_t>& bytes, std::string* refusal)
{
    // Only 16 bits reach the chip; for example, 0x12345 becomes 0x2345.
    subaddress &= 0xFFFF;
    const auto [bus, busPort] = route(port);
    I2cChip* chip = bus ? bus->find(busPort, address) : nullptr;
    bool ack = false;
    if (chip) {
        // On a mode mismatch the chip counts an error and the access is not tried, so it is not
        // acknowledged.
        if (subaddressModeOf(flags) != chip->getSubaddressMode())
            chip->countModeError();
        else
            for (int tries = (flags & 0x04) ? kPollLimit : 1; !ack && tries > 0; --tries)
                ack = chip->write(subaddress, bytes);
        // The refusal text is filled only when a chip exists and refused; an absent chip leaves it
        // untouched.
        if (!ack && refusal)
            *refusal = chip->refusal();
    }
    m_log.push_back({I2cOp::WRITE, port, address, flags, subaddress, bytes, ack});
    if (bus && bus != this)
        bus->m_log.push_back({I2cOp::WRITE, busPort, address, flags, subaddress, bytes, ack});
    return ack;
}

bool I2cBus::read(uint32_t port, uint8_t address, uint8_t flags, uint32_t subaddress, std::vector<uint8_t>& bytes)
{
    subaddress &= 0xFFFF;
    const auto [bus, busPort] = route(port);
    I2cChip* chip = bus ? bus->find(busPort, address) : nullptr;
    bool ack = false;
    // The chip reads into a zeroed copy of the caller's length, so a refused read leaves the
    // caller's buffer unchanged.
    std::vector<uint8_t> answer(bytes.size(), 0);
    if (chip) {
        if (subaddressModeOf(flags) != chip->getSubaddressMode())
            chip->countModeError();
        else
            for (int tries = (flags & 0x04) ? kPollLimit : 1; !ack && tries > 0; --tries)
                ack = chip->read(subaddress, answer);
    }
    if (ack)
        bytes = answer;
    // A refused read is logged with no bytes.
    m_log.push_back({I2cOp::READ, port, address, flags, subaddress, ack ? answer : std::vector<uint8_t>(), ack});
    if (bus && bus != this)
        bus->m_log.push_back(m_log.back());
    // The copied entry on the reached bus gets that bus's own port.
    if (bus && bus != this)
        bus->m_log.back().port = busPort;
    return ack;
}

std::vector<std::string> I2cBus::getLogText() const
{
    std::vector<std::string> text;
    text.reserve(m_log.size());
    for (const I2cOp& op : m_log)
        text.push_back(op.toString());
    return text;
}

} // namespace sim
