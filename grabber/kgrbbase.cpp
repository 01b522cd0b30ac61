/*
 * Runs a frame grabber on top of a grab interface: one pipeline per hardware pipeline and one
 * sensor-data record per sensor port, with their source formats, enables, grab mode and ring size
 * published as properties. Images taken from the pipelines' I/O buffers go into a doubly linked
 * queue ordered by queue time, and lockNextImage and unlockNextImage hand them to callers and give
 * their buffers back. I/O errors are routed through error(), which restarts acquisition with
 * stopInternal and startInternal and counts restarts that bring no image. m_running, m_stopping,
 * m_unlocking and m_busyCount are shared by these paths. exposeSensorProperties must run before
 * grabbing, start before any lock, and each locked image must be unlocked.
 */
#include "grabber/kgrbbase.h"

#include "foundation/memory/kudefaultallocator.h"
#include "foundation/log/kulogstream.h"
#include "foundation/properties/kurtproperty.h"
#include "foundation/records/kuserializer.h"
#include "foundation/core/kusystem.h"
#include "foundation/properties/kxpropertyerror.h"
#include "grabber/kgrbpluginbase.h"
#include "hardware/khwcamsensorinterface.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace {

// Grab mode values for which error() turns an otherwise recoverable stall into KxGrbTriggerStall
// instead of returning false to retry.
constexpr uint32_t kGrabModeSoft = 0x30800002u;
constexpr uint32_t kGrabModeSoftExt = 0x30800003u;


} // namespace

// ---------------------------------------------------------------------------------------------
// restart lock

KgrbRestartLockData::KgrbRestartLockData(KgrbBase* owner)
    : grabber(owner), wasGrabbing(owner->isGrabbing()), insideUnlock(owner->isUnlocking())
{
    // Inside unlockNextImage the lock neither stops nor later restarts the grabber; otherwise a
    // running grabber is stopped now and the flags recorded here tell the destructor to start it
    // again.
    if (!insideUnlock && wasGrabbing)
        grabber->stop();
}

// Restarts only what the constructor stopped, through the public start, so the START plugin hooks
// run again.
KgrbRestartLockData::~KgrbRestartLockData()
{
    if (insideUnlock || !wasGrabbing)
        return;
    // A destructor must not throw: a failing start is logged and dropped, and the grabber stays
    // stopped.
    try {
        grabber->start();
    } catch (const std::exception& e) {
        kuLogW << "KgrbRestartLockData::~KgrbRestartLockData " << grabber->keyText()
               << ", ignored exception: " << e.what() << KuLogStream::endLine;
    }
}

// ---------------------------------------------------------------------------------------------
// construction

KgrbBase::KgrbBase(const std::string& /*name*/, KhwGrabInterface* grabInterface)
    : m_grabInterface(grabInterface), m_imageAllocator(&kuGetDefaultAllocator()),
      m_lutAllocator(&kuGetDefaultAllocator()), m_baseConfigObject(this), m_roiConfigObject(this),
      m_ringSize(int(3 * grabInterface->getSensorCount()), int(3 * grabInterface->getSensorCount()),
                 int(grabInterface->getSensorCount()), 10000, int(grabInterface->getSensorCount()), true),
      m_imagesReady(0, 0, 0, int(3 * grabInterface->getSensorCount()), 1, false), m_frameRate(0.0f), m_dataRate(0)
{
    // The timer's start count and frequency turn queue timestamps into milliseconds in
    // lockNextImage and updateFrameCounter, and its elapsed time paces updateFrameRate.
    m_timer.start();
    // One action property per grab mode enum id, from PROPID_GRAB_MODE_FREERUNNING to six ids past
    // it, each carrying its index as value; m_grabModeValues owns them and the tree only holds
    // pointers.
    for (uint32_t i = 0; i < 7; ++i) {
        const KgrbPropCatalogue::tEnumval* mode = KgrbPropCatalogue::findEnumval(PROPID_GRAB_MODE_FREERUNNING + i);
        m_grabModeValues.push_back(std::make_unique<KuRtProperty>(
            mode->id, mode->name, mode->description, KuBaseProperty::PROPERTY_TYPE_INT,
            KuVariant(int(i)), false, KuVariant(), KuVariant(), KuVariant(), KuVariant(),
            KuBaseProperty::PROPERTY_TYPE_ACTION));
        addProperty(m_grabModeValues.back().get());
    }

    const uint32_t pipelines = getPipelineCount();
    const uint32_t ports = getSensorPortCount();
    // Record 2 is given one source format slot per pipeline and then copied into record 1 (the
    // defaults in setConfig) and record 0 (the current values), so all three have the same layout.
    getBaseConfig(2).resizeSourceFormats(pipelines);
    getBaseConfig(1) = getBaseConfig(2);
    getBaseConfig(0) = getBaseConfig(2);

    // Created in index order, so m_pipelines[i] has pipeline index i and the index returned by
    // getPipelineIndex can be used directly.
    for (uint32_t i = 0; i < pipelines; ++i)
        m_pipelines.push_back(std::make_shared<KgrbPipeline>("", this, i));
    // Each port gets sensor data, with the camera's sensor as child provider when there is one;
    // at() throws if the interface maps a port to a pipeline that was not created.
    for (uint32_t i = 0; i < ports; ++i) {
        auto data = std::make_shared<KgrbSensorData>("", this, i);
        if (const auto& sensor = m_grabInterface->getSensor(i))
            data->addChildProvider(sensor.get());
        m_sensorData.push_back(data);
        m_pipelines.at(m_grabInterface->getPipelineIndex(i))->addServedPort(int32_t(i));
    }
    addChildProvider(&m_pluginProperties);

    KgrbConfigs::BaseConfig& current = getBaseConfig(0);
    // With a single port the enables are read-only; setConfig skips enables that are not writable,
    // so a stored record cannot switch the only port off.
    if (ports == 1)
        for (KuPropertyData<bool>* enable : current.sensorEnables())
            enable->setWritable(false);
    addProperty(&current.grabMode);
    addProperty(&current.triggerTimeout);
    // A box per port the camera has: the enables of port ids it lacks stay out of the tree.
    for (const KhwGrabInterface::tSensorPort& port : m_grabInterface->getPorts())
        addProperty(current.getSensorEnable(port.portId));

    for (auto& pipeline : m_pipelines)
        pipeline->exposeSourceFormatProperty();
    // The default allocator from the initialiser list is replaced here by the interface's buffer
    // allocator for images.
    m_imageAllocator = m_grabInterface->getBufferAllocator();

    addProperty(&m_ringSize);
    addProperty(&m_imagesReady);
    addProperty(&m_frameRate);
    addProperty(&m_dataRate);

    // Restart and update-format requests arrive through the onCallback overloads; the destructor
    // unregisters both before members are torn down.
    m_grabInterface->KhwGrabInterface::tRestartSource::connect(this);
    m_grabInterface->KhwGrabInterface::tUpdateFormatSource::connect(this);
}

KgrbBase::~KgrbBase()
{
    // stopInternal(0) clears the queue and recycles locked buffers; an exception is logged because
    // it must not leave the destructor.
    try {
        if (m_running)
            kuLogI << "KgrbBase::~KgrbBase stop grabbing" << KuLogStream::endLine;
        stopInternal(0);
    } catch (const std::exception& e) {
        kuLogW << "KgrbBase::~KgrbBase " << keyText() << ", ignored exception: " << e.what() << KuLogStream::endLine;
    }
    uint32_t lockedBuffers = 0;
    for (auto& pipeline : m_pipelines)
        lockedBuffers += pipeline->getLockedCount();
    // Queued images are counted as locked by their pipelines but are held by no caller, so they
    // are subtracted; what remains are images handed out and never unlocked.
    const int32_t stillLocked = int32_t(lockedBuffers) - int32_t(m_queueCount);
    if (stillLocked != 0)
        kuLogW.printf("KgrbBase::~KgrbBase %d image(s) still locked!", int(stillLocked));
    clearImageQueue();
    // Entries are only deleted here: releaseEntry keeps them on the free list for reuse.
    while (ImageQueueEntry* entry = m_freeEntries) {
        m_freeEntries = entry->next;
        delete entry;
    }
    m_grabInterface->KhwGrabInterface::tRestartSource::unregisterSink(this);
    m_grabInterface->KhwGrabInterface::tUpdateFormatSource::unregisterSink(this);
    m_sensorData.clear();
    // Each pipeline drops the source format property of record 0 for its index before the
    // pipelines are destroyed.
    for (auto& pipeline : m_pipelines)
        pipeline->removeProperty(getBaseConfig(0).sourceFormats.at(pipeline->getPipelineIndex()).get());
    m_pipelines.clear();
}

