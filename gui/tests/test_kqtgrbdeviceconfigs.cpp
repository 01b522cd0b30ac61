// The device settings widget's stored configurations on a simulated USB camera opened by the grabber
// device: leaving unsaved changes, storing (with the firmware compression a full memory needs),
// reloading, deleting, and moving configurations to and from ".kcc" files. Message boxes are
// answered by a timer, as a user would.

#include "gui/kqtgrbdevice.h"
#include "gui/kqtgrbdevicecopysettingsdialog.h"
#include "gui/tests/guitestsupport.h"

#include "foundation/devices/khwdevicekey.h"
#include "foundation/transfers/khwtransfer.h"
#include "foundation/properties/kupropids.h"
#include "grabber/kgrbdevice.h"
#include "hardware/khwdatabuffermemory.h"
#include "hardware/khwmemfilesystem.h"
#include "hardware/sensors/khwsensordrivers.h"
#include "sim/eeprom24lc.h"
#include "sim/fx2camera.h"
#include "sim/simusbbus.h"
#include "sim/wordregchip.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QProgressDialog>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Presses, in each message box that opens, the button of the next answer (texts without '&'), and
// keeps "title|text" of every box.
class BoxAnswers
{
public:
    // The timer keeps firing inside a message box's own event loop, so it can answer a box that
    // blocks the calling test.
    explicit BoxAnswers(std::vector<QString> answers) : m_answers(std::move(answers))
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { answer(); });
        m_timer.start(5);
    }
    std::vector<QString> seen;

private:
    void answer()
    {
        // Only the first visible message box is handled per tick; any other waits for a later
        // tick.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box || !box->isVisible())
                continue;
            seen.push_back(box->windowTitle() + "|" + box->text());
            // Each box consumes exactly one answer, in the order given.
            const QString wanted = m_next < m_answers.size() ? m_answers[m_next++] : QString();
            for (QAbstractButton* button : box->buttons())
                if (button->text().remove('&') == wanted) {
                    button->click();
                    return;
                }
            // A box without the wanted button is recorded as a failure and rejected, so the
            // blocked call returns instead of hanging.
            ADD_FAILURE() << "no button " << wanted.toStdString() << " in " << seen.back().toStdString();
            box->reject();
            return;
        }
    }

    std::vector<QString> m_answers;
    size_t m_next = 0;
    QTimer m_timer;
};

// The selector's value object ids start at this base; activeSlot subtracts it so slot n reads as
// n.
constexpr unsigned long CONFIG_BASE = 0x30060000ul;

