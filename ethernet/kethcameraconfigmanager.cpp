/*
 * Handles the server's numbered configuration slots through the camera's control pipe. The
 * constructor reads the slot count once, and load, store and delete share request, which checks
 * the id against that count before sending it as one u32.
 */
#include "ethernet/kethcameraconfigmanager.h"

#include "ethernet/kethcamera.h"
#include "foundation/core/kxbase.h"
#include "hardware/kxhwdeviceerror.h"

using namespace KethCamProtocol;

namespace {

KuDataBuffer<unsigned char> u32Payload(uint32_t value)
{
    KuDataBuffer<unsigned char> payload(4);
    writeU32(payload.getPtr(), value);
    return payload;
}

} // namespace

KethCameraConfigManager::KethCameraConfigManager(KethCamera* camera) : m_camera(camera)
{
    const CmdFrame answer =
        m_camera->getrControlPipe().sendCmdWaitReply(CMD_GET_MAX_CONFIGS, KuDataBuffer<unsigned char>(), true);
    // The count must be exactly four bytes. A wrong code or length throws, so no manager is
    // created.
    if (answer.getCode() != CMD_REPLY_MAX_CONFIGS || answer.payload.getLength() != 4)
        throw KxHwDeviceError("KethCameraConfigManager::KethCameraConfigManager CMD_REPLY_MAX_CONFIGS invalid command format",
                              m_camera->getDeviceKey());
    m_maxConfigurations = readU32(answer.payload.getConstPtr());
}

KhwTransfer KethCameraConfigManager::request(uint32_t code, uint32_t n, const char* operation)
{
    // Valid ids run from 0 to the count minus 1: with 8 slots, id 8 is refused, and with 0 slots
    // every id is refused.
    if (n >= m_maxConfigurations)
        throw KxBase(std::string("KethCameraConfigManager::") + operation + " invalid config id");
    const KhwSingleTransfer sent = m_camera->getrControlPipe().sendCmd(code, u32Payload(n), 0);
    sent.checkPending();
    return KhwTransfer::makeSingle(sent);
}

std::list<KuVariant> KethCameraConfigManager::loadConfiguration(uint32_t n, const KuDataBuffer<unsigned char>&)
{
    return {KuVariant(request(CMD_LOAD_CONFIG, n, "loadConfiguration"))};
}

std::list<KuVariant> KethCameraConfigManager::storeConfiguration(uint32_t n)
{
    return {KuVariant(request(CMD_STORE_CONFIG, n, "storeConfiguration"))};
}

std::string KethCameraConfigManager::getConfigurationName(uint32_t)
{
    return std::string();
}

void KethCameraConfigManager::deleteConfiguration(uint32_t n)
{
    request(CMD_DELETE_CONFIG, n, "deleteConfiguration");
}
