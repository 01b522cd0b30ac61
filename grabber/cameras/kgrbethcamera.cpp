/*
 * Grabber for a camera behind a network server: requests go over the camera's control pipe, and
 * the server's notifications reach onCallback. It passes format lists, the current format, LUTs,
 * converter configs and clock-sync replies to the cmd* handlers. Format notifications that arrive
 * while the grabber is busy are queued in m_pending and replayed by process once it is idle.
 * Server image timestamps are mapped to host ticks from one sync exchange, and port enable changes
 * are kept in two bitmasks that createImageFromBuffer uses to restart frame counting after a
 * pause.
 */
#include "grabber/cameras/kgrbethcamera.h"

#include "foundation/files/kudatabufferfilehandle.h"
#include "foundation/files/kufile.h"
#include "foundation/log/kulogstream.h"
#include "foundation/records/kuserializable.h"
#include "foundation/core/kusystem.h"
#include "foundation/core/kxbase.h"
#include "hardware/kxhwdeviceerror.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

using namespace KethCamProtocol;

namespace {

// A 4-byte payload holding value in writeU32's byte layout, used for port-index requests.
KuDataBuffer<unsigned char> u32Payload(uint32_t value)
{
    KuDataBuffer<unsigned char> payload(4);
    writeU32(payload.getPtr(), value);
    return payload;
}

// Two 32-bit words, low word first, the layout writeI64 produces.
int64_t readI64(const unsigned char* p)
{
    return int64_t(uint64_t(readU32(p)) | uint64_t(readU32(p + 4)) << 32);
}

// trunc(v) saturated at the int64 range; NaN (no tick rate) gives 0.
int64_t truncToI64(double v)
{
    if (std::isnan(v))
        return 0;
    // 2^63 is exact in a double; every double below it converts.
    if (v >= 9223372036854775808.0)
        return INT64_MAX;
    if (v < -9223372036854775808.0)
        return INT64_MIN;
    return int64_t(v);
}

// Low word at p, high word at p+4, the inverse of readI64.
void writeI64(unsigned char* p, int64_t value)
{
    writeU32(p, uint32_t(uint64_t(value)));
    writeU32(p + 4, uint32_t(uint64_t(value) >> 32));
}

} // namespace

// The view exposes the camera's own properties as a child of this grabber, and the sink
// registration lets the server's notifications reach onCallback; each sensor starts with no
// converter record.
KgrbEthCamera::KgrbEthCamera(const std::string& name, KethCamera* camera)
    : KgrbBase(name, camera), m_camera(camera), m_cameraView("", nullptr, 0),
      m_converterRecords(camera->getSensorCount(), nullptr)
{
    m_cameraView.setSource(static_cast<KuPropertyProvider*>(camera), 0);
    addChildProvider(&m_cameraView);
    // A port the server enables itself is switched there: the server sends images only of the
    // ports it has enabled, so its setting is the one a box shows and writes.
    for (uint32_t portId = 1; portId <= 4; ++portId)
        if (static_cast<KuPropertyProvider*>(camera)->hasProperty(PROPID_GRAB_SENSOR_ENABLE_1_B + portId - 1))
            removeProperty(getBaseConfig(0).getSensorEnable(portId));
    m_camera->getrControlPipe().KuCallbackSource<KethControlPipeCmdReceivedCallback>::connect(this);
}

KgrbEthCamera::~KgrbEthCamera()
{
    // Queued frames are dropped and the sink unregistered first, so no notification is handled
    // while the view is torn down.
    m_pending.clear();
    m_converterRecords.clear();
    m_camera->getrControlPipe().KuCallbackSource<KethControlPipeCmdReceivedCallback>::unregisterSink(this);
    removeChildProvider(&m_cameraView);
    m_cameraView.setSource(nullptr, 0);
}

int64_t KgrbEthCamera::hostNow() const
{
    // A counter injected through m_hostCounter replaces the performance counter for both the sync
    // request and its reply, keeping both readings on one clock.
    return m_hostCounter ? m_hostCounter() : kuPerformanceCounter();
}

