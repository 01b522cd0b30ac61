// KgrbDevice on simulated USB cameras through the driver, the USB client and the grabber: the FX2
// family's construction, its stored configurations (slots, descriptions, the reference, export and
// import with the key check, the version record, the firmware compression before a store that
// does not fit), a store that survives closing, and frames with an unplug in the middle.
#include "grabber/tests/usbdevicefixture.h"

#include "foundation/devices/kucameradevicekeys.h"
#include "foundation/files/kufileutils.h"
#include "foundation/records/kuserializer.h"
#include "foundation/transfers/kxioerror.h"
#include "grabber/tests/grbtestlog.h"
#include "hardware/khwdatabuffermemory.h"
#include "hardware/khwmemfilesystem.h"
#include "hardware/kxhwdeviceerror.h"
#include "image/kipimageconverter.h"
#include "usb/kusbbasecamerafx2.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using grbtest::UsbDeviceFixture;

// Registered before main runs the tests: the folder must be named before the first request.
[[maybe_unused]] ::testing::Environment* const g_designFolder =
    ::testing::AddGlobalTestEnvironment(new grbtest::FpgaDesignFolder);
using Bytes = std::vector<uint8_t>;

// The files of an exported configuration by path ("cam1/cv" for file "cv" of directory "cam1").
std::map<std::string, Bytes> contentsOf(const KuDataBuffer<unsigned char>& image)
{
    // Builds a separate buffer from the image's bytes so the memory wrapper below works on that
    // buffer and the caller's const image is never handed to it.
    KuDataBuffer<unsigned char> copy(image.getLength(), image.getConstPtr());
    KhwDataBufferMemory memory(copy);
    KhwMemFileSystem fileSystem(memory);
    // A failed scan is recorded but does not stop the walk; the listing below then fails too and
    // the map comes back short.
    EXPECT_TRUE(fileSystem.scan());
    std::map<std::string, Bytes> files;
    // A stack of directories still to list, seeded with the empty path as the root; files inside
    // "cam1" come out keyed as "cam1/cv", files in the root by bare name.
    std::vector<std::string> directories{std::string()};
    while (!directories.empty()) {
        const std::string directory = directories.back();
        directories.pop_back();
        std::vector<KuDirEntry> entries;
        EXPECT_TRUE(fileSystem.listDirectory(entries, directory, std::string())) << directory;
        for (const KuDirEntry& entry : entries) {
            if (entry.isDirectory()) {
                // Subdirectories are only queued here and listed on a later pass; the visiting
                // order does not matter because the result is a map ordered by path.
                directories.push_back(entry.getPath());
                continue;
            }
            const auto handle = fileSystem.openFile(entry.getPath(), KuBaseFileSystem::ACCESS_READ,
                                                    KuBaseFileSystem::OPEN_EXISTING_ONLY, KuBaseFileSystem::HINT_RANDOM);
            // A file that is listed but cannot be opened fails the test and is left out of the map
            // instead of being dereferenced.
            EXPECT_NE(handle, nullptr) << entry.getPath();
            if (!handle)
                continue;
            // Reads the whole file in one call, using the size the directory entry reports.
            const KuDataBuffer<unsigned char> bytes = handle->read(uint32_t(entry.getSize()));
            files[entry.getPath()] = Bytes(bytes.getConstPtr(), bytes.getConstPtr() + bytes.getLength());
        }
    }
    return files;
}

// Their paths.
std::set<std::string> filesOf(const KuDataBuffer<unsigned char>& image)
{
    // Only the paths are kept; the tests that use this check whether a record is present, not its
    // bytes.
    std::set<std::string> names;
    for (const auto& [name, bytes] : contentsOf(image))
        names.insert(name);
    return names;
}

