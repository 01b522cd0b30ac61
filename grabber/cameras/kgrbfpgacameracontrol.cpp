/*
 * Forwards each register-access call of the grabber's control link to the KusbFpgaCameraFX2 it
 * wraps, changing only the forms of results: the status block becomes a byte vector, and the
 * camera's RAM interface and store references become pointers.
 */
#include "grabber/cameras/kgrbfpgacameracontrol.h"

#include "usb/kusbfpgacamerafx2.h"

KhwBaseGrabbingFpgaDesign* KgrbFpgaCameraControl::getDesign()
{
    return m_camera.getDesign();
}

KhwTransfer KgrbFpgaCameraControl::writeDesignRegisters()
{
    return m_camera.writeDesignRegisters();
}

std::vector<uint8_t> KgrbFpgaCameraControl::readStatusBlock()
{
    const KuDataBuffer<unsigned char> block = m_camera.readStatusBlock();
    const unsigned char* p = block.getConstPtr();
    // A block without a data pointer yields an empty vector, so no range is ever built from null.
    return p ? std::vector<uint8_t>(p, p + block.getLength()) : std::vector<uint8_t>();
}

uint16_t KgrbFpgaCameraControl::readFpgaRegister16(uint32_t index)
{
    return m_camera.readFpgaRegister16(index);
}

KhwBaseMemory* KgrbFpgaCameraControl::getFpgaRamInterface()
{
    return &m_camera.getFpgaRamInterface();
}

float KgrbFpgaCameraControl::getFpgaClockMHz() const
{
    return m_camera.getFpgaClockMHz();
}

KuSerializer* KgrbFpgaCameraControl::getConfigStore()
{
    return &m_camera.getConfigManager().getSerializer();
}