class DeviceConfigs : public ::testing::Test
{
protected:
    void SetUp() override
    {
        guitest::app();
        KqtuApplication::resetForTests();
        // An exit asked by an earlier test makes every modal box return at once until an exec()
        // of the application ends.
        QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
        QCoreApplication::exec();
        // Sensor drivers are registered before the camera is plugged and opened.
        khwRegisterSensorDrivers();
        // The temporary folder has to exist because it becomes the widget's configuration data
        // path.
        ASSERT_TRUE(files.isValid());
        plug(sim::CameraSpec::preset(0x0B12));
    }
    void TearDown() override
    {
        // Released in reverse order of binding: the widget before the device it shows, and the
        // device before the bus its camera is plugged into.
        widget.reset();
        device.reset();
        bus.reset();
        KqtuApplication::resetForTests();
    }
    void plug(const sim::CameraSpec& spec)
    {
        // The widget and device go before the bus is replaced, so nothing still refers to the old
        // bus's camera; the new bus holds only the given camera, opened at slot 1.
        widget.reset();
        device.reset();
        bus = std::make_unique<sim::SimUsbBus>();
        camera = bus->plugCamera(spec);
        key = bus->keyOf(camera);
        open(1);
    }
    // (Re)opens the camera with the slot active and binds a fresh widget with the configuration row.
    void open(uint32_t slot, uint32_t flags = KqtgrbDevice::SECTION_CONFIGURATIONS)
    {
        // The old widget is released before the old device; the new device opens the camera with
        // the given slot as its starting configuration.
        widget.reset();
        device.reset();
        device = std::make_unique<KgrbDevice>("", key, slot, nullptr);
        widget = std::make_unique<KqtgrbDevice>();
        ASSERT_TRUE(widget->setDevice(device.get(), nullptr, nullptr, flags));
        // Confirmation boxes are shown, so BoxAnswers can answer them.
        widget->setSuppressConfirmBoxes(false);
        widget->setConfigDataPath(files.path());
    }
    template <class T>
    T value(uint32_t id)
    {
        return device->getConstPropertyReference(id).get<T>();
    }
    template <class T>
    void set(uint32_t id, const T& v)
    {
        KhwTransfer done;
        // The pending result of the property write is collected and checked before the value is
        // read back.
        done.appendVariant(device->getPropertyReference(id).set(v));
        done.checkPending();
    }
    float exposure() { return value<float>(PROPID_CAM_EXPOSURE_TIME_F); }
    // The sensor's shutter width register (rows), as the camera holds it.
    uint16_t shutterRegister()
    {
        // A sensor that is not a word-register chip reads as 0, which the callers reject.
        auto* sensor = dynamic_cast<sim::WordRegChip*>(camera->getSensorChip());
        return sensor ? sensor->getRegister(0x0B) : 0;
    }
    int activeSlot() { return int(value<unsigned long>(PROPID_GRAB_CONFIG_E) - CONFIG_BASE); }
    QStringList slotItems()
    {
        QStringList texts;
        auto* box = widget->findChild<QComboBox*>("mp_comboBox_active_settings");
        for (int i = 0; i < box->count(); ++i)
            texts << box->itemText(i);
        return texts;
    }
    void click(const char* name) { widget->findChild<QAbstractButton*>(name)->click(); }
    // Picks a file in the shared file dialog the last button opened and accepts it.
    void chooseFile(const QString& path)
    {
        // All file buttons share one dialog named mp_file_dialog, so the one the last button
        // opened is found by that name.
        auto* dialog = widget->findChild<QFileDialog*>("mp_file_dialog");
        ASSERT_NE(dialog, nullptr);
        dialog->selectFile(path);
        // QFileDialog's own accept is protected, so the call goes through the public
        // QDialog::accept, which dispatches virtually to it.
        static_cast<QDialog*>(dialog)->accept();
    }
    QString path(const char* name) { return files.filePath(QString::fromLatin1(name)); }
    void writeFile(const QString& name, const QByteArray& bytes)
    {
        QFile file(name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QTemporaryDir files;
    std::unique_ptr<sim::SimUsbBus> bus;
    std::shared_ptr<sim::Fx2Camera> camera;
    KhwDeviceKey key;
    std::unique_ptr<KgrbDevice> device;
    std::unique_ptr<KqtgrbDevice> widget;
};

TEST_F(DeviceConfigs, ASlotStoredFromTheRowComesBackAfterTheCameraIsReopened)
{
    const float stored = exposure() + 2.0f;
    set(PROPID_CAM_EXPOSURE_TIME_F, stored);
    // The exposure is read back after the write, and that read value is what the slot has to
    // restore.
    const float kept = exposure();
    const uint16_t shutter = shutterRegister();
    ASSERT_NE(shutter, 0u);
    // Picking the empty slot 2 stores the current settings there, and it becomes active.
    widget->on_mp_comboBox_active_settings_textActivated(QStringLiteral("<2> "));
    EXPECT_EQ(activeSlot(), 2);
    EXPECT_TRUE(slotItems().contains(QStringLiteral("<2> user config #2"))) << slotItems().join(',').toStdString();
    EXPECT_FALSE(device->isConfigurationModified());

    // Reopening at slot 1 has to change both the property and the sensor register, or the later
    // match would show nothing.
    open(1);
    EXPECT_NE(exposure(), kept);
    EXPECT_NE(shutterRegister(), shutter);
    widget->on_mp_comboBox_active_settings_textActivated(QStringLiteral("<2> user config #2"));
    EXPECT_EQ(activeSlot(), 2);
    EXPECT_FLOAT_EQ(exposure(), kept);
    // Loaded into the camera, not only into the property.
    EXPECT_EQ(shutterRegister(), shutter);
}

TEST_F(DeviceConfigs, LeavingChangedSettingsAsksAsTheActiveSlotAllows)
{
    struct Case
    {
        uint32_t slot;
        uint32_t flags;
        const char* answer;
        bool leaves;
        bool storedFirst;
        const char* question;
    };
    const char* const discard = "Confirm Discard Changes|You have not stored the current config.\nDo you want to "
                                "discard the changes?";
    const char* const store = "Confirm Discard Changes|You have not stored the current config.\nDo you want to "
                              "store it now?";
    const uint32_t service = KqtgrbDevice::SECTION_CONFIGURATIONS | KqtgrbDevice::SECTION_SERVICE_MODE;
    // Slot 0 in normal mode offers only Discard or Cancel; with service mode, or on slot 1, Store
    // is offered. leaves is what queryStoreChanges returns, and storedFirst whether the change was
    // written.
    const Case cases[] = {
        {0, KqtgrbDevice::SECTION_CONFIGURATIONS, "Discard", true, false, discard},
        {0, KqtgrbDevice::SECTION_CONFIGURATIONS, "Cancel", false, false, discard},
        {0, service, "Store", true, true, store},
        {1, KqtgrbDevice::SECTION_CONFIGURATIONS, "Store", true, true, store},
        {1, KqtgrbDevice::SECTION_CONFIGURATIONS, "Discard", true, false, store},
        {1, KqtgrbDevice::SECTION_CONFIGURATIONS, "Cancel", false, false, store},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.slot) + " " + c.answer);
        open(c.slot, c.flags);
        {
            // An unchanged configuration leaves without any box.
            BoxAnswers none({});
            EXPECT_TRUE(widget->queryStoreChanges());
            EXPECT_TRUE(none.seen.empty());
        }
        set(PROPID_CAM_EXPOSURE_TIME_F, exposure() + 1.0f);
        BoxAnswers answers({c.answer});
        EXPECT_EQ(widget->queryStoreChanges(), c.leaves);
        ASSERT_EQ(answers.seen.size(), 1u);
        EXPECT_EQ(answers.seen[0], QString::fromUtf8(c.question));
        EXPECT_EQ(device->isConfigurationModified(), !c.storedFirst);
    }
    // Suppressed boxes leave without asking.
    widget->setSuppressConfirmBoxes(true);
    // The last case answered Cancel, so the configuration is still modified here, and suppression
    // alone lets the widget leave silently.
    BoxAnswers none({});
    EXPECT_TRUE(widget->queryStoreChanges());
    EXPECT_TRUE(none.seen.empty());
}

