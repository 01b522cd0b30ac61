#pragma once
// FpgaGrabEngine: what a loaded grabbing design does with its control registers and the images it
// sends, for a simulated FPGA camera. The design's glue hands it the control bank after every
// register write run (the host always writes the whole register image), and the engine acts on
// the changes:
// - control word 5 bit 0 set and cleared again: camera reset (stall bits cleared, frames under way
//   dropped, the stream starts again with the next frame);
// - control word 1 bit 15 set and cleared again: the frame counters restart at 0;
// - trigger/strobe byte 1 bit 5 changed: a soft trigger (one frame of every streaming port when
//   the soft or external trigger mode of byte 1 bits 0-1 is on; otherwise nothing);
// - run (control word 5 bit 1) set and hold (control word 1 bit 0) clear: images flow; kind 12
//   also needs byte 2 of its sensor block at 1;
// - control word 6, the grab flags: a port streams while its data bit (port 1 0x8, 2 0x10,
//   3 0x20, 4 0x100) or its footer bit (0x1, 0x2, 0x4, 0x80) is set; a pipeline whose ports are
//   all off sends nothing. A word that names none of the camera's ports (a camera driven without
//   the grabber's flags) lets every port stream with its extra data.
// Status registers it keeps in the model: 5 the stall causes (and bit 5 while a deserializer is
// unlocked, on boards other than 0xFC00), 7 one bit per locked serial sensor bus (0xFC00), 31 the
// frames counted since the last counter reset (those of the first port); kinds 10 and 11 also
// measure the first port's frames for auto exposure: 6 the measured frames (wrapping at 2^16),
// 8 and 9 the sum (low word first) of the 8-bit pixel values inside the auto-exposure region of
// the last measured frame, each image pixel counted step x step times (the sensor pixels it
// stands for).
//
// Look-up table: scene frames of one byte per pixel of a port whose pipeline asks for the design's
// table (tPort::lut) carry table[channel][value] instead of the upper 8 bits of the 10-bit value,
// channel 0, 1, 2 (the colour of the sensor pixel on a Bayer sensor, else 0) of 1024 entries each at the
// design's table address of the port (0x4000000, multi-port boards (port id + 0xFFF) << 16; the
// channels 0x800 apart), one byte per entry (kind 11: 16-bit words).
//
// Images: every pipeline sends the images of its streaming ports in turn (0xFC00: ports 1 and 2
// on 0x82, 3 and 4 on 0x84; otherwise every port on 0x82). An image is width x height x bytes per pixel
// bytes, byte k of frame n of port p being uint8(k + n + 16 p) (or the test pattern, see tPort),
// followed by
// - kinds 10 and 11: the 16-byte footer {timestamp u64 (microseconds of the kernel clock), frame
//   counter of the port u32, flags u16 (bits 2-3 port id - 1), s0, s1} with the running-sum
//   checksum over bytes 0-13 (s0 += b; s1 += s0, modulo 256);
// - kind 9: the per-port extra data, extraBytesPerPort bytes for each port whose footer bit is
//   set in the grab flags (every port when the flags name none);
// - run-length data (runLength; secondRunLength for the second pipeline): runLengthBytes of the
//   byte pattern, or with the sensor's light the scene's image encoded in runs (2-byte tokens
//   value, count over the image's bytes in rows, an end token 0, 0; an image whose runs would not
//   fit its plain size ends with the fill token 1, 0 instead), the footer (kinds 10, 11), then
//   0xDEAD (and 0xBEEF when the end would not be even in words of 4 bytes), ending the transfer
//   with a short packet (an image that would end on a packet boundary gets a second end token);
//   every further chunk of the host's read (hostReadBytes in chunks of hostChunkBytes) then gets
//   one 2-byte word 0xDEAD.
// The host reads one image per transfer of exactly that size (a frame that ends on a packet
// boundary ends the transfer by filling it).
//
// Faults: a stall (status bits set, data stopped, optionally the first image pipe halted) until the
// next camera reset; a lost deserializer lock; a bad checksum in the next footer; no data at
// all; a pipeline that stops after some bytes (for an unplug in the middle of an image).
//
// Thread-safe: the register writes and the endpoint reads come from the bus's threads, the test
// API from others. The engine never calls into the device while the device calls into it.

