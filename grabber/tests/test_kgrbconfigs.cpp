// The grabber's configuration records: bit-stream forms, reading damaged or foreign records, the two
// set operations, the readout-origin fix-ups, format selection and the correction LUTs per port.

#include "foundation/files/kudatabufferfilehandle.h"
#include "foundation/files/kufile.h"
#include "foundation/records/kuserializer.h"
#include "grabber/tests/fakegrabinterface.h"
#include "grabber/tests/grbtestlog.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace grbtest;
using KgrbConfigs::BaseConfig;
using KgrbConfigs::UserRoiConfig;

namespace {

using Bytes = std::vector<unsigned char>;

// Writes value `which` of a record object into memory and returns the bytes.
template <class Object>
Bytes serialize(Object& object, uint32_t which = 0)
{
    KuDataBuffer<unsigned char> buffer;
    {
        // The inner braces close the KuFile before the buffer is read, so everything the
        // serializer wrote has reached the buffer when the bytes are copied out.
        KuFile file(std::make_unique<KuDataBufferFileHandle>(&buffer, false));
        // `which` picks the record value to write; the tests pass 0, the current record, unless
        // they say otherwise.
        object.serialize(which, file);
    }
    const unsigned char* p = buffer.getConstPtr();
    // An empty buffer can give a null pointer, so that case returns an empty vector instead of
    // building one from null.
    return p ? Bytes(p, p + buffer.getLength()) : Bytes();
}

// Reads the bytes over the start record, as a load does.
template <class Object, class Record>
Record deserialize(const Object& object, const Bytes& bytes, const Record& start)
{
    KuDataBuffer<unsigned char> buffer(uint32_t(bytes.size()), bytes.data());
    KuFile file(std::make_unique<KuDataBufferFileHandle>(&buffer, false));
    // The start record, wrapped in KuVariantNoOps, is what the object reads over; the variant it
    // returns is unpacked as Record.
    return object.deserialize(file, KuVariantNoOps(start)).template get<Record>();
}

unsigned long formatOf(const BaseConfig& r, size_t pipeline)
{
    // at() throws for a pipeline past the record's list, so a count mismatch fails the test
    // instead of reading past the end.
    return kgrbStoredValue<unsigned long>(*r.sourceFormats.at(pipeline));
}

// Three pipelines: port ids 1, 2, 3 on pipelines 0, 1, 2.
struct ThreePipes
{
    FakeGrabInterface camera{{1, 2, 3}, {{2, 1}, {3, 2}}, 3};
    FakeGrabber grabber{&camera, 8, 4};
};
struct TwoPipes
{
    FakeGrabInterface camera{{1, 2}, {{2, 1}}, 2};
    FakeGrabber grabber{&camera, 8, 4};
};

// A user ROI that accepts rectangles within 1024 x 768.
void publishRoi(KgrbConfigs::UserRoiConfig& record)
{
    // Every test publishes these same limits, so a rectangle reaching past 1024 x 768 is one the
    // property refuses.
    const KuRect<int> full(0, 0, 1024, 768);
    record.roi.setDataWithDescription("User ROI", full, full, KuRect<int>(0, 0, 1, 1), full, KuRect<int>(1, 1, 1, 1),
                                      true);
}

void setFixup(UserRoiConfig& record, size_t i, KuPoint<int> p)
{
    // at() bounds the index; on a one-port camera the list is empty and every index throws.
    record.fixups.at(i)->setValue(p);
}

KuPoint<int> fixupOf(const UserRoiConfig& record, size_t i)
{
    // The property returns a variant; the fix-up is held as a KuPoint<int>.
    return record.fixups.at(i)->getValue().get<KuPoint<int>>();
}

} // namespace

