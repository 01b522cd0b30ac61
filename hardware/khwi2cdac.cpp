/*
 * Keeps each port's requested voltage and the code derived from it in two vectors of numPorts
 * entries, zeroed at construction. setVoltage updates both and then hands the port to the chip's
 * writePort.
 */
#include "hardware/khwi2cdac.h"

#include "foundation/core/kutruncate.h"
#include "foundation/core/kxbase.h"

KhwI2cDac::KhwI2cDac(float reference, uint16_t maxCode, uint32_t numPorts)
    : m_reference(reference), m_maxCode(maxCode), m_numPorts(numPorts), m_voltages(numPorts, 0.0f),
      m_codes(numPorts, 0)
{
}

uint32_t KhwI2cDac::checkPort(KhwDacPort port) const
{
    if (port.index() < 0 || static_cast<uint32_t>(port.index()) >= m_numPorts)
        throw KxBase("Selected I2C DAC port does not exist! (port >= m_num_ports)");
    return static_cast<uint32_t>(port.index());
}

float KhwI2cDac::getVoltage(KhwDacPort port) const
{
    return m_voltages[checkPort(port)];
}

uint16_t KhwI2cDac::getCode(KhwDacPort port) const
{
    return m_codes[checkPort(port)];
}

KhwTransfer KhwI2cDac::setVoltage(float voltage, KhwDacPort port)
{
    const uint32_t p = checkPort(port);
    m_voltages[p] = voltage;
    // Saturating: a huge voltage gives full scale, NaN gives 0.
    int32_t code = kuTruncI32(double(voltage) * (double(m_maxCode) / double(m_reference)) + 0.5);
    // With reference 2.0, maxCode 255 and 1.0 V the product is 127.5, and adding 0.5 gives code
    // 128. A voltage of -1.0 gives -127, which is clamped here to 0.
    if (code < 0)
        code = 0;
    if (code > m_maxCode)
        code = m_maxCode;
    m_codes[p] = static_cast<uint16_t>(code);
    return writePort(port);
}
