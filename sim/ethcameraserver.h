#pragma once
// EthCameraServer: the TCP command side of a simulated Ethernet camera, on its own thread and
// io_context. It listens on a loopback address at the port given (0 = ephemeral, read back with
// getPort), greets every connection with CMD_NOTIFY_VERSION (tan 0x80000001), numbers its own
// frames with bit 31 set, checks every client frame (magic, length, handshake order) and closes a
// connection whose framing is lost, pings after 2 s without a write, and answers requests and
// plain commands through pluggable handlers (by default CMD_NOTIFY_ERROR 2 "unknown command").
// A fault plan per connection injects silence, cuts, garbage and desynchronised replies.
//
// With the camera model enabled (before start) it is a whole Ethernet camera: it answers discovery
// pings on a UDP port of its own address (busy bit while a client is connected), initialises n
// sensor ports (legacy servers below 0x20002 take the plain code 0xC8), starts with a packet size
// and an image port, and sends each requested image as a train of datagrams from its image socket,
// then the reply. With several sensor ports the images go to the enabled ports in turn: a round
// gives each enabled port one image, all with the round's frame counter, and pacing and soft
// triggers act per round, as the sensors of one camera expose together. Byte i of image f (f, the
// frame counter, counts the rounds from 0) is byte i % 4 of the
// little-endian u32 ((f & 0xFF) << 24) | ((i / 4) & 0xFFFFFF), or with a grabber that asks for the
// scene, the scene through its current format (eImage, imageBytes). An image plan paces images and
// packets and injects drops, duplicates, reordering, holds, late ids, delayed, cut or wrong replies
// and stalls, and counts what it injected.
//
// The camera model also keeps settings, files and stored configurations (ethcameraserverstate.cpp):
// properties (by default one of each kind, an enumeration with its value ids as read-only INTs,
// an action and 0x5101, the packet size), listed on CMD_GET_PROPERTY_LIST as the list, every
// attribute with tan 0 (VALUE last), then the answer 0; a set is checked (else code 3 with a
// text) and answered by a VALUE carrying its tan, then 0. An in-memory file tree with numbered
// handles, and configuration slots holding snapshots of the writable values; the configuration
// data blocks are "ZCFG", u32 count, then {u32 id, u32 byte count, bytes} per value.