TEST(KgrbConfigs, BitImagesOfBothRecords)
{
    // Base record of two pipelines: formats 1 and 0, soft trigger, 5000 ms, enables 1 0 1 1.
    TwoPipes t;
    // Arguments are (format index, pipeline): pipeline 0 takes index 1, pipeline 1 keeps index 0.
    t.grabber.setFormatIndex(1, 0);
    // Record 0 is the current record, the one serialize() writes; record 1 holds the defaults.
    BaseConfig& base = t.grabber.getBaseConfig(0);
    base.grabMode.setValue(PROPID_GRAB_MODE_TRIGGERED_SOFT);
    // Only the second enable is cleared; the other three stay true, giving the 1 0 1 1 at the end
    // of the image.
    base.sensorEnable2.setValue(false);
    // fill 6 | format 1 (8) | mode 2 (5) | 5000 (22) | N 1 (4) | format 0 (8) | M 4 (4) | 1 0 1 1
    EXPECT_EQ(serialize(t.grabber.getBaseConfigObject()), (Bytes{0x0E, 0x10, 0x88, 0x13, 0x40, 0x00, 0x50, 0x03}));

    // ROI record of a one-port camera: B-1 = 11, (16, 8, 640, 480) in 12 bits each, no fix-ups.
    FakeGrabInterface one;
    // A default FakeGrabInterface gives one port, so this record has no fix-up section.
    FakeGrabber single(&one, 8, 4);
    UserRoiConfig& roi = single.getUserRoiConfig(0);
    publishRoi(roi);
    roi.roi.setValue(KuRect<int>(16, 8, 640, 480));
    EXPECT_EQ(serialize(single.getUserRoiConfigObject()), (Bytes{0x59, 0x08, 0x40, 0x00, 0x40, 0x01, 0x0F}));

    // Two ports: then F-1 = 7, K = 2 and the fix-ups (-3, 5), (7, -128) in 8-bit two's complement.
    UserRoiConfig& two = t.grabber.getUserRoiConfig(0);
    publishRoi(two);
    two.roi.setValue(KuRect<int>(16, 8, 640, 480));
    // -128 is the lowest value an 8-bit two's-complement field holds, so the fields stay 8 bits
    // wide; UserRoiRecords shows them widening for larger values.
    setFixup(two, 0, {-3, 5});
    setFixup(two, 1, {7, -128});
    EXPECT_EQ(serialize(t.grabber.getUserRoiConfigObject()),
              (Bytes{0x59, 0x08, 0x40, 0x00, 0x40, 0x01, 0x8F, 0x93, 0xFE, 0x82, 0x03, 0x40}));
}

TEST(KgrbConfigs, BaseRecordOfTwoPipelinesReadForThree)
{
    TwoPipes from;
    // Both pipelines of the written record select format index 1.
    from.grabber.setFormatIndex(1, 0);
    from.grabber.setFormatIndex(1, 1);
    from.grabber.getBaseConfig(0).triggerTimeout.setValue(9000.0f);
    const Bytes bytes = serialize(from.grabber.getBaseConfigObject());

    ThreePipes to;
    // The three-pipe defaults record is the start, so the list has three entries whatever N the
    // bytes carry.
    const BaseConfig& start = to.grabber.getBaseConfig(1);
    const BaseConfig read = deserialize(to.grabber.getBaseConfigObject(), bytes, start);
    ASSERT_EQ(read.sourceFormats.size(), 3u);
    EXPECT_EQ(formatOf(read, 0), 0x30000001ul);
    EXPECT_EQ(formatOf(read, 1), 0x30000001ul);
    EXPECT_EQ(formatOf(read, 2), 0x30000000ul); // beyond N: its default
    // The timeout follows the formats in the image, so this shows the two written formats were
    // consumed before it was read.
    EXPECT_EQ(kgrbStoredValue(read.triggerTimeout), 9000.0f);

    // The other way: the third pipeline's format is read and dropped, the counts stay those of the
    // start record.
    to.grabber.setFormatIndex(1, 2);
    // Three-pipe bytes read over the two-pipe defaults record: the extra format must be read past,
    // not stored.
    const BaseConfig back = deserialize(from.grabber.getBaseConfigObject(), serialize(to.grabber.getBaseConfigObject()),
                                        from.grabber.getBaseConfig(1));
    EXPECT_EQ(back.sourceFormats.size(), 2u);
    // An enable lies after the dropped format in the image, so it is read from its own bits only
    // if the third format was consumed.
    EXPECT_TRUE(kgrbStoredValue(back.sensorEnable4));
}

