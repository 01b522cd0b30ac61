#pragma once
// KethCameraImageIo: the image input of one Ethernet camera. For each image it sends
// CMD_GET_IMAGE {u32 first packet id, u32 byte count, u16 client UDP port, u16 0} on the control
// pipe and receives the image as datagrams straight into the grabber's buffer; once the reply
// (CMD_REPLY_IMAGE: 32 parameter bytes, then one u32 per chunk) is in and the packets have arrived,
// or once the wait it learns of the path has passed without them (100 ms after the reply at the
// most), it puts packets in place, restores the chunk words, counts lost packets
// and finishes the image's transfer with the parameters (KethCamProtocol::CmdReplyImageParams) as
// user data.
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
// One thread (the one driving the camera) uses it; the counts and the wait's settings also any.

#include "ethernet/kethcamprotocol.h"
#include "ethernet/kethcontrolpipe.h"
#include "ethernet/kethimageassembly.h"
#include "foundation/memory/kubaseallocator.h"
#include "foundation/core/kucallback.h"
#include "foundation/core/kurecyclingallocator.h"
#include "hardware/khwbaseiomanager.h"

#include <boost/asio/steady_timer.hpp>

#include <array>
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

    // The last LOSSY_HISTORY images that ended with packets missing (not given up): a datagram of
    // one, arriving later, shows how much later than the wait the path delivers.
    static constexpr uint32_t LOSSY_HISTORY = 64;
    struct tLossy
    {
        uint32_t firstId = 0;
        uint32_t count = 0; // 0: an empty entry
        int64_t since = 0;  // when its wait for missing packets began (performance-counter ticks)
    };

    struct tAllocation
    {
        int socketId = 0;
        int fd = -1;
        unsigned char* memory = nullptr;
        uint32_t size = 0; // a multiple of the packet size at allocation
        uint16_t localPort = 0;
        tTransfer* pending = nullptr;
        KethImageAssembly assembly;
        // recvmmsg batch, sized once.
        std::vector<mmsghdr> messages;
        std::vector<iovec> vectors;
        std::vector<sockaddr_in> senders;
        std::vector<uint32_t> batchSlots;
        // The pending image's datagrams that landed with a chunk index above all before them
        // (index, landing time), in landing order: for a datagram that lands out of order, the
        // first of them above it tells when it was due.
        std::vector<std::pair<uint32_t, int64_t>> leaders;
    };

    struct tTransfer : tBaseTransferDescriptor
    {
        tTransfer(KethCameraImageIo* io, KuDataBuffer<unsigned char>& buffer, tAllocation* owner);
        static void* operator new(std::size_t bytes) { return KuRecycling::allocate(bytes); }
        static void operator delete(void* block, std::size_t bytes) noexcept
        {
            KuRecycling::deallocate(block, bytes);
        }
        tAllocation* allocation;
        uint32_t packetSize = 0;
        unsigned char request[12] = {};
        uint32_t firstId = 0;
        uint32_t byteCount = 0;
        uint32_t count = 0;
        KhwSingleTransfer requestTransfer;
        uint32_t tan = 0;
        int64_t deadline = 0;  // performance-counter ticks; 0 until the reply arrived
        int64_t replyTime = 0;
        int64_t lastFinish = 0; // when the last packet of this image landed
        // The longest wait between two landings of the image's packets, or between the reply and
        // the first packet landing after it (performance-counter ticks).
        int64_t largestGap = 0;
        // The stall code (100-102) the server ended this image with, 0 for none; raised once to
        // the caller that asks for the image.
        uint32_t remoteStatus = 0;
        bool stallRaised = false;
        bool replied = false;
        bool emptyAfterReply = false; // its socket was read empty once the reply was in
        bool cancelled = false;
        // Errors ignored: the caller gave the image up (the record's reported flag also means
        // "someone waited", so it cannot tell).
        bool ignored = false;
        tImageList::iterator position;
    };

    static constexpr uint32_t BATCH = 64;
    static constexpr double REPLY_GRACE_MS = 100.0;
    // The server sends an image's datagrams before its reply, but a network (its UDP path slower
    // than its TCP one, a switch or a sender that holds a datagram now and then, a path that
    // reorders) or a loaded receiver may deliver them well after it. Once the reply is in and
    // packets of the image have landed, the missing ones are lost when none has landed for the
    // path's wait, for GAP_FACTOR times the longest gap seen between its packets (the reply to the
    // first packet after it counted as one), and for SETTLE_MS. An image of which no packet has
    // landed waits for the whole grace, which bounds every wait.
    //
    // The path's wait is learnt: LATENESS_FACTOR times the largest lateness L the path showed in
    // the last LATENESS_MEMORY_MS and LATENESS_MEMORY_IMAGES images (half of both at least; the
    // grace at most, SETTLE_MS at least). A datagram shows lateness when it lands after one with a
    // higher index (L: its landing less the first landing of a higher index), when it arrives for
    // an image already ended without it (L after that image's wait began), and when it ends a
    // pause in the stream (L: since the landing before it or the reply; on a path trusted to keep
    // the order, since the reply only). It lengthens at once, for the pending images too. Kept for
    // the memory, it covers a path that delays now and then (held datagrams, a reordering path,
    // outages), not only the images right after a late one. While little is known of the path the
    // wait is longer: it begins at the grace, and that part loses 1/UNKNOWN_PATH_SHARE with each
    // image that ends.
    static constexpr double SETTLE_MS = 2.0;
    static constexpr int64_t GAP_FACTOR = 4;
    static constexpr int64_t LATENESS_FACTOR = 4;
    static constexpr double LATENESS_MEMORY_MS = 10000.0;
    static constexpr uint32_t LATENESS_MEMORY_IMAGES = 64;
    static constexpr int64_t UNKNOWN_PATH_SHARE = 16;
    // A camera sends an image's datagrams in id order. Once IN_ORDER_IMAGES images in a row have
    // arrived in order (two packets at least, and no datagram after its image had ended), the path
    // is taken to keep that order: once it has also shown within the memory that it loses datagrams
    // (an image's missing ones did not come within the grace), an image whose reply and last
    // datagram are in ends at once, its missing packets lost. Before that a gap may be a datagram
    // held on the way, and the image waits for its grace: a grabber that restarts after each
    // failed image would otherwise restart again and again before the held datagram shows what
    // the path does. The first datagram out of order (or late) turns the trust off for good.
    static constexpr uint32_t IN_ORDER_IMAGES = 8;
    static constexpr int KEEP_ALIVE_SECONDS = 30;
    static constexpr uint32_t MIN_RECEIVE_BUFFER = 256 * 1024;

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
    // Whether an image whose last datagram has landed ends without waiting for the settle.
    bool trustsDatagramOrder() const { return !m_reorders && m_inOrderImages >= IN_ORDER_IMAGES; }
    // How long packets may come after the reply at most (100 ms; the path's wait begins there
    // again), and how long the image waits at least without a packet landing once the reply is in
    // (SETTLE_MS). These two, the counts above and the path's wait may be read and set on any
    // thread (a window's statistics, for one); the rest belongs to the thread driving the camera.
    void setReplyGraceMs(double ms);
    void setSettleMs(double ms);
    // The path's wait as learnt so far (ms).
    double getPathWaitMs() const;
    // How long the path's wait keeps a lateness (LATENESS_MEMORY_MS).
    void setLatenessMemoryMs(double ms);

    size_t getAllocationCount() const { return m_allocations.size(); }
    size_t getPendingImageCount() const { return m_images.size(); }
    uint32_t getNextPacketId() const { return m_nextPacketId; }
    void setNextPacketId(uint32_t id) { m_nextPacketId = id; }

