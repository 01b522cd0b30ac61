/*
 * Checks the property-id registry against its table. A full scan of the 16-bit id space gathers
 * every record. The tests then check the block layout and counts, that names are unique and have
 * no prefix, and each record's type against its name suffix, apart from a listed set of
 * exceptions. They also check single lookups, replacement on re-registration, the hex form getName
 * gives, and that the run-time records agree with the compile-time traits. The registry is global,
 * so the re-registration test uses an id above 0xFFFF, where the scans never look.
 */
#include "foundation/properties/kupropertyidregistry.h"
#include "foundation/properties/kupropids.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <type_traits>

namespace {

using Type = KuBaseProperty::ePropertyType;

// Every registered identifier: ids are 16 bits, so a full scan finds them all.
std::map<uint32_t, KuPropertyIdRegistry::tRecord> allRecords()
{
    std::map<uint32_t, KuPropertyIdRegistry::tRecord> records;
    // The counter is 32 bits wide so that id can pass 0xFFFF and end the loop; a 16-bit counter
    // would wrap to 0 and never stop. Unregistered ids give a null record and are skipped, so the
    // map holds only real entries, ordered by id.
    for (uint32_t id = 0; id <= 0xFFFF; ++id) {
        if (const KuPropertyIdRegistry::tRecord* record = KuPropertyIdRegistry::getRecord(id))
            records.emplace(id, *record);
    }
    return records;
}

// The type the name's suffix gives.
Type typeBySuffix(const std::string& name)
{
    // Only the last character counts: RENDERER_E ends in E and gives ENUM, and CAM_EXPOSURE_TIME_F
    // gives FLOAT. Any other letter gives UNKNOWN, which fails the type test unless the id is
    // listed as an exception.
    switch (name.back()) {
    case 'B':
        return KuBaseProperty::PROPERTY_TYPE_BOOL;
    case 'I':
        return KuBaseProperty::PROPERTY_TYPE_INT;
    case 'F':
        return KuBaseProperty::PROPERTY_TYPE_FLOAT;
    case 'S':
        return KuBaseProperty::PROPERTY_TYPE_STRING;
    case 'E':
        return KuBaseProperty::PROPERTY_TYPE_ENUM;
    default:
        return KuBaseProperty::PROPERTY_TYPE_UNKNOWN;
    }
}

} // namespace

TEST(KuPropertyIdRegistry, HoldsEveryIdentifierOnceInItsBlock)
{
    const auto records = allRecords();
    // 212 is the sum of the block counts below: 64+10+12+23+34+14+20+7+16+1+11.
    EXPECT_EQ(records.size(), 212u);

    // {first id, last id, identifiers, of them with a transfer as the write's result}
    struct Block
    {
        uint32_t first, last;
        size_t count, transfers;
    };
    // The transfer counts add up to 110; every other record must have ACTION as its return type,
    // as the loop below checks.
    const Block blocks[] = {
        {0x1000, 0x10B0, 64, 58}, {0x1500, 0x1900, 10, 10}, {0x2000, 0x2083, 12, 4}, {0x2100, 0x2191, 23, 20},
        {0x3000, 0x3094, 34, 13}, {0x3100, 0x3132, 14, 0},  {0x3200, 0x3501, 20, 5}, {0x4000, 0x4006, 7, 0},
        {0x4100, 0x410F, 16, 0},  {0x5800, 0x5800, 1, 0},   {0x7000, 0x700A, 11, 0},
    };
    size_t inBlocks = 0;
    for (const Block& block : blocks) {
        size_t count = 0;
        size_t transfers = 0;
        // lower_bound finds the first registered id at or above the block start, and the map's
        // order lets the walk stop at the first id past the block end. Both ends are therefore
        // inclusive, so the 0x5800 block counts exactly that one id.
        for (auto it = records.lower_bound(block.first); it != records.end() && it->first <= block.last; ++it) {
            ++count;
            if (it->second.returnType == KuBaseProperty::PROPERTY_TYPE_KHWTRANSFER)
                ++transfers;
            else
                EXPECT_EQ(it->second.returnType, KuBaseProperty::PROPERTY_TYPE_ACTION) << it->second.name;
        }
        EXPECT_EQ(count, block.count) << std::hex << block.first;
        EXPECT_EQ(transfers, block.transfers) << std::hex << block.first;
        inBlocks += count;
    }
    // The blocks do not overlap, so this equality shows that no registered id lies outside all of
    // them.
    EXPECT_EQ(inBlocks, records.size());

    std::set<std::string> names;
    for (const auto& [id, record] : records) {
        EXPECT_EQ(record.id, id);
        EXPECT_TRUE(names.insert(record.name).second) << record.name;
        // rfind with position 0 matches only at the start, so this fails just for names stored
        // with the PROPID_ prefix still on.
        EXPECT_NE(std::string(record.name).rfind("PROPID_", 0), 0u) << record.name;
    }
}