#include "sim/framepacer.h"
#include "sim/sensorscene.h"

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <cstdint>
#include <mutex>
#include <vector>

namespace sim {

class Fx2Device;
class FpgaModel;

class FpgaGrabEngine
{
public:
    struct tPort
    {
        uint32_t portId = 1;
        uint32_t width = 752;
        uint32_t height = 480;
        uint32_t bytesPerPixel = 1;
        // The design's test pattern instead of the byte pattern: pixel (x, y) of frame n carries
        // (x x columnStep + y x rowStep + n x frameStep) mod 1024, one byte per pixel its upper
        // 8 bits, two bytes the 10-bit value as the 10-bit formats lay it out (upper 8 bits first),
        // three bytes its upper 8 bits thrice.
        bool testPattern = false;
        uint16_t columnStep = 0;
        uint8_t rowStep = 0;
        uint8_t frameStep = 0;
        // The part of the sensor the port's scene frames show (fullWidth 0: the whole scene, as
        // before any format is programmed): the programmed region's origin and the format's
        // subsampling step.
        tSceneWindow window{};
        // The sensor's pixel array, on which a programmed region lies (0: the width and height
        // above, as before any format is programmed).
        uint32_t arrayWidth = 0;
        uint32_t arrayHeight = 0;
        // The design's auto-exposure region (port block words 6-9: x, y, width, height in sensor
        // pixels, that is image pixels times the subsampling step).
        std::array<uint16_t, 4> aeRegion{};
        // The design's look-up table (scene frames of one byte per pixel while set): what the
        // pipeline's control word asks for when the format has no host-side 8-to-8 table.
        bool lut = false;
        // What the design makes of the sensor's pixels in scene frames: SENSOR sends them as the
        // sensor reads them (8 or 10 bits); the others interpolate a colour sensor's mosaic of
        // (width + border) x (height + border) pixels read from the window's place (taking its
        // first pixel for the filter colour bayerOrder names: 0 BGGR, 1 GRBG, 2 GBRG, 3 RGGB) into
        // one pixel each of the others: 8-bit grey, RGB565 words or blue, green, red bytes.
        enum class ePixels : uint8_t { SENSOR, GREY8, RGB565, BGR24 };
        ePixels pixels = ePixels::SENSOR;
        uint32_t bayerOrder = 0;
        uint32_t border = 0;
        bool operator==(const tPort&) const = default;
    };
    // A pipeline's run-length images: on, the bytes of the byte pattern sent as their data, and
    // how the host reads them: hostReadBytes per image in chunks of hostChunkBytes.
    struct tRunLengthReads
    {
        bool on = false;
        uint32_t patternBytes = 0;
        uint32_t hostReadBytes = 0;
        uint32_t hostChunkBytes = 0;
        bool operator==(const tRunLengthReads&) const = default;
    };
    struct tConfig
    {
        uint32_t kind = 10;
        uint16_t productId = 0;
        // First register of the trigger/strobe block and of kind 12's sensor block; -1 none.
        int32_t triggerBlock = -1;
        int32_t kind12Block = -1;
        std::vector<tPort> ports{tPort{}};
        // Footer bytes (16 on kinds 10, 11) and kind 9's extra bytes per port.
        uint32_t footerBytes = 0;
        uint32_t extraBytesPerPort = 0;
        bool runLength = false;
        uint32_t runLengthBytes = 0;
        uint32_t hostReadBytes = 0;
        uint32_t hostChunkBytes = 0;
        // The second pipeline's run-length images (0xFC00's ports 3 and 4; the fields above are
        // the first pipeline's).
        tRunLengthReads secondRunLength{};
        // Status 7's bits of the serial sensor buses (0xFC00).
        uint16_t serialBusMask = 0;
        bool operator==(const tConfig&) const = default;
    };
    struct tCounters
    {
        uint32_t cameraResets = 0;
        uint32_t counterResets = 0;
        uint32_t softTriggers = 0;
        uint32_t starts = 0; // run set with hold clear
        uint32_t stops = 0;
        uint32_t badFooters = 0;
        // Reads of an image endpoint that found the stream stopped (hold set or run clear).
        uint32_t pollsWhileHeld = 0;
    };

