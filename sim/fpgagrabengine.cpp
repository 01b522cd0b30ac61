/*
 * Simulates the FPGA streaming images over the device's IN endpoints. The device pulls bytes
 * through produce, which fills each pipeline's current frame from a rendered buffer, a sensor
 * scene, a test pattern or a byte pattern. produce then appends a trailer: a footer, followed by
 * either run-length end tokens or per-port extra bytes. onControlWrite tracks the run, hold,
 * reset, trigger and grab-flag bits under m_lock, then republishes status to the model and rearms
 * the endpoints when frames may flow. Each tPipe holds one frame in progress, which beginFrame
 * picks by port rotation and sizes. An optional pacer thread calls wake when a frame period is
 * due, and test hooks inject stalls, lock loss, bad footers and early stops.
 */
#include "sim/fpgagrabengine.h"

#include "platform/kernel/kernelclock.h"
#include "sim/bytepattern.h"
#include "sim/fpgamodel.h"
#include "sim/fpgapixels.h"
#include "sim/fx2device.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace sim {

namespace {

constexpr uint16_t kRunLengthEnd = 0xDEAD;
constexpr uint16_t kRunLengthFiller = 0xBEEF;
// The packet size of the image endpoints at full speed, which divides high speed's 512.
constexpr uint32_t kSmallestPacket = 64;
// Status register indexes the engine publishes; publishStatus writes exactly these six through
// statusLocked.
constexpr uint8_t kStatusStall = 5;
constexpr uint8_t kStatusLocks = 7;
constexpr uint8_t kStatusFrameCounter = 31;
// the auto-exposure measurement: frames (byte 12 of the status block) and sum (bytes 16-19)
constexpr uint8_t kStatusAeFrame = 6;
constexpr uint8_t kStatusAeSum = 8;
// Set in the stall register while a lock is lost, except on 0xFC00, which reports locks through
// its own register.
constexpr uint16_t kUnlockedBit = 0x20;
// Control-bank word whose per-port data and footer bits decide which ports stream.
constexpr uint8_t kGrabFlagsWord = 6;
// Grab-flag bits of port ids 1 to 4: image data and footer.
constexpr std::array<uint16_t, 4> kDataBit = {0x8, 0x10, 0x20, 0x100};
constexpr std::array<uint16_t, 4> kFooterBit = {0x1, 0x2, 0x4, 0x80};

// Little-endian stores: put32(at, 0x12345678) writes 78 56 34 12.
void put16(uint8_t* at, uint16_t v)
{
    at[0] = uint8_t(v);
    at[1] = uint8_t(v >> 8);
}

void put32(uint8_t* at, uint32_t v)
{
    put16(at, uint16_t(v));
    put16(at + 2, uint16_t(v >> 16));
}

} // namespace

// Ports are grouped into pipelines by id, and m_pipelineCount ends one past the highest pipeline
// seen, so the second endpoint source is installed only if some port maps to pipeline 1. Status is
// published once so the model's registers reflect the state before any control write.
FpgaGrabEngine::FpgaGrabEngine(Fx2Device& device, FpgaModel& model, const tConfig& config)
    : m_device(device), m_model(model), m_config(config)
{
    m_portFrames.assign(config.ports.size(), 0);
    m_portSent.assign(config.ports.size(), 0);
    for (uint32_t i = 0; i < config.ports.size(); ++i) {
        const uint32_t p = pipelineOf(config.ports[i].portId);
        m_pipelineCount = std::max(m_pipelineCount, p + 1);
        m_pipes[p].portIndexes.push_back(i);
    }
    // room for either layout: a reconfiguration may switch run-length data on or off
    const size_t trailer = config.footerBytes + config.extraBytesPerPort * config.ports.size() + 4;
    for (tPipe& pipe : m_pipes)
        pipe.trailer.assign(trailer, 0);
    // Every port streams and carries extra bytes until a control write names some ports in the
    // grab flags.
    m_lockedBuses = config.serialBusMask;
    m_streamingMask = allPorts();
    m_extraMask = allPorts();
    m_device.setInSource(kEndpoint0, [this](uint8_t* data, size_t length) { return produce(0, data, length); });
    if (m_pipelineCount > 1)
        m_device.setInSource(kEndpoint1, [this](uint8_t* data, size_t length) { return produce(1, data, length); });
    publishStatus();
}

FpgaGrabEngine::~FpgaGrabEngine()
{
    m_pacer.reset();
    m_device.dropInSource(kEndpoint0);
    if (m_pipelineCount > 1)
        m_device.dropInSource(kEndpoint1);
}

