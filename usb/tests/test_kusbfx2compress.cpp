#include "usb/tests/fx2harness.h"
#include "foundation/log/tests/levellogcapture.h"
#include "foundation/records/tests/lz77rletestdecoder.h"
#include "foundation/transfers/kxioerror.h"

#include "hardware/kxhwdeviceerror.h"
#include "sim/memfsimages.h"
#include "usb/kusbfx2firmware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace usbtest;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFirmwareLength = 4096;

struct Progress
{
    std::vector<float> percents;
    // EEPROM byte 0 at each report while writing
    std::vector<uint8_t> byte0;
    sim::Fx2Device* device = nullptr;

    static void report(void* user, float percent)
    {
        auto* self = static_cast<Progress*>(user);
        self->percents.push_back(percent);
        if (percent >= 30.0f && percent < 100.0f)
            self->byte0.push_back(self->device->getEepromImage()[0]);
    }
};

KuMemChunk chunk(const Bytes& bytes, uint32_t address)
{
    return KuMemChunk(KuDataBuffer<unsigned char>(uint32_t(bytes.size()), bytes.data()), address);
}

class CompressNVMemFirmwareTest : public Fx2Test
{
protected:
    // A new device (the one before, which has the same serial number, is pulled).
    void open(const Bytes& firmware)
    {
        m_dev.reset();
        if (m_fx2)
            unplug(m_fx2);
        m_fx2 = plugFx2(sim::Fx2Device::makeConfig(0x0B12, 0x1000));
        m_fx2->seedBootEeprom(firmware);
        m_dev = std::make_unique<KusbFX2>(nullptr, keyOf(m_fx2));
        m_dev->mountBootEeprom(0);
    }
    void reopen()
    {
        m_dev.reset();
        m_dev = std::make_unique<KusbFX2>(nullptr, keyOf(m_fx2));
        m_dev->mountBootEeprom(0);
    }
    template <uint32_t ID>
    auto value()
    {
        return m_dev->getPropertyReference(ID).template get<typename KuPropIdTraits<ID>::tValue>();
    }
    void TearDown() override
    {
        m_dev.reset();
        Fx2Test::TearDown();
    }

    const Bytes m_firmware = sim::Fx2Device::madeUpFirmware(kFirmwareLength, 1);
    std::unique_ptr<KusbFX2> m_dev;
};

} // namespace

TEST_F(CompressNVMemFirmwareTest, RewritesTheFirmwareCompressedWithProgress)
{
    open(m_firmware);
    const int freeBefore = value<PROPID_DEVICE_NV_MEM_FREE_I>();
    const uint32_t fwBefore = m_dev->getMemFileSystem()->getFile("FW")->getSize();
    EXPECT_FALSE(value<PROPID_DEVICE_FIRMWARE_COMPRESSED_B>());

    Progress progress;
    progress.device = m_fx2.get();
    ASSERT_TRUE(m_dev->compressNVMemFirmware(&Progress::report, &progress));

    // 0 to 29 % reading, 30 to 99 % writing and verifying, then 100 %
    const std::vector<float>& p = progress.percents;
    ASSERT_GE(p.size(), 3u);
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
    const auto firstWrite = std::find_if(p.begin(), p.end(), [](float x) { return x > 29.5f; });
    ASSERT_NE(firstWrite, p.begin());
    EXPECT_GT(p.front(), 0.0f);
    EXPECT_FLOAT_EQ(*(firstWrite - 1), 29.0f);
    EXPECT_GT(std::distance(p.begin(), firstWrite), 30) << "128-byte pieces of about 4 KB";
    EXPECT_GT(*firstWrite, 30.0f);
    EXPECT_FLOAT_EQ(p[p.size() - 2], 99.0f);
    EXPECT_FLOAT_EQ(p.back(), 100.0f);

    ASSERT_FALSE(progress.byte0.empty());
    for (uint8_t b : progress.byte0)
        EXPECT_EQ(b, 0x00) << "not bootable while it is written";
    const Bytes image = m_fx2->getEepromImage();
    EXPECT_EQ(image[0], 0xC2);

    EXPECT_TRUE(value<PROPID_DEVICE_FIRMWARE_COMPRESSED_B>());
    EXPECT_GT(value<PROPID_DEVICE_NV_MEM_FREE_I>(), freeBefore);
    EXPECT_LT(m_dev->getMemFileSystem()->getFile("FW")->getSize(), fwBefore);

    // The loader builds stub, compressed firmware and decompressor, and the compressed firmware
    // expands in place into the original one.
    KuMemChunkList original;
    original.append(chunk(m_firmware, 0));
    const KuMemChunkList layout = KusbFX2::compressFirmware(original, false);
    ASSERT_EQ(layout.size(), 3u);
    std::map<uint32_t, uint8_t> ram;
    for (const KuMemChunk& c : layout)
        for (uint32_t i = 0; i < c.getLength(); ++i)
            ram[c.getAddress() + i] = c[i];
    EXPECT_EQ(sim::MemFsImages::loadRam(image), ram);
    const KuMemChunk& data = *std::next(layout.begin());
    const Bytes compressed(data.getConstPtr(), data.getConstPtr() + data.getLength());
    EXPECT_TRUE(lz77rletest::decodeInPlace(compressed, data.getAddress()).out == m_firmware);

    // a new session finds it compressed, and the file system intact
    reopen();
    EXPECT_TRUE(value<PROPID_DEVICE_FIRMWARE_COMPRESSED_B>());
    EXPECT_TRUE(value<PROPID_DEVICE_NV_MEM_FILESYS_FORMAT_B>());
}