#include "sim/sensorscene.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <set>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class EthCameraServer
{
public:
    struct Frame
    {
        uint32_t code = 0;
        uint32_t tan = 0;
        std::vector<uint8_t> payload;
    };

    enum eGarbage : uint32_t {
        GARBAGE_NONE = 0,
        GARBAGE_BAD_MAGIC = 1,   // a header with a wrong magic
        GARBAGE_HUGE_LENGTH = 2, // a CMD_NOTIFY_INFO declaring hugeLength bytes, all sent, then the answer
        GARBAGE_RANDOM = 3,      // random bytes
    };
    enum eReplyFault : uint32_t {
        REPLY_NORMAL = 0,
        REPLY_WRONG_TAN = 1,     // the answer carries a tan nobody awaits
        REPLY_WRONG_CODE = 2,    // the answer carries another code
        REPLY_TWICE = 3,         // the answer is sent twice
        REPLY_SHORT_ERROR = 4,   // a CMD_NOTIFY_ERROR with a 4-byte payload in place of the answer
    };
    // Applies to connections accepted after it is set.
    struct FaultPlan
    {
        uint32_t silenceMs = 0;      // after the greeting nothing is sent (no pings, no answers)
        uint32_t cutAfterFrames = 0; // the connection is closed after this many client frames
        bool cutWithReset = false;   // ... with a reset instead of an orderly close
        eGarbage garbage = GARBAGE_NONE; // sent before (bad magic, random: in place of) each answer
        uint32_t hugeLength = 0x100010;
        uint32_t randomCount = 64;
        eReplyFault reply = REPLY_NORMAL;
    };

    struct CameraModel
    {
        uint16_t vendorId = 0x7A3E;
        uint16_t productId = 0x5001;
        std::string manufacturer = "Zelbart";
        std::string product = "EthCam";
        uint32_t serial = 42;
        uint8_t versionMajor = 1;
        uint8_t versionMinor = 0;
        uint16_t replyWord = 0;
        // Sensor ports announced by the init reply (ids 1..n); more than 16 is a fault.
        uint32_t sensorPorts = 1;
        // The port ids the init reply announces in place of 1..n (a fault when outside 1..4).
        std::vector<uint16_t> portIds;
        // The init reply's payload is cut by this many bytes.
        uint32_t initReplyCut = 0;
        // Bytes of the greeting's version payload (4 normally).
        uint32_t versionPayloadSize = 4;
    };

    enum eDiscoveryFault : uint32_t {
        DISCOVERY_NORMAL = 0,
        DISCOVERY_SHORT_PAYLOAD = 1, // declares and sends 80 payload bytes
        DISCOVERY_TRUNCATED = 2,     // declares 84 bytes, sends 60
        DISCOVERY_WRONG_TAN = 3,
        DISCOVERY_MAJOR_3 = 4,       // protocol version 0x0003xxxx
        DISCOVERY_OVERLONG = 5,      // declares and sends 300 payload bytes
        DISCOVERY_SILENT = 6,
    };

    // Applies to images requested after it is set; probabilities draw from a generator seeded
    // with `seed`. Faults other than pacing apply to every image, or only to image number
    // onlyImage (counted from 0 since the plan was set) when that is not ~0.
    struct ImagePlan
    {
        double framesPerSecond = 0.0; // 0: as fast as requested
        double bytesPerSecond = 0.0;  // datagram payload pacing; 0: unpaced
        double dropProbability = 0.0;
        std::vector<uint32_t> dropChunks; // chunk indexes always dropped
        double duplicateProbability = 0.0;
        // A cut datagram loses its last cutBytes bytes (at least one byte stays).
        double cutProbability = 0.0;
        std::vector<uint32_t> cutChunks; // chunk indexes always cut
        uint32_t cutBytes = 1;
        // Before a chunk, a stray datagram: by turns a whole packet with an id beyond the image and
        // a 2-byte runt.
        double strayProbability = 0.0;
        bool reverseOrder = false;
        uint32_t lateIds = 0;        // datagrams with ids of the previous image sent first
        uint32_t replyDelayMs = 0;
        uint32_t replyCutBytes = 0;  // the reply loses this many bytes at its end
        bool errorAsReply = false;   // CMD_NOTIFY_ERROR 3 with the request's tan in place of the reply
        uint32_t stallCode = 0;      // 100-102: CMD_NOTIFY_ERROR in place of the image
        bool stallTanZero = false;   // ... naming tan 0 (the oldest image) instead of the request
        uint32_t stallImage = ~0u;   // the stall only for this image (counted as onlyImage); ~0: as the rest
        // n > 0 (without stallImage): the stall for every n-th image of a run of acquisition,
        // counted from 1 after the plan was set and after each terminate.
        uint32_t stallEvery = 0;
        // Triggered: each image waits for a soft trigger (CMD_NOTIFY_SOFT_TRIGGER, one image per
        // trigger); without one within triggerTimeoutMs (0: no limit) the image ends with the stall
        // 100 (remote trigger timeout), naming the request or, with stallTanZero, tan 0.
        bool triggered = false;
        uint32_t triggerTimeoutMs = 0;
        uint32_t onlyImage = ~0u;
        uint32_t seed = 1;
        // Network jitter, for every image: each datagram leaves jitterMs +- jitterSpreadMs (uniform)
        // after it was due, from a thread of its own, so datagrams overtake each other and trail the
        // reply, which is not delayed (a TCP path faster than the UDP one).
        double jitterMs = 0.0;
        double jitterSpreadMs = 0.0;
        // A path that stalls now and then (a busy switch, a loaded sender): every holdEvery-th
        // datagram (n > 0; counted over the images since the plan was set) leaves holdMs after its
        // time, from the jitter's thread; the datagrams after it and the reply do not wait for it.
        uint32_t holdEvery = 0;
        double holdMs = 0.0;
        // ... or, with holdUntilReleased, those datagrams leave only when releaseHeldDatagrams is
        // called (holdMs unused): a test that must see its receiver wait for them lets them go once
        // it has, whatever the machine's pace.
        bool holdUntilReleased = false;
        // A path that reorders: each datagram, with this probability, leaves a uniform
        // reorderMinMs to reorderMaxMs after its time, overtaken by those after it and by the reply.
        double reorderProbability = 0.0;
        double reorderMinMs = 0.0;
        double reorderMaxMs = 0.0;
        // A path with outages (a link that goes down now and then, a switch that buffers): in the
        // first outageMs of every outageEveryMs (n > 0; counted from when the plan was set) every
        // datagram is held until the outage ends, then all leave in the order they were sent,
        // before any sent after them; the reply is not held (the TCP path is another).
        double outageEveryMs = 0.0;
        double outageMs = 0.0;
        // ... or, with outageDrops, every datagram due in an outage is dropped (counted as dropped).
        bool outageDrops = false;
        // Every n-th image (n > 0; counted from 1) is lost inside the camera: its frame counter
        // is used up but nothing is sent (the grabber sees a counter gap).
        uint32_t counterGapEvery = 0;
        // The reply's parameters claim this many data bytes more than were sent.
        uint32_t replyLengthExtra = 0;
        // The camera answers no image request: it takes the request and sends nothing for it, no
        // datagram and no reply, while it stays connected and answers every other command.
        bool answerNothing = false;
        // Each reply is sent twice, the copy right behind it.
        bool replyTwice = false;
    };

    // The server's own grabber (enableGrabber): source formats, current format, tables, converter
    // records and its clock. With it, images are the current format's image size (at most what the
    // client asked for) and carry the server clock: ns x clockRate / 1e9 + clockOffset.
    struct SourceFormat
    {
        uint32_t colorFormat = 0;
        uint32_t modifier = 0;
        uint32_t width = 0;
        uint32_t height = 0;
        // Written into the entry's 64 bytes, zero-padded; 64 characters leave no terminator.
        std::string description;
        uint32_t lineSize = 0;
        uint32_t imageSize = 0;
    };
    // What the images carry: the byte pattern (patternByte: each 4-byte word names its image and
    // offset, so a byte out of place shows; cheap) or the scene of sim/sensorscene.h as a sensor
    // sees it through the current format: its width and height, a Bayer format's colour filter,
    // the upper 8 of 10 bits per pixel, or the 10-bit value in two bytes (upper 8 bits first, as
    // the 10-bit formats lay it out) for the 10- and 16-bit formats, lines padded with zeros to the
    // format's line size. Its brightness follows exposure time x gain: PROPID_CAM_EXPOSURE_TIME_F
    // (ms) and PROPID_CAM_GAIN_MONOCHROME_I (16 = unity; unity when not offered) as they are when
    // the image begins, at the sensor's sensitivity kSensorReferenceExposureMs (the default 10 ms
    // shows the scene a little below mid-grey). Paced images of the scene follow each other no faster than its exposure time.
    enum class eImage : uint32_t { BYTE_PATTERN, SCENE };
    static constexpr double kSensorReferenceExposureMs = 10.0 / kDefaultExposureShare;
    struct GrabberModel
    {
        std::vector<SourceFormat> formats;
        uint32_t formatIndex = 0;
        int64_t clockRate = 1000000000;
        int64_t clockOffset = 0;
        // CMD_NOTIFY_LUT of every port: {port, colour format, modifier, w, h} of the current format,
        // then these entries.
        std::vector<uint8_t> lut;
        // CMD_NOTIFY_CONVERTER_CONFIG: {port} then these bytes.
        std::vector<uint8_t> converterConfig;
        // PROPID_CAM_FPGA_DESIGN_E, writable, 0x21400000 (pending) or 0x21400001.
        bool publishDesign = true;
        uint32_t designValue = 0x21400000;
        // Bytes of the START and MAP_ROI replies (4 and 24 normally).
        uint32_t startReplySize = 4;
        uint32_t roiReplySize = 24;
        // MAP_ROI answers the rectangle moved by this offset.
        int32_t roiShift = 0;
        eImage image = eImage::BYTE_PATTERN;
    };
    struct GrabberCounters
    {
        std::atomic<uint32_t> formatLists{0};
        std::atomic<uint32_t> formats{0};
        std::atomic<uint32_t> luts{0};
        std::atomic<uint32_t> converterConfigs{0};
        std::atomic<uint32_t> syncs{0};
        std::atomic<uint32_t> roiMaps{0};
        std::atomic<uint32_t> counterResets{0};
    };

    struct ImageCounters
    {
        std::atomic<uint32_t> discoveryPings{0};
        std::atomic<uint32_t> discoveryIgnored{0};
        std::atomic<uint32_t> discoveryReplies{0};
        std::atomic<uint32_t> inits{0};
        std::atomic<uint32_t> legacyInits{0};
        std::atomic<uint32_t> starts{0};
        std::atomic<uint32_t> stops{0};
        std::atomic<uint32_t> terminates{0};
        std::atomic<uint32_t> quitsReceived{0};
        std::atomic<uint32_t> imagesRequested{0};
        std::atomic<uint32_t> imagesSent{0};
        std::atomic<uint32_t> imagesDropped{0}; // dropped by a terminate
        std::atomic<uint32_t> imageCompletes{0};
        std::atomic<uint64_t> packetsSent{0};
        std::atomic<uint64_t> packetsDropped{0};
        std::atomic<uint64_t> packetsCut{0};
        std::atomic<uint64_t> straysSent{0};
        // Images sent with at least one packet dropped or cut.
        std::atomic<uint32_t> imagesIncomplete{0};
        std::atomic<uint64_t> packetsDuplicated{0};
        // Datagrams held back by holdEvery, reorderProbability or an outage (each sent once all the
        // same; one held until released once it is).
        std::atomic<uint64_t> packetsHeld{0};
        std::atomic<uint64_t> packetsLate{0};
        std::atomic<uint32_t> imagesReordered{0};
        std::atomic<uint32_t> repliesDelayed{0};
        std::atomic<uint32_t> repliesCut{0};
        std::atomic<uint32_t> errorReplies{0};
        // Image requests left unanswered (answerNothing), and replies sent twice (replyTwice).
        std::atomic<uint32_t> requestsUnanswered{0};
        std::atomic<uint32_t> repliesRepeated{0};
        std::atomic<uint32_t> stallsSent{0};
        // The most a jittered datagram left after its time (microseconds): how far the thread that
        // sends them fell behind, on a loaded machine for one.
        std::atomic<uint64_t> delayedLateMaxUs{0};
        // The most a datagram left after its image's reply was handed on (microseconds): how far a
        // held, jittered or reordered datagram trailed the reply, the thread that sends them falling
        // behind on a loaded machine included. A receiver that waits a grace after the reply gets
        // every datagram that trailed it by less.
        std::atomic<uint64_t> trailedReplyMaxUs{0};
        std::atomic<uint32_t> triggersReceived{0};
        // Requests refused for a packet size, image size or queue beyond the server's limits.
        std::atomic<uint32_t> requestsRefused{0};
        std::atomic<uint32_t> keepAlives{0};
        std::atomic<uint32_t> lastPacketSize{0};
    };

    // One setting; the values are wire bytes (empty: not sent). Types without wire form (9, 11,
    // unknown) and names of 128 characters (no NUL in the entry) are listed as they are.
    struct Property
    {
        uint32_t id = 0;
        uint32_t type = 0;
        bool writable = false;
        std::string name;
        std::string description;
        std::vector<uint8_t> value, defaultValue, min, max, step;
    };
    // Faults of the file and configuration answers; apply to requests answered after they are set.
    struct ModelFaults
    {
        uint32_t readExtra = 0;        // a READ answer carries this many bytes more than asked
        uint32_t writeCountExtra = 0;  // a WRITE answer reports this many bytes more than sent
        std::vector<std::string> extraDirectoryNames; // raw 64-byte names added to every listing
        uint32_t directoryTail = 0;    // bytes after the last whole listing entry
        uint32_t answerCut = 0;        // FILE_OPEN, WRITE, BYTES_FREE and MAX_CONFIGS answers lose bytes
        uint32_t maxConfigsReplySize = 4; // 8: the count followed by another word
        bool listWholeEntriesOnly = true; // false: the property list gains 56 stray bytes
    };
    struct ModelCounters
    {
        std::atomic<uint32_t> propertyLists{0};
        std::atomic<uint32_t> propertySets{0};
        std::atomic<uint32_t> propertySetsRefused{0};
        std::atomic<uint32_t> fileRequests{0};
        std::atomic<uint32_t> configRequests{0};
    };
    // The sensor's size (PROPID_CAM_SENSOR_SIZE_I) and the region of interest read out of it
    // (PROPID_CAM_ROI_RECT_I), both in sensor pixels.
    static constexpr uint32_t SENSOR_SIZE_PROPERTY = 0x1040;
    static constexpr uint32_t REGION_PROPERTY = 0x1041;
    static constexpr uint32_t PACKET_SIZE_PROPERTY = 0x5101;
    static constexpr uint32_t ACTION_PROPERTY = 0x5102;
    // The camera's shut-down action (PROPID_DEVICE_SHUTDOWN): once offered, a client's write of it
    // is answered by its value notification, the camera's announcement that it is going down.
    static constexpr uint32_t SHUTDOWN_PROPERTY = 0x5800;
    static constexpr uint32_t CONFIG_SLOTS = 4;

    // Fills out with the frames to send for a client request or plain command.
    using Handler = std::function<void(const Frame& request, std::vector<Frame>& out)>;

    struct Counters
    {
        std::atomic<uint32_t> accepted{0};
        std::atomic<uint32_t> framesReceived{0};
        std::atomic<uint32_t> pingsReceived{0};
        std::atomic<uint32_t> pingsSent{0};
        std::atomic<uint32_t> answersSent{0};
        // Frames and other writes whose bytes have gone to the client.
        std::atomic<uint32_t> writesDone{0};
        std::atomic<uint32_t> framingErrors{0};
        std::atomic<uint32_t> handshakeErrors{0};
        std::atomic<uint32_t> closed{0};
        std::atomic<uint32_t> clientVersion{0};
    };

    static constexpr uint32_t DEFAULT_VERSION = 0x00020007;
    // Client payloads above this are lost framing.
    static constexpr uint32_t MAX_CLIENT_PAYLOAD = 0x100000;
    // Limits against any client: the packet size a start may ask for (the largest UDP payload
    // at most), the bytes of one image request (its reply words must fit one frame), the image
    // requests waiting, a file's length and all files together, open files, the bytes queued for a
    // client that does not read (it is disconnected), and the frames kept for getReceivedFrames
    // (the newest, payloads cut to RECORD_PAYLOAD bytes).
    static constexpr uint32_t MIN_PACKET_SIZE = 8;
    static constexpr uint32_t MAX_PACKET_SIZE = 65507;
    static constexpr uint32_t MAX_IMAGE_BYTES = 64u << 20;
    static constexpr uint32_t MAX_WAITING_IMAGES = 256;
    static constexpr uint32_t MAX_FILE_BYTES = 16u << 20;
    static constexpr uint64_t MAX_STORED_BYTES = 64u << 20;
    static constexpr uint32_t MAX_OPEN_FILES = 256;
    static constexpr uint64_t MAX_QUEUED_BYTES = 64u << 20;
    static constexpr size_t RECORD_FRAMES = 4096;
    static constexpr size_t RECORD_PAYLOAD = 4096;

    EthCameraServer();
    ~EthCameraServer();
    EthCameraServer(const EthCameraServer&) = delete;
    EthCameraServer& operator=(const EthCameraServer&) = delete;

    // Binds a 127.0.0.0/8 address (others are refused) and starts the thread.
    void start(const std::string& address = "127.0.0.1", uint16_t port = 0);
    void stop();
    uint16_t getPort() const { return m_port; }

    void setVersion(uint32_t version) { m_version = version; }
    // Before start: be a whole camera (discovery, init, start, images).
    void enableCamera(const CameraModel& model);
    // Before start, after enableCamera: the camera also runs a grabber (adds its properties).
    void enableGrabber(const GrabberModel& model);
    const GrabberCounters& getGrabberCounters() const { return m_grabberCounters; }
    // The server clock now, in its ticks.
    int64_t serverClock() const;
    // Unsolicited CMD_NOTIFY_FORMAT {index, line, size} (of the model's format when the
    // arguments are ~0) and CMD_NOTIFY_SOURCE_FORMAT_LIST of raw bytes, to every client.
    void notifyFormat(uint32_t index = ~0u, uint32_t lineSize = ~0u, uint32_t imageSize = ~0u);
    void notifyFormatList(std::vector<uint8_t> payload);
    // Makes the format current on the server (as a client set of its source format would) and
    // notifies every client.
    void selectFormat(uint32_t index);
    // The encoded 80-byte entries of the model's formats.
    std::vector<uint8_t> formatListPayload() const;
    // The server's grabber offers PROPID_GRAB_SENSOR_ENABLE_<id>_B for each port id 1 to 4 of the
    // camera (writable with more than one port); a port whose enable reads false gets no images.
    static constexpr uint32_t SENSOR_ENABLE_PROPERTY = 0x3091;
    // Bit i: sensor port index i gets images (ports without an enable setting always do).
    uint32_t enabledPorts() const;
    uint32_t enabledPortsLocked() const; // m_modelMutex held
    // The frame counter the next image gets.
    uint32_t getNextFrameCounter() const { return m_frameCounter.load(); }
    uint16_t getDiscoveryPort() const { return m_discoveryPort; }
    uint16_t getImagePort() const { return m_imagePort; }
    std::string getAddress() const { return m_address; }
    void setDiscoveryFault(eDiscoveryFault fault) { m_discoveryFault = fault; }
    void setImagePlan(const ImagePlan& plan);
    // Called on the image thread with the sensor port index an image is to go to, before the turn
    // over the ports moves on (a test holds the thread there); images begun after it is set.
    using TurnHook = std::function<void(uint32_t port)>;
    void setTurnHook(TurnHook hook);
    const ImageCounters& getImageCounters() const { return m_imageCounters; }
    // The datagrams the plan dropped or cut of the image sent with the frame counter (0 for a whole
    // image); the last DAMAGE_RECORDS damaged images are remembered. A receiver that asked for more
    // images than it took compares its own with these.
    uint32_t getDamagedDatagrams(uint32_t frameCounter) const;
    static constexpr size_t DAMAGE_RECORDS = 4096;
    // Datagrams held back (jitter, holds, outages, holds until released) that have not left yet.
    size_t getDelayedDatagramCount() const;
    // The datagrams held until released (holdUntilReleased) leave now, in the order they were
    // held; those held after the call wait for the next. Any thread.
    void releaseHeldDatagrams();
    // A trigger at the camera's trigger input (a hardware trigger): a triggered plan's next round
    // takes it as it takes a soft trigger. Any thread.
    void externalTrigger();
    // A hung camera: from now on it takes every request and answers none (no image, no reply, no
    // error in its place), while its connection stays open and it pings. Any thread.
    void setRequestsUnanswered(bool on) { m_requestsUnanswered.store(on); }
    bool hasClient() const { return m_clients.load() != 0; }
    // To every connected client: CMD_NOTIFY_INFO {level, text} and CMD_NOTIFY_QUIT {reason}.
    void sendInfo(uint8_t level, const std::string& text);
    void sendQuit(const std::string& reason);
    // The byte at position i of image f (byte pattern).
    static uint8_t patternByte(uint32_t frame, uint32_t i);
    // Bytes [offset, offset + length) of image f as an image begun now carries them: the pattern,
    // or the scene at the current format, exposure and gain.
    void imageBytes(uint32_t frame, uint32_t offset, uint8_t* data, size_t length) const;
    // From the start of one paced image to the next at that rate (0: unpaced): as a sensor that
    // exposes the next image while it reads this one out, never shorter than the exposure time
    // of the scene the images show (the pattern has none).
    int64_t framePeriodNs(double framesPerSecond) const;
    // The 4-byte packet size requested by the last start (0 before).
    uint32_t getStartPacketSize() const { return m_imageCounters.lastPacketSize.load(); }
    void setPingIntervalMs(uint32_t ms) { m_pingIntervalMs = ms; }
    void setFaultPlan(const FaultPlan& plan);
    void setHandler(uint32_t code, Handler handler);
    // The frames received from clients, in order: the newest RECORD_FRAMES, payloads cut to
    // RECORD_PAYLOAD bytes.
    std::vector<Frame> getReceivedFrames() const;
    const Counters& getCounters() const { return m_counters; }

    // The model's settings; any time. Values are checked only on client sets.
    void setProperties(std::vector<Property> properties);
    std::vector<Property> getProperties() const;
    static std::vector<Property> defaultProperties();
    // Told of every set the camera accepts (on the server's thread), with the setting as it now is.
    using SetObserver = std::function<void(const Property& property)>;
    void setSetObserver(SetObserver observer);
    // The property's current value bytes (empty when unknown).
    std::vector<uint8_t> getPropertyValue(uint32_t id) const;
    void setModelFaults(const ModelFaults& faults);
    const ModelCounters& getModelCounters() const { return m_modelCounters; }
    // Files of the in-memory tree ("dir/name", no leading '/'); directories are created as needed.
    void putFile(const std::string& path, const std::vector<uint8_t>& data);
    // The file's bytes; false when there is no such file.
    bool getFile(const std::string& path, std::vector<uint8_t>& data) const;
    size_t getOpenFileCount() const;
    // Stored configurations (empty: the slot is free).
    std::vector<uint8_t> getStoredConfig(uint32_t slot) const;
    // A notification numbered by the server, to every connected client.
    void sendNotification(uint32_t code, std::vector<uint8_t> payload);
    // CMD_NOTIFY_PROPERTY_ATTRIB {id, type, tan, attrib, bytes} to every client.
    void sendPropertyAttrib(uint32_t id, uint32_t type, uint32_t tan, uint32_t attrib, std::vector<uint8_t> bytes);
    // Adds the shut-down action to the settings (once; before the client lists them).
    void addShutdownAction();
    // The camera announces its shut-down to every client, as after a write of the action.
    void announceShutdown();
    // The encoded property list of the current settings.
    std::vector<uint8_t> propertyListPayload() const;
    static std::vector<uint8_t> propertyEntry(uint32_t id, uint32_t type, uint32_t writeMask, const std::string& name);

    // A CMD_NOTIFY_ERROR {code, tan, text} under the tan.
    static Frame errorFrame(uint32_t tan, uint32_t code, const std::string& text);
    // The values as little-endian u32, one after the other (payloads of the protocol).
    static std::vector<uint8_t> u32s(std::initializer_list<uint32_t> values);
    static std::vector<uint8_t> encode(const Frame& frame);

private:
    class Connection;
    struct Impl;
    struct ImageJob;

    void startCamera(const std::string& address);
    void receivePing();
    void imageThread();
    void sendImage(ImageJob& job);
    void broadcast(const Frame& frame);
    // Built-in answers of the camera model; false when the code is not one of them.
    bool cameraAnswer(Connection& connection, const Frame& request, std::vector<Frame>& out);
    // Settings, files and configurations; false when the code is not one of them.
    bool modelAnswer(const Frame& request, std::vector<Frame>& out);
    bool propertyAnswer(const Frame& request, std::vector<Frame>& out);
    bool fileAnswer(const Frame& request, std::vector<Frame>& out);
    bool configAnswer(const Frame& request, std::vector<Frame>& out);

    std::unique_ptr<Impl> m_impl;
    std::atomic<uint32_t> m_version{DEFAULT_VERSION};
    std::atomic<uint32_t> m_pingIntervalMs{2000};
    std::atomic<bool> m_requestsUnanswered{false};
    uint16_t m_port = 0;
    Counters m_counters;
    mutable std::mutex m_mutex; // guards the plan, the handlers and the received frames
    FaultPlan m_plan;
    std::map<uint32_t, Handler> m_handlers;
    std::deque<Frame> m_received;
    uint32_t m_triggers = 0; // soft triggers not used yet; guarded by m_imageMutex

    bool m_camera = false;
    CameraModel m_model;
    std::string m_address = "127.0.0.1";
    uint16_t m_discoveryPort = 0;
    uint16_t m_imagePort = 0;
    std::atomic<uint32_t> m_discoveryFault{DISCOVERY_NORMAL};
    std::atomic<uint32_t> m_clients{0};
    ImageCounters m_imageCounters;
    // Guarded by m_imageMutex: the plan, the jobs and the image thread's state.
    std::mutex m_imageMutex;
    std::condition_variable m_imageWake;
    ImagePlan m_imagePlan;
    uint32_t m_planImages = 0;
    std::deque<std::unique_ptr<ImageJob>> m_jobs;
    bool m_imageStop = false;
    std::thread m_imageThread;
    int m_imageSocket = -1;
    std::atomic<uint32_t> m_frameCounter{0};
    // Frame-counter resets so far; guarded by m_imageMutex, as the image thread's turn over the
    // ports is: a reset between the image thread reading the turn and moving it on is not lost.
    uint32_t m_counterResets = 0;
    // When the plan was set (steady-clock ns; outages are counted from it); guarded by m_imageMutex.
    int64_t m_planSetNs = 0;
    TurnHook m_turnHook; // guarded by m_imageMutex
    mutable std::mutex m_damageMutex;
    std::map<uint32_t, uint32_t> m_damageByFrame; // guarded by m_damageMutex
    // The sensor ports announced by the init reply and the id of each.
    uint32_t portCount() const;
    uint16_t portId(uint32_t index) const;
    // The image thread's turn over the ports: the first port index the next image may go to (0:
    // a new round; a frame-counter reset sets it so), and the frame counter of the current round.
    // The image thread moves them on, and a reset sets them, under m_imageMutex.
    std::atomic<uint32_t> m_nextPort{0};
    uint32_t m_roundCounter = 0;
    // Datagrams held back by the jitter, by the steady-clock nanoseconds they leave at; sent by
    // their own thread.
    struct DelayedDatagram
    {
        uint32_t address = 0; // host order
        uint16_t port = 0;
        std::vector<uint8_t> bytes;
        // When its image's reply was handed on (steady-clock ns; 0 until then).
        std::shared_ptr<std::atomic<int64_t>> replyNs;
    };
    void delayThread();
    // dueNs < 0: held until released.
    void delayDatagram(int64_t dueNs, uint32_t address, uint16_t port, const uint8_t* bytes, uint32_t count,
                       const std::shared_ptr<std::atomic<int64_t>>& replyNs);
    mutable std::mutex m_delayMutex;
    std::condition_variable m_delayWake;
    std::multimap<int64_t, DelayedDatagram> m_delayed;
    // Held until releaseHeldDatagrams, in the order they were held.
    std::vector<DelayedDatagram> m_heldUntilReleased;
    bool m_delayStop = false;
    std::thread m_delayThread;
    bool m_grabber = false;
    GrabberModel m_grabberModel; // guarded by m_modelMutex
    GrabberCounters m_grabberCounters;
    void installGrabberHandlers();
    // The image content as the current format and settings give it (scene false: the pattern).
    struct SceneView
    {
        bool scene = false;
        uint32_t bytesPerPixel = 1;
        uint32_t lineSize = 0;
        SensorScene sensor{tSensorLight{}, 0, 0};
    };
    SceneView sceneView() const;
    // The sensor's region of interest (PROPID_CAM_ROI_RECT_I) cuts every format: the grabber's
    // formats as enabled show the whole sensor (m_fullFormats); an accepted region gives each its
    // part of them, and the scene the part of the sensor it marks. m_modelMutex held.
    std::vector<SourceFormat> m_fullFormats;
    tSceneWindow regionWindowLocked(uint32_t formatIndex) const;
    bool fitFormatsToRegionLocked();
    std::vector<uint8_t> formatListPayloadLocked() const;
    // The rectangle at `rect` (x, y, width, height, little-endian words) from the region
    // property's coordinates (the sensor's) into the current format's image, or back.
    void mapRegionLocked(uint8_t* rect, bool toSource) const;
    // After an exposure change: PROPID_GRAB_FRAMERATE_ESTIMATED_F, when the camera publishes it,
    // follows the exposure and the ports enabled; the property when its value changed, else null.
    // m_modelMutex held.
    const Property* estimateFrameRateLocked();
    static void fillImage(const SceneView& view, uint32_t frame, uint32_t offset, uint8_t* data, size_t length);
    std::vector<uint8_t> formatPayload(uint32_t index, uint32_t lineSize, uint32_t imageSize) const;

    struct FileNode
    {
        bool directory = false;
        std::vector<uint8_t> data;
    };
    // Guarded by m_modelMutex: settings, files, handles, slots and faults.
    mutable std::mutex m_modelMutex;
    std::vector<Property> m_properties;
    SetObserver m_setObserver;
    std::map<std::string, FileNode> m_files; // "" is the root
    struct OpenFile
    {
        std::string path;
        uint32_t access = 0; // 0 read, 1 write, 2 both
    };
    std::map<uint32_t, OpenFile> m_handles;
    uint32_t m_nextHandle = 1;
    std::vector<std::vector<uint8_t>> m_configs;
    ModelFaults m_modelFaults;
    ModelCounters m_modelCounters;
};

} // namespace sim
