#pragma once
// KhwBaseFpgaDesign: where one FPGA design keeps its control registers, and how its register image
// reaches the FPGA: the first getControlRegsSize() bytes are written to the control memory at
// address 0.

#include "foundation/transfers/khwtransfer.h"
#include "foundation/memory/kudatabuffer.h"
#include "hardware/khwbasememory.h"

#include <cstdint>

class KhwBaseFpgaDesign
{
public:
    // memory: the FPGA's control registers; not owned, must outlive the design.
    explicit KhwBaseFpgaDesign(KhwBaseMemory& memory) : m_memory(&memory) {}
    KhwBaseFpgaDesign(const KhwBaseFpgaDesign&) = delete;
    KhwBaseFpgaDesign& operator=(const KhwBaseFpgaDesign&) = delete;
    virtual ~KhwBaseFpgaDesign();

    // Bytes of the register image that the design uses (and uploads).
    virtual uint32_t getControlRegsSize() const = 0;
    // Uploads getControlRegsImage() to address 0; nothing is waited for.
    virtual KhwTransfer writeControlRegs();
    // A copy of the used part of the register image.
    virtual KuDataBuffer<unsigned char> getControlRegsImage() const = 0;

    // Control register index as the FPGA holds it (two bytes at 2 x index, little-endian); waits,
    // a failure throws KxIoError.
    uint16_t readControlReg(uint8_t index);

    KhwBaseMemory& getMemory() const { return *m_memory; }

private:
    KhwBaseMemory* m_memory;
};
