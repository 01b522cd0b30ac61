#include "ethernet/kethcameraimageio.h"

#include "ethernet/kethcamera.h"
#include "foundation/log/kulogstream.h"
#include "foundation/core/kusystem.h"
#include "foundation/transfers/kxioerror.h"
#include "hardware/khwhostbuffers.h"
#include "hardware/kxhwdeviceerror.h"

#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <poll.h>

namespace asio = boost::asio;
using namespace KethCamProtocol;

namespace {

constexpr uint32_t SHORT_TRANSFER_ERROR = 4;
constexpr uint32_t QUESTION_TIMED_OUT = 5;
constexpr uint32_t ABORTED_ERROR = 8;
// Insufficient resources: what the server's permanent grabbing stall (101) is raised as.
constexpr uint32_t PERMANENT_STALL_ERROR = 6;

bool isStall(uint32_t code)
{
    return code >= 100 && code <= 102;
}

// The generic transfer error of a stall code: 100 time out, 101 insufficient resources, 102 pipe stall.
uint32_t stallErrorCode(uint32_t stall)
{
    return stall == 100 ? 5 : stall == 101 ? 6 : 2;
}

const char* stallText(uint32_t stall)
{
    return stall == 100 ? "remote trigger timeout"
                        : stall == 101 ? "remote permanent grabbing stall" : "remote trigger stall";
}

void writeU16(unsigned char* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Linux caps receive buffers at net.core.rmem_max; said once per process.
std::atomic<bool> s_receiveBufferWarned{false};

} // namespace

int64_t KethCameraImageIo::msToTicks(double ms)
{
    return int64_t(ms * double(kuPerformanceFrequency()) / 1000.0);
}

KethCameraImageIo::tTransfer::tTransfer(KethCameraImageIo* io, KuDataBuffer<unsigned char>& buffer, tAllocation* owner)
    : tBaseTransferDescriptor(io, nullptr, &buffer), allocation(owner)
{
}

KethCameraImageIo::tTransfer::tTransfer(KethCameraImageIo* io, tAllocation* spare)
    : tBaseTransferDescriptor(io, nullptr, nullptr), allocation(spare), spare(true), taken(false)
{
}

// ---- life ----

KethCameraImageIo::KethCameraImageIo(KethCamera* camera)
    : KhwBaseIoManager("KethCameraImageIo", camera->getDeviceKey()), m_camera(camera),
      m_keepAlive(camera->getrInterface().getIoService()), m_replyGraceTicks(msToTicks(REPLY_GRACE_MS)),
      m_hostBufferBudget(khwHostBufferBudget(false))
{
    camera->getrControlPipe().connect(this);
    onTimer(boost::system::error_code());
}

KethCameraImageIo::~KethCameraImageIo()
{
    boost::system::error_code ignored;
    m_keepAlive.cancel(ignored);
    for (int attempt = 0; attempt < 10; ++attempt) {
        try {
            cancelPendingIO();
            waitForAll();
            break;
        } catch (const std::exception& error) {
            kuLogW.printf("KethCameraImageIo::~KethCameraImageIo ignored exception: %s", error.what());
        }
    }
    // A timer handler still queued on the interface's service must not reach this object.
    m_keepAlive.cancel(ignored);
    try {
        m_camera->getrInterface().getIoService().restart();
        m_camera->getrInterface().getIoService().poll();
    } catch (const std::exception&) {
    }
    m_images.clear();
    // Buffers the grabber did not give back: the memory goes; the camera's interface closes the
    // sockets.
    for (auto& [memory, allocation] : m_allocations) {
        if (m_parent)
            m_parent->deallocate(memory, allocation->size);
        else
            ::operator delete(memory, std::align_val_t(64));
    }
    m_allocations.clear();
    for (auto& spare : m_spares)
        freeMemory(spare->memory, spare->size, true);
    m_spares.clear();
}

void KethCameraImageIo::onTimer(const boost::system::error_code& error)
{
    if (error == asio::error::operation_aborted)
        return;
    if (m_camera->getServerImagePort() != 0) {
        for (auto& entry : m_allocations)
            if (entry.second->fd >= 0)
                ::send(entry.second->fd, nullptr, 0, MSG_DONTWAIT | MSG_NOSIGNAL);
        for (auto& spare : m_spares)
            if (spare->fd >= 0)
                ::send(spare->fd, nullptr, 0, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    m_keepAlive.expires_after(std::chrono::seconds(KEEP_ALIVE_SECONDS));
    m_keepAliveDue = kuPerformanceCounter() + msToTicks(KEEP_ALIVE_SECONDS * 1000.0) + 1;
    m_keepAlive.async_wait([this](const boost::system::error_code& e) { onTimer(e); });
}

// ---- allocator ----

void* KethCameraImageIo::allocate(uint32_t size)
{
    const uint32_t P = m_camera->getMaxPacketSize(0);
    const uint64_t rounded = (uint64_t(std::max<uint32_t>(size, 1)) + P - 1) / P * P;
    if (rounded > 0xFFFFFFFFull)
        return nullptr;
    const uint32_t A = uint32_t(rounded);
    void* memory = m_parent ? m_parent->allocate(A) : ::operator new(A, std::align_val_t(64), std::nothrow);
    if (!memory)
        return nullptr;
    std::unique_ptr<tAllocation> allocation;
    try {
        allocation = makeAllocation(memory, A);
    } catch (...) {
        freeMemory(static_cast<unsigned char*>(memory), A, false);
        throw;
    }
    m_allocations.emplace(allocation->memory, std::move(allocation));
    m_allocatedBytes += A;
    return memory;
}

std::unique_ptr<KethCameraImageIo::tAllocation> KethCameraImageIo::makeAllocation(void* memory, uint32_t A)
{
    const uint32_t P = m_camera->getMaxPacketSize(0);
    auto allocation = std::make_unique<tAllocation>();
    allocation->memory = static_cast<unsigned char*>(memory);
    allocation->size = A;
    KethInterface& eth = m_camera->getrInterface();
    try {
        allocation->socketId = eth.createUdpSocket(0);
        const auto local = eth.getrTcpSocket(int(m_camera->getrControlPipe().getSocketId())).local_endpoint().address();
        eth.getrUdpSocket(allocation->socketId).bind(asio::ip::udp::endpoint(local, 0));
        setupSocket(*allocation, A);
    } catch (...) {
        if (allocation->socketId)
            eth.closeSocket(allocation->socketId);
        throw;
    }
    const uint32_t slots = A / P;
    allocation->assembly.reserve(slots, P);
    allocation->messages.resize(BATCH);
    allocation->vectors.resize(BATCH);
    allocation->senders.resize(BATCH);
    allocation->batchSlots.resize(BATCH);
    return allocation;
}

void KethCameraImageIo::freeMemory(unsigned char* memory, uint32_t size, bool spare)
{
    if (m_parent && !spare)
        m_parent->deallocate(memory, size);
    else
        ::operator delete(memory, std::align_val_t(64));
}

void KethCameraImageIo::deallocate(void* ptr, uint32_t)
{
    const auto found = m_allocations.find(static_cast<unsigned char*>(ptr));
    if (found == m_allocations.end())
        return;
    tAllocation& allocation = *found->second;
    if (tTransfer* image = allocation.pending) {
        // The image can no longer go anywhere: it ends cancelled.
        cancelPendingIO(*image);
        if (image->spare)
            image->target = nullptr;
        else
            image->allocation = nullptr;
        allocation.pending = nullptr;
    }
    m_camera->getrInterface().closeSocket(allocation.socketId);
    freeMemory(allocation.memory, allocation.size, false);
    m_allocatedBytes -= std::min<uint64_t>(m_allocatedBytes, allocation.size);
    m_allocations.erase(found);
}

bool KethCameraImageIo::setParentAllocator(KuBaseAllocator* parent)
{
    m_parent = parent == this ? nullptr : parent;
    return true;
}

void KethCameraImageIo::setupSocket(tAllocation& allocation, uint32_t receiveBufferSize)
{
    asio::ip::udp::socket& socket = m_camera->getrInterface().getrUdpSocket(allocation.socketId);
    if (receiveBufferSize == 0) {
        asio::socket_base::receive_buffer_size current;
        socket.get_option(current);
        // The size granted is twice the image (below); the library reports it as granted.
        receiveBufferSize = uint32_t(current.value() / 2);
        const auto address = socket.local_endpoint().address();
        socket.close();
        socket.open(asio::ip::udp::v4());
        socket.bind(asio::ip::udp::endpoint(address, 0));
    }
    socket.non_blocking(true);
    allocation.fd = socket.native_handle();
    allocation.localPort = socket.local_endpoint().port();
    connectSocket(allocation);
    // Linux charges every datagram with its whole kernel buffer, about twice the payload of a
    // 1472-byte packet: ask for twice the image, and room for a burst of a small one.
    const uint32_t wanted = uint32_t(std::min<uint64_t>(std::max<uint64_t>(2ull * receiveBufferSize, MIN_RECEIVE_BUFFER),
                                                        0x3FFFFFFF));
    socket.set_option(asio::socket_base::receive_buffer_size(int(wanted)));
    asio::socket_base::receive_buffer_size granted;
    socket.get_option(granted);
    // The library undoes Linux's doubling of the reported value.
    if (uint64_t(granted.value()) < wanted && !s_receiveBufferWarned.exchange(true))
        kuLogW.printf("KethCameraImageIo::setupSocket receive buffer of %u bytes asked, %d granted "
                      "(net.core.rmem_max); packets may be lost",
                      wanted, granted.value());
}

void KethCameraImageIo::connectSocket(tAllocation& allocation)
{
    const uint16_t port = m_camera->getServerImagePort();
    // Before the start reply the image endpoint is unknown: nothing goes to port 0.
    if (port == 0)
        return;
    asio::ip::udp::socket& socket = m_camera->getrInterface().getrUdpSocket(allocation.socketId);
    socket.connect(asio::ip::udp::endpoint(m_camera->getCameraEndpoint().address(), port));
    // Opens the way through stateful filters to the camera.
    ::send(allocation.fd, nullptr, 0, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void KethCameraImageIo::connectSockets()
{
    for (auto& entry : m_allocations)
        connectSocket(*entry.second);
}

// ---- images ----

KhwSingleTransfer KethCameraImageIo::read(KuDataBuffer<unsigned char>& buffer)
{
    unsigned char* memory = buffer.getPtr();
    const auto found = m_allocations.find(memory);
    if (!memory || found == m_allocations.end() || found->second->pending ||
        buffer.getLength() > found->second->size)
        throw KxHwDeviceError("KethCameraImageIo::read invalid buffer", getDeviceKey());
    tAllocation& allocation = *found->second;
    // The first read of an acquisition: what was said of the last one may be said again (not
    // before: copies of its replies may still come after its end).
    if (!m_sparesAllowed)
        m_repeatSaid = false;
    m_sparesAllowed = true;
    m_spareSize = allocation.size;
    m_spareByteCount = buffer.getLength();
    if (m_untakenSpares != 0) {
        // The oldest spare image the camera was asked for while an image waited is the next in
        // request order: this read takes it.
        for (auto& pending : m_images) {
            tTransfer& image = *pending;
            if (!image.spare || image.taken || image.cancelled)
                continue;
            if (image.allocation->size != allocation.size || image.byteCount != buffer.getLength())
                break;
            image.taken = true;
            --m_untakenSpares;
            // From now on the read's own: its failure is raised like any other.
            image.getInfo()->errorReported = 0;
            image.target = &allocation;
            image.receiveBuffer = buffer.makeModifying();
            allocation.pending = &image;
            const KhwSingleTransfer result(image);
            testAll();
            return result;
        }
        // Asked for another size: given up.
        dropUntakenSpares();
    }
    auto image = std::make_unique<tTransfer>(this, buffer, &allocation);
    return request(std::move(image), allocation, buffer.getLength());
}

KhwSingleTransfer KethCameraImageIo::request(std::unique_ptr<tTransfer> image, tAllocation& allocation, uint32_t byteCount)
{
    KhwSingleTransferInfo& info = *image->getInfo();
    info.success = 0;

    const uint32_t P = std::max<uint32_t>(m_camera->getMaxPacketSize(0), 8);
    uint32_t count = allocation.size / P;
    image->packetSize = P;
    image->firstId = m_nextPacketId;
    image->byteCount = byteCount;
    writeU32(image->request, image->firstId);
    writeU32(image->request + 4, image->byteCount);
    writeU16(image->request + 8, allocation.localPort);
    writeU16(image->request + 10, 0);
    KethControlPipe& pipe = m_camera->getrControlPipe();
    image->requestTransfer = pipe.sendCmd(CMD_GET_IMAGE, KuDataBuffer<unsigned char>(12, image->request), 0, &image->tan);
    image->requestTime = kuPerformanceCounter();
    image->requestTransfer.setErrorReported(true);
    KethControlPipe::setTransferTimeoutMs(image->requestTransfer, 0.0f);
    // The image is judged by its first reply (notifyImageComplete); one sent again costs nothing.
    KethControlPipe::keepFirstReply(image->requestTransfer);
    // A last chunk of 1 to 4 bytes travels only in the reply.
    const uint32_t rest = image->byteCount % P;
    if (rest >= 1 && rest <= 4 && count > 0)
        --count;
    image->count = count;
    m_nextPacketId += count;
    allocation.assembly.begin(allocation.memory, image->byteCount, P, count, image->firstId);
    allocation.pending = image.get();

    info.success = 1;
    const KhwSingleTransfer result(*image);
    const bool spare = image->spare;
    m_images.push_back(std::move(image));
    m_images.back()->position = std::prev(m_images.end());
    if (!spare)
        testAll();
    return result;
}

KethCameraImageIo::tAllocation* KethCameraImageIo::takeSpare(uint32_t size, eNoSpare* why)
{
    tAllocation* free = nullptr;
    for (size_t i = 0; i < m_spares.size();) {
        tAllocation& spare = *m_spares[i];
        if (spare.pending == nullptr && spare.size != size) {
            // Of a size no longer read: its memory goes.
            freeSpare(i);
            continue;
        }
        if (!free && spare.pending == nullptr)
            free = &spare;
        ++i;
    }
    if (free)
        return free;
    // The grabber's buffers and the spares share the host buffer budget.
    const uint64_t budget = getHostBufferBudget();
    const uint64_t room = budget > m_allocatedBytes ? budget - m_allocatedBytes : 0;
    if (m_spares.size() >= SPARE_LIMIT_COUNT || m_spareBytes + size > room) {
        *why = m_spares.size() >= SPARE_LIMIT_COUNT ? NO_SPARE_COUNT : NO_SPARE_BUDGET;
        return nullptr;
    }
    *why = NO_SPARE_MEMORY;
    void* memory = ::operator new(size, std::align_val_t(64), std::nothrow);
    if (!memory)
        return nullptr;
    std::unique_ptr<tAllocation> spare;
    try {
        spare = makeAllocation(memory, size);
    } catch (const std::exception& error) {
        freeMemory(static_cast<unsigned char*>(memory), size, true);
        kuLogW.printf("KethCameraImageIo: no spare buffer for the camera's next image: %s", error.what());
        return nullptr;
    }
    spare->spare = true;
    m_spareBytes += size;
    m_spares.push_back(std::move(spare));
    return m_spares.back().get();
}

void KethCameraImageIo::keepRequestsFlowing()
{
    if (m_spareSize == 0 || !m_sparesAllowed)
        return;
    uint32_t grabberImages = 0, unanswered = 0;
    tTransfer* waiting = nullptr;
    for (const auto& pending : m_images) {
        const tTransfer& image = *pending;
        if (image.cancelled || image.remoteStatus != 0)
            continue;
        if (image.taken)
            ++grabberImages;
        if (!image.replied)
            ++unanswered;
        else if (!waiting && image.taken && image.drainedAt > image.replyTime && canLand(image))
            waiting = pending.get();
    }
    if (!waiting)
        return;
    while (unanswered < grabberImages) {
        eNoSpare why = NO_SPARE_MEMORY;
        tAllocation* spare = takeSpare(m_spareSize, &why);
        if (!spare) {
            sayNoSpare(why, m_spareSize);
            break;
        }
        auto image = std::make_unique<tTransfer>(this, spare);
        // Nobody waits for it until a read takes it: a failure is not raised on its own.
        image->getInfo()->errorReported = 1;
        request(std::move(image), *spare, m_spareByteCount);
        m_sparesAsked.fetch_add(1, std::memory_order_relaxed);
        ++m_untakenSpares;
        ++unanswered;
    }
    // The camera has no request left and nothing is left to ask into: it waits.
    const bool out = unanswered == 0 && grabberImages != 0;
    if (out && !m_sparesOut && m_sparesRunOut.fetch_add(1, std::memory_order_relaxed) == 0)
        kuLogI.printf("KethCameraImageIo: all %zu spare buffers (%llu bytes) hold images while one waits for its "
                      "grace: the camera waits for the next request",
                      m_spares.size(), static_cast<unsigned long long>(m_spareBytes));
    m_sparesOut = out;
}

void KethCameraImageIo::sayNoSpare(eNoSpare why, uint32_t size)
{
    if (m_noSpareSaid & why)
        return;
    m_noSpareSaid |= why;
    const auto bytes = [](uint64_t n) { return static_cast<unsigned long long>(n); };
    if (why == NO_SPARE_BUDGET)
        kuLogI.printf("KethCameraImageIo: an image waits for its grace and no spare is asked: the grabber's "
                      "buffers (%llu bytes) and %zu spares (%llu bytes) leave no room for one of %u bytes in "
                      "the host buffer budget of %llu bytes",
                      bytes(m_allocatedBytes), m_spares.size(), bytes(m_spareBytes), size, bytes(getHostBufferBudget()));
    else if (why == NO_SPARE_COUNT)
        kuLogI.printf("KethCameraImageIo: an image waits for its grace and no spare is asked: all %u spares are in "
                      "use",
                      SPARE_LIMIT_COUNT);
    else
        kuLogI.printf("KethCameraImageIo: an image waits for its grace and no spare is asked: no memory or socket "
                      "for a spare of %u bytes",
                      size);
}

void KethCameraImageIo::endAcquisition()
{
    m_noSpareSaid = 0;
    m_triggersOwed = 0;
    m_firstTriggerOwed = 0;
    m_lastAnswer = 0;
    m_sparesAllowed = false;
    m_silenceStart = 0;
    m_silentImages = 0;
    // The camera's pace is kept for the next start (the same camera, most often the same
    // settings); only the gap across the stop is not an interval of it.
    std::fill(std::begin(m_lastReplyOfPort), std::end(m_lastReplyOfPort), int64_t(0));
    // A question still out is left to the pipe (errors ignored, its reply kept with it).
    m_question = KhwSingleTransfer();
    m_lastImageSign = 0;
    if (m_waitingSince != 0)
        kuLogI.printf("KethCameraImageIo: grabbing stopped after %.1f s without an image",
                      double(kuPerformanceCounter() - m_waitingSince) / double(kuPerformanceFrequency()));
    m_waitingSince = 0;
    m_waitingNotice.store(0, std::memory_order_relaxed);
    dropUntakenSpares();
    releaseIdleSpares();
}

void KethCameraImageIo::freeSpare(size_t index)
{
    tAllocation& spare = *m_spares[index];
    m_camera->getrInterface().closeSocket(spare.socketId);
    freeMemory(spare.memory, spare.size, true);
    m_spareBytes -= std::min<uint64_t>(m_spareBytes, spare.size);
    m_spares.erase(m_spares.begin() + std::ptrdiff_t(index));
}

void KethCameraImageIo::releaseIdleSpares()
{
    if (m_sparesAllowed || m_spares.empty())
        return;
    // Spare images given up at the end of acquisition wait for no one: they end here.
    for (auto it = m_images.begin(); it != m_images.end();) {
        const auto next = std::next(it);
        if ((*it)->spare && !(*it)->taken && (*it)->cancelled)
            complete(it);
        it = next;
    }
    freeIdleSpares();
}

void KethCameraImageIo::freeIdleSpares()
{
    if (m_sparesAllowed)
        return;
    for (size_t i = 0; i < m_spares.size();) {
        if (m_spares[i]->pending == nullptr)
            freeSpare(i);
        else
            ++i;
    }
}

void KethCameraImageIo::detachSpare(tTransfer& image)
{
    // Once acquisition has ended, a spare image given up needs its buffer no more (nothing reads
    // into it, and its bytes go nowhere): the buffer is free to go at once.
    if (m_sparesAllowed || !image.spare || !image.allocation)
        return;
    image.allocation->pending = nullptr;
    image.allocation = nullptr;
}

void KethCameraImageIo::dropUntakenSpares()
{
    for (auto& pending : m_images) {
        tTransfer& image = *pending;
        if (image.spare && !image.taken && !image.cancelled) {
            image.ignored = true;
            image.cancelled = true;
            image.requestTransfer.cancel();
            detachSpare(image);
        }
    }
}

bool KethCameraImageIo::canLand(const tTransfer& image) const
{
    const tAllocation* allocation = image.allocation;
    return allocation && !image.cancelled && image.remoteStatus == 0 &&
           allocation->assembly.getMissing() != 0 && !allocation->assembly.allSlotsUsed();
}

void KethCameraImageIo::sweep()
{
    m_pollSet.clear();
    m_pollImages.clear();
    for (const auto& image : m_images) {
        if (canLand(*image)) {
            m_pollSet.push_back(pollfd{image->allocation->fd, POLLIN, 0});
            m_pollImages.push_back(image.get());
        }
    }
    if (m_pollSet.empty())
        return;
    // Taken before the look: a socket found empty held nothing that landed by then.
    const int64_t now = kuPerformanceCounter();
    if (::poll(m_pollSet.data(), nfds_t(m_pollSet.size()), 0) < 0) {
        for (tTransfer* image : m_pollImages)
            drain(*image);
        return;
    }
    for (size_t i = 0; i < m_pollSet.size(); ++i) {
        if (m_pollSet[i].revents != 0)
            drain(*m_pollImages[i]);
        else
            m_pollImages[i]->drainedAt = now;
    }
}

size_t KethCameraImageIo::getPendingImageCount() const
{
    size_t count = 0;
    for (const auto& image : m_images)
        count += image->taken ? 1 : 0;
    return count;
}

void KethCameraImageIo::drain(tTransfer& image)
{
    tAllocation* allocation = image.allocation;
    if (!allocation || image.cancelled)
        return;
    KethImageAssembly& assembly = allocation->assembly;
    // Taken before the socket is read: whatever landed by now is read below.
    const int64_t now = kuPerformanceCounter();
    const bool rearm = !image.ignored && (image.deadline == 0 || now <= image.deadline);
    // The camera sends from its address; once the start reply named it, from its image port only.
    const auto& cameraAddress = m_camera->getCameraEndpoint().address();
    const uint32_t address = cameraAddress.is_v4() ? htonl(cameraAddress.to_v4().to_uint()) : 0;
    const uint16_t port = htons(m_camera->getServerImagePort());
    bool heard = false;
    for (;;) {
        uint32_t n = 0;
        while (n < BATCH) {
            const uint32_t slot = assembly.takeSlot();
            if (slot == KethImageAssembly::NONE)
                break;
            allocation->batchSlots[n] = slot;
            allocation->vectors[n] = iovec{assembly.slotPtr(slot), image.packetSize};
            std::memset(&allocation->messages[n], 0, sizeof(mmsghdr));
            allocation->messages[n].msg_hdr.msg_iov = &allocation->vectors[n];
            allocation->messages[n].msg_hdr.msg_iovlen = 1;
            allocation->messages[n].msg_hdr.msg_name = &allocation->senders[n];
            allocation->messages[n].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            ++n;
        }
        // Every slot used: nothing more can land, the image is as complete as it gets.
        if (n == 0) {
            image.drainedAt = now;
            return;
        }
        const int got = ::recvmmsg(allocation->fd, allocation->messages.data(), n, MSG_DONTWAIT, nullptr);
        const uint32_t received = got > 0 ? uint32_t(got) : 0;
        for (uint32_t j = n; j-- > received;)
            assembly.returnSlot(allocation->batchSlots[j]);
        bool landed = false;
        for (uint32_t j = 0; j < received; ++j) {
            const msghdr& header = allocation->messages[j].msg_hdr;
            const sockaddr_in& sender = allocation->senders[j];
            const bool fromCamera = header.msg_namelen == sizeof(sockaddr_in) && sender.sin_family == AF_INET &&
                                    sender.sin_addr.s_addr == address && (port == 0 || sender.sin_port == port);
            // Longer than the slot: one byte more than any chunk may have.
            const uint32_t length = !fromCamera                  ? 0
                                    : (header.msg_flags & MSG_TRUNC) ? image.packetSize + 1
                                                                     : allocation->messages[j].msg_len;
            heard |= fromCamera;
            landed |= assembly.land(allocation->batchSlots[j], length, rearm) == KethImageAssembly::LANDED;
        }
        if (landed)
            image.lastFinish = kuPerformanceCounter();
        if (heard) {
            // Any datagram from the camera ends a silence of the path.
            m_lastDatagram = now;
            m_silenceStart = 0;
            m_silentImages = 0;
            noteImageSign(now);
        }
        if (received < n) {
            image.drainedAt = now;
            return;
        }
    }
}

bool KethCameraImageIo::isDone(tTransfer& image, bool waitingForAll)
{
    // A stalled image gets nothing more; it ends once its caller has seen the stall (or gave the
    // image up), or for a caller that waits for every image.
    if (image.remoteStatus != 0)
        return image.stallRaised || image.ignored || waitingForAll;
    const KhwSingleTransferInfo& request = *image.requestTransfer.getInfo();
    if (!image.ignored && !request.finished)
        return answersNothing(image);
    // The pipe broke (no reply will come), or the image was given up or lost its buffer.
    if (request.finished && !request.success)
        return true;
    if (image.cancelled || !image.allocation)
        return true;
    if (image.allocation->assembly.allSlotsUsed() || image.allocation->assembly.getMissing() == 0)
        return true;
    // Missing datagrams may still come until the grace after the reply has passed, as seen by a
    // read of the socket that began after it.
    return image.deadline != 0 && image.drainedAt > image.deadline;
}

void KethCameraImageIo::setReplyGraceMs(double ms)
{
    m_replyGraceTicks.store(msToTicks(ms), std::memory_order_relaxed);
}

void KethCameraImageIo::complete(tImageList::iterator position)
{
    std::unique_ptr<tTransfer> image = std::move(*position);
    m_images.erase(position);
    if (!image->taken)
        --m_untakenSpares;
    const KhwSingleTransfer transfer(*image);
    KhwSingleTransferInfo& info = *transfer.getInfo();
    const KhwSingleTransferInfo& request = *image->requestTransfer.getInfo();

    CmdFrame reply;
    if (request.finished && request.success) {
        try {
            reply = KethControlPipe::waitReply(image->requestTransfer);
        } catch (const std::exception&) {
            reply = CmdFrame();
        }
    }
    const uint32_t payloadLength = reply.payload.getLength();
    // Only the image reply carries parameters and words; anything else accepted in its place
    // (a CMD_NOTIFY_ERROR) does not.
    const bool goodReply = reply.getCode() == CMD_REPLY_IMAGE && payloadLength >= CmdReplyImageParams::SIZE;
    uint32_t missing = image->count;
    if (tAllocation* allocation = image->allocation) {
        KethImageAssembly& assembly = allocation->assembly;
        const unsigned char* payload = reply.payload.getConstPtr();
        // Whole words only: a cut last word is left out.
        const uint32_t words = goodReply ? (payloadLength - CmdReplyImageParams::SIZE) / 4 : 0;
        assembly.finish(goodReply ? payload + CmdReplyImageParams::SIZE : nullptr, words);
        missing = assembly.getMissing();
        allocation->pending = nullptr;
        if (goodReply)
            info.userData = KuVariantNoOps(CmdReplyImageParams::decode(payload));
        // A spare image goes to the grabber's buffer of the read that took it.
        if (image->target && !image->cancelled)
            std::memcpy(image->target->memory, allocation->memory, image->byteCount);
    }
    if (image->target)
        image->target->pending = nullptr;
    info.finishTime = image->lastFinish ? image->lastFinish : kuPerformanceCounter();
    info.bytesTransferred = image->byteCount;
    if (image->remoteStatus != 0) {
        info.errorCode = stallErrorCode(image->remoteStatus);
    } else if (goodReply && request.success) {
        bool deadPath = false;
        // Packets of an image the caller gave up stopped being read: they are not lost.
        if (!image->cancelled) {
            m_expectedPackets.fetch_add(image->count, std::memory_order_relaxed);
            m_lostPackets.fetch_add(missing, std::memory_order_relaxed);
            deadPath = provesDeadPath(*image, missing);
        }
        if (deadPath) {
            // The image that proves it fails as a permanent stall, once; the images after it are
            // damaged as any other.
            info.errorCode = PERMANENT_STALL_ERROR;
        } else if (missing != 0) {
            info.errorCode = SHORT_TRANSFER_ERROR;
            if (!image->ignored)
                kuLogI.printf("KethCameraImageIo: lost %u of %u packets", missing, image->count);
        }
    } else if (image->unanswered) {
        // The camera answers nothing: a permanent stall, as a dead path.
        info.errorCode = PERMANENT_STALL_ERROR;
    } else if (!image->ignored && m_camera->getrControlPipe().isBroken()) {
        // The camera's server is gone (the pipe raised that once and said it in the log): no image
        // will come again. A permanent stall, so that a caller that goes on grabbing ends instead
        // of retrying without end.
        info.errorCode = PERMANENT_STALL_ERROR;
    } else {
        info.errorCode = ABORTED_ERROR;
    }
    if (info.errorCode != 0)
        info.success = 0;
    info.finished = 1;
    image.reset();
    info.notify();
}

int64_t KethCameraImageIo::deadPathSilence() const
{
    return std::max(msToTicks(DEAD_PATH_SILENCE_MS), int64_t(DEAD_PATH_PERIODS) * m_replyInterval);
}

void KethCameraImageIo::setWaitsForTriggers(bool waits)
{
    m_waitsForTriggers = waits;
    m_triggersOwed = 0;
    m_firstTriggerOwed = 0;
}

void KethCameraImageIo::noteTrigger()
{
    if (m_triggersOwed++ == 0)
        m_firstTriggerOwed = kuPerformanceCounter();
}

void KethCameraImageIo::noteAnswer(int64_t now)
{
    m_lastAnswer = now;
    noteImageSign(now);
    if (m_triggersOwed != 0 && --m_triggersOwed != 0)
        m_firstTriggerOwed = now;
}

int64_t KethCameraImageIo::lastSignOfLife() const
{
    return std::max({m_lastAnswer, m_lastDatagram, m_camera->getrControlPipe().getLastAnswerTime()});
}

int64_t KethCameraImageIo::answerOwedSince(const tTransfer& image) const
{
    if (m_waitsForTriggers && m_triggersOwed == 0)
        return 0;
    int64_t since = std::max(image.requestTime, lastSignOfLife());
    if (m_waitsForTriggers)
        since = std::max(since, m_firstTriggerOwed);
    return since;
}

int64_t KethCameraImageIo::answerDeadline(int64_t since, int64_t now) const
{
    const int64_t silence = since + deadPathSilence();
    // The camera's settings are asked only once the silence alone has passed: never per image.
    return now < silence ? silence : silence + msToTicks(m_camera->getImageTimeMs());
}

bool KethCameraImageIo::owesAnswer(const tTransfer& image)
{
    return image.taken && !image.replied && !image.cancelled && !image.ignored && image.remoteStatus == 0;
}

bool KethCameraImageIo::isOldestOwed(const tTransfer& image) const
{
    // The camera answers in request order.
    for (const auto& pending : m_images) {
        if (pending.get() == &image)
            return true;
        if (owesAnswer(*pending))
            return false;
    }
    return false;
}

void KethCameraImageIo::askQuestion(int64_t now)
{
    // A request every server answers at once, with nothing to change: its number of
    // configuration slots. The reply stays with this transfer (dispatch mode 1).
    m_question = m_camera->getrControlPipe().sendCmd(CMD_GET_MAX_CONFIGS, KuDataBuffer<unsigned char>(), 1);
    m_question.setErrorReported(true);
    KethControlPipe::setTransferTimeoutMs(m_question, float(QUESTION_TIMEOUT_MS));
    m_questionAsked = now;
}

bool KethCameraImageIo::answersNothing(tTransfer& image)
{
    if (!owesAnswer(image))
        return false;
    const int64_t now = kuPerformanceCounter();
    if (m_question.isEmpty()) {
        const int64_t since = answerOwedSince(image);
        if (since == 0 || now <= answerDeadline(since, now) || !isOldestOwed(image))
            return false;
        // The camera sent nothing for the image for longer than its pace explains. Whether it is
        // waiting or gone, only an answer tells: a question is asked, and the image goes on waiting.
        askQuestion(now);
        return false;
    }
    const KhwSingleTransferInfo& question = *m_question.getInfo();
    if (!question.finished)
        return false;
    // A frame under the question's tan, even an error in place of its reply, is an answer.
    const bool answered = question.success || question.errorCode != QUESTION_TIMED_OUT;
    const int64_t asked = m_questionAsked;
    m_question = KhwSingleTransfer();
    // A broken connection ends the images on its own (their requests fail).
    if (m_camera->getrControlPipe().isBroken())
        return false;
    if (answered) {
        // Images that came meanwhile ended the question's cause: no wait to say.
        if (m_lastImageSign <= asked)
            noteWaiting(image, now);
        return false;
    }
    // Anything from the camera since the question was asked (a datagram, any frame but a ping) is
    // a sign of life too: the silence starts again from it.
    if (lastSignOfLife() > asked || !isOldestOwed(image))
        return false;
    uint32_t waiting = 0;
    for (const auto& pending : m_images)
        waiting += pending->replied || pending->cancelled ? 0 : 1;
    const int64_t since = std::max(image.requestTime, lastSignOfLife());
    kuLogE.printf("KethCameraImageIo: no answer from the camera to %u image requests for %.1f s, nor to a question "
                  "for %.1f s: the image path is dead",
                  waiting, double(now - since) / double(kuPerformanceFrequency()),
                  double(now - asked) / double(kuPerformanceFrequency()));
    image.unanswered = true;
    // No answer is awaited any more; a silence starts again from here.
    image.requestTransfer.cancel();
    m_lastAnswer = now;
    m_provenSilentAt = now;
    m_triggersOwed = 0;
    m_firstTriggerOwed = 0;
    return true;
}

void KethCameraImageIo::noteWaiting(const tTransfer& image, int64_t now)
{
    if (m_waitingSince != 0)
        return;
    m_waitingSince = m_lastImageSign != 0 ? m_lastImageSign : image.requestTime;
    m_waitingNotice.store(m_waitingSince, std::memory_order_relaxed);
    kuLogW.printf("KethCameraImageIo: no image from the camera for %.1f s while it answers: it waits (for a "
                  "trigger, a long exposure or its pace); grabbing goes on",
                  double(now - m_waitingSince) / double(kuPerformanceFrequency()));
}

void KethCameraImageIo::noteImageSign(int64_t now)
{
    m_lastImageSign = now;
    if (m_waitingSince == 0)
        return;
    kuLogI.printf("KethCameraImageIo: images come again after %.1f s",
                  double(now - m_waitingSince) / double(kuPerformanceFrequency()));
    m_waitingSince = 0;
    m_waitingNotice.store(0, std::memory_order_relaxed);
}

bool KethCameraImageIo::isProvenSilent() const
{
    return m_provenSilentAt != 0 && lastSignOfLife() <= m_provenSilentAt;
}

double KethCameraImageIo::getWaitingSeconds() const
{
    const int64_t since = m_waitingNotice.load(std::memory_order_relaxed);
    return since == 0 ? 0.0 : std::max(0.0, double(kuPerformanceCounter() - since) / double(kuPerformanceFrequency()));
}

void KethCameraImageIo::noteRepeatedReply(uint32_t tan)
{
    m_repeatedReplies.fetch_add(1, std::memory_order_relaxed);
    if (m_repeatSaid)
        return;
    m_repeatSaid = true;
    kuLogW.printf("KethCameraImageIo: the camera sent the reply of image request tan 0x%x again; an image keeps its "
                  "first reply, copies are ignored",
                  tan);
}

bool KethCameraImageIo::provesDeadPath(const tTransfer& image, uint32_t missing)
{
    if (image.count == 0 || missing != image.count || image.replyTime == 0)
        return false;
    // No datagram was read since the silence began (any ends it): this image extends it, from its
    // own reply when it is the first, but never from before the last datagram read.
    if (m_silenceStart == 0)
        m_silenceStart = std::max(image.replyTime, m_lastDatagram);
    ++m_silentImages;
    const int64_t silence = image.replyTime - m_silenceStart;
    if (silence < deadPathSilence())
        return false;
    kuLogE.printf("KethCameraImageIo: no datagram from the camera for %.1f s while it answered %u images: the "
                  "image path is dead",
                  double(silence) / double(kuPerformanceFrequency()), m_silentImages);
    m_silenceStart = 0;
    m_silentImages = 0;
    return true;
}

KethCameraImageIo::tTransfer* KethCameraImageIo::findByRequestId(uint32_t transferId)
{
    if (transferId == 0)
        return nullptr;
    for (auto& image : m_images)
        if (image->requestTransfer.getTransferId() == transferId)
            return image.get();
    return nullptr;
}

int64_t KethCameraImageIo::collectImageWaits(std::vector<pollfd>& descriptors, std::vector<tTransfer*>* images) const
{
    // The pipe's reader is a transfer of the interface, which watches its socket; a frame the pipe
    // read and has not handled, or one it queued, is work now (the wake processes the pipe).
    const KethControlPipe& pipe = m_camera->getrControlPipe();
    KhwWaitSet deadlines;
    deadlines.until(pipe.getQueuedCount() != 0 ? kuPerformanceCounter() : pipe.getNextDeadline());
    // Only images that can still take a datagram: a whole image's socket, or one whose slots are
    // used, could keep a level-triggered wait awake, and a spare image no read took yet ends at no
    // deadline.
    bool owedSeen = false;
    for (const auto& image : m_images) {
        // The oldest image the camera owes an answer ends when it proves the camera answers nothing.
        // While a question is out, the pipe's deadline for its answer wakes the wait.
        if (!owedSeen && owesAnswer(*image)) {
            owedSeen = true;
            if (const int64_t since = m_question.isEmpty() ? answerOwedSince(*image) : 0)
                deadlines.until(answerDeadline(since, kuPerformanceCounter()) + 1);
        }
        if (!canLand(*image))
            continue;
        descriptors.push_back(pollfd{image->allocation->fd, POLLIN, 0});
        if (images)
            images->push_back(image.get());
        // Once replied, an image with datagrams missing ends at its grace (isDone).
        if (image->deadline != 0 && image->taken)
            deadlines.until(image->deadline + 1);
    }
    // The keep-alive timer runs on the interface's service, which the pipe's processing polls.
    deadlines.until(m_keepAliveDue);
    return deadlines.deadline;
}

bool KethCameraImageIo::waitForData()
{
    m_pollSet.clear();
    m_pollImages.clear();
    const int64_t deadline = collectImageWaits(m_pollSet, &m_pollImages);
    return m_camera->getrInterface().waitForEvents(m_pollSet.data(), m_pollSet.size(), deadline);
}

void KethCameraImageIo::collectWaitSet(KhwWaitSet& set)
{
    set.until(collectImageWaits(set.descriptors, nullptr));
    m_camera->getrInterface().collectWaitSet(set);
}

KhwSingleTransfer KethCameraImageIo::testIOSuccess(bool wait, const KhwSingleTransfer& which)
{
    raiseNextError();
    KethControlPipe& pipe = m_camera->getrControlPipe();
    // Also once the pipe is broken: its processing is what completes the image requests (failed),
    // and with them the images that can no longer get a reply.
    pipe.process();
    // A caller that waits for all images waits for its own.
    if (wait && which.isEmpty() && m_untakenSpares != 0)
        dropUntakenSpares();
    uint32_t pass = ++m_passCounter;
    sweep();
    keepRequestsFlowing();
    auto it = m_images.begin();
    while (it != m_images.end()) {
        tTransfer& image = **it;
        const bool isThis = !which.isEmpty() && which == image;
        const bool doWait = which.isEmpty() ? wait : (wait && isThis);
        if (image.remoteStatus != 0 && isThis && !image.stallRaised) {
            image.stallRaised = true;
            // Raised here, so not again when the image completes.
            image.getInfo()->errorReported = 1;
            const std::string text = std::string("KethCameraImageIo::testIOSuccess received ") + stallText(image.remoteStatus);
            // The server sends nothing more for the image: it ends now, failed with the stall's
            // code, so that its caller finds it finished and its buffer free for the next read.
            const KhwSingleTransfer stalled(image);
            complete(it);
            throw KxIoError(text, *stalled.getInfo());
        }
        // A spare image waits for the read that takes it; only spares come after it.
        if (!image.taken && !image.cancelled)
            break;
        if (!isDone(image, wait && which.isEmpty())) {
            if (doWait) {
                const bool pipeDue = waitForData();
                if (pipeDue)
                    pipe.process();
                if (m_passCounter != pass) {
                    pass = m_passCounter;
                    it = m_images.begin();
                    continue;
                }
                // Every image whose socket has data, so that no socket fills while another image
                // is waited for; this one in any case, so that its grace is judged by a read that
                // began after the wake.
                bool drainedThis = false;
                for (size_t i = 0; i < m_pollSet.size(); ++i) {
                    if (m_pollSet[i].revents != 0) {
                        drain(*m_pollImages[i]);
                        drainedThis |= m_pollImages[i] == &image;
                    }
                }
                if (!drainedThis)
                    drain(image);
                keepRequestsFlowing();
                continue;
            }
            if (!wait)
                break;
            ++it;
            continue;
        }
        const auto next = std::next(it);
        complete(it);
        if (m_passCounter != pass) {
            pass = m_passCounter;
            it = m_images.begin();
            continue;
        }
        if (isThis)
            break;
        it = next;
    }
    releaseIdleSpares();
    return m_images.empty() || !m_images.front()->taken ? KhwSingleTransfer() : KhwSingleTransfer(*m_images.front());
}

// ---- commands ----

KuEmpty KethCameraImageIo::onCallback(const KethControlPipeCmdReceivedCallback& record)
{
    const CmdFrame& frame = *record.frame;
    const uint32_t code = frame.getCode();
    if (code == CMD_REPLY_IMAGE) {
        notifyImageComplete(frame);
        *record.handled = true;
        return KuEmpty{};
    }
    if (code != CMD_NOTIFY_ERROR)
        return KuEmpty{};
    ErrorPayload error;
    const bool wellFormed = decodeErrorPayload(frame.payload.getConstPtr(), frame.payload.getLength(), error);
    const bool stall = wellFormed && isStall(error.code);
    if (tTransfer* image = findByRequestId(frame.transferId)) {
        // An error accepted as the image's reply: the image ends without parameters.
        if (stall) {
            image->remoteStatus = error.code;
        } else if (!wellFormed) {
            kuLogE.printf("KethCameraImageIo: image request answered by a malformed CMD_NOTIFY_ERROR of %u bytes",
                          frame.payload.getLength());
        } else if (error.code != 0) {
            const std::string text = KethCamera::sanitizeServerText(
                reinterpret_cast<const unsigned char*>(error.text.data()), error.text.size());
            kuLogE.printf("KethCameraImageIo: image request failed, received ERROR %u: %s", error.code, text.c_str());
        }
        noteReply(*image, NO_PORT);
        *record.handled = true;
        return KuEmpty{};
    }
    if (!stall)
        return KuEmpty{};
    noteAnswer(kuPerformanceCounter());
    for (auto& image : m_images) {
        if (image->remoteStatus == 0 && (error.tan == 0 || image->tan == error.tan)) {
            image->remoteStatus = error.code;
            break;
        }
    }
    *record.handled = true;
    return KuEmpty{};
}

void KethCameraImageIo::notifyImageComplete(const CmdFrame& frame)
{
    tTransfer* image = findByRequestId(frame.transferId);
    if (!image) {
        // Not matched as a reply: one the camera sent again, or one to a request given up.
        const uint32_t tan = frame.getTan();
        if (tan != 0 && std::find(std::begin(m_answeredTans), std::end(m_answeredTans), tan) != std::end(m_answeredTans))
            noteRepeatedReply(tan);
        return;
    }
    const uint32_t port = frame.payload.getLength() >= CmdReplyImageParams::SIZE
                              ? CmdReplyImageParams::decode(frame.payload.getConstPtr()).portIndex
                              : 0;
    noteReply(*image, port);
    m_camera->getrControlPipe().sendCmd(CMD_NOTIFY_IMAGE_COMPLETE, KuDataBuffer<unsigned char>(12, image->request), 0);
}

void KethCameraImageIo::noteReply(tTransfer& image, uint32_t port)
{
    image.replied = true;
    image.replyTime = kuPerformanceCounter();
    noteAnswer(image.replyTime);
    m_answeredTans[m_answeredNext] = image.tan;
    m_answeredNext = (m_answeredNext + 1) % ANSWERED_TANS;
    image.deadline = image.replyTime + m_replyGraceTicks.load(std::memory_order_relaxed);
    // The camera's pace: its slowest recent interval between two images of one sensor port, a
    // round of its ports (it forgets an eighth of a longer one with each reply), so that a camera
    // that sends seldom has a longer silence. The images of one round come close together: the
    // gap between two ports is no interval of the camera's.
    if (port == NO_PORT)
        return;
    int64_t& last = m_lastReplyOfPort[port % PACE_PORTS];
    if (last != 0) {
        const int64_t interval = image.replyTime - last;
        m_replyInterval = std::max(interval, m_replyInterval - m_replyInterval / 8);
    }
    last = image.replyTime;
}

// ---- cancellation ----

bool KethCameraImageIo::cancelPendingIO(const KhwSingleTransfer& transfer)
{
    transfer.setErrorReported(true);
    if (transfer.getFinishedFlag())
        return false;
    auto* image = dynamic_cast<tTransfer*>(getDescriptor(transfer));
    if (!image)
        return false;
    image->ignored = true;
    image->cancelled = true;
    image->requestTransfer.cancel();
    detachSpare(*image);
    freeIdleSpares();
    return true;
}

void KethCameraImageIo::cancelPendingIO()
{
    m_silenceStart = 0;
    m_silentImages = 0;
    for (auto& image : m_images) {
        image->getInfo()->errorReported = 1;
        image->ignored = true;
    }
    for (auto it = m_images.rbegin(); it != m_images.rend(); ++it)
        cancelPendingIO(KhwSingleTransfer(**it));
}