// The image with files replaced (or added) and files removed.
KuDataBuffer<unsigned char> edited(const KuDataBuffer<unsigned char>& image, const std::map<std::string, Bytes>& files,
                                   const std::set<std::string>& removed = {})
{
    // The edits go into a separate buffer, so one export can serve as the base for several edited
    // variants within a test.
    KuDataBuffer<unsigned char> copy(image.getLength(), image.getConstPtr());
    {
        // The wrappers live in an inner block so they are destroyed before the buffer they work on
        // is returned.
        KhwDataBufferMemory memory(copy);
        KhwMemFileSystem fileSystem(memory);
        EXPECT_TRUE(fileSystem.scan());
        // Removals run before writes, so a name that is both removed and given new bytes ends up
        // present with the new bytes.
        for (const std::string& name : removed)
            fileSystem.deleteFile(name);
        for (const auto& [name, bytes] : files) {
            // Opening existing-or-create lets the same step replace a file that is present and add
            // one that is absent.
            KhwMemFile file = fileSystem.openFile(name, KhwMemFileSystem::OPEN_EXISTING | KhwMemFileSystem::CREATE);
            file->setData(KuMemChunk(KuDataBuffer<unsigned char>(uint32_t(bytes.size()), bytes.data()), 0));
        }
        // Writes the edited directory back into the buffer; a failed flush throws here instead of
        // returning a half-written image.
        fileSystem.flush().checkPending();
    }
    return copy;
}

// The image with its "key" record replaced by that key's.
KuDataBuffer<unsigned char> withKey(const KuDataBuffer<unsigned char>& image, const KhwDeviceKey& key)
{
    // The serializer takes a non-const pointer, so it gets a copy and the caller's key is left
    // alone.
    KhwDeviceKey copy(key);
    KuSerializer writer;
    writer.add(&copy, std::string());
    // Serializes the key alone into a fresh image, reads that image's "key" file back out, and
    // puts those bytes into the given image under "key"; at() throws if no such file was produced.
    return edited(image, {{"key", contentsOf(KhwMemFileSystem::serializeToBuffer(writer, 0)).at("key")}});
}

std::string slotDescription(KgrbDevice& device, uint32_t slot)
{
    // Each slot has its own property, offset from the factory-defaults one; slot 0 is that
    // property itself.
    const KuPropertyReference value = device.getPropertyReference(PROPID_GRAB_CONFIG_FACTORY_DEFAULTS + slot);
    // An unpublished slot yields a placeholder, so a missing slot shows up as readable text in a
    // failed comparison.
    return value.isValid() ? value.getDescription() : std::string("(not published)");
}

class Fx2Device : public UsbDeviceFixture
{
protected:
    void SetUp() override
    {
        UsbDeviceFixture::SetUp();
        // Every test of this fixture starts with the FX2 preset plugged in and opened, with no
        // stored slot chosen.
        open(plug(sim::CameraSpec::preset(0x0B12)));
    }
    std::string description() { return value<PROPID_GRAB_CONFIG_DESCRIPTION_S>(); }
};

TEST_F(Fx2Device, IsCompleteAtConstructionWithTheInitialSlotActive)
{
    // The selector's value tracks the active slot: this value here goes with slot 1, and the one
    // ending in 0000 goes with slot 0 after reopening.
    EXPECT_EQ(value<PROPID_GRAB_CONFIG_E>(), 0x30060001ul);
    EXPECT_EQ(device->getActiveSlot(), 1);
    EXPECT_EQ(description(), "user defaults");
    EXPECT_EQ(slotDescription(*device, 0), "<0> factory defaults");
    EXPECT_EQ(slotDescription(*device, 1), "<1> user defaults");
    EXPECT_EQ(slotDescription(*device, 2), "(not published)");
    // Ten slots are allowed while only slots 0 and 1 are published; another slot appears only once
    // something is stored in it.
    EXPECT_EQ(device->getMaxConfigurations(), 10u);
    EXPECT_EQ(device->getConverterCount(), 1u);
    ASSERT_NE(device->getUsbCamera(), nullptr);
    // The device is named by the camera's memory path.
    EXPECT_EQ(device->getDeviceName(), device->getUsbCamera()->getMemoryPath());
    EXPECT_TRUE(device->isUsbHighSpeed());
    EXPECT_FALSE(device->isConfigurationModified());

    // Opened with the factory defaults, slot 0 is active.
    reopen(0);
    EXPECT_EQ(value<PROPID_GRAB_CONFIG_E>(), 0x30060000ul);
    EXPECT_EQ(description(), "factory defaults");
}