std::string KgrbBase::keyText() const
{
    return m_grabInterface->getDeviceKey().toString();
}

// ---------------------------------------------------------------------------------------------
// queue

KgrbBase::ImageQueueEntry* KgrbBase::allocEntry()
{
    // Reuses the head of the free list when there is one, with its links cleared for insertEntry;
    // otherwise allocates a new entry.
    if (ImageQueueEntry* entry = m_freeEntries) {
        m_freeEntries = entry->next;
        entry->next = entry->prev = nullptr;
        return entry;
    }
    return new ImageQueueEntry;
}

// The caller must unlink a queued entry first; the entry becomes the new head of the free list,
// with prev cleared and next pointing to the old head.
void KgrbBase::releaseEntry(ImageQueueEntry* entry)
{
    entry->image = m_emptyImage; // drops the references to the I/O buffer
    entry->timestamp = 0;
    entry->prev = nullptr;
    entry->next = m_freeEntries;
    m_freeEntries = entry;
}

// Keeps the queue sorted by timestamp, compared as signed 64-bit values, and raises m_queueCount.
void KgrbBase::insertEntry(ImageQueueEntry* entry)
{
    // New images are almost always the newest: walk from the tail. Equal times go behind.
    ImageQueueEntry* after = m_queueTail;
    while (after && int64_t(after->timestamp) > int64_t(entry->timestamp))
        after = after->prev;
    // Example: queue times 10, 20, 30 and a new entry at 20: the walk passes 30, stops at the 20
    // already queued, and the new entry goes between 20 and 30; a new entry at 5 walks off the
    // head and becomes the new head.
    entry->prev = after;
    entry->next = after ? after->next : m_queueHead;
    if (entry->next)
        entry->next->prev = entry;
    else
        m_queueTail = entry;
    if (after)
        after->next = entry;
    else
        m_queueHead = entry;
    ++m_queueCount;
}

// The entry must be in the queue; head and tail follow when it is at an end, and the count drops
// by one.
void KgrbBase::unlinkEntry(ImageQueueEntry* entry)
{
    if (entry->prev)
        entry->prev->next = entry->next;
    else
        m_queueHead = entry->next;
    if (entry->next)
        entry->next->prev = entry->prev;
    else
        m_queueTail = entry->prev;
    entry->next = entry->prev = nullptr;
    --m_queueCount;
}

// Empties the queue from the head, putting every entry on the free list and dropping its image
// references.
void KgrbBase::clearImageQueue()
{
    while (ImageQueueEntry* entry = m_queueHead) {
        unlinkEntry(entry);
        releaseEntry(entry);
    }
}

// A negative index returns the oldest queued image of any port; otherwise the oldest one of that
// port, or null when the queue holds none for it.
KgrbBase::ImageQueueEntry* KgrbBase::findEntry(int32_t sensorPortIndex) const
{
    if (sensorPortIndex < 0)
        return m_queueHead;
    for (ImageQueueEntry* entry = m_queueHead; entry; entry = entry->next)
        if (entry->image.getImageInfo().sensorPortIndex == uint32_t(sensorPortIndex))
            return entry;
    return nullptr;
}

// Counts queued images of one port; the only caller passes an index of zero or more.
uint32_t KgrbBase::countEntries(int32_t sensorPortIndex) const
{
    uint32_t count = 0;
    for (ImageQueueEntry* entry = m_queueHead; entry; entry = entry->next)
        if (entry->image.getImageInfo().sensorPortIndex == uint32_t(sensorPortIndex))
            ++count;
    return count;
}

// One pass over the pipelines, taking at most one image from each. Pipelines without active
// sensors are skipped; the target pipeline is asked for its next image without a ready test, the
// others only when they report one ready. Returns true when an image of the wanted port (any port
// when negative) was queued, and sets tookAny when any image was.
bool KgrbBase::fillPass(int32_t targetPipeline, int32_t sensorPortIndex, bool& tookAny)
{
    bool result = false;
    for (uint32_t i = 0; i < m_pipelines.size(); ++i) {
        KgrbPipeline& pipeline = *m_pipelines[i];
        if (pipeline.getActiveSensorCount() == 0)
            continue;
        if (int32_t(i) != targetPipeline && !pipeline.isImageReady())
            continue;
        uint32_t byteCount = 0;
        KgrbPipeline::IoBuffer* buffer = pipeline.getNextImage(byteCount);
        ImageQueueEntry* entry = allocEntry();
        // If the image cannot be built, the entry goes back to the free list before the exception
        // leaves, so no entry is lost.
        try {
            createImageFromBuffer(entry->image, *buffer, byteCount, pipeline);
            entry->timestamp = pipeline.takeQueueTime(uint64_t(buffer->transfer.getFinishedTime()));
        } catch (...) {
            releaseEntry(entry);
            throw;
        }
        insertEntry(entry);
        if (sensorPortIndex < 0 || entry->image.getImageInfo().sensorPortIndex == uint32_t(sensorPortIndex))
            result = true;
        tookAny = true;
    }
    return result;
}

bool KgrbBase::fillImageQueue(bool wait, int32_t sensorPortIndex)
{
    // Only a waiting fill names a target pipeline: the pipeline serving the port, or pipeline 0
    // when there is just one; otherwise no pipeline is asked without a ready test.
    int32_t target = -1;
    if (wait && sensorPortIndex >= 0)
        target = getPipelineIndex(uint32_t(sensorPortIndex));
    else if (wait && getPipelineCount() == 1)
        target = 0;
    bool result = false;
    // Without wait, passes repeat until one takes nothing, draining every ready image. With wait,
    // the loop ends once a pass took an image and a matching image was seen in any pass; a pass
    // that took nothing sleeps 1 before the next.
    for (;;) {
        bool took = false;
        if (fillPass(target, sensorPortIndex, took))
            result = true;
        if (!wait) {
            if (!took)
                return result;
            continue;
        }
        if (took && result)
            return true;
        if (!took)
            kuSleep(1);
    }
}

// at() throws for a port index outside the camera's ports; port ids 1 to 4 map to enable slots 0
// to 3, and any other id counts as disabled.
bool KgrbBase::isPortEnabled(uint32_t sensorPortIndex)
{
    const uint32_t portId = m_grabInterface->getPorts().at(sensorPortIndex).portId;
    if (portId < 1 || portId > 4)
        return false;
    const KuPropertyData<bool>* enable = getBaseConfig(0).sensorEnables()[portId - 1];
    // An enable owned by this grabber gives its stored value; otherwise the enable property with
    // this port id is looked up through the property tree, and a missing one counts as disabled.
    if (enable->getParentProvider() == this)
        return kgrbStoredValue(*enable);
    // The camera's own enable (an Ethernet camera's server grabs only the ports it has enabled).
    const KuConstPropertyReference other = getConstPropertyReference(PROPID_GRAB_SENSOR_ENABLE_1_B + portId - 1);
    return other.isValid() && other.get<bool>();
}