void KgrbEthCamera::checkSend(uint32_t code, const KuDataBuffer<unsigned char>& payload)
{
    m_camera->getrControlPipe().sendCmd(code, payload).checkPending();
}

KhwTransfer KgrbEthCamera::requestConverterConfig(uint32_t sensorPortIndex, KuSerializable* record)
{
    // Stored even for an old server, so a later notification for this port still has a target.
    m_converterRecords[sensorPortIndex] = record;
    if (version() < VERSION_CONVERTER_CONFIGS) {
        kuLogW << "remote server is too old, please update! Image Converter Configs will not work."
               << KuLogStream::endLine;
        return KhwTransfer();
    }
    return KhwTransfer::makeSingle(m_camera->getrControlPipe().sendCmd(CMD_GET_CONVERTER_CONFIG, u32Payload(sensorPortIndex)));
}

KhwTransfer KgrbEthCamera::sendSyncTimestamps()
{
    // Layout: host counter at 0, host frequency at 8, the rest zero; the reply echoes the counter
    // at 0 and adds the server time at 16 and its rate at 24.
    KuDataBuffer<unsigned char> payload(SYNC_PAYLOAD_SIZE);
    std::memset(payload.getPtr(), 0, SYNC_PAYLOAD_SIZE);
    writeI64(payload.getPtr(), hostNow());
    writeI64(payload.getPtr() + 8, kuPerformanceFrequency());
    return KhwTransfer::makeSingle(m_camera->getrControlPipe().sendCmd(CMD_SYNC_TIMESTAMPS, payload));
}

void KgrbEthCamera::exposeSensorProperties()
{
    for (uint32_t i = 0; i < getSensorPortCount(); ++i) {
        KgrbSensorData& data = getSensorData(i);
        // A previous LUT is unhooked before it is replaced, so only the new table is heard.
        if (data.m_correctionLut)
            hearCorrectionLut(*data.m_correctionLut, false);
        data.m_correctionLut = std::make_unique<KipCorrectionLut>(true, getLutAllocator());
        hearCorrectionLut(*data.m_correctionLut, true);
    }
    KgrbBase::exposeSensorProperties();
    // After the base exposure, the LUT of every port is requested and all requests joined; the
    // tables arrive as LUT notifications. The clock sync is then sent and awaited.
    KhwTransfer luts;
    for (uint32_t i = 0; i < getSensorPortCount(); ++i)
        luts.append(m_camera->getrControlPipe().sendCmd(CMD_GET_LUT, u32Payload(i)));
    luts.checkPending();
    sendSyncTimestamps().checkPending();
}

void KgrbEthCamera::buildFormatList()
{
    // Only requests the list; it arrives as a source-format-list notification handled by
    // cmdNotifySourceFormatList.
    checkSend(CMD_GET_SOURCE_FORMAT_LIST, m_empty);
}

void KgrbEthCamera::setFormatIndex(uint32_t formatIndex, int32_t /*pipelineIndex*/)
{
    // Republishing the server's list selects a format locally; the server keeps its own, and its
    // format notification follows.
    if (m_followingServer)
        return;
    const KgrbPipeline& pipeline = getPipeline(0);
    if (pipeline.m_sourceFormats.empty() || formatIndex >= pipeline.m_sourceFormats.size())
        throw KxGrbBaseError("KgrbEthCamera::setFormatIndex invalid source format");
    const bool wasGrabbing = isGrabbing();
    if (wasGrabbing)
        stop();
    // The selection goes to the server through the camera's source-format property; the GET_FORMAT
    // request then makes the server send the format's line and image sizes back.
    const KuPropertyReference property = m_camera->getPropertyReference(uint32_t(PROPID_GRAB_SOURCE_FORMAT_E));
    if (property.isValid())
        (void)property.set<unsigned long>(0x30000000ul + formatIndex);
    checkSend(CMD_GET_FORMAT, m_empty);
    if (wasGrabbing)
        start();
}