TEST_F(Fx2Device, StoringAndDeletingSlotsKeepTheReferenceAndTheNames)
{
    // Changing the description alone already makes the live settings differ from the active slot's
    // stored ones.
    set<PROPID_GRAB_CONFIG_DESCRIPTION_S>("bench");
    EXPECT_TRUE(device->isConfigurationModified());
    // Another slot: stored under its description, the reference stays.
    device->storeConfiguration(2, nullptr, nullptr).checkPending();
    EXPECT_EQ(slotDescription(*device, 2), "<2> bench");
    // Storing into slot 2 does not clear the flag, because the comparison is against slot 1, which
    // is still active.
    EXPECT_TRUE(device->isConfigurationModified());
    // The active slot: the reference follows.
    device->storeConfiguration(1, nullptr, nullptr).checkPending();
    EXPECT_FALSE(device->isConfigurationModified());
    EXPECT_EQ(slotDescription(*device, 1), "<1> bench");
    // Factory defaults carry no description.
    device->storeConfiguration(0, nullptr, nullptr).checkPending();
    EXPECT_EQ(description(), "");
    EXPECT_EQ(slotDescription(*device, 0), "<0> factory defaults");
    // Deleting the active slot forgets the reference.
    device->deleteConfiguration(1).checkPending();
    // With the active slot gone there is nothing to compare with, so the device counts as
    // modified.
    EXPECT_TRUE(device->isConfigurationModified());

    // A description equal to its default (the slot's generic name) is not stored.
    device->activateConfiguration(3).checkPending();
    EXPECT_EQ(description(), "user config #3");
    device->storeConfiguration(3, nullptr, nullptr).checkPending();
    const std::string memory = device->getUsbCamera()->getMemoryPath();
    // Each slot's records sit under "cfgN" in the camera's memory; "_v" is written even when "_d"
    // is left out because the description equals the generic name.
    EXPECT_TRUE(kuFileExists(memory + "/cfg3/_v"));
    EXPECT_FALSE(kuFileExists(memory + "/cfg3/_d"));
    EXPECT_EQ(slotDescription(*device, 3), "<3> user config #3");
    // Choosing a slot through the selector loads it.
    set<PROPID_GRAB_CONFIG_E>(0x30060002ul);
    EXPECT_EQ(device->getActiveSlot(), 2);
    EXPECT_EQ(description(), "bench");
    EXPECT_FALSE(device->isConfigurationModified());
}

TEST(DeviceWithoutStore, IsAlwaysModified)
{
    // Built with an empty name and a null last argument; every configuration query below is
    // expected to give its neutral answer: modified, an empty export, not newer, no compression
    // needed.
    KgrbDevice inert("", KhwDeviceKey(KhwDeviceKey::USB, 0x1234, 0x5678, "", "", 1, 0, 0), 1, nullptr);
    EXPECT_TRUE(inert.isConfigurationModified());
    EXPECT_TRUE(inert.getConfiguration(false, -1).getLength() == 0);
    EXPECT_FALSE(inert.isConfigNewerThanSoftware());
    EXPECT_FALSE(inert.needsFirmwareCompression(2));
}

TEST_F(Fx2Device, ExportedConfigurationsHoldTheirRecords)
{
    set<PROPID_GRAB_CONFIG_DESCRIPTION_S>("bench");
    // Exported with false and port 0 the image holds the key, version, description and converter
    // records; this local set hides the function of the same name within the test.
    const std::set<std::string> withKey = filesOf(device->getConfiguration(false, 0));
    for (const char* name : {"key", "_v", "_d", "cv"})
        EXPECT_EQ(withKey.count(name), 1u) << name;
    // Exporting with true leaves out the key and version records, while the root still holds the
    // converter record.
    const std::set<std::string> withoutKey = filesOf(device->getConfiguration(true, -1));
    EXPECT_EQ(withoutKey.count("key"), 0u);
    EXPECT_EQ(withoutKey.count("_v"), 0u);
    EXPECT_EQ(withoutKey.count("cv"), 1u);
}