// The pacer thread is created on the first source that has a frame period and kept after that;
// each frame still consults m_source for the period.
void FpgaGrabEngine::setSensorSource(tSensorSource source)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_source = std::move(source);
    }
    if (m_source.framePeriodNs && !m_pacer)
        m_pacer = std::make_unique<PacerThread>([this] { pacePoll(); });
}

// Under the lock, checks whether any pipeline between frames has streaming ports and a due pacer;
// wake is called only after the lock is released. Nothing is paced while not flowing, or in
// triggered mode, where triggers start the frames.
void FpgaGrabEngine::pacePoll()
{
    bool due = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!flowing() || triggeredMode())
            return;
        const int64_t now = platform::KernelClock::current()->now();
        for (uint32_t p = 0; p < m_pipelineCount; ++p)
            due = due || (!m_pipes[p].inFrame && streamingPorts(m_pipes[p]) > 0 && m_pipes[p].pacer.isDue(now));
    }
    if (due)
        wake();
}

// Only 0xFC00 splits ports: ids 1-2 go to pipeline 0 and ids 3 and up to pipeline 1, clamped
// there. Id 0, and every id on other products, uses pipeline 0.
uint32_t FpgaGrabEngine::pipelineOf(uint32_t portId) const
{
    return m_config.productId == 0xFC00 && portId >= 1 ? std::min<uint32_t>((portId - 1) / 2, 1) : 0;
}

// A configuration with a different port count is ignored, since the per-port counters and the
// pipes' port lists were sized from the first one. Product, kind, footer and extra sizes are not
// taken over. A frame in progress keeps the pixelBytes and frameBytes that beginFrame set.
void FpgaGrabEngine::reconfigure(const tConfig& config)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (config.ports.size() != m_config.ports.size())
        return;
    m_config.ports = config.ports;
    m_config.runLength = config.runLength;
    m_config.runLengthBytes = config.runLengthBytes;
    m_config.hostReadBytes = config.hostReadBytes;
    m_config.hostChunkBytes = config.hostChunkBytes;
    m_config.secondRunLength = config.secondRunLength;
}

// Pipeline 0's settings live in separate tConfig fields and are regathered here; any other
// pipeline number returns secondRunLength.
FpgaGrabEngine::tRunLengthReads FpgaGrabEngine::runLengthOf(uint32_t pipeline) const
{
    if (pipeline == 0)
        return {m_config.runLength, m_config.runLengthBytes, m_config.hostReadBytes, m_config.hostChunkBytes};
    return m_config.secondRunLength;
}

FpgaGrabEngine::tConfig FpgaGrabEngine::getConfig() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_config;
}

// A pipeline with no ports gives 0. Otherwise the result is the first port's plain image plus the
// footer and the extra bytes of every port in m_extraMask, with no run-length sizing. at() throws
// std::out_of_range for a pipeline past m_pipes.
uint32_t FpgaGrabEngine::imageBytes(uint32_t pipeline) const
{
    std::lock_guard<std::mutex> g(m_lock);
    const tPipe& pipe = m_pipes.at(pipeline);
    if (pipe.portIndexes.empty())
        return 0;
    const tPort& port = m_config.ports[pipe.portIndexes.front()];
    return port.width * port.height * port.bytesPerPixel + m_config.footerBytes +
           m_config.extraBytesPerPort * uint32_t(std::popcount(m_extraMask));
}

// Two 8-bit running sums over bytes 0-13, packed with s0 low and s1 high. For bytes 1, 2 followed
// by zeros: s0 ends at 3, and s1 is 1 + 3 + 12 x 3 = 40, so the result is 0x2803.
uint16_t FpgaGrabEngine::footerChecksum(const uint8_t* footer)
{
    uint8_t s0 = 0;
    uint8_t s1 = 0;
    for (int i = 0; i < 14; ++i) {
        s0 = uint8_t(s0 + footer[i]);
        s1 = uint8_t(s1 + s0);
    }
    return uint16_t(s0 | s1 << 8);
}