TEST(KgrbConfigs, DamagedBaseRecordsKeepTheDefaultsFieldByField)
{
    struct Case
    {
        const char* what;
        Bytes bytes;
        unsigned long format0, format1, mode;
        float timeout;
        bool enable2;
        const char* warning;
    };
    // The start record holds non-default values everywhere, so that every default shows.
    const Case cases[] = {
        {"ends after the trigger timeout", {0x0A, 0x10, 0x58, 0x1B, 0x00}, 0x30000001, 0x30000000, 0x30800002,
         7000.0f, true, nullptr},
        {"empty", {}, 0x30000000, 0x30000000, 0x30800000, 5000.0f, true, nullptr},
        {"one byte", {0x00}, 0x30000000, 0x30000000, 0x30800000, 5000.0f, true, nullptr},
        {"grabbing mode index 9", {0x0E, 0x48, 0x88, 0x13, 0x40, 0x00, 0x50, 0x03}, 0x30000001, 0x30000000,
         0x30800000, 5000.0f, false, "KuBitFileBuffer::readBits property \"GRAB_MODE_E\" out of range, using defaults"},
        {"format index 5 of a two-format list", {0x2E, 0x10, 0x88, 0x13, 0x40, 0x00, 0x50, 0x03}, 0x30000000,
         0x30000000, 0x30800002, 5000.0f, false,
         "KuBitFileBuffer::readBits property \"GRAB_SOURCE_FORMAT_E\" out of range, using defaults"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TwoPipes t;
        // A copy of the defaults record, so the changes below do not touch the grabber's own
        // record.
        BaseConfig start = t.grabber.getBaseConfig(1);
        // Every field is moved away from its default, so a default in the result can only come
        // from the read.
        start.sourceFormats[0]->setValue(0x30000001ul);
        start.sourceFormats[1]->setValue(0x30000001ul);
        start.grabMode.setValue(PROPID_GRAB_MODE_TRIGGERED_EXT);
        start.triggerTimeout.setValue(60000.0f);
        start.sensorEnable2.setValue(false);
        // Collects the log lines written while it is in scope; cases without a warning check no
        // log.
        LogCapture log;
        const BaseConfig read = deserialize(t.grabber.getBaseConfigObject(), c.bytes, start);
        EXPECT_EQ(formatOf(read, 0), c.format0);
        EXPECT_EQ(formatOf(read, 1), c.format1);
        EXPECT_EQ(kgrbStoredValue(read.grabMode), c.mode);
        EXPECT_EQ(kgrbStoredValue(read.triggerTimeout), c.timeout);
        EXPECT_EQ(kgrbStoredValue(read.sensorEnable2), c.enable2);
        if (c.warning) {
            // On failure the first captured line is printed, to show which warning appeared
            // instead.
            EXPECT_TRUE(log.contains(c.warning)) << (log.lines.empty() ? "" : log.lines.front());
        }
    }
}

TEST(KgrbConfigs, ReadOnlySensorEnablesAreNotReadButKeepTheLaterFieldsInPlace)
{
    // A record that carries five enables (a later program) over a start record whose first enable
    // is read-only: the others still get their own bits.
    FakeGrabInterface camera{{1, 2}, {}, 1};
    FakeGrabber grabber(&camera, 8, 4);
    BaseConfig start = grabber.getBaseConfig(1);
    // Only the start copy is made read-only; the writer below is a separate copy and writes the
    // bit freely.
    start.sensorEnable1.setWritable(false);
    // fmt 0, mode 0, 5000 ms, N 0, M 5, enables 0 1 0 1 1
    Bytes bytes;
    {
        BaseConfig writer = grabber.getBaseConfig(1);
        writer.sensorEnable1.setValue(false);
        writer.sensorEnable3.setValue(false);
        // The writer's fields go straight into a write-mode bit buffer through writeRecord; the
        // inner scope closes the bit buffer and the file before the bytes are copied.
        bytes = [&] {
            KuDataBuffer<unsigned char> buffer;
            {
                KuFile file(std::make_unique<KuDataBufferFileHandle>(&buffer, false));
                KuBitFileBuffer bits(&file, KuBitFileBuffer::MODE_WRITE, KuBitFileBuffer::kDefaultInitialSize);
                writer.writeRecord(bits);
            }
            return Bytes(buffer.getConstPtr(), buffer.getConstPtr() + buffer.getLength());
        }();
    }
    LogCapture log;
    const BaseConfig read = deserialize(grabber.getBaseConfigObject(), bytes, start);
    // The read-only enable keeps the start's true, yet its bit is still consumed, which is why
    // enables 2 to 4 get their own values (3 false, 2 and 4 true).
    EXPECT_TRUE(kgrbStoredValue(read.sensorEnable1)); // not read
    EXPECT_TRUE(kgrbStoredValue(read.sensorEnable2));
    EXPECT_FALSE(kgrbStoredValue(read.sensorEnable3));
    EXPECT_TRUE(kgrbStoredValue(read.sensorEnable4));
    EXPECT_TRUE(log.contains("KuBitFileBuffer::readBits property \"GRAB_SENSOR_ENABLE_1_B\" is read-only. read ignored."));
}

TEST(KgrbConfigs, UserRoiRecords)
{
    // One port: no fix-up section, and reading over a record without fix-ups stops after the ROI.
    FakeGrabInterface one;
    FakeGrabber single(&one, 8, 4);
    publishRoi(single.getUserRoiConfig(0));
    publishRoi(single.getUserRoiConfig(1));
    EXPECT_TRUE(single.getUserRoiConfig(0).fixups.empty());
    // The bytes are the one-port image from BitImagesOfBothRecords, read over record 1.
    const UserRoiConfig read =
        deserialize(single.getUserRoiConfigObject(), Bytes{0x59, 0x08, 0x40, 0x00, 0x40, 0x01, 0x0F},
                    single.getUserRoiConfig(1));
    EXPECT_EQ(kgrbStoredValue(read.roi), KuRect<int>(16, 8, 640, 480));

    // Two ports: fix-ups over the whole range (-300 .. 300) come back exactly (their fields widen).
    TwoPipes t;
    UserRoiConfig& current = t.grabber.getUserRoiConfig(0);
    publishRoi(current);
    publishRoi(t.grabber.getUserRoiConfig(1));
    current.roi.setValue(KuRect<int>(0, 0, 1024, 768));
    setFixup(current, 0, {-300, 300});
    setFixup(current, 1, {299, -1});
    const Bytes bytes = serialize(t.grabber.getUserRoiConfigObject());
    // Round trip through record 1, which holds different fix-ups, so equal values can only come
    // from the bytes.
    const UserRoiConfig back = deserialize(t.grabber.getUserRoiConfigObject(), bytes, t.grabber.getUserRoiConfig(1));
    EXPECT_EQ(kgrbStoredValue(back.roi), KuRect<int>(0, 0, 1024, 768));
    EXPECT_EQ(fixupOf(back, 0), KuPoint<int>(-300, 300));
    EXPECT_EQ(fixupOf(back, 1), KuPoint<int>(299, -1));

    // The one-port record read by the two-port camera: the fix-ups keep their values; a ROI the
    // property refuses becomes its default.
    UserRoiConfig start = t.grabber.getUserRoiConfig(1);
    // Fix-up 1 gets a start value other than its (0, 0) default.
    setFixup(start, 1, {4, 4});
    const UserRoiConfig mixed =
        deserialize(t.grabber.getUserRoiConfigObject(), Bytes{0x59, 0x08, 0x40, 0x00, 0x40, 0x01, 0x0F}, start);
    // Accepted because record 1 was published with the same limits above.
    EXPECT_EQ(kgrbStoredValue(mixed.roi), KuRect<int>(16, 8, 640, 480));
    // Unlike the base record, a fix-up the bytes do not carry keeps the start record's value, not
    // its default.
    EXPECT_EQ(fixupOf(mixed, 1), KuPoint<int>(4, 4));
    // x = 4000: outside the 1024-wide maximum
    LogCapture log;
    const UserRoiConfig refused =
        deserialize(t.grabber.getUserRoiConfigObject(), Bytes{0x59, 0xD0, 0x07, 0x00, 0x20, 0x00, 0x02}, start);
    // The refused ROI falls back to the default published by publishRoi, the full 1024 x 768
    // rectangle.
    EXPECT_EQ(kgrbStoredValue(refused.roi), KuRect<int>(0, 0, 1024, 768));
    // Exactly one such warning: the ROI is the only refused field.
    EXPECT_EQ(log.countContaining("out of range, using defaults"), 1u);
}

TEST(KgrbConfigs, FixupsOnlyOnCamerasWithSeveralPorts)
{
    FakeGrabInterface one;
    FakeGrabber single(&one, 8, 4);
    // Records 0, 1 and 2 of a one-port camera all lack fix-ups.
    for (uint32_t which : {0u, 1u, 2u}) {
        EXPECT_TRUE(single.getUserRoiConfig(which).fixups.empty());
    }

    TwoPipes t;
    for (uint32_t which : {0u, 1u, 2u}) {
        const UserRoiConfig& record = t.grabber.getUserRoiConfig(which);
        ASSERT_EQ(record.fixups.size(), 2u) << which;
        for (uint32_t i = 0; i < 2; ++i) {
            KuRtProperty& fixup = *record.fixups[i];
            // Ids are consecutive, one per sensor port, starting at 0x3021.
            EXPECT_EQ(fixup.getId(), 0x3021u + i);
            EXPECT_STREQ(fixup.getNameOrUnknown(),
                         i == 0 ? "GRAB_READOUT_ORIGIN_FIXUP_1_POINT_I" : "GRAB_READOUT_ORIGIN_FIXUP_2_POINT_I");
            EXPECT_EQ(std::string(fixup.getDescription()), "Readout Origin Fixup (Sensor Port #" + std::to_string(i + 1) + ")");
            EXPECT_EQ(fixup.getAttrib(kuPropertyAttrib::PROPERTY_ATTRIB_MIN).get<KuPoint<int>>(), KuPoint<int>(-300, -300));
            EXPECT_EQ(fixup.getAttrib(kuPropertyAttrib::PROPERTY_ATTRIB_MAX).get<KuPoint<int>>(), KuPoint<int>(300, 300));
            EXPECT_EQ(fixup.getReturnType(), KuBaseProperty::PROPERTY_TYPE_KHWTRANSFER);
            EXPECT_TRUE(fixup.isWritable());
        }
    }
    // Each record has fix-ups of its own.
    setFixup(t.grabber.getUserRoiConfig(0), 0, {1, 1});
    // Record 1 still shows (0, 0), so each record owns its fix-up properties.
    EXPECT_EQ(fixupOf(t.grabber.getUserRoiConfig(1), 0), KuPoint<int>(0, 0));
}

TEST(KgrbConfigs, BaseRecordSetOperations)
{
    TwoPipes t;
    BaseConfig record = t.grabber.getBaseConfig(1);
    // Outside every range: the direct store does not check.
    record.sourceFormats[0]->KuPropertyData<unsigned long>::setValue(0x30000005ul);
    record.sourceFormats[1]->setValue(0x30000001ul);
    record.grabMode.KuPropertyData<unsigned long>::setValue(0x30800009ul);
    record.triggerTimeout.KuPropertyData<float>::setValue(100.0f);
    record.sensorEnable2.setValue(false);
    {
        LogCapture log;
        // Value 0 applies the record to the grabber; the result is a KhwTransfer variant.
        const KuVariant result = t.grabber.getBaseConfigObject().setValue(0, record);
        EXPECT_TRUE(result.isType<KhwTransfer>());
        const std::string prefix = "KgrbBase::setConfig(BaseConfig) " + t.grabber.keyText();
        // Each invalid field is logged and skipped on its own, while the valid fields (format 1,
        // enable 2) still apply.
        EXPECT_TRUE(log.contains(prefix + ", invalid source format ignored"));
        EXPECT_TRUE(log.contains(prefix + ", invalid trigger timeout ignored"));
        EXPECT_TRUE(log.contains(prefix + ", invalid grabbing mode ignored"));
    }
    // Pipeline 0 kept its index since its value was refused; pipeline 1 took index 1.
    EXPECT_EQ(t.grabber.getFormatIndex(0), 0);
    EXPECT_EQ(t.grabber.getFormatIndex(1), 1);
    EXPECT_EQ(t.grabber.getcrFormat(1).getSize().width(), 4); // selected through the pipeline
    EXPECT_EQ(t.grabber.getGrabMode(), PROPID_GRAB_MODE_FREERUNNING);
    // sensorEnable2 maps to port 1, port numbers counting from 0.
    EXPECT_FALSE(t.grabber.isPortEnabled(1));

    // which 1: defaults of both records, no value.
    BaseConfig defaults = t.grabber.getBaseConfig(1);
    defaults.sourceFormats[0]->setValue(0x30000001ul);
    defaults.triggerTimeout.setValue(8000.0f);
    // Value 1 changes defaults only, on both records (checked next); current values stay as they
    // were.
    t.grabber.getBaseConfigObject().setValue(1, defaults);
    for (uint32_t which : {0u, 1u}) {
        BaseConfig& r = t.grabber.getBaseConfig(which);
        EXPECT_EQ(r.sourceFormats[0]->getDefault(), 0x30000001ul) << which;
        EXPECT_EQ(r.triggerTimeout.getDefault(), 8000.0f) << which;
    }
    EXPECT_EQ(t.grabber.getFormatIndex(0), 0);
    EXPECT_EQ(kgrbStoredValue(t.grabber.getBaseConfig(0).triggerTimeout), 5000.0f);

    // One port: the read-only enables are skipped.
    FakeGrabInterface one;
    FakeGrabber single(&one, 8, 4);
    BaseConfig off = single.getBaseConfig(1);
    // With one port the first enable is read-only, so its false is skipped and port 0 stays
    // enabled.
    off.sensorEnable1.setValue(false);
    single.getBaseConfigObject().setValue(0, off);
    EXPECT_TRUE(single.isPortEnabled(0));
}

TEST(KgrbConfigs, RoiRecordSetOperationsAndTheRoiProperty)
{
    TwoPipes t;
    UserRoiConfig& current = t.grabber.getUserRoiConfig(0);
    UserRoiConfig record = t.grabber.getUserRoiConfig(1);
    // Base setValue again, bypassing the range check; the ROI is not published yet anyway.
    record.roi.KuPropertyData<KuRect<int>>::setValue(KuRect<int>(0, 0, 64, 64));
    setFixup(record, 1, {-7, 9});
    {
        // Not published yet: the ROI stays, the fix-ups are taken.
        LogCapture log;
        // An unpublished ROI accepts no rectangle, so it is logged and kept; the fix-ups apply
        // regardless.
        t.grabber.getUserRoiConfigObject().setValue(0, record);
        EXPECT_TRUE(log.contains("KgrbBase::SetConfig(UserRoiConfig) " + t.grabber.keyText() + ", invalid ROI ignored"));
    }
    // KuRect<int>() is the unpublished ROI's value.
    EXPECT_EQ(kgrbStoredValue(current.roi), KuRect<int>());
    EXPECT_EQ(fixupOf(current, 1), KuPoint<int>(-7, 9));

    // Published: a changed ROI rebuilds the format list around a stop.
    publishRoi(current);
    // The ROI is registered with the grabber before the run; it is removed at the end of the test.
    t.grabber.addProperty(&current.roi);
    t.grabber.start();
    // Baseline for the rebuild count, taken after start so only setValue's rebuilds count.
    const uint32_t builds = t.grabber.formatListBuilds;
    // The ROI changes from the published default, so the format list is rebuilt once and the
    // grabber is running again afterwards.
    t.grabber.getUserRoiConfigObject().setValue(0, record);
    EXPECT_EQ(kgrbStoredValue(current.roi), KuRect<int>(0, 0, 64, 64));
    EXPECT_EQ(t.grabber.formatListBuilds, builds + 1);
    EXPECT_TRUE(t.grabber.isRunning());
    // Same record again: the ROI equals the stored value, so there is no rebuild.
    t.grabber.getUserRoiConfigObject().setValue(0, record); // unchanged: nothing
    EXPECT_EQ(t.grabber.formatListBuilds, builds + 1);
    t.grabber.stop();

    // which 1: the defaults.
    t.grabber.getUserRoiConfigObject().setValue(1, record);
    EXPECT_EQ(current.roi.getDefault(), KuRect<int>(0, 0, 64, 64));
    EXPECT_EQ(current.fixups[1]->getAttrib(kuPropertyAttrib::PROPERTY_ATTRIB_DEFAULT).get<KuPoint<int>>(),
              KuPoint<int>(-7, 9));
    t.grabber.removeProperty(&current.roi);
}

namespace {
struct Events : KuCallbackSink<KgrbFormatChangedCallback>,
                KuCallbackSink<KgrbLutChangedCallback>,
                KuCallbackSink<KuPropertyAttribsChangedCallback>
{
    KuEmpty onCallback(const KgrbFormatChangedCallback& r) override
    {
        formats.push_back(r.value);
        return {};
    }
    KuEmpty onCallback(const KgrbLutChangedCallback& r) override
    {
        luts.push_back(r.value);
        return {};
    }
    KuEmpty onCallback(const KuPropertyAttribsChangedCallback& r) override
    {
        // Counts only attribute changes of the source-format property that include the value bit.
        if (r.id == PROPID_GRAB_SOURCE_FORMAT_E && (r.bits & kuPropertyAttrib::PROPERTY_ATTRIB_VALUE))
            ++valueAnnouncements;
        return {};
    }
    std::vector<uint32_t> formats, luts;
    int valueAnnouncements = 0;
};
} // namespace

TEST(KgrbConfigs, SameIndexWithNewContentAnnouncesTheValue)
{
    FakeGrabInterface camera;
    FakeGrabber grabber(&camera, 8, 4);
    Events events;
    grabber.KuCallbackSource<KgrbFormatChangedCallback>::connect(&events);
    // Attribute changes of pipeline 0's properties reach the sink through this connection.
    grabber.getPipeline(0).KuPropertyInterface::tAttribsChangedSource::connect(&events);
    LogCapture log;
    // Same index and same format content: no callback, no announcement, no log line.
    grabber.setFormatIndex(0, 0); // same index, same format: nothing
    EXPECT_TRUE(events.formats.empty());
    EXPECT_EQ(events.valueAnnouncements, 0);
    EXPECT_TRUE(log.lines.empty());
    // The format at index 0 is replaced in place, so the same index now names different content.
    grabber.getPipeline(0).m_sourceFormats[0] = KipImageFormat(kip::GRAY_8_BYTE, 0, KuSize<int>(16, 4));
    // Reselecting the index now gives one format callback carrying pipeline 0, one value
    // announcement and one log line.
    grabber.setFormatIndex(0, 0);
    EXPECT_EQ(events.formats, std::vector<uint32_t>{0});
    EXPECT_EQ(events.valueAnnouncements, 1);
    EXPECT_EQ(log.countContaining("KgrbBase::setFormatIndex "), 1u);
}

TEST(KgrbConfigs, CorrectionLutsPerPort)
{
    struct Case
    {
        std::vector<uint32_t> ports;
        std::vector<std::string> keys;
    };
    // One port uses the bare key; with several ports each key is prefixed by its camera index.
    const Case cases[] = {
        {{1}, {"cLut"}},
        {{1, 2}, {"cam0/cLut", "cam1/cLut"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys.front());
        FakeGrabInterface camera{c.ports};
        FakeGrabber grabber(&camera, 8, 4);
        KuSerializer store;
        // The store is set before the LUTs are created, so they register into it.
        grabber.store = &store;
        for (uint32_t i = 0; i < c.ports.size(); ++i)
            grabber.getSensorData(i).m_storesLutRecord = true;
        grabber.recreateCorrectionLuts();
        for (uint32_t i = 0; i < c.keys.size(); ++i) {
            KipCorrectionLut& lut = grabber.getCorrectionLut(i);
            // Both sides cast through tLutObject to KuSerializable so the pointers name the same
            // base subobject.
            EXPECT_EQ(store.find(c.keys[i]), static_cast<KuSerializable*>(static_cast<KipCorrectionLut::tLutObject*>(&lut)));
            const auto& children = grabber.getSensorData(i).getChildProviders();
            // Each LUT is also a child provider of its own sensor's data.
            EXPECT_NE(std::find(children.begin(), children.end(), &lut), children.end());
        }
        // No LUT3 record was registered.
        EXPECT_EQ(store.find("cam0/cLut3"), nullptr);

        Events events;
        grabber.KuCallbackSource<KgrbLutChangedCallback>::connect(&events);
        const uint32_t last = uint32_t(c.ports.size() - 1);
        // A new external LUT on the last port gives one callback carrying that port's index.
        grabber.getCorrectionLut(last).setExternalLut(KuDataBuffer<unsigned char>(256));
        EXPECT_EQ(events.luts, std::vector<uint32_t>{last});

        // Taking the records out passes over the LUT3 key that was never registered.
        for (uint32_t i = 0; i < c.ports.size(); ++i)
            grabber.getSensorData(i).m_storesLut3Record = true;
        grabber.unregisterCorrectionLutConfigs();
        for (const std::string& key : c.keys) {
            EXPECT_EQ(store.find(key), nullptr);
        }
        events.luts.clear();
        grabber.getCorrectionLut(0).setExternalLut(KuDataBuffer<unsigned char>(256));
        // After unregistering, a LUT change raises no callback.
        EXPECT_TRUE(events.luts.empty());
        // An index equal to the port count is out of range and throws.
        EXPECT_THROW(grabber.getCorrectionLut(uint32_t(c.ports.size())), KxGrbBaseError);
    }
}