void KgrbEthCamera::start()
{
    // The stored selection's low 16 bits are the list index; setting it first makes the server use
    // the stored format before it starts.
    const unsigned long value = kgrbStoredValue<unsigned long>(*getBaseConfig(0).sourceFormats.at(0));
    setFormatIndex(uint32_t(value & 0xFFFF), 0);
    // START payload: a zero word, then the camera's maximum packet size; the reply's first two
    // bytes are the server's image port, low byte first.
    KuDataBuffer<unsigned char> payload(8);
    writeU32(payload.getPtr(), 0);
    writeU32(payload.getPtr() + 4, m_camera->getMaxPacketSize(0));
    const CmdFrame reply = m_camera->getrControlPipe().sendCmdWaitReply(CMD_START, payload, true);
    if (reply.payload.getLength() < 2)
        throw KxHwDeviceError("KgrbEthCamera::start unknown reply format", m_camera->getDeviceKey());
    const unsigned char* p = reply.payload.getConstPtr();
    m_camera->setServerImagePort(uint16_t(p[0] | p[1] << 8));
    // Trigger waiting is set before the base start, so the first image requests already follow the
    // grab mode.
    noteTriggerMode();
    KgrbBase::start();
}

void KgrbEthCamera::stop()
{
    // Local acquisition stops first; the server is told afterwards unless the pipe is broken.
    KgrbBase::stop();
    if (m_camera->getrControlPipe().isBroken()) {
        kuLogW << "KgrbEthCamera::stop skipped, connection already broken" << KuLogStream::endLine;
        return;
    }
    // A camera that answered nothing, not even the question asked of it, is told to stop all the
    // same; its silence was said once (grabbing ended for it), and is not raised again here.
    const KethCameraImageIo* io = m_camera->getImageIo();
    if (io && io->isProvenSilent()) {
        m_camera->getrControlPipe().sendCmd(CMD_STOP, m_empty).setErrorReported(true);
        return;
    }
    checkSend(CMD_STOP, m_empty);
}

void KgrbEthCamera::resetFrameCounters()
{
    KgrbBase::resetFrameCounters();
    checkSend(CMD_RESET_FRAME_COUNTER, m_empty);
}

void KgrbEthCamera::softTrigger()
{
    (void)m_camera->softTrigger();
}

void KgrbEthCamera::setHostBufferBudget(uint64_t bytes)
{
    if (KethCameraImageIo* io = m_camera->getImageIo())
        io->setHostBufferBudget(bytes);
}

double KgrbEthCamera::getImageWaitSeconds() const
{
    const KethCameraImageIo* io = m_camera->getImageIo();
    return io ? io->getWaitingSeconds() : 0.0;
}

KuRect<int> KgrbEthCamera::mapRoi(uint32_t code, const char* method, uint32_t index0, uint32_t index1,
                                  const KuRect<int>& rect)
{
    // An old server gets no request: the rectangle comes back unchanged, with a warning.
    if (version() < VERSION_ROI_MAPPING) {
        kuLogW << "KgrbEthCamera::" << method << " not implemented, server too old! ROI will be broken"
               << KuLogStream::endLine;
        return rect;
    }
    // Request: two indices, then x, y, width and height as 32-bit words; the reply carries the
    // mapped rectangle at the same offsets 8 to 20.
    KuDataBuffer<unsigned char> payload(ROI_PAYLOAD_SIZE);
    unsigned char* p = payload.getPtr();
    writeU32(p, index0);
    writeU32(p + 4, index1);
    writeU32(p + 8, uint32_t(rect.x()));
    writeU32(p + 12, uint32_t(rect.y()));
    writeU32(p + 16, uint32_t(rect.width()));
    writeU32(p + 20, uint32_t(rect.height()));
    const CmdFrame reply = m_camera->getrControlPipe().sendCmdWaitReply(code, payload, true);
    if (reply.payload.getLength() < ROI_PAYLOAD_SIZE)
        throw KxHwDeviceError(std::string("KgrbEthCamera::") + method + " unknown reply format",
                              m_camera->getDeviceKey());
    const unsigned char* r = reply.payload.getConstPtr();
    return KuRect<int>(int32_t(readU32(r + 8)), int32_t(readU32(r + 12)), int32_t(readU32(r + 16)),
                       int32_t(readU32(r + 20)));
}

