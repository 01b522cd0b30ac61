/*
 * Builds the FPGA camera grabber over one of two links. The public camera constructor makes a
 * CameraLink that forwards each query to the camera (and the transfer size to its USB interface)
 * and hands it to the private constructor, which owns it. The other constructor takes a caller's
 * link unowned and keeps the camera pointer null, so camera-only accessors return null.
 */
#include "grabber/cameras/kgrbfpgacamerafx2.h"

#include "foundation/properties/kupropertyenumval.h"
#include "usb/kusbfpgacamerafx2.h"

namespace {

// The link of a real camera: its accessors, its USB interface's transfer size.
class CameraLink : public KgrbFpgaCameraLink
{
public:
    // The link keeps a reference, so the camera pointer must be non-null; the delegating
    // constructor passes the same pointer it gives the grabber.
    explicit CameraLink(KusbFpgaCameraFX2* camera) : m_camera(*camera) {}
    uint32_t getCameraKind() const override { return m_camera.getCameraKind(); }
    uint32_t getFooterBytes() const override { return m_camera.getFooterBytes(); }
    uint32_t getFooterBytesPerBlock() const override { return m_camera.getFooterBytesPerBlock(); }
    std::array<bool, 2> getFormatSupport() const override
    {
        const auto support = m_camera.getFormatSupport();
        return {support.first, support.second};
    }
    bool isSynchronizedPortsMode() const override { return m_camera.isSynchronizedPortsMode(); }
    bool hasFpgaBinning() const override { return m_camera.hasFpgaBinning(); }
    bool hasBinningFormats() const override { return m_camera.hasBinningFormats(); }
    uint32_t getMaxTransferSize() const override { return m_camera.getDevice().getUsbInterface().getMaxTransferSize(); }
    uint32_t getFrameCounterBase() const override { return m_camera.getFrameCounterBase(); }
    void setFrameCounterBase(uint32_t base) override { m_camera.setFrameCounterBase(base); }
    std::vector<uint32_t>& getLastFrameCounters() override { return m_camera.getLastFrameCounters(); }

private:
    KusbFpgaCameraFX2& m_camera;
};

} // namespace

KgrbFpgaCameraFX2::KgrbFpgaCameraFX2(const std::string& name, KusbFpgaCameraFX2* camera)
    : KgrbFpgaCameraFX2(name, camera, std::make_unique<CameraLink>(camera))
{
}

KgrbFpgaCameraFX2::KgrbFpgaCameraFX2(const std::string& name, KusbFpgaCameraFX2* camera,
                                     std::unique_ptr<KgrbFpgaCameraLink> link)
    : KgrbBaseCamera(name, camera, camera), m_camera(camera), m_link(*link), m_bayerHq(false, false, false, true, false, true),
      m_ownLink(std::move(link))
{
    // One entry per sensor port index, each 0xFFFFFFFF (no footer counter seen yet), set before
    // initSettings runs.
    m_link.getLastFrameCounters().assign(getSensorPortCount(), 0xFFFFFFFFu);
    initSettings();
}

KgrbFpgaCameraFX2::KgrbFpgaCameraFX2(const std::string& name, KhwGrabInterface* grabInterface,
                                     KuPropertyInterface* cameraProvider, KgrbFpgaCameraLink* link)
    : KgrbBaseCamera(name, grabInterface, cameraProvider), m_camera(nullptr), m_link(*link), m_bayerHq(false, false, false, true, false, true)
{
    m_link.getLastFrameCounters().assign(getSensorPortCount(), 0xFFFFFFFFu);
    initSettings();
}

KgrbFpgaCameraFX2::~KgrbFpgaCameraFX2()
{
    // The FpgaConfig record leaves with its registration member.
    removeConfigRecords("KgrbFpgaCameraFX2::~KgrbFpgaCameraFX2");
}

KhwConfigManagerInterface* KgrbFpgaCameraFX2::getConfigManager() const
{
    // Null for a grabber built over a caller's link, where m_camera is null.
    return m_camera ? &m_camera->getConfigManager() : nullptr;
}

uint32_t KgrbFpgaCameraFX2::fpgaDesign()
{
    KuPropertyInterface* camera = getCameraProvider();
    // A missing provider or a camera without the design property counts as an unprogrammed FPGA.
    if (!camera || !camera->hasProperty(PROPID_CAM_FPGA_DESIGN_E))
        return PROPID_CAM_FPGA_DESIGN_UNPROGRAMMED;
    return uint32_t(camera->getValue<PROPID_CAM_FPGA_DESIGN_E>());
}
