// The simulated camera's settings, files and stored configurations.
#include "sim/ethcameraserver.h"

#include "ethernet/kethcamprotocol.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <bit>
#include <cstring>

using namespace KethCamProtocol;

namespace sim {

namespace {

// Property types and attributes as the protocol numbers them.
enum : uint32_t {
    // Type numbers as the protocol gives them; valueSize turns each into its wire byte count.
    T_BOOL = 1,
    T_INT = 2,
    T_FLOAT = 3,
    T_STRING = 4,
    T_ENUM = 5,
    T_SIZE = 6,
    T_POINT = 7,
    T_RECT = 8,
    T_ACTION = 10,
};
enum : uint32_t {
    // Attribute bits name what a CMD_NOTIFY_PROPERTY_ATTRIB carries; A_VALUE also serves as the
    // write mask a writable property announces.
    A_DESCRIPTION = 0x10,
    A_WRITEMASK = 0x40,
    A_VALUE = 0x10000,
    A_DEFAULT = 0x20000,
    A_MIN = 0x40000,
    A_MAX = 0x80000,
    A_STEP = 0x100000,
};

// Same id as the exposure entry in defaultProperties.
constexpr uint32_t EXPOSURE_PROPERTY = 0x1001;
// Absent from defaultProperties; estimateFrameRateLocked does nothing unless a supplied property
// list contains it.
constexpr uint32_t ESTIMATED_FRAME_RATE_PROPERTY = 0x3004;
// Property list entry: id at 0, type at 4, write mask at 12, and the name in the last 128 bytes
// from offset 16.
constexpr size_t ENTRY_SIZE = 144;
constexpr size_t NAME_SIZE = 128;
// Directory entry: flags at 0, size at 4, and the name in the last 64 bytes from offset 8.
constexpr size_t DIR_ENTRY_SIZE = 72;
constexpr size_t DIR_NAME_SIZE = 64;
// Reported as two words, low word first; the high word is nonzero.
constexpr uint64_t BYTES_FREE = 0x123456789ull;
// Starts every block that snapshot writes; apply rejects any block without it.
const char CONFIG_MAGIC[4] = {'Z', 'C', 'F', 'G'};

// Takes signed values so negative limits such as the readout origin's -100 can be written
// directly; each becomes one word through writeU32.
std::vector<uint8_t> words(std::initializer_list<int32_t> values)
{
    std::vector<uint8_t> out(values.size() * 4);
    size_t at = 0;
    for (const int32_t v : values) {
        writeU32(out.data() + at, uint32_t(v));
        at += 4;
    }
    return out;
}

// The float's bit pattern as one word.
std::vector<uint8_t> f32(float v)
{
    return words({int32_t(std::bit_cast<uint32_t>(v))});
}

// The text's bytes with no terminator.
std::vector<uint8_t> bytesOf(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The byte count of a value of the type; -1: any (string).
int valueSize(uint32_t type)
{
    switch (type) {
    case T_BOOL:
        return 1;
    case T_INT:
    case T_FLOAT:
    case T_ENUM:
        return 4;
    case T_SIZE:
    case T_POINT:
        return 8;
    case T_RECT:
        return 16;
    case T_STRING:
        return -1;
    // An action's value has zero bytes, so setting an action must send nothing after the 16-byte
    // header.
    case T_ACTION:
        return 0;
    default:
        return -2; // no wire form
    }
}

void putU32(std::vector<uint8_t>& out, uint32_t v)
{
    const size_t at = out.size();
    out.resize(at + 4);
    writeU32(out.data() + at, v);
}

// "a//b/" -> "a/b"; a leading '/' is dropped.
std::string normalise(const std::string& path)
{
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
        const size_t next = path.find('/', i);
        const std::string part = path.substr(i, next == std::string::npos ? std::string::npos : next - i);
        if (!part.empty() && part != ".") {
            if (!out.empty())
                out += '/';
            out += part;
        }
        if (next == std::string::npos)
            break;
        i = next + 1;
    }
    return out;
}

std::string parentOf(const std::string& path)
{
    // A name without '/' gives the empty string, which file open and directory creation then look
    // up as the parent.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// CMD_NOTIFY_PROPERTY_ATTRIB {id, type, tan, attrib} + bytes, numbered by the server when sent.
EthCameraServer::Frame attribFrame(const EthCameraServer::Property& property, uint32_t tan, uint32_t attrib,
                                   uint32_t type, const std::vector<uint8_t>& bytes)
{
    // The frame's own tan is 0; the request's tan travels in the third payload word.
    EthCameraServer::Frame frame{CMD_NOTIFY_PROPERTY_ATTRIB, 0,
                                 words({int32_t(property.id), int32_t(type), int32_t(tan), int32_t(attrib)})};
    frame.payload.insert(frame.payload.end(), bytes.begin(), bytes.end());
    return frame;
}

std::string pathOf(const EthCameraServer::Frame& request, size_t offset)
{
    // A payload shorter than the offset gives the empty path, which every caller refuses.
    if (request.payload.size() < offset)
        return std::string();
    return normalise(std::string(request.payload.begin() + ptrdiff_t(offset), request.payload.end()));
}

} // namespace

std::vector<EthCameraServer::Property> EthCameraServer::defaultProperties()
{
    std::vector<Property> p;
    // Enum entries take option ids as value and range (0x10080000 and up); the region's minimum
    // {0, 0, 1, 1} and default span the 1280 by 1024 sensor size.
    p.push_back({0x1001, T_FLOAT, true, "PROPID_CAM_EXPOSURE_TIME_F", "Exposure time in ms", f32(10.0f), f32(10.0f),
                 f32(0.1f), f32(1000.0f), {}});
    p.push_back({0x1003, T_BOOL, true, "PROPID_CAM_AUTO_EXPOSURE_B", "Automatic exposure", {0}, {0}, {0}, {1}, {}});
    p.push_back({0x1005, T_INT, true, "PROPID_CAM_MASTER_CLOCK_DIVIDER_I", "Clock divider", words({2}), words({1}),
                 words({1}), words({16}), words({1})});
    p.push_back({0x1008, T_ENUM, true, "PROPID_CAM_READOUT_MODE_E", "Readout mode", words({0x10080000}),
                 words({0x10080000}), words({0x10080000}), words({0x10080001}), {}});
    p.push_back({0x10080000, T_INT, false, "PROPID_CAM_READOUT_MODE_E_NORMAL", "Normal", words({0}), {}, {}, {}, {}});
    p.push_back({0x10080001, T_INT, false, "PROPID_CAM_READOUT_MODE_E_BINNED", "Binned", words({1}), {}, {}, {}, {}});
    p.push_back({0x1040, T_SIZE, false, "PROPID_CAM_SENSOR_SIZE_I", "Sensor size", words({1280, 1024}), {}, {}, {}, {}});
    p.push_back({0x1041, T_RECT, true, "PROPID_CAM_ROI_RECT_I", "Region of interest", words({0, 0, 1280, 1024}),
                 words({0, 0, 1280, 1024}), words({0, 0, 1, 1}), words({0, 0, 1280, 1024}), {}});
    p.push_back({0x3001, T_POINT, true, "PROPID_GRAB_READOUT_ORIGIN_POINT_I", "Readout origin", words({0, 0}), {},
                 words({-100, -100}), words({100, 100}), {}});
    p.push_back({0x3007, T_STRING, true, "PROPID_GRAB_CONFIG_DESCRIPTION_S", "Description", bytesOf("default"), {}, {},
                 {}, {}});
    p.push_back({ACTION_PROPERTY, T_ACTION, true, "PROPID_ETH_RESET_STATISTICS", "Resets the statistics", {}, {}, {}, {},
                 {}});
    p.push_back({PACKET_SIZE_PROPERTY, T_INT, true, "PROPID_ETH_PACKET_SIZE_I", "Image packet size in bytes",
                 words({1472}), words({1472}), words({64}), words({65000}), words({4})});
    return p;
}

void EthCameraServer::setProperties(std::vector<Property> properties)
{
    std::lock_guard lock(m_modelMutex);
    // Replaces the whole list, including anything enableGrabber or addShutdownAction appended
    // earlier.
    m_properties = std::move(properties);
}

std::vector<EthCameraServer::Property> EthCameraServer::getProperties() const
{
    std::lock_guard lock(m_modelMutex);
    return m_properties;
}

std::vector<uint8_t> EthCameraServer::getPropertyValue(uint32_t id) const
{
    std::lock_guard lock(m_modelMutex);
    for (const Property& property : m_properties)
        if (property.id == id)
            return property.value;
    // An unknown id gives the same empty vector as an empty string value.
    return {};
}

void EthCameraServer::setModelFaults(const ModelFaults& faults)
{
    std::lock_guard lock(m_modelMutex);
    m_modelFaults = faults;
}

void EthCameraServer::putFile(const std::string& path, const std::vector<uint8_t>& data)
{
    std::lock_guard lock(m_modelMutex);
    const std::string name = normalise(path);
    // Marks every ancestor a directory, so "a/b/c" makes "a/b" and "a"; an ancestor that was a
    // file keeps its bytes but becomes a directory.
    for (std::string dir = parentOf(name); !dir.empty(); dir = parentOf(dir))
        m_files[dir].directory = true;
    m_files[name] = FileNode{false, data};
}

bool EthCameraServer::getFile(const std::string& path, std::vector<uint8_t>& data) const
{
    std::lock_guard lock(m_modelMutex);
    const auto found = m_files.find(normalise(path));
    // Directories and missing names both give false and leave data untouched.
    if (found == m_files.end() || found->second.directory)
        return false;
    data = found->second.data;
    return true;
}

size_t EthCameraServer::getOpenFileCount() const
{
    std::lock_guard lock(m_modelMutex);
    return m_handles.size();
}

std::vector<uint8_t> EthCameraServer::getStoredConfig(uint32_t slot) const
{
    std::lock_guard lock(m_modelMutex);
    // An out-of-range slot and an empty slot both give an empty vector.
    return slot < m_configs.size() ? m_configs[slot] : std::vector<uint8_t>();
}

void EthCameraServer::sendNotification(uint32_t code, std::vector<uint8_t> payload)
{
    // Notifications carry tan 0 and go to every connection broadcast reaches.
    broadcast(Frame{code, 0, std::move(payload)});
}

void EthCameraServer::sendPropertyAttrib(uint32_t id, uint32_t type, uint32_t tan, uint32_t attrib,
                                         std::vector<uint8_t> bytes)
{
    // Same payload layout as attribFrame, but broadcast instead of queued as an answer.
    std::vector<uint8_t> payload = words({int32_t(id), int32_t(type), int32_t(tan), int32_t(attrib)});
    payload.insert(payload.end(), bytes.begin(), bytes.end());
    sendNotification(CMD_NOTIFY_PROPERTY_ATTRIB, std::move(payload));
}

void EthCameraServer::addShutdownAction()
{
    std::lock_guard lock(m_modelMutex);
    // Adding the action twice leaves a single entry.
    for (const Property& property : m_properties)
        if (property.id == SHUTDOWN_PROPERTY)
            return;
    m_properties.push_back(
        {SHUTDOWN_PROPERTY, T_ACTION, true, "PROPID_DEVICE_SHUTDOWN", "Shuts the device down", {}, {}, {}, {}, {}});
}

void EthCameraServer::announceShutdown()
{
    // A value attribute with no bytes, tan 0.
    sendPropertyAttrib(SHUTDOWN_PROPERTY, T_ACTION, 0, A_VALUE, {});
}

std::vector<uint8_t> EthCameraServer::propertyEntry(uint32_t id, uint32_t type, uint32_t writeMask,
                                                    const std::string& name)
{
    std::vector<uint8_t> entry(ENTRY_SIZE, 0);
    writeU32(entry.data(), id);
    writeU32(entry.data() + 4, type);
    writeU32(entry.data() + 12, writeMask);
    // Names longer than 128 bytes are cut with no terminator; shorter ones are zero-filled.
    std::memcpy(entry.data() + 16, name.data(), std::min(name.size(), NAME_SIZE));
    return entry;
}

std::vector<uint8_t> EthCameraServer::propertyListPayload() const
{
    std::vector<uint8_t> list;
    for (const Property& property : m_properties) {
        const std::vector<uint8_t> entry =
            propertyEntry(property.id, property.type, property.writable ? uint32_t(A_VALUE) : 0u, property.name);
        list.insert(list.end(), entry.begin(), entry.end());
    }
    // The 56 extra zero bytes are less than one 144-byte entry, so a reader has to drop a trailing
    // fragment; the fault flag leaves only whole entries. Caller holds m_modelMutex.
    if (!m_modelFaults.listWholeEntriesOnly)
        list.resize(list.size() + 56, 0);
    return list;
}

void EthCameraServer::setSetObserver(SetObserver observer)
{
    std::lock_guard lock(m_modelMutex);
    m_setObserver = std::move(observer);
}

bool EthCameraServer::modelAnswer(const Frame& request, std::vector<Frame>& out)
{
    std::lock_guard lock(m_modelMutex);
    // One lock covers all three answers; each returns false for codes it does not handle, and
    // false overall means no model answer applied.
    return propertyAnswer(request, out) || fileAnswer(request, out) || configAnswer(request, out);
}

bool EthCameraServer::propertyAnswer(const Frame& request, std::vector<Frame>& out)
{
    if (request.code == CMD_GET_PROPERTY_LIST) {
        ++m_modelCounters.propertyLists;
        // Answer order: the list, then for each property with a wire form its description, write
        // mask and present limits, then one success frame carrying the request's tan.
        out.push_back(Frame{CMD_NOTIFY_PROPERTY_LIST, 0, propertyListPayload()});
        for (const Property& property : m_properties) {
            if (valueSize(property.type) == -2)
                continue;
            out.push_back(attribFrame(property, 0, A_DESCRIPTION, T_STRING, bytesOf(property.description)));
            // The payload's type field says how the bytes read: a text type would make the mask a
            // text, and an action carries no value bytes; the mask goes as the integer it is.
            const uint32_t maskType = property.type == T_STRING || property.type == T_ACTION ? T_INT : property.type;
            out.push_back(attribFrame(property, 0, A_WRITEMASK, maskType,
                                      words({int32_t(property.writable ? uint32_t(A_VALUE) : 0u)})));
            if (property.type == T_ACTION)
                continue;
            const std::pair<uint32_t, const std::vector<uint8_t>*> fields[] = {
                {A_DEFAULT, &property.defaultValue}, {A_MIN, &property.min}, {A_MAX, &property.max},
                {A_STEP, &property.step}, {A_VALUE, &property.value}};
            for (const auto& [attrib, bytes] : fields)
                if (!bytes->empty() || (attrib == A_VALUE && property.type == T_STRING))
                    out.push_back(attribFrame(property, 0, attrib, property.type, *bytes));
        }
        out.push_back(errorFrame(request.tan, 0, ""));
        return true;
    }
    if (request.code != CMD_SET_PROPERTY_ATTRIB)
        return false;
    // Checks run in order (length, id, attribute, type, writability, size, range), and each
    // refusal is code 3 with its own text.
    ++m_modelCounters.propertySets;
    auto refuse = [&](const std::string& text) {
        ++m_modelCounters.propertySetsRefused;
        out.push_back(errorFrame(request.tan, 3, text));
        return true;
    };
    const std::vector<uint8_t>& in = request.payload;
    if (in.size() < 16)
        return refuse("malformed property set");
    const uint32_t id = readU32(in.data());
    const uint32_t type = readU32(in.data() + 4);
    const uint32_t attrib = readU32(in.data() + 12);
    const auto property = std::find_if(m_properties.begin(), m_properties.end(), [&](const Property& p) { return p.id == id; });
    if (property == m_properties.end())
        return refuse("unknown property");
    if (attrib != A_VALUE)
        return refuse("only values can be set");
    if (type != property->type)
        return refuse("property type mismatch");
    if (!property->writable)
        return refuse("property is read-only");
    // The third header word, at offset 8, is not read here.
    const std::vector<uint8_t> bytes(in.begin() + 16, in.end());
    const int size = valueSize(type);
    if (size == -2 || (size >= 0 && bytes.size() != size_t(size)))
        return refuse("invalid value size");
    // Only ints with 4-byte limits are range-checked, as signed values; a float such as an
    // exposure of 5000 ms is stored despite its 1000 ms maximum.
    if (type == T_INT && property->min.size() == 4 && property->max.size() == 4) {
        const int32_t v = int32_t(readU32(bytes.data()));
        if (v < int32_t(readU32(property->min.data())) || v > int32_t(readU32(property->max.data())))
            return refuse("value out of range");
    }
    bool formatsChanged = false;
    const Property* estimate = nullptr;
    if (type != T_ACTION) {
        property->value = bytes;
        // The echo carries the request's tan. The observer runs while m_modelMutex is held and
        // sees the stored value.
        out.push_back(attribFrame(*property, request.tan, A_VALUE, type, bytes));
        if (m_setObserver)
            m_setObserver(*property);
        // the sensor reads out the region it accepted: the images take its size
        formatsChanged = id == REGION_PROPERTY && fitFormatsToRegionLocked();
        if (id == EXPOSURE_PROPERTY || (id >= SENSOR_ENABLE_PROPERTY && id < SENSOR_ENABLE_PROPERTY + 4))
            estimate = estimateFrameRateLocked();
    } else if (id == SHUTDOWN_PROPERTY) {
        out.push_back(attribFrame(*property, request.tan, A_VALUE, type, {}));
    }
    out.push_back(errorFrame(request.tan, 0, ""));
    // Follow-up notifications come after the success frame and carry tan 0.
    if (formatsChanged)
        out.push_back(Frame{CMD_NOTIFY_SOURCE_FORMAT_LIST, 0, formatListPayloadLocked()});
    if (estimate)
        out.push_back(attribFrame(*estimate, 0, A_VALUE, T_FLOAT, estimate->value));
    return true;
}

const EthCameraServer::Property* EthCameraServer::estimateFrameRateLocked()
{
    // The estimate as published (its default) is the rate of the images of every port at a short
    // exposure: the camera sends those of the enabled ports only, each port one per round, and a
    // sensor takes no more frames a second than its exposure allows.
    const auto find = [this](uint32_t id) {
        const auto it = std::find_if(m_properties.begin(), m_properties.end(), [id](const Property& p) { return p.id == id; });
        return it == m_properties.end() ? nullptr : &*it;
    };
    Property* estimate = find(ESTIMATED_FRAME_RATE_PROPERTY);
    const Property* exposure = find(EXPOSURE_PROPERTY);
    if (!estimate || estimate->type != T_FLOAT || estimate->defaultValue.size() != 4)
        return nullptr;
    // Scales the published default by enabled ports over all ports, then caps it at enabled times
    // 1000 / exposure. Default 60 with 4 ports and 2 enabled gives 30; 50 ms exposure caps at 40,
    // so 30 stays; 100 ms gives 20.
    const double enabled = double(std::popcount(enabledPortsLocked()));
    double rate = double(std::bit_cast<float>(readU32(estimate->defaultValue.data()))) * enabled /
                  double(std::max(1u, portCount()));
    const double exposureMs = exposure && exposure->value.size() == 4
                                  ? double(std::bit_cast<float>(readU32(exposure->value.data())))
                                  : 0.0;
    if (exposureMs > 0.0)
        rate = std::min(rate, 1000.0 / exposureMs * enabled);
    const std::vector<uint8_t> bytes = f32(float(rate));
    // An unchanged value returns nullptr, so no notification goes out.
    if (bytes == estimate->value)
        return nullptr;
    estimate->value = bytes;
    return estimate;
}

bool EthCameraServer::fileAnswer(const Frame& request, std::vector<Frame>& out)
{
    const std::vector<uint8_t>& in = request.payload;
    const ModelFaults& faults = m_modelFaults;
    // Trims answerCut bytes from the open, write and bytes-free replies; fail always reports the
    // request handled.
    auto cut = [&](Frame frame) {
        frame.payload.resize(frame.payload.size() - std::min<size_t>(faults.answerCut, frame.payload.size()));
        out.push_back(std::move(frame));
        return true;
    };
    auto fail = [&](uint32_t code, const std::string& text) {
        out.push_back(errorFrame(request.tan, code, text));
        return true;
    };
    // The camera's storage is finite: one file of at most MAX_FILE_BYTES, all of MAX_STORED_BYTES.
    auto fits = [&](const FileNode& file, uint64_t length) {
        // Sums every file, then swaps this file's current size for the new length.
        uint64_t stored = 0;
        for (const auto& [name, node] : m_files)
            stored += node.data.size();
        return length <= MAX_FILE_BYTES && stored - file.data.size() + length <= MAX_STORED_BYTES;
    };
    // The open file of a request's handle word when the handle grants the access (1 read, 2 write).
    auto handleFile = [&](uint32_t need) -> FileNode* {
        if (in.size() < 12)
            return nullptr;
        const auto found = m_handles.find(readU32(in.data()));
        if (found == m_handles.end() || !((found->second.access + 1) & need))
            return nullptr;
        const auto file = m_files.find(found->second.path);
        return file == m_files.end() ? nullptr : &file->second;
    };
    switch (request.code) {
    case CMD_FILE_OPEN: {
        ++m_modelCounters.fileRequests;
        if (in.size() < 12)
            return fail(3, "malformed open");
        const uint32_t access = readU32(in.data());
        const uint32_t creation = readU32(in.data() + 4);
        const std::string path = pathOf(request, 12);
        uint32_t handle = 0, position = 0, length = 0;
        auto found = m_files.find(path);
        // count guards operator[], so no parent entry is inserted.
        const bool parentIsDirectory = m_files.count(parentOf(path)) && m_files[parentOf(path)].directory;
        // Creation 0 empties an existing file (which needs write access) or creates it; 1 opens an
        // existing file only; 2 opens or creates it, positioned at the end.
        const bool exists = found != m_files.end();
        // A new file needs creation other than 1 and a parent that exists as a directory. An
        // existing one must not be a directory, and creation 0 with read-only access is refused.
        // On refusal, handle, position and length all go back as 0.
        const bool ok = !path.empty() && access <= 2 && creation <= 2 && m_handles.size() < MAX_OPEN_FILES &&
                        (exists ? !found->second.directory && !(creation == 0 && access == 0)
                                : creation != 1 && parentIsDirectory);
        if (ok) {
            FileNode& file = m_files[path];
            if (creation == 0)
                file.data.clear();
            // Handles count up from m_nextHandle, so a closed handle's number is not handed out
            // again.
            handle = m_nextHandle++;
            m_handles[handle] = OpenFile{path, access};
            length = uint32_t(file.data.size());
            position = creation == 2 ? length : 0;
        }
        return cut(Frame{CMD_REPLY_FILE_OPEN, request.tan, words({int32_t(handle), int32_t(position), int32_t(length)})});
    }
    case CMD_FILE_READ: {
        ++m_modelCounters.fileRequests;
        FileNode* file = handleFile(1);
        if (!file)
            return fail(3, "invalid file handle");
        const size_t position = readU32(in.data() + 4);
        const size_t count = readU32(in.data() + 8);
        Frame reply{CMD_REPLY_FILE_READ, request.tan, {}};
        // A position at or past the end gives an empty payload; the end is clamped to the file
        // size, and readExtra appends 0xEE bytes.
        if (position < file->data.size())
            reply.payload.assign(file->data.begin() + ptrdiff_t(position),
                                 file->data.begin() + ptrdiff_t(std::min(file->data.size(), position + count)));
        reply.payload.resize(reply.payload.size() + faults.readExtra, 0xEE);
        out.push_back(std::move(reply));
        return true;
    }
    case CMD_FILE_WRITE: {
        ++m_modelCounters.fileRequests;
        FileNode* file = handleFile(2);
        if (!file)
            return fail(3, "invalid file handle");
        const size_t position = readU32(in.data() + 4);
        // The count is limited to the bytes present after the 12-byte header. Writing past the end
        // grows the file with zeros up to the position once fits allows it; the reply adds
        // writeCountExtra to the count.
        const size_t count = std::min<size_t>(readU32(in.data() + 8), in.size() - 12);
        if (file->data.size() < position + count) {
            if (!fits(*file, position + count))
                return fail(3, "file too large");
            file->data.resize(position + count, 0);
        }
        std::copy(in.begin() + 12, in.begin() + 12 + ptrdiff_t(count), file->data.begin() + ptrdiff_t(position));
        return cut(Frame{CMD_REPLY_FILE_WRITE, request.tan, words({int32_t(count + faults.writeCountExtra)})});
    }
    case CMD_FILE_SET_LENGTH: {
        ++m_modelCounters.fileRequests;
        FileNode* file = handleFile(2);
        if (!file)
            return fail(3, "invalid file handle");
        // Grows with zeros or truncates; code 0 through fail is the success reply.
        const uint32_t length = readU32(in.data() + 4);
        if (!fits(*file, length))
            return fail(3, "file too large");
        file->data.resize(length, 0);
        return fail(0, "");
    }
    case CMD_FILE_CLOSE:
        ++m_modelCounters.fileRequests;
        if (in.size() < 4 || !m_handles.erase(readU32(in.data())))
            return fail(3, "invalid file handle");
        return fail(0, "");
    case CMD_FILE_REMOVE: {
        ++m_modelCounters.fileRequests;
        const std::string path = pathOf(request, 0);
        const auto found = m_files.find(path);
        if (path.empty() || found == m_files.end())
            return fail(3, "no such file");
        // Any name under path + "/" marks a non-empty directory, so only files and empty
        // directories are removed.
        for (const auto& [name, node] : m_files)
            if (name.size() > path.size() && name.compare(0, path.size() + 1, path + "/") == 0)
                return fail(3, "directory not empty");
        for (const auto& [handle, open] : m_handles)
            if (open.path == path)
                return fail(3, "file is open");
        m_files.erase(found);
        return fail(0, "");
    }
    case CMD_DIRECTORY_CREATE: {
        ++m_modelCounters.fileRequests;
        const std::string path = pathOf(request, 0);
        const auto parent = m_files.find(parentOf(path));
        // The path must not exist yet, and its parent must exist as a directory.
        if (path.empty() || m_files.count(path) || parent == m_files.end() || !parent->second.directory)
            return fail(3, "cannot create directory");
        m_files[path].directory = true;
        return fail(0, "");
    }
    case CMD_DIRECTORY_GET: {
        ++m_modelCounters.fileRequests;
        const std::string path = pathOf(request, 0);
        const auto dir = m_files.find(path);
        if (dir == m_files.end() || !dir->second.directory)
            return fail(3, "no such directory");
        Frame reply{CMD_REPLY_DIRECTORY, request.tan, {}};
        auto addEntry = [&](uint32_t flags, uint32_t size, const std::string& name) {
            const size_t at = reply.payload.size();
            reply.payload.resize(at + DIR_ENTRY_SIZE, 0);
            writeU32(reply.payload.data() + at, flags);
            writeU32(reply.payload.data() + at + 4, size);
            std::memcpy(reply.payload.data() + at + 8, name.data(), std::min(name.size(), DIR_NAME_SIZE));
        };
        // Only direct children are listed, named relative to the directory, with flag 1 for
        // directories and their data size (0 for directories). The map keeps names sorted.
        for (const auto& [name, node] : m_files)
            if (!name.empty() && name != path && parentOf(name) == path)
                addEntry(node.directory ? 1 : 0, uint32_t(node.data.size()), name.substr(path.empty() ? 0 : path.size() + 1));
        // Fault entries appear as files of size 1 after the real ones; directoryTail appends 0x41
        // bytes.
        for (const std::string& name : faults.extraDirectoryNames)
            addEntry(0, 1, name);
        reply.payload.resize(reply.payload.size() + faults.directoryTail, 0x41);
        out.push_back(std::move(reply));
        return true;
    }
    case CMD_DIRECTORY_BYTES_FREE:
        ++m_modelCounters.fileRequests;
        return cut(Frame{CMD_REPLY_DIRECTORY_BYTES_FREE, request.tan,
                         words({int32_t(uint32_t(BYTES_FREE)), int32_t(uint32_t(BYTES_FREE >> 32))})});
    default:
        return false;
    }
}

bool EthCameraServer::configAnswer(const Frame& request, std::vector<Frame>& out)
{
    const std::vector<uint8_t>& in = request.payload;
    auto answer = [&](uint32_t code, const std::string& text) {
        out.push_back(errorFrame(request.tan, code, text));
        return true;
    };
    // The configuration block of the current writable values.
    auto snapshot = [&] {
        // Block layout: the magic, a count word, then per property its id, byte size and value
        // bytes. Only writable properties with a wire form are included, actions excepted; strings
        // keep their own length.
        std::vector<uint8_t> data(CONFIG_MAGIC, CONFIG_MAGIC + 4);
        uint32_t count = 0;
        std::vector<uint8_t> body;
        for (const Property& property : m_properties) {
            if (!property.writable || valueSize(property.type) < -1 || property.type == T_ACTION)
                continue;
            ++count;
            putU32(body, property.id);
            putU32(body, uint32_t(property.value.size()));
            body.insert(body.end(), property.value.begin(), property.value.end());
        }
        putU32(data, count);
        data.insert(data.end(), body.begin(), body.end());
        return data;
    };
    // Applies a block; an error text when it does not fit (nothing applied then).
    auto apply = [&](const uint8_t* p, size_t n) -> std::string {
        // Every entry is checked before any value changes, so a bad entry leaves all settings as
        // they were. at never exceeds n, so n - at cannot wrap; bytes after the last counted entry
        // are ignored. Unlike a set, there is no range check, observer call or format refit here.
        if (n < 8 || std::memcmp(p, CONFIG_MAGIC, 4) != 0)
            return "configuration does not fit: unknown format";
        const uint32_t count = readU32(p + 4);
        std::vector<std::pair<Property*, std::vector<uint8_t>>> values;
        size_t at = 8;
        for (uint32_t i = 0; i < count; ++i) {
            if (n - at < 8)
                return "configuration does not fit: truncated";
            const uint32_t id = readU32(p + at);
            const uint32_t size = readU32(p + at + 4);
            at += 8;
            if (n - at < size)
                return "configuration does not fit: truncated";
            const auto property = std::find_if(m_properties.begin(), m_properties.end(),
                                               [&](const Property& q) { return q.id == id; });
            if (property == m_properties.end() || !property->writable)
                return "configuration does not fit: setting " + std::to_string(id) + " unknown";
            const int expected = valueSize(property->type);
            if (expected == -2 || (expected >= 0 && size_t(expected) != size))
                return "configuration does not fit: setting " + std::to_string(id) + " has another type";
            values.emplace_back(&*property, std::vector<uint8_t>(p + at, p + at + size));
            at += size;
        }
        // Every restored value is announced, as a set of it would be.
        for (auto& [property, value] : values) {
            property->value = std::move(value);
            out.push_back(attribFrame(*property, 0, A_VALUE, property->type, property->value));
        }
        return "";
    };
    auto slotOf = [&](uint32_t& slot) {
        if (in.size() < 4)
            return false;
        slot = readU32(in.data());
        // The slot must index m_configs; a payload shorter than a word fails.
        return slot < m_configs.size();
    };
    uint32_t slot = 0;
    switch (request.code) {
    case CMD_GET_MAX_CONFIGS: {
        ++m_modelCounters.configRequests;
        Frame reply{CMD_REPLY_MAX_CONFIGS, request.tan, words({int32_t(m_configs.size())})};
        // maxConfigsReplySize pads or cuts the reply, so the count word itself may be cut, and
        // answerCut then trims it further.
        reply.payload.resize(std::max<size_t>(m_modelFaults.maxConfigsReplySize, 0), 0);
        reply.payload.resize(reply.payload.size() - std::min<size_t>(m_modelFaults.answerCut, reply.payload.size()));
        out.push_back(std::move(reply));
        return true;
    }
    case CMD_LOAD_CONFIG: {
        ++m_modelCounters.configRequests;
        if (!slotOf(slot))
            return answer(3, "no such configuration slot");
        // An empty slot is refused before apply could report an unknown format.
        if (m_configs[slot].empty())
            return answer(3, "configuration slot is empty");
        const std::string error = apply(m_configs[slot].data(), m_configs[slot].size());
        return answer(error.empty() ? 0 : 3, error);
    }
    case CMD_STORE_CONFIG:
        ++m_modelCounters.configRequests;
        if (!slotOf(slot))
            return answer(3, "no such configuration slot");
        // Overwrites whatever the slot held.
        m_configs[slot] = snapshot();
        return answer(0, "");
    case CMD_DELETE_CONFIG:
        ++m_modelCounters.configRequests;
        if (!slotOf(slot))
            return answer(3, "no such configuration slot");
        m_configs[slot].clear();
        return answer(0, "");
    case CMD_GET_CONFIG_DATA:
        ++m_modelCounters.configRequests;
        out.push_back(Frame{CMD_REPLY_CONFIG_DATA, request.tan, snapshot()});
        return true;
    case CMD_SET_CONFIG_DATA: {
        ++m_modelCounters.configRequests;
        if (in.size() < 4)
            return answer(3, "configuration does not fit: malformed request");
        // The payload's first word is skipped; the block starts after it.
        const std::string error = apply(in.data() + 4, in.size() - 4);
        return answer(error.empty() ? 0 : 3, error);
    }
    default:
        return false;
    }
}

} // namespace sim