TEST_F(DeviceConfigs, ReloadingDropsTheChangesOnlyWhenTheUserDiscardsThem)
{
    const float original = exposure();
    set(PROPID_CAM_EXPOSURE_TIME_F, original + 3.0f);
    const float changed = exposure();
    {
        // Reloading with pending changes asks first; Cancel keeps the changed exposure.
        BoxAnswers answers({"Cancel"});
        click("mp_pushButton_load");
        EXPECT_EQ(answers.seen.size(), 1u);
        EXPECT_FLOAT_EQ(exposure(), changed);
    }
    // Discard reloads the stored slot: the original exposure returns and nothing is marked
    // modified.
    BoxAnswers answers({"Discard"});
    click("mp_pushButton_load");
    EXPECT_EQ(answers.seen.size(), 1u);
    EXPECT_FLOAT_EQ(exposure(), original);
    EXPECT_FALSE(device->isConfigurationModified());
}

// A slot whose records the camera's memory cannot read whole (a header inside it broken) is said
// in the window when the camera opens with it and when it is loaded again: which slot, and what
// was not read.
TEST_F(DeviceConfigs, ASlotThatCannotBeReadWholeIsSaidWhereItIsLoaded)
{
    set(PROPID_CAM_EXPOSURE_TIME_F, 8.0f);
    // Stores slot 2 straight through the device, writing its records into the boot memory image
    // that is damaged next.
    device->storeConfiguration(2, nullptr, nullptr).checkPending();
    // The header of the second record inside "cfg2", broken.
    std::vector<uint8_t> image = camera->getBootEeprom().getImage();
    {
        KuDataBuffer<unsigned char> bytes(uint32_t(image.size()), image.data());
        KhwDataBufferMemory memory(bytes);
        KhwMemFileSystem root(memory, 12, 2);
        ASSERT_TRUE(root.scan());
        KhwMemFile folder = root.getFile("cfg2");
        ASSERT_TRUE(folder.get() && folder->isDirectory() && folder->getDirectoryFileSystem()->scan());
        const std::vector<std::string> names = folder->getDirectoryFileSystem()->getFileNames();
        ASSERT_GT(names.size(), 2u);
        const KhwMemFile record = folder->getDirectoryFileSystem()->getFile(names[1]);
        // The record's address counts from the start of the folder's data, which begins after the
        // folder header; adding both to the folder's address gives the record's place in the
        // image, and the byte 3 past it is inverted.
        image[folder->getAddress() + folder->getHeaderLength() + record->getAddress() + 3] ^= 0xFF;
    }
    camera->getBootEeprom().setImage(image);
    // The problem box is fetched by name and deleted, so each check sees only the box raised by
    // the latest open or load.
    const auto said = [this] {
        auto* box = widget->findChild<QMessageBox*>("mp_configurationProblem");
        const QString text = box ? box->text() : QString();
        delete box;
        return text.toStdString();
    };
    open(1);
    // Opening slot 1, which was not damaged, raises no box.
    EXPECT_EQ(said(), "") << "a slot read whole is said";
    open(2);
    std::string text = said();
    // What happened first (which settings take their defaults, by the names the window shows
    // them), then why, a whole sentence.
    EXPECT_EQ(text.rfind("Configuration 2 was read in part: its ", 0), 0u) << text;
    EXPECT_NE(text.find(" settings take their defaults, because the camera's memory holds records of it that cannot "
                        "be read."),
              std::string::npos)
        << text;
    EXPECT_EQ(text.back(), '.') << text;
    // The settings list ends where " settings take" begins and gets a trailing comma, so each
    // listed name is followed by a comma or a space, both of which the loop below searches for.
    const std::string settings = text.substr(0, text.find(" settings take")) + ",";
    for (const char* record : {"_d", "_v", "mt9v022", "pxc", "roi", "sht", "sled", "trg", "lt", "grb"})
        for (const char* after : {",", " "})
            EXPECT_EQ(settings.find(std::string(" ") + record + after), std::string::npos)
                << "a record's own name in the box: " << text;
    // Loading the slot again reports the same partial read.
    click("mp_pushButton_load");
    text = said();
    EXPECT_EQ(text.rfind("Configuration 2 was read in part: its ", 0), 0u) << text;
}

