#pragma once
// KethCameraImageIo: the image input of one Ethernet camera. For each image it sends
// CMD_GET_IMAGE {u32 first packet id, u32 byte count, u16 client UDP port, u16 0} on the control
// pipe and receives the image as datagrams straight into the grabber's buffer; once the reply
// (CMD_REPLY_IMAGE: 32 parameter bytes, then one u32 per chunk) is in, the image ends: it puts
// packets in place, restores the chunk words, counts lost packets and finishes the image's transfer
// with the parameters (KethCamProtocol::CmdReplyImageParams) as user data.
//
// When an image ends. A network may deliver an image's datagrams well after its reply (a UDP path
// slower than the TCP one, a switch that holds datagrams, a path that reorders, an outage that
// releases what it held, a loaded receiver). An image with datagrams missing therefore ends, failed,
// at the grace after its reply (REPLY_GRACE_MS, or what setReplyGraceMs set), or sooner only on
// proof that the missing datagrams cannot come: every datagram came (then it is whole), the server
// said the image stalled, the control pipe broke, or the caller cancelled the image or gave its
// buffer back. No shorter timer ends an image, whatever the path showed before: a pause is not a
// loss. The grace is judged by the time taken before the image's socket was last read, so a
// datagram that landed before the grace passed is never missed. The packets counted lost are the
// ones missing when the image ends.
//
// What a waiting image costs: only itself. Every image has a buffer and a socket of its own; while
// a caller waits for one image, the sockets of all pending images are read as data comes, so later
// images are received while an earlier one waits for its grace. Images still complete in request
// order, so an image waiting for its grace holds the grabber's buffers of the images behind it; the
// camera must not run out of requests meanwhile. While any image waits for its grace, the image
// input therefore keeps as many requests unanswered as the grabber has images pending, asking for
// images into spare buffers of its own (each with its socket). The grabber's next reads take those
// images in order (copied into the grabber's buffer once complete), so no frame the camera could
// send is lost to the wait, whatever the ring size or the frame rate. The spares share one budget
// with the grabber's buffers: the one the ring was sized from (setHostBufferBudget; the program's
// rule, khwHostBufferBudget, keeps more while it records): together they take at most that, and at
// most SPARE_LIMIT_COUNT spares. A camera that outruns the spares waits for the next request, as it
// would for the grabber's: no image ends before its grace for want of a buffer. An image that waits
// while no spare can be asked says why in the log (the budget, the count, no memory), once per
// reason and acquisition; each time the spares run out is counted (getSparesRunOut). Once
// acquisition ends the spares go: a stopped grab holds none of their memory or sockets.
//
// A dead path is known by time, never by a count of images: the camera answers that it sent
// images and not one datagram arrives for them over a silence no healthy path shows (deadPathSilence:
// DEAD_PATH_SILENCE_MS, and at least DEAD_PATH_PERIODS of the camera's slowest recent interval
// between two images of one sensor port, kept from one start to the next, so that a camera
// exposing for seconds, or waiting for its triggers, is not silent by it). The silence starts
// with the reply of the first image that brought nothing and ends with any datagram from the
// camera; the image that completes it fails with code 6
// (insufficient resources, as the server's permanent grabbing stall), which the camera reports as a
// permanent stall, once. A pause of the path, held or dropped, shorter than that ends nothing, and
// images that bring some datagrams never do.
// A camera is ended for silence only on proof that nothing comes from it. Every sign of life starts
// the silence again: a datagram from the camera, an answer to an image request (a reply, an error
// in its place, a stall), any frame on the control connection but a ping. When the oldest image
// request of the grabber's stays unanswered for the silence above plus the time one round of the
// camera's ports takes (its published exposure time or its estimated round period, whichever is
// longer: KethCamera::getImageTimeMs, asked when the deadline comes, so that changes made while
// grabbing count), counted from the request or the last sign of life, the camera is asked a
// question (CMD_GET_MAX_CONFIGS, which every server answers at once). A camera that answers it
// waits (for a trigger the program was not told of, a long exposure, its own pace): grabbing goes
// on, that is said once per wait in the log (and getWaitingSeconds tells the window), and so is
// the end of the wait when images come again. Only a camera that answers nothing, the question
// included, within the question's time (QUESTION_TIMEOUT_MS) is dead: the image fails with code 6,
// said once in the log, and the silence starts again. A camera whose images wait for triggers
// (setWaitsForTriggers) owes an answer only while a soft trigger it was sent is unanswered, counted
// from the first such trigger; one waiting for external triggers owes none (its own trigger
// timeout answers). An image whose datagrams are arriving is never ended, whatever its size and
// the link's pace.
// A server that is gone (its control connection broken, which the pipe raises once and says in the
// log) ends every image it left, and every image asked for after it, with code 6 as well: a
// permanent stall, not a general error a caller would retry without end.
//
// A camera that sends an image reply again (a copy of it, or another frame under the request's tan)
// loses nothing by it: the image keeps the first reply (the pipe is told to hand later frames under
// the tan on as frames nobody awaits, KethControlPipe::keepFirstReply), the copies are counted
// (getRepeatedReplies) and said once per acquisition.
//
// Nothing spins while images wait: every pass reads every socket that has data (one poll of all of
// them), and the wait set holds only the sockets and deadlines of images that can still take a
// datagram.
//
// Three roles: the I/O manager of the image transfers, the allocator of the grabber's buffers (each
// buffer gets its own UDP socket, connected to the camera's image endpoint once the server image
// port is known), and a command sink of the control pipe (replies and stall notifications).
//
// Datagrams are read with non-blocking recvmmsg into the buffer's slots; a caller that waits blocks
// on the image sockets and the pipe until data or a deadline comes. Nothing is allocated per packet
// or per image once the buffers exist. Only datagrams from the camera's address (and its image port,
// once known) of a chunk's whole length count; any other gives its slot back.
//
// A stall notification (CMD_NOTIFY_ERROR 100/101/102 naming the request's tan, or 0 for the oldest
// image) ends its image: the server sends nothing more for it. The stall is raised to the caller
// that asks for that image, the image completed, failed with the stall's code, as it is raised (a
// caller that waits for all images completes it so without the stall being raised).
//
// One thread (the one driving the camera) uses it; the counts and the grace also any.