    static constexpr uint8_t kEndpoint0 = 0x82;
    static constexpr uint8_t kEndpoint1 = 0x84;
    static constexpr uint32_t kFooterBytes = 16;

    // Serves the image endpoints of the device; the status registers go to the model.
    FpgaGrabEngine(Fx2Device& device, FpgaModel& model, const tConfig& config);
    ~FpgaGrabEngine();
    FpgaGrabEngine(const FpgaGrabEngine&) = delete;
    FpgaGrabEngine& operator=(const FpgaGrabEngine&) = delete;

    // The control bank after a register write run; call without the model's lock held.
    void onControlWrite(const uint16_t* bank, size_t count);

    // The sensor the ports look through: light gives the light of a port's frames (the scene
    // instead of the byte pattern while the test pattern is off, as tPort::pixels says, run-length
    // encoded on a run-length pipeline; kinds 10 and 11 read it out in reverse, rows and columns,
    // as their formats' mirror bits say), framePeriodNs the free-running frame period (frames
    // begin no faster; 0 or none: whenever a read asks). Set once, before the stream starts.
    struct tSensorSource
    {
        std::function<tSensorLight(uint32_t portIndex)> light;
        std::function<int64_t()> framePeriodNs;
    };
    void setSensorSource(tSensorSource source);

    // Takes the ports' geometry, test pattern and the run-length layout of config (same ports) for
    // the frames that begin from now on; the stream's state and counters stay.
    void reconfigure(const tConfig& config);
    tConfig getConfig() const;

    // The pipeline of a port id: 0xFC00 (id - 1) / 2, else 0.
    uint32_t pipelineOf(uint32_t portId) const;
    uint32_t getPipelineCount() const { return m_pipelineCount; }
    // Bytes of one image of the pipeline with what follows it (the host's read size).
    uint32_t imageBytes(uint32_t pipeline) const;
    static uint16_t footerChecksum(const uint8_t* footer);
    // Bytes [offset, offset + length) of the pixels of frame n of the port at portIndex while the
    // design's test pattern is off: what the engine sends, for those who check what they received.
    static void fillFramePattern(uint32_t portIndex, uint32_t frame, uint32_t offset, uint8_t* data, size_t length);

    bool isRunning() const;
    tCounters getCounters() const;
    // Frames whose last byte was sent, per port index.
    uint32_t getFramesSent(uint32_t portIndex) const;
    uint16_t getStatus(uint8_t index) const;

    // ---- faults
    // Sets the status bits and stops the data of every pipeline; haltFirstPipe also halts 0x82
    // at its next transaction, so that the read there fails at once.
    void injectStall(uint16_t status5Bits, bool haltFirstPipe);
    // Clears the lock bits of the buses in mask (0xFC00), else sets status 5 bit 5; restore
    // gives them back.
    void loseLock(uint16_t busMask);
    void restoreLock();
    void corruptNextFooter();
    // Footers carry the tick count plus ticks and the frame counters plus frames (wrapping at
    // 2^32), so that a test sees a counter far past 2^32 and frame counters crossing the wrap.
    void setCounterOffsets(uint64_t ticks, uint32_t frames);
    void setNoData(bool noData);
    // The pipeline sends that many more bytes, then nothing.
    void stopAfter(uint32_t pipeline, uint32_t bytes);

private:
    struct tPipe
    {
        std::vector<uint32_t> portIndexes;
        uint32_t turn = 0;
        bool inFrame = false;
        uint32_t portIndex = 0;
        uint32_t frame = 0;
        uint32_t offset = 0;
        uint32_t pixelBytes = 0;
        uint32_t frameBytes = 0;
        uint32_t tailWords = 0;
        uint32_t triggersPending = 0;
        std::vector<uint8_t> trailer;
        bool stopArmed = false;
        uint32_t stopLeft = 0;
        FramePacer pacer;
        // the scene of the frame under way (sensor source with light)
        std::shared_ptr<const SensorScene> scene;
        // the design's table for the frame under way (channels of 1024 entries), when applied
        bool lutApplied = false;
        uint32_t lutChannels = 1;
        SensorScene::tLevelTable lut{};
        std::array<uint8_t, 2048> lutRaw{};
        // one row of the auto-exposure region
        std::vector<uint8_t> aeRow;
        // The frame under way made whole at its start (interpolated or run-length images): the
        // sensor's mosaic, the image and its runs; sent from `sent` (one of the last two).
        std::vector<uint8_t> mosaic;
        std::vector<uint8_t> image;
        std::vector<uint8_t> runs;
        const std::vector<uint8_t>* sent = nullptr;
    };

