/*
 * Drives the balance from processImage. The constructor publishes a switch for each mode the port
 * can serve, plus the region. onPropertySet makes the two switches exclusive and picks the three
 * setting ids. notifyFormat recentres the region on a size change and locks the switches for grey
 * or run-length-encoded formats. Each measurement then moves the chosen settings through adjust.
 */
#include "grabber/plugins/kgrbautowhitebalanceplugin.h"

#include "foundation/log/kulogstream.h"
#include "foundation/properties/kupropids.h"
#include "grabber/kgrbdevice.h"
#include "grabber/plugins/kgrbpluginsupport.h"
#include "image/kipimagestatistics.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

constexpr const char* ROI_DESCRIPTION = "ROI for Auto White Balance Algorithm";
constexpr kgrbplugin::tMiddleThirdRule ROI_RULE{2, true, "KgrbAutoWhiteBalancePlugin::start image width to small",
                                                "KgrbAutoWhiteBalancePlugin::start image height to small"};
// Index 0, 1 and 2 are red, green and blue, the same order as the means measured in processImage.
constexpr std::array<uint32_t, 3> FILTER_CHANNELS{PROPID_FILTER_RED_CONTRAST_F, PROPID_FILTER_GREEN_CONTRAST_F,
                                                  PROPID_FILTER_BLUE_CONTRAST_F};
constexpr std::array<uint32_t, 3> GAIN_CHANNELS{PROPID_CAM_GAIN_RED_I, PROPID_CAM_GAIN_GREEN_I,
                                                PROPID_CAM_GAIN_BLUE_I};
constexpr uint32_t DEBUG_CHANNEL = 5425;
// Channel means this close to green count as balanced (the band in which a filter step is below 1).
constexpr int BALANCED_BAND = 3;

bool allWritable(KuPropertyInterface* owner, const std::array<uint32_t, 3>& ids)
{
    return std::all_of(ids.begin(), ids.end(), [owner](uint32_t id) { return kgrbplugin::hasWritable(owner, id); });
}

} // namespace

KgrbAutoWhiteBalancePlugin::KgrbAutoWhiteBalancePlugin(const std::string& name, KgrbDevice* device,
                                                       uint32_t sensorPortIndex)
    : KgrbPluginBase(name, device, sensorPortIndex, PROPID_PLUGIN_AUTO_WHITE_BALANCE_GAINS_B,
                     HOOK_PROCESS_IMAGE | HOOK_NOTIFY_FORMAT),
      m_filter(false, false, false, true, true, true), m_gains(false, false, false, true, true, true),
      m_roi(KuRect<int>(), KuRect<int>(), KuRect<int>(), KuRect<int>(), KuRect<int>(), false)
{
    // A missing device or grabber, a port out of range, a sensor without a monochrome-mode
    // setting, or one in monochrome mode leaves the plug-in with nothing published.
    if (!device || !device->getGrabber() || sensorPortIndex >= uint32_t(device->getSensorPortCount()))
        return;
    KuPropertyInterface* sensor = device->getSensorPropertyInterface(sensorPortIndex);
    const KuPropertyReference mono =
        sensor ? sensor->getPropertyReference(uint32_t(PROPID_CAM_MONOCHROME_MODE_B)) : KuPropertyReference();
    if (!mono.isValid() || mono.get<bool>())
        return;
    if (allWritable(&device->getGrabber()->getCorrectionLut(sensorPortIndex), FILTER_CHANNELS)) {
        addProperty(&m_filter);
        m_roiPublished = true;
    }
    if (allWritable(sensor, GAIN_CHANNELS)) {
        addProperty(&m_gains);
        m_roiPublished = true;
    }
    // The region is published only when at least one mode is.
    if (m_roiPublished)
        addProperty(&m_roi);
}

KgrbAutoWhiteBalancePlugin::~KgrbAutoWhiteBalancePlugin() = default;

void KgrbAutoWhiteBalancePlugin::setRandomGenerator(tRandom random)
{
    m_random = std::move(random);
}

uint32_t KgrbAutoWhiteBalancePlugin::draw()
{
    if (m_random)
        return m_random();
    // Keeping the top 15 of the generator's 32 bits gives the same range as an injected generator.
    return uint32_t(m_generator() >> 17);
}

void KgrbAutoWhiteBalancePlugin::onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result)
{
    if (!changed || (id != PROPID_PLUGIN_AUTO_WHITE_BALANCE_FILTER_B && id != PROPID_PLUGIN_AUTO_WHITE_BALANCE_GAINS_B &&
                     id != PROPID_PLUGIN_AUTO_WHITE_BALANCE_ROI_RECT_I)) {
        KgrbPluginBase::onPropertySet(id, previous, changed, result);
        return;
    }
    // Switching a mode on turns the other off and points m_channels at its settings; switching off
    // leaves m_channels as it was.
    if (id == PROPID_PLUGIN_AUTO_WHITE_BALANCE_FILTER_B && kgrbStoredValue<bool>(m_filter)) {
        kgrbplugin::writeThrough(m_gains, false);
        m_channels = FILTER_CHANNELS;
    } else if (id == PROPID_PLUGIN_AUTO_WHITE_BALANCE_GAINS_B && kgrbStoredValue<bool>(m_gains)) {
        kgrbplugin::writeThrough(m_filter, false);
        m_channels = GAIN_CHANNELS;
    }
}