TEST_F(Fx2Device, ImportChecksTheCameraModelUnlessAskedNotTo)
{
    // The export carries "exported" and the live description is then set to "local", so a
    // successful import shows as the description going back to "exported".
    set<PROPID_GRAB_CONFIG_DESCRIPTION_S>("exported");
    const KuDataBuffer<unsigned char> exported = device->getConfiguration(false, -1);
    set<PROPID_GRAB_CONFIG_DESCRIPTION_S>("local");

    KhwDeviceKey other(KhwDeviceKey::USB, kuZelbartVendorId, 0x0C03, "Zelbart", "Other", 77, 1, 0);
    const KuDataBuffer<unsigned char> foreign = withKey(exported, other);
    try {
        // With the check on, the foreign model's key makes the import throw; the description
        // staying "local" shows the rejected import loaded nothing.
        device->importConfiguration(foreign, false);
        ADD_FAILURE() << "no mismatch";
    } catch (const KxHwConfigMismatch& e) {
        EXPECT_EQ(std::string(e.what()), "the config key <" + other.toString() + "> does not match current device");
    }
    EXPECT_EQ(description(), "local");

    // True skips the key check, so the same foreign image loads.
    device->importConfiguration(foreign, true).checkPending();
    EXPECT_EQ(description(), "exported");
    set<PROPID_GRAB_CONFIG_DESCRIPTION_S>("local");
    // An image with its key record removed loads even with the check on: without a key there is
    // nothing to mismatch.
    device->importConfiguration(edited(exported, {}, {"key"}), false).checkPending();
    EXPECT_EQ(description(), "exported");
    // Another serial number of the same model is the same model.
    set<PROPID_GRAB_CONFIG_DESCRIPTION_S>("local");
    KhwDeviceKey sibling(device->getDeviceKey());
    // Same vendor and product but another serial number and empty strings; the check is expected
    // to accept it.
    sibling = KhwDeviceKey(KhwDeviceKey::USB, sibling.getVendorId(), sibling.getProductId(), "", "", 999999, 0, 0);
    device->importConfiguration(withKey(exported, sibling), false).checkPending();
    EXPECT_EQ(description(), "exported");
}

TEST_F(Fx2Device, ADamagedConfigurationLoadsNothingAndAcquisitionGoesOn)
{
    set<PROPID_GRAB_CONFIG_DESCRIPTION_S>("local");
    // Acquisition runs throughout, so each damaged import can be shown not to stop it.
    device->getGrabber()->start();
    const KuDataBuffer<unsigned char> exported = device->getConfiguration(false, -1);
    const struct
    {
        const char* what;
        KuDataBuffer<unsigned char> data;
    } cases[] = {
        {"empty", KuDataBuffer<unsigned char>()},
        {"noise", KuDataBuffer<unsigned char>(64, static_cast<unsigned char>(0xA5))},
        {"cut", KuDataBuffer<unsigned char>(exported.getLength() / 2, exported.getConstPtr())},
    };
    // Three damaged inputs: an empty buffer, 64 bytes of one repeated value, and the first half of
    // a valid export; each must throw even with the key check skipped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(device->importConfiguration(c.data, true), KxBase);
        EXPECT_EQ(description(), "local");
        EXPECT_TRUE(device->getGrabber()->isGrabbing());
    }
    device->getGrabber()->stop();
}

