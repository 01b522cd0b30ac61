#include "grabber/cameras/kgrbfpgacamerafx2.h"

#include "foundation/kupropertyenumval.h"

KgrbFpgaCameraFX2::KgrbFpgaCameraFX2(const std::string& name, KhwGrabInterface* grabInterface,
                                     KuPropertyInterface* cameraProvider, KgrbFpgaCameraLink* link)
    : KgrbBaseCamera(name, grabInterface, cameraProvider), m_camera(nullptr), m_link(*link), m_bayerHq(false, false, false, true, false, true)
{
    m_link.getLastFrameCounters().assign(getSensorPortCount(), 0xFFFFFFFFu);
    initSettings();
}

KgrbFpgaCameraFX2::~KgrbFpgaCameraFX2() = default;

uint32_t KgrbFpgaCameraFX2::fpgaDesign()
{
    KuPropertyInterface* camera = getCameraProvider();
    if (!camera || !camera->hasProperty(PROPID_CAM_FPGA_DESIGN_E))
        return PROPID_CAM_FPGA_DESIGN_UNPROGRAMMED;
    return uint32_t(camera->getValue<PROPID_CAM_FPGA_DESIGN_E>());
}
