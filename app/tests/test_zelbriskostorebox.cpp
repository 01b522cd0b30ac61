// A store from the window's settings panel into a simulated USB camera whose memory cannot be
// kept says why, in its "could not be stored" box, at every store: the lock of the memory's file
// that this run cannot hold, the read-only folder, the full disk. And a store that wrote the
// configuration but not a boot byte the camera reads at its start says that with it.
#include "app/tests/zelbriskodevicefixture.h"
#include "sim/fx2device.h"
#include "sim/simusbbus.h"
#include "sim/tests/memoryfilesteps.h"

#include <QPushButton>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace {

using simtest::FileSteps;
using simtest::tMemoryFault;

class ZelBriskoStoreBox : public apptest::UsbDeviceFixture, public ::testing::WithParamInterface<tMemoryFault>
{
protected:
    // The FX2 camera plugged with its memory kept in the folder, opened in the window at its user
    // slot; its sim device.
    std::shared_ptr<sim::Fx2Device> plugAndOpen()
    {
        bus = std::make_unique<sim::SimUsbBus>();
        bus->keepMemories(memories.path(), false);
        auto camera = std::dynamic_pointer_cast<sim::Fx2Device>(bus->plugProduct(0x0B12));
        EXPECT_NE(camera, nullptr);
        makeWindow();
        window->openDevice(bus->keyOf(camera));
        EXPECT_NE(window->getDevice(), nullptr);
        return camera;
    }
    // A setting changed and the save button clicked; the boxes the store showed.
    QStringList store(float exposure)
    {
        KhwTransfer done;
        done.appendVariant(window->getDevice()->getPropertyReference(PROPID_CAM_EXPOSURE_TIME_F).set(exposure));
        done.checkPending();
        auto* save = child<QPushButton>("mp_pushButton_save");
        EXPECT_TRUE(save && save->isEnabled());
        const apptest::BoxAnswer answer;
        if (save)
            save->click();
        return answer.seen();
    }

    zeltest::TempDir memories;
};

TEST_P(ZelBriskoStoreBox, ARefusedStoreSaysWhyEveryTime)
{
    const tMemoryFault& fault = GetParam();
    // (serials count up across the process: the next camera of the product has the one after)
    const uint32_t serial = sim::SimUsbBus::productSpec(0x0B12).serial + 1;
    const std::string file = memories / sim::SimUsbBus::memoryFileName(0x0B12, serial);
    const std::optional<FileSteps> steps = simtest::induceMemoryFault(fault, file);
    plugAndOpen();
    ASSERT_NE(window->getDevice(), nullptr);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("store " + std::to_string(round + 1));
        const QStringList boxes = store(9.0f + float(round));
        ASSERT_EQ(boxes.size(), 1) << boxes.join(QStringLiteral("\n")).toStdString();
        const std::string box = boxes.front().toStdString();
        // The sentence of the window's own, then what the slot holds and why, in words: no class
        // names, codes or paths said twice (the log keeps the details).
        const std::string first = "Error|An error occured. Config could not be created/stored!\n\nConfiguration ";
        EXPECT_EQ(box.rfind(first, 0), 0u) << box;
        const size_t why = box.find(": the camera's memory did not take a write, because ");
        EXPECT_NE(why, std::string::npos) << box;
        EXPECT_EQ(box.find(fault.said), box.find(", because ") + 10) << box;
        EXPECT_NE(box.find(fault.meaning), std::string::npos) << box;
        EXPECT_EQ(box.back(), '.') << box;
        for (const char* internal : {"::", "code=", "SimUsbBus", "KhwSingleTransfer"})
            EXPECT_EQ(box.find(internal), std::string::npos) << internal << " in " << box;
        EXPECT_EQ(box.find(file), box.rfind(file)) << "the memory's path said twice: " << box;
        EXPECT_EQ(box.find("insufficient space left on the device?"), std::string::npos) << box;
    }
    EXPECT_FALSE(std::filesystem::exists(file)) << "the refused stores wrote the memory's file";
}

INSTANTIATE_TEST_SUITE_P(Faults, ZelBriskoStoreBox, ::testing::ValuesIn(simtest::kMemoryFaults),
                         [](const ::testing::TestParamInfo<tMemoryFault>& info) { return std::string(info.param.what); });

// The configuration is stored, but the status LED's byte of the boot memory is refused: the store
// is done (no error box, the slot holds the configuration), and the window says what the camera
// starts with.
TEST_F(ZelBriskoStoreBox, AStoreWhoseLedByteAloneFailedSaysSoWithItsDone)
{
    const std::shared_ptr<sim::Fx2Device> camera = plugAndOpen();
    ASSERT_NE(window->getDevice(), nullptr);
    // (byte 6 of the boot memory: the status LED; every write that covers it)
    camera->refuseEepromWrite(6, 1000);
    const QStringList boxes = store(9.5f);
    ASSERT_EQ(boxes.size(), 1) << boxes.join(QStringLiteral("\n")).toStdString();
    const std::string box = boxes.front().toStdString();
    // What the camera starts with first, then why, in words.
    EXPECT_EQ(box, "Store Config|The config is stored, but:\nthe camera starts with its earlier status LED until the "
                   "user defaults are stored again: its byte in the camera's boot memory could not be written, "
                   "because the device refused the request.");
    EXPECT_FALSE(window->getDevice()->isConfigurationModified());
    // A store that writes every byte says nothing more.
    camera->refuseEepromWrite(6, 0);
    EXPECT_TRUE(store(9.75f).isEmpty());
}

} // namespace