TEST_F(DeviceConfigs, DeletingTheActiveSlotActivatesTheDefaultAndDropsItsItem)
{
    // Picking the empty slot 3 stores the current settings there and makes it active.
    widget->on_mp_comboBox_active_settings_textActivated(QStringLiteral("<3> "));
    ASSERT_EQ(activeSlot(), 3);
    {
        BoxAnswers answers({"Cancel"});
        click("mp_pushButton_delete");
        ASSERT_EQ(answers.seen.size(), 1u);
        EXPECT_EQ(answers.seen[0],
                  "Confirm Delete Config|Do you really want to delete config\n\"<3> user config #3\"\nfrom the device?");
        EXPECT_EQ(activeSlot(), 3);
    }
    // Deleting the active slot 3 activates slot 0 and removes slot 3's item from the selector.
    BoxAnswers answers({"Delete"});
    click("mp_pushButton_delete");
    // The selector's default: the factory defaults.
    EXPECT_EQ(activeSlot(), 0);
    EXPECT_FALSE(slotItems().join(',').contains(QStringLiteral("<3>"))) << slotItems().join(',').toStdString();
}

TEST_F(DeviceConfigs, ExportAppendsTheExtensionOnceAndImportBringsTheSettingsBack)
{
    const float exported = exposure() + 4.0f;
    set(PROPID_CAM_EXPOSURE_TIME_F, exported);
    const float kept = exposure();
    struct Case
    {
        const char* chosen;
        const char* written;
    };
    // The extension is added only when the chosen name lacks it, compared without case: "cfg"
    // becomes "cfg.kcc", while "A.KCC" and "b.Kcc" are written unchanged.
    for (const Case& c : {Case{"cfg", "cfg.kcc"}, Case{"A.KCC", "A.KCC"}, Case{"b.Kcc", "b.Kcc"}}) {
        click("mp_pushButton_export");
        chooseFile(path(c.chosen));
        EXPECT_TRUE(QFile::exists(path(c.written))) << c.chosen;
        EXPECT_FALSE(QFile::exists(path(c.written) + ".kcc")) << c.chosen;
    }
    // The export dialog proposes the camera's own file name.
    click("mp_pushButton_export");
    auto* dialog = widget->findChild<QFileDialog*>("mp_file_dialog");
    EXPECT_EQ(dialog->windowTitle(), "Export Config - Select KCC Filename");
    // The proposed name is the device's file name for the active "user defaults" configuration.
    EXPECT_EQ(QFileInfo(dialog->selectedFiles().value(0)).fileName().toStdString(),
              device->buildFileName("config", "user defaults", false, "kcc"));
    dialog->reject();

    // Reopening at slot 1 drops the exported exposure, so the import has to bring it back, with no
    // box.
    open(1);
    ASSERT_NE(exposure(), kept);
    BoxAnswers none({});
    click("mp_pushButton_import");
    EXPECT_EQ(widget->findChild<QFileDialog*>("mp_file_dialog")->fileMode(), QFileDialog::ExistingFile);
    chooseFile(path("cfg.kcc"));
    EXPECT_TRUE(none.seen.empty());
    EXPECT_FLOAT_EQ(exposure(), kept);
}