KuRect<int> KgrbEthCamera::mapRoiPropToSourceImage(uint32_t index0, uint32_t index1, const KuRect<int>& rect)
{
    return mapRoi(CMD_MAP_ROI_PROP2SOURCE, "mapRoiPropToSourceImage", index0, index1, rect);
}

KuRect<int> KgrbEthCamera::mapRoiSourceImageToProp(uint32_t index0, uint32_t index1, const KuRect<int>& rect)
{
    return mapRoi(CMD_MAP_ROI_SOURCE2PROP, "mapRoiSourceImageToProp", index0, index1, rect);
}

void KgrbEthCamera::noteTriggerMode()
{
    // In a trigger mode an image request waits for its trigger: unanswered, it proves nothing.
    const uint32_t mode = getGrabMode();
    m_camera->getImageIo()->setWaitsForTriggers(mode == PROPID_GRAB_MODE_TRIGGERED_EXT ||
                                                mode == PROPID_GRAB_MODE_TRIGGERED_SOFT ||
                                                mode == PROPID_GRAB_MODE_TRIGGERED_SOFT_EXT);
}

void KgrbEthCamera::onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result)
{
    KgrbBase::onPropertySet(id, previous, changed, result);
    // The grab mode changed while grabbing: the images wait for triggers from now on, or no more.
    if (id == PROPID_GRAB_MODE_E && changed)
        noteTriggerMode();
}

KuEmpty KgrbEthCamera::onCallback(const KuPropertyAttribsChangedCallback& record)
{
    KgrbBase::onCallback(record);
    if (!(record.bits & PROPERTY_ATTRIB_VALUE) || record.id < PROPID_GRAB_SENSOR_ENABLE_1_B ||
        record.id > PROPID_GRAB_SENSOR_ENABLE_4_B)
        return KuEmpty();
    // Port ids 1 to 4 follow the enable property ids; each local port with that id is marked
    // paused when disabled, or resumed if it was paused before. Only the first 32 ports fit in the
    // masks.
    const uint32_t portId = record.id - PROPID_GRAB_SENSOR_ENABLE_1_B + 1;
    for (uint32_t i = 0; i < getSensorPortCount() && i < 32; ++i) {
        if (getSensorPortInfo(i) != portId)
            continue;
        if (!isPortEnabled(i))
            m_pausedPorts |= 1u << i;
        else if (m_pausedPorts & (1u << i))
            m_resumedPorts |= 1u << i;
    }
    return KuEmpty();
}

KuEmpty KgrbEthCamera::onCallback(const KethControlPipeCmdReceivedCallback& record)
{
    // Only the five codes below are marked handled; any other frame is left for other sinks.
    const CmdFrame& frame = *record.frame;
    switch (frame.getCode()) {
    case CMD_NOTIFY_SOURCE_FORMAT_LIST:
        *record.handled = true;
        cmdNotifySourceFormatList(frame);
        break;
    case CMD_REPLY_SYNC_TIMESTAMPS:
        *record.handled = true;
        cmdReplySyncTimestamps(frame);
        break;
    case CMD_NOTIFY_LUT:
        *record.handled = true;
        cmdNotifyLut(frame);
        break;
    case CMD_NOTIFY_FORMAT:
        *record.handled = true;
        cmdNotifyFormat(frame);
        break;
    case CMD_NOTIFY_CONVERTER_CONFIG:
        *record.handled = true;
        cmdNotifyConverterConfig(frame);
        break;
    default:
        break;
    }
    return KuEmpty();
}

