#pragma once
// A simulated I2C bus: chip models at (port, 7-bit address), and a log of every bus operation for
// exact sequence checks. Subaddresses are cut to 16 bits, as the controller's request carries them,
// so 65536 reaches 0.
//
// Transport flags (our own, in line with the values the drivers use): 0x01 marks an I2C transfer
// and must be set; the subaddress mode is 0x10 none (command bytes follow the address), else 0x08
// two bytes, else 0x02 one byte; 0x04 asks for write-cycle polling (EEPROMs): an access that a
// present chip does not acknowledge is repeated, up to 64 times, and logged once. A chip that
// receives another subaddress mode than its own does not acknowledge and counts a mode error.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class I2cChip
{
public:
    enum eSubaddressMode : uint32_t { SUB_NONE = 0, SUB_ONE_BYTE = 1, SUB_TWO_BYTES = 2, SUB_INVALID = 3 };

    virtual ~I2cChip() = default;
    virtual eSubaddressMode getSubaddressMode() const = 0;
    // false: the chip does not acknowledge.
    virtual bool write(uint32_t subaddress, const std::vector<uint8_t>& bytes) = 0;
    // Fills all of bytes; false: no acknowledge.
    virtual bool read(uint32_t subaddress, std::vector<uint8_t>& bytes) = 0;
    // Asked by every probe of the chip's address; false: the probe sees no acknowledge.
    virtual bool acknowledgeProbe() { return true; }
    // Why the chip's last write was not acknowledged, in words for the user, where the chip knows
    // (a memory whose keeping failed); empty otherwise.
    virtual std::string refusal() const { return std::string(); }

    uint32_t getModeErrors() const { return m_modeErrors; }
    void countModeError() { ++m_modeErrors; }

private:
    uint32_t m_modeErrors = 0;
};

// A chip that stays silent to the first probes of its address (as a chip whose clock has not
// locked yet): it acknowledges from the k-th probe on, and passes every access to the chip.
class LateChip : public I2cChip
{
public:
    LateChip(I2cChip& chip, uint32_t answerAtProbe) : m_chip(chip), m_answerAt(answerAtProbe) {}
    eSubaddressMode getSubaddressMode() const override { return m_chip.getSubaddressMode(); }
    bool write(uint32_t subaddress, const std::vector<uint8_t>& bytes) override { return m_chip.write(subaddress, bytes); }
    bool read(uint32_t subaddress, std::vector<uint8_t>& bytes) override { return m_chip.read(subaddress, bytes); }
    bool acknowledgeProbe() override { return ++m_probes >= m_answerAt; }
    std::string refusal() const override { return m_chip.refusal(); }
    uint32_t getProbeCount() const { return m_probes; }

private:
    I2cChip& m_chip;
    uint32_t m_answerAt;
    uint32_t m_probes = 0;
};

// The subaddress mode that the flags ask for.
I2cChip::eSubaddressMode subaddressModeOf(uint8_t flags);

struct I2cOp
{
    enum eKind : uint32_t { PROBE, SELECT, WRITE, READ };
    eKind kind;
    uint32_t port;
    uint8_t address;
    uint8_t flags;
    uint32_t subaddress;
    std::vector<uint8_t> bytes; // written, or read back
    bool acknowledged;

    // "write p0 48 f11 s0 [08 00]" and the like; a missing acknowledge ends in " nak".
    std::string toString() const;
};

class I2cBus
{
public:
    // A router takes over all traffic of one port of this bus and passes it on to another bus
    // (its port 0), or to none: then nothing answers.
    using tRouter = std::function<I2cBus*()>;

    void attach(uint32_t port, uint8_t address, I2cChip& chip);
    void detach(uint32_t port, uint8_t address);
    void setRouter(uint32_t port, tRouter router);

    void select(uint32_t port);
    bool probe(uint32_t port, uint8_t address, uint8_t flags);
    // A write that is not acknowledged leaves in refusal (when given) why, where the chip says so.
    bool write(uint32_t port, uint8_t address, uint8_t flags, uint32_t subaddress, const std::vector<uint8_t>& bytes,
               std::string* refusal = nullptr);
    // bytes keeps its length; on a missing acknowledge it is left as it was.
    bool read(uint32_t port, uint8_t address, uint8_t flags, uint32_t subaddress, std::vector<uint8_t>& bytes);

    const std::vector<I2cOp>& getLog() const { return m_log; }
    // The log as text, one operation per element.
    std::vector<std::string> getLogText() const;
    void clearLog() { m_log.clear(); }

private:
    // The bus that carries traffic of port, and the port there.
    std::pair<I2cBus*, uint32_t> route(uint32_t port);
    I2cChip* find(uint32_t port, uint8_t address) const;

    std::map<std::pair<uint32_t, uint8_t>, I2cChip*> m_chips;
    std::map<uint32_t, tRouter> m_routers;
    std::vector<I2cOp> m_log;
};

} // namespace sim