private:
    static int64_t msToTicks(double ms);
    void onTimer(const boost::system::error_code& error);
    void connectSocket(tAllocation& allocation);
    // Reads what has arrived for the image; no blocking.
    void drain(tTransfer& image);
    bool isDone(tTransfer& image, bool waitingForAll);
    // When the replied image settles if no packet lands before (0: it waits for its grace).
    int64_t settleTime(const tTransfer& image) const;
    void complete(tImageList::iterator position);
    // Waits for data on the image sockets or the pipe, or until the next deadline of an image, the
    // pipe, the interface or the keep-alive. False when only image sockets woke it: the pipe needs
    // no processing then.
    bool waitForData();
    // A datagram of the image landed at the time, with its chunk index.
    void noteLanding(tAllocation& allocation, uint32_t index, int64_t at);
    // A datagram landed L ticks later than it was due (now): the path's wait covers that from now on.
    void learnLateness(int64_t lateness, int64_t now);
    // Starts a new half of the memory when the current one has passed.
    void rollLatenessSpan(int64_t now);
    void updatePathWait();
    // A lossy image whose grace has passed without its missing datagrams shows that the path loses.
    void noteLosses(int64_t now);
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
    std::atomic<uint64_t> m_expectedPackets{0};
    std::atomic<uint64_t> m_lostPackets{0};
    std::atomic<int64_t> m_replyGraceTicks;
    std::atomic<int64_t> m_settleTicks;
    std::atomic<int64_t> m_pathWaitTicks;
    // The largest lateness of the current half of the memory, begun at m_spanStart, and of the one
    // before it (ticks).
    int64_t m_latenessMemoryTicks;
    int64_t m_spanStart = 0; // 0: before the first image
    int64_t m_spanLateness = 0;
    uint32_t m_spanImages = 0;
    int64_t m_previousSpanLateness = 0;
    // The part of the wait for what is not known of the path yet (ticks).
    std::atomic<int64_t> m_unknownPathTicks;
    std::array<tLossy, LOSSY_HISTORY> m_lossy{};
    uint32_t m_lossyNext = 0;
    // The first lossy image since the path last showed a loss: none of its missing datagrams
    // within the grace after its wait began shows one (count 0: none).
    tLossy m_lossCandidate;
    int64_t m_lossShownAt = 0; // when the path last showed that it loses datagrams (0: never)
    uint32_t m_inOrderImages = 0;
    bool m_reorders = false; // the path delivered a datagram out of order or after its image ended
};
