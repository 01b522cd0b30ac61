// Stored configurations of the Ethernet camera, kept by the camera server.
#include "ethernet/kethcamera.h"
#include "ethernet/kethcameraconfigmanager.h"
#include "ethernet/tests/ethcamerafixture.h"
#include "hardware/kxhwdeviceerror.h"

#include <gtest/gtest.h>

using namespace KethCamProtocol;
using ethtest::messageOf;
using sim::EthCameraServer;

namespace {

// Configs joins gtest with ethtest::CameraFixture, whose camera, server, open(), received() and
// readU32 each test here uses.
class Configs : public ::testing::Test, public ethtest::CameraFixture
{
protected:
    // Adds up the load, store and delete requests the server has received, so a test can check
    // that none of them reached it.
    size_t slotRequests() const
    {
        return received(CMD_LOAD_CONFIG).size() + received(CMD_STORE_CONFIG).size() +
               received(CMD_DELETE_CONFIG).size();
    }
    // Writes property 0x1005 through the camera's public provider; serverDivider reads the same
    // property back from the server as a 32-bit word, so a test can see whether loading a slot
    // restored it.
    void setDivider(int value)
    {
        camera->getPublicProvider().getPropertyReference(0x1005).getProperty()->setValue(value);
    }
    uint32_t serverDivider() const { return readU32(server.getPropertyValue(0x1005).data()); }
};

} // namespace

TEST_F(Configs, SlotRequestsCarryTheId)
{
    open();
    KethCameraConfigManager* manager = camera->getConfigManager();
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->getMaxConfigurations(), EthCameraServer::CONFIG_SLOTS);
    // On a freshly opened camera, slot 1 has an empty name.
    EXPECT_EQ(manager->getConfigurationName(1), "");

    // Storing slot 3 gives one KhwTransfer result and leaves a non-empty entry in the server's
    // slot 3.
    const std::list<KuVariant> stored = manager->storeConfiguration(3);
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_TRUE(stored.front().isType<KhwTransfer>());
    EXPECT_FALSE(server.getStoredConfig(3).empty());
    const std::list<KuVariant> loaded = manager->loadConfiguration(3, KuDataBuffer<unsigned char>());
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_TRUE(loaded.front().isType<KhwTransfer>());
    const auto loads = received(CMD_LOAD_CONFIG);
    ASSERT_EQ(loads.size(), 1u);
    // The load request carries only the slot id, as one 4-byte word: here 3.
    ASSERT_EQ(loads[0].payload.size(), 4u);
    EXPECT_EQ(readU32(loads[0].payload.data()), 3u);
}

TEST_F(Configs, IdsOutOfRangeAreRefusedBeforeSending)
{
    open();
    KethCameraConfigManager* manager = camera->getConfigManager();
    // Ids 4 and 0xFFFFFFFF each throw a message naming the refusing method.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { manager->loadConfiguration(4, KuDataBuffer<unsigned char>()); },
         "KethCameraConfigManager::loadConfiguration invalid config id"},
        {[&] { manager->storeConfiguration(4); }, "KethCameraConfigManager::storeConfiguration invalid config id"},
        {[&] { manager->deleteConfiguration(0xFFFFFFFF); },
         "KethCameraConfigManager::deleteConfiguration invalid config id"},
    };
    for (const auto& [action, message] : cases)
        EXPECT_EQ(messageOf(action), message);
    // This awaited command goes out after the refused calls. Once its reply is back, the server
    // has handled everything sent before it, so a zero count shows that no slot request was sent.
    camera->getrControlPipe().sendCmdWaitReply(CMD_DIRECTORY_BYTES_FREE, KuDataBuffer<unsigned char>(), true);
    EXPECT_EQ(slotRequests(), 0u);
}

