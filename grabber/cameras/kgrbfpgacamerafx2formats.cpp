// The source formats an FPGA camera offers in each pipeline, by camera kind, FPGA design, product,
// the pipeline's first sensor and the camera's features. Later steps (format application) know the
// entries by colour format, modifier bits and the substrings "Sub1/4", "Sub1/9", "Bin1/4" and
// "Bin1/16" of their descriptions.
#include "grabber/cameras/kgrbfpgacamerafx2.h"

#include "foundation/properties/kupropertyenumval.h"
#include "foundation/properties/kupropertyreference.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/sensors/khwsaa7111a.h"
#include "image/kipimageformat.h"

#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr uint16_t kProductFC00 = 0xFC00;
constexpr uint16_t kProductFCC1 = 0xFCC1;
constexpr uint32_t kClassMT9V022 = 0x600;

constexpr uint32_t kMirror = kip::VERTICAL_MIRRORED | kip::HORIZONTAL_MIRRORED;

using tList = std::vector<KipImageFormat>;

KipImageFormat entry(uint32_t color, uint32_t modifier, int width, int height, const std::string& description)
{
    return KipImageFormat(color, modifier, KuSize<int>(width, height), description);
}

bool contains(const KipImageFormat& format, const char* text)
{
    return format.getDescription().find(text) != std::string::npos;
}

bool isSubsampled(const KipImageFormat& format)
{
    return (format.getModifier() & kip::SUBSAMPLED) != 0;
}

bool isBayer(uint32_t color)
{
    return (color & (kip::BAYER_8_FORMATS | kip::BAYER_10_FORMATS)) != 0;
}

// Bayer colour formats of the sensor's orientation value (index 0 BGGR to 3 RGGB; others none).
uint32_t bayerFormat(uint32_t orientation, bool tenBits)
{
    static constexpr uint32_t eight[4] = {kip::BAYER_BGGR_8_BYTE, kip::BAYER_GRBG_8_BYTE, kip::BAYER_GBRG_8_BYTE,
                                          kip::BAYER_RGGB_8_BYTE};
    static constexpr uint32_t ten[4] = {kip::BAYER_BGGR_10_WORD, kip::BAYER_GRBG_10_WORD, kip::BAYER_GBRG_10_WORD,
                                        kip::BAYER_RGGB_10_WORD};
    const uint32_t index = orientation & 0xFFFF;
    if ((orientation >> 16) != PROPID_CAM_BAYER_PATTERN_ORIENTATION_E || index > 3)
        return 0;
    return tenBits ? ten[index] : eight[index];
}

} // namespace

uint32_t KgrbFpgaCameraFX2::windowBayerFormat(KhwCamSensorInterface& sensor, uint32_t orientationFormat,
                                             const KuPoint<int>& origin)
{
    // the window the orientation names: the MT9V022's and MT9V024's power-on window starts at
    // column 1, row 0 of their region's range; other sensors' at the corner of their default region
    KuPoint<int> named(0, 0);
    if ((uint32_t(sensor.getSensorClass()) & ~0xFFu) == kClassMT9V022)
        named = KuPoint<int>(1, 0);
    else if (sensor.hasProperty(PROPID_CAM_ROI_RECT_I)) {
        const KuRect<int> defaultRoi = sensor.getPropertyReference(PROPID_CAM_ROI_RECT_I).getDefault<KuRect<int>>();
        named = KuPoint<int>(defaultRoi.x(), defaultRoi.y());
    }
    return KipShiftBayerFormat(orientationFormat, origin.x() - named.x(), origin.y() - named.y());
}

KuRect<int> KgrbFpgaCameraFX2::centredSensorWindow(KhwCamSensorInterface& sensor, const KuSize<int>& size,
                                                   const KuRect<int>& area)
{
    // The lists offer sizes up to the sensor's whole range, while the region can be a smaller
    // window (a colour sensor's first window leaves out the border rows the demosaicing needs): a
    // rectangle that would reach outside the range is centred in the range instead. So is one
    // whose corner is off the region's steps (the sensor's first window, at its reset column 1): a
    // region marked on its picture is written on the steps and would show the picture a column away.
    const KuPropertyReference roi = sensor.getPropertyReference(PROPID_CAM_ROI_RECT_I);
    KuRect<int> rect = centerRect(size, area);
    const KuRect<int> range = roi.getMax<KuRect<int>>();
    const KuRect<int> step = roi.getStep<KuRect<int>>();
    const auto offStep = [](int value, int by) { return by > 1 && value % by != 0; };
    if (rect.united(range) != range || offStep(rect.x(), step.x()) || offStep(rect.y(), step.y()))
        rect = centerRect(size, range);
    return rect;
}