KgrbImage KgrbBase::getNextImage(uint32_t sensorPortIndex, uint64_t* queueTimestamp)
{
    // A restart repeats the call in this loop (not by recursion): a camera that keeps failing ends
    // in KxGrbMaxStartCounterError through the restart count, never in a stack overflow.
    const int32_t port = sensorPortIndex == ANY_PORT ? -1 : int32_t(sensorPortIndex);
    // After a permanent start failure every call fails the same way until start or stop clears it.
    if (m_permanentFailure)
        std::rethrow_exception(m_permanentFailure);
    for (;;) {
        // m_busyCount is raised for each attempt and lowered on each exit from it, the retry
        // included.
        ++m_busyCount;
        try {
            if (!m_running)
                throw KxGrbBaseError("KgrbBase::getNextImage grabber not running");
            if (port != -1 && sensorPortIndex >= getSensorPortCount())
                throw KxGrbBaseError("KgrbBase::getNextImage invalid sensor index");
            if (port >= 0 && !isPortEnabled(sensorPortIndex))
                throw KxGrbBaseError("KgrbBase::getNextImage sensor is not enabled");
            // A deferred trigger timeout is raised and cleared only when no image of this port is
            // waiting, so queued images are delivered first.
            if (m_deferredTimeout && !findEntry(port))
                std::rethrow_exception(std::exchange(m_deferredTimeout, nullptr));
            // The non-waiting fill first drains every ready image into the queue, so the oldest
            // queued image is returned even when the wanted port's image is not the newest.
            fillImageQueue(false, port);
            ImageQueueEntry* entry;
            while (!(entry = findEntry(port)))
                fillImageQueue(true, port);
            if (queueTimestamp)
                *queueTimestamp = entry->timestamp;
            KgrbImage image(entry->image);
            unlinkEntry(entry);
            releaseEntry(entry);
            --m_busyCount;
            // An image delivered resets the count of restarts without an image that startInternal
            // compares with the restart limit.
            m_restartsWithoutImage = 0;
            return image;
        } catch (const KxIoError& e) {
            --m_busyCount;
            bool foreign = false;
            try {
                // error() returns false after a successful restart, and the loop tries again; true
                // means no pipeline owns the failed transfer, and the original error is raised to
                // the caller. Other exceptions from error() leave this handler directly.
                foreign = error(e);
            } catch (const KxGrbTriggerTimeout&) {
                // Acquisition restarted. An image queued before the timeout came in (one that a
                // ready test reported) still goes to the caller; the timeout, which ended another
                // image, is raised by the next call that would report no image.
                if (!findEntry(port))
                    throw;
                m_deferredTimeout = std::current_exception();
            }
            if (foreign)
                throw;
        } catch (...) {
            --m_busyCount;
            throw;
        }
    }
}

void KgrbBase::logDrop(const KgrbImageInfo& info)
{
    // With several ports the drop line also names the sensor port id and its pipeline.
    if (getSensorPortCount() > 1)
        kuLogI << keyText() << ", sensor " << info.sensorPortId << " on pipe " << getPipelineIndex(info.sensorPortIndex)
               << ", " << info.framesSkipped << " frame(s) dropped" << KuLogStream::endLine;
    else
        kuLogI << keyText() << ", " << info.framesSkipped << " frame(s) dropped" << KuLogStream::endLine;
}

// flag must be a single hook bit; each plugin of the port that asked for it gets the matching
// call, in the port's plugin order. image may be null for the hooks that do not use it.
void KgrbBase::callPluginHook(uint32_t sensorPortIndex, uint32_t flag, KgrbImage* image)
{
    for (KgrbPluginBase* plugin : m_sensorData.at(sensorPortIndex)->getPlugins()) {
        if (!(plugin->getHookFlags() & flag))
            continue;
        switch (flag) {
        case HOOK_PROCESS_IMAGE: plugin->processImage(*image); break;
        case HOOK_BEFORE_UNLOCK: plugin->beforeUnlock(*image); break;
        case HOOK_AFTER_UNLOCK: plugin->afterUnlock(); break;
        case HOOK_START: plugin->start(); break;
        case HOOK_STOP: plugin->stop(); break;
        default: break;
        }
    }
}

KgrbImage KgrbBase::lockNextImage(int32_t sensorPortIndex, bool suppressDropLog)
{
    // Pending commands are handled before an image is taken; -1 means any port.
    processCommands();
    ++m_busyCount;
    try {
        uint64_t timestamp = 0;
        KgrbImage image = getNextImage(sensorPortIndex == -1 ? ANY_PORT : uint32_t(sensorPortIndex), &timestamp);
        const KgrbImageInfo& info = image.getImageInfo();
        // at() throws for an image whose port index has no sensor data, before any statistic
        // changes.
        m_sensorData.at(info.sensorPortIndex);
        if (!suppressDropLog && info.framesSkipped)
            logDrop(info);
        // The frame rate spans the first to the last image of an interval; the data rate is every
        // byte locked in it over the interval's length (leaving the first image out would show 0 MB/s
        // for a camera that delivers one image a second).
        const double ms = double(int64_t(timestamp) - m_timer.getStartCount()) * 1000.0 / double(m_timer.getFrequency());
        if (m_framesSinceRateUpdate == 0)
            m_firstFrameTime = ms;
        else
            m_lastFrameTime = ms;
        // Footer bytes count as well as image data.
        m_bytesSinceRateUpdate += uint64_t(image.getDataBuffer().getLength()) + image.getFooterBuffer().getLength();
        ++m_framesSinceRateUpdate;
        // PROCESS_IMAGE plugins see the image before the caller does.
        callPluginHook(info.sensorPortIndex, HOOK_PROCESS_IMAGE, &image);
        --m_busyCount;
        return image;
    } catch (...) {
        --m_busyCount;
        throw;
    }
}

void KgrbBase::unlockNextImage(KgrbImage& image)
{
    // The image must belong to a valid port, a valid pipeline, and be among the buffers that
    // pipeline has locked; otherwise nothing is changed.
    const uint32_t port = image.getImageInfo().sensorPortIndex;
    if (port >= getSensorPortCount())
        throw KxGrbBaseError("KgrbBase::unlockNextImage invalid sensor index");
    const int32_t pipe = getPipelineIndex(port);
    if (pipe < 0 || uint32_t(pipe) >= getPipelineCount())
        throw KxGrbBaseError("KgrbBase::unlockNextImage invalid pipeline index");
    KgrbPipeline& pipeline = *m_pipelines[uint32_t(pipe)];
    if (!pipeline.findLocked(image.getDataBuffer()))
        throw KxGrbBaseError("KgrbBase::unlockNextImage not locked by this device");

    ++m_busyCount;
    // m_unlocking is set for the whole unlock and cleared on every exit; KgrbRestartLockData reads
    // it from the grabber so a restart request during an unlock neither stops nor restarts.
    m_unlocking = true;
    try {
        if (m_running)
            callPluginHook(port, HOOK_BEFORE_UNLOCK, &image);
        // The I/O buffer and the image hold one reference each, the footer view one more; the
        // pipeline's own views (overrun, heads) are no holder's.
        const uint32_t allowed = (image.getFooterBuffer().sharesDataspace(image.getDataBuffer()) ? 3 : 2) +
                                 pipeline.countOwnViews(image.getDataBuffer());
        // Example: a footer sharing the data space and one pipeline view give 3 + 1 = 4 allowed
        // references; a fifth, from a copy the caller kept, throws, and the image is left as it
        // was.
        if (image.getDataBuffer().getDataspaceRefCount() > allowed)
            throw KxGrbBaseError("KgrbBase::unlockNextImage still references to image buffer", 0, KhwSingleTransferInfo());
        image = m_emptyImage;
        // While running and not stopping, update() hands buffers to every pipeline again; during a
        // stop or when stopped, this pipeline's locked buffers are recycled instead.
        if (m_running && !m_stopping)
            update();
        else
            pipeline.recycleLockedBuffers();
        if (m_running)
            callPluginHook(port, HOOK_AFTER_UNLOCK, nullptr);
        --m_busyCount;
        m_unlocking = false;
    } catch (...) {
        --m_busyCount;
        m_unlocking = false;
        throw;
    }
}

