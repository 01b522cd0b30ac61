#pragma once
// KgrbFpgaCameraControl: the register access of a KusbFpgaCameraFX2 for its grabber (the design's
// register image, its write, the status registers, the FPGA RAM and the camera's store).

#include "grabber/cameras/kgrbfpgacontrollink.h"

class KusbFpgaCameraFX2;

class KgrbFpgaCameraControl : public KgrbFpgaControlLink
{
public:
    // The camera is not owned; it outlives the grabber.
    explicit KgrbFpgaCameraControl(KusbFpgaCameraFX2& camera) : m_camera(camera) {}

    KhwBaseGrabbingFpgaDesign* getDesign() override;
    KhwTransfer writeDesignRegisters() override;
    std::vector<uint8_t> readStatusBlock() override;
    uint16_t readFpgaRegister16(uint32_t index) override;
    KhwBaseMemory* getFpgaRamInterface() override;
    float getFpgaClockMHz() const override;
    KuSerializer* getConfigStore() override;

private:
    KusbFpgaCameraFX2& m_camera;
};