void KgrbEthCamera::cmdNotifySourceFormatList(const CmdFrame& frame)
{
    // While the grabber is busy the frame is queued and replayed by process.
    if (getBusyCount() != 0) {
        m_pending.push_back(frame);
        return;
    }
    const uint32_t length = frame.payload.getLength();
    // Checked before acquisition stops, so that a malformed list leaves grabbing as it was.
    if (length % FORMAT_ENTRY_SIZE != 0)
        throw KxBase("KgrbEthCamera::cmdNotifySourceFormatList unknown format list format");
    KgrbPipeline& pipeline = getPipeline(0);
    const std::vector<KipImageFormat> previous = pipeline.m_sourceFormats;
    const bool wasGrabbing = isGrabbing();
    if (wasGrabbing)
        KgrbBase::stop();
    const unsigned char* p = frame.payload.getConstPtr();
    std::vector<KipImageFormat> formats;
    formats.reserve(length / FORMAT_ENTRY_SIZE);
    // Entry layout: colour at 0, modifier at 4, width at 8, height at 12, description from 16. An
    // empty payload gives an empty list.
    for (uint32_t offset = 0; offset < length; offset += FORMAT_ENTRY_SIZE) {
        const unsigned char* entry = p + offset;
        const char* text = reinterpret_cast<const char*>(entry + 16);
        // The description need not hold its zero byte: never read past its 64 bytes.
        const size_t textLength = strnlen(text, FORMAT_DESCRIPTION_SIZE);
        formats.emplace_back(readU32(entry), readU32(entry + 4),
                             KuSize<int>(int32_t(readU32(entry + 8)), int32_t(readU32(entry + 12))),
                             std::string(text, textLength));
    }
    pipeline.m_sourceFormats = std::move(formats);
    // Republishing may select a format through setFormatIndex; m_followingServer makes that call
    // return without telling the server, and it is cleared even when republishing throws.
    if (pipeline.m_sourceFormats != previous) {
        m_followingServer = true;
        try {
            pipeline.reexposeSourceFormats();
        } catch (...) {
            m_followingServer = false;
            throw;
        }
        m_followingServer = false;
        KuCallbackSource<KgrbFormatListChangedCallback>::call(KgrbCallbackValue{0});
    }
    // The current format is requested after every list, changed or not, so the line and image
    // sizes follow it.
    if (getPropertyReference(uint32_t(PROPID_GRAB_SOURCE_FORMAT_E)).isValid())
        checkSend(CMD_GET_FORMAT, m_empty);
    else
        kuLogW << "KgrbEthCamera::cmdNotifyFormat could not update source format" << KuLogStream::endLine;
    if (wasGrabbing)
        KgrbBase::start();
}

