#pragma once
// KhwI2cDac: an I2C digital-to-analog converter with one or more output ports. It keeps per port
// the requested voltage and the code derived from it; the chip drivers send the codes.

#include "foundation/transfers/khwtransfer.h"
#include "hardware/khwbasei2cdevice.h"

#include <cstdint>
#include <vector>

// A DAC output port. Explicit, so that a voltage cannot silently become a port (or the reverse).
class KhwDacPort
{
public:
    explicit constexpr KhwDacPort(int32_t index) : m_index(index) {}
    constexpr int32_t index() const { return m_index; }

private:
    int32_t m_index;
};

class KhwI2cDac : public KhwBaseI2cDevice
{
public:
    // reference: the voltage of the full-scale code maxCode.
    KhwI2cDac(float reference, uint16_t maxCode, uint32_t numPorts);

    // The stored voltage of the port. A port outside 0 .. numPorts-1 throws KxBase "Selected I2C
    // DAC port does not exist! (port >= m_num_ports)" (as setVoltage).
    float getVoltage(KhwDacPort port) const;
    // Stores the voltage and its code, code = voltage x maxCode / reference + 0.5 truncated and
    // clamped to 0 .. maxCode, and sends it (writePort).
    KhwTransfer setVoltage(float voltage, KhwDacPort port);
    // The stored code of the port.
    uint16_t getCode(KhwDacPort port) const;

    // Both send nothing and return an empty transfer without a channel.
    virtual KhwTransfer powerDown(KhwDacPort port) = 0;
    virtual KhwTransfer writePort(KhwDacPort port) = 0;

    float getReference() const { return m_reference; }
    uint16_t getMaxCode() const { return m_maxCode; }
    uint32_t getNumPorts() const { return m_numPorts; }

protected:
    // The port as an index, or the port error.
    uint32_t checkPort(KhwDacPort port) const;

private:
    float m_reference;
    uint16_t m_maxCode;
    uint32_t m_numPorts;
    std::vector<float> m_voltages;
    std::vector<uint16_t> m_codes;
};