TEST_F(DeviceConfigs, ImportDecidesTheSizeOnTheBytesRead)
{
    struct Case
    {
        int size;
        bool tooBig;
    };
    // 10240 bytes is the largest accepted size; one byte more, or far more, fails with "File too
    // big", while 10240 reaches the device and fails on its content. Each case overwrites the same
    // file.
    for (const Case& c : {Case{10241, true}, Case{10240, false}, Case{200000, true}}) {
        SCOPED_TRACE(c.size);
        const QString name = path("big.kcc");
        writeFile(name, QByteArray(c.size, 'x'));
        BoxAnswers answers({"OK"});
        click("mp_pushButton_import");
        chooseFile(name);
        ASSERT_EQ(answers.seen.size(), 1u);
        EXPECT_TRUE(answers.seen[0].startsWith("Error|Import of config failed:\n"));
        // A file within the limit reaches the device, which refuses what is not a configuration.
        EXPECT_EQ(answers.seen[0] == "Error|Import of config failed:\nFile too big", c.tooBig)
            << answers.seen[0].toStdString();
    }
}

TEST_F(DeviceConfigs, AnotherCamerasConfigurationIsImportedOnlyWhenConfirmed)
{
    // The configuration of another product, exported by its own device.
    const std::shared_ptr<sim::Fx2Camera> other = bus->plugCamera(sim::CameraSpec::preset(0x0B09));
    {
        KgrbDevice foreign("", bus->keyOf(other), 1, nullptr);
        const KuDataBuffer<unsigned char> bytes = foreign.getConfiguration(false, -1);
        writeFile(path("other.kcc"), QByteArray(reinterpret_cast<const char*>(bytes.getConstPtr()), int(bytes.getLength())));
    }
    // Either answer sees one box: Cancel stops the import, and Import forces it.
    for (const char* answer : {"Cancel", "Import"}) {
        SCOPED_TRACE(answer);
        BoxAnswers answers({answer});
        click("mp_pushButton_import");
        chooseFile(path("other.kcc"));
        // The forced import goes through without another box.
        ASSERT_EQ(answers.seen.size(), 1u);
        EXPECT_TRUE(answers.seen[0].startsWith("Confirm Import|A problem occured:\n")) << answers.seen[0].toStdString();
        EXPECT_TRUE(answers.seen[0].endsWith("\n\nDo you want to import anyway?"));
    }
}