TEST_F(Fx2Device, TheVersionRecordTellsAConfigurationOfANewerProgram)
{
    const KuDataBuffer<unsigned char> exported = device->getConfiguration(false, -1);
    const struct
    {
        Bytes version;
        uint8_t read;
    } cases[] = {
        {{0x25, 0x14, 0x80, 0x69}, 0},
        {{0x25, 0x14, 0x80, 0x69, 8}, 8},
        {{0x25, 0x14, 0x80, 0x69, 7}, 7},
    };
    // A four-byte record reads as version 0; with a fifth byte, that byte is the version, and only
    // 8 exceeds this program's 7, so only that case counts as newer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version.size());
        // Only "_v" is replaced; the rest of the export is imported unchanged.
        device->importConfiguration(edited(exported, {{"_v", c.version}}), false).checkPending();
        EXPECT_EQ(device->getVersionInfo(0).version, c.read);
        EXPECT_EQ(device->isConfigNewerThanSoftware(), c.read > 7);
    }
    // Storing the active slot writes this program's format.
    device->storeConfiguration(device->getActiveSlot(), nullptr, nullptr).checkPending();
    // The store writes version 7, so the newer flag from the last case (7) stays off.
    EXPECT_EQ(device->getVersionInfo(0).version, 7);
    EXPECT_FALSE(device->isConfigNewerThanSoftware());
}

// A monochrome sensor's converter prefers grey output, also after the activation of the slot that
// holds no converter record (the grey target first: a recording takes 8-bit grey), and also in
// the user's defaults a reset goes back to.
TEST_F(Fx2Device, AMonochromeSensorPrefersGreyOutputOnceOpened)
{
    KuPropertyInterface* sensor = device->getSensorPropertyInterface(0);
    ASSERT_NE(sensor, nullptr);
    ASSERT_TRUE(sensor->getValue<PROPID_CAM_MONOCHROME_MODE_B>());
    EXPECT_TRUE(value<PROPID_CONVERTER_PREFER_GRAY_OUTPUT_B>());
    KipImageConverter& converter = *device->getConverter(0);
    ASSERT_FALSE(converter.getcrTargetFormatList().empty());
    // Grey 8-bit is first in the target list, so it is what a consumer taking the first format
    // gets.
    EXPECT_EQ(converter.getcrTargetFormatList().front().getColorFormat(), uint32_t(kip::GRAY_8_BYTE));
    // Both the user defaults and the factory defaults must prefer grey, in value and in default,
    // so a reset to either keeps grey output.
    for (const uint32_t record : {KipImageConverter::DEFAULTS, KipImageConverter::FACTORY_DEFAULTS}) {
        KuProperty<PROPID_CONVERTER_PREFER_GRAY_OUTPUT_B>& defaults = converter.getrConfig(record).preferGray;
        EXPECT_TRUE(defaults.getValue()) << record;
        EXPECT_TRUE(defaults.getDefault()) << record;
    }
}

TEST_F(Fx2Device, StoredSettingsComeBackAfterClosing)
{
    set<PROPID_GRAB_CONFIG_DESCRIPTION_S>("kept");
    set<PROPID_CAM_EXPOSURE_TIME_F>(12.5f);
    set<PROPID_CONVERTER_PREFER_GRAY_OUTPUT_B>(true);
    // The value is read back instead of assuming 12.5, so the comparison after reopening does not
    // depend on how the device stores it.
    const float exposure = value<PROPID_CAM_EXPOSURE_TIME_F>();
    // Taken without key and version records and compared byte for byte after reopening, so every
    // stored setting must come back, not only the three checked by name.
    const KuDataBuffer<unsigned char> before = device->getConfiguration(true, -1);
    device->storeConfiguration(1, nullptr, nullptr).checkPending();

    // Closes the device and opens it again with slot 1.
    reopen(1);
    EXPECT_EQ(description(), "kept");
    EXPECT_FLOAT_EQ(value<PROPID_CAM_EXPOSURE_TIME_F>(), exposure);
    EXPECT_TRUE(value<PROPID_CONVERTER_PREFER_GRAY_OUTPUT_B>());
    const KuDataBuffer<unsigned char> after = device->getConfiguration(true, -1);
    ASSERT_EQ(after.getLength(), before.getLength());
    EXPECT_EQ(Bytes(after.getConstPtr(), after.getConstPtr() + after.getLength()),
              Bytes(before.getConstPtr(), before.getConstPtr() + before.getLength()));
    EXPECT_FALSE(device->isConfigurationModified());
    EXPECT_EQ(slotDescription(*device, 1), "<1> kept");
}