void KgrbEthCamera::cmdNotifyFormat(const CmdFrame& frame)
{
    if (getBusyCount() != 0) {
        m_pending.push_back(frame);
        return;
    }
    static const char* const kBadFormat = "KgrbEthCamera::cmdNotifyFormat unknown format list format";
    if (frame.payload.getLength() < 12)
        throw KxBase(kBadFormat);
    const unsigned char* p = frame.payload.getConstPtr();
    // Payload: format index, line size in bytes, image size in bytes.
    const uint32_t index = readU32(p);
    const uint32_t lineSize = readU32(p + 4);
    const uint32_t imageSize = readU32(p + 8);
    KgrbPipeline& pipeline = getPipeline(0);
    // Both checks come before acquisition stops: a bad notification leaves grabbing as it was.
    if (pipeline.m_sourceFormats.empty() || index >= pipeline.m_sourceFormats.size())
        throw KxBase("KgrbEthCamera::cmdNotifyFormat invalid index");
    {
        // The sizes come from the network: a pitch below a pixel row would let readers run past the
        // buffer, a huge size would drive the buffer allocation.
        const KipImageFormat& format = pipeline.m_sourceFormats[index];
        const uint64_t row = format.getLineBytes();
        const uint64_t pixels = uint64_t(format.getWidth()) * format.getHeight() * format.getBytesPerPixel();
        const bool rle = (format.getModifier() & kip::RUN_LENGTH_ENCODED) != 0;
        // E.g. a 640x480 format of 1 byte per pixel: the image size may not exceed 4*307200 plus
        // MAX_IMAGE_SLACK. Unless run-length encoded, the line size must be at least the row bytes
        // and the image at least lineSize*480, so a line size of 640 needs 307200 bytes or more.
        if (uint64_t(imageSize) > 4 * pixels + MAX_IMAGE_SLACK ||
            (!rle && (lineSize < row || uint64_t(imageSize) < uint64_t(lineSize) * format.getHeight())))
            throw KxBase(kBadFormat);
    }
    const bool wasGrabbing = isGrabbing();
    if (wasGrabbing)
        KgrbBase::stop();
    // Compared before the sizes are overwritten.
    const bool resized = pipeline.m_imageSize != imageSize;
    pipeline.m_lineSize = lineSize;
    pipeline.m_imageSize = imageSize;
    pipeline.computeBufferSize();
    // Idle buffers of the old size would be read into again; the ring is rebuilt at the next start.
    if (resized)
        pipeline.deletePendingBuffers();
    // The base selects the format, and every port's LUT then follows the pipeline's current
    // format.
    KgrbBase::setFormatIndex(index, 0);
    for (uint32_t i = 0; i < getSensorPortCount(); ++i)
        getSensorData(i).getCorrectionLut().setFormat(pipeline.m_currentFormat);
    if (wasGrabbing)
        KgrbBase::start();
}

void KgrbEthCamera::cmdNotifyLut(const CmdFrame& frame)
{
    const uint32_t length = frame.payload.getLength();
    if (length < LUT_HEADER_SIZE)
        throw KxBase("KgrbEthCamera::cmdNotifyLut unknown format list format");
    const unsigned char* p = frame.payload.getConstPtr();
    // Header: port at 0, colour at 4, modifier at 8, width at 12, height at 16; the table follows
    // the header.
    const uint32_t port = readU32(p);
    if (port >= getSensorPortCount()) {
        kuLogW << "KgrbEthCamera::cmdNotifyLut ignoring LUT for invalid sensor index" << KuLogStream::endLine;
        return;
    }
    const uint32_t modifier = readU32(p + 8);
    const KipImageFormat format(readU32(p + 4), modifier,
                                KuSize<int>(int32_t(readU32(p + 12)), int32_t(readU32(p + 16))));
    const uint32_t count = length - LUT_HEADER_SIZE;
    // Servers older than VERSION_WIDE_LUTS send one byte per entry for modifiers with bit 0x1000
    // or 0x2000 set; each byte is doubled, so 1024 received bytes become a 2048-byte table, which
    // must match getLutSize.
    const bool widen = version() < VERSION_WIDE_LUTS && count != 0 && (modifier & (0x1000 | 0x2000)) != 0;
    const uint64_t tableLength = widen ? 2 * uint64_t(count) : count;
    // A table that does not fit the format's geometry would be read past its end by the converter.
    if (tableLength != format.getLutSize()) {
        kuLogW << "KgrbEthCamera::cmdNotifyLut ignoring LUT of " << tableLength << " bytes, expected "
               << format.getLutSize() << KuLogStream::endLine;
        return;
    }
    KuDataBuffer<unsigned char> table{uint32_t(tableLength)};
    unsigned char* out = table.getPtr();
    const unsigned char* in = p + LUT_HEADER_SIZE;
    if (widen) {
        for (uint32_t i = 0; i < count; ++i)
            out[2 * i] = out[2 * i + 1] = in[i];
    } else if (count != 0) {
        // An empty table passes the size check only when getLutSize is 0, and then nothing is
        // copied.
        std::memcpy(out, in, count);
    }
    KipCorrectionLut& lut = getSensorData(port).getCorrectionLut();
    lut.setFormat(format);
    lut.setExternalLut(table);
}

