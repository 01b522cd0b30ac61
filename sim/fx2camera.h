#pragma once
// Fx2Camera: a simulated FX2 camera without FPGA: the FX2 core of Fx2Device with the camera
// firmware's requests 0xC0 to 0xCF (usb/kusbcamerafx2requests.h), the chips of its board on the
// I2C buses, and the image stream on endpoint 0x82.
//
// Requests: every camera request is kept with its data for the tests (getPackets). The board
// answers come from the CameraSpec; 0xC7 IN answers the trigger counters {triggers (u16 LE), triggers
// lost while a frame was under way (u16 LE)} and clears them.
//
// Image stream: 0xC1 with a non-zero low byte starts reading, 0 stops it. A read word without the
// vsync-packet bit (0x0200) streams continuously, as the firmware of the models without vsync
// packets does: a read that outlasts a free-running frame goes on with the next one, so reads
// padded to whole packets carry the start of the next image. A frame is the sensor
// model's window (width x height x bytes per pixel, taken when reading starts; the MT9V022's
// binning divides the window, the read word's bit 0x0800 gives two bytes per pixel) filled with
// patternByte(frame number, offset), or with the CameraSpec's SCENE image the scene through the
// sensor (sensorScene, with the light its registers set when the frame begins), written straight
// into the reads the host has posted.
// Free-running frames follow each other at once, or every framePeriodNs on the kernel clock (then
// tick() after the clock moved delivers what came due), or with pacedBySensor at the period the
// sensor's registers give (sensorFramePeriodNs; a thread of the camera wakes the stream when a
// frame came due); with the soft or external trigger bit of the read word set, one frame per
// trigger (0xCA wValue 0, or externalTrigger()).
//
// Faults: a paced frame that comes due while no read is posted overflows the FIFO (endpoint
// halted, status {0x10, 1}); failNextFrame(k) halts it with status {0x10, k}; setNoData stops
// all data (the driver's watchdog ends the read); shortenNextFrame ends one frame early with a
// short packet; stopNextFrameAfter delivers the first bytes of the frame under way (or the next)
// and then nothing (for an unplug in the middle of a frame); a chip of the CameraSpec can be
// silent to its first probes.
//
// Derived simulations reach the CameraSpec, the chips and the stream through the protected
// members and may replace the request handling (onCameraRequest) and the frame source
// (frameGeometry, fillFrame).
//
// Thread-safe: requests and the stream run on the bus's thread, the test API on any other.

#include "sim/fx2cameraprofile.h"
#include "sim/framepacer.h"
#include "sim/fx2device.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace sim {

class Fx2Camera : public Fx2Device
{
public:
    // One camera request as received: its number, wValue, wIndex, direction and OUT data.
    struct tPacket
    {
        uint8_t request = 0;
        uint16_t value = 0;
        uint16_t index = 0;
        bool in = false;
        std::vector<uint8_t> data;
    };
    struct tGeometry
    {
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t bytesPerPixel = 1;
        uint32_t frameBytes() const { return width * height * bytesPerPixel; }
    };

    // Builds the board of the CameraSpec and seeds the boot EEPROM with a made-up firmware and
    // its files.
    explicit Fx2Camera(const CameraSpec& spec);
    ~Fx2Camera() override;

    // The byte at offset of frame n of the stream (byte pattern).
    static uint8_t patternByte(uint32_t frame, uint32_t offset) { return uint8_t(offset + frame); }

    // The light of the sensor as its registers set it now: exposure time (rows x row length over
    // the pixel clock), analogue gain, and the CameraSpec's colour filter and response. The MT9V022
    // and MT9T001 models have registers for it (the MT9T001's gains per colour scale the
    // response); other sensors get the reference exposure. The MT9V022's sensitivity puts the
    // scene a little below mid-grey at the drivers' default exposure and gain; the HV71x1 reads
    // its rows out from their right ends.
    // A board of several sensors (the FPGA boards' ports) lights each image by its own sensor:
    // sensorLight(n) is the n-th sensor of the CameraSpec's chips (the first when there is no n-th).
    // The MT9V022's automatic gain (register 0xAF bit 1) brings the scene to its own mean grey at
    // the exposure set: the gain from unity to the automatic-gain maximum (0x36, on the MT9V024
    // 0xAB) in the register's sixteenths, which register 0xBA reads.
    tSensorLight sensorLight() const { return sensorLight(0); }
    tSensorLight sensorLight(uint32_t sensor) const;
    // The scene pixels of a frame begun now (the window the stream sends, sensorLight): what a
    // test compares a scene frame with (sensorFrameByte).
    SensorScene sensorScene() const;
    // The pixel clock of the sensor (CameraSpec::sensorClockHz).
    virtual double pixelClockHz() const;
    // The free-running frame period the MT9V022's registers give (window, blanking, exposure,
    // read-out mode) at pixelClockHz; 0 for sensors without a timing model.
    int64_t sensorFramePeriodNs() const;

    const CameraSpec& getSpec() const { return m_spec; }
    // The chip at that bus and address, or null (behind an FPGA's I2C switch: port
    // CameraSpec::kSwitchPorts + branch).
    I2cChip* findChip(uint32_t port, uint8_t address) const;
    // The four branches of an FPGA's I2C switch (the chips behind it are attached at port 0).
    I2cBus& getSwitchBranch(uint32_t branch) { return m_switchBranches.at(branch); }
    template <class Chip>
    Chip* chip(uint32_t port, uint8_t address) const
    {
        return dynamic_cast<Chip*>(findChip(port, address));
    }
    // The sensor (or decoder) model, or null.
    I2cChip* getSensorChip() const;