KhwTransfer KgrbFpgaCameraFX2::reapplySensorRoi(KhwCamSensorInterface& sensor)
{
    const KuPropertyReference roi = sensor.getPropertyReference(PROPID_CAM_ROI_RECT_I);
    KuVariant result = roi.set(roi.get<KuRect<int>>());
    return result.isType<KhwTransfer>() ? result.getr<KhwTransfer>() : KhwTransfer();
}

void KgrbFpgaCameraFX2::buildFormatList()
{
    bool changed = false;
    const uint32_t kind = m_link.getCameraKind();
    for (uint32_t p = 0; p < getPipelineCount(); ++p) {
        KgrbPipeline& pipeline = getPipeline(p);
        const tList previous = pipeline.m_sourceFormats;
        pipeline.m_sourceFormats.clear();
        pipeline.m_sourceFormatOrigins.clear();
        if (fpgaDesign() == PROPID_CAM_FPGA_DESIGN_UNPROGRAMMED)
            return;
        if (kind == 9) {
            if (p == 0)
                buildTrackingFormatList();
        } else if (kind >= 10 && kind <= 12) {
            buildPortFormatList(p);
        }
        if (pipeline.m_sourceFormats != previous)
            changed = true;
    }
    if (changed)
        publishFormatLists();
}

void KgrbFpgaCameraFX2::buildTrackingFormatList()
{
    for (uint32_t i = 0; i < getSensorPortCount(); ++i)
        if (KhwCamSensorInterface* sensor = portSensor(i))
            if (sensor->hasProperty(PROPID_CAM_ROI_RECT_I))
                reapplySensorRoi(*sensor).checkPending();
    KhwCamSensorInterface* sensor = portSensor(0);
    if (!sensor)
        return;
    const KuSize<int> s = sensor->getValue<PROPID_CAM_SENSOR_SIZE_I>();
    const int w = s.width();
    const int h = s.height();
    tList& list = getPipeline(0).m_sourceFormats;
    const uint32_t design = fpgaDesign();
    if (design == PROPID_CAM_FPGA_DESIGN_FIXED_MARKER_TRACKING) {
        list = {entry(kip::BAYER_BGGR_8_BYTE, 0x002, w, h, "Bayer Image"),
                entry(kip::BAYER_BGGR_8_BYTE, kip::FOOTER | 0x002, w, h, "Bayer Image + Tracking"),
                entry(kip::RGB_565_WORD, kip::FOOTER | 0x002, w - 2, h - 2, "RGB Image + Tracking"),
                entry(kip::RGB_565_WORD, kip::IMAGE_MASKED | kip::FOOTER | 0x002, w - 4, h - 4, "Masked Image + Tracking")};
    } else if (design == PROPID_CAM_FPGA_DESIGN_BLOB_MARKER_TRACKING) {
        list = {entry(kip::BAYER_BGGR_8_BYTE, 0x002, w, h, "Bayer Image"),
                entry(kip::BAYER_BGGR_8_BYTE, kip::FOOTER | 0x002, w, h, "Bayer Image + Tracking"),
                entry(kip::RGB_565_WORD, kip::FOOTER | 0x002, w, h, "RGB Image + Tracking"),
                entry(kip::INDEXED_8_BYTE, kip::FOOTER | 0x002, w, h, "Indexed Image + Tracking"),
                entry(0, kip::FOOTER | 0x002, w, h, "Tracking Only")};
    }
}