TEST_F(CompressNVMemFirmwareTest, WithoutACallbackTheResultIsTheSame)
{
    open(m_firmware);
    Progress progress;
    progress.device = m_fx2.get();
    ASSERT_TRUE(m_dev->compressNVMemFirmware(&Progress::report, &progress));
    const Bytes withProgress = m_fx2->getEepromImage();

    open(m_firmware);
    ASSERT_TRUE(m_dev->compressNVMemFirmware(nullptr, nullptr));
    EXPECT_EQ(m_fx2->getEepromImage(), withProgress);
    EXPECT_TRUE(value<PROPID_DEVICE_FIRMWARE_COMPRESSED_B>());
}

TEST_F(CompressNVMemFirmwareTest, ACompressedFirmwareIsLeftAlone)
{
    open(m_firmware);
    ASSERT_TRUE(m_dev->compressNVMemFirmware(nullptr, nullptr));
    reopen();
    const Bytes before = m_fx2->getEepromImage();
    LevelLogCapture log;
    EXPECT_FALSE(m_dev->compressNVMemFirmware(nullptr, nullptr));
    EXPECT_EQ(log.levelOf("KusbFX2::compressNVMemFirmware firmware is already compressed"), KULOG_WARNING);
    EXPECT_EQ(m_fx2->getEepromImage(), before);
}

