#pragma once
// KgrbPipeline: one image data path of a camera (a USB bulk pipe, an Ethernet image stream) with its
// ring of I/O buffers. A buffer lives in exactly one of two lists: pending (reads in flight or idle
// buffers waiting for a read, oldest first) or locked (taken by the grabber; its image is queued or
// held by the caller). Buffers are allocated once and reused; the per-frame path allocates nothing.
//
// Fixed-size images read in whole blocks of the transfer granularity carry the first bytes of the
// next image at the end of a read (the overrun); the next buffer takes them as its head, and they
// are copied to the start of that buffer's data only when it is taken.

#include "foundation/transfers/khwtransfer.h"
#include "foundation/memory/kudatabuffer.h"
#include "foundation/properties/kupropertyprovider.h"
#include "image/kipimageformat.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class KgrbBase;
class KuRtProperty;
class KxIoError;

class KgrbPipeline : public KuPropertyProvider
{
public:
    struct IoBuffer
    {
        IoBuffer* next = nullptr;
        IoBuffer* prev = nullptr;
        // No read in flight for this buffer.
        bool idle = true;
        // The read of the main part of the image into data.
        KhwTransfer transfer;
        // One image plus extra bytes (and up to granularity - 1 bytes of head room).
        KuDataBuffer<unsigned char> data;
        // The read that delivered the head bytes; empty without head.
        KhwTransfer headTransfer;
        // The first bytes of this image inside another buffer's overrun area (a writing view);
        // none without head. Held in an optional so that dropping or replacing the view never
        // allocates (assigning to a writing view would copy bytes instead).
        std::optional<KuDataBuffer<unsigned char>> headData;
        // Consecutive failed reads since this buffer last delivered an image.
        uint32_t failureCount = 0;
    };

    KgrbPipeline(const std::string& name, KgrbBase* grabber, uint32_t pipelineIndex);
    ~KgrbPipeline() override;

    // Sets the granularity from the grab interface and the buffer size from the image and extra
    // sizes; in fixed-size mode a size that is not a multiple of the granularity gets granularity - 1
    // bytes more (room for a head followed by a read of whole blocks). A granularity of 0 counts as 1.
    void computeBufferSize();
    // Recycles, grows the ring to its target and submits reads into idle buffers.
    void update();
    // Never blocks: the oldest pending buffer has a finished read (and head).
    bool isImageReady();
    // Blocks until the oldest read finished, moves its buffer to the locked list and returns it;
    // byteCount: what the read delivered (variable length) or image + extra size (fixed size).
    IoBuffer* getNextImage(uint32_t& byteCount);
    // Locked buffers nobody references any more go back to the pending list, or are deleted when
    // the pipeline is stopped, their size no longer matches or the ring is above its target.
    void recycleLockedBuffers();
    // Cancels and settles every read; returns the highest failure count raised (0 when none failed).
    uint32_t abortPendingIo(int32_t reason);
    // A read in flight of this pipeline is the transfer the error names.
    bool ownsTransfer(const KxIoError& error) const;
    // Rebuilds the source-format enum values after the camera grabber replaced the source formats.
    void reexposeSourceFormats();
    // Adds the grabber's source-format property of this pipeline to this provider.
    void exposeSourceFormatProperty();
    // Deletes every pending buffer (the ring is rebuilt at the next update).
    void deletePendingBuffers();