TEST_F(DeviceConfigs, AStoreThatNeedsCompressionAsksAndReportsProgress)
{
    sim::CameraSpec spec = sim::CameraSpec::preset(0x0B12);
    // A file that leaves too little of the boot memory for another configuration.
    spec.files["pad"] = std::vector<uint8_t>(13200, 0x5A);
    plug(spec);
    ASSERT_TRUE(device->needsFirmwareCompression(2));
    const QStringList before = slotItems();
    {
        // Cancelling compression stores nothing: slot 1 stays active, the item list is unchanged
        // and the firmware stays uncompressed.
        BoxAnswers answers({"Cancel"});
        EXPECT_FALSE(widget->storeConfiguration(2));
        ASSERT_EQ(answers.seen.size(), 1u);
        EXPECT_TRUE(answers.seen[0].startsWith("Firmware Compression|Storing this config requires more\n"));
        EXPECT_EQ(activeSlot(), 1);
        EXPECT_EQ(slotItems(), before);
        EXPECT_FALSE(value<bool>(PROPID_DEVICE_FIRMWARE_COMPRESSED_B));
    }
    // Compress compresses the firmware, stores slot 2 and activates it, and the progress dialog is
    // gone by the time the call returns.
    BoxAnswers answers({"Compress"});
    EXPECT_TRUE(widget->storeConfiguration(2));
    EXPECT_EQ(answers.seen.size(), 1u);
    EXPECT_TRUE(value<bool>(PROPID_DEVICE_FIRMWARE_COMPRESSED_B));
    EXPECT_EQ(activeSlot(), 2);
    EXPECT_TRUE(slotItems().contains(QStringLiteral("<2> user config #2")));
    EXPECT_EQ(widget->findChild<QProgressDialog*>(), nullptr);
}

// Answers each copy dialog that opens with the next slot (accepted) or -1 (cancelled), and keeps the
// items it listed and the one it preselected.
class CopyAnswers
{
public:
    // Each visible copy dialog takes the next pick; listed and preselected hold what the last
    // dialog shown offered.
    explicit CopyAnswers(std::vector<int> picks) : m_slots(std::move(picks))
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { answer(); });
        m_timer.start(5);
    }
    QStringList listed;
    QString preselected;
    int shown = 0;

private:
    void answer()
    {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<KqtgrbDeviceCopySettingsDialog*>(w);
            if (!dialog || !dialog->isVisible())
                continue;
            auto* combo = dialog->findChild<QComboBox*>("mp_comboBox_target");
            listed.clear();
            for (int i = 0; i < combo->count(); ++i)
                listed << combo->itemText(i);
            preselected = combo->currentText();
            // Once the picks run out, the dialog is cancelled.
            const int slot = size_t(shown) < m_slots.size() ? m_slots[size_t(shown)] : -1;
            ++shown;
            if (slot < 0) {
                dialog->reject();
                return;
            }
            // The target combo's item data is the slot number, so findData selects the wanted
            // slot.
            combo->setCurrentIndex(combo->findData(slot));
            dialog->findChild<QPushButton*>("mp_pushButton_ok")->click();
            return;
        }
    }

    std::vector<int> m_slots;
    QTimer m_timer;
};