void KgrbFpgaCameraFX2::buildPortFormatList(uint32_t pipelineIndex)
{
    KgrbPipeline& pipeline = getPipeline(pipelineIndex);
    tList& target = pipeline.m_sourceFormats;
    const uint16_t product = getProductId();
    const uint32_t kind = m_link.getCameraKind();

    if (product == kProductFCC1) {
        KhwCamSensorInterface* decoder = portSensor(0);
        if (!decoder)
            return;
        if (decoder->hasProperty(PROPID_CAM_VIDEO_STANDARD_E) &&
            decoder->getValue<PROPID_CAM_VIDEO_STANDARD_E>() == PROPID_CAM_VIDEO_STANDARD_UNKNOWN)
            if (auto* saa = dynamic_cast<KhwSAA7111A*>(decoder))
                (void)saa->autodetectVideoStandard();
        const KuSize<int> s = decoder->getValue<PROPID_CAM_SENSOR_SIZE_I>();
        const int w = s.width();
        const int h = s.height();
        const int h2 = h / 2;
        target = {entry(kip::GRAY_8_BYTE, kip::ORDER_TFF | kip::INTERLACED_FRAME, w, h, "Interlaced Frame Gray (TFF)"),
                  entry(kip::YUYV_4X8_BYTE, kip::ORDER_TFF | kip::INTERLACED_FRAME, w, h, "Interlaced Frame Color (TFF)"),
                  entry(kip::GRAY_8_BYTE, kip::SUBSAMPLED, w / 2, h2, "Reduced Field Gray"),
                  entry(kip::YUYV_4X8_BYTE, kip::SUBSAMPLED, w / 2, h2, "Reduced Field Color"),
                  entry(kip::GRAY_8_BYTE, kip::INTERLACED_FIELD01, w, h2, "Interlaced Fields Gray"),
                  entry(kip::YUYV_4X8_BYTE, kip::INTERLACED_FIELD01, w, h2, "Interlaced Fields Color"),
                  entry(kip::GRAY_8_BYTE, kip::ORDER_BFF | kip::INTERLACED_FRAME, w, h, "Interlaced Frame Gray (BFF)"),
                  entry(kip::YUYV_4X8_BYTE, kip::ORDER_BFF | kip::INTERLACED_FRAME, w, h, "Interlaced Frame Color (BFF)")};
        return;
    }

    const auto& served = pipeline.getServedPorts();
    if (served.empty())
        return;
    KhwCamSensorInterface* sensor = portSensor(uint32_t(*served.begin()));
    if (!sensor)
        return;
    const bool downsampling = m_link.getFormatSupport()[1];
    const bool tenBits = sensor->getBitsPerPixel() == 10;
    const bool mt9v022 = getSensorPortCount() > 0 && m_grabInterface->getSensorClass(0) == kClassMT9V022;
    const bool fc00 = product == kProductFC00;

    // 1. Base size: the sensor's region, unless it is the window an entry of the list left there
    // (a user ROI entry's region, a VGA or a subsampled entry's window), whatever regions the
    // user set meanwhile: then the region the list was built from before, so that the full-size
    // entries stay the whole picture.
    KuRect<int> roi = sensor->getValue<PROPID_CAM_ROI_RECT_I>();
    if (m_listRegions.size() <= pipelineIndex) {
        m_listRegions.resize(pipelineIndex + 1);
        m_appliedWindows.resize(pipelineIndex + 1);
    }
    if (!m_listRegions[pipelineIndex].isEmpty() && roi == m_appliedWindows[pipelineIndex])
        roi = m_listRegions[pipelineIndex];
    m_listRegions[pipelineIndex] = roi;
    const bool monochrome =
        sensor->hasProperty(PROPID_CAM_MONOCHROME_MODE_B) && sensor->getValue<PROPID_CAM_MONOCHROME_MODE_B>();
    int w = roi.width();
    int h = roi.height();
    if (!monochrome) {
        w -= 2;
        h -= 2;
    }
    if (kind == 11)
        w = monochrome ? (w & 0xFFC) : ((w + 2) & 0xFFC) - 2;
    // 2. Mirror bits.
    uint32_t m = uint32_t(sensor->getBayerPattern());
    if (kind == 10 || kind == 11)
        m ^= 3;
    m &= kMirror;
    // 3. Sub sizes.
    const int s4w = (w / 2) & ~1;
    const int s4h = h / 2;
    const int s9w = (w / 3) / 2 * 2;
    const int s9h = (h / 3) / 2 * 2;

    tList list;
    int d = 0;
    // A Bayer entry names the order of the filter at the first pixel it sends, as the sensor reads
    // it: its acquired window is centred in the current region (as applying the entry places it;
    // full-size, VGA and subsampled entries) or starts at the user ROI's corner; a subsampled entry
    // acquires the colour border round its pixels too and sends from half the border in.
    // (Subsampling reads the pixels in neighbouring pairs or every third, keeping the filter's
    // pattern.) Entries of other formats keep theirs.
    uint32_t orientation = 0;
    const auto ordered = [&](const KipImageFormat& e, const KuPoint<int>& acquiredCorner) {
        const uint32_t color = uint32_t(e.getColorFormat());
        if (!isBayer(color))
            return color;
        const int inset = isSubsampled(e) ? d / 2 : 0;
        return windowBayerFormat(*sensor, bayerFormat(orientation, (color & kip::BAYER_10_FORMATS) != 0),
                                 KuPoint<int>(acquiredCorner.x() + inset, acquiredCorner.y() + inset));
    };
    // the entry with its order, for an acquisition of the entry's size (times the step) centred
    const auto centred = [&](const KipImageFormat& e, int step = 1) {
        if (!isBayer(uint32_t(e.getColorFormat())))
            return e;
        const int border = isSubsampled(e) ? d : 0;
        const KuSize<int> acquired(e.getSize().width() * step + border, e.getSize().height() * step + border);
        const KuRect<int> window = centredSensorWindow(*sensor, acquired, roi);
        return entry(ordered(e, KuPoint<int>(window.x(), window.y())), e.getModifier(), e.getSize().width(),
                     e.getSize().height(), e.getDescription());
    };
    const KuSize<int> sensorSize = sensor->getValue<PROPID_CAM_SENSOR_SIZE_I>();
    if (monochrome) {
        // 4. Monochrome entries.
        list.push_back(entry(kip::GRAY_8_BYTE, m, w, h, "Gray8"));
        if (tenBits)
            list.push_back(entry(kip::GRAY_10_WORD, m | kip::LUT_CORRECTION_1CHANNEL_10_TO_16, w, h, "Gray10"));
        if (downsampling) {
            list.push_back(entry(kip::GRAY_8_BYTE, m | kip::SUBSAMPLED, s4w, s4h, "Gray8 Sub1/4 (FPGA Downsampling)"));
            list.push_back(entry(kip::GRAY_8_BYTE, m | kip::SUBSAMPLED, s9w, s9h, "Gray8 Sub1/9 (FPGA Downsampling)"));
        }
        if (mt9v022 && m_link.hasBinningFormats() && !fc00) {
            const bool synchronized = m_link.isSynchronizedPortsMode();
            list.push_back(entry(kip::GRAY_8_BYTE, m | kip::SUBSAMPLED, 320, 240, "Gray8 Bin1/4 (QVGA)"));
            if (!synchronized) {
                list.push_back(entry(kip::GRAY_10_WORD, m | kip::SUBSAMPLED | kip::LUT_CORRECTION_1CHANNEL_10_TO_16, 320, 240,
                                     "Gray10 Bin1/4 (QVGA,10bit)"));
                list.push_back(entry(kip::GRAY_8_BYTE, m | kip::SUBSAMPLED, 160, 120, "Gray8 Bin1/16 (QQVGA)"));
            }
            list.push_back(entry(kip::GRAY_10_WORD, m | kip::SUBSAMPLED | kip::LUT_CORRECTION_1CHANNEL_10_TO_16, 160, 120,
                                 "Gray10 Bin1/16 (QQVGA,10bit)"));
        }
    } else {
        // 5. Colour entries.
        d = kgrbStoredValue(m_bayerHq) ? 4 : 2;
        if (w + d > sensorSize.width())
            w = sensorSize.width() - d;
        if (h + d > sensorSize.height())
            h = sensorSize.height() - d;
        orientation = sensor->hasProperty(PROPID_CAM_BAYER_PATTERN_ORIENTATION_E)
                          ? uint32_t(sensor->getValue<PROPID_CAM_BAYER_PATTERN_ORIENTATION_E>())
                          : 0;
        const uint32_t bayer8 = bayerFormat(orientation, false);
        list.push_back(centred(entry(bayer8, m, w + d, h + d, "Bayer8")));
        if (!fc00) {
            list.push_back(entry(kip::RGB_565_WORD, m, w, h, "RGB565"));
            list.push_back(entry(kip::BGR_3X8_BYTE, m, w, h, "RGB24"));
            list.push_back(entry(kip::GRAY_8_BYTE, m, w, h, "Gray8"));
        }
        if (tenBits)
            list.push_back(centred(entry(bayerFormat(orientation, true), m | kip::LUT_CORRECTION_4CHANNEL_10_TO_16,
                                         w + d, h + d, "Bayer10")));
        if (downsampling) {
            for (const auto& [suffix, sw, sh, step] :
                 {std::tuple{" Sub1/4", s4w, s4h, 2}, std::tuple{" Sub1/9", s9w, s9h, 3}}) {
                list.push_back(centred(entry(bayer8, m | kip::SUBSAMPLED, sw, sh, std::string("Bayer8") + suffix), step));
                list.push_back(entry(kip::RGB_565_WORD, m | kip::SUBSAMPLED, sw, sh, std::string("RGB565") + suffix));
                list.push_back(entry(kip::BGR_3X8_BYTE, m | kip::SUBSAMPLED, sw, sh, std::string("RGB24") + suffix));
                list.push_back(entry(kip::GRAY_8_BYTE, m | kip::SUBSAMPLED, sw, sh, std::string("Gray8") + suffix));
            }
        }
    }

    // 6. Run-length copies.
    const size_t plain = list.size();
    for (size_t i = 0; i < plain; ++i) {
        const uint32_t color = uint32_t(list[i].getColorFormat());
        const bool encodable = color == kip::GRAY_8_BYTE || color == kip::INDEXED_8_BYTE ||
                               (fc00 ? (color & kip::BAYER_8_FORMATS) != 0 : color == kip::BGR_3X8_BYTE);
        if (encodable) {
            const KipImageFormat& e = list[i];
            list.push_back(entry(color, e.getModifier() | kip::RUN_LENGTH_ENCODED, e.getSize().width(), e.getSize().height(),
                                 e.getDescription() + " RLE"));
        }
    }
    const size_t base = list.size();
    // the entry each copy below was made of
    std::vector<int32_t> origins(base, -1);

    // 7. VGA copies.
    if (mt9v022 && !fc00) {
        int vw = 640;
        int vh = 480;
        if (kind == 11) {
            vw -= d;
            vh -= d;
        }
        if (vw + d > sensorSize.width())
            vw = sensorSize.width() - d;
        if (vh + d > sensorSize.height())
            vh = sensorSize.height() - d;
        for (size_t i = 0; i < base; ++i) {
            const KipImageFormat& e = list[i];
            if (!isSubsampled(e)) {
                list.push_back(centred(entry(uint32_t(e.getColorFormat()), e.getModifier(), e.getSize().width() - w + vw,
                                             e.getSize().height() - h + vh, "VGA " + e.getDescription())));
                origins.push_back(int32_t(i));
            }
        }
        for (size_t i = 0; i < base; ++i) {
            const KipImageFormat& e = list[i];
            if (isSubsampled(e) && contains(e, "Sub1/4")) {
                list.push_back(centred(
                    entry(uint32_t(e.getColorFormat()), e.getModifier(), vw / 2, vh / 2, "VGA " + e.getDescription()), 2));
                origins.push_back(int32_t(i));
            }
        }
    }

    // 8. User ROI copies.
    const KuRect<int>& userRoi = kgrbStoredValue(getUserRoiConfig(0).roi);
    const int rw = userRoi.width();
    const int rh = userRoi.height();
    for (size_t i = 0; i < base; ++i) {
        const KipImageFormat& e = list[i];
        const uint32_t color = uint32_t(e.getColorFormat());
        int uw;
        int uh;
        if (isSubsampled(e)) {
            if (contains(e, "Sub1/4")) {
                uw = ((rw - d) / 2) & ~1;
                uh = (rh - d) / 2;
            } else if (contains(e, "Sub1/9")) {
                uw = (rw - d) / 3 / 2 * 2;
                uh = (rh - d) / 3 / 2 * 2;
            } else {
                continue;
            }
        } else if (isBayer(color)) {
            uw = rw;
            uh = rh;
        } else {
            uw = rw - d;
            uh = rh - d;
        }
        if (color == kip::INDEXED_8_BYTE) {
            uw -= 2;
            uh -= 2;
        }
        if (uw < 1 || uh < 1)
            uw = uh = 0;
        list.push_back(entry(ordered(e, KuPoint<int>(userRoi.x(), userRoi.y())), e.getModifier() | kip::USER_ROI, uw, uh,
                             "User ROI " + e.getDescription()));
        origins.push_back(int32_t(i));
    }

    // 9. Order: full-size entries, then the groups of the subsampled ones; the copies name their
    // originals by their places in that order.
    std::vector<size_t> order;
    for (size_t i = 0; i < list.size(); ++i)
        if (!isSubsampled(list[i]))
            order.push_back(i);
    const char* const groups[] = {"Sub1/4", "Sub1/9", "Bin1/4", "Bin1/16"};
    for (const char* group : groups)
        for (size_t i = 0; i < list.size(); ++i)
            if (isSubsampled(list[i]) && contains(list[i], group))
                order.push_back(i);
    std::vector<int32_t> placeOf(list.size(), -1);
    for (size_t n = 0; n < order.size(); ++n)
        placeOf[order[n]] = int32_t(n);
    target.clear();
    std::vector<int32_t>& targetOrigins = pipeline.m_sourceFormatOrigins;
    targetOrigins.clear();
    for (const size_t i : order) {
        target.push_back(list[i]);
        targetOrigins.push_back(origins[i] < 0 ? -1 : placeOf[size_t(origins[i])]);
    }
}
