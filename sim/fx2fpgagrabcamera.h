#pragma once
// Fx2FpgaGrabCamera: the simulated FX2 camera with FPGA (Fx2FpgaCamera) whose running design also
// acts on its control registers and sends images (FpgaGrabEngine). After every write the host
// sends to the FPGA, the engine sees the whole control bank; it is built anew whenever another
// design runs, with that design's blocks, and dropped while none runs.
//
// With the CameraSpec's SCENE image the ports send the scene through the board's sensor
// (Fx2Camera::sensorLight), and pacedBySensor paces them at its frame period.
//
// Image geometry per port comes from the grab set-up (752 x 480, 8 bits by default); the ports
// are those of the product's board (0xFC00 four, 0x00F2 three, others one). Footers follow the
// design: 16 bytes on Gqx and Ydk, 82 (WqzFmt) or 1016 (WqzBmt) bytes of extra data per port on
// kind 9, none on Qkv.
//
// Thread-safe as its parts; the engine is replaced only on the bus's thread.

#include "sim/fpgagrabengine.h"
#include "sim/fx2fpgacamera.h"

#include <memory>
#include <mutex>
#include <string>

namespace sim {

// A private temporary folder holding the ".bit" files of a product's designs (as
// CameraSpec::fpgaDesignFiles names them), removed with the object. For the tools and benchmarks
// that load designs into a simulated camera.
class DesignFileFolder
{
public:
    explicit DesignFileFolder(uint16_t productId);
    ~DesignFileFolder();
    DesignFileFolder(const DesignFileFolder&) = delete;
    DesignFileFolder& operator=(const DesignFileFolder&) = delete;
    // The folder, ending with '/'.
    std::string path() const { return m_path + "/"; }

private:
    std::string m_path;
};

class Fx2FpgaGrabCamera : public Fx2FpgaCamera
{
public:
    struct tGrabSetup
    {
        uint32_t width = 752;
        uint32_t height = 480;
        uint32_t bytesPerPixel = 1;
        // Run-length data of that many bytes per image instead of pixels (0: off), for a host
        // that reads hostReadBytes per image in chunks of hostChunkBytes.
        uint32_t runLengthBytes = 0;
        uint32_t hostReadBytes = 0;
        uint32_t hostChunkBytes = 0;
    };

    explicit Fx2FpgaGrabCamera(const CameraSpec& spec);
    Fx2FpgaGrabCamera(const CameraSpec& spec, const tGrabSetup& setup);
    ~Fx2FpgaGrabCamera() override;

    // Another image set-up (the geometry the host reads): the running design's engine is built
    // anew with it.
    void setGrabSetup(const tGrabSetup& setup);
    // The engine of the running design; null while none runs. Valid until the next design load.
    std::shared_ptr<FpgaGrabEngine> getEngine() const;
    // The engine's configuration for a design on this board.
    FpgaGrabEngine::tConfig engineConfig(FpgaDesignKind kind) const;

protected:
    void onBulkOut(uint8_t endpointAddress) override;

private:
    // Follows the running design (rebuild: also the same one) and hands the engine the control bank.
    void syncEngine(bool rebuild = false);

    mutable std::mutex m_engineLock;
    tGrabSetup m_setup;
    std::shared_ptr<FpgaGrabEngine> m_engine;
    FpgaDesignKind m_engineKind = FpgaDesignKind::NONE;
};

} // namespace sim
