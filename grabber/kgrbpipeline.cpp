/*
 * Reads images for one pipeline into a ring of I/O buffers kept in two doubly linked lists. The
 * pending list holds buffers that are idle or reading, and the locked list holds buffers handed
 * out to callers. update returns locked buffers whose data is no longer shared, fills pending up
 * to this pipeline's share of the ring, and submits idle buffers. submit rounds each read up to
 * the transfer granularity, and the surplus bytes, which begin the next image, become the next
 * buffer's head. getNextImage takes the oldest buffer once both its transfers finish, and
 * abortPendingIo cancels and resets the queue. The pipeline also publishes one enum value per
 * source format.
 */
#include "grabber/kgrbpipeline.h"

#include "foundation/log/kulogstream.h"
#include "foundation/properties/kurtproperty.h"
#include "grabber/kgrbbase.h"
#include "grabber/kxgrbbaseerror.h"

#include <algorithm>
#include <cstring>

KgrbPipeline::KgrbPipeline(const std::string& /*name*/, KgrbBase* grabber, uint32_t pipelineIndex)
    : m_pipelineIndex(pipelineIndex), m_grabber(grabber)
{
}

KgrbPipeline::~KgrbPipeline()
{
    // Buffers in both lists belong to the pipeline and are deleted here, together with the format
    // values.
    deleteList(pending());
    deleteList(locked());
    deleteFormatValues();
}

// A tList points at one list's head, tail and count, so the same code serves both the pending and
// the locked list.
void KgrbPipeline::pushBack(tList list, IoBuffer* buffer)
{
    buffer->next = nullptr;
    buffer->prev = *list.tail;
    if (*list.tail)
        (*list.tail)->next = buffer;
    else
        *list.head = buffer;
    *list.tail = buffer;
    ++*list.count;
}

// The buffer must be in the given list. Its links are cleared so it can be appended to the other
// list.
void KgrbPipeline::unlink(tList list, IoBuffer* buffer)
{
    if (buffer->prev)
        buffer->prev->next = buffer->next;
    else
        *list.head = buffer->next;
    if (buffer->next)
        buffer->next->prev = buffer->prev;
    else
        *list.tail = buffer->prev;
    buffer->next = buffer->prev = nullptr;
    --*list.count;
}

void KgrbPipeline::deleteList(tList list)
{
    while (IoBuffer* buffer = *list.head) {
        unlink(list, buffer);
        delete buffer;
    }
}

void KgrbPipeline::deletePendingBuffers()
{
    deleteList(pending());
}

void KgrbPipeline::computeBufferSize()
{
    // An Ethernet server's packet size is outside input: 0 would divide by zero below.
    m_transferGranularity = std::max<uint32_t>(1, m_grabber->getGrabInterface()->getMaxPacketSize(m_pipelineIndex));
    uint32_t size = m_imageSize + m_extraSize;
    // Adding g−1 leaves room for the read that submit rounds up to a multiple of g. For example,
    // 1000 bytes with g = 512 are read as 1024, which fits in 1511.
    if (!m_grabber->isVariableLengthImages() && size % m_transferGranularity != 0)
        size += m_transferGranularity - 1;
    m_bufferSize = size;
}

uint32_t KgrbPipeline::getTargetCount() const
{
    const uint32_t enabled = m_grabber->getEnabledSensorCount();
    if (enabled == 0)
        return 0;
    // The ring is shared out by active sensors: a ring of 8 with 3 of 4 enabled sensors active
    // gives 6 buffers.
    return uint32_t(uint64_t(m_grabber->getRingSize()) * m_activeSensorCount / enabled);
}

void KgrbPipeline::update()
{
    // Returned buffers are recycled first, so they count toward the target before anything new is
    // allocated.
    recycleLockedBuffers();
    if (m_activeSensorCount == 0)
        return;
    const uint32_t target = getTargetCount();
    while (m_pendingCount + m_lockedCount < target) {
        try {
            auto buffer = std::make_unique<IoBuffer>();
            buffer->data = KuDataBuffer<unsigned char>(m_bufferSize, m_grabber->getAllocator());
            emptyTransfer(buffer->transfer);
            emptyTransfer(buffer->headTransfer);
            pushBack(pending(), buffer.release());
        } catch (const std::exception& e) {
            const uint32_t count = m_pendingCount + m_lockedCount;
            kuLogE.printf("KgrbPipeline::update cannot increase queue size: %s, reducing to %d", e.what(), int(count));
            if (count == 0)
                throw KxGrbBaseError("KgrbPipeline::update cannot allocate any i/o buffers");
            // The ring is cut back to what exists, scaled back up. For example, 5 buffers with 4
            // enabled and 2 active sensors give a ring of 10; only having no buffers at all is
            // fatal.
            m_grabber->reduceRingSize(uint32_t(uint64_t(count) * m_grabber->getEnabledSensorCount() / m_activeSensorCount));
            break;
        }
    }
    // Idle buffers are submitted in list order, because each read may leave the overrun that the
    // next buffer starts with.
    for (IoBuffer* buffer = m_pendingHead; buffer; buffer = buffer->next)
        if (buffer->idle)
            submit(buffer);
}