void FpgaGrabEngine::onControlWrite(const uint16_t* bank, size_t count)
{
    // word reads 0 past count, so a short bank reads as cleared bits. byteAt takes byte n of a
    // block counted from its first register, low byte first, and reads 0 for a negative block
    // index.
    auto word = [&](int64_t index) -> uint16_t { return index >= 0 && size_t(index) < count ? bank[index] : 0; };
    auto byteAt = [&](int64_t block, uint32_t n) -> uint8_t {
        return block < 0 ? 0 : uint8_t(word(block + n / 2) >> (8 * (n % 2)));
    };
    bool wakeUp = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Edges need the previous write's bits, so the first write only records them. Reset and
        // counter clears fire on a 1-to-0 edge, and a soft trigger fires on any change of its bit.
        const bool resetBit = word(5) & 0x0001;
        const bool counterBit = word(1) & 0x8000;
        const bool softBit = byteAt(m_config.triggerBlock, 1) & 0x20;
        const bool wasFlowing = flowing();
        if (!m_first) {
            // A camera reset drops every pipe's frame in progress, its owed tail tokens and
            // pending triggers, and clears the stall state, then rearms the endpoints.
            if (m_resetBit && !resetBit) {
                ++m_counters.cameraResets;
                m_stalled = false;
                m_status5 = 0;
                for (tPipe& pipe : m_pipes) {
                    pipe.inFrame = false;
                    pipe.tailWords = 0;
                    pipe.triggersPending = 0;
                }
                wakeUp = true;
            }
            if (m_counterBit && !counterBit) {
                ++m_counters.counterResets;
                std::fill(m_portFrames.begin(), m_portFrames.end(), 0);
            }
        }
        m_triggerByte = byteAt(m_config.triggerBlock, 1);
        // Each toggle in triggered mode sets one frame per streaming port of each pipeline,
        // replacing any count still pending rather than adding to it.
        if (!m_first && softBit != m_softBit && m_config.triggerBlock >= 0) {
            ++m_counters.softTriggers;
            if (triggeredMode()) {
                for (tPipe& pipe : m_pipes)
                    pipe.triggersPending = streamingPorts(pipe);
                wakeUp = true;
            }
        }
        m_resetBit = resetBit;
        m_counterBit = counterBit;
        m_softBit = softBit;
        m_run = word(5) & 0x0002;
        m_hold = word(1) & 0x0001;
        // Only kind 12 needs byte 2 of its block to equal 1; every other kind counts as running
        // here.
        m_kind12Run = m_config.kind != 12 || byteAt(m_config.kind12Block, 2) == 1;
        const uint16_t grabFlags = word(kGrabFlagsWord);
        uint32_t data = 0;
        uint32_t footer = 0;
        // With no bit named, every port streams with extras. Example: flags 0x0009 on ports with
        // ids 1 and 2 set id 1's data and footer bits only, so index 0 alone streams and carries
        // extras.
        for (uint32_t i = 0; i < m_config.ports.size() && i < 32; ++i) {
            const uint32_t id = m_config.ports[i].portId;
            if (id >= 1 && id <= 4 && (grabFlags & kDataBit[id - 1]))
                data |= 1u << i;
            if (id >= 1 && id <= 4 && (grabFlags & kFooterBit[id - 1]))
                footer |= 1u << i;
        }
        const bool named = (data | footer) != 0;
        m_streamingMask = named ? data | footer : allPorts();
        m_extraMask = named ? footer : allPorts();
        m_first = false;
        const bool nowFlowing = flowing();
        // A start restarts each pipe's rotation at its first port. A stop is only counted, and a
        // frame already in progress is still served by produce.
        if (nowFlowing && !wasFlowing) {
            ++m_counters.starts;
            for (tPipe& pipe : m_pipes)
                pipe.turn = 0;
            wakeUp = true;
        } else if (!nowFlowing && wasFlowing) {
            ++m_counters.stops;
        }
    }
    // publishStatus takes m_lock itself, so it runs after the scope above has released it.
    publishStatus();
    if (wakeUp)
        wake();
}

uint32_t FpgaGrabEngine::allPorts() const
{
    // Ports from 32 up would need a shift by 32 or more, so that case gives all bits instead.
    return m_config.ports.size() >= 32 ? UINT32_MAX : (1u << m_config.ports.size()) - 1;
}

bool FpgaGrabEngine::streams(uint32_t portIndex) const
{
    // Port indexes from 32 up never stream, since the masks hold 32 bits.
    return portIndex < 32 && (m_streamingMask >> portIndex & 1u) != 0;
}

uint32_t FpgaGrabEngine::streamingPorts(const tPipe& pipe) const
{
    return uint32_t(std::count_if(pipe.portIndexes.begin(), pipe.portIndexes.end(),
                                  [this](uint32_t i) { return streams(i); }));
}

