/*
 * Implements the grabber's test doubles. FakeGrabInterface records the grabber's hardware calls in
 * `calls` and serves each read from its pipeline's script over a simulated I/O manager, where
 * transfers finish only when the fake completes them. A read completes as soon as it is issued, or
 * waits in `submitted` until complete() is called with its index. FakeGrabber builds two gray
 * 8-bit formats per pipeline and turns each I/O buffer into an image. RecordingPlugin appends each
 * hook call, tagged with its name and port index, to a log the test shares.
 */
#include "grabber/tests/fakegrabinterface.h"

#include <algorithm>
#include <cstring>

namespace grbtest {

FakeGrabInterface::FakeGrabInterface(std::vector<uint32_t> portIds, std::map<uint32_t, uint32_t> pipelineOfPortId,
                                     uint32_t pipelineCount)
    : io("fake"), m_key(KhwDeviceKey::USB, 0x7A3E, 0x00C3, "Zelbart", "FakeCam", 42, 1, 0),
      m_pipelineOfPortId(std::move(pipelineOfPortId))
{
    // With manual completion nothing finishes on its own, so completeRead() decides each
    // transfer's error code and finish time.
    io.setCompletion(sim::SimIoManager::COMPLETE_MANUALLY);
    // Each id becomes a sensor port in vector order, so sensor index i is the port with id
    // portIds[i].
    for (uint32_t id : portIds)
        addSensorPort(0x100, 0, id, nullptr);
    m_sensorCount = uint32_t(portIds.size());
    m_pipelineCount = pipelineCount;
    m_softTriggerSupported = true;
}

FakeGrabInterface::~FakeGrabInterface()
{
    // Settle what is still in flight, so that no failure outlives the test unreported.
    for (auto& read : submitted)
        read.transfer.setErrorReported(true);
    io.completeAll();
}

uint32_t FakeGrabInterface::getPipelineOfPort(const uint32_t& portId)
{
    const auto found = m_pipelineOfPortId.find(portId);
    return found == m_pipelineOfPortId.end() ? 0 : found->second;
}

uint32_t FakeGrabInterface::getMaxPacketSize(uint32_t /*pipelineIndex*/)
{
    // The pipeline index is ignored: every pipeline reports the same size, 512 unless
    // setGranularity() changed it.
    return m_granularity;
}

KhwTransfer FakeGrabInterface::cameraPrepareRead(uint32_t startReason, uint32_t grabberValue)
{
    calls.push_back("prepare " + std::to_string(startReason) + " " + std::to_string(grabberValue));
    return KhwTransfer();
}

KhwTransfer FakeGrabInterface::grabTerminate(uint32_t stopReason)
{
    calls.push_back("terminate " + std::to_string(stopReason));
    // The call is recorded before the throw, so a test sees the attempt even when termination
    // fails.
    if (terminateThrows)
        throw KxBase("camera gone");
    return KhwTransfer();
}

KhwTransfer FakeGrabInterface::softTrigger()
{
    calls.push_back("trigger");
    return KhwTransfer();
}

KhwTransfer FakeGrabInterface::setTriggerMode(bool externalTrigger, bool softTrigger, bool freeRunSequential,
                                              bool synchronizedFreeRun, bool internalTrigger)
{
    calls.push_back("mode " + std::to_string(int(externalTrigger)) + " " + std::to_string(int(softTrigger)) + " " +
                    std::to_string(int(freeRunSequential)) + " " + std::to_string(int(synchronizedFreeRun)) + " " +
                    std::to_string(int(internalTrigger)));
    if (!acceptTriggerModes)
        return KhwGrabInterface::setTriggerMode(externalTrigger, softTrigger, freeRunSequential, synchronizedFreeRun,
                                                internalTrigger);
    return KhwTransfer();
}

void FakeGrabInterface::setCapabilities(const tCapabilities& capabilities)
{
    m_freeRunSupported = capabilities.freeRun;
    m_externalTriggerSupported = capabilities.external;
    m_softTriggerSupported = capabilities.soft;
    m_internalTriggerSupported = capabilities.internal;
    m_freeRunSequentialSupported = capabilities.sequential;
    m_synchronizedFreeRunSupported = capabilities.synchronized;
}

void FakeGrabInterface::setProductId(uint16_t productId)
{
    // Only the product id changes; every other key field repeats the constructor's.
    m_key = KhwDeviceKey(KhwDeviceKey::USB, 0x7A3E, productId, "Zelbart", "FakeCam", 42, 1, 0);
}

void FakeGrabInterface::setSensor(uint32_t sensorIndex, std::shared_ptr<KhwCamSensorInterface> sensor,
                                  uint32_t sensorClass)
{
    // at() throws std::out_of_range for a sensor index that has no port.
    m_ports.at(sensorIndex).sensor = std::move(sensor);
    m_ports.at(sensorIndex).sensorClass = sensorClass;
}

uint32_t FakeGrabInterface::getStallReason(const KxIoError& error)
{
    const auto found = stallReasonOfCode.find(error.getTransferInfo().errorCode);
    return found == stallReasonOfCode.end() ? 1 : found->second;
}

bool FakeGrabInterface::needsStopForRestart(uint32_t stallReason)
{
    // Only reasons listed in restartWithoutStop skip the stop; every other reason, listed or not,
    // needs one.
    return restartWithoutStop.count(stallReason) == 0;
}

KhwTransfer FakeGrabInterface::readImageData(uint32_t pipelineIndex, KuDataBuffer<unsigned char>& buffer)
{
    tRead read;
    auto& queue = m_script[pipelineIndex];
    // With an empty script the default tRead is used: the buffer is filled with the read's number,
    // the whole length is delivered, the finish time is the next tick, the code is 0 and the read
    // completes at once.
    if (!queue.empty()) {
        read = queue.front();
        queue.pop_front();
    }
    const uint32_t length = buffer.getLength();
    if (writeData && length) {
        unsigned char* data = buffer.getPtr();
        // The fill byte is the count of kept reads, low byte: with 299 entries in submitted it is
        // 299 & 0xFF = 43. With recordReads off the count does not grow, so the byte stays the
        // same.
        if (read.bytes.empty())
            std::memset(data, int(submitted.size() & 0xFF), length);
        else
            std::memcpy(data, read.bytes.data(), std::min<size_t>(length, read.bytes.size()));
    }
    // The ~0 sentinel means the whole buffer, so a 4096-byte buffer reports 4096.
    const uint32_t delivered = read.delivered == ~0u ? length : read.delivered;
    KhwSingleTransfer transfer = io.issue(pipelineIndex, delivered);
    if (!read.userData.isEmpty())
        transfer.getUserData() = read.userData;
    // Such reads complete from a local copy that is dropped, so submitted stays bounded in long
    // runs.
    if (!recordReads && !read.manual) {
        tSubmitted once{pipelineIndex, buffer.getOffset(), length, transfer, std::move(read)};
        completeRead(once);
        return KhwTransfer::makeSingle(transfer);
    }
    // Manual reads are always kept, because complete() finds them by their position in submitted.
    submitted.push_back(tSubmitted{pipelineIndex, buffer.getOffset(), length, transfer, std::move(read)});
    if (!submitted.back().read.manual)
        completeRead(submitted.back());
    return KhwTransfer::makeSingle(transfer);
}

void FakeGrabInterface::complete(size_t submittedIndex)
{
    completeRead(submitted.at(submittedIndex));
}

void FakeGrabInterface::completeRead(tSubmitted& read)
{
    io.complete(read.transfer, read.read.errorCode);
    // The finish time is set after completion and is the scripted time or the next tick: the clock
    // starts at 1000, so default reads finish at 1001, 1002 and so on.
    read.transfer.getInfo()->finishTime = read.read.finishTime ? read.read.finishTime : ++m_clock;
}

// ---------------------------------------------------------------------------------------------

FakeGrabber::FakeGrabber(FakeGrabInterface* grabInterface, uint32_t width, uint32_t height, bool variableLength)
    : KgrbBase("", grabInterface), m_width(width), m_height(height)
{
    m_variableLengthImages = variableLength;
    exposeSensorProperties();
}

FakeGrabber::~FakeGrabber() = default;

void FakeGrabber::buildFormatList()
{
    // Counts rebuilds so a test can check when the format list was rebuilt.
    ++formatListBuilds;
    for (uint32_t i = 0; i < getPipelineCount(); ++i) {
        KgrbPipeline& pipeline = getPipeline(i);
        // The second format uses integer halving: 752 x 480 gives 376 x 240.
        pipeline.m_sourceFormats = {
            KipImageFormat(kip::GRAY_8_BYTE, 0, KuSize<int>(int(m_width), int(m_height))),
            KipImageFormat(kip::GRAY_8_BYTE, 0, KuSize<int>(int(m_width / 2), int(m_height / 2))),
        };
        // These sizes follow the full format until publishing. The loop after publishFormatLists()
        // resets them from the selected format, so a half-size selection gives 376 * 240 = 90240
        // image bytes.
        pipeline.m_imageSize = m_width * m_height;
        pipeline.m_lineSize = m_width;
        pipeline.m_extraSize = m_extra;
    }
    publishFormatLists();
    for (uint32_t i = 0; i < getPipelineCount(); ++i) {
        KgrbPipeline& pipeline = getPipeline(i);
        const KuSize<int> size = pipeline.m_currentFormat.getSize();
        pipeline.m_imageSize = uint32_t(size.width() * size.height());
        pipeline.m_lineSize = uint32_t(size.width());
    }
}

void FakeGrabber::createImageFromBuffer(KgrbImage& image, KgrbPipeline::IoBuffer& buffer, uint32_t byteCount,
                                        KgrbPipeline& pipeline)
{
    // Each call takes one from the counter and throws with the info of the buffer's first
    // transfer, so only that many images fail.
    if (invalidImages) {
        --invalidImages;
        throw KxGrbInvalidImage("FakeGrabber::createImageFromBuffer bad data",
                                *buffer.transfer.getTransfers().front().getInfo());
    }
    KgrbImageInfo info;
    const KuDataBuffer<unsigned char>& data = buffer.data;
    const uint32_t ports = getSensorPortCount();
    const auto& transfers = buffer.transfer.getTransfers();
    // Int user data names the port index. Otherwise the pipeline's first served port is used.
    const KuVariant* user = transfers.empty() ? nullptr : &transfers.front().getUserData();
    if (user && user->isType<int>())
        info.sensorPortIndex = uint32_t(user->getcr<int>());
    else
        info.sensorPortIndex = uint32_t(*pipeline.getServedPorts().begin());
    (void)ports;
    // The second byte of the buffer is taken as the frames skipped. Buffers of 0 or 1 byte give 0.
    info.framesSkipped = data.getLength() > 1 ? data[1] : 0;
    info.sensorPortId = getSensorPortInfo(info.sensorPortIndex);
    info.timestamp = uint64_t(buffer.transfer.getFinishedTime());
    const KipImageFormat& format = pipeline.m_currentFormat;
    // The byte count is logged before the image is built, in the order buffers are taken.
    byteCounts.push_back(byteCount);
    // The image covers the first m_imageSize bytes of the buffer. The other two parts use the
    // empty member buffer.
    image = KgrbImage(format, uint32_t(format.getSize().width()), data.getRange(0, pipeline.m_imageSize), m_empty,
                      m_empty, info);
}

// ---------------------------------------------------------------------------------------------

void RecordingPlugin::add(const std::string& what)
{
    // Entries read "<name>.<what>:<plugin port index>", for example "p.start:0".
    m_log->push_back(m_name + "." + what + ":" + std::to_string(getSensorPortIndex()));
}

void RecordingPlugin::notifyFormat(const KipImageFormat& format)
{
    // The format width is appended to the hook's name, for example "p.format752:0".
    add("format" + std::to_string(format.getSize().width()));
}

void RecordingPlugin::processImage(KgrbImage& image)
{
    // The image's own port index goes before the colon and the plug-in's after it, so
    // "p.process1:0" shows an image of port 1 reaching a plug-in of port 0.
    add("process" + std::to_string(image.getImageInfo().sensorPortIndex));
}

void RecordingPlugin::beforeUnlock(KgrbImage& image)
{
    add("before" + std::to_string(image.getImageInfo().sensorPortIndex));
}

} // namespace grbtest