// The bytes an earlier read overran into are copied to this buffer's start, and then the view and
// its transfer are dropped. The head transfer must be finished by then.
void KgrbPipeline::settleHead(IoBuffer* buffer)
{
    if (buffer->headData) {
        const uint32_t length = buffer->headData->getLength();
        if (length)
            std::memcpy(buffer->data.getPtr(), buffer->headData->getConstPtr(), length);
        buffer->headData.reset();
    }
    emptyTransfer(buffer->headTransfer);
}

void KgrbPipeline::submit(IoBuffer* buffer)
{
    KhwGrabInterface* grabInterface = m_grabber->getGrabInterface();
    const uint32_t full = m_imageSize + m_extraSize;

    if (m_overrunData && m_overrunData->getLength()) {
        if (m_overrunData->sharesDataspace(buffer->data)) {
            // The read into this buffer would overwrite the bytes still owed to an earlier one.
            const uint32_t length = m_overrunData->getLength();
            // The owed bytes are copied into memory of their own. Earlier buffers whose heads
            // still view this buffer are settled now, stopping at the first that does not.
            KuDataBuffer<unsigned char> own(length, m_overrunData->getConstPtr());
            m_overrunData.emplace(own);
            for (IoBuffer* earlier = m_pendingHead; earlier && earlier != buffer; earlier = earlier->next) {
                if (!earlier->headData || !earlier->headData->sharesDataspace(buffer->data))
                    break;
                settleHead(earlier);
            }
        }
    }

    buffer->idle = false;
    uint32_t headLength = 0;
    if (m_overrunData) {
        const uint32_t overrunLength = m_overrunData->getLength();
        // For example, with full = 1000 and 24 overrun bytes, the head takes 24 bytes and the
        // image waits on the head transfer too. If the overrun is larger than the image, the rest
        // stays for the next buffer.
        headLength = std::min(full, overrunLength);
        if (headLength) {
            buffer->headTransfer = m_overrunTransfer;
            buffer->headData.emplace(m_overrunData->getModifyingRange(0, headLength));
            if (headLength < overrunLength) {
                KuDataBuffer<unsigned char> rest = m_overrunData->getModifyingRange(headLength, overrunLength - headLength);
                m_overrunData.emplace(rest);
            } else {
                m_overrunData.reset();
                emptyTransfer(m_overrunTransfer);
            }
        }
    }

    const uint32_t remaining = full - headLength;
    // When the overrun covers the whole image, no read of its own is started.
    if (remaining == 0)
        return;
    uint32_t readLength = remaining;
    if (!m_grabber->isVariableLengthImages()) {
        const uint32_t g = m_transferGranularity;
        // For example, 976 remaining bytes with g = 512 give a read of 1024.
        readLength = (remaining + g - 1) / g * g;
    }
    if (readLength == buffer->data.getLength() && headLength == 0) {
        buffer->transfer = grabInterface->readImageData(m_pipelineIndex, buffer->data);
    } else {
        KuDataBuffer<unsigned char> part = buffer->data.getModifyingRange(headLength, readLength);
        buffer->transfer = grabInterface->readImageData(m_pipelineIndex, part);
    }
    if (readLength > remaining) {
        // The 48 bytes past the image (1024 − 976) start the next image. They are kept with this
        // read's transfer until a buffer takes them.
        m_overrunData.emplace(buffer->data.getModifyingRange(full, readLength - remaining));
        m_overrunTransfer = buffer->transfer;
    }
}

bool KgrbPipeline::isImageReady()
{
    if (m_activeSensorCount == 0)
        return false;
    if (!m_pendingHead) {
        // An empty pending list triggers a refill. An idle oldest buffer has no read yet, so no
        // image is ready.
        update();
        return false;
    }
    IoBuffer* oldest = m_pendingHead;
    if (oldest->idle)
        return false;
    return oldest->transfer.isFinished() && oldest->headTransfer.isFinished();
}