void KgrbEthCamera::cmdNotifyConverterConfig(const CmdFrame& frame)
{
    const uint32_t length = frame.payload.getLength();
    if (length < 4)
        throw KxBase("KgrbEthCamera::cmdNotifyConverterConfig invalid command format");
    const uint32_t port = readU32(frame.payload.getConstPtr());
    // Port index first, the serialized value after it; a port whose record was never requested is
    // ignored.
    if (m_converterRecords.empty() || port >= m_converterRecords.size()) {
        kuLogW << "KgrbEthCamera::cmdNotifyConverterConfig ignoring config for invalid sensor index"
               << KuLogStream::endLine;
        return;
    }
    KuSerializable* record = m_converterRecords[port];
    if (!record)
        return;
    KuDataBuffer<unsigned char> bytes = frame.payload.getRange(4, length - 4);
    KuFile file(std::make_unique<KuDataBufferFileHandle>(bytes));
    // The bytes are read as a file and decoded starting from the record's default value, then
    // stored into the record.
    const KuVariant value = record->deserialize(file, record->makeDefaultValue(0));
    (void)record->setValue(0, value);
}

void KgrbEthCamera::cmdReplySyncTimestamps(const CmdFrame& frame)
{
    if (frame.payload.getLength() != SYNC_PAYLOAD_SIZE)
        throw KxBase("KgrbEthCamera::cmdReplySyncTimestamps invalid command format");
    const unsigned char* p = frame.payload.getConstPtr();
    // Reply layout: echoed host counter at 0, server time at 16, server tick rate at 24.
    const int64_t rate = readI64(p + 24);
    // A clock that does not run forward cannot be converted.
    if (rate <= 0)
        throw KxBase("KgrbEthCamera::cmdReplySyncTimestamps invalid command format");
    const int64_t echoed = readI64(p);
    const int64_t now = hostNow();
    // The echoed counter comes from the network: sum and difference are taken in 128 bits. The
    // midpoint of two int64 values is one.
    m_hostSyncTime = int64_t((__int128(echoed) + now) / 2);
    m_serverSyncTime = readI64(p + 16);
    m_serverTickRate = rate;
    const double diffMs = std::fabs(double(__int128(now) - echoed)) / double(kuPerformanceFrequency()) * 1000.0;
    kuLogI.printf("KgrbEthCamera::cmdReplySyncTimestamps max diff= %fms", diffMs);
}

void KgrbEthCamera::process()
{
    // The pipe is processed first, which may queue more frames; queued frames are replayed only
    // when idle, and a busy grabber at this point is an error.
    m_camera->getrControlPipe().process();
    while (!m_pending.empty()) {
        if (getBusyCount() != 0)
            throw KxBase("KgrbEthCamera::process state inconsistent");
        const CmdFrame frame = m_pending.front();
        m_pending.pop_front();
        m_camera->getrControlPipe().dispatchCmd(frame);
    }
}

// Scales the ticks since the server sync point by host frequency over server rate: 500 server
// ticks at 1 MHz, with the host at 10 MHz, map to the host sync time plus 5000. Needs a positive
// m_serverTickRate, which the reply handler checks before storing it.
int64_t KgrbEthCamera::serverToHostTicks(int64_t serverTicks) const
{
    const double ratio = double(kuPerformanceFrequency()) / double(m_serverTickRate);
    return truncToI64(double(m_hostSyncTime) + double(__int128(serverTicks) - m_serverSyncTime) * ratio);
}