bool FpgaGrabEngine::beginFrame(tPipe& pipe)
{
    // Returns false without changing the pipe when it is not flowing, nothing streams, no trigger
    // is pending, or the period is not yet due.
    if (streamingPorts(pipe) == 0 || !flowing())
        return false;
    // the next streaming port in turn; there is one
    uint32_t turn = pipe.turn;
    uint32_t next = 0;
    // The loop ends because streamingPorts found a streaming index in this pipe. Example: ports
    // [0, 1, 2] with only 2 streaming and turn 0 visit 0, 1 and 2, leaving turn at 3, which is
    // taken modulo the list size next time.
    do {
        next = pipe.portIndexes[turn % pipe.portIndexes.size()];
        ++turn;
    } while (!streams(next));
    if (triggeredMode()) {
        if (pipe.triggersPending == 0)
            return false;
        --pipe.triggersPending;
    } else if (m_source.framePeriodNs) {
        // every sensor takes a frame per period: the first streaming port of the pipeline waits
        // for the period, the others' frames of the same period follow it
        const bool roundBegins =
            next == *std::find_if(pipe.portIndexes.begin(), pipe.portIndexes.end(), [this](uint32_t i) { return streams(i); });
        const int64_t period = m_source.framePeriodNs();
        // When begin refuses, turn is not saved, so the same port is tried again on the next poll.
        if (roundBegins && period > 0 && !pipe.pacer.begin(platform::KernelClock::current()->now(), period))
            return false;
    }
    pipe.portIndex = next;
    pipe.turn = turn;
    const tPort& port = m_config.ports[pipe.portIndex];
    // Post-increment numbers each port's frames 0, 1, 2 independently; a counter reset restarts
    // them.
    pipe.frame = m_portFrames[pipe.portIndex]++;
    // Clearing scene, sent and lutApplied makes fillPixels fall back to a pattern unless the
    // rendering below sets one of them.
    pipe.scene.reset();
    pipe.sent = nullptr;
    pipe.lutApplied = false;
    const tRunLengthReads runLength = runLengthOf(pipelineOf(port.portId));
    const bool interpolated = port.pixels != tPort::ePixels::SENSOR;
    // Only interpolated ports and sensor ports of one or two bytes render from the light source;
    // test-pattern ports and three-byte sensor ports skip it.
    if (m_source.light && !port.testPattern && (interpolated || port.bytesPerPixel == 1 || port.bytesPerPixel == 2)) {
        tSensorLight light = m_source.light(pipe.portIndex);
        // the sensors of kinds 10 and 11 are mounted half a turn round: the array sees the scene
        // mirrored both ways, and a window on it the mirror image of its place
        if (m_config.kind == 10 || m_config.kind == 11)
            light.mirror ^= kReadoutRowsReversed | kReadoutColumnsReversed;
        // The table is reloaded from model RAM for each frame, with one channel for a filterless
        // sensor and three for a colour one.
        if (port.lut && (port.bytesPerPixel == 1 || interpolated)) {
            pipe.lutChannels = light.filter == eColorFilter::NONE ? 1 : 3;
            loadLut(pipe);
        }
        // Interpolated and run-length images are rendered whole in advance; plain sensor pixels
        // come from a scene that fillPixels queries by offset.
        if (interpolated || runLength.on) {
            renderFrame(pipe, light, runLength.on);
        } else {
            tSceneWindow window = port.window;
            if (window.fullWidth == 0 || window.fullHeight == 0)
                window = tSceneWindow{0, 0, 1, port.width, port.height};
            pipe.scene = std::make_shared<const SensorScene>(light, port.width, port.height, window,
                                                             pipe.lutApplied ? &pipe.lut : nullptr);
        }
    }
    // Example: with no rendered buffer and run-length off, a 640 x 480 two-byte port sends 614400
    // pixel bytes.
    if (pipe.sent)
        pipe.pixelBytes = uint32_t(pipe.sent->size());
    else
        pipe.pixelBytes = runLength.on ? runLength.patternBytes : port.width * port.height * port.bytesPerPixel;
    composeTrailer(pipe);
    // a run-length image ends its transfer with a short packet: one that would end on a packet
    // boundary gets a second end token (which the decoders never reach)
    if (pipe.sent == &pipe.runs && pipe.frameBytes % kSmallestPacket == 0) {
        pipe.runs.insert(pipe.runs.end(), 4, uint8_t(0)); // (two: one would only drop the filler)
        pipe.pixelBytes += 4;
        composeTrailer(pipe);
    }
    pipe.offset = 0;
    pipe.inFrame = true;
    return true;
}