    size_t produce(uint32_t pipeline, uint8_t* data, size_t length);
    // With the lock held: the auto-exposure sum of the frame the pipe just ended (first port).
    void measureAutoExposure(tPipe& pipe);
    // With the lock held: the design's table of the port into the pipe (tPort::lut).
    void loadLut(tPipe& pipe);
    // With the lock held: begins the pipe's next frame; false when none may begin.
    bool beginFrame(tPipe& pipe);
    // With the lock held: whether the port of that index streams under the last grab flags.
    bool streams(uint32_t portIndex) const;
    uint32_t streamingPorts(const tPipe& pipe) const;
    uint32_t allPorts() const;
    void composeTrailer(tPipe& pipe);
    // With the lock held: the pipeline's run-length layout (pipeline 0: the config's fields).
    tRunLengthReads runLengthOf(uint32_t pipeline) const;
    // With the lock held: makes the pipe's frame whole from its scene (tPipe::sent).
    void renderFrame(tPipe& pipe, const tSensorLight& light, bool runLength);
    void fillPixels(const tPipe& pipe, uint32_t offset, uint8_t* data, size_t length) const;
    // The host's chunks left after a run-length frame of that many bytes ended one short.
    uint32_t trailingChunks(const tRunLengthReads& reads, uint32_t frameBytes) const;
    uint16_t statusLocked(uint8_t index) const;
    bool flowing() const { return m_run && !m_hold && m_kind12Run && !m_stalled && !m_noData; }
    bool triggeredMode() const { return (m_triggerByte & 0x03) != 0; }
    // Status registers to the model; without the lock.
    void publishStatus();
    // Lets the device poll the image endpoints again.
    void wake();

    Fx2Device& m_device;
    FpgaModel& m_model;
    tConfig m_config;
    uint32_t m_pipelineCount = 1;
    std::vector<uint32_t> m_portFrames;
    std::vector<uint32_t> m_portSent;

    mutable std::mutex m_lock;
    std::array<tPipe, 2> m_pipes;
    bool m_first = true;
    bool m_resetBit = false;
    bool m_counterBit = false;
    bool m_softBit = false;
    bool m_run = false;
    bool m_hold = true;
    bool m_kind12Run = true;
    uint8_t m_triggerByte = 0;
    // Bit i set: the port of index i streams, and its extra data (kind 9) follows every image
    // (from control word 6).
    uint32_t m_streamingMask = 0;
    uint32_t m_extraMask = 0;
    bool m_stalled = false;
    bool m_noData = false;
    bool m_corruptFooter = false;
    uint64_t m_tickOffset = 0;
    uint32_t m_frameOffset = 0;
    uint16_t m_status5 = 0;
    uint16_t m_lockedBuses = 0;
    uint16_t m_aeFrames = 0;
    uint32_t m_aeSum = 0;
    bool m_lockLost = false;
    tCounters m_counters;
    tSensorSource m_source;
    // Wakes the stream when a paced frame came due (pacePoll); ended first on destruction.
    void pacePoll();
    std::unique_ptr<PacerThread> m_pacer;
};

} // namespace sim
