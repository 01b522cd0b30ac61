/*
 * Runs the reset-level search as a state machine driven by processImage. onPropertySet restarts
 * the search at START when the switch goes on. It marks a running search ABORTED when the switch
 * goes off. Each image first collects a finished counter read and starts the next one, then counts
 * down the images still to skip before it acts on the state. The level is read and written on the
 * port's sensor driver, or on the device when the port has none.
 */
#include "grabber/plugins/kgrbautoresetlevelplugin.h"

#include "foundation/log/kulogstream.h"
#include "foundation/properties/kupropids.h"
#include "foundation/core/kxbase.h"
#include "grabber/kgrbdevice.h"
#include "grabber/plugins/kgrbpluginsupport.h"
#include "hardware/sensors/khwhv71x1.h"

namespace {

constexpr uint32_t DEBUG_CHANNEL = 5424;
constexpr unsigned long START = PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_START;
constexpr unsigned long FIND_MIN = PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_FIND_MIN;
constexpr unsigned long FIND_MAX = PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_FIND_MAX;
constexpr unsigned long FINISHED = PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_FINISHED;
constexpr unsigned long ABORTED = PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_ABORTED;

} // namespace

KgrbAutoResetLevelPlugin::KgrbAutoResetLevelPlugin(const std::string& name, KgrbDevice* device,
                                                   uint32_t sensorPortIndex)
    : KgrbPluginBase(name, device, sensorPortIndex, PROPID_PLUGIN_AUTO_RESET_LEVEL_B, HOOK_PROCESS_IMAGE),
      m_enable(false, false, false, true, true, true), m_state(START, START, START, ABORTED, 1ul, false),
      m_counters(4, static_cast<unsigned char>(0))
{
    // Without a writable reset-level setting on the device the constructor returns before adding
    // any property, so nothing is published.
    if (!kgrbplugin::hasWritable(device, PROPID_CAM_RESET_LEVEL_ADJ_I))
        return;
    addProperty(&m_enable);
    addProperty(&m_state);
    addProperty(&m_stateStart);
    addProperty(&m_stateFindMin);
    addProperty(&m_stateFindMax);
    addProperty(&m_stateFinished);
    addProperty(&m_stateAborted);
}

KgrbAutoResetLevelPlugin::~KgrbAutoResetLevelPlugin()
{
    // A failed cancel or wait is only logged, because an exception must not leave a destructor.
    try {
        if (!m_pendingRead.isFinished()) {
            m_pendingRead.cancel();
            m_pendingRead.wait();
        }
    } catch (const std::exception& e) {
        kuLogW << "KgrbAutoResetLevelPlugin: counter read ended with " << e.what() << KuLogStream::endLine;
    }
}

void KgrbAutoResetLevelPlugin::onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result)
{
    // Only a real change of the switch is handled here, and it is not passed on to the base class.
    if (id != PROPID_PLUGIN_AUTO_RESET_LEVEL_B || !changed) {
        KgrbPluginBase::onPropertySet(id, previous, changed, result);
        return;
    }
    // Turning on restarts the search: state START, no images to skip, and the pending read
    // replaced by an empty transfer. Turning off during FIND_MIN or FIND_MAX marks ABORTED, while
    // START, FINISHED and ABORTED are kept.
    if (kgrbStoredValue<bool>(m_enable)) {
        setState(START);
        m_countdown = 0;
        m_pendingRead = KhwTransfer();
    } else if (getState() == FIND_MIN || getState() == FIND_MAX) {
        setState(ABORTED);
    }
}

void KgrbAutoResetLevelPlugin::processImage(KgrbImage& image)
{
    if (!kgrbStoredValue<bool>(m_enable))
        return;
    uint32_t low = 0, high = 0;
    bool counted = false;
    const uint32_t port = image.getImageInfo().sensorPortIndex;
    KhwCamSensorInterface* driver = kgrbplugin::portSensor(getDevice(), port);
    // Counters are taken only from a read that has finished, and the next read is started at once,
    // but only when the port's driver is a KhwHV71x1.
    if (m_pendingRead.isFinished()) {
        const KhwTransfer finished = m_pendingRead;
        m_pendingRead = KhwTransfer();
        finished.checkPending();
        // Two big-endian 16-bit counters.
        low = uint32_t(m_counters[0]) << 8 | m_counters[1];
        high = uint32_t(m_counters[2]) << 8 | m_counters[3];
        counted = true;
        if (auto* sensor = dynamic_cast<KhwHV71x1*>(driver))
            m_pendingRead = sensor->startLevelRead(m_counters);
    }
    // m_countdown = 6 skips six images and acts on the seventh (6 to 0 all return, -1 goes on); 3
    // skips three, and 0 acts on the very next image.
    if (--m_countdown >= 0)
        return;
    // The search decides on the counters: while their read is still under way they are unknown,
    // not zero, so the step waits for the next image that brings them.
    if (!counted && (getState() == FIND_MIN || getState() == FIND_MAX)) {
        m_countdown = 0;
        return;
    }

    KuPropertyInterface* owner = driver ? static_cast<KuPropertyInterface*>(driver) : getDevice();
    const KuPropertyReference level = owner->getPropertyReference(uint32_t(PROPID_CAM_RESET_LEVEL_ADJ_I));
    const int current = level.get<int>();
    kuLogD.channel(DEBUG_CHANNEL) << "state: " << KuConstPropertyReference(&m_state).printValue()
                                  << " reset_level: " << current << " low: " << low << " high: " << high
                                  << KuLogStream::endLine;
    int next = 0;
    switch (getState()) {
    case START:
        m_countdown = 6;
        setState(FIND_MIN);
        next = 0;
        break;
    case FIND_MIN:
        if (low != 0) {
            m_countdown = 3;
            next = current + 1;
            // Stepping past 63 aborts, and the level stays at 63 without a further write.
            if (next == 64) {
                kuLogW << "KgrbAutoResetLevelPlugin ABORTED in FIND_MIN" << KuLogStream::endLine;
                setState(ABORTED);
                return;
            }
        } else {
            m_countdown = 6;
            // The first level at which the low counter reads 0 becomes the lower bound, and the
            // level jumps to 63 for the downward search.
            m_lowerBound = current;
            setState(FIND_MAX);
            next = 63;
        }
        break;
    case FIND_MAX:
        if (high != 0) {
            m_countdown = 3;
            next = current - 1;
            if (next == -1) {
                kuLogW << "KgrbAutoResetLevelPlugin ABORTED in FIND_MAX" << KuLogStream::endLine;
                setState(ABORTED);
                return;
            }
        } else {
            m_countdown = 6;
            m_upperBound = current;
            // One eighth of the span above the lower bound, rounded down: lower 10 and upper 50
            // give 10 + 40/8 = 15, and any span under 8 gives the lower bound itself.
            next = m_lowerBound + (m_upperBound - m_lowerBound) / 8;
            kuLogI << "KgrbAutoResetLevelPlugin min: " << m_lowerBound << " , max: " << m_upperBound
                   << " , opt: " << next << KuLogStream::endLine;
            setState(FINISHED);
        }
        break;
    default:
        // FINISHED and ABORTED turn the switch off and leave the level untouched.
        kgrbplugin::writeThrough(m_enable, false);
        return;
    }
    (void)level.set(next);
}