TEST_F(CompressNVMemFirmwareTest, RefusalsLeaveTheEepromUntouched)
{
    std::mt19937 random(4);
    Bytes noise(kFirmwareLength);
    for (uint8_t& b : noise)
        b = uint8_t(random());
    const struct
    {
        const char* name;
        Bytes firmware;
        int damagedByte0; // -1: none
        const char* line;
    } cases[] = {
        {"incompressible", noise, -1, "KusbFX2::compressNVMemFirmware firmware can not be shrinked"},
        {"no boot image", m_firmware, 0x00, "KusbFX2::compressNVMemFirmware disassembleEepromImage failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_dev.reset();
        if (m_fx2)
            unplug(m_fx2);
        m_fx2 = plugFx2(sim::Fx2Device::makeConfig(0x0B12, 0x1000));
        m_fx2->seedBootEeprom(c.firmware);
        if (c.damagedByte0 >= 0) {
            Bytes image = m_fx2->getEepromImage();
            image[0] = uint8_t(c.damagedByte0);
            m_fx2->getBootEeprom().setImage(image);
        }
        m_dev = std::make_unique<KusbFX2>(nullptr, keyOf(m_fx2));
        m_dev->mountBootEeprom(0);
        const Bytes before = m_fx2->getEepromImage();
        m_fx2->getBootEeprom().resetCounters();
        LevelLogCapture log;
        EXPECT_FALSE(m_dev->compressNVMemFirmware(nullptr, nullptr));
        EXPECT_EQ(log.levelOf(c.line), KULOG_WARNING);
        EXPECT_EQ(m_fx2->getBootEeprom().getWriteCount(), 0u);
        EXPECT_EQ(m_fx2->getEepromImage(), before);
    }
}

TEST_F(CompressNVMemFirmwareTest, AFailedVerifyIsRetriedThenRolledBackSoThatTheCameraStillBoots)
{
    for (bool withProgress : {true, false}) {
        SCOPED_TRACE(withProgress);
        // a piece whose write fails once is written again
        open(m_firmware);
        m_fx2->corruptEepromWrite(200, 1);
        Progress retried;
        retried.device = m_fx2.get();
        EXPECT_TRUE(m_dev->compressNVMemFirmware(withProgress ? &Progress::report : nullptr, &retried));
        EXPECT_EQ(m_fx2->getEepromImage()[0], 0xC2);

        // a piece that cannot be verified: the original image goes back, byte 0 last
        open(m_firmware);
        const Bytes before = m_fx2->getEepromImage();
        m_fx2->corruptEepromWrite(200, 2);
        Progress progress;
        progress.device = m_fx2.get();
        try {
            m_dev->compressNVMemFirmware(withProgress ? &Progress::report : nullptr, &progress);
            FAIL() << "verified";
        } catch (const KxHwDeviceError& e) {
            EXPECT_NE(std::string(e.what()).find("KusbFX2::compressNVMemFirmware verify failed"), std::string::npos)
                << e.what();
        }
        EXPECT_EQ(m_fx2->getEepromImage(), before) << "the camera boots as before";
        if (withProgress) {
            ASSERT_FALSE(progress.percents.empty());
            EXPECT_LT(progress.percents.back(), 100.0f);
        }
        EXPECT_FALSE(value<PROPID_DEVICE_FIRMWARE_COMPRESSED_B>());
        // a later rewrite after the program restarts succeeds (at once: the next test)
        reopen();
        EXPECT_FALSE(value<PROPID_DEVICE_FIRMWARE_COMPRESSED_B>());
        EXPECT_TRUE(m_dev->compressNVMemFirmware(nullptr, nullptr));
        EXPECT_EQ(m_fx2->getEepromImage()[0], 0xC2);
        EXPECT_TRUE(value<PROPID_DEVICE_FIRMWARE_COMPRESSED_B>());
    }
}

// A verify failure or a refused write at any piece of the rewrite, once (the piece is written
// again) or twice (the original image goes back): the camera boots from the new image or the old
// one, and a later rewrite succeeds.
TEST_F(CompressNVMemFirmwareTest, AFailureAtAnyPieceLeavesABootableCamera)
{
    open(m_firmware);
    const Bytes before = m_fx2->getEepromImage();
    ASSERT_TRUE(m_dev->compressNVMemFirmware(nullptr, nullptr));
    const Bytes after = m_fx2->getEepromImage();
    const auto oldRam = sim::MemFsImages::loadRam(before);
    const auto newRam = sim::MemFsImages::loadRam(after);
    ASSERT_NE(oldRam, newRam);

    // Byte 0: its first write (0x00 while the image is written) and the boot marker written after
    // it; and one byte the rewrite changes in each 128-byte block it writes.
    struct tTarget
    {
        uint32_t address;
        uint32_t passing; // covering writes that go through before the fault
    };
    std::vector<tTarget> targets{{0, 0}, {0, 1}};
    for (uint32_t block = 0; block < before.size(); block += 128)
        for (uint32_t a = block; a < block + 128 && a < before.size(); ++a)
            if (before[a] != after[a]) {
                targets.push_back({a, 0});
                break;
            }
    ASSERT_GT(targets.size(), 6u);

    enum eFault { CORRUPTED, REFUSED };
    for (size_t i = 0; i < targets.size(); ++i)
        for (const eFault fault : {CORRUPTED, REFUSED})
            for (const uint32_t times : {1u, 2u}) {
                // every second target with progress: both ways see every fault
                const auto [address, passing] = targets[i];
                const bool withProgress = i % 2 == 1;
                SCOPED_TRACE("byte " + std::to_string(address) + " after " + std::to_string(passing) +
                             (fault == CORRUPTED ? " writes corrupted " : " writes refused ") + std::to_string(times) +
                             (withProgress ? " times, with progress" : " times"));
                open(m_firmware);
                if (fault == CORRUPTED)
                    m_fx2->corruptEepromWrite(address, times, passing);
                else
                    m_fx2->refuseEepromWrite(address, times, passing);
                Progress progress;
                progress.device = m_fx2.get();
                bool rewritten = false;
                try {
                    rewritten = m_dev->compressNVMemFirmware(withProgress ? &Progress::report : nullptr, &progress);
                } catch (const KxHwDeviceError& e) {
                    EXPECT_NE(std::string(e.what()).find("KusbFX2::compressNVMemFirmware verify failed"),
                              std::string::npos)
                        << e.what();
                }
                const Bytes image = m_fx2->getEepromImage();
                ASSERT_EQ(image[0], 0xC2) << "boots from its memory";
                const auto ram = sim::MemFsImages::loadRam(image);
                EXPECT_TRUE(ram == oldRam || ram == newRam);
                if (times == 1) {
                    EXPECT_TRUE(rewritten);
                    EXPECT_EQ(image, after);
                    continue;
                }
                EXPECT_FALSE(rewritten);
                EXPECT_EQ(image, before);
                EXPECT_FALSE(value<PROPID_DEVICE_FIRMWARE_COMPRESSED_B>());
                EXPECT_TRUE(m_dev->compressNVMemFirmware(nullptr, nullptr));
                EXPECT_EQ(m_fx2->getEepromImage(), after);
                EXPECT_TRUE(value<PROPID_DEVICE_FIRMWARE_COMPRESSED_B>());
            }
}

// A power cut after any write of the rewrite, with the page of byte 0 refused once (it is written
// again) or twice (the original image goes back), with and without progress: the camera boots the
// old image or the new one, or byte 0 is 0x00 and the bare controller comes up. Never the boot
// marker over a mix of the two.
TEST_F(CompressNVMemFirmwareTest, ACutAfterAnyWriteLeavesTheOldImageTheNewOneOrTheBareController)
{
    open(m_firmware);
    const auto oldRam = sim::MemFsImages::loadRam(m_fx2->getEepromImage());
    ASSERT_TRUE(m_dev->compressNVMemFirmware(nullptr, nullptr));
    const auto newRam = sim::MemFsImages::loadRam(m_fx2->getEepromImage());
    ASSERT_NE(oldRam, newRam);

    for (const bool withProgress : {false, true})
        for (const uint32_t refusals : {1u, 2u}) {
            Progress progress;
            const auto rewrite = [&](std::optional<uint32_t> cut) {
                open(m_firmware);
                m_fx2->refuseEepromWrite(0, refusals);
                m_fx2->getBootEeprom().resetCounters();
                if (cut)
                    m_fx2->getBootEeprom().cutWritesAfter(*cut);
                progress = Progress();
                progress.device = m_fx2.get();
                try {
                    m_dev->compressNVMemFirmware(withProgress ? &Progress::report : nullptr, &progress);
                } catch (const KxIoError&) {
                }
                m_fx2->getBootEeprom().takeWritesAgain();
            };
            rewrite(std::nullopt);
            const uint32_t writes = m_fx2->getBootEeprom().getWriteCount();
            ASSERT_GT(writes, 20u);
            for (uint32_t k = 0; k <= writes; ++k) {
                SCOPED_TRACE("byte 0 refused " + std::to_string(refusals) + " times, cut after write " +
                             std::to_string(k) + (withProgress ? ", with progress" : ""));
                rewrite(k);
                const Bytes image = m_fx2->getEepromImage();
                if (image[0] == 0x00)
                    continue; // the bare controller: it ignores the memory
                ASSERT_EQ(image[0], 0xC2);
                const auto ram = sim::MemFsImages::loadRam(image);
                EXPECT_TRUE(ram == oldRam || ram == newRam) << "the boot marker over a mixed image";
            }
        }
}

// The boot marker written, and its read-back refused twice (the rewrite gives up and writes the
// original image back) while the marker stands on the memory: the rollback takes the marker away
// before it writes any original piece, so that a cut after any of its writes leaves the old image,
// the new one or the bare controller, never the marker over a mix. The read-backs of byte 0 are
// refused at every place in turn; at one of them the marker stands when the rollback begins.
TEST_F(CompressNVMemFirmwareTest, ARollbackFromAWrittenMarkerCutAfterAnyWriteLeavesNoMix)
{
    open(m_firmware);
    const auto oldRam = sim::MemFsImages::loadRam(m_fx2->getEepromImage());
    ASSERT_TRUE(m_dev->compressNVMemFirmware(nullptr, nullptr));
    const auto newRam = sim::MemFsImages::loadRam(m_fx2->getEepromImage());
    ASSERT_NE(oldRam, newRam);

    bool markerTakenAway = false;
    for (uint32_t passing = 0; passing < 6; ++passing) {
        // byte 0 after each write the part took
        std::vector<uint8_t> byte0;
        const auto rewrite = [&](std::optional<uint32_t> cut) {
            open(m_firmware);
            m_fx2->refuseEepromRead(0, 2, passing);
            m_fx2->getBootEeprom().resetCounters();
            byte0.clear();
            m_fx2->getBootEeprom().setWriteHandler([&byte0](const std::vector<uint8_t>& image) {
                byte0.push_back(image[0]);
                return std::string();
            });
            if (cut)
                m_fx2->getBootEeprom().cutWritesAfter(*cut);
            try {
                m_dev->compressNVMemFirmware(nullptr, nullptr);
            } catch (const std::exception&) {
            }
            m_fx2->getBootEeprom().takeWritesAgain();
            m_fx2->getBootEeprom().setWriteHandler(nullptr);
        };
        rewrite(std::nullopt);
        const uint32_t writes = m_fx2->getBootEeprom().getWriteCount();
        const auto marker = std::find(byte0.begin(), byte0.end(), uint8_t(0xC2));
        if (marker != byte0.end() && std::find(marker, byte0.end(), uint8_t(0x00)) != byte0.end())
            markerTakenAway = true;
        for (uint32_t k = 0; k <= writes; ++k) {
            SCOPED_TRACE("byte 0 read back after " + std::to_string(passing) + " reads, cut after write " +
                         std::to_string(k));
            rewrite(k);
            const Bytes image = m_fx2->getEepromImage();
            if (image[0] != 0xC2)
                continue; // the bare controller: it ignores the memory
            const auto ram = sim::MemFsImages::loadRam(image);
            EXPECT_TRUE(ram == oldRam || ram == newRam) << "the boot marker over a mixed image";
        }
    }
    EXPECT_TRUE(markerTakenAway) << "no read-back left the marker on the memory when the rollback began";
}

// The camera unplugged in the middle of the rewrite: the caller learns of the I/O error, not of a
// failed verify.
TEST_F(CompressNVMemFirmwareTest, AnUnplugDuringTheRewriteIsReportedAsTheIoErrorItIs)
{
    open(m_firmware);
    struct Unplugger
    {
        std::function<void()> unplug;
        bool done = false;
        static void report(void* user, float percent)
        {
            auto* self = static_cast<Unplugger*>(user);
            if (percent > 50.0f && !self->done) {
                self->done = true;
                self->unplug();
            }
        }
    } unplugger{[this] { unplug(m_fx2); }};
    try {
        m_dev->compressNVMemFirmware(&Unplugger::report, &unplugger);
        FAIL() << "reported as rewritten";
    } catch (const KxIoError& e) {
        EXPECT_EQ(std::string(e.what()).find("verify failed"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(unplugger.done);
}
