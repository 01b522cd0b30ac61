#include "usb/tests/fx2harness.h"
#include "foundation/tests/levellogcapture.h"
#include "foundation/tests/lz77rletestdecoder.h"

#include "hardware/kxhwdeviceerror.h"
#include "sim/memfsimages.h"
#include "usb/kusbfx2firmware.h"

#include <gtest/gtest.h>

#include <map>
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

TEST_F(CompressNVMemFirmwareTest, AFailedVerifyThrowsAndLeavesTheFirmwareUnbootable)
{
    for (bool withProgress : {true, false}) {
        SCOPED_TRACE(withProgress);
        open(m_firmware);
        // a byte inside the new records
        m_fx2->corruptEepromWrite(200);
        Progress progress;
        progress.device = m_fx2.get();
        try {
            m_dev->compressNVMemFirmware(withProgress ? &Progress::report : nullptr, &progress);
            FAIL() << "verified";
        } catch (const KxHwDeviceError& e) {
            EXPECT_NE(std::string(e.what()).find("KusbFX2::compressNVMemFirmware verify failed"), std::string::npos)
                << e.what();
        }
        EXPECT_EQ(m_fx2->getEepromImage()[0], 0x00);
        if (withProgress) {
            ASSERT_FALSE(progress.percents.empty());
            EXPECT_LT(progress.percents.back(), 100.0f);
        }
        EXPECT_FALSE(value<PROPID_DEVICE_FIRMWARE_COMPRESSED_B>());
    }
}
