// The simulated camera server's own grabber: source formats, the current format (the server's
// PROPID_GRAB_SOURCE_FORMAT_E selects it), correction tables, converter records, its clock and the
// ROI mapping, answered through the server's request handlers.

#include "sim/ethcameraserver.h"

#include "ethernet/kethcamprotocol.h"

#include <algorithm>
#include <chrono>
#include <cstring>

using namespace KethCamProtocol;

namespace sim {

namespace {

// The enum property whose value is 0x30000000 plus the current format index; enableGrabber
// publishes one option entry per format with id 0x30000000 + i, and selectFormat and the
// CMD_GET_FORMAT handler convert between the two forms.
constexpr uint32_t SOURCE_FORMAT_PROPERTY = 0x3000;
// Published only when the model asks for it, with two option entries whose ids are 0x21400000 and
// 0x21400001.
constexpr uint32_t FPGA_DESIGN_PROPERTY = 0x2140;
// Property type numbers as the protocol uses them: 1 bool, 2 int, 5 enum.
constexpr uint32_t T_BOOL = 1;
constexpr uint32_t T_INT = 2;
constexpr uint32_t T_ENUM = 5;

// Writes v as two 32-bit words, the low word at p and the high word at p + 4; the cast to uint64_t
// keeps the shift of a negative value well defined.
void putI64(uint8_t* p, int64_t v)
{
    writeU32(p, uint32_t(uint64_t(v)));
    writeU32(p + 4, uint32_t(uint64_t(v) >> 32));
}

} // namespace

// Scales steady_clock nanoseconds to ticks of clockRate per second and adds clockOffset; with
// clockRate 1000000 and 2.5e9 ns the result is 2500000 plus the offset. The time is read before
// the lock is taken, so waiting for the lock does not move the reading.
int64_t EthCameraServer::serverClock() const
{
    const int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    std::lock_guard lock(m_modelMutex);
    return int64_t(double(ns) * double(m_grabberModel.clockRate) / 1e9) + m_grabberModel.clockOffset;
}

// Locking wrapper; propertyAnswer calls the Locked variant directly because modelAnswer already
// holds m_modelMutex.
std::vector<uint8_t> EthCameraServer::formatListPayload() const
{
    std::lock_guard lock(m_modelMutex);
    return formatListPayloadLocked();
}

// Each format becomes an 80-byte entry: colorFormat, modifier, width and height as words, then the
// description in bytes 16 to 79, cut at 64 bytes and zero-filled when shorter. An empty format
// list gives an empty payload.
std::vector<uint8_t> EthCameraServer::formatListPayloadLocked() const
{
    std::vector<uint8_t> out;
    for (const SourceFormat& f : m_grabberModel.formats) {
        std::vector<uint8_t> entry = u32s({f.colorFormat, f.modifier, f.width, f.height});
        entry.resize(80, 0);
        std::memcpy(entry.data() + 16, f.description.data(), std::min<size_t>(64, f.description.size()));
        out.insert(out.end(), entry.begin(), entry.end());
    }
    return out;
}

// ~0u in any argument means "take it from the model": index ~0u becomes formatIndex, and lineSize
// or imageSize ~0u becomes that format's value, but only when the index is in range; otherwise ~0u
// is sent as it is. With 3 formats, index 5 and lineSize ~0u, the words are {5, ~0u, imageSize}.
std::vector<uint8_t> EthCameraServer::formatPayload(uint32_t index, uint32_t lineSize, uint32_t imageSize) const
{
    std::lock_guard lock(m_modelMutex);
    const GrabberModel& m = m_grabberModel;
    const uint32_t current = index == ~0u ? m.formatIndex : index;
    const SourceFormat* f = current < m.formats.size() ? &m.formats[current] : nullptr;
    return u32s({current, lineSize == ~0u && f ? f->lineSize : lineSize, imageSize == ~0u && f ? f->imageSize : imageSize});
}

void EthCameraServer::notifyFormat(uint32_t index, uint32_t lineSize, uint32_t imageSize)
{
    sendNotification(CMD_NOTIFY_FORMAT, formatPayload(index, lineSize, imageSize));
}

// The index and the enum property's value change together under the lock; the notification follows
// after the lock is released because formatPayload takes m_modelMutex itself. The index is not
// range-checked here.
void EthCameraServer::selectFormat(uint32_t index)
{
    {
        std::lock_guard lock(m_modelMutex);
        m_grabberModel.formatIndex = index;
        for (Property& property : m_properties)
            if (property.id == SOURCE_FORMAT_PROPERTY)
                property.value = u32s({0x30000000u + index});
    }
    notifyFormat();
}

// An explicit portIds list takes precedence; without one, sensorPorts ports exist and portId
// numbers them 1, 2, 3 and so on.
uint32_t EthCameraServer::portCount() const
{
    return m_model.portIds.empty() ? m_model.sensorPorts : uint32_t(m_model.portIds.size());
}

uint16_t EthCameraServer::portId(uint32_t index) const
{
    // Precondition: index < portCount(), since the explicit list is indexed unchecked.
    return m_model.portIds.empty() ? uint16_t(index + 1) : m_model.portIds[index];
}

uint32_t EthCameraServer::enabledPorts() const
{
    std::lock_guard lock(m_modelMutex);
    return enabledPortsLocked();
}

// Caller holds m_modelMutex. The mask starts with one bit per port, capped at 32; 32 ports take
// ~0u directly because 1u << 32 is undefined. A sensor-enable property whose value is the single
// byte 0 clears the bit of every port with the matching id. Example: port ids {1, 3} give 0b11,
// and enable property for id 3 set to 0 leaves 0b01. Any other value size or nonzero byte counts
// as enabled.
uint32_t EthCameraServer::enabledPortsLocked() const
{
    const uint32_t ports = std::min<uint32_t>(portCount(), 32);
    uint32_t mask = ports == 32 ? ~0u : (1u << ports) - 1u;
    for (const Property& property : m_properties) {
        if (property.id < SENSOR_ENABLE_PROPERTY || property.id >= SENSOR_ENABLE_PROPERTY + 4 ||
            property.value.size() != 1 || property.value[0] != 0)
            continue;
        for (uint32_t i = 0; i < ports; ++i)
            if (portId(i) == property.id - SENSOR_ENABLE_PROPERTY + 1)
                mask &= ~(1u << i);
    }
    return mask;
}

void EthCameraServer::notifyFormatList(std::vector<uint8_t> payload)
{
    sendNotification(CMD_NOTIFY_SOURCE_FORMAT_LIST, std::move(payload));
}

// m_fullFormats keeps the whole-sensor formats; fitFormatsToRegionLocked and the region mapping
// refer back to them after m_grabberModel.formats has been shrunk to a region.
void EthCameraServer::enableGrabber(const GrabberModel& model)
{
    {
        std::lock_guard lock(m_modelMutex);
        m_grabber = true;
        m_grabberModel = model;
        m_fullFormats = model.formats;
        const uint32_t n = uint32_t(model.formats.size());
        const uint32_t value = 0x30000000u + model.formatIndex;
        // The sensor is as large as the largest image the grabber sends; the region of interest
        // spans it.
        uint32_t width = 0, height = 0;
        for (const SourceFormat& format : model.formats) {
            width = std::max(width, format.width);
            height = std::max(height, format.height);
        }
        // With no formats, width and height stay 0, so the loop stops at once and the existing
        // sensor size and region remain.
        for (Property& property : m_properties) {
            if (n == 0)
                break;
            if (property.id == SENSOR_SIZE_PROPERTY)
                property.value = u32s({width, height});
            else if (property.id == REGION_PROPERTY)
                property.value = property.defaultValue = property.max = u32s({0, 0, width, height});
        }
        // The range spans the option ids: for 3 formats, 0x30000000 to 0x30000002. With no formats
        // the maximum equals the minimum.
        m_properties.push_back({SOURCE_FORMAT_PROPERTY, T_ENUM, true, "PROPID_GRAB_SOURCE_FORMAT_E", "Source format",
                                u32s({value}), u32s({0x30000000u}), u32s({0x30000000u}),
                                u32s({0x30000000u + (n ? n - 1 : 0)}), {}});
        for (uint32_t i = 0; i < n; ++i)
            m_properties.push_back({0x30000000u + i, T_INT, false, "PROPID_GRAB_SOURCE_FORMAT_E_" + std::to_string(i),
                                    model.formats[i].description, u32s({i}), {}, {}, {}, {}});
        // One enable per port id 1 to 4; a single port cannot be switched off.
        uint32_t published = 0;
        // The published bitmask keeps a duplicated port id to one property; ids outside 1 to 4 get
        // none. The one-byte value {1} matches the single-byte check in enabledPortsLocked.
        for (uint32_t i = 0; i < portCount(); ++i) {
            const uint32_t id = portId(i);
            if (id < 1 || id > 4 || (published & (1u << id)))
                continue;
            published |= 1u << id;
            m_properties.push_back({SENSOR_ENABLE_PROPERTY + id - 1, T_BOOL, portCount() > 1,
                                    "PROPID_GRAB_SENSOR_ENABLE_" + std::to_string(id) + "_B",
                                    "Sensor Enable: Port #" + std::to_string(id), {1}, {1}, {0}, {1}, {}});
        }
        if (model.publishDesign) {
            m_properties.push_back({FPGA_DESIGN_PROPERTY, T_ENUM, true, "PROPID_CAM_FPGA_DESIGN_E", "FPGA design",
                                    u32s({model.designValue}), u32s({0x21400000u}), u32s({0x21400000u}),
                                    u32s({0x21400001u}), {}});
            for (uint32_t i = 0; i < 2; ++i)
                m_properties.push_back({0x21400000u + i, T_INT, false, "PROPID_CAM_FPGA_DESIGN_E_" + std::to_string(i),
                                        i ? "Design 1" : "Pending", u32s({i}), {}, {}, {}, {}});
        }
    }
    // Installed after the lock is released; the handlers lock m_modelMutex themselves when they
    // run.
    installGrabberHandlers();
}

void EthCameraServer::installGrabberHandlers()
{
    // Every handler counts its request and answers with the request's tan.
    setHandler(CMD_GET_SOURCE_FORMAT_LIST, [this](const Frame& request, std::vector<Frame>& out) {
        ++m_grabberCounters.formatLists;
        out.push_back(Frame{CMD_NOTIFY_SOURCE_FORMAT_LIST, request.tan, formatListPayload()});
    });
    // The property value is read first, through getPropertyValue, which locks on its own.
    // formatIndex follows it only when it decodes to a valid index, so a source format set through
    // a property set takes effect here. A value below 0x30000000 wraps to a huge index and is
    // ignored.
    setHandler(CMD_GET_FORMAT, [this](const Frame& request, std::vector<Frame>& out) {
        ++m_grabberCounters.formats;
        const std::vector<uint8_t> value = getPropertyValue(SOURCE_FORMAT_PROPERTY);
        {
            std::lock_guard lock(m_modelMutex);
            if (value.size() >= 4) {
                const uint32_t index = readU32(value.data()) - 0x30000000u;
                if (index < m_grabberModel.formats.size())
                    m_grabberModel.formatIndex = index;
            }
        }
        out.push_back(Frame{CMD_NOTIFY_FORMAT, request.tan, formatPayload(~0u, ~0u, ~0u)});
    });
    setHandler(CMD_GET_LUT, [this](const Frame& request, std::vector<Frame>& out) {
        ++m_grabberCounters.luts;
        // A payload shorter than a word gives port 0. An out-of-range format index leaves f
        // default-constructed in the five-word header that precedes the LUT bytes.
        const uint32_t port = request.payload.size() >= 4 ? readU32(request.payload.data()) : 0;
        std::lock_guard lock(m_modelMutex);
        const GrabberModel& m = m_grabberModel;
        SourceFormat f;
        if (m.formatIndex < m.formats.size())
            f = m.formats[m.formatIndex];
        std::vector<uint8_t> payload = u32s({port, f.colorFormat, f.modifier, f.width, f.height});
        payload.insert(payload.end(), m.lut.begin(), m.lut.end());
        out.push_back(Frame{CMD_NOTIFY_LUT, request.tan, std::move(payload)});
    });
    setHandler(CMD_GET_CONVERTER_CONFIG, [this](const Frame& request, std::vector<Frame>& out) {
        ++m_grabberCounters.converterConfigs;
        const uint32_t port = request.payload.size() >= 4 ? readU32(request.payload.data()) : 0;
        std::lock_guard lock(m_modelMutex);
        std::vector<uint8_t> payload = u32s({port});
        payload.insert(payload.end(), m_grabberModel.converterConfig.begin(), m_grabberModel.converterConfig.end());
        out.push_back(Frame{CMD_NOTIFY_CONVERTER_CONFIG, request.tan, std::move(payload)});
    });
    setHandler(CMD_SYNC_TIMESTAMPS, [this](const Frame& request, std::vector<Frame>& out) {
        ++m_grabberCounters.syncs;
        // Reply layout: bytes 0 to 7 echo the request's first 8 bytes, bytes 8 to 15 stay zero,
        // bytes 16 to 23 carry the server clock and bytes 24 to 31 carry the clock rate.
        // serverClock runs before the lock because it takes m_modelMutex itself.
        std::vector<uint8_t> payload(32, 0);
        if (request.payload.size() >= 8)
            std::memcpy(payload.data(), request.payload.data(), 8);
        putI64(payload.data() + 16, serverClock());
        std::lock_guard lock(m_modelMutex);
        putI64(payload.data() + 24, m_grabberModel.clockRate);
        out.push_back(Frame{CMD_REPLY_SYNC_TIMESTAMPS, request.tan, std::move(payload)});
    });
    // One body serves both directions; replyCode chooses which way mapRegionLocked converts.
    const auto roi = [this](uint32_t replyCode) {
        return [this, replyCode](const Frame& request, std::vector<Frame>& out) {
            ++m_grabberCounters.roiMaps;
            std::vector<uint8_t> payload = request.payload;
            // Padding to 24 bytes makes short requests read as zeros: the property id is at offset
            // 4 and the rectangle at offsets 8 to 23. Only the region property is mapped, but
            // roiShift is added to x and y of every request. roiReplySize then cuts or pads the
            // reply.
            payload.resize(24, 0);
            std::lock_guard lock(m_modelMutex);
            if (readU32(payload.data() + 4) == REGION_PROPERTY)
                mapRegionLocked(payload.data() + 8, replyCode == CMD_REPLY_MAP_ROI_PROP2SOURCE);
            for (uint32_t k = 0; k < 2; ++k)
                writeU32(payload.data() + 8 + 4 * k, readU32(payload.data() + 8 + 4 * k) + uint32_t(m_grabberModel.roiShift));
            payload.resize(m_grabberModel.roiReplySize, 0);
            out.push_back(Frame{replyCode, request.tan, std::move(payload)});
        };
    };
    setHandler(CMD_MAP_ROI_PROP2SOURCE, roi(CMD_REPLY_MAP_ROI_PROP2SOURCE));
    setHandler(CMD_MAP_ROI_SOURCE2PROP, roi(CMD_REPLY_MAP_ROI_SOURCE2PROP));
    setHandler(CMD_RESET_FRAME_COUNTER, [this](const Frame& request, std::vector<Frame>& out) {
        ++m_grabberCounters.counterResets;
        {
            // Every port's next image carries 0, also when the image thread is choosing its port.
            std::lock_guard lock(m_imageMutex);
            // The counters change under m_imageMutex, and m_nextPort returns to the first port so
            // the next round starts from port 0; the reply is an error frame with code 0.
            m_frameCounter = 0;
            m_nextPort = 0;
            ++m_counterResets;
        }
        out.push_back(errorFrame(request.tan, 0, ""));
    });
}

} // namespace sim
