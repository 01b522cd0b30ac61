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
// What a waiting image costs: nothing of the camera's frame rate. Every image has a buffer and a
// socket of its own; while a caller waits for one image, the sockets of all pending images are read
// as data comes, so later images are received while an earlier one waits for its grace. Images
// still complete in request order.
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
    // Images that ended without being whole (packets lost, or no usable reply) since the last whole
    // one; images given up or stalled do not count.
    uint32_t getDamagedInARow() const { return m_damagedInARow; }
    // The grace after the reply (REPLY_GRACE_MS), for the images replied from now on. It and the
    // counts above may be read and set on any thread (a window's statistics, for one); the rest
    // belongs to the thread driving the camera.
    void setReplyGraceMs(double ms);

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
    std::atomic<uint64_t> m_expectedPackets{0};
    std::atomic<uint64_t> m_lostPackets{0};
    std::atomic<int64_t> m_replyGraceTicks;
    uint32_t m_damagedInARow = 0;
};
