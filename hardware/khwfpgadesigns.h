#pragma once
// The five FPGA designs: register image size and the registers their locators give. Arguments a
// design does not list are ignored.

#include "hardware/khwbasegrabbingfpgadesign.h"
#include "hardware/khwgrabinterface.h"

#include <vector>

class KhwQkvFpgaDesign : public KhwBaseGrabbingFpgaDesign
{
public:
    using KhwBaseGrabbingFpgaDesign::KhwBaseGrabbingFpgaDesign;
    uint32_t getControlRegsSize() const override { return 74; }
    uint16_t* locatorC(uint32_t) override { return reg(18); }
    uint16_t* locatorD(uint32_t) override { return reg(15); }
    uint16_t* locatorE(uint32_t) override { return reg(26); }
    uint16_t* locatorG() override { return reg(21); }
    uint16_t* locatorK() override { return reg(8); }
};

class KhwWqzFmtFpgaDesign : public KhwBaseGrabbingFpgaDesign
{
public:
    using KhwBaseGrabbingFpgaDesign::KhwBaseGrabbingFpgaDesign;
    uint32_t getControlRegsSize() const override { return 244; }
    uint16_t* locatorI() override { return reg(8); }
};

class KhwWqzBmtFpgaDesign : public KhwBaseGrabbingFpgaDesign
{
public:
    using KhwBaseGrabbingFpgaDesign::KhwBaseGrabbingFpgaDesign;
    uint32_t getControlRegsSize() const override { return 50; }
    uint16_t* locatorJ() override { return reg(8); }
};

// The multi-sensor design: ten registers per sensor port (port p's control at 10p - 1) and a
// stride of 24 registers per pipeline. Only the first 102 registers are uploaded.
class KhwYdkFpgaDesign : public KhwBaseGrabbingFpgaDesign
{
public:
    // ports: the camera's sensor port list; referenced, not owned.
    KhwYdkFpgaDesign(KhwBaseMemory& memory, const std::vector<KhwGrabInterface::tSensorPort>& ports)
        : KhwBaseGrabbingFpgaDesign(memory), m_ports(ports)
    {
    }
    uint32_t getControlRegsSize() const override { return 204; }
    uint16_t* portControl(uint32_t port) override { return reg(10 * int64_t(port) - 1); }
    // Null past the end of the port list.
    uint16_t* mappedPortControl(uint32_t index) override
    {
        return index < m_ports.size() ? reg(10 * int64_t(m_ports[index].portId) - 1) : nullptr;
    }
    uint16_t* locatorC(uint32_t n) override { return reg(52 + 24 * int64_t(n)); }
    uint16_t* locatorD(uint32_t n) override { return reg(49 + 24 * int64_t(n)); }
    uint16_t* locatorE(uint32_t n) override { return reg(55 + 24 * int64_t(n)); }
    uint16_t* locatorF(uint32_t n) override { return reg(66 + 24 * int64_t(n)); }
    uint16_t* locatorG() override { return reg(97); }
    uint16_t* locatorH() override { return reg(8); }

    // Ports 1 and 2 give 0, 3 and 4 give 1.
    uint32_t getSensorIndex(const uint32_t& port) const override
    {
        return static_cast<uint32_t>((int64_t(port) - 1) / 2);
    }
    // The first entry with this port number; 0 when there is none.
    uint32_t findPortIndex(const uint32_t& port) const override
    {
        for (size_t i = 0; i < m_ports.size(); ++i)
            if (m_ports[i].portId == port)
                return static_cast<uint32_t>(i);
        return 0;
    }
    uint32_t getImageRamToken(const uint32_t& port) const override { return (port + 0xFFF) << 16; }
    uint32_t getImageRamToken2(const uint32_t& port) const override { return (port + 0x100F) << 16; }

private:
    const std::vector<KhwGrabInterface::tSensorPort>& m_ports;
};

class KhwGqxFpgaDesign : public KhwBaseGrabbingFpgaDesign
{
public:
    using KhwBaseGrabbingFpgaDesign::KhwBaseGrabbingFpgaDesign;
    uint32_t getControlRegsSize() const override { return 96; }
    uint16_t* mappedPortControl(uint32_t) override { return reg(9); }
    uint16_t* locatorC(uint32_t) override { return reg(22); }
    uint16_t* locatorD(uint32_t) override { return reg(19); }
    uint16_t* locatorE(uint32_t) override { return reg(37); }
    uint16_t* locatorF(uint32_t) override { return reg(25); }
    uint16_t* locatorG() override { return reg(32); }
    uint16_t* locatorH() override { return reg(8); }
};