bool KgrbBase::isNextImageReady(int32_t sensorPortIndex)
{
    // Accepts -1 for any port; a deferred trigger timeout is reported once, before a permanent
    // failure.
    processCommands();
    if (sensorPortIndex < -1 || (sensorPortIndex >= 0 && uint32_t(sensorPortIndex) >= getSensorPortCount()))
        throw KxGrbBaseError("KgrbBase::isNextImageReady invalid sensor index");
    if (m_deferredTimeout)
        std::rethrow_exception(std::exchange(m_deferredTimeout, nullptr));
    // Grabbing ended for good: no image will be ready, and the caller learns why, as a lock would.
    if (m_permanentFailure)
        std::rethrow_exception(m_permanentFailure);
    for (;;) {
        if (!m_running)
            return false;
        ++m_busyCount;
        try {
            // A queued image answers without touching the pipelines; otherwise one non-waiting
            // fill decides.
            const bool ready = findEntry(sensorPortIndex) != nullptr || fillImageQueue(false, sensorPortIndex);
            --m_busyCount;
            return ready;
        } catch (const KxIoError& e) {
            --m_busyCount;
            // After a successful restart the test is repeated; a failed transfer no pipeline owns
            // is raised.
            if (error(e))
                throw;
        } catch (...) {
            --m_busyCount;
            throw;
        }
    }
}

int32_t KgrbBase::getNumberOfReadyImages(int32_t sensorPortIndex)
{
    processCommands();
    if (sensorPortIndex < -1 || (sensorPortIndex >= 0 && uint32_t(sensorPortIndex) >= getSensorPortCount()))
        throw KxGrbBaseError("KgrbBase::getNumberOfReadyImages invalid sensor index");
    for (;;) {
        if (!m_running)
            return 0;
        ++m_busyCount;
        try {
            // Fills for all ports; with a single port, or for -1, the count is the whole queue.
            fillImageQueue(false, -1);
            const uint32_t count = sensorPortIndex >= 0 && getSensorPortCount() > 1 ? countEntries(sensorPortIndex)
                                                                                  : m_queueCount;
            --m_busyCount;
            return int32_t(count);
        } catch (const KxIoError& e) {
            --m_busyCount;
            if (error(e))
                throw;
        } catch (...) {
            --m_busyCount;
            throw;
        }
    }
}

void KgrbBase::update()
{
    // Hands buffers to every pipeline; startInternal calls it last, after marking the grabber
    // running.
    if (!m_running)
        throw KxGrbBaseError("KgrbBase::update grabber not started");
    for (auto& pipeline : m_pipelines)
        pipeline->update();
}

// ---------------------------------------------------------------------------------------------
// acquisition

void KgrbBase::start()
{
    // Every pipeline's current format must have a positive width and height before any START hook
    // runs.
    kuLogI << "KgrbBase::start grabbing" << KuLogStream::endLine;
    for (auto& pipeline : m_pipelines) {
        const KuSize<int> size = pipeline->m_currentFormat.getSize();
        if (size.width() <= 0 || size.height() <= 0)
            throw KxGrbBaseError("KgrbBase::start invalid source format image size");
    }
    for (uint32_t port = 0; port < m_sensorData.size(); ++port)
        callPluginHook(port, HOOK_START, nullptr);
    // Reason 0 marks a start by the user: it clears a permanent failure and resets the restart
    // count and rate interval.
    startInternal(0);
}

void KgrbBase::stop()
{
    kuLogI << "KgrbBase::stop grabbing" << KuLogStream::endLine;
    // Errors from the previous run are dropped, so they cannot surface after a later start.
    m_deferredTimeout = nullptr;
    m_permanentFailure = nullptr;
    stopInternal(0);
    for (uint32_t port = 0; port < m_sensorData.size(); ++port)
        callPluginHook(port, HOOK_STOP, nullptr);
}

// reason is 0 for a start by the user and the stall reason for a restart from error(). When the
// interface needs no stop for this reason, only the running flag and update() are done.
void KgrbBase::startInternal(int32_t reason)
{
    if (reason == 0)
        m_permanentFailure = nullptr;
    if (m_grabInterface->needsStopForRestart(uint32_t(reason))) {
        // stopInternal returns the highest count reported by the pipelines' aborts; restarts for
        // reasons 6 and 7 do not add to the restarts without an image.
        uint32_t count = stopInternal(reason);
        if (reason == 0)
            m_restartsWithoutImage = 0;
        else if (reason != 6 && reason != 7)
            count = std::max(count, ++m_restartsWithoutImage);
        // Example: limit 5, four restarts without an image and reason 1 give 5, which fails.
        // Reason 10 always fails. For a restart the failure is stored and the grabber stays marked
        // running; a user start only throws.
        if (count >= m_restartLimit || reason == 10) {
            m_running = reason != 0;
            const KxGrbMaxStartCounterError failed(
                "KgrbBase::startInternal failed permanently (this may be the result of a bad device configuration)",
                uint32_t(reason));
            if (reason != 0)
                m_permanentFailure = std::make_exception_ptr(failed);
            throw failed;
        }
        // Active sensors are recounted from the enables, so a change of enable takes effect at the
        // next start.
        m_enabledSensorCount = 0;
        for (auto& pipeline : m_pipelines)
            pipeline->setActiveSensorCount(0);
        for (uint32_t port = 0; port < getSensorPortCount(); ++port) {
            if (!isPortEnabled(port))
                continue;
            ++m_enabledSensorCount;
            m_pipelines.at(uint32_t(getPipelineIndex(port)))->incrementActiveSensorCount();
        }
        try {
            for (auto& pipeline : m_pipelines) {
                const uint32_t before = pipeline->getBufferSize();
                pipeline->computeBufferSize();
                // A pipeline whose buffer size changed drops its pending buffers, so none of the
                // old size remain.
                if (pipeline->getBufferSize() != before)
                    pipeline->deletePendingBuffers();
            }
            m_grabInterface->cameraPrepareRead(uint32_t(reason), m_grabFlags);
        } catch (const std::exception&) {
            // On failure no pipeline keeps active sensors, so fillPass skips them all.
            m_enabledSensorCount = 0;
            for (auto& pipeline : m_pipelines)
                pipeline->setActiveSensorCount(0);
            throw;
        }
    }
    // Only a user start resets the rate interval; restarts keep counting into the running one.
    if (reason == 0) {
        m_framesSinceRateUpdate = 0;
        m_bytesSinceRateUpdate = 0;
        m_lastRateUpdateTime = m_timer.getElapsedMs();
    }
    m_running = true;
    update();
}

uint32_t KgrbBase::stopInternal(int32_t reason)
{
    // m_stopping is true for the whole stop and cleared on every exit; unlockNextImage recycles
    // instead of requeueing while it is set.
    m_stopping = true;
    try {
        // Only a stop by the user clears the queue and recycles locked buffers; a restart keeps
        // queued images for later calls.
        if (reason == 0) {
            clearImageQueue();
            for (auto& pipeline : m_pipelines)
                pipeline->recycleLockedBuffers();
        }
        // Once initialised, a stopped grabber returns 0 without talking to the camera; before
        // exposeSensorProperties the terminate path runs even when not running.
        if (m_initialised && !m_running) {
            m_stopping = false;
            return 0;
        }
        KhwTransfer terminate;
        try {
            // A failing terminate is logged and leaves terminate empty; the pipelines are still
            // aborted.
            terminate = m_grabInterface->grabTerminate(uint32_t(reason));
        } catch (const KxBase& e) {
            kuLogW << "KgrbBase::stopInternal " << keyText() << ", grabTerminate failed by exception: " << e.what()
                   << KuLogStream::endLine;
        }
        m_enabledSensorCount = 0;
        uint32_t highest = 0;
        for (auto& pipeline : m_pipelines) {
            pipeline->setActiveSensorCount(0);
            // Each failure is raised once, so this ends.
            for (;;) {
                try {
                    highest = std::max(highest, pipeline->abortPendingIo(reason));
                    break;
                } catch (const KxIoError& e) {
                    kuLogW << "KgrbBase::stopInternal " << keyText() << ", ignored error: " << e.what()
                           << KuLogStream::endLine;
                }
            }
            // The terminate transfer is waited on after each pipeline's abort; a failing wait is
            // only logged.
            if (!terminate.wait())
                kuLogW << "KgrbBase::stopInternal " << keyText() << ", ignored failing grabTerminate transfer"
                       << KuLogStream::endLine;
        }
        m_stopping = false;
        m_running = false;
        return highest;
    } catch (...) {
        m_stopping = false;
        throw;
    }
}

