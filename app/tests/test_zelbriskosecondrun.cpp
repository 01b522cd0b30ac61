// A second run of the program beside a first that holds its simulated USB cameras: its window
// lists those cameras as the program lists a camera another program has open (greyed, not to be
// chosen), and opens beside the first run's window, not right over it.
#include "app/tests/zelbriskodevicefixture.h"
#include "gui/kqthwdevicekeylistmodel.h"
#include "sim/memoryfiles.h"

#include <QComboBox>

#include <filesystem>
#include <memory>
#include <string>

namespace {

class ZelBriskoSecondRun : public apptest::UsbDeviceFixture
{
protected:
    void TearDown() override
    {
        ZelBrisko::setBesideAnotherRun(false);
        apptest::UsbDeviceFixture::TearDown();
    }

    // The cameras of the list plugged as the program plugs them, their memories in the folder;
    // those another run holds are left out. The window is built as the program builds it then.
    void startSecondRun(const std::string& list)
    {
        bus = std::make_unique<sim::SimUsbBus>();
        bus->keepMemories(memories.path(), false);
        for (uint16_t product : sim::SimUsbBus::parseProductList(list))
            sim::SimUsbBus::writeDesignFiles(KgrbDevice::getFpgaProgramFolder(1), {product});
        plugged = bus->plugProducts(list).size();
        ZelBrisko::setBesideAnotherRun(bus->camerasInUseElsewhere() > 0);
        makeWindow();
    }
    // The rows of the device list once it holds count entries besides the select entry.
    bool listed(size_t count)
    {
        return runUntil([&] {
            manager.poll();
            return size_t(child<QComboBox>("mp_ComboBox_Camera")->count()) == count + 1;
        });
    }

    zeltest::TempDir memories;
    size_t plugged = 0;
};

// The first run holds the FX2 camera's memory (its lock); the FPGA camera is free.
TEST_F(ZelBriskoSecondRun, ListsTheCamerasAnotherRunHoldsAsBusyAndOpensBesideItsWindow)
{
    // (serials count up across the process: the next camera of the product has the one after)
    const uint32_t heldSerial = sim::SimUsbBus::productSpec(0x0B12).serial + 1;
    const std::string heldFile = memories / sim::SimUsbBus::memoryFileName(0x0B12, heldSerial);
    const sim::MemoryFileLock firstRun(heldFile);
    ASSERT_TRUE(firstRun.held());
    startSecondRun("0xFC12,0x0B12");
    EXPECT_EQ(plugged, 1u);
    ASSERT_TRUE(listed(2)) << child<QComboBox>("mp_ComboBox_Camera")->count() << " rows";

    auto* combo = child<QComboBox>("mp_ComboBox_Camera");
    auto* model = qobject_cast<KqthwDeviceKeyListModel*>(combo->model());
    ASSERT_NE(model, nullptr);
    int busyRows = 0;
    for (int row = 1; row < combo->count(); ++row) {
        const QModelIndex index = model->index(row, 0);
        const KhwDeviceKey key = model->data(index, Qt::UserRole).value<KhwDeviceKey>();
        const bool choosable = model->flags(index).testFlag(Qt::ItemIsEnabled);
        SCOPED_TRACE(combo->itemText(row).toStdString());
        if (key.getProductId() == 0x0B12) {
            ++busyRows;
            EXPECT_TRUE(key.isBusy());
            EXPECT_FALSE(choosable) << "a camera another run holds can be chosen";
            EXPECT_EQ(key.getSerialNumber(), heldSerial);
            EXPECT_EQ(combo->itemText(row).toStdString().rfind("FX2 camera 0x0B12 #", 0), 0u);
        } else {
            EXPECT_FALSE(key.isBusy());
            EXPECT_TRUE(choosable);
        }
    }
    EXPECT_EQ(busyRows, 1);
    // Not over the first run's window, which the same preferences put at (20, 20).
    EXPECT_EQ(window->pos(), QPoint(20 + ZelBrisko::kBesideAnotherRunOffset, 20 + ZelBrisko::kBesideAnotherRunOffset));
    // Nothing of this run touched the held camera's memory.
    EXPECT_FALSE(std::filesystem::exists(heldFile));
    // Its end leaves the preferences' position as it was.
    window.reset();
    const std::string ini = zeltest::readFile(home.iniPath());
    EXPECT_NE(ini.find("CONTROL_WINDOW_POS_POINT_I = [20,20]"), std::string::npos) << ini;
}

// A run whose cameras no other run holds opens where the preferences say.
TEST_F(ZelBriskoSecondRun, ARunAloneOpensWhereThePreferencesSay)
{
    startSecondRun("0x0B12");
    EXPECT_EQ(plugged, 1u);
    ASSERT_TRUE(listed(1));
    EXPECT_EQ(window->pos(), QPoint(20, 20));
}

} // namespace
