// Set-up shared by the sensor driver tests: counting callback sinks, the register writes read back
// from the simulated bus log, property access through a rig's `sensor`, and a record written to and
// read from bytes.
#pragma once

#include "foundation/records/kubitfilebuffer.h"
#include "foundation/core/kucallback.h"
#include "foundation/memory/kudatabuffer.h"
#include "foundation/files/kudatabufferfilehandle.h"
#include "foundation/files/kufile.h"
#include "foundation/transfers/khwtransfer.h"
#include "foundation/properties/kupropertycallbacks.h"
#include "foundation/properties/kupropertyreference.h"
#include "hardware/khwcamsensorformatchanged.h"
#include "hardware/khwcamsensortimingchanged.h"
#include "hardware/khwi2cdac.h"
#include "hardware/sensors/khwmt9m413.h"
#include "sim/i2cbus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace sensortest {

using Write = std::pair<unsigned, unsigned>; // register, value
using Writes = std::vector<Write>;
using Bytes = std::vector<unsigned char>;

// Counts the callbacks of type T it receives.
template <class T>
class CountingSink : public KuCallbackSink<T>
{
public:
    typename T::tResult onCallback(const T&) override
    {
        ++count;
        return typename T::tResult();
    }
    int count = 0;
};

using TimingSink = CountingSink<KhwCamSensorTimingChanged>;
using AttribsSink = CountingSink<KuPropertyAttribsChangedCallback>;
using FormatSink = CountingSink<KhwCamSensorFormatChanged>;

// Which operations of the bus log count and what is expected of them.
struct WriteLog
{
    enum Address
    {
        ANY, // every write counts, whatever its address
        ONLY, // only the writes to `address` count; other devices share the bus
        EVERY, // every operation, read or write, must go to `address`
    };
    unsigned width = 1; // bytes a register, most significant first
    Address rule = ANY;
    unsigned address = 0;
    bool oneRegister = false; // every write must carry exactly one register
};

// The register writes on `bus` since its log was cleared, one entry per register from the
// operation's subaddress up; every operation checked carries the flags 3 (I2C, one-byte
// subaddress). Clears the log.
inline Writes busWrites(sim::I2cBus& bus, const WriteLog& log)
{
    Writes result;
    for (const sim::I2cOp& op : bus.getLog()) {
        if (log.rule == WriteLog::EVERY) {
            EXPECT_EQ(op.address, log.address);
            EXPECT_EQ(op.flags, 0x03);
        }
        if (op.kind != sim::I2cOp::WRITE)
            continue;
        if (log.rule == WriteLog::ONLY && op.address != log.address)
            continue;
        if (log.rule != WriteLog::EVERY) {
            EXPECT_EQ(op.flags, 0x03);
        }
        if (log.oneRegister) {
            EXPECT_EQ(op.bytes.size(), log.width);
            if (op.bytes.size() != log.width)
                continue;
        }
        for (size_t i = 0; i + log.width <= op.bytes.size(); i += log.width) {
            unsigned value = 0;
            for (size_t b = 0; b < log.width; ++b)
                value = value << 8 | op.bytes[i + b];
            result.push_back({unsigned(op.subaddress + i / log.width), value});
        }
    }
    bus.clearLog();
    return result;
}

inline bool contains(const Writes& w, const Write& x)
{
    return std::find(w.begin(), w.end(), x) != w.end();
}

// Property access through the `sensor` member of the rig R; `set` hands back the write's transfer.
template <class R>
struct PropertyAccess
{
    KuPropertyReference ref(uint32_t id) { return static_cast<R&>(*this).sensor.getPropertyReference(id); }
    bool has(uint32_t id) { return ref(id).isValid(); }
    template <class T>
    KhwTransfer set(uint32_t id, const T& value)
    {
        return ref(id).set(value).template get<KhwTransfer>();
    }
    template <class T>
    T get(uint32_t id)
    {
        return ref(id).template get<T>();
    }
    auto& current() { return static_cast<R&>(*this).sensor.getrConfig(0); }
};

// As PropertyAccess, but `set` waits for the write and throws its failure.
template <class R>
struct CheckedPropertyAccess : PropertyAccess<R>
{
    template <class T>
    void set(uint32_t id, const T& value)
    {
        PropertyAccess<R>::set(id, value).checkPending();
    }
};

template <class P>
auto value(P& property)
{
    return static_cast<typename P::tTypedPart&>(property).getValue();
}

// `record` written through a bit buffer; `args` go to its writeRecord (e.g. a record name).
template <class R, class... A>
Bytes writeRecord(R record, const A&... args)
{
    KuDataBuffer<unsigned char> bytes;
    {
        KuFile file(std::make_unique<KuDataBufferFileHandle>(&bytes, false));
        KuBitFileBuffer bits(&file, KuBitFileBuffer::MODE_WRITE, KuBitFileBuffer::kDefaultInitialSize);
        record.writeRecord(bits, args...);
        bits.complete();
    }
    const unsigned char* p = bytes.getConstPtr();
    return p ? Bytes(p, p + bytes.getLength()) : Bytes();
}

// `bytes` read over `record`, so that fields the reader leaves keep their values there.
template <class R, class... A>
R readRecordOver(const Bytes& bytes, R record, const A&... args)
{
    KuDataBuffer<unsigned char> buffer(uint32_t(bytes.size()), bytes.data());
    KuFile file(std::make_unique<KuDataBufferFileHandle>(buffer));
    KuBitFileBuffer bits(&file, KuBitFileBuffer::MODE_READ, KuBitFileBuffer::kDefaultInitialSize);
    record.readRecord(bits, args...);
    return record;
}

// The MT9M413's eight voltages on two 4-port DACs, in record order: the first four on ports 0 to 3
// of a, the others on ports 0 to 3 of b; the ids in `without` get no channel.
inline KhwMT9M413::tDacChannels mt9m413Channels(KhwI2cDac& a, KhwI2cDac& b, const std::vector<uint32_t>& without)
{
    const uint32_t ids[] = {PROPID_CAM_VLP_VOLTAGE_F,  PROPID_CAM_VREF1_VOLTAGE_F,       PROPID_CAM_VREF2_VOLTAGE_F,
                            PROPID_CAM_VREF4_VOLTAGE_F, PROPID_CAM_VLN1_VOLTAGE_F,        PROPID_CAM_VLN2_VOLTAGE_F,
                            PROPID_CAM_DARK_OFFSET_VOLTAGE_F, PROPID_CAM_VRST_PIX_VOLTAGE_F};
    KhwMT9M413::tDacChannels map;
    for (uint32_t i = 0; i < 8; ++i)
        if (std::find(without.begin(), without.end(), ids[i]) == without.end())
            map[ids[i]] = {i < 4 ? &a : &b, i % 4};
    return map;
}

} // namespace sensortest
