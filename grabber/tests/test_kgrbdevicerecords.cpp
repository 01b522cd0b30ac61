// The grabber device's own configuration records "_d" and "_v": their byte forms, and a round trip
// through a serializer and a memory file-system image as exported configurations carry them.
#include "grabber/kgrbdevicerecords.h"

#include "foundation/records/kuserializer.h"
#include "hardware/khwmemfilesystem.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using KgrbConfigs::ConfigVersionInfo;

// Runs the test body with TZ set, restoring it afterwards.
class TimeZone
{
public:
    explicit TimeZone(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            m_old = old, m_had = true;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TimeZone()
    {
        if (m_had)
            ::setenv("TZ", m_old.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::string m_old;
    bool m_had = false;
};

TEST(VersionRecord, BytesAreSecondsLittleEndianAndTheProgramsFormat)
{
    const TimeZone zone("UTC0");
    struct Case
    {
        uint32_t timeBase;
        uint32_t seconds;
        std::vector<uint8_t> bytes; // what the date of those seconds writes
    } cases[] = {
        {ConfigVersionInfo::BASE_UTC, 0x5F5E1000u, {0x00, 0x10, 0x5E, 0x5F, 7}},
        // past 2038: the u32 holds dates a signed 32-bit count cannot
        {ConfigVersionInfo::BASE_UTC, 0xF0000000u, {0x00, 0x00, 0x00, 0xF0, 7}},
        {ConfigVersionInfo::BASE_LOCAL, 1u, {0x01, 0x00, 0x00, 0x00, 7}},
        // another time base: the date is invalid and writes 0
        {5, 0x12345678u, {0x00, 0x00, 0x00, 0x00, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        ConfigVersionInfo info;
        info.timeBase = c.timeBase;
        info.fromSeconds(c.seconds);
        info.version = 3; // read from an older configuration: the program still writes its own
        EXPECT_EQ(info.toBytes(), c.bytes);
    }
}

TEST(VersionRecord, DatesBefore1970OrBeyond32BitsWriteZero)
{
    const TimeZone zone("UTC0");
    ConfigVersionInfo info;
    info.timeBase = ConfigVersionInfo::BASE_UTC;
    info.date = {0, 0, 0, 1, 0, 60, 0, 0, 0}; // 1960-01-01
    EXPECT_EQ(info.toSeconds(), 0u);
    info.date = {0, 0, 0, 1, 0, 300, 0, 0, 0}; // 2200-01-01
    EXPECT_EQ(info.toSeconds(), 0u);
    info.date = {5, 4, 3, 2, 1, 126, 0, 0, 0}; // 2026-02-02 03:04:05
    EXPECT_EQ(info.toSeconds(), 1770001445u);
    EXPECT_EQ(info.dateText(), "2026-02-02 03:04:05");
}

TEST(VersionRecord, ShortRecordsKeepTheStartValue)
{
    const TimeZone zone("UTC0");
    struct Case
    {
        std::vector<uint8_t> bytes;
        bool dated;
        uint8_t version;
    } cases[] = {
        {{}, false, 0},
        {{0x45, 0x23, 0x01}, false, 0},
        {{0x25, 0x14, 0x80, 0x69}, true, 0}, // 4 bytes: the date, version 0
        {{0x25, 0x14, 0x80, 0x69, 8}, true, 8},
        {{0x25, 0x14, 0x80, 0x69, 7, 0xFF, 0xFF}, true, 7}, // trailing bytes are not read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        ConfigVersionInfo info;
        info.fromBytes(c.bytes);
        EXPECT_EQ(info.version, c.version);
        EXPECT_EQ(info.dateText(), c.dated ? "2026-02-02 03:04:05" : "1900-01-00 00:00:00");
    }
}

TEST(VersionRecord, LocalDatesConvertInTheLocalZone)
{
    const TimeZone zone("CET-1");
    ConfigVersionInfo info;
    info.fromBytes({0x25, 0x14, 0x80, 0x69, 7});
    EXPECT_EQ(info.dateText(), "2026-02-02 04:04:05");
    EXPECT_EQ(info.toSeconds(), 1770001445u);
}

TEST(DescriptionRecord, TextIsWrittenOnlyWhenItSaysSomething)
{
    KgrbConfigs::ConfigDescription record = KgrbConfigs::ConfigDescription::prototype();
    EXPECT_TRUE(KgrbConfigs::descriptionToBytes(record).empty());
    record.description.setDefault("user config #3");
    (void)record.description.setValue("user config #3");
    EXPECT_TRUE(KgrbConfigs::descriptionToBytes(record).empty());
    (void)record.description.setValue("bench A");
    EXPECT_EQ(KgrbConfigs::descriptionToBytes(record), (std::vector<uint8_t>{'b', 'e', 'n', 'c', 'h', ' ', 'A'}));

    // Reading: all bytes are the text; nothing, or a text the property refuses, keeps the value.
    KgrbConfigs::descriptionFromBytes({}, record);
    EXPECT_EQ(record.description.getValue(), "bench A");
    KgrbConfigs::descriptionFromBytes(std::vector<uint8_t>(33, 'x'), record);
    EXPECT_EQ(record.description.getValue(), "bench A");
    KgrbConfigs::descriptionFromBytes({'l', 'a', 'b'}, record);
    EXPECT_EQ(record.description.getValue(), "lab");
}

TEST(DeviceRecords, RoundTripThroughAnExportedImage)
{
    KgrbDescriptionRecord description("_d", KgrbConfigs::ConfigDescription::prototype());
    KgrbVersionRecord version("_v", ConfigVersionInfo());
    (void)description.get(0).description.setValue("microscope");
    version.get(0).setNow();
    KuSerializer store;
    store.add(&description, std::string());
    store.add(&version, std::string());
    const KuMemChunk image = KhwMemFileSystem::serializeToBuffer(store, 0);

    KgrbDescriptionRecord description2("_d", KgrbConfigs::ConfigDescription::prototype());
    KgrbVersionRecord version2("_v", ConfigVersionInfo());
    KuSerializer reader;
    reader.add(&description2, std::string());
    reader.add(&version2, std::string());
    std::set<std::string> keys;
    KhwMemFileSystem::deserializeFromBuffer(reader, image, false, &keys);
    EXPECT_EQ(keys, (std::set<std::string>{"_d", "_v"}));
    EXPECT_EQ(description2.get(0).description.getValue(), "microscope");
    EXPECT_EQ(version2.get(0).version, 7);
    EXPECT_EQ(version2.get(0).dateText(), version.get(0).dateText());

    // The empty description writes no file at all.
    (void)description.get(0).description.setValue("");
    keys.clear();
    KhwMemFileSystem::deserializeFromBuffer(reader, KhwMemFileSystem::serializeToBuffer(store, 0), false,
                                            &keys);
    EXPECT_EQ(keys, (std::set<std::string>{"_v"}));
}

} // namespace
