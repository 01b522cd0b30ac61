#pragma once
// The stored configurations of an Ethernet camera live in its server: the manager asks it to load,
// store or delete a numbered one (CMD_LOAD_CONFIG, CMD_STORE_CONFIG, CMD_DELETE_CONFIG with the id
// as one u32, answered by CMD_NOTIFY_ERROR). The number of slots is asked once, at construction
// (CMD_GET_MAX_CONFIGS, answered by exactly one u32). Ids are checked before anything is sent.
// The configurations have no names here.

#include "foundation/transfers/khwtransfer.h"
#include "hardware/khwconfigmanagerinterface.h"

#include <cstdint>

class KethCamera;

class KethCameraConfigManager : public KhwConfigManagerInterface
{
public:
    explicit KethCameraConfigManager(KethCamera* camera);
    ~KethCameraConfigManager() override = default;

    // The data argument is not used: the server loads its own slot. Returns the finished request.
    std::list<KuVariant> loadConfiguration(uint32_t n, const KuDataBuffer<unsigned char>& data) override;
    std::list<KuVariant> storeConfiguration(uint32_t n) override;
    std::string getConfigurationName(uint32_t n) override;
    void deleteConfiguration(uint32_t n) override;
    uint32_t getMaxConfigurations() override { return m_maxConfigurations; }

private:
    // Sends the command for the slot and waits for its answer; an error answer meets the pipe's
    // error policy.
    KhwTransfer request(uint32_t code, uint32_t n, const char* operation);

    KethCamera* m_camera;
    uint32_t m_maxConfigurations = 0;
};