// Collects the percentages a store reports; report matches a plain callback taking a user pointer,
// which is cast back to this object and must outlive the store call.
struct Progress
{
    std::vector<float> percents;
    static void report(void* user, float percent) { static_cast<Progress*>(user)->percents.push_back(percent); }
};

TEST_F(UsbDeviceFixture, AStoreThatDoesNotFitCompressesTheFirmwareFirst)
{
    sim::CameraSpec spec = sim::CameraSpec::preset(0x0B12);
    // A file that leaves too little of the 16 KiB boot memory for another configuration.
    spec.files["pad"] = Bytes(13200, 0x5A);
    open(plug(spec));
    // On failure the message prints the free memory and the estimated size of one more
    // configuration, which is the comparison behind the answer.
    ASSERT_TRUE(device->needsFirmwareCompression(2))
        << value<PROPID_DEVICE_NV_MEM_FREE_I>() << " free, " << device->getUsbCamera()->estimateConfigurationSize(2);
    Progress progress;
    // The store into slot 2 compresses the firmware first, and its progress runs from exactly 0 to
    // exactly 100.
    device->storeConfiguration(2, &Progress::report, &progress).checkPending();
    EXPECT_TRUE(value<PROPID_DEVICE_FIRMWARE_COMPRESSED_B>());
    // After compression there is room left for yet another slot.
    EXPECT_FALSE(device->needsFirmwareCompression(3));
    ASSERT_GE(progress.percents.size(), 2u);
    EXPECT_EQ(progress.percents.front(), 0.0f);
    EXPECT_EQ(progress.percents.back(), 100.0f);
    // Nothing set a description, so slot 2 gets its generic name.
    EXPECT_EQ(slotDescription(*device, 2), "<2> user config #2");
    // The slot is stored: it opens with what was stored.
    reopen(2);
    EXPECT_EQ(device->getActiveSlot(), 2);
    EXPECT_TRUE(value<PROPID_DEVICE_FIRMWARE_COMPRESSED_B>());
}

// After an unplug, a fixed number of tries: the images queued before it may still come, then
// exactly one I/O error, and from then on every try finds the grabber not running.
void expectOneErrorThenNotRunning(KgrbBase& grabber, int32_t port)
{
    uint32_t images = 0, ioErrors = 0, notRunning = 0;
    std::vector<std::string> texts;
    // Twenty tries in all: for example 3 queued images, 1 error and 16 "not running" pass, while
    // 10 images would leave only 9 "not running" and fail the check below.
    for (uint32_t n = 0; n < 20; ++n) {
        try {
            KgrbImage image = grabber.lockNextImage(port);
            grabber.unlockNextImage(image);
            ++images;
            EXPECT_EQ(ioErrors + notRunning, 0u) << "an image after the error";
        } catch (const KxIoError& e) {
            const std::string text = e.what();
            // The two kinds of KxIoError are told apart only by their message text.
            if (text.find("grabber not running") != std::string::npos) {
                ++notRunning;
            } else {
                ++ioErrors;
                texts.push_back(text);
                EXPECT_EQ(notRunning, 0u) << "an error after \"not running\": " << text;
            }
        }
    }
    EXPECT_EQ(ioErrors, 1u) << ::testing::PrintToString(texts);
    EXPECT_EQ(images + ioErrors + notRunning, 20u);
    // At least half of the tries must find the grabber stopped, so it has to stop soon after the
    // error.
    EXPECT_GE(notRunning, 10u);
    EXPECT_FALSE(grabber.isGrabbing());
}

