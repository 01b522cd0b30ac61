#pragma once
// Fx2FpgaCamera: a simulated FX2 camera with FPGA: the FX2 camera of its CameraSpec (board, chips,
// camera-memory files, board answer) with the FPGA (FpgaModel) behind it. Requests 0xCE and 0xCF,
// the OUT endpoint's bytes and the pipe resets go to the FPGA; the I2C bus selection is 0xC1. The
// FPGA is clocked by output 0 of the board's CY22393 and its RAM has the CameraSpec's size. Chips
// behind the FPGA's I2C switch (CameraSpec::tChip::behindSwitch) answer on the CameraSpec's switch
// port while the running design connects their branch; a board without such chips has no switch.
//
// Thread-safe as its parts.

#include "sim/fpgamodel.h"
#include "sim/fx2camera.h"

namespace sim {

class Cy22393;

class Fx2FpgaCamera : public Fx2Camera
{
public:
    explicit Fx2FpgaCamera(const CameraSpec& spec);
    ~Fx2FpgaCamera() override;

    FpgaModel& getFpga() { return m_fpga; }

    void clearHalt(uint8_t endpointAddress) override;
    // The sensors run on output B of the board's clock synthesiser, as its driver programs it; the
    // CameraSpec's clock while that output is stopped.
    double pixelClockHz() const override;

protected:
    tResult onCameraRequest(const platform::UsbSetupPacket& setup, uint8_t* data, size_t length) override;
    void onBulkOut(uint8_t endpointAddress) override;

private:
    FpgaModel m_fpga;
    const Cy22393* m_clockChip = nullptr;
};

} // namespace sim