void FpgaGrabEngine::renderFrame(tPipe& pipe, const tSensorLight& light, bool runLength)
{
    const tPort& port = m_config.ports[pipe.portIndex];
    tSceneWindow window = port.window;
    if (window.fullWidth == 0 || window.fullHeight == 0)
        window = tSceneWindow{0, 0, 1, port.width, port.height};
    // the sensor's pixels: 8 bits (through the design's table) where the design goes on with them,
    // else as the port sends them; an interpolation reads its border round the image
    const bool interpolated = port.pixels != tPort::ePixels::SENSOR;
    // The border is at least 2 and even: 4 stays 4, and 3 becomes 2.
    const uint32_t border = interpolated ? std::max(port.border, 2u) & ~1u : 0;
    // Only a non-interpolated two-byte port renders two bytes per sensor pixel; interpolation
    // always reads one-byte values.
    const uint32_t sensorBytes = !interpolated && port.bytesPerPixel == 2 ? 2 : 1;
    const uint32_t mosaicWidth = port.width + border;
    // The mosaic adds the border to each axis: 640 x 480 with border 4 renders 644 x 484.
    const uint32_t mosaicHeight = port.height + border;
    const SensorScene scene(light, mosaicWidth, mosaicHeight, window, pipe.lutApplied ? &pipe.lut : nullptr);
    pipe.mosaic.resize(size_t(mosaicWidth) * mosaicHeight * sensorBytes);
    scene.fillFrameBytes(pipe.frame, 0, sensorBytes, pipe.mosaic.data(), pipe.mosaic.size());
    const std::vector<uint8_t>* made = &pipe.mosaic;
    if (interpolated) {
        // Indexed by the two-bit Bayer order the pipeline format decodes.
        static constexpr eColorFilter kOrders[4] = {eColorFilter::BGGR, eColorFilter::GRBG, eColorFilter::GBRG,
                                                    eColorFilter::RGGB};
        pipe.image.resize(size_t(port.width) * port.height * port.bytesPerPixel);
        interpolateMosaic(pipe.mosaic.data(), port.width, port.height, border, kOrders[port.bayerOrder & 3], port.pixels,
                          pipe.image.data());
        made = &pipe.image;
    }
    if (runLength) {
        // the runs take at most the room the host reads: the longest runs of the image (one
        // token per byte and the end token)
        const size_t room = 2 * made->size() + 2;
        pipe.runs.resize(room + 4);
        pipe.runs.resize(encodeRuns(made->data(), made->size(), pipe.runs.data(), room));
        made = &pipe.runs;
    }
    // sent points into this pipe's own buffers and stays valid until beginFrame clears it or
    // renders again.
    pipe.sent = made;
}

// Writes the footer when the configured footer is at least kFooterBytes long. It then writes
// either the run-length end token, plus a filler to keep pixel bytes and trailer a multiple of 4,
// or each extra-masked port's block. Callers recompose after changing pixelBytes, since the filler
// choice depends on it.
void FpgaGrabEngine::composeTrailer(tPipe& pipe)
{
    uint8_t* t = pipe.trailer.data();
    uint32_t used = 0;
    // the footer follows the image data, run-length data too, and precedes the end token
    if (m_config.footerBytes >= kFooterBytes) {
        const tPort& port = m_config.ports[pipe.portIndex];
        // Time and frame number carry the offsets from setCounterOffsets. Bytes 12-13 hold the
        // port id less one, masked to two bits and shifted left by 2: id 3 gives 0x0008.
        const uint64_t micros = uint64_t(platform::KernelClock::current()->now() / 1000) + m_tickOffset;
        put32(t, uint32_t(micros));
        put32(t + 4, uint32_t(micros >> 32));
        put32(t + 8, pipe.frame + m_frameOffset);
        put16(t + 12, uint16_t(((port.portId - 1) & 3) << 2));
        // The sum needs bytes 0-13 already written. A pending corruption flips bit 0 of each
        // checksum byte for this one footer.
        uint16_t sum = footerChecksum(t);
        if (m_corruptFooter) {
            sum = uint16_t(sum ^ 0x0101);
            m_corruptFooter = false;
            ++m_counters.badFooters;
        }
        put16(t + 14, sum);
        used = kFooterBytes;
    }
    if (runLengthOf(pipelineOf(m_config.ports[pipe.portIndex].portId)).on) {
        put16(t + used, kRunLengthEnd);
        used += 2;
        if ((pipe.pixelBytes + used) % 4 != 0) {
            put16(t + used, kRunLengthFiller);
            used += 2;
        }
    } else {
        // Each block is filled with 0x40 plus the port index, then its first four bytes take this
        // pipe's frame number. Example: index 1 with 8 extra bytes and frame 5 gives 05 00 00 00
        // 41 41 41 41.
        for (uint32_t i = 0; i < m_config.ports.size() && m_config.extraBytesPerPort > 0; ++i) {
            if (i >= 32 || (m_extraMask >> i & 1u) == 0)
                continue;
            std::memset(t + used, int(0x40 + i), m_config.extraBytesPerPort);
            put32(t + used, pipe.frame);
            used += m_config.extraBytesPerPort;
        }
    }
    pipe.frameBytes = pipe.pixelBytes + used;
}