TEST_F(Fx2Device, FramesComeThroughTheRoadAndAnUnplugIsOneIoError)
{
    KgrbBase& grabber = *device->getGrabber();
    grabber.start();
    uint32_t errors = 0, gaps = 0, bad = 0, last = 0;
    for (uint32_t n = 0; n < 500; ++n) {
        try {
            KgrbImage image = grabber.lockNextImage(0);
            const KgrbImageInfo& info = image.getImageInfo();
            // The first frame is skipped because last starts at 0 and has no previous counter to
            // follow.
            if (n != 0 && info.frameCounter != last + 1)
                ++gaps;
            last = info.frameCounter;
            EXPECT_EQ(image.getFormat().getWidth(), 752u);
            EXPECT_EQ(image.getFormat().getHeight(), 480u);
            // The pattern is keyed to the loop index, which matches the frame only while the first
            // frame carries pattern 0 and none is skipped.
            if (!grbtest::matchesFx2Pattern(image, n))
                ++bad;
            grabber.unlockNextImage(image);
        } catch (const KxIoError&) {
            ++errors;
        }
    }
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(gaps, 0u);
    EXPECT_EQ(bad, 0u);

    // The unplug comes after all frames are taken and released, so only frames queued since then
    // can still arrive.
    bus->unplug(camera);
    expectOneErrorThenNotRunning(grabber, 0);
}

// ---- the FPGA family

class FpgaDevice : public UsbDeviceFixture
{
protected:
    void SetUp() override
    {
        UsbDeviceFixture::SetUp();
        // Every test of this fixture opens the FPGA preset with no design set.
        open(plugFpga(0xFC12));
    }
};

TEST_F(FpgaDevice, IsCompletedByARealDesignEveryTimeOne)
{
    // Converters, but no configuration properties before a design runs.
    EXPECT_EQ(device->getConverterCount(), size_t(device->getSensorPortCount()));
    EXPECT_GE(device->getConverterCount(), 1u);
    EXPECT_FALSE(device->getPropertyReference(uint32_t(PROPID_GRAB_CONFIG_E)).isValid());
    EXPECT_FALSE(device->getPropertyReference(uint32_t(PROPID_GRAB_CONFIG_DESCRIPTION_S)).isValid());
    ASSERT_TRUE(device->getPropertyReference(uint32_t(PROPID_CAM_FPGA_DESIGN_E)).isValid());
    EXPECT_EQ(device->getDeviceName(), device->getUsbCamera()->getMemoryPath());

    device->setFpgaDesign(0x21400000);
    // This value leaves the device uncompleted and publishes no configuration properties.
    EXPECT_EQ(device->getCompletionCount(), 0u);
    EXPECT_FALSE(device->getPropertyReference(uint32_t(PROPID_GRAB_CONFIG_E)).isValid());

    device->setFpgaDesign(0x21400001);
    // This value completes the device once, with slot 1 active and the slot properties published.
    EXPECT_EQ(device->getCompletionCount(), 1u);
    EXPECT_EQ(value<PROPID_GRAB_CONFIG_E>(), 0x30060001ul);
    EXPECT_EQ(value<PROPID_GRAB_CONFIG_DESCRIPTION_S>(), "user defaults");
    EXPECT_EQ(slotDescription(*device, 0), "<0> factory defaults");
    EXPECT_TRUE(device->getPropertyReference(uint32_t(PROPID_CAM_EXPOSURE_TIME_F)).isValid());
    EXPECT_FALSE(device->isConfigurationModified());

    // A later real value completes the device again.
    device->setFpgaDesign(0x21400000);
    // Going to the first value and back completes the device a second time; the count counts
    // completions, not distinct values.
    device->setFpgaDesign(0x21400001);
    EXPECT_EQ(device->getCompletionCount(), 2u);
    EXPECT_EQ(value<PROPID_GRAB_CONFIG_E>(), 0x30060001ul);
}