#include "ethernet/kethcamprotocol.h"
#include "ethernet/kethcontrolpipe.h"
#include "ethernet/kethimageassembly.h"
#include "foundation/memory/kubaseallocator.h"
#include "foundation/core/kucallback.h"
#include "foundation/core/kurecyclingallocator.h"
#include "hardware/khwbaseiomanager.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

class KethCamera;

class KethCameraImageIo : public KhwBaseIoManager,
                          public KuBaseAllocator,
                          public KuCallbackSink<KethControlPipeCmdReceivedCallback>
{
public:
    struct tTransfer;
    // One record and one node per image: their blocks are recycled.
    using tImageList = std::list<std::unique_ptr<tTransfer>, KuRecyclingAllocator<std::unique_ptr<tTransfer>>>;

    struct tAllocation
    {
        int socketId = 0;
        int fd = -1;
        unsigned char* memory = nullptr;
        uint32_t size = 0; // a multiple of the packet size at allocation
        uint16_t localPort = 0;
        tTransfer* pending = nullptr;
        bool spare = false; // the image input's own, not the grabber's
        KethImageAssembly assembly;
        // recvmmsg batch, sized once.
        std::vector<mmsghdr> messages;
        std::vector<iovec> vectors;
        std::vector<sockaddr_in> senders;
        std::vector<uint32_t> batchSlots;
    };

    struct tTransfer : tBaseTransferDescriptor
    {
        tTransfer(KethCameraImageIo* io, KuDataBuffer<unsigned char>& buffer, tAllocation* owner);
        // A spare image, into a spare allocation of the image input's own.
        tTransfer(KethCameraImageIo* io, tAllocation* spare);
        static void* operator new(std::size_t bytes) { return KuRecycling::allocate(bytes); }
        static void operator delete(void* block, std::size_t bytes) noexcept
        {
            KuRecycling::deallocate(block, bytes);
        }
        // Where the datagrams land: the grabber's buffer, or a spare of the image input's own.
        tAllocation* allocation;
        // A spare image: the grabber's buffer it goes to once a read took it (null until then, or
        // when that buffer went).
        tAllocation* target = nullptr;
        bool spare = false;
        bool taken = true; // false for a spare image no read has taken yet
        uint32_t packetSize = 0;
        unsigned char request[12] = {};
        uint32_t firstId = 0;
        uint32_t byteCount = 0;
        uint32_t count = 0;
        KhwSingleTransfer requestTransfer;
        uint32_t tan = 0;
        int64_t requestTime = 0; // performance-counter ticks the request was sent at
        // Ended because the camera answered no image request for the silence that proves it dead.
        bool unanswered = false;
        int64_t deadline = 0;  // performance-counter ticks; 0 until the reply arrived
        int64_t replyTime = 0;
        int64_t lastFinish = 0; // when the last packet of this image landed
        // Taken before its socket was last read empty: every datagram that landed by then is in.
        int64_t drainedAt = 0;
        // The stall code (100-102) the server ended this image with, 0 for none; raised once to
        // the caller that asks for the image.
        uint32_t remoteStatus = 0;
        bool stallRaised = false;
        bool replied = false;
        bool cancelled = false;
        // Errors ignored: the caller gave the image up (the record's reported flag also means
        // "someone waited", so it cannot tell).
        bool ignored = false;
        tImageList::iterator position;
    };

    static constexpr uint32_t BATCH = 64;
    // How long an image's missing datagrams may come after its reply.
    static constexpr double REPLY_GRACE_MS = 100.0;
    static constexpr int KEEP_ALIVE_SECONDS = 30;
    static constexpr uint32_t MIN_RECEIVE_BUFFER = 256 * 1024;
    // The spare buffers, at most (their bytes are bounded by the host buffer budget).
    static constexpr uint32_t SPARE_LIMIT_COUNT = 256;
    // A dead path: the camera answers images and sends not one datagram for at least this long ...
    static constexpr double DEAD_PATH_SILENCE_MS = 2000.0;
    // ... and for this many of its slowest recent intervals between two images of a port.
    static constexpr uint32_t DEAD_PATH_PERIODS = 4;
    // How long the question asked of a camera that sends nothing for an image may take to be
    // answered: the protocol's time for any request.
    static constexpr double QUESTION_TIMEOUT_MS = 5000.0;

    explicit KethCameraImageIo(KethCamera* camera);
    ~KethCameraImageIo() override;

    // The image transfer into the buffer, which must come from allocate; KxHwDeviceError
    // "KethCameraImageIo::read invalid buffer" otherwise (also for a buffer with an image pending).
    KhwSingleTransfer read(KuDataBuffer<unsigned char>& buffer);

    bool cancelPendingIO(const KhwSingleTransfer& transfer) override;
    void cancelPendingIO() override;
    KhwSingleTransfer testIOSuccess(bool wait, const KhwSingleTransfer& which) override;

    void* allocate(uint32_t size) override;
    void deallocate(void* ptr, uint32_t size) override;
    // This allocator works on top of any other: the parent (null for itself) is kept; true.
    bool setParentAllocator(KuBaseAllocator* parent) override;
    bool isEqual(KuBaseAllocator* allocator) { return setParentAllocator(allocator); }

    KuEmpty onCallback(const KethControlPipeCmdReceivedCallback& record) override;
    void notifyImageComplete(const KethCamProtocol::CmdFrame& frame);
    // size 0: recreate the socket on its address with a new port, keeping its receive buffer size.
    void setupSocket(tAllocation& allocation, uint32_t receiveBufferSize);
    // Connects every buffer's socket to the camera's image endpoint (after the start reply).
    void connectSockets();
    // Adds what a wait for data watches (the image sockets, the interface's sockets) to the set and
    // moves its deadline to the earliest of the images', the pipe's, the interface's and the
    // keep-alive's.
    void collectWaitSet(KhwWaitSet& set);

    // Packets of images that ended with their reply, expected and missing, since construction;
    // images the caller gave up (cancelled) are not counted.
    uint64_t getExpectedPacketCount() const { return m_expectedPackets.load(std::memory_order_relaxed); }
    uint64_t getLostPacketCount() const { return m_lostPackets.load(std::memory_order_relaxed); }
    // Times an image waited for its grace with every spare in use and no request left with the
    // camera, since construction.
    uint64_t getSparesRunOut() const { return m_sparesRunOut.load(std::memory_order_relaxed); }
    // Spare images asked of the camera since construction.
    uint64_t getSparesAsked() const { return m_sparesAsked.load(std::memory_order_relaxed); }
    // The bytes the grabber's buffers and the spares may take together (default
    // khwHostBufferBudget(false)): the budget the ring was sized from.
    void setHostBufferBudget(uint64_t bytes) { m_hostBufferBudget.store(bytes, std::memory_order_relaxed); }
    uint64_t getHostBufferBudget() const { return m_hostBufferBudget.load(std::memory_order_relaxed); }
    // The grace after the reply (REPLY_GRACE_MS), for the images replied from now on. It and the
    // counts above may be read and set on any thread (a window's statistics, for one); the rest
    // belongs to the thread driving the camera.
    void setReplyGraceMs(double ms);
    // Acquisition ends (the camera's terminate): the server drops the requests it has not answered,
    // so spare images no read took are given up and none is asked for until the next read; the
    // spares go once their images have ended; a silence starts again.
    void endAcquisition();
    // The silence that proves the image path dead, in performance-counter ticks, for the camera's
    // replies so far.
    int64_t deadPathSilence() const;
    // The camera's images wait for triggers (an external or soft-trigger mode), from the next read
    // on; soft triggers sent are noted (noteTrigger, which the camera's softTrigger calls).
    void setWaitsForTriggers(bool waits);
    void noteTrigger();
    // How long no image came while the camera answers the questions asked of it (seconds; 0 while
    // images come, or before a question was answered): the camera waits (for a trigger, a long
    // exposure, its pace), and grabbing goes on. Any thread may ask.
    double getWaitingSeconds() const;
    // The camera answered nothing, not even the question, and has shown no sign of life since:
    // nothing sent to it should be waited for.
    bool isProvenSilent() const;
    // Replies the camera sent again for an image that had its reply, since construction.
    uint64_t getRepeatedReplies() const { return m_repeatedReplies.load(std::memory_order_relaxed); }

    size_t getAllocationCount() const { return m_allocations.size(); }
    // The spare buffers held now (each with its memory and socket), and their bytes.
    size_t getSpareCount() const { return m_spares.size(); }
    uint64_t getSpareBytes() const { return m_spareBytes; }
    // Images pending for the grabber (spare images no read has taken are not).
    size_t getPendingImageCount() const;
    uint32_t getNextPacketId() const { return m_nextPacketId; }
    void setNextPacketId(uint32_t id) { m_nextPacketId = id; }

private:
    static int64_t msToTicks(double ms);
    void onTimer(const boost::system::error_code& error);
    void connectSocket(tAllocation& allocation);
    // A buffer of A bytes (a multiple of the packet size) with its socket, bound and set up.
    std::unique_ptr<tAllocation> makeAllocation(void* memory, uint32_t A);
    void freeMemory(unsigned char* memory, uint32_t size, bool spare);
    // Sends CMD_GET_IMAGE for the image into the allocation and appends the image.
    KhwSingleTransfer request(std::unique_ptr<tTransfer> image, tAllocation& allocation, uint32_t byteCount);
    // While an image waits for its grace: spare requests so that as many requests are unanswered
    // as the grabber has images pending.
    void keepRequestsFlowing();
    // Why no spare could be had.
    enum eNoSpare : uint32_t { NO_SPARE_BUDGET = 1, NO_SPARE_COUNT = 2, NO_SPARE_MEMORY = 4 };
    // A spare allocation of the size that is in no image, or null at the limits (*why says which).
    tAllocation* takeSpare(uint32_t size, eNoSpare* why);
    // An image waits and no spare could be asked: said once per reason and acquisition.
    void sayNoSpare(eNoSpare why, uint32_t size);
    // Spare images no read took are given up (a caller that waits for all, a read of another size).
    void dropUntakenSpares();
    // Once acquisition has ended: the spares whose images have ended go, memory and socket.
    void releaseIdleSpares();
    void freeIdleSpares();
    void detachSpare(tTransfer& image);
    void freeSpare(size_t index);
    // What an image the camera answered says of the path: an image that brought nothing extends
    // the silence; true when it completes the proof of a dead path.
    bool provesDeadPath(const tTransfer& image, uint32_t missing);
    // The camera answered an image request (a reply, an error in its place, a stall).
    void noteAnswer(int64_t now);
    // When the camera last showed that it lives: an answer to an image request, a datagram, any
    // frame on the control connection but a ping.
    int64_t lastSignOfLife() const;
    // An image answer or datagram came: a wait said ends, and that is said.
    void noteImageSign(int64_t now);
    // A question was answered while the image is owed: the camera waits, said once per wait.
    void noteWaiting(const tTransfer& image, int64_t now);
    void askQuestion(int64_t now);
    bool isOldestOwed(const tTransfer& image) const;
    // When the camera began to owe the unanswered image an answer (0: it owes none now), and when
    // not answering it proves the camera answers nothing (performance-counter ticks; the image time
    // is asked of the camera only once the silence alone has passed by now).
    int64_t answerOwedSince(const tTransfer& image) const;
    int64_t answerDeadline(int64_t since, int64_t now) const;
    // An image of the grabber's, neither answered, given up nor stalled.
    static bool owesAnswer(const tTransfer& image);
    // The image is the oldest the camera owes an answer and has not given it in time: a question
    // is asked; when the camera answers neither it nor anything else in the question's time, the
    // image ends (true).
    bool answersNothing(tTransfer& image);
    // A frame under the tan of an image that had its reply: said once per acquisition.
    void noteRepeatedReply(uint32_t tan);
    bool canLand(const tTransfer& image) const;
    // Reads every pending image's socket that has data; the others are known empty as of now.
    void sweep();
    // Reads what has arrived for the image; no blocking.
    void drain(tTransfer& image);
    bool isDone(tTransfer& image, bool waitingForAll);
    // The camera answered the image (its reply, or an error in its place): its grace starts, and
    // the camera's pace is noted.
    void noteReply(tTransfer& image, uint32_t port);
    static constexpr uint32_t NO_PORT = ~0u;
    void complete(tImageList::iterator position);
    // Waits for data on the image sockets or the pipe, or until the next deadline of an image, the
    // pipe, the interface or the keep-alive. False when only image sockets woke it: the pipe needs
    // no processing then.
    bool waitForData();
    // Appends the sockets of pending images (and each image to images, when given); returns the
    // earliest deadline of the images, the pipe and the keep-alive (0 for none).
    int64_t collectImageWaits(std::vector<pollfd>& descriptors, std::vector<tTransfer*>* images) const;
    tTransfer* findByRequestId(uint32_t transferId);

    KethCamera* m_camera;
    uint32_t m_nextPacketId = 0;
    std::map<unsigned char*, std::unique_ptr<tAllocation>> m_allocations;
    KuBaseAllocator* m_parent = nullptr;
    tImageList m_images; // oldest first
    uint32_t m_passCounter = 0;
    boost::asio::steady_timer m_keepAlive;
    int64_t m_keepAliveDue = 0; // performance-counter ticks of its expiry
    std::vector<pollfd> m_pollSet;    // image sockets of the last wait, with what woke it
    std::vector<tTransfer*> m_pollImages; // the image of each
    std::vector<std::unique_ptr<tAllocation>> m_spares;
    uint64_t m_spareBytes = 0;
    uint32_t m_spareSize = 0;  // allocation size of the grabber's last read, that of the spares
    uint32_t m_spareByteCount = 0; // its byte count
    uint32_t m_untakenSpares = 0;
    bool m_sparesAllowed = true; // from a read to the end of acquisition
    std::atomic<uint64_t> m_expectedPackets{0};
    std::atomic<uint64_t> m_lostPackets{0};
    std::atomic<int64_t> m_replyGraceTicks;
    uint64_t m_allocatedBytes = 0; // the grabber's buffers
    // The path's silence (performance-counter ticks): when the last datagram from the camera was
    // read, when the silence began (0: none), and the images the camera answered in it.
    int64_t m_lastDatagram = 0;
    int64_t m_silenceStart = 0;
    uint32_t m_silentImages = 0;
    // The camera's pace: the last reply of each sensor port and the slowest recent interval
    // between two replies of one port.
    static constexpr uint32_t PACE_PORTS = 16;
    int64_t m_lastReplyOfPort[PACE_PORTS] = {};
    int64_t m_replyInterval = 0;
    // The question asked of a camera that sent nothing for an image in time (empty: none out),
    // and when it was asked.
    KhwSingleTransfer m_question;
    int64_t m_questionAsked = 0;
    int64_t m_provenSilentAt = 0; // when an image last ended because the camera answered nothing
    // The last answer to an image request or datagram of this acquisition, and since when the
    // camera waits (0: not waiting), also for other threads.
    int64_t m_lastImageSign = 0;
    int64_t m_waitingSince = 0;
    std::atomic<int64_t> m_waitingNotice{0};
    // The camera's last answer to an image request (or the end of the last silence of answers).
    int64_t m_lastAnswer = 0;
    bool m_waitsForTriggers = false;
    // Soft triggers sent and not answered yet, and when the first of them was sent.
    uint32_t m_triggersOwed = 0;
    int64_t m_firstTriggerOwed = 0;
    // The tans of the last images answered (a ring), so that a reply sent again is known.
    static constexpr uint32_t ANSWERED_TANS = 16;
    uint32_t m_answeredTans[ANSWERED_TANS] = {};
    uint32_t m_answeredNext = 0;
    std::atomic<uint64_t> m_repeatedReplies{0};
    bool m_repeatSaid = false;
    std::atomic<uint64_t> m_sparesRunOut{0};
    std::atomic<uint64_t> m_sparesAsked{0};
    bool m_sparesOut = false; // the spares ran out, and none came free since
    uint32_t m_noSpareSaid = 0; // the reasons said in this acquisition (eNoSpare bits)
    std::atomic<uint64_t> m_hostBufferBudget;
};
