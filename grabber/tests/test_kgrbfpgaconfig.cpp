// The FPGA grabber's configuration record: its bit image and reading damaged records.

#include "foundation/files/kudatabufferfilehandle.h"
#include "foundation/files/kufile.h"
#include "foundation/records/kuserializableobject.h"
#include "grabber/kgrbconfigs.h"
#include "grabber/tests/grbtestlog.h"

#include <gtest/gtest.h>

#include <vector>

using KgrbConfigs::FpgaConfig;

namespace {

using Bytes = std::vector<unsigned char>;

// Writes the object's record into an in-memory buffer and returns its bytes. The KuFile lives in
// its own block, so it and its handle are destroyed before the buffer is read and copied.
Bytes serialize(KuSerializableObject<FpgaConfig>& object)
{
    KuDataBuffer<unsigned char> buffer;
    {
        KuFile file(std::make_unique<KuDataBufferFileHandle>(&buffer, false));
        object.serialize(0, file);
    }
    const unsigned char* p = buffer.getConstPtr();
    // An empty buffer can give a null pointer; a null pointer then yields an empty vector instead
    // of a range built from null.
    return p ? Bytes(p, p + buffer.getLength()) : Bytes();
}

// Wraps the bytes in a buffer, reads them through a KuFile and unwraps the FpgaConfig from the
// returned variant. The read begins from start. The damaged-record test shows that only a
// read-only field keeps start's value; fields that are unread or out of range come back as the
// defaults.
FpgaConfig deserialize(const KuSerializableObject<FpgaConfig>& object, const Bytes& bytes, const FpgaConfig& start)
{
    KuDataBuffer<unsigned char> buffer(uint32_t(bytes.size()), bytes.data());
    KuFile file(std::make_unique<KuDataBufferFileHandle>(&buffer, false));
    return object.deserialize(file, KuVariantNoOps(start)).get<FpgaConfig>();
}

} // namespace

TEST(KgrbFpgaConfig, BitImages)
{
    // fill count (3 bits) | ring size (16) | RAM-grab index (4): 23 bits, one fill bit.
    struct Case
    {
        int ring;
        unsigned long mode;
        Bytes bytes;
    };
    // The byte after the low fill count holds 1 of 24 bits unused. Case 1: 3 << 3 = 0x18, plus
    // fill count 1 = 0x19. Case 2: 0x320 | 1 = 0x321 gives 0x21, 0x03, and 3 << 19 = 0x180000
    // gives 0x18.
    const Case cases[] = {
        // 001 | 3 << 3 = 0x18
        {3, PROPID_GRAB_DEVICE_RAMGRAB_MODE_BUFFERING, {0x19, 0x00, 0x00}},
        // 100 << 3 = 0x320; index 3 at bit 19 = byte 2 bits 3-4
        {100, PROPID_GRAB_DEVICE_RAMGRAB_MODE_LOW_LATENCY_DT, {0x21, 0x03, 0x18}},
        // 1 << 3; index 1 at bit 19
        {1, PROPID_GRAB_DEVICE_RAMGRAB_MODE_BUFFERING_DT, {0x09, 0x00, 0x08}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ring);
        KuSerializableObject<FpgaConfig> object;
        EXPECT_EQ(object.getName(), "fpga");
        object.getrConfig(0).deviceRingSize.setValue(c.ring);
        object.getrConfig(0).ramGrabMode.setValue(c.mode);
        const Bytes bytes = serialize(object);
        EXPECT_EQ(bytes, c.bytes);

        // Reads back from the prototype, so a round trip must restore the values just written.
        const FpgaConfig read = deserialize(object, bytes, FpgaConfig::prototype());
        EXPECT_EQ(kgrbStoredValue(read.deviceRingSize), c.ring);
        EXPECT_EQ(kgrbStoredValue(read.ramGrabMode), c.mode);
    }
}

TEST(KgrbFpgaConfig, DamagedRecordsKeepTheDefaults)
{
    struct Case
    {
        const char* what;
        Bytes bytes;
        bool ringWritable;
        int ring;
        unsigned long mode;
        const char* warning;
    };
    const char* ringRange =
        "KuBitFileBuffer::readBits property \"GRAB_DEVICE_RINGBUFFER_SIZE_I\" out of range, using defaults";
    const char* modeRange =
        "KuBitFileBuffer::readBits property \"GRAB_DEVICE_RAMGRAB_MODE_E\" out of range, using defaults";
    // Expected values come from the bytes. 0x29 is fill 1 | 5 << 3, and 0x10 is mode index 2. An
    // out-of-range ring becomes 3 while the mode is still read. An out-of-range mode becomes
    // BUFFERING while the ring is still read. A read-only ring keeps start's 7. Fill count 5
    // leaves 24 - 5 = 19 = 3 + 16 bits, so the mode index is absent and gets its default.
    const Case cases[] = {
        // 101 << 3 = 0x328, index 2
        {"ring size 101", {0x29, 0x03, 0x10}, true, 3, PROPID_GRAB_DEVICE_RAMGRAB_MODE_LOW_LATENCY, ringRange},
        {"ring size 0", {0x01, 0x00, 0x10}, true, 3, PROPID_GRAB_DEVICE_RAMGRAB_MODE_LOW_LATENCY, ringRange},
        // index 9
        {"mode index 9", {0x29, 0x00, 0x48}, true, 5, PROPID_GRAB_DEVICE_RAMGRAB_MODE_BUFFERING, modeRange},
        {"read-only ring size", {0x29, 0x00, 0x08}, false, 7, PROPID_GRAB_DEVICE_RAMGRAB_MODE_BUFFERING_DT,
         "KuBitFileBuffer::readBits property \"GRAB_DEVICE_RINGBUFFER_SIZE_I\" is read-only. read ignored."},
        // fill count 5: 19 meaningful bits
        {"ends after the ring size", {0x2D, 0x00, 0x00}, true, 5, PROPID_GRAB_DEVICE_RAMGRAB_MODE_BUFFERING, nullptr},
        {"empty", {}, true, 3, PROPID_GRAB_DEVICE_RAMGRAB_MODE_BUFFERING, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KuSerializableObject<FpgaConfig> object;
        // Start differs from the defaults (3, BUFFERING), so each case shows whether a field came
        // from start, from the bytes or from the defaults.
        FpgaConfig start = FpgaConfig::prototype();
        start.deviceRingSize.setValue(7);
        start.ramGrabMode.setValue(PROPID_GRAB_DEVICE_RAMGRAB_MODE_LOW_LATENCY_DT);
        start.deviceRingSize.setWritable(c.ringWritable);
        grbtest::LogCapture log;
        const FpgaConfig read = deserialize(object, c.bytes, start);
        EXPECT_EQ(kgrbStoredValue(read.deviceRingSize), c.ring);
        EXPECT_EQ(kgrbStoredValue(read.ramGrabMode), c.mode);
        // A damaged case must log its exact warning. Cases without a warning must log no readBits
        // line at all. On failure the first captured line is printed.
        if (c.warning)
            EXPECT_TRUE(log.contains(c.warning)) << (log.lines.empty() ? "" : log.lines.front());
        else
            EXPECT_EQ(log.countContaining("KuBitFileBuffer::readBits"), 0u);
    }
}