// The four-port board with two sensors connected.
sim::CameraSpec twoPortFpgaCamera()
{
    sim::CameraSpec spec = sim::CameraSpec::fpgaPreset(0xFC00);
    const std::string ini = "[BOARD]\nname=ZelXEP2\nnum_sensors=2\n"
                            "[SENSOR0]\ntype=MT9V024\nmonochrome=1\nsensor_port=1\n"
                            "[SENSOR1]\ntype=MT9V024\nmonochrome=1\nsensor_port=2\n";
    // The board file declares two monochrome sensors on sensor ports 1 and 2, which the device is
    // expected to expose as two ports.
    spec.files["client1.ini"] = Bytes(ini.begin(), ini.end());
    return spec;
}

TEST_F(UsbDeviceFixture, ExportForOnePortOfTwoCopiesThatPortsRecordsToTheRoot)
{
    open(plugFpga(twoPortFpgaCamera()));
    device->setFpgaDesign(0x21400001);
    ASSERT_EQ(device->getSensorPortCount(), 2);
    // port 1's converter differs from port 0's
    static_cast<KuPropertyInterface*>(device->getConverter(1))->setValue<PROPID_CONVERTER_FLIP_H_B>(true);

    const std::map<std::string, Bytes> files = contentsOf(device->getConfiguration(false, 1));
    for (const char* name : {"key", "_v", "cam0/cv", "cam1/cv", "cv"})
        ASSERT_EQ(files.count(name), 1u) << name;
    // Exporting for port 1 puts a copy of that port's converter record at the root beside the
    // per-port ones.
    EXPECT_EQ(files.at("cv"), files.at("cam1/cv"));
    EXPECT_NE(files.at("cv"), files.at("cam0/cv"));

    // Without a port, or without a key, the root holds no converter record, resp. no key.
    const std::set<std::string> plain = filesOf(device->getConfiguration(true, -1));
    // With port -1 and true the root has neither converter record nor key, while per-port records
    // stay.
    EXPECT_EQ(plain.count("cv"), 0u);
    EXPECT_EQ(plain.count("key"), 0u);
    EXPECT_EQ(plain.count("cam1/cv"), 1u);
}

TEST_F(FpgaDevice, FramesComeThroughTheRoadAndAnUnplugIsOneIoError)
{
    device->setFpgaDesign(0x21400001);
    KgrbBase& grabber = *device->getGrabber();
    const uint32_t ports = uint32_t(device->getSensorPortCount());
    grabber.start();
    // Counters are indexed by the port an image reports, since lockNextImage(-1) takes the next
    // image from any port.
    std::vector<uint32_t> received(ports, 0), gaps(ports, 0), bad(ports, 0), last(ports, 0);
    uint32_t errors = 0;
    // With no errors the tries equal the frames, so each port getting exactly 500 means the ports
    // took equal shares.
    for (uint32_t n = 0; n < 500 * ports; ++n) {
        try {
            KgrbImage image = grabber.lockNextImage(-1);
            const KgrbImageInfo& info = image.getImageInfo();
            const uint32_t port = info.sensorPortIndex;
            // A fatal assertion ends the test before an out-of-range port could index the vectors.
            ASSERT_LT(port, ports);
            if (received[port] != 0 && info.frameCounter != last[port] + 1)
                ++gaps[port];
            // The pattern is keyed to the frame counter, not the loop index, because frames of
            // several ports interleave.
            last[port] = info.frameCounter;
            // byte k of the port's frame n: uint8(k + n + 16 x port index)
            if (!grbtest::matchesFx2Pattern(image, info.frameCounter + 16 * port))
                ++bad[port];
            ++received[port];
            grabber.unlockNextImage(image);
        } catch (const KxIoError&) {
            ++errors;
        }
    }
    EXPECT_EQ(errors, 0u);
    for (uint32_t p = 0; p < ports; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(received[p], 500u);
        EXPECT_EQ(gaps[p], 0u);
        EXPECT_EQ(bad[p], 0u);
    }

    bus->unplug(fpgaCamera);
    // The FPGA camera's unplug must end all ports the same way: one error, then "not running".
    expectOneErrorThenNotRunning(grabber, -1);
}

} // namespace
