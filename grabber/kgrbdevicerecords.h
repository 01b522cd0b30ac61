#pragma once
// The two records a grabber device keeps in every stored configuration, both stored as plain bytes
// (no bit-record framing):
//   "_d"  the configuration's description: the text's bytes, no length, no terminator; nothing is
//         written when the text is empty or equal to its property's default (the file then goes)
//   "_v"  when it was stored and by which format: bytes 0..3 the date as seconds since 1970-01-01
//         (u32, little-endian), byte 4 the format number (this program writes 7)
// A shorter "_v" keeps the start value for what it lacks; a "_d" that its property refuses (longer
// than 32 characters) leaves the text alone.

#include "foundation/records/kuserializable.h"
#include "foundation/variants/kuvariant.h"
#include "grabber/kgrbconfigs.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace KgrbConfigs {

struct ConfigVersionInfo
{
    // The format number this program writes.
    static constexpr uint8_t kCurrentVersion = 7;
    enum eTimeBase : uint32_t { BASE_LOCAL = 0, BASE_UTC = 1 };

    // 0 local time, 1 UTC, anything else: the date is invalid.
    uint32_t timeBase = BASE_LOCAL;
    // seconds, minutes, hours, day of month, month (0..11), years since 1900, day of week, day of
    // year, daylight-saving flag
    std::array<int32_t, 9> date{};
    uint8_t version = 0;

    static std::string serializableName() { return "_v"; }
    static ConfigVersionInfo serializableDefault() { return ConfigVersionInfo(); }

    // The current local date and time, time base local.
    void setNow();
    // The date as seconds since 1970 in 32 bits; 0 for an invalid time base and for a date outside
    // what 32 unsigned bits hold.
    uint32_t toSeconds() const;
    // The date of those seconds in the time base held; zeroed for an invalid time base.
    void fromSeconds(uint32_t seconds);
    // "YYYY-MM-DD hh:mm:ss"
    std::string dateText() const;

    std::vector<uint8_t> toBytes() const;
    void fromBytes(const std::vector<uint8_t>& bytes);
};

// The description record's byte form.
std::vector<uint8_t> descriptionToBytes(ConfigDescription& record);
void descriptionFromBytes(const std::vector<uint8_t>& bytes, ConfigDescription& record);

} // namespace KgrbConfigs

// A record of three values (0 current, 1 the user's defaults, 2 factory defaults) stored as plain
// bytes through toBytes/fromBytes. Setting value 0 or 1 goes through apply(), which owners replace
// to carry the value into their properties.
template <class T, std::vector<uint8_t> (*ToBytes)(T&), void (*FromBytes)(const std::vector<uint8_t>&, T&)>
class KgrbByteRecord : public KuSerializable
{
public:
    // Larger files are not read: no record of this kind comes near it.
    static constexpr uint32_t kMaxBytes = 4096;

    KgrbByteRecord(const std::string& name, const T& start) : KuSerializable(name), m_values{start, start, start} {}

    KuVariant deserialize(KuFile& file, const KuVariant& start) const override
    {
        T value = start.isEmpty() ? m_values[2] : start.get<T>();
        FromBytes(readBytes(file), value);
        return KuVariantNoOps(value);
    }
    void serialize(uint32_t which, KuFile& file) override;
    KuVariant getValue(uint32_t which) const override
    {
        return which < 3 ? KuVariant(KuVariantNoOps(m_values[which])) : KuVariant();
    }
    KuVariant setValue(uint32_t which, const KuVariant& value) override
    {
        return which < 2 ? apply(which, value.get<T>()) : KuVariant();
    }

    T& get(uint32_t which) { return m_values.at(which); }
    const T& get(uint32_t which) const { return m_values.at(which); }

protected:
    virtual KuVariant apply(uint32_t which, const T& value)
    {
        m_values[which] = value;
        return KuVariant();
    }

private:
    static std::vector<uint8_t> readBytes(KuFile& file);

    std::array<T, 3> m_values;
};

namespace KgrbConfigs {
inline std::vector<uint8_t> versionToBytes(ConfigVersionInfo& record)
{
    return record.toBytes();
}
inline void versionFromBytes(const std::vector<uint8_t>& bytes, ConfigVersionInfo& record)
{
    record.fromBytes(bytes);
}
} // namespace KgrbConfigs

using KgrbDescriptionRecord = KgrbByteRecord<KgrbConfigs::ConfigDescription, &KgrbConfigs::descriptionToBytes,
                                             &KgrbConfigs::descriptionFromBytes>;
using KgrbVersionRecord =
    KgrbByteRecord<KgrbConfigs::ConfigVersionInfo, &KgrbConfigs::versionToBytes, &KgrbConfigs::versionFromBytes>;

extern template class KgrbByteRecord<KgrbConfigs::ConfigDescription, &KgrbConfigs::descriptionToBytes,
                                     &KgrbConfigs::descriptionFromBytes>;
extern template class KgrbByteRecord<KgrbConfigs::ConfigVersionInfo, &KgrbConfigs::versionToBytes,
                                     &KgrbConfigs::versionFromBytes>;
