/*
 * Converts the version record's date between its nine-field array, the C library's broken-down
 * time and 32-bit seconds, and gives both records their plain-byte forms. The byte record
 * template's writing and bounded reading are defined here and instantiated for the description and
 * version records. Serialize writes one value's bytes as a single block, and readBytes gathers a
 * file in chunks of at most kMaxBytes.
 */
#include "grabber/kgrbdevicerecords.h"

#include "foundation/memory/kudatabuffer.h"
#include "foundation/files/kufile.h"

#include <cstdio>
#include <ctime>
#include <limits>

namespace KgrbConfigs {

namespace {

// The array's order is the field order toTm and fromTm both use, so a round trip gives back the
// same nine values.
std::tm toTm(const std::array<int32_t, 9>& d)
{
    std::tm t{};
    t.tm_sec = d[0];
    t.tm_min = d[1];
    t.tm_hour = d[2];
    t.tm_mday = d[3];
    t.tm_mon = d[4];
    t.tm_year = d[5];
    t.tm_wday = d[6];
    t.tm_yday = d[7];
    t.tm_isdst = d[8];
    return t;
}

std::array<int32_t, 9> fromTm(const std::tm& t)
{
    return {t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon, t.tm_year, t.tm_wday, t.tm_yday, t.tm_isdst};
}

} // namespace

void ConfigVersionInfo::setNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // Setting the time base to local makes a later toSeconds convert with mktime.
    localtime_r(&now, &local);
    timeBase = BASE_LOCAL;
    date = fromTm(local);
}

uint32_t ConfigVersionInfo::toSeconds() const
{
    std::tm t = toTm(date);
    std::time_t seconds;
    // mktime reads the stored daylight-saving flag and returns -1 on failure, which the range
    // check below turns into 0; timegm ignores that flag.
    if (timeBase == BASE_LOCAL)
        seconds = std::mktime(&t);
    else if (timeBase == BASE_UTC)
        seconds = timegm(&t);
    else
        return 0;
    // time_t is 64 bits here; the record holds 32 unsigned bits.
    if (seconds < 0 || seconds > std::time_t(std::numeric_limits<uint32_t>::max()))
        return 0;
    return static_cast<uint32_t>(seconds);
}

void ConfigVersionInfo::fromSeconds(uint32_t seconds)
{
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm t{};
    bool converted = false;
    if (timeBase == BASE_LOCAL)
        converted = localtime_r(&time, &t) != nullptr;
    else if (timeBase == BASE_UTC)
        converted = gmtime_r(&time, &t) != nullptr;
    // A failed conversion or an invalid time base zeroes all nine fields, which dateText then
    // shows as "1900-01-00 00:00:00".
    date = converted ? fromTm(t) : std::array<int32_t, 9>{};
}

std::string ConfigVersionInfo::dateText() const
{
    char text[64];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", int(date[5]) + 1900, int(date[4]) + 1,
                  int(date[3]), int(date[2]), int(date[1]), int(date[0]));
    return text;
}

std::vector<uint8_t> ConfigVersionInfo::toBytes() const
{
    // Whatever format the value was read from, this program writes its own.
    const uint32_t seconds = toSeconds();
    // Little-endian: 0x12345678 seconds gives the bytes 78 56 34 12, then 7.
    return {uint8_t(seconds), uint8_t(seconds >> 8), uint8_t(seconds >> 16), uint8_t(seconds >> 24), kCurrentVersion};
}

void ConfigVersionInfo::fromBytes(const std::vector<uint8_t>& bytes)
{
    if (bytes.size() >= 4)
        fromSeconds(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24);
    if (bytes.size() >= 5)
        version = bytes[4];
}

std::vector<uint8_t> descriptionToBytes(ConfigDescription& record)
{
    const std::string text = record.description.getValue();
    // An empty result makes serialize write nothing for this value.
    if (text.empty() || text == record.description.getDefault())
        return {};
    return std::vector<uint8_t>(text.begin(), text.end());
}

void descriptionFromBytes(const std::vector<uint8_t>& bytes, ConfigDescription& record)
{
    if (bytes.empty())
        return;
    const std::string text(bytes.begin(), bytes.end());
    if (record.description.checkValue(text))
        (void)record.description.setValue(text);
}

} // namespace KgrbConfigs

template <class T, std::vector<uint8_t> (*ToBytes)(T&), void (*FromBytes)(const std::vector<uint8_t>&, T&)>
void KgrbByteRecord<T, ToBytes, FromBytes>::serialize(uint32_t which, KuFile& file)
{
    // Only indexes 0 to 2 exist in m_values.
    if (which >= 3)
        return;
    const std::vector<uint8_t> bytes = ToBytes(m_values[which]);
    if (bytes.empty())
        return;
    // All of the value's bytes go into the file in one write.
    file.write(KuDataBuffer<unsigned char>(uint32_t(bytes.size()), bytes.data()));
}

template <class T, std::vector<uint8_t> (*ToBytes)(T&), void (*FromBytes)(const std::vector<uint8_t>&, T&)>
std::vector<uint8_t> KgrbByteRecord<T, ToBytes, FromBytes>::readBytes(KuFile& file)
{
    std::vector<uint8_t> bytes;
    if (!file.isOpen())
        return bytes;
    // Each read asks only for what remains of the limit, so no more than kMaxBytes are gathered. A
    // zero-length chunk ends the loop, and a closed file gives empty bytes, which neither
    // FromBytes applies.
    while (bytes.size() < kMaxBytes) {
        const KuDataBuffer<unsigned char> chunk = file.read(uint32_t(kMaxBytes - bytes.size()));
        if (chunk.getLength() == 0)
            break;
        bytes.insert(bytes.end(), chunk.getConstPtr(), chunk.getConstPtr() + chunk.getLength());
    }
    return bytes;
}

// These definitions answer the header's extern template declarations for the two record types.
template class KgrbByteRecord<KgrbConfigs::ConfigDescription, &KgrbConfigs::descriptionToBytes,
                              &KgrbConfigs::descriptionFromBytes>;
template class KgrbByteRecord<KgrbConfigs::ConfigVersionInfo, &KgrbConfigs::versionToBytes,
                              &KgrbConfigs::versionFromBytes>;