// True when some pipeline owns the transfer that failed.
bool KgrbBase::ownsFailedTransfer(const KxIoError& e) const
{
    for (const auto& pipeline : m_pipelines)
        if (pipeline->ownsTransfer(e))
            return true;
    return false;
}

// Returns false after a successful restart so the caller retries, and true when no pipeline owns
// the failed transfer. Every other outcome throws.
bool KgrbBase::error(const KxIoError& e)
{
    // An invalid image restarts with reason 8 without asking the camera for a stall reason.
    if (typeid(e) == typeid(KxGrbInvalidImage)) {
        kuLogI << keyText() << ", pipe stall - invalid image" << KuLogStream::endLine;
        startInternal(8);
        return false;
    }
    if (!ownsFailedTransfer(e))
        return true;
    const KhwSingleTransferInfo& info = e.getTransferInfo();
    uint32_t reason = 1;
    bool generalError = false;
    try {
        reason = m_grabInterface->getStallReason(e);
    } catch (const KxBase& asked) {
        // A camera that cannot be asked why (one that is gone) failed for a general reason.
        kuLogW << keyText() << ", stall reason unknown: " << asked.what() << KuLogStream::endLine;
        generalError = true;
    }
    // A plain stall is refined by the transfer's error code: code 4 becomes reason 2, code 2 stays
    // reason 1, any other code is a general error.
    if (reason == 1) {
        if (info.errorCode == 4)
            reason = 2;
        else if (info.errorCode != 2)
            generalError = true;
    }
    const std::string key = keyText();
    if (generalError) {
        kuLogE << key << ", general i/o error (" << e.what() << ")" << KuLogStream::endLine;
    } else {
        switch (reason) {
        case 1: kuLogI << key << ", pipe stall" << KuLogStream::endLine; break;
        case 2:
            kuLogI << key << ", transfer sync lost (" << info.bytesTransferred << " bytes transfered)"
                   << KuLogStream::endLine;
            break;
        case 3: kuLogI << key << ", fifo overflow" << KuLogStream::endLine; break;
        case 4: kuLogI << key << ", vsync timeout" << KuLogStream::endLine; break;
        case 5: kuLogI << key << ", field sync lost" << KuLogStream::endLine; break;
        case 6: kuLogW << key << ", trigger timeout" << KuLogStream::endLine; break;
        case 8: kuLogI << key << ", invalid image" << KuLogStream::endLine; break;
        case 9: kuLogW << key << ", deserializer lock timeout" << KuLogStream::endLine; break;
        case 11: kuLogW << key << ", not ready" << KuLogStream::endLine; break;
        default: break;
        }
    }

    // A general error restarts and then always throws. A restart that fails permanently passes its
    // own error on; any other restart failure is logged, and the grabber is marked stopped with no
    // active sensors.
    if (generalError) {
        // The error is reported once: when the restart fails as well (the camera is gone), the
        // grabber stays stopped and later calls find it not running.
        try {
            startInternal(int32_t(reason));
        } catch (const KxGrbMaxStartCounterError&) {
            throw;
        } catch (const std::exception& restart) {
            kuLogE << key << ", restart failed: " << restart.what() << KuLogStream::endLine;
            m_running = false;
            m_enabledSensorCount = 0;
            for (auto& pipeline : m_pipelines)
                pipeline->setActiveSensorCount(0);
        }
        throw KxGrbBaseError(std::string("KgrbBase::error general i/o error: ") + e.what(), 1, info);
    }
    // Other reasons restart first, so the grabber runs again before the caller sees the outcome.
    startInternal(int32_t(reason));

    switch (reason) {
    case 1: case 2: case 3: case 4: case 5: case 8: case 9: case 11: {
        // In the two grab modes above a stall is raised as KxGrbTriggerStall instead of being
        // retried.
        const uint32_t mode = getGrabMode();
        if (mode == kGrabModeSoft || mode == kGrabModeSoftExt)
            throw KxGrbTriggerStall(std::string("KgrbBase::error unrecoverable error (due to soft-trigger): ") + e.what(),
                                    reason, info);
        return false;
    }
    // getNextImage may defer this timeout while an image of the wanted port is queued.
    case 6: throw KxGrbTriggerTimeout("KgrbBase::error trigger timeout", info);
    default: throw KxGrbBaseError("KgrbBase::error unknown stall reason", reason, info);
    }
}

void KgrbBase::softTrigger()
{
    // Soft triggering is not offered by this class; calls always throw.
    throw KxGrbBaseError("KgrbBase::softTrigger not supported");
}

KhwGrabInterface::tRestartLock KgrbBase::onGrabRestart()
{
    // The lock data stops a running grabber now and starts it again when the last holder releases
    // the lock.
    return KhwGrabInterface::tRestartLock(new KgrbRestartLockData(this), true);
}

KhwTransfer KgrbBase::onUpdateFormat()
{
    // Stops and starts through the public calls, so plugin hooks run, and rebuilds the format list
    // in between.
    const bool wasRunning = m_running;
    if (wasRunning)
        stop();
    buildFormatList();
    if (wasRunning)
        start();
    return KhwTransfer();
}

KhwGrabInterface::tRestartLock KgrbBase::onCallback(const KhwGrabRestartCallback&)
{
    return onGrabRestart();
}

KhwTransfer KgrbBase::onCallback(const KhwGrabUpdateFormatCallback&)
{
    return onUpdateFormat();
}

// ---------------------------------------------------------------------------------------------
// ports, formats, settings

int32_t KgrbBase::getPipelineIndex(uint32_t sensorPortIndex) const
{
    return int32_t(m_grabInterface->getPipelineIndex(sensorPortIndex));
}

int32_t KgrbBase::getSensorIndexOfPortId(uint32_t portId) const
{
    return m_grabInterface->getSensorIndexOfPortId(portId);
}

// Gives the port id of a port index; at() throws for an index outside the camera's ports.
const uint32_t& KgrbBase::getSensorPortInfo(uint32_t sensorPortIndex) const
{
    return m_grabInterface->getPorts().at(sensorPortIndex).portId;
}

const std::map<uint32_t, uint32_t>& KgrbBase::getSensorPortMap() const
{
    return m_grabInterface->getPortIndexMap();
}

void KgrbBase::addPlugin(int32_t sensorPortIndex, KgrbPluginBase* plugin)
{
    m_sensorData.at(size_t(sensorPortIndex))->addPlugin(plugin);
}

const std::vector<KipImageFormat>& KgrbBase::getcrFormatList(int32_t pipelineIndex) const
{
    // The same pipeline range check guards each format accessor.
    if (pipelineIndex < 0 || pipelineIndex >= int32_t(getPipelineCount()))
        throw KxGrbBaseError("KgrbBase::getcrFormatList f_pipeline_index out of range");
    return m_pipelines[size_t(pipelineIndex)]->m_sourceFormats;
}

std::vector<int32_t> KgrbBase::getFormatOrigins(int32_t pipelineIndex) const
{
    if (pipelineIndex < 0 || pipelineIndex >= int32_t(getPipelineCount()))
        throw KxGrbBaseError("KgrbBase::getFormatOrigins f_pipeline_index out of range");
    const KgrbPipeline& pipeline = *m_pipelines[size_t(pipelineIndex)];
    const size_t count = pipeline.m_sourceFormats.size();
    // Each format's origin is -1 unless the origin list matches the format list in length and
    // names another format in range. Example: 3 formats with origins {-1, 0, 2} give {-1, 0, -1},
    // since format 2 names itself.
    std::vector<int32_t> origins(count, -1);
    if (pipeline.m_sourceFormatOrigins.size() == count)
        for (size_t i = 0; i < count; ++i) {
            const int32_t origin = pipeline.m_sourceFormatOrigins[i];
            if (origin >= 0 && size_t(origin) < count && size_t(origin) != i)
                origins[i] = origin;
        }
    return origins;
}

