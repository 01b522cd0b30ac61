// The information boxes: the device report's text from a key, properties and a directory of device
// files; the contact, device and format boxes of the main window over a simulated Ethernet camera,
// one box at a time, gone with the device.
#include "app/tests/zelbriskodevicefixture.h"

#include "foundation/properties/kuproperty.h"
#include "foundation/properties/kupropertyenumval.h"
#include "foundation/properties/kupropertyprovider.h"
#include "foundation/core/kxbase.h"

#include <QMetaObject>

#include <climits>
#include <fstream>
#include <string>
#include <vector>

namespace {

using apptest::DeviceFixture;

// Writes size bytes of 'x'; the temporary stream is destroyed at the end of the statement, which
// flushes and closes the file, so the file already has its full size when the report lists the
// directory.
void writeFile(const std::string& path, size_t size)
{
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

KhwDeviceKey usbKey()
{
    // Vendor 0x7A3E, product 0x0101 and serial 1234; the last two numbers, 2 and 5, appear in the
    // report as the firmware line "version: 2.05".
    return KhwDeviceKey(KhwDeviceKey::USB, 0x7A3E, 0x0101, "Zelbart", "UsbCam", 1234, 2, 5);
}

// A camera that publishes every property the report reads, with the values of its two-way lines.
struct FullDevice
{
    // Each flag sets one two-way report line: for example high gives "speed: highspeed" or
    // "fullspeed", and hardwareRevision 203 gives "version: 2.3" while 1000 gives "10.0". The loop
    // registers all twelve properties with the provider.
    FullDevice(bool high, bool mono, bool global, bool fileSystem, int hardwareRevision)
        : highSpeed(high), monochrome(mono), globalShutter(global), revision(hardwareRevision), filesystem(fileSystem)
    {
        for (KuBaseProperty* p : std::initializer_list<KuBaseProperty*>{
                 &highSpeed, &sensorSize, &deviceType, &cmos, &ccd, &monochrome, &globalShutter, &compressed, &revision,
                 &nvTotal, &nvFree, &filesystem})
            provider.addProperty(p);
    }

    // Declared first, so it is constructed before the properties it receives and destroyed after
    // them.
    KuPropertyProvider provider;
    KuProperty<PROPID_DEVICE_USB_HIGH_SPEED_B> highSpeed;
    // Printed as "size: [1280,1024]".
    KuProperty<PROPID_CAM_SENSOR_SIZE_I> sensorSize{KuSize<int>(1280, 1024)};
    // The value names the CCD enum value; the two enum-value members supply the texts "CMOS" and
    // "CCD" that the type line prints.
    KuProperty<PROPID_CAM_DEVICE_TYPE_E> deviceType{PROPID_CAM_DEVICE_TYPE_CCD};
    KuPropertyEnumval<PROPID_CAM_DEVICE_TYPE_CMOS> cmos{"CMOS"};
    KuPropertyEnumval<PROPID_CAM_DEVICE_TYPE_CCD> ccd{"CCD"};
    KuProperty<PROPID_CAM_MONOCHROME_MODE_B> monochrome;
    KuProperty<PROPID_CAM_GLOBAL_SHUTTER_B> globalShutter;
    // Always true here, so a found firmware file's size line ends with "(compressed)".
    KuProperty<PROPID_DEVICE_FIRMWARE_COMPRESSED_B> compressed{true};
    KuProperty<PROPID_DEVICE_HARDWARE_REVISION_I> revision;
    KuProperty<PROPID_DEVICE_NV_MEM_TOTAL_I> nvTotal{65536};
    KuProperty<PROPID_DEVICE_NV_MEM_FREE_I> nvFree{4096};
    KuProperty<PROPID_DEVICE_NV_MEM_FILESYS_FORMAT_B> filesystem;
};

// Sizes are traced into the expected text: FW 12345 is the firmware size, cfg0 300 the factory
// defaults, cfg1 + cfg3 = 100 + 50 = 150 the user configs, and "user" 9 the additional data. No
// OLD file gives "none".
TEST(ZelBriskoDeviceInfoText, EveryLineOfAFullDevice)
{
    FullDevice device(true, true, false, false, 203);
    zeltest::TempDir files;
    writeFile(files / "FW", 12345);
    writeFile(files / "cfg0", 300);
    writeFile(files / "cfg1", 100);
    writeFile(files / "cfg3", 50);
    // Beyond the four slots: not a user configuration.
    writeFile(files / "cfg4", 7);
    writeFile(files / "user", 9);

    // The arguments after the provider are the sensor count (2, printed as "count: 2"), the
    // directory of device files and the number of configuration slots (4).
    EXPECT_EQ(zelBriskoDeviceInfoText(usbKey(), device.provider, 2, files.path(), 4),
              "-------- general device infos ---------------\n"
              "device type: USB\n"
              "product: UsbCam\n"
              "serial: #001234\n"
              "ids: vid=0x7a3e, pid=0x0101\n"
              "speed: highspeed\n"
              "\n-------- sensor characteristics -----------\n"
              "count: 2\n"
              "size: [1280,1024]\n"
              "type: CCD, monochrome\n"
              "shutter: rolling\n"
              "\n-------- firmware characteristics -----------\n"
              "version: 2.05\n"
              "size: 12345 bytes (compressed)\n"
              "\n-------- hardware characteristics -----------\n"
              "version: 2.3\n"
              "nv mem size: 65536 bytes\n"
              "nv mem free: 4096 bytes\n"
              "nv mem filesystem: no\n"
              "\n-------- configs ----------------------------\n"
              "old-style configs: none\n"
              "new-style factory defaults: 300 bytes\n"
              "new-style user config(s): 150 bytes\n"
              "additional user data: 9 bytes\n");
}

// The other value of each two-way line, and the files that are missing.
TEST(ZelBriskoDeviceInfoText, OtherValuesAndMissingFiles)
{
    // Every flag is the opposite of the first test's, so each line takes its other value.
    FullDevice device(false, false, true, true, 1000);
    zeltest::TempDir files;
    // An OLD file of 64 bytes yields "old-style configs: 64 bytes".
    writeFile(files / "OLD", 64);
    // Slot 0 holds the factory defaults, never a user configuration.
    writeFile(files / "cfg0", 300);

    // There is no FW file, so the firmware size reads "(in ram only)".
    const std::string text = zelBriskoDeviceInfoText(usbKey(), device.provider, 1, files.path(), 4);
    for (const char* line : {"\nspeed: fullspeed\n", "\ntype: CCD, colored\n", "\nshutter: global\n",
                             "\nsize: (in ram only)\n", "\nversion: 10.0\n", "\nnv mem filesystem: yes\n",
                             "\nold-style configs: 64 bytes\n", "\nnew-style factory defaults: 300 bytes\n",
                             "\nnew-style user config(s): none\n", "\nadditional user data: none\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
}

// A device without a name and without the optional properties: fewer lines, the shutter line's
// line feed alone, no firmware size and no configs.
TEST(ZelBriskoDeviceInfoText, NamelessDeviceWithoutProperties)
{
    // With an empty provider, the speed, size, type, hardware and memory lines drop out. An empty
    // directory path leaves out the firmware size and the whole configs section, and the text ends
    // with the hardware heading.
    KuPropertyProvider none;
    EXPECT_EQ(zelBriskoDeviceInfoText(usbKey(), none, 1, "", 4),
              "-------- general device infos ---------------\n"
              "device type: USB\n"
              "product: UsbCam\n"
              "serial: #001234\n"
              "ids: vid=0x7a3e, pid=0x0101\n"
              "\n-------- sensor characteristics -----------\n"
              "count: 1\n"
              "\n"
              "\n-------- firmware characteristics -----------\n"
              "version: 2.05\n"
              "\n-------- hardware characteristics -----------\n");
}

// Serial numbers of more than six digits are not cut; firmware minor versions of two digits stay.
TEST(ZelBriskoDeviceInfoText, WideNumbers)
{
    KuPropertyProvider none;
    // The serial 12345678 has eight digits and prints unpadded, the pid 0x000A keeps its four hex
    // digits, and firmware 1, 42 prints as "1.42".
    const KhwDeviceKey key(KhwDeviceKey::USB, 0xFFFF, 0x000A, "Zelbart", "UsbCam", 12345678, 1, 42);
    // Zero configuration slots and no directory: only the general and firmware lines are checked.
    const std::string text = zelBriskoDeviceInfoText(key, none, 1, "", 0);
    EXPECT_NE(text.find("\nserial: #12345678\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nids: vid=0xffff, pid=0x000a\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nversion: 1.42\n"), std::string::npos) << text;
}

// A directory that cannot be listed is the caller's error.
TEST(ZelBriskoDeviceInfoText, UnlistableDirectoryThrows)
{
    KuPropertyProvider none;
    zeltest::TempDir files;
    // The subdirectory "missing" is never created, so listing it must throw KxBase rather than
    // report "none".
    EXPECT_THROW(zelBriskoDeviceInfoText(usbKey(), none, 1, files / "missing", 4), KxBase);
}

TEST(ZelBriskoFormatInfoText, SourceBlankLineTarget)
{
    const KipImageFormat source(kip::GRAY_8_BYTE, 0, KuSize<int>(64, 48));
    // A default-constructed format; the expected text only needs its toString(), whatever that is.
    const KipImageFormat target;
    // The two format strings are separated by one blank line, and there is no trailing line feed.
    EXPECT_EQ(zelBriskoFormatInfoText(source, target).toStdString(),
              "source format: " + source.toString() + "\n\ntarget format: " + target.toString());
}

class ZelBriskoInfo : public DeviceFixture
{
protected:
    // An Ethernet camera with a slash in its product name (its files are mounted under a name
    // without any), serial 1234, ids 0x7A3E/0x0101 and firmware version 2.5.
    KhwDeviceKey cameraKey() const
    {
        // Only the endpoint data of the server's own key is reused, cloned into a new key with
        // other ids and product name, so opening it still reaches the simulated server.
        KhwDeviceKey key = apptest::serverKey(server, false, 1234);
        return KhwDeviceKey(KhwDeviceKey::ETH, 0x7A3E, 0x0101, "Zelbart", "Eth/Cam/2", 1234, 2, 5,
                            key.getKeyData()->clone());
    }
    // The window's current information box, null while none exists.
    QMessageBox* box() const { return window->getInfoBox(); }
    // All message boxes among the window's children, used to prove that an old box was deleted
    // rather than merely hidden.
    QList<QMessageBox*> boxes() const { return window->findChildren<QMessageBox*>(); }
    void click(const char* button)
    {
        // A failed ASSERT here returns only from this helper; the calling test goes on and reports
        // the following checks too.
        auto* b = child<QAbstractButton>(button);
        ASSERT_NE(b, nullptr) << button;
        ASSERT_TRUE(b->isEnabled()) << button;
        b->click();
    }
    // A box as every information box is: a modeless child dialog of the window with the one button Ok.
    void expectInfoBoxShape(const QMessageBox* b) const
    {
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->parentWidget(), window.get());
        EXPECT_TRUE(b->isVisible());
        EXPECT_FALSE(b->isModal());
        EXPECT_EQ(b->windowModality(), Qt::NonModal);
        // testFlags needs both flags set, not just one.
        EXPECT_TRUE(b->windowFlags().testFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint));
        EXPECT_EQ(b->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
        EXPECT_EQ(b->buttons().size(), 1);
        EXPECT_EQ(b->textFormat(), Qt::PlainText);
    }
};

TEST_F(ZelBriskoInfo, ContactBoxWithoutDevice)
{
    makeWindow();
    ASSERT_EQ(window->getDevice(), nullptr);
    click("mp_pushButton_zelbart");
    // Shown without blocking: the click has returned with the box on screen.
    expectInfoBoxShape(box());
    EXPECT_EQ(box()->windowTitle(), "Contact Information");
    // The first line carries the program's name and version; more lines follow, as the next check
    // requires.
    EXPECT_TRUE(box()->text().startsWith("Zelbart Brisko v2.7.2.7\n"));
    EXPECT_GT(box()->text().count('\n'), 1);
    EXPECT_EQ(box()->icon(), QMessageBox::NoIcon);
    EXPECT_FALSE(box()->iconPixmap().isNull());
    // Comparing sizes is enough to show the logo resource was used rather than a standard icon.
    EXPECT_EQ(box()->iconPixmap().size(), QPixmap(":/artwork/logo.png").size());

    // Ok hides the box; it is kept until the next one replaces it.
    QPointer<QMessageBox> first = box();
    // Clicking Ok hides the box but does not delete it: the pointer stays valid and the window
    // still returns it.
    first->buttons().front()->click();
    EXPECT_FALSE(first->isVisible());
    EXPECT_EQ(box(), first.data());
    click("mp_pushButton_zelbart");
    // The replaced box must be gone by the time the click returns, or the QPointer would not yet
    // be null.
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(boxes().size(), 1);
    EXPECT_TRUE(box()->isVisible());
}

TEST_F(ZelBriskoInfo, DeviceAndFormatInfoDoNothingWithoutDevice)
{
    makeWindow();
    EXPECT_FALSE(child<QWidget>("mp_pushButton_device_info")->isEnabled());
    EXPECT_FALSE(child<QWidget>("mp_pushButton_format_info")->isEnabled());
    // The slots are called directly, bypassing the disabled buttons. invokeMethod returns true
    // only if the slot exists, and with no device neither slot may open a box.
    ASSERT_TRUE(QMetaObject::invokeMethod(window.get(), "on_mp_pushButton_device_info_clicked"));
    ASSERT_TRUE(QMetaObject::invokeMethod(window.get(), "on_mp_pushButton_format_info_clicked"));
    EXPECT_EQ(box(), nullptr);
    EXPECT_TRUE(boxes().isEmpty());
}

TEST_F(ZelBriskoInfo, DeviceInfoOfTheEthernetCamera)
{
    // The camera's own files and properties; it has four configuration slots.
    server.putFile("FW", std::vector<uint8_t>(2000));
    // Slot 0 is the factory defaults; slots 1 and 3 add up to the 150 bytes of user configs, and
    // slot 2 is left empty.
    server.putFile("cfg0", std::vector<uint8_t>(300));
    server.putFile("cfg1", std::vector<uint8_t>(100));
    server.putFile("cfg3", std::vector<uint8_t>(50));
    std::vector<sim::EthCameraServer::Property> properties = sim::EthCameraServer::defaultProperties();
    // Encodes v as four little-endian bytes, the form the property values take here.
    const auto word = [](int32_t v) {
        return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    };
    // Type 2 with value 203, reported as "version: 2.3" just as in the FullDevice tests.
    properties.push_back({0x2000, 2, false, "PROPID_DEVICE_HARDWARE_REVISION_I", "Hardware revision", word(203), {}, {},
                          {}, {}});
    // A single byte 1 for a boolean property gives "nv mem filesystem: yes", and the same for the
    // shutter on the next line.
    properties.push_back({0x2004, 1, false, "PROPID_DEVICE_NV_MEM_FILESYS_FORMAT_B", "File system", {1}, {}, {}, {}, {}});
    properties.push_back({0x1043, 1, false, "PROPID_CAM_GLOBAL_SHUTTER_B", "Global shutter", {1}, {}, {}, {}, {}});
    server.setProperties(properties);
    startServer();
    makeWindow();
    const KhwDeviceKey key = cameraKey();
    window->openDevice(key);
    ASSERT_NE(window->getDevice(), nullptr);
    // The report's slot count comes from the device, so it must match the server's slots for cfg3
    // to count.
    ASSERT_EQ(window->getDevice()->getMaxConfigurations(), sim::EthCameraServer::CONFIG_SLOTS);

    click("mp_pushButton_device_info");
    expectInfoBoxShape(box());
    EXPECT_EQ(box()->windowTitle(), "Device Info");
    EXPECT_EQ(box()->icon(), QMessageBox::Information);
    // An Ethernet camera has no USB speed, type or colour mode; its address is its key's endpoint.
    EXPECT_EQ(box()->text().toStdString(),
              "-------- general device infos ---------------\n"
              "device type: ETH\n"
              "product: Eth/Cam/2\n"
              "serial: #001234\n"
              "ids: vid=0x7a3e, pid=0x0101\n"
              "address: <127.0.0.1:" + std::to_string(server.getPort()) + ">\n"
              "\n-------- sensor characteristics -----------\n"
              "count: 1\n"
              "size: [64,48]\n" // as large as the images it sends
              "shutter: global\n"
              "\n-------- firmware characteristics -----------\n"
              "version: 2.05\n"
              "size: 2000 bytes\n"
              "\n-------- hardware characteristics -----------\n"
              "version: 2.3\n"
              "nv mem filesystem: yes\n"
              "\n-------- configs ----------------------------\n"
              "old-style configs: none\n"
              "new-style factory defaults: 300 bytes\n"
              "new-style user config(s): 150 bytes\n"
              "additional user data: none\n");
}

TEST_F(ZelBriskoInfo, OneBoxAtATimeAndNoneAfterClosing)
{
    startServer();
    makeWindow();
    window->openDevice(apptest::serverKey(server));
    ASSERT_NE(window->getDevice(), nullptr);

    click("mp_pushButton_device_info");
    QPointer<QMessageBox> first = box();
    ASSERT_FALSE(first.isNull());
    click("mp_pushButton_device_info");
    // The second click on the same button also replaces the box rather than reusing it.
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(boxes().size(), 1);
    EXPECT_EQ(box()->windowTitle(), "Device Info");

    QPointer<QMessageBox> second = box();
    // A box of another kind replaces the device box in the same way.
    click("mp_pushButton_format_info");
    EXPECT_TRUE(second.isNull());
    EXPECT_EQ(boxes().size(), 1);
    EXPECT_EQ(box()->windowTitle(), "Format Info");

    QPointer<QMessageBox> last = box();
    // Closing the device deletes even the box that is still visible.
    window->closeDevice(false);
    EXPECT_TRUE(last.isNull());
    EXPECT_EQ(box(), nullptr);
    EXPECT_TRUE(boxes().isEmpty());
}

TEST_F(ZelBriskoInfo, FormatInfoOfTheCurrentPort)
{
    startServer(2);
    makeWindow();
    window->openDevice(apptest::serverKey(server));
    ASSERT_NE(window->getDevice(), nullptr);
    ASSERT_EQ(window->getViewers().size(), 2u);
    child<QAbstractButton>("mp_pushButton_run")->setChecked(true);
    // Whichever viewer's sensor index matches the window's current one is the port the format box
    // describes; for any other match the first viewer is used.
    const size_t current = window->getCurrentSensorIndex() == int(window->getViewers()[1].sensorIndex) ? 1 : 0;
    const Kqtg2dViewer* viewer = window->getViewers()[current].viewer;
    // Waiting for a shown image ensures the viewer has a real target format and not the default
    // one.
    ASSERT_TRUE(runUntil([&] { return viewer->isImageShown(); }));

    click("mp_pushButton_format_info");
    expectInfoBoxShape(box());
    EXPECT_EQ(box()->windowTitle(), "Format Info");
    EXPECT_EQ(box()->icon(), QMessageBox::Information);
    // The source format is read from the grabber pipeline of the current sensor index, the same
    // lookup the box is expected to use.
    const std::string source = window->getGrabber()->getcrFormat(
        window->getGrabber()->getPipelineIndex(uint32_t(window->getCurrentSensorIndex())))
                                   .toString();
    const std::string target = viewer->getcrFormat().toString();
    EXPECT_NE(source.find("[64,48]"), std::string::npos) << source;
    // Guards against a target format that is still the default format.
    EXPECT_NE(target, KipImageFormat().toString());
    EXPECT_EQ(box()->text().toStdString(), "source format: " + source + "\n\ntarget format: " + target);
}

} // namespace