KgrbPipeline::IoBuffer* KgrbPipeline::getNextImage(uint32_t& byteCount)
{
    IoBuffer* oldest = m_pendingHead;
    if (!oldest || oldest->idle)
        throw KxGrbBaseError("KgrbPipeline::getNextImage no buffer available");
    // A failure of either transfer is raised here, before the buffer changes lists.
    oldest->headTransfer.checkPending();
    oldest->transfer.checkPending();
    // The oldest buffer and the following buffers whose head transfers are done are settled in
    // order. Those heads view data in the buffer about to be handed out.
    for (IoBuffer* buffer = oldest; buffer; buffer = buffer->next) {
        if (!buffer->headTransfer.isFinished())
            break;
        settleHead(buffer);
    }
    unlink(pending(), oldest);
    pushBack(locked(), oldest);
    oldest->idle = true;
    oldest->headData.reset();
    emptyTransfer(oldest->headTransfer);
    // For fixed-length images the overrun bytes past the image are not counted.
    byteCount = m_grabber->isVariableLengthImages() ? oldest->transfer.getBytesTransferred()
                                                    : m_imageSize + m_extraSize;
    return oldest;
}

void KgrbPipeline::recycleLockedBuffers()
{
    const uint32_t target = getTargetCount();
    IoBuffer* buffer = m_lockedHead;
    while (buffer) {
        IoBuffer* next = buffer->next;
        // Only a buffer whose data is referenced by nobody else is taken back.
        if (buffer->data.getDataspaceRefCount() == 1) {
            // A buffer is requeued only while the pipeline is active, its data is still full size,
            // and the count, including this buffer, stays within the target; otherwise it is
            // freed.
            const bool keep = m_activeSensorCount != 0 && buffer->data.getAvailableLength() == m_bufferSize &&
                              m_pendingCount + m_lockedCount <= target;
            unlink(locked(), buffer);
            if (keep) {
                emptyTransfer(buffer->transfer);
                buffer->failureCount = 0;
                buffer->data.setActualLength(m_bufferSize);
                pushBack(pending(), buffer);
            } else {
                delete buffer;
            }
        }
        buffer = next;
    }
}

uint32_t KgrbPipeline::abortPendingIo(int32_t reason)
{
    // Every transfer is cancelled before any is waited on.
    for (IoBuffer* buffer = m_pendingTail; buffer; buffer = buffer->prev) {
        buffer->transfer.cancel();
        buffer->headTransfer.cancel();
    }
    const bool resetAll = reason == 0;
    uint32_t result = 0;
    bool resetRest = false;
    for (IoBuffer* buffer = m_pendingHead; buffer; buffer = buffer->next) {
        if (!resetRest) {
            const bool wasIdle = buffer->idle;
            // Raises a failure not reported yet; the caller repeats the abort until none is left.
            buffer->headTransfer.checkPending();
            buffer->transfer.checkPending();
            // Reason 0 resets every buffer. Otherwise, finished buffers ahead of the first failure
            // or idle buffer stay as they are, so their images can still be delivered.
            const bool failed = resetAll || !buffer->headTransfer.wait() || !buffer->transfer.wait();
            if (!failed) {
                if (wasIdle)
                    resetRest = true;
                continue;
            }
            if (reason != 0) {
                // Reasons 6 and 7 only raise the failure count to at least 1, while any other
                // nonzero reason adds one. The returned value is the count of the buffer that
                // failed.
                if (reason == 6 || reason == 7)
                    buffer->failureCount = std::max<uint32_t>(buffer->failureCount, 1);
                else
                    ++buffer->failureCount;
                result = buffer->failureCount;
            }
            resetRest = true;
        }
        buffer->idle = true;
        emptyTransfer(buffer->transfer);
        emptyTransfer(buffer->headTransfer);
        buffer->headData.reset();
        if (reason == 0)
            buffer->failureCount = 0;
    }
    // The overrun is dropped because the transfer that would fill it was cancelled.
    emptyTransfer(m_overrunTransfer);
    m_overrunData.reset();
    return result;
}

bool KgrbPipeline::ownsTransfer(const KxIoError& error) const
{
    // Only buffers with a read under way can own a failed transfer.
    for (IoBuffer* buffer = m_pendingHead; buffer; buffer = buffer->next)
        if (!buffer->idle && (error.belongsTo(buffer->transfer) || error.belongsTo(buffer->headTransfer)))
            return true;
    return false;
}

uint32_t KgrbPipeline::countOwnViews(const KuBaseDataBuffer& data) const
{
    // Counts the pipeline's own views of that data: the overrun plus any pending heads.
    uint32_t count = m_overrunData && m_overrunData->sharesDataspace(data) ? 1 : 0;
    for (IoBuffer* buffer = m_pendingHead; buffer; buffer = buffer->next)
        if (buffer->headData && buffer->headData->sharesDataspace(data))
            ++count;
    return count;
}