int32_t KgrbBase::getFormatIndex(int32_t pipelineIndex) const
{
    if (pipelineIndex < 0 || pipelineIndex >= int32_t(getPipelineCount()))
        throw KxGrbBaseError("KgrbBase::getFormatIndex f_pipeline_index out of range");
    // The stored value holds the index in its low 16 bits: setFormatIndex stores 0x30000000 +
    // index, so index 5 is read back as 5.
    return int32_t(kgrbStoredValue<unsigned long>(*getBaseConfig(0).sourceFormats[size_t(pipelineIndex)]) & 0xFFFF);
}

const KipImageFormat& KgrbBase::getcrFormat(int32_t pipelineIndex) const
{
    if (pipelineIndex < 0 || pipelineIndex >= int32_t(getPipelineCount()))
        throw KxGrbBaseError("KgrbBase::getcrFormat f_pipeline_index out of range");
    return m_pipelines[size_t(pipelineIndex)]->m_currentFormat;
}

// The index must be within the pipeline's source format list.
void KgrbBase::setFormatIndex(uint32_t formatIndex, int32_t pipelineIndex)
{
    if (pipelineIndex < 0 || pipelineIndex >= int32_t(getPipelineCount()))
        throw KxGrbBaseError("KgrbBase::setFormatIndex f_pipeline_index out of range");
    KgrbPipeline& pipeline = *m_pipelines[size_t(pipelineIndex)];
    if (formatIndex >= pipeline.m_sourceFormats.size())
        throw KxGrbBaseError("KgrbBase::setFormatIndex invalid source format");
    KgrbConfigs::tSourceFormatProperty& property = *getBaseConfig(0).sourceFormats[size_t(pipelineIndex)];
    const KipImageFormat previous = pipeline.m_currentFormat;
    const unsigned long previousValue = kgrbStoredValue<unsigned long>(property);
    pipeline.m_currentFormat = pipeline.m_sourceFormats[formatIndex];
    // A change of format is logged; with several pipelines the line names the pipe.
    const bool differs = pipeline.m_currentFormat != previous;
    if (differs) {
        std::ostringstream text;
        text << "KgrbBase::setFormatIndex " << keyText();
        if (getPipelineCount() > 1)
            text << ", pipe " << pipelineIndex;
        text << ", index: " << formatIndex << " = " << pipeline.m_currentFormat;
        kuLogI << text.str() << KuLogStream::endLine;
    }
    const unsigned long value = 0x30000000ul + formatIndex;
    // The property is written even when the format did not change; the notifications below only
    // follow a change.
    property.KuPropertyData<unsigned long>::setValue(value);
    if (!differs)
        return;
    // When the format differs but the stored number is the same, as when the list changed under
    // the same index, the property is told explicitly that its value changed.
    if (previousValue == value)
        property.notifyAttribsChanged(kuPropertyAttrib::PROPERTY_ATTRIB_VALUE, 0);
    // publishFormatLists holds this callback with m_holdFormatChanged and sends it once the lists
    // are all rebuilt.
    if (!m_holdFormatChanged)
        KuCallbackSource<KgrbFormatChangedCallback>::call(KgrbCallbackValue{uint32_t(pipelineIndex)});
    // Every port served by this pipeline notifies its plugins that asked for format changes.
    for (uint32_t port = 0; port < getSensorPortCount(); ++port) {
        if (getPipelineIndex(port) != pipelineIndex)
            continue;
        for (KgrbPluginBase* plugin : m_sensorData[port]->getPlugins())
            if (plugin->getHookFlags() & HOOK_NOTIFY_FORMAT)
                plugin->notifyFormat(pipeline.m_currentFormat);
    }
}

void KgrbBase::exposeSensorProperties()
{
    // One readout-origin fix-up per port, only on cameras with several ports.
    if (getSensorPortCount() > 1) {
        // Record 2 is the prototype with one fix-up per port id; records 1 and 0 get their own
        // copies of each, so they never share properties.
        KgrbConfigs::UserRoiConfig& prototype = getUserRoiConfig(2);
        prototype.fixups.clear();
        for (uint32_t i = 0; i < getSensorPortCount(); ++i)
            prototype.fixups.push_back(KgrbConfigs::UserRoiConfig::makeFixup(getSensorPortInfo(i)));
        for (uint32_t which : {1u, 0u}) {
            KgrbConfigs::UserRoiConfig& record = getUserRoiConfig(which);
            record.fixups.clear();
            for (const auto& fixup : prototype.fixups)
                record.fixups.push_back(std::make_unique<KuRtProperty>(*fixup));
        }
    }
    buildFormatList();
    // From here on stopInternal skips the camera when the grabber is not running.
    m_initialised = true;
}

void KgrbBase::publishFormatLists()
{
    // The current formats are remembered so a change caused by rebuilding a list can be reported
    // afterwards.
    std::vector<KipImageFormat> remembered;
    for (auto& pipeline : m_pipelines)
        remembered.push_back(pipeline->m_currentFormat);
    std::vector<uint32_t> changed;
    // While held, setFormatIndex sends no format-changed callback; the hold is lifted on every
    // exit.
    m_holdFormatChanged = true;
    try {
        for (uint32_t i = 0; i < m_pipelines.size(); ++i) {
            m_pipelines[i]->reexposeSourceFormats();
            KuCallbackSource<KgrbFormatListChangedCallback>::call(KgrbCallbackValue{i});
            if (m_pipelines[i]->m_currentFormat != remembered[i])
                changed.push_back(i);
        }
    } catch (...) {
        m_holdFormatChanged = false;
        throw;
    }
    m_holdFormatChanged = false;
    // One format-changed callback per pipeline whose current format differs, each after all
    // list-changed callbacks.
    for (uint32_t index : changed)
        KuCallbackSource<KgrbFormatChangedCallback>::call(KgrbCallbackValue{index});
}

uint32_t KgrbBase::getRingSize() const
{
    // A negative stored size reads as 0.
    return uint32_t(std::max(0, kgrbStoredValue<int>(m_ringSize)));
}

uint32_t KgrbBase::getGrabMode() const
{
    return uint32_t(kgrbStoredValue<unsigned long>(getBaseConfig(0).grabMode));
}

void KgrbBase::reduceRingSize(uint32_t ringSize)
{
    m_ringSize.KuPropertyData<int>::setValue(int(ringSize));
    // The images-ready property keeps its value while its range follows the new ring size.
    m_imagesReady.setData(kgrbStoredValue<int>(m_imagesReady), 0, 0, int(ringSize), 1, false);
}

void KgrbBase::onPropertySet(uint32_t id, const KuVariant& /*previous*/, bool changed, KuVariant* /*result*/)
{
    // A ring size change while stopped drops locked and pending buffers of every pipeline; in all
    // cases the images-ready range follows the new size.
    if (id == PROPID_GRAB_HOST_RINGBUFFER_SIZE_I) {
        if (!m_running)
            for (auto& pipeline : m_pipelines) {
                pipeline->recycleLockedBuffers();
                pipeline->deletePendingBuffers();
            }
        m_imagesReady.setData(kgrbStoredValue<int>(m_imagesReady), 0, 0, int(getRingSize()), 1, false);
    } else if (id == PROPID_GRAB_USER_ROI_RECT_I && changed) {
        // A changed ROI rebuilds the format list, with a stop and a start around it when grabbing.
        const bool wasRunning = m_running;
        if (wasRunning)
            stop();
        buildFormatList();
        if (wasRunning)
            start();
    } else if (id >= PROPID_GRAB_SENSOR_ENABLE_1_B && id <= PROPID_GRAB_SENSOR_ENABLE_4_B && changed) {
        // A changed enable restarts a running grabber, so startInternal recounts the active ports.
        if (m_running) {
            stop();
            start();
        }
        onPropertyGet(PROPID_GRAB_FRAMERATE_ESTIMATED_F);
    }
}

void KgrbBase::onPropertyGet(uint32_t id)
{
    // Reading images-ready fills the queue from all pipelines, so a read can move images out of
    // them.
    if (id == PROPID_GRAB_HOST_RINGBUFFER_IMAGES_READY_I)
        m_imagesReady.KuPropertyData<int>::setValue(getNumberOfReadyImages(-1));
}

bool KgrbBase::takeTransferStatistics(uint64_t&, uint32_t&, uint32_t&)
{
    // This class has no transfer statistics: returns false and leaves the outputs untouched.
    return false;
}