void FpgaGrabEngine::fillFramePattern(uint32_t portIndex, uint32_t frame, uint32_t offset, uint8_t* data, size_t length)
{
    // Port 2 frame 3 seeds 35; the seed wraps at 256.
    fillBytePattern(uint8_t(frame + 16 * portIndex), offset, data, length);
}

void FpgaGrabEngine::loadLut(tPipe& pipe)
{
    const tPort& port = m_config.ports[pipe.portIndex];
    // The table's RAM base depends on whether there are several ports or pipelines; each channel's
    // table lies 0x800 further on.
    const uint32_t base = m_pipelineCount > 1 || m_config.ports.size() > 1 ? (port.portId + 0xFFFu) << 16 : 0x4000000u;
    // Kind 11 stores two bytes per entry, of which the first byte of each is kept.
    const bool words = m_config.kind == 11;
    const uint32_t channels = pipe.lutChannels;
    bool any = false;
    for (uint32_t c = 0; c < channels; ++c) {
        std::array<uint8_t, 1024>& table = pipe.lut[c];
        if (words) {
            m_model.readRam(base | (c * 0x800), pipe.lutRaw.data(), pipe.lutRaw.size());
            for (size_t k = 0; k < table.size(); ++k)
                table[k] = pipe.lutRaw[2 * k];
        } else {
            m_model.readRam(base | (c * 0x800), table.data(), table.size());
        }
        any = any || std::any_of(table.begin(), table.end(), [](uint8_t v) { return v != 0; });
    }
    // a grey sensor's pixels all take the first channel
    for (uint32_t c = channels; c < 3; ++c)
        pipe.lut[c] = pipe.lut[0];
    // a table never written (all zero) is none: the design passes the pixels on
    pipe.lutApplied = any;
}

void FpgaGrabEngine::fillPixels(const tPipe& pipe, uint32_t offset, uint8_t* data, size_t length) const
{
    // Sources are tried in order: the rendered buffer, then the scene, then the byte pattern when
    // no 10-bit test pattern applies, else the test pattern. Callers keep offset + length within
    // pixelBytes.
    const tPort& port = m_config.ports[pipe.portIndex];
    if (pipe.sent) {
        std::memcpy(data, pipe.sent->data() + offset, length);
        return;
    }
    if (pipe.scene) {
        pipe.scene->fillFrameBytes(pipe.frame, offset, port.bytesPerPixel, data, length);
        return;
    }
    if (!port.testPattern || runLengthOf(pipelineOf(port.portId)).on || port.width == 0 || port.bytesPerPixel == 0) {
        fillFramePattern(pipe.portIndex, pipe.frame, offset, data, length);
        return;
    }
    // Splitting the offset lets a request start mid-pixel or mid-line. Example: offset 1283 at two
    // bytes per pixel and width 640 is pixel 641, part 1, x 1, y 1.
    const uint32_t bpp = port.bytesPerPixel;
    uint32_t pixel = offset / bpp;
    uint32_t part = offset % bpp;
    uint32_t x = pixel % port.width;
    uint32_t y = pixel / port.width;
    const uint32_t frameTerm = pipe.frame * port.frameStep;
    for (size_t i = 0; i < length; ++i) {
        const uint32_t value = (x * port.columnStep + y * port.rowStep + frameTerm) & 0x3FF;
        uint8_t pair[2];
        putTenBitPixel(pair, value);
        // Two-byte pixels take both of putTenBitPixel's bytes in order; other widths repeat its
        // first byte.
        data[i] = bpp == 2 ? pair[part] : pair[0];
        if (++part == bpp) {
            part = 0;
            if (++x == port.width) {
                x = 0;
                ++y;
            }
        }
    }
}

// Counts the chunks of the host's read that a run-length frame leaves unfilled; produce answers
// each with one 2-byte end token. Example: 6144 read bytes in 2048-byte chunks make 3 chunks, a
// 3000-byte frame covers 3000 / 2048 + 1 = 2, and 1 remains.
uint32_t FpgaGrabEngine::trailingChunks(const tRunLengthReads& reads, uint32_t frameBytes) const
{
    const uint32_t m = reads.hostChunkBytes;
    if (m == 0 || reads.hostReadBytes == 0)
        return 0;
    const uint32_t chunks = (reads.hostReadBytes + m - 1) / m;
    const uint32_t carried = frameBytes / m + 1;
    return chunks > carried ? chunks - carried : 0;
}

