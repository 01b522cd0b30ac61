#include "usb/kusbfpgacamerafx2.h"

#include "foundation/kulogstream.h"
#include "foundation/kuscopedlog.h"
#include "hardware/khwpropaccess.h"

using namespace khwprop;

KusbFpgaCameraFX2::KusbFpgaCameraFX2(KuPropertyProvider* parent, const KhwDeviceKey& key)
    : KusbBaseCameraFX2(parent, key), m_fpga(m_device),
      m_fpgaDesignProperty(DESIGN_UNPROGRAMMED, DESIGN_UNPROGRAMMED, DESIGN_UNPROGRAMMED,
                           DESIGN_BLOB_MARKER_TRACKING, 1u, true)
{
}

KusbFpgaCameraFX2::~KusbFpgaCameraFX2() = default;

uint32_t KusbFpgaCameraFX2::getHardwareRevision() const
{
    return uint32_t(raw(m_hardwareRevisionProperty));
}

void KusbFpgaCameraFX2::setBitFileSearchDirs(const std::string& dir1, const std::string& dir2)
{
    m_bitFileDir1 = dir1;
    m_bitFileDir2 = dir2;
}