KuRect<int> KgrbBase::mapRoiPropToSourceImage(uint32_t, uint32_t, const KuRect<int>& rect)
{
    // The ROI maps to the source image unchanged in this class, both ways.
    return rect;
}

KuRect<int> KgrbBase::mapRoiSourceImageToProp(uint32_t, uint32_t, const KuRect<int>& rect)
{
    return rect;
}

// ---------------------------------------------------------------------------------------------
// frame counters and rates

void KgrbBase::updateFrameCounter(uint32_t sensorPortIndex, uint64_t timestamp, uint32_t lostFlag)
{
    KgrbSensorData& data = *m_sensorData.at(sensorPortIndex);
    // The first frame after a reset only records its time. Without a loss the count grows by one;
    // with a loss the frames that passed are estimated from the estimated frame rate.
    if (data.m_lastFrameTimestamp == 0) {
        data.m_framesSkipped = 0;
    } else if (lostFlag == 0) {
        ++data.m_frameCount;
        data.m_framesSkipped = 0;
    } else {
        float estimatedRate = 0.0f;
        const KuConstPropertyReference rate = getConstPropertyReference(PROPID_GRAB_FRAMERATE_ESTIMATED_F);
        if (rate.isValid())
            estimatedRate = rate.get<float>();
        // The unsigned difference is read as signed, so a timestamp earlier than the last gives a
        // negative time, an estimate clamped to 0 and so n = 2.
        const double elapsedMs = double(int64_t(timestamp - data.m_lastFrameTimestamp)) * 1000.0 /
                                 double(m_timer.getFrequency());
        const double estimate = elapsedMs * double(estimatedRate) * 0.001;
        // Example: 30 fps and 100 ms give 3.0, so n = 3, jitter 0, count + 3, 2 skipped. 50 ms
        // give 1.5, so n = 2 and jitter 0.5 logs a warning. A loss counts at least two frames.
        const uint32_t n = std::max<uint32_t>(2, uint32_t(std::max(0.0, estimate + 0.5)));
        const double jitter = std::abs(estimate - double(n));
        if (jitter > 0.1)
            kuLogW << "KgrbBase::updateFrameCounter port #" << getSensorPortInfo(sensorPortIndex)
                   << " possible failure (jitter=" << jitter << ")" << KuLogStream::endLine;
        data.m_frameCount += n;
        data.m_framesSkipped = n - 1;
    }
    data.m_lastFrameTimestamp = timestamp;
}

void KgrbBase::resetFrameCounters()
{
    // The next updateFrameCounter call per port is then treated as the first frame.
    for (auto& data : m_sensorData) {
        data->m_frameCount = 0;
        data->m_lastFrameTimestamp = 0;
    }
}

bool KgrbBase::updateFrameRate()
{
    // Returns whether the rate properties were updated.
    const float oldRate = kgrbStoredValue<float>(m_frameRate);
    const int oldDataRate = kgrbStoredValue<int>(m_dataRate);
    // When stopped both rates read 0, and the result is true only if one of them was not already
    // 0.
    if (!m_running) {
        m_frameRate.KuPropertyData<float>::setValue(0.0f);
        m_dataRate.KuPropertyData<int>::setValue(0);
        return oldRate != 0.0f || oldDataRate != 0;
    }
    const double now = m_timer.getElapsedMs();
    const double dt = now - m_lastRateUpdateTime;
    // Rates are updated at most once a second.
    if (!(dt > 1000.0))
        return false;
    const double frames = double(m_framesSinceRateUpdate);
    double rate;
    const double span = m_lastFrameTime - m_firstFrameTime;
    // With one port and at least two images, the rate spans the first to the last image. Example:
    // 11 images at 0 and 1000 ms give 10 fps even when 1200 ms passed. Otherwise images divided by
    // the interval.
    if (m_framesSinceRateUpdate >= 2 && getSensorPortCount() == 1 && span != 0.0)
        rate = (frames - 1.0) / span * 1000.0;
    else
        rate = frames / dt * 1000.0;
    // Bytes per second over the interval, rounded and clamped to the largest int. Example: 3000000
    // bytes in 1500 ms give 2000000.
    const double dataRate = double(m_bytesSinceRateUpdate) / dt * 1000.0 + 0.5;
    m_frameRate.KuPropertyData<float>::setValue(float(rate));
    m_dataRate.KuPropertyData<int>::setValue(int(std::min(dataRate, 2147483647.0)));
    m_lastRateUpdateTime = now;
    m_framesSinceRateUpdate = 0;
    m_bytesSinceRateUpdate = 0;
    return true;
}

// ---------------------------------------------------------------------------------------------
// configuration records

KuVariant KgrbBase::BaseConfigObject::setValue(uint32_t which, const KgrbConfigs::BaseConfig& record)
{
    // Record writes from the configuration objects go to the grabber's setConfig overloads.
    return m_grabber->setConfig(which, record);
}

KuVariant KgrbBase::UserRoiConfigObject::setValue(uint32_t which, const KgrbConfigs::UserRoiConfig& record)
{
    return m_grabber->setConfig(which, record);
}

namespace {

// Writes the value through the property's rules when it accepts it; otherwise logs the W line
// and resets the property to its default. Returns the write's transfer (empty for ACTION ids).
template <class P, class T>
KhwTransfer applyOrReset(P& property, const T& value, const std::string& failure)
{
    // The check comes first, so a rejected value never reaches the property. Only properties whose
    // typed write returns a transfer yield one; others give an empty transfer.
    if (property.checkValue(value)) {
        if constexpr (std::is_same_v<typename P::tReturn, KhwTransfer>)
            return property.P::tTypedPart::setValue(value);
        property.P::tTypedPart::setValue(value);
        return KhwTransfer();
    }
    kuLogW << failure << KuLogStream::endLine;
    if constexpr (std::is_same_v<typename P::tReturn, KhwTransfer>)
        return property.resetToDefault();
    property.resetToDefault();
    return KhwTransfer();
}

// The default of the property becomes the value when the property's range holds it.
template <class P, class T>
void setDefaultChecked(P& property, const T& value)
{
    // A value outside the property's range leaves its default unchanged.
    if (property.checkValue(value))
        property.setDefault(value);
}

} // namespace

KuVariant KgrbBase::setConfig(uint32_t which, const KgrbConfigs::BaseConfig& record)
{
    KgrbConfigs::BaseConfig& current = getBaseConfig(0);
    // Only source format slots present in both records are handled.
    const size_t pipelines = std::min(current.sourceFormats.size(), record.sourceFormats.size());
    // which 1 makes the record's values the defaults of both the default and current records where
    // their ranges hold them; current values stay as they are.
    if (which == 1) {
        KgrbConfigs::BaseConfig& defaults = getBaseConfig(1);
        auto both = [&](auto member) {
            const auto& value = kgrbStoredValue(record.*member);
            setDefaultChecked(defaults.*member, value);
            setDefaultChecked(current.*member, value);
        };
        for (size_t i = 0; i < pipelines && i < defaults.sourceFormats.size(); ++i) {
            const unsigned long value = kgrbStoredValue<unsigned long>(*record.sourceFormats[i]);
            setDefaultChecked(*defaults.sourceFormats[i], value);
            setDefaultChecked(*current.sourceFormats[i], value);
        }
        both(&KgrbConfigs::BaseConfig::grabMode);
        both(&KgrbConfigs::BaseConfig::triggerTimeout);
        both(&KgrbConfigs::BaseConfig::sensorEnable1);
        both(&KgrbConfigs::BaseConfig::sensorEnable2);
        both(&KgrbConfigs::BaseConfig::sensorEnable3);
        both(&KgrbConfigs::BaseConfig::sensorEnable4);
        return KuVariant(KhwTransfer());
    }
    // Only records 0 and 1 are handled; any other which does nothing.
    if (which != 0)
        return KuVariant(KhwTransfer());

    const std::string prefix = "KgrbBase::setConfig(BaseConfig) " + keyText();
    KhwTransfer transfers;
    // Only the grab mode and enable writes add their transfers to the result.
    for (size_t i = 0; i < pipelines; ++i)
        applyOrReset(*current.sourceFormats[i], kgrbStoredValue<unsigned long>(*record.sourceFormats[i]),
                     prefix + ", invalid source format ignored");
    applyOrReset(current.triggerTimeout, kgrbStoredValue<float>(record.triggerTimeout),
                 prefix + ", invalid trigger timeout ignored");
    transfers += applyOrReset(current.grabMode, kgrbStoredValue<unsigned long>(record.grabMode),
                              prefix + ", invalid grabbing mode ignored");
    const auto ours = current.sensorEnables();
    const auto theirs = record.sensorEnables();
    // Slot i holds the enable of port id i + 1; read-only enables, as on single-port cameras, are
    // skipped.
    for (uint32_t i = 0; i < 4; ++i) {
        if (!ours[i]->isWritable())
            continue;
        transfers += current.getSensorEnable(i + 1)->setValue(kgrbStoredValue(*theirs[i]));
    }
    return KuVariant(transfers);
}