    // Camera requests received, all or those of one number, in order.
    std::vector<tPacket> getPackets() const;
    std::vector<tPacket> getPackets(uint8_t request) const;
    void clearPackets();

    // The last read word, whether reading runs, frames started and completed since the camera
    // was built.
    uint16_t getReadWord() const;
    bool isStreaming() const;
    uint32_t getFramesStarted() const;
    uint32_t getFramesCompleted() const;
    uint32_t getFramesLost() const;
    tGeometry getStreamGeometry() const;

    // A pulse on the external trigger input.
    void externalTrigger();
    // After the kernel clock moved: paced frames that came due go to a posted read, or overflow.
    void tick();

    void failNextFrame(uint8_t subCode);
    void setNoData(bool noData);
    void shortenNextFrame(uint32_t bytes);
    void stopNextFrameAfter(uint32_t bytes);
    void setStatusBits(uint8_t bits);
    void setGpioInputs(uint8_t bits);
    // The push button of product 0x0CC2 pulls GPIO bit 1 low while pressed.
    void setButtonPressed(bool pressed);
    // The next 4-byte counter reads answer these {caught, skipped} pairs, in order, before the
    // counters the stream keeps.
    void scriptTriggerCounters(uint16_t caught, uint16_t skipped);
    // The 24-byte timing read of the synchronized free-running mode: u32 at 12 and 16 (12-clock
    // timer values of the two edges) and the u16 valid flag at 22; the other bytes zero.
    void setSyncTiming(uint32_t first, uint32_t second, uint16_t valid);
    // Keep-alive requests (0xC4 IN) received.
    uint32_t getKeepAlives() const;

protected:
    // Requests 0xC0 to 0xCF (and anything else the FX2 core does not know), with the device's
    // lock held; the default answers them as the camera firmware does.
    tResult onVendorRequest(const platform::UsbSetupPacket& setup, uint8_t* data, size_t length) final;
    virtual tResult onCameraRequest(const platform::UsbSetupPacket& setup, uint8_t* data, size_t length);
    // The frame size when reading starts: the sensor model's window (the video decoder's by the
    // read word's mode).
    virtual tGeometry frameGeometry() const;
    // The part of the sensor's array a frame of that geometry shows (the whole scene where the
    // chip's window is not modelled).
    tSceneWindow sceneWindow(const tGeometry& g) const;
    // Writes bytes [offset, offset + length) of frame n.
    virtual void fillFrame(uint32_t frame, uint32_t offset, uint8_t* data, size_t length);

    // Starts or stops the stream (under the device's lock).
    void startStream(uint16_t word);
    void stopStream();
    // One frame is to be sent in triggered mode; wakes the endpoint.
    void trigger();

    CameraSpec m_spec;
    std::array<I2cBus, 4> m_switchBranches;

private:
    struct tStream
    {
        bool streaming = false;
        bool triggered = false;
        uint16_t word = 0;
        tGeometry geometry;
        uint32_t framesStarted = 0;
        uint32_t framesCompleted = 0;
        uint32_t framesLost = 0;
        uint32_t offset = 0;     // into the frame under way
        uint32_t frameBytes = 0; // of the frame under way
        bool inFrame = false;
        bool readPosted = false; // a read waits for data
        uint32_t triggersPending = 0;
        int64_t startTime = 0;
        // pacedBySensor: when the next frame may begin
        FramePacer pacer;
        // The scene of the frame under way (SCENE images)
        std::shared_ptr<const SensorScene> scene;
        // faults
        bool noData = false;
        uint32_t shortenTo = 0;
        bool shortenPending = false;
        bool endedShort = false; // the frame under way (or just sent) was shortened
        uint32_t stopAfter = 0;
        bool stopPending = false;
        bool stopped = false;
    };

    // The InSource of endpoint 0x82.
    size_t produce(uint8_t* data, size_t length);
    // The bytes of the frame under way (or of the next one that is due), at most one frame.
    size_t produceFrame(uint8_t* data, size_t length);
    // Frame n's due time on the kernel clock (paced streams).
    int64_t dueTime(uint32_t frame) const;
    void wakeStream();
    tResult answer(uint8_t* data, size_t length, const std::vector<uint8_t>& bytes);

    std::vector<std::unique_ptr<I2cChip>> m_chips;
    std::map<std::pair<uint32_t, uint8_t>, I2cChip*> m_chipAt;
    std::vector<std::unique_ptr<LateChip>> m_lateChips;
    // Every sensor of the board, in the CameraSpec's order, with its kind.
    std::vector<std::pair<CameraSpec::tChip::eKind, I2cChip*>> m_sensors;
    std::vector<tPacket> m_packets;
    std::vector<std::pair<uint16_t, uint16_t>> m_scriptedCounters;
    // The read word of the stream being started (frameGeometry reads it).
    uint16_t m_startingWord = 0;
    std::array<uint8_t, 24> m_syncTiming{};
    uint16_t m_triggerCount = 0;
    uint16_t m_triggersLost = 0;
    uint8_t m_statusBits;
    uint8_t m_gpio;

    // Guards m_stream; never held while calling into the USB device.
    mutable std::mutex m_streamLock;
    tStream m_stream;

    // pacedBySensor: whether a frame waits for its time (with m_streamLock held); the pacer
    // wakes the stream when it came due on the kernel clock.
    bool paceDue() const;
    std::unique_ptr<PacerThread> m_pacer;
};

} // namespace sim