// Serves one IN request and returns 0 when there is nothing to send. An armed stop that is used up
// blocks everything, owed tail tokens go out one per request, and only then is a new frame begun.
size_t FpgaGrabEngine::produce(uint32_t pipeline, uint8_t* data, size_t length)
{
    uint32_t frameDone = UINT32_MAX;
    size_t n = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        tPipe& pipe = m_pipes[pipeline];
        if (pipe.stopArmed && pipe.stopLeft == 0)
            return 0;
        if (pipe.tailWords > 0 && !pipe.inFrame) {
            if (length < 2)
                return 0;
            put16(data, kRunLengthEnd);
            --pipe.tailWords;
            return 2;
        }
        if (!pipe.inFrame && !beginFrame(pipe)) {
            if (!m_run || m_hold)
                ++m_counters.pollsWhileHeld;
            return 0;
        }
        size_t room = length;
        if (pipe.stopArmed)
            room = std::min<size_t>(room, pipe.stopLeft);
        // A request may span pixel and trailer bytes, and the trailer part is read at the frame
        // offset less pixelBytes. Example: pixelBytes 1000, offset 992 and n 16 give 8 pixel
        // bytes, then trailer bytes 0-7.
        n = std::min<size_t>(room, pipe.frameBytes - pipe.offset);
        const uint32_t pixelEnd = std::min<uint32_t>(pipe.pixelBytes, uint32_t(pipe.offset + n));
        if (pipe.offset < pixelEnd)
            fillPixels(pipe, pipe.offset, data, pixelEnd - pipe.offset);
        if (pipe.offset + n > pipe.pixelBytes) {
            const uint32_t from = std::max(pipe.offset, pipe.pixelBytes);
            std::memcpy(data + (from - pipe.offset), pipe.trailer.data() + (from - pipe.pixelBytes),
                        pipe.offset + n - from);
        }
        pipe.offset += uint32_t(n);
        if (pipe.stopArmed)
            pipe.stopLeft -= uint32_t(n);
        // The measurement runs before anything else touches the pipe, so fillPixels still reads
        // the finished frame.
        if (pipe.offset == pipe.frameBytes) {
            pipe.inFrame = false;
            frameDone = pipe.portIndex;
            ++m_portSent[pipe.portIndex];
            if (pipe.portIndex == 0 && (m_config.kind == 10 || m_config.kind == 11))
                measureAutoExposure(pipe);
            const tRunLengthReads reads = runLengthOf(pipeline);
            if (reads.on)
                pipe.tailWords = trailingChunks(reads, pipe.frameBytes);
        }
    }
    // Only port index 0's frames republish status, and this happens outside the lock.
    if (frameDone == 0)
        publishStatus();
    return n;
}

void FpgaGrabEngine::measureAutoExposure(tPipe& pipe)
{
    const tPort& port = m_config.ports[pipe.portIndex];
    const uint32_t step = std::max(port.window.step, 1u);
    const uint32_t bpp = port.bytesPerPixel;
    // the region in image pixels, inside the image
    const uint32_t x0 = std::min<uint32_t>(port.aeRegion[0] / step, port.width);
    const uint32_t y0 = std::min<uint32_t>(port.aeRegion[1] / step, port.height);
    const uint32_t x1 = std::min<uint32_t>(x0 + port.aeRegion[2] / step, port.width);
    const uint32_t y1 = std::min<uint32_t>(y0 + port.aeRegion[3] / step, port.height);
    uint64_t sum = 0;
    // Run-length data and other widths sum nothing, yet the frame count still advances with a zero
    // sum.
    if (!runLengthOf(0).on && bpp >= 1 && bpp <= 3 && x1 > x0) {
        std::vector<uint8_t>& row = pipe.aeRow;
        row.resize(size_t(x1 - x0) * bpp);
        for (uint32_t y = y0; y < y1; ++y) {
            fillPixels(pipe, (y * port.width + x0) * bpp, row.data(), row.size());
            for (size_t i = 0; i < row.size(); i += bpp)
                sum += row[i]; // the upper 8 bits come first in every width
        }
    }
    // The sum is multiplied by step squared and saturates at UINT32_MAX.
    m_aeSum = uint32_t(std::min<uint64_t>(sum * step * step, UINT32_MAX));
    ++m_aeFrames;
}