void KgrbEthCamera::createImageFromBuffer(KgrbImage& image, KgrbPipeline::IoBuffer& buffer, uint32_t /*byteCount*/,
                                          KgrbPipeline& pipeline)
{
    const auto& transfers = buffer.transfer.getTransfers();
    static const KhwSingleTransferInfo noTransfer;
    // The first transfer carries the image's info and its reply parameters; without transfers a
    // static empty info is reported.
    const KhwSingleTransferInfo& info = transfers.empty() ? noTransfer : *transfers.front().getInfo();
    const KuVariant* user = transfers.empty() ? nullptr : &transfers.front().getUserData();
    if (!user || !user->isType<CmdReplyImageParams>())
        throw KxGrbInvalidImage("KgrbEthCamera::createImageFromBuffer image without parameters", info);
    // An image that lost datagrams (its failure raised already): its buffer goes back to the ring,
    // and the images behind it come as they are.
    if (!info.success)
        throw KxGrbInvalidImage("KgrbEthCamera::createImageFromBuffer image incomplete", info);
    const CmdReplyImageParams& params = user->getcr<CmdReplyImageParams>();
    // The server's byte count must fit the buffer, and its port index must be a local port.
    if (params.byteCount > buffer.data.getLength())
        throw KxGrbInvalidImage("KgrbEthCamera::createImageFromBuffer image data larger than its buffer", info);
    if (params.portIndex >= getSensorPortCount())
        throw KxGrbInvalidImage("KgrbEthCamera::createImageFromBuffer invalid sensor index", info);

    KipImageFormat format = pipeline.m_currentFormat;
    KgrbImageInfo record;
    // Until the clocks are synchronised (tick rate 0) the transfer's finish time stands in.
    // Host ticks count from 0: a server time before that saturates there.
    record.timestamp = m_serverTickRate > 0 ? uint64_t(std::max<int64_t>(0, serverToHostTicks(params.timestamp)))
                                            : uint64_t(buffer.transfer.getFinishedTime());
    KgrbSensorData& data = getSensorData(params.portIndex);
    record.frameCounter = params.frameCounter;
    // Ports from 32 on have no bit and are never treated as paused.
    const uint32_t portBit = params.portIndex < 32 ? 1u << params.portIndex : 0u;
    // A paused port adopts the server's counter once resumed or once the counter jumps, so the
    // pause counts no skips: expected 10, image 50 after a resume gives 0 skipped and 51 next.
    // Otherwise the gap is reported, e.g. expected 10, image 12 gives 2.
    if ((m_pausedPorts & portBit) && ((m_resumedPorts & portBit) || params.frameCounter != data.m_frameCount)) {
        data.m_frameCount = params.frameCounter;
        m_pausedPorts &= ~portBit;
        m_resumedPorts &= ~portBit;
    }
    record.framesSkipped = params.frameCounter - data.m_frameCount;
    data.m_frameCount = params.frameCounter + 1;
    data.m_framesSkipped = record.framesSkipped;
    data.m_lastFrameTimestamp = record.timestamp;
    record.sensorPortIndex = params.portIndex;
    record.sensorPortId = getSensorPortInfo(params.portIndex);
    // For alternating-field formats on a server with converter configs, the field bits are taken
    // from the image's flags.
    if (version() >= VERSION_CONVERTER_CONFIGS && (format.getModifier() & kip::INTERLACED_FIELD01))
        format.setModifier((format.getModifier() & ~0x1Cu) | (params.flags & 0x0Cu));

    // The LUT buffer is attached only when the current format's modifier has any of the bits
    // 0x30C0; no footer is passed.
    const bool lutFormat = (pipeline.m_currentFormat.getModifier() & 0x30C0u) != 0;
    try {
        image = KgrbImage(format, pipeline.m_lineSize, buffer.data.getRange(0, params.byteCount),
                          lutFormat ? data.getCorrectionLut().getLutBuffer() : m_empty, m_empty, record);
    } catch (const KxBase& error) {
        // Data too short for the format: a damaged image, not a failure of the program.
        throw KxGrbInvalidImage(std::string("KgrbEthCamera::createImageFromBuffer ") + error.what(), info);
    }
}