KuVariant KgrbBase::setConfig(uint32_t which, const KgrbConfigs::UserRoiConfig& record)
{
    KgrbConfigs::UserRoiConfig& current = getUserRoiConfig(0);
    // Fix-ups are matched by position, up to the shorter list.
    const size_t fixups = std::min(current.fixups.size(), record.fixups.size());
    if (which == 1) {
        KgrbConfigs::UserRoiConfig& defaults = getUserRoiConfig(1);
        const KuRect<int>& roi = kgrbStoredValue(record.roi);
        setDefaultChecked(defaults.roi, roi);
        setDefaultChecked(current.roi, roi);
        for (size_t i = 0; i < fixups; ++i) {
            const KuVariant point = record.fixups[i]->getValue();
            for (KgrbConfigs::UserRoiConfig* target : {&defaults, &current})
                if (i < target->fixups.size() && target->fixups[i]->checkValueImpl(point))
                    target->fixups[i]->setDefault(point);
        }
        return KuVariant();
    }
    if (which != 0)
        return KuVariant();

    const KuRect<int>& roi = kgrbStoredValue(record.roi);
    bool applied = false;
    // The ROI property throws KxPropertyError while it is read-only; such a ROI stays unapplied.
    if (current.roi.checkValue(roi)) {
        try {
            current.roi.tTypedPart::setValue(roi);
            applied = true;
        } catch (const KxPropertyError&) {
            // not writable: the ROI was not published yet
        }
    }
    // A ROI that was not applied but equals the current one is silent; any other unapplied ROI is
    // logged.
    if (!applied && !(roi == kgrbStoredValue(current.roi)))
        kuLogW << "KgrbBase::SetConfig(UserRoiConfig) " << keyText() << ", invalid ROI ignored" << KuLogStream::endLine;
    for (size_t i = 0; i < fixups; ++i) {
        const KuVariant point = record.fixups[i]->getValue();
        if (current.fixups[i]->checkValueImpl(point))
            current.fixups[i]->setValue(point.get<KuPoint<int>>());
        else
            kuLogW << "KgrbBase::SetConfig(UserRoiConfig) " << keyText() << ", invalid readout origin fixup ignored"
                   << KuLogStream::endLine;
    }
    return KuVariant();
}

// ---------------------------------------------------------------------------------------------
// correction LUTs

KipCorrectionLut& KgrbBase::getCorrectionLut(uint32_t sensorPortIndex)
{
    // The returned reference is to the port's current table, which recreateCorrectionLuts replaces
    // with a new object.
    if (sensorPortIndex >= m_sensorData.size())
        throw KxGrbBaseError("KgrbBase::getCorrectionLut invalid sensor index");
    return m_sensorData[sensorPortIndex]->getCorrectionLut();
}

std::string KgrbBase::lutPrefix(uint32_t sensorPortIndex) const
{
    // Example: port 1 of several gives "cam1"; a single port uses an empty prefix.
    return m_sensorData.size() > 1 ? "cam" + std::to_string(sensorPortIndex) : std::string();
}

namespace {

// Holds back the set-change notifications of a provider; one is sent at the end when any was held.
class SetChangesHeld
{
public:
    // Blocks the provider's set-change notifications for the holder's lifetime; the destructor
    // unblocks them and logs an unblock failure instead of throwing.
    explicit SetChangesHeld(KuPropertyInterface& provider) : m_source(provider) { m_source.block(); }
    ~SetChangesHeld()
    {
        try {
            m_source.unblock();
        } catch (const std::exception& e) {
            kuLogW << "KgrbBase: set change notification failed: " << e.what() << KuLogStream::endLine;
        }
    }
    SetChangesHeld(const SetChangesHeld&) = delete;
    SetChangesHeld& operator=(const SetChangesHeld&) = delete;

private:
    KuPropertyInterface::tSetChangedSource& m_source;
};

} // namespace

void KgrbBase::recreateCorrectionLuts()
{
    // Notifications are held, so the replacement of every port's table ends in one set-change
    // notice.
    const SetChangesHeld held(*this);
    KuSerializer* store = getConfigStore();
    for (uint32_t i = 0; i < m_sensorData.size(); ++i) {
        KgrbSensorData& data = *m_sensorData[i];
        // The old table leaves the provider tree and stops notifying before it dies.
        data.m_correctionLut->tRecreatedSource::unregisterSink(this);
        data.removeChildProvider(data.m_correctionLut.get());
        // Each new table uses the LUT allocator and is registered with the store under the port's
        // prefix for each record kind the port stores.
        data.m_correctionLut = std::make_unique<KipCorrectionLut>(true, m_lutAllocator);
        KipCorrectionLut& lut = *data.m_correctionLut;
        if (store) {
            if (data.m_storesLutRecord)
                store->addWithValue(static_cast<KipCorrectionLut::tLutObject*>(&lut), lutPrefix(i), 0);
            if (data.m_storesLut3Record)
                store->addWithValue(static_cast<KipCorrectionLut::tLut3Object*>(&lut), lutPrefix(i), 0);
        }
        // A table is connected and added to the tree only when the port stores at least one LUT
        // record.
        if (data.m_storesLutRecord || data.m_storesLut3Record) {
            lut.tRecreatedSource::connect(this);
            data.addChildProvider(&lut);
        }
    }
}

void KgrbBase::hearCorrectionLut(KipCorrectionLut& lut, bool hear)
{
    // Connects or disconnects this grabber to a table's recreation notices.
    if (hear)
        lut.tRecreatedSource::connect(this);
    else
        lut.tRecreatedSource::unregisterSink(this);
}

// Undoes the store registration, notice connection and tree link of each port's table; the tables
// themselves stay owned by the sensor data.
void KgrbBase::unregisterCorrectionLutConfigs()
{
    const SetChangesHeld held(*this);
    KuSerializer* store = getConfigStore();
    for (uint32_t i = 0; i < m_sensorData.size(); ++i) {
        KgrbSensorData& data = *m_sensorData[i];
        KipCorrectionLut& lut = *data.m_correctionLut;
        if (store) {
            if (data.m_storesLutRecord)
                store->remove(static_cast<KipCorrectionLut::tLutObject*>(&lut), lutPrefix(i));
            if (data.m_storesLut3Record)
                store->remove(static_cast<KipCorrectionLut::tLut3Object*>(&lut), lutPrefix(i));
        }
        lut.tRecreatedSource::unregisterSink(this);
        data.removeChildProvider(&lut);
    }
}

void KgrbBase::onLutRecreated(const KipCorrectionLut* lut)
{
    // The port whose current table is the sender is reported, found by a scan of all ports.
    uint32_t port = 0;
    for (uint32_t i = 0; i < m_sensorData.size(); ++i)
        if (m_sensorData[i]->m_correctionLut.get() == lut)
            port = i;
    KuCallbackSource<KgrbLutChangedCallback>::call(KgrbCallbackValue{port});
}

KuEmpty KgrbBase::onCallback(const KipLutRecreatedCallback& record)
{
    // Recreation notices from a table are passed on as a LUT-changed callback.
    onLutRecreated(record.sender);
    return KuEmpty();
}