void KgrbAutoWhiteBalancePlugin::notifyFormat(const KipImageFormat& format)
{
    const int width = format.getSize().width();
    const int height = format.getSize().height();
    // The region is reset to the middle third only on a real size change, so a region set by hand
    // survives notices of the same size.
    if (m_roiPublished && (width != m_lastWidth || height != m_lastHeight)) {
        m_lastWidth = width;
        m_lastHeight = height;
        kgrbplugin::setMiddleThird(m_roi, ROI_DESCRIPTION, width, height, ROI_RULE);
    }
    const uint32_t color = format.getColorFormat();
    const bool locked = color == kip::GRAY_8_BYTE || color == kip::AGRAY_2X8_BYTE || color == kip::GRAY_16_WORD ||
                        color == kip::GRAY_10_WORD || (format.getModifier() & kip::RUN_LENGTH_ENCODED);
    kgrbplugin::lockSwitch(m_filter, locked);
    kgrbplugin::lockSwitch(m_gains, locked);
}

KuPropertyInterface* KgrbAutoWhiteBalancePlugin::channelOwner() const
{
    if (gainsMode())
        return getDevice()->getSensorPropertyInterface(getSensorPortIndex());
    return &getDevice()->getGrabber()->getCorrectionLut(getSensorPortIndex());
}

void KgrbAutoWhiteBalancePlugin::processImage(KgrbImage& image)
{
    if (!kgrbStoredValue<bool>(m_filter) && !kgrbStoredValue<bool>(m_gains))
        return;
    // With m_countdown = 3, three images are skipped and the fourth is measured.
    if (--m_countdown >= 0)
        return;
    m_countdown = 3;
    const KipImage view = image.constCrop(kgrbStoredValue<KuRect<int>>(m_roi));
    uint8_t mean[3] = {0, 0, 0}, max[3] = {0, 0, 0};
    kip::getRgbMeanAndMax(view, mean[0], mean[1], mean[2], max[0], max[1], max[2], !gainsMode());
    kuLogD.printf(DEBUG_CHANNEL, "mean[0]: %u mean[1]: %u mean[2]: %u", mean[0], mean[1], mean[2]);
    kuLogD.printf(DEBUG_CHANNEL, "max[0]: %u max[1]: %u max[2]: %u", max[0], max[1], max[2]);

    // A nearly saturated channel is pulled down by a fifth of its mean above 215, in whole steps:
    // mean 230 gives 3.0, three steps down, and mean 219 gives 0.8, which truncates to none.
    for (uint32_t c = 0; c < 3; ++c)
        if (max[c] > 250 && mean[c] > 215)
            adjust(c, (double(mean[c]) - 215.0) * 0.2);

    // dR and dB are green minus red and green minus blue; the one larger in magnitude is
    // corrected, and red wins a tie.
    const int dR = int(mean[1]) - int(mean[0]);
    const int dB = int(mean[1]) - int(mean[2]);
    const double divisor = gainsMode() ? 12.0 : 4.0;
    uint32_t corrected = 0;
    double s = double(dR) / divisor;
    if (std::abs(dB) > std::abs(dR)) {
        corrected = 2;
        s = double(dB) / divisor;
    }
    // In gains mode, dR = -30 and dB = 6 give s = -2.5, so red goes down two steps and green up
    // two.
    if (std::fabs(s) >= 1.0) {
        adjust(corrected, -s);
        adjust(1, s);
        m_quietCount = 0;
        // A changed setting shows only in the images taken after it (a camera whose design
        // corrects the pixels, and the sensor's gains) or locked after it (the table the images
        // carry): the images already in the host's ring show the old one. Measuring them would
        // take the same cast for new and step again, past the balance; the next measurement is
        // the first image past the ring.
        m_countdown = std::max<int32_t>(m_countdown, int32_t(getDevice()->getGrabber()->getRingSize()));
    } else {
        // A sensor gain step is coarse (divisor 12): a difference of a few grey levels gives a step
        // below 1, which truncates to no change at all and would leave the cast for good. Outside
        // the balanced band the gain moves by one whole step.
        const int difference = corrected == 0 ? dR : dB;
        if (gainsMode() && std::abs(difference) > BALANCED_BAND)
            s = s > 0.0 ? 1.0 : -1.0;
        // With |s| below 1 only one side moves, picked about evenly (16383 of 32768 draws pick the
        // corrected channel). In filter mode s stays fractional and truncates to no step, so only
        // the 1.0 floor can change a contrast.
        if (draw() < 16383)
            adjust(corrected, -s);
        else
            adjust(1, s);
        // A measurement without a big step counts as quiet, even when a gain moved by one.
        ++m_quietCount;
    }
    // Any big step resets the count, so only an unbroken run of quiet measurements ends the
    // balance.
    if (m_quietCount > 10) {
        m_quietCount = 0;
        kgrbplugin::writeThrough(m_filter, false);
        kgrbplugin::writeThrough(m_gains, false);
    }
}

void KgrbAutoWhiteBalancePlugin::adjust(uint32_t channel, double delta)
{
    // Truncation is toward zero: -2.7 becomes -2 steps and 0.9 becomes none.
    const double t = std::trunc(delta);
    const KuPropertyReference property = channelOwner()->getPropertyReference(m_channels[channel]);
    // Each mode reads and writes in its own type, int gains or float contrasts, using the
    // property's own step size.
    if (gainsMode()) {
        const int value = property.get<int>();
        const int step = property.getStep<int>();
        (void)property.setClipped(int(double(value) - double(step) * t));
    } else {
        const float value = property.get<float>();
        const float step = property.getStep<float>();
        float next = float(double(value) - double(step) * t);
        if (next < 1.0f)
            next = 1.0f;
        (void)property.setClipped(next);
    }
}
