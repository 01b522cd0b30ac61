// Sensor ports: addSensorPorts builds each port's driver from the factory table that this
// library's registration call fills.
#include "foundation/devices/khwdevicekey.h"
#include "hardware/khwcamsensorfactory.h"
#include "hardware/khwgrabinterface.h"
#include "hardware/sensors/khwmt9v022.h"
#include "hardware/sensors/khwsensordrivers.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Implements only what KhwGrabInterface requires, with empty transfers and a null allocator, so
// the tests exercise just the base class's port and sensor bookkeeping.
class TestCamera : public KhwGrabInterface
{
public:
    const KhwDeviceKey& getDeviceKey() const override { return m_key; }
    uint32_t getMaxPacketSize(uint32_t) override { return 512; }
    KhwTransfer cameraPrepareRead(uint32_t, uint32_t) override { return KhwTransfer(); }
    KhwTransfer readImageData(uint32_t, KuDataBuffer<unsigned char>&) override { return KhwTransfer(); }
    KhwTransfer grabTerminate(uint32_t) override { return KhwTransfer(); }
    uint32_t getStallReason(const KxIoError&) override { return 1; }
    KuBaseAllocator* getBufferAllocator() override { return nullptr; }

private:
    KhwDeviceKey m_key;
};

} // namespace

TEST(KhwSensorPorts, TwoMt9v024PortsGetTheirIndexAndType)
{
    khwRegisterSensorDrivers();
    TestCamera camera;
    // Two ports of type 0x602 with port flag 0 and port ids from 1: ids 1 and 2 map to indexes 0
    // and 1, and id 3 maps to -1.
    camera.addSensorPorts(2, 0x602, 0, 1);
    ASSERT_EQ(camera.getPorts().size(), 2u);
    EXPECT_EQ(camera.getSensorIndexOfPortId(1), 0);
    EXPECT_EQ(camera.getSensorIndexOfPortId(2), 1);
    EXPECT_EQ(camera.getSensorIndexOfPortId(3), -1);
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(camera.getSensorClass(i), 0x600u);
        EXPECT_EQ(camera.getPorts()[i].portId, i + 1);
        EXPECT_EQ(camera.getPorts()[i].portFlag, 0);
        // Each port gets its own driver, which knows its port index and the type it was asked for.
        auto* driver = dynamic_cast<KhwMT9V022*>(camera.getSensor(i).get());
        ASSERT_NE(driver, nullptr);
        EXPECT_EQ(driver->getSensorClass(), 0x600u);
        EXPECT_EQ(driver->getPortIndex(), i);
        EXPECT_EQ(driver->getRequestedType(), 0x602u);
    }
    EXPECT_NE(camera.getSensor(0), camera.getSensor(1));

    // A later group continues the indexes.
    camera.addSensorPorts(1, 0x601, 3, 7);
    EXPECT_EQ(camera.getSensorIndexOfPortId(7), 2);
    EXPECT_EQ(camera.getPorts()[2].portFlag, 3);
    EXPECT_EQ(dynamic_cast<KhwMT9V022*>(camera.getSensor(2).get())->getPortIndex(), 2u);
}

TEST(KhwSensorPorts, EveryClassGetsItsDriver)
{
    khwRegisterSensorDrivers();
    khwRegisterSensorDrivers(); // repeating the registration is harmless
    const struct
    {
        uint32_t typeId;
        uint32_t sensorClass;
        bool hasDriver;
    } cases[] = {
        {0x101, 0x100, true},  {0x201, 0x200, true},  {0x301, 0x300, true},   {0x402, 0x400, true},
        {0x501, 0x500, true},  {0x601, 0x600, true},  {0x2A01, 0x2A00, true}, {0x7F3, 0x700, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typeId);
        TestCamera camera;
        camera.addSensorPorts(1, c.typeId, 0, 1);
        ASSERT_EQ(camera.getPorts().size(), 1u);
        EXPECT_EQ(camera.getSensorClass(0), c.sensorClass);
        EXPECT_EQ(camera.getSensor(0) != nullptr, c.hasDriver);
        if (c.hasDriver) {
            EXPECT_EQ(uint32_t(camera.getSensor(0)->getSensorClass()), c.sensorClass);
        }
    }
}

TEST(KhwSensorPorts, AClassWithoutFactoryGetsAnEmptySensor)
{
    khwRegisterSensorDrivers();
    // Clearing class 0x500's factory leaves a port with a null sensor that still resolves by its
    // port id.
    khwSetCamSensorFactory(0x500, nullptr);
    TestCamera camera;
    camera.addSensorPorts(1, 0x501, 0, 1);
    EXPECT_EQ(camera.getSensor(0), nullptr);
    EXPECT_EQ(camera.getSensorIndexOfPortId(1), 0);
    khwRegisterSensorDrivers(); // restore for the tests that run after this one in the process
    EXPECT_NE(khwCreateCamSensor(0x500, 0, 0x501), nullptr);
}

TEST(KhwSensorPorts, PortsBeforeTheRegistrationCallNameTheCall)
{
    // With no factories registered, addSensorPorts throws, its message names the registration
    // call, and no port is added.
    khwResetCamSensorFactories();
    TestCamera camera;
    try {
        camera.addSensorPorts(1, 0x602, 0, 1);
        ADD_FAILURE() << "no error";
    } catch (const KxBase& e) {
        EXPECT_NE(std::string(e.what()).find("khwRegisterSensorDrivers()"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(camera.getPorts().empty());
    // A camera without sensor ports needs no driver.
    camera.addSensorPorts(0, 0x602, 0, 1);
    khwRegisterSensorDrivers();
    EXPECT_TRUE(khwSensorDriversRegistered());
    camera.addSensorPorts(1, 0x602, 0, 1);
    EXPECT_EQ(camera.getPorts().size(), 1u);
}