TEST_F(DeviceConfigs, CopyListsTheOtherSlotsAndPreselectsTheFirstEmptyUserSlot)
{
    // Slot 2 is stored and slot 1 made active again, so the targets leave out the active slot 1
    // and list stored slot 2 and empty slots 3 to 9.
    widget->on_mp_comboBox_active_settings_textActivated(QStringLiteral("<2> "));
    widget->on_mp_comboBox_active_settings_textActivated(QStringLiteral("<1> user defaults"));
    ASSERT_EQ(activeSlot(), 1);
    struct Case
    {
        bool allowFactory;
        QStringList items;
    };
    const QStringList empties = {"<3> ", "<4> ", "<5> ", "<6> ", "<7> ", "<8> ", "<9> "};
    // Factory slot 0 is listed only when allowed; in both cases the first empty user slot, 3, is
    // preselected and the OK button is the default.
    for (const Case& c : {Case{false, QStringList{"<2> user config #2"} + empties},
                          Case{true, QStringList{"<0> factory defaults", "<2> user config #2"} + empties}}) {
        KqtgrbDeviceCopySettingsDialog dialog(widget.get(), device.get(), c.allowFactory);
        auto* combo = dialog.findChild<QComboBox*>("mp_comboBox_target");
        QStringList items;
        for (int i = 0; i < combo->count(); ++i)
            items << combo->itemText(i);
        EXPECT_EQ(items, c.items);
        EXPECT_EQ(combo->currentText(), "<3> ");
        EXPECT_EQ(dialog.selectedConfig(), 3);
        EXPECT_TRUE(dialog.findChild<QPushButton*>("mp_pushButton_ok")->isDefault());
        EXPECT_EQ(dialog.windowTitle(), "Copy Config");
    }
}

TEST_F(DeviceConfigs, CopyOntoAStoredSlotAsksUnlessBoxesAreSuppressed)
{
    widget->on_mp_comboBox_active_settings_textActivated(QStringLiteral("<2> "));
    widget->on_mp_comboBox_active_settings_textActivated(QStringLiteral("<1> user defaults"));
    set(PROPID_CAM_EXPOSURE_TIME_F, exposure() + 5.0f);
    const float edited = exposure();
    {
        // Refused once, the dialog comes back; cancelled, nothing is stored.
        CopyAnswers copies({2});
        BoxAnswers boxes({"No"});
        click("mp_pushButton_copy");
        EXPECT_EQ(copies.shown, 2);
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0],
                  "Confirm Replace Config|The config <2> already exists on the device.\nDo you want to replace it?");
        EXPECT_EQ(activeSlot(), 1);
        EXPECT_TRUE(device->isConfigurationModified());
    }
    // With boxes suppressed the same pick replaces slot 2 at once: one dialog, no box, slot 2
    // active and nothing modified.
    widget->setSuppressConfirmBoxes(true);
    CopyAnswers copies({2});
    BoxAnswers boxes({});
    click("mp_pushButton_copy");
    EXPECT_EQ(copies.shown, 1);
    EXPECT_TRUE(boxes.seen.empty());
    EXPECT_EQ(activeSlot(), 2);
    EXPECT_FALSE(device->isConfigurationModified());
    // Switching away and back reloads slot 2 from the device, showing that the edited exposure was
    // stored there.
    widget->on_mp_comboBox_active_settings_textActivated(QStringLiteral("<1> user defaults"));
    widget->on_mp_comboBox_active_settings_textActivated(QStringLiteral("<2> user config #2"));
    EXPECT_FLOAT_EQ(exposure(), edited);
}

} // namespace