TEST(KuPropertyIdRegistry, TheRegisteredTypeBeatsTheSuffix)
{
    // The identifiers whose registration names a type other than the suffix's.
    const std::map<uint32_t, Type> registered = {
        {0x1040, KuBaseProperty::PROPERTY_TYPE_KUSIZE_INT},  {0x1041, KuBaseProperty::PROPERTY_TYPE_KURECT_INT},
        {0x1503, KuBaseProperty::PROPERTY_TYPE_KURECT_INT},  {0x3001, KuBaseProperty::PROPERTY_TYPE_KUPOINT_INT},
        {0x3010, KuBaseProperty::PROPERTY_TYPE_KURECT_INT},  {0x3021, KuBaseProperty::PROPERTY_TYPE_KUPOINT_INT},
        {0x3022, KuBaseProperty::PROPERTY_TYPE_KUPOINT_INT}, {0x3023, KuBaseProperty::PROPERTY_TYPE_KUPOINT_INT},
        {0x3024, KuBaseProperty::PROPERTY_TYPE_KUPOINT_INT}, {0x3204, KuBaseProperty::PROPERTY_TYPE_KURECT_INT},
        {0x3222, KuBaseProperty::PROPERTY_TYPE_KURECT_INT},  {0x3310, KuBaseProperty::PROPERTY_TYPE_KUSIZE_INT},
        {0x3311, KuBaseProperty::PROPERTY_TYPE_KUSIZE_INT},  {0x5800, KuBaseProperty::PROPERTY_TYPE_ACTION},
        {0x7007, KuBaseProperty::PROPERTY_TYPE_KUPOINT_INT},
    };
    for (const auto& [id, record] : allRecords()) {
        const auto special = registered.find(id);
        // Listed ids take the map's type and the rest take the suffix's. For example, 0x3001 ends
        // in _I yet expects KUPOINT_INT, while 0x1001 CAM_EXPOSURE_TIME_F has no entry and expects
        // FLOAT.
        const Type expected = special != registered.end() ? special->second : typeBySuffix(record.name);
        EXPECT_EQ(record.type, expected) << record.name;
    }
    // The ring-buffer sizes end in _SIZE_I but are plain ints.
    EXPECT_EQ(KuPropertyIdRegistry::getRecord(0x3002)->type, KuBaseProperty::PROPERTY_TYPE_INT);
    EXPECT_EQ(KuPropertyIdRegistry::getRecord(0x3012)->type, KuBaseProperty::PROPERTY_TYPE_INT);
}

TEST(KuPropertyIdRegistry, Records)
{
    const KuPropertyIdRegistry::tRecord* renderer = KuPropertyIdRegistry::getRecord(0x7004);
    ASSERT_NE(renderer, nullptr);
    EXPECT_EQ(renderer->id, 0x7004u);
    EXPECT_STREQ(renderer->name, "RENDERER_E");
    EXPECT_EQ(renderer->type, KuBaseProperty::PROPERTY_TYPE_ENUM);
    EXPECT_EQ(renderer->returnType, KuBaseProperty::PROPERTY_TYPE_ACTION);

    const KuPropertyIdRegistry::tRecord* exposure = KuPropertyIdRegistry::getRecord(0x1001);
    ASSERT_NE(exposure, nullptr);
    EXPECT_STREQ(exposure->name, "CAM_EXPOSURE_TIME_F");
    EXPECT_EQ(exposure->type, KuBaseProperty::PROPERTY_TYPE_FLOAT);
    EXPECT_EQ(exposure->returnType, KuBaseProperty::PROPERTY_TYPE_KHWTRANSFER);

    // 0x1000 opens a block yet is not registered itself, and 0x7FFF lies in no block; both give
    // null.
    EXPECT_EQ(KuPropertyIdRegistry::getRecord(0x7FFF), nullptr);
    EXPECT_EQ(KuPropertyIdRegistry::getRecord(0x1000), nullptr);
    EXPECT_EQ(KuPropertyIdRegistry::getRecord(0x70040000), nullptr); // enum values are not registered
    EXPECT_STREQ(KuPropertyIdRegistry::getRecord(0x3090)->name, "GRAB_SENSOR_PROPS_SELECT_E");
    EXPECT_STREQ(KuPropertyIdRegistry::getRecord(0x700A)->name, "AUTO_START_GRABBING_B");
}