// Caller holds m_lock. Unhandled indexes read 0, and the AE sum is split low half first across two
// indexes.
uint16_t FpgaGrabEngine::statusLocked(uint8_t index) const
{
    switch (index) {
    case kStatusAeFrame:
        return m_aeFrames;
    case kStatusAeSum:
        return uint16_t(m_aeSum);
    case kStatusAeSum + 1:
        return uint16_t(m_aeSum >> 16);
    case kStatusStall:
        // On 0xFC00, lost lock shows only in the lock register's bus mask.
        return uint16_t(m_status5 | (m_lockLost && m_config.productId != 0xFC00 ? kUnlockedBit : 0));
    case kStatusLocks:
        return m_config.productId == 0xFC00 ? m_lockedBuses : 0;
    case kStatusFrameCounter:
        // the frames of the first port since the counter was reset, as the register holds them
        return m_config.kind == 10 || m_config.kind == 11 ? uint16_t(m_portFrames.empty() ? 0 : m_portFrames[0]) : 0;
    default:
        return 0;
    }
}

void FpgaGrabEngine::publishStatus()
{
    // Values are gathered under the lock and written to the model after it is released.
    std::array<uint16_t, 6> values{};
    const std::array<uint8_t, 6> indexes = {kStatusStall,  kStatusLocks,  kStatusFrameCounter,
                                            kStatusAeFrame, kStatusAeSum, kStatusAeSum + 1};
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (size_t i = 0; i < indexes.size(); ++i)
            values[i] = statusLocked(indexes[i]);
    }
    for (size_t i = 0; i < indexes.size(); ++i)
        m_model.setStatusRegister(indexes[i], values[i]);
}

// Re-installs the same producers the constructor set up; callers use it after changes that may let
// produce return data again.
void FpgaGrabEngine::wake()
{
    m_device.setInSource(kEndpoint0, [this](uint8_t* data, size_t length) { return produce(0, data, length); });
    if (m_pipelineCount > 1)
        m_device.setInSource(kEndpoint1, [this](uint8_t* data, size_t length) { return produce(1, data, length); });
}

bool FpgaGrabEngine::isRunning() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return flowing();
}

FpgaGrabEngine::tCounters FpgaGrabEngine::getCounters() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_counters;
}

uint32_t FpgaGrabEngine::getFramesSent(uint32_t portIndex) const
{
    std::lock_guard<std::mutex> g(m_lock);
    return portIndex < m_portSent.size() ? m_portSent[portIndex] : 0;
}

uint16_t FpgaGrabEngine::getStatus(uint8_t index) const
{
    std::lock_guard<std::mutex> g(m_lock);
    return statusLocked(index);
}

// Stall bits accumulate, and only a camera reset clears them. Every frame in progress is dropped,
// and haltFirstPipe also stalls endpoint 0's next transfer.
void FpgaGrabEngine::injectStall(uint16_t status5Bits, bool haltFirstPipe)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_status5 |= status5Bits;
        m_stalled = true;
        for (tPipe& pipe : m_pipes)
            pipe.inFrame = false;
    }
    publishStatus();
    if (haltFirstPipe)
        m_device.stallNext(kEndpoint0);
}

void FpgaGrabEngine::loseLock(uint16_t busMask)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_lockLost = true;
        // Buses in busMask are removed from the configured mask; restoreLock brings the whole mask
        // back.
        m_lockedBuses = uint16_t(m_config.serialBusMask & ~busMask);
    }
    publishStatus();
}

void FpgaGrabEngine::restoreLock()
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_lockLost = false;
        m_lockedBuses = m_config.serialBusMask;
    }
    publishStatus();
}

void FpgaGrabEngine::corruptNextFooter()
{
    std::lock_guard<std::mutex> g(m_lock);
    // Applies to the next footer composed, in whichever pipe begins a frame first.
    m_corruptFooter = true;
}

void FpgaGrabEngine::setCounterOffsets(uint64_t ticks, uint32_t frames)
{
    std::lock_guard<std::mutex> g(m_lock);
    // The offsets are added when each footer is composed, so they apply from the next frame begun.
    m_tickOffset = ticks;
    m_frameOffset = frames;
}

void FpgaGrabEngine::setNoData(bool noData)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Clearing the flag rearms the endpoints; setting it only records the flag.
        m_noData = noData;
    }
    if (!noData)
        wake();
}

void FpgaGrabEngine::stopAfter(uint32_t pipeline, uint32_t bytes)
{
    std::lock_guard<std::mutex> g(m_lock);
    // From now on produce serves at most stopLeft bytes on this pipeline and returns 0 once they
    // are spent; nothing here disarms the stop.
    m_pipes.at(pipeline).stopArmed = true;
    m_pipes.at(pipeline).stopLeft = bytes;
}

} // namespace sim