TEST_F(Configs, StoredValuesComeBackAndDeletedSlotsFail)
{
    open();
    KethCameraConfigManager* manager = camera->getConfigManager();
    // Slot 1 stores 5, the live value moves to 7, and loading slot 1 brings back 5.
    setDivider(5);
    manager->storeConfiguration(1);
    setDivider(7);
    EXPECT_EQ(serverDivider(), 7u);
    manager->loadConfiguration(1, KuDataBuffer<unsigned char>());
    EXPECT_EQ(serverDivider(), 5u);
    manager->deleteConfiguration(1);
    EXPECT_TRUE(server.getStoredConfig(1).empty());
    // After the delete, loading the empty slot fails with the server's error 3 text inside the
    // thrown message.
    const std::string message = messageOf([&] { manager->loadConfiguration(1, KuDataBuffer<unsigned char>()); });
    EXPECT_NE(message.find("received ERROR 3: configuration slot is empty"), std::string::npos) << message;
}

TEST_F(Configs, MaxConfigsAnswerMustBeOneWord)
{
    // Each pair is (reply size, bytes cut): 8 bytes, 4 bytes cut by one, or no payload. None is
    // one whole 4-byte word, and the trace shows size minus cut: 8, 3 and 0.
    for (const auto& [size, cut] : {std::pair<uint32_t, uint32_t>{8, 0}, {4, 1}, {0, 0}}) {
        SCOPED_TRACE(size - cut);
        EthCameraServer server;
        EthCameraServer::ModelFaults faults;
        faults.maxConfigsReplySize = size;
        faults.answerCut = cut;
        server.setModelFaults(faults);
        (void)ethtest::loopbackDiscovery();
        server.enableCamera(EthCameraServer::CameraModel{});
        server.start("127.0.0.1");
        KethCamera camera("", ethtest::keyOf(server));
        const std::string message = messageOf([&] { camera.init(false); });
        // The message is compared only up to ", device: <", so the device details do not matter.
        EXPECT_EQ(message.substr(0, message.find(", device: <")),
                  "KethCameraConfigManager::KethCameraConfigManager CMD_REPLY_MAX_CONFIGS invalid command format");
        // When the constructor throws during init, no config manager is left on the camera.
        EXPECT_EQ(camera.getConfigManager(), nullptr);
    }
}

TEST_F(Configs, ConfigurationDataTravelsBothWays)
{
    open();
    setDivider(9);
    const KuDataBuffer<unsigned char> data = camera->getConfigData(true);
    ASSERT_GE(data.getLength(), 8u);
    const auto gets = received(CMD_GET_CONFIG_DATA);
    ASSERT_EQ(gets.size(), 1u);
    // The get request's payload is the flag true as a 32-bit little-endian word.
    EXPECT_EQ(gets[0].payload, std::vector<uint8_t>({1, 0, 0, 0}));

    setDivider(3);
    // An empty result means the data fitted. The request is the flag word 0 followed by the data,
    // which begins with 'Z', and the value restored is 9.
    EXPECT_TRUE(camera->setConfigData(data, false).isEmpty());
    EXPECT_EQ(serverDivider(), 9u);
    const auto sets = received(CMD_SET_CONFIG_DATA);
    ASSERT_EQ(sets.size(), 1u);
    ASSERT_EQ(sets[0].payload.size(), 4u + data.getLength());
    EXPECT_EQ(readU32(sets[0].payload.data()), 0u);
    EXPECT_EQ(sets[0].payload[4], 'Z');

    // Eight bytes that do not begin as the camera's data do are refused with KxHwConfigMismatch,
    // and the server keeps 9.
    const unsigned char junk[] = {'n', 'o', 'p', 'e', 0, 0, 0, 0};
    try {
        camera->setConfigData(KuDataBuffer<unsigned char>(8, junk), true);
        ADD_FAILURE() << "no KxHwConfigMismatch";
    } catch (const KxHwConfigMismatch& error) {
        EXPECT_STREQ(error.what(), "configuration does not fit: unknown format");
    }
    EXPECT_EQ(serverDivider(), 9u);
}