TEST(KuPropertyIdRegistry, LaterRegistrationsReplaceAndLoseThePrefix)
{
    // Above the 16-bit range, so that the scans of the other tests do not see it.
    const uint32_t id = 0x12340001;
    // The stored name drops the PROPID_ prefix, so PROPID_TEST_FIRST_I reads back as TEST_FIRST_I.
    KuPropertyIdRegistry::registerId(id, "PROPID_TEST_FIRST_I", KuBaseProperty::PROPERTY_TYPE_INT,
                                     KuBaseProperty::PROPERTY_TYPE_ACTION);
    EXPECT_STREQ(KuPropertyIdRegistry::getRecord(id)->name, "TEST_FIRST_I");
    // Static so that the array outlives the test: the registry keeps this very pointer, as the
    // pointer comparison below shows.
    static const char second[] = "propid_TEST_SECOND_B";
    // A second registration of the same id replaces the name, type and return type rather than
    // being refused.
    KuPropertyIdRegistry::registerId(id, second, KuBaseProperty::PROPERTY_TYPE_BOOL,
                                     KuBaseProperty::PROPERTY_TYPE_KHWTRANSFER);
    const KuPropertyIdRegistry::tRecord* record = KuPropertyIdRegistry::getRecord(id);
    EXPECT_EQ(record->name, second); // not copied, and the prefix test is case-sensitive
    EXPECT_EQ(record->type, KuBaseProperty::PROPERTY_TYPE_BOOL);
    EXPECT_EQ(record->returnType, KuBaseProperty::PROPERTY_TYPE_KHWTRANSFER);
}

TEST(KuPropertyIdRegistry, NamesInMessageForm)
{
    // getName gives the hex id even for registered ids, in lower case with at least four digits.
    // So 0x1a becomes 0x001a and 0 becomes 0x0000, while 0x10000 and 0x70040002 keep all their
    // digits.
    const std::pair<uint32_t, const char*> cases[] = {
        {0x3001, "0x3001"}, {0x7004, "0x7004"}, {0x1a, "0x001a"}, {0, "0x0000"}, {0x70040002, "0x70040002"},
        {0x10000, "0x10000"}, {0xffffffff, "0xffffffff"}, {0x410F, "0x410f"},
    };
    for (const auto& [id, text] : cases)
        EXPECT_EQ(KuPropertyIdRegistry::getName(id), text);
}

TEST(KuPropIdTraits, TheCompileTimeMapFollowsTheTable)
{
    // static_asserts are checked when compiling, so a table change that breaks them stops the
    // build rather than failing the test.
    static_assert(PROPID_RENDERER_E == 0x7004);
    static_assert(PROPID_CAM_EXPOSURE_TIME_F == 0x1001);
    static_assert(std::is_same_v<KuPropIdTraits<PROPID_CAM_EXPOSURE_TIME_F>::tValue, float>);
    static_assert(std::is_same_v<KuPropIdTraits<PROPID_CAM_EXPOSURE_TIME_F>::tReturn, KhwTransfer>);
    static_assert(std::is_same_v<KuPropIdTraits<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I>::tValue, int>);
    static_assert(std::is_same_v<KuPropIdTraits<PROPID_CAM_SENSOR_SIZE_I>::tValue, KuSize<int>>);
    static_assert(std::is_same_v<KuPropIdTraits<PROPID_CAM_ROI_RECT_I>::tValue, KuRect<int>>);
    static_assert(std::is_same_v<KuPropIdTraits<PROPID_GRAB_READOUT_ORIGIN_POINT_I>::tValue, KuPoint<int>>);
    // Enum values are held as unsigned long, and an ACTION return type maps to KuEmpty.
    static_assert(std::is_same_v<KuPropIdTraits<PROPID_RENDERER_E>::tValue, unsigned long>);
    static_assert(std::is_same_v<KuPropIdTraits<PROPID_RENDERER_E>::tReturn, KuEmpty>);
    static_assert(std::is_same_v<KuPropIdTraits<PROPID_DEFAULT_DATA_PATH_S>::tValue, std::string>);
    static_assert(KuRegisteredPropId<PROPID_STAY_ON_TOP_B>);
    static_assert(!KuRegisteredPropId<0x7FFF>);

    // The run-time registry and the compile-time map come from one table and agree.
    const auto check = [](auto traits) {
        using T = decltype(traits);
        const KuPropertyIdRegistry::tRecord* record = KuPropertyIdRegistry::getRecord(T::id);
        ASSERT_NE(record, nullptr);
        // The traits name keeps the prefix that the registry strips, so the prefix is put back
        // before comparing.
        EXPECT_EQ(std::string("PROPID_") + record->name, T::name);
        EXPECT_EQ(record->type, T::type);
        EXPECT_EQ(record->returnType, T::returnType);
        // The variant type id derived from the registered type must equal the one for tValue, so a
        // value of that C++ type fits the property.
        EXPECT_EQ(KuBaseProperty::translateToKuVariantTypeId(T::type), KuVariantTypes::typeIdOf<typename T::tValue>());
    };
    check(KuPropIdTraits<PROPID_CAM_SENSOR_SIZE_I>());
    check(KuPropIdTraits<PROPID_AVI_CODEC_I>());
    check(KuPropIdTraits<PROPID_CAM_SAA7111A_OUTPUT_FORMAT_E>());
    check(KuPropIdTraits<PROPID_PLUGIN_IMAGE_ANALYSIS_RESULT_PATTERN_SIZE_I>());
}