KgrbPipeline::IoBuffer* KgrbPipeline::findLocked(const KuBaseDataBuffer& data) const
{
    for (IoBuffer* buffer = m_lockedHead; buffer; buffer = buffer->next)
        if (buffer->data.sharesDataspace(data))
            return buffer;
    return nullptr;
}

void KgrbPipeline::exposeSourceFormatProperty()
{
    addProperty(m_grabber->getBaseConfig(0).sourceFormats.at(m_pipelineIndex).get());
}

void KgrbPipeline::deleteFormatValues()
{
    for (auto& value : m_formatValues)
        if (value)
            removeProperty(value.get());
    m_formatValues.clear();
}

void KgrbPipeline::reexposeSourceFormats()
{
    using tFormat = KgrbConfigs::tSourceFormatProperty;
    tFormat& current = *m_grabber->getBaseConfig(0).sourceFormats.at(m_pipelineIndex);
    tFormat& defaults = *m_grabber->getBaseConfig(1).sourceFormats.at(m_pipelineIndex);
    tFormat& prototype = *m_grabber->getBaseConfig(2).sourceFormats.at(m_pipelineIndex);
    // The stored value and the current format are kept before the properties are rebuilt.
    const unsigned long rememberedValue = kgrbStoredValue<unsigned long>(current);
    const KipImageFormat rememberedFormat = m_currentFormat;

    deleteFormatValues();
    for (size_t i = 0; i < m_sourceFormats.size(); ++i) {
        const KipImageFormat& format = m_sourceFormats[i];
        auto value = std::make_unique<KuRtProperty>(
            uint32_t(0x30000000u + i), "GRAB_SOURCE_FORMAT_" + std::to_string(i), format.getDescription(),
            KuBaseProperty::PROPERTY_TYPE_INT, KuVariant(int(i)), false, KuVariant(), KuVariant(), KuVariant(),
            KuVariant(), KuBaseProperty::PROPERTY_TYPE_ACTION);
        // A format with zero size is not offered, but it is still kept, so value i stays at index
        // i.
        if (format.getSize().width() > 0 && format.getSize().height() > 0)
            addProperty(value.get());
        m_formatValues.push_back(std::move(value));
    }

    const unsigned long rememberedDefault = current.getDefault();
    const unsigned long minimum = 0x30000000ul;
    // For example, 3 formats give the range 0x30000000 to 0x30000002; with no formats, minimum and
    // maximum are equal.
    const unsigned long maximum = minimum + (m_sourceFormats.empty() ? 0 : m_sourceFormats.size() - 1);
    prototype.setDataWithDescription("Source (Raw) Format of the Device", 0ul, minimum, minimum, maximum, 1ul, true);
    defaults = prototype;
    current = defaults;
    // The old default is clamped into the new range for both the defaults and the current
    // property.
    const unsigned long clippedDefault = std::clamp(rememberedDefault, minimum, maximum);
    defaults.setDefault(clippedDefault);
    current.setDefault(clippedDefault);

    const bool inRange = rememberedValue >= minimum && rememberedValue <= maximum && !m_sourceFormats.empty();
    if (inRange) {
        // The low 16 bits index the format: 0x30000002 selects format 2. Which setter is used
        // depends on whether that format still equals the current one.
        const KipImageFormat& now = m_sourceFormats[rememberedValue & 0xFFFF];
        if (!(now != rememberedFormat))
            current.KuPropertyData<unsigned long>::setValue(rememberedValue);
        else
            current.tTypedPart::setValue(rememberedValue);
    } else {
        // A warning is logged only when a nonzero value is dropped for the default.
        if (rememberedValue != 0)
            kuLogW << "KgrbPipeline::reexposeSourceFormats resetting invalid source format to its default"
                   << KuLogStream::endLine;
        current.resetToDefault();
    }
}

void KgrbPipeline::onPropertySet(uint32_t id, const KuVariant& /*previous*/, bool /*changed*/, KuVariant* /*result*/)
{
    // Only a source-format change reaches the grabber, with the format index taken from the stored
    // value's low 16 bits.
    if (id != PROPID_GRAB_SOURCE_FORMAT_E)
        return;
    const unsigned long value = kgrbStoredValue<unsigned long>(*m_grabber->getBaseConfig(0).sourceFormats.at(m_pipelineIndex));
    m_grabber->setFormatIndex(uint32_t(value & 0xFFFF), int32_t(m_pipelineIndex));
}