    void onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result) override;

    // The target number of buffers: ring size x active ports / enabled ports of the grabber.
    uint32_t getTargetCount() const;

    uint32_t getPipelineIndex() const { return m_pipelineIndex; }
    uint32_t getPendingCount() const { return m_pendingCount; }
    uint32_t getLockedCount() const { return m_lockedCount; }
    uint32_t getBufferSize() const { return m_bufferSize; }
    uint32_t getTransferGranularity() const { return m_transferGranularity; }
    // The queue time of the image just taken from the ring, given its read's finish time. The
    // ring hands its images out in the order they were read; reads into different buffers can
    // finish out of that order (an Ethernet camera's datagrams reach each buffer's socket on their
    // own), so an image never gets an earlier queue time than the one taken before it from this
    // pipeline and the queue keeps their order. Counter ticks, compared as signed differences.
    uint64_t takeQueueTime(uint64_t finished)
    {
        if (m_lastQueueTime != 0 && int64_t(finished - m_lastQueueTime) < 0)
            finished = m_lastQueueTime;
        m_lastQueueTime = finished;
        return finished;
    }
    uint32_t getActiveSensorCount() const { return m_activeSensorCount; }
    void setActiveSensorCount(uint32_t count) { m_activeSensorCount = count; }
    void incrementActiveSensorCount() { ++m_activeSensorCount; }
    const std::set<int32_t>& getServedPorts() const { return m_servedPorts; }
    void addServedPort(int32_t sensorPortIndex) { m_servedPorts.insert(sensorPortIndex); }

    // Oldest first; for the camera grabbers and tests.
    IoBuffer* getFirstPending() const { return m_pendingHead; }
    IoBuffer* getFirstLocked() const { return m_lockedHead; }
    // The locked buffer whose data share the dataspace of the given buffer, or null.
    IoBuffer* findLocked(const KuBaseDataBuffer& data) const;
    // The pipeline's own views into the dataspace of the given buffer: the overrun waiting for the
    // next read and the heads of pending buffers. They are not references an image holder keeps.
    uint32_t countOwnViews(const KuBaseDataBuffer& data) const;
    // The overrun bytes waiting for the next buffer (0 when none).
    uint32_t getOverrunLength() const { return m_overrunData ? m_overrunData->getLength() : 0; }

    // Set by the camera grabber when it applies a format.
    uint32_t m_imageSize = 0;
    uint32_t m_lineSize = 0;
    uint32_t m_extraSize = 0;
    KipImageFormat m_currentFormat;
    std::vector<KipImageFormat> m_sourceFormats;
    // Per source format, the index of the entry it is a copy of for another window (the VGA and
    // "User ROI" copies), -1 for an entry of its own; set by the camera grabber with the source
    // formats (a list of another length counts as all -1).
    std::vector<int32_t> m_sourceFormatOrigins;
    // Sensor pixels per image pixel on each axis in the current format (1, 2 or 3).
    uint32_t m_binningFactor = 1;

private:
    struct tList
    {
        IoBuffer** head;
        IoBuffer** tail;
        uint32_t* count;
    };
    tList pending() { return {&m_pendingHead, &m_pendingTail, &m_pendingCount}; }
    tList locked() { return {&m_lockedHead, &m_lockedTail, &m_lockedCount}; }
    static void pushBack(tList list, IoBuffer* buffer);
    static void unlink(tList list, IoBuffer* buffer);
    void deleteList(tList list);
    // Empties the transfer without allocating (shares one empty list).
    void emptyTransfer(KhwTransfer& transfer) const { transfer = m_emptyTransfer; }
    // Copies a buffer's head bytes to the start of its data and drops the head.
    void settleHead(IoBuffer* buffer);
    void submit(IoBuffer* buffer);
    void deleteFormatValues();

    IoBuffer* m_pendingHead = nullptr;
    IoBuffer* m_pendingTail = nullptr;
    uint32_t m_pendingCount = 0;
    IoBuffer* m_lockedHead = nullptr;
    IoBuffer* m_lockedTail = nullptr;
    uint32_t m_lockedCount = 0;
    uint32_t m_bufferSize = 0;
    uint32_t m_transferGranularity = 1;
    std::optional<KuDataBuffer<unsigned char>> m_overrunData;
    KhwTransfer m_overrunTransfer;
    uint64_t m_lastQueueTime = 0;
    const uint32_t m_pipelineIndex;
    std::vector<std::unique_ptr<KuRtProperty>> m_formatValues;
    KgrbBase* const m_grabber;
    std::set<int32_t> m_servedPorts;
    uint32_t m_activeSensorCount = 0;
    const KhwTransfer m_emptyTransfer;
};
