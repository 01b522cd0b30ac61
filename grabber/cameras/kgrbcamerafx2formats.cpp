/*
 * Builds the source-format list of the FX2 grabber and turns a chosen entry into sensor
 * programming. buildFormats picks the entries by sensor class, and by type, product, monochrome
 * mode, feature bits, firmware and region sizes, through the List helper. List also records, for
 * each entry, which full-size entry it is a window of. programFormat maps a list index, or for
 * MT9V022 the format itself, back to grab flags, region, skip, binning and clock settings, so its
 * index ranges must follow the order buildFormats adds entries. KgrbCameraFX2::buildFormatList and
 * setFormatIndex gather the camera and sensor inputs, call these two functions and apply the
 * result to pipeline 0 and the sensor.
 */
#include "grabber/cameras/kgrbcamerafx2formats.h"

#include <string>
#include <utility>

namespace kgrbfx2 {

namespace {

using namespace kip;

// Base window sizes of the listed entries; colour MT9x001 entries and the MT9V022 VGA entries add
// 2 pixels to each side through plus, so a colour VGA entry is 642x482.
const KuSize<int> kVGA(640, 480);
const KuSize<int> kXGA(1024, 768);
const KuSize<int> kSXGA(1280, 1024);
const KuSize<int> kQXGA(2048, 1536);
const KuSize<int> kQVGA(320, 240);
const KuSize<int> kQQVGA(160, 120);

// Component-wise sum of two sizes, e.g. (2048,1536)+(2,2) gives the 2050x1538 colour QXGA entry.
KuSize<int> plus(const KuSize<int>& a, const KuSize<int>& b)
{
    return KuSize<int>(a.width() + b.width(), a.height() + b.height());
}

// The entries and, per entry, the index of the entry it is a copy of for another window (-1: none).
struct List
{
    // Both vectors are borrowed from buildFormats; add appends to them together, so they stay the
    // same length and position i of origins belongs to entry i of out.
    std::vector<KipImageFormat>& out;
    std::vector<int32_t>& origins;
    // The entry's index.
    int32_t add(const std::string& description, uint32_t colour, uint32_t modifier, const KuSize<int>& size,
                int32_t origin = -1)
    {
        out.emplace_back(colour, modifier, size, description);
        origins.push_back(origin);
        // The new entry's position, e.g. 0 for the first add; callers keep it to pass as the
        // origin of a later VGA or User ROI entry.
        return int32_t(out.size() - 1);
    }
};

// The 8- and 10-bit colour formats and table modifiers of a sensor: grey with one-channel tables
// when monochrome, else the sensor's Bayer formats with four-channel tables.
struct Depths
{
    uint32_t colour8, colour10, modifier8, modifier10;
};
// Chosen once per sensor class and unpacked by structured binding in the order colour8, colour10,
// modifier8, modifier10.
Depths depths(bool mono, uint32_t bayer8, uint32_t bayer10)
{
    if (mono)
        return {GRAY_8_BYTE, GRAY_10_WORD, LUT_CORRECTION_1CHANNEL_8_TO_8, LUT_CORRECTION_1CHANNEL_10_TO_16};
    return {bayer8, bayer10, LUT_CORRECTION_4CHANNEL_8_TO_8, LUT_CORRECTION_4CHANNEL_10_TO_16};
}

// Appends the decoder's entries in a fixed order that programFormat's flag table indexes by
// position: TFF frames at 0 and 1, reduced fields at 2 and 3, single fields at 4 and 5, BFF frames
// at 6 and 7 when present; each pair is grey then YUYV.
void saa7111a(const tFormatInputs& in, List& list)
{
    const KuSize<int> frame = in.sensorSize;
    // Half of each side: a 720x576 sensor size gives 360x288 here and 720x288 for the field size
    // below.
    const KuSize<int> reduced(frame.width() / 2, frame.height() / 2);
    const KuSize<int> field(frame.width(), frame.height() / 2);
    const uint32_t tff = INTERLACED_FRAME | ORDER_TFF;
    const uint32_t bff = INTERLACED_FRAME | ORDER_BFF;
    list.add("Interlaced Frame Gray (TFF)", GRAY_8_BYTE, tff, frame);
    list.add("Interlaced Frame Color (TFF)", YUYV_4X8_BYTE, tff, frame);
    list.add("Reduced Field Gray", GRAY_8_BYTE, SUBSAMPLED, reduced);
    list.add("Reduced Field Color", YUYV_4X8_BYTE, SUBSAMPLED, reduced);
    list.add("Interlaced Fields Gray", GRAY_8_BYTE, INTERLACED_FIELD01, field);
    list.add("Interlaced Fields Color", YUYV_4X8_BYTE, INTERLACED_FIELD01, field);
    // Older firmware gets only six entries, so setFormatIndex rejects indices 6 and 7 there.
    if (in.firmware >= kFirmwareBottomFieldFirst) {
        list.add("Interlaced Frame Gray (BFF)", GRAY_8_BYTE, bff, frame);
        list.add("Interlaced Frame Color (BFF)", YUYV_4X8_BYTE, bff, frame);
    }
}

} // namespace

// Builds entries and their origin indices side by side through List; sensor classes other than the
// four handled, kClassMT9M413 among them, give an empty list.
std::vector<KipImageFormat> buildFormats(const tFormatInputs& in, std::vector<int32_t>* origins)
{
    std::vector<KipImageFormat> formats;
    std::vector<int32_t> copies;
    List list{formats, copies};
    const bool mono = in.monochrome;
    // Only the user ROI's size enters the entry; its corner is used below just for the Bayer
    // phase. A 100x50 ROI gives the descriptions User ROI (100x50) and User ROI (100x50,10bit).
    const KuSize<int> user(in.userRoi.width(), in.userRoi.height());
    const std::string size = std::to_string(user.width()) + "x" + std::to_string(user.height());
    const std::string u8 = "User ROI (" + size + ")";
    const std::string u10 = "User ROI (" + size + ",10bit)";
    // the 8-bit format moved to the Bayer phase of the user ROI's corner
    const auto shifted = [&](uint32_t colour) {
        // Monochrome formats pass unchanged; only the 8-bit User ROI entries of HV71x1 and MT9V403
        // use this.
        return mono ? colour : KipShiftBayerFormat(colour, in.userRoi.x(), in.userRoi.y());
    };

    switch (in.sensorClass) {
    case kClassSAA7111A:
        saa7111a(in, list);
        break;
    case kClassHV71x1: {
        // HV71x1 offers 8-bit only, with the horizontal-mirror bit on every entry, the subsampled
        // and user ones included.
        const uint32_t c = mono ? GRAY_8_BYTE : BAYER_GBRG_8_BYTE;
        const uint32_t m = (mono ? LUT_CORRECTION_1CHANNEL_8_TO_8 : LUT_CORRECTION_4CHANNEL_8_TO_8) | HORIZONTAL_MIRRORED;
        // A third of the 1-of-9 region per side, truncated: 1920x1440 gives 640x480.
        const KuSize<int> sub(in.roi1of9.width() / 3, in.roi1of9.height() / 3);
        const int32_t full = list.add("Full Size", c, m, in.defaultRoi);
        list.add("Sub1/9", c, m | SUBSAMPLED, sub);
        // The user entry's origin is the full-size entry at index 0; index 1 is Sub1/9, positions
        // programFormat relies on.
        list.add(u8, shifted(c), m | USER_ROI, user, full);
        break;
    }
    case kClassMT9V403: {
        // Entries 0 to 3 are full 8-bit, full 10-bit, user 8-bit and user 10-bit; programFormat
        // treats indices 2 and 3 as the user ROI.
        const auto [c8, c10, m8, m10] = depths(mono, BAYER_GBRG_8_BYTE, BAYER_GBRG_10_WORD);
        const int32_t full8 = list.add("Full Size (VGA)", c8, m8, in.defaultRoi);
        const int32_t full10 = list.add("Full Size (VGA,10bit)", c10, m10, in.defaultRoi);
        list.add(u8, shifted(c8), m8 | USER_ROI, user, full8);
        list.add(u10, c10, m10 | USER_ROI, user, full10);
        break;
    }
    case kClassMT9V022: {
        const auto [c8, c10, m8, m10] = depths(mono, BAYER_BGGR_8_BYTE, BAYER_BGGR_10_WORD);
        // Colour sensors read 2 extra pixels per side, giving 642x482; monochrome stays 640x480.
        const KuSize<int> vga = plus(kVGA, mono ? KuSize<int>(0, 0) : KuSize<int>(2, 2));
        const uint16_t p = in.productId;
        // These four product ids get both depths, each with a full-size parent for its VGA and
        // User ROI copies; the subsampled entries have no parent.
        if (p == 0x0C12 || p == 0x0B12 || p == 0x0C92 || p == 0x0B92) {
            const int32_t full8 = list.add("Full Size", c8, m8, in.defaultRoi);
            const int32_t full10 = list.add("Full Size (10bit)", c10, m10, in.defaultRoi);
            list.add("VGA", c8, m8, vga, full8);
            list.add("VGA (10bit)", c10, m10, vga, full10);
            list.add(u8, c8, m8 | USER_ROI, user, full8);
            list.add(u10, c10, m10 | USER_ROI, user, full10);
            // Feature bit 6 adds the QVGA and QQVGA subsampled entries after the user ones.
            if (in.feature6) {
                list.add("Sub1/4 (QVGA)", c8, m8 | SUBSAMPLED, kQVGA);
                list.add("Sub1/4 (QVGA,10bit)", c10, m10 | SUBSAMPLED, kQVGA);
                list.add("Sub1/16 (QQVGA)", c8, m8 | SUBSAMPLED, kQQVGA);
                list.add("Sub1/16 (QQVGA,10bit)", c10, m10 | SUBSAMPLED, kQQVGA);
            }
        } else if (p == 0x0C03 || p == 0x0B03) {
            list.add("VGA", c8, m8, vga, 1); // a window of the full-size entry that follows
            // Added second, so its index is 1, the literal origin given to VGA above; swapping
            // these two lines would break that link.
            const int32_t full = list.add("Full Size", c8, m8, in.defaultRoi);
            list.add(u8, c8, m8 | USER_ROI, user, full);
            if (in.feature6) {
                list.add("Sub1/4 (QVGA)", c8, m8 | SUBSAMPLED, kQVGA);
                list.add("Sub1/16 (QQVGA)", c8, m8 | SUBSAMPLED, kQQVGA);
            }
        } else if (p == kProductScanMouse) {
            const int32_t full = list.add("Full Size", c8, m8, in.defaultRoi);
            list.add(u8, c8, m8 | USER_ROI, user, full);
        }
        break;
    }
    case kClassMT9x001: {
        const uint32_t c8 = mono ? GRAY_8_BYTE : BAYER_RGGB_8_BYTE;
        const uint32_t c10 = mono ? GRAY_10_WORD : BAYER_RGGB_10_WORD;
        // Colour MT9x001 entries carry 2 extra pixels per side: QXGA becomes 2050x1538.
        const KuSize<int> e = mono ? KuSize<int>(0, 0) : KuSize<int>(2, 2);
        if (in.sensorType == kTypeMT9T001) {
            // Modifier words here are literal values; programFormat matches these MT9T001 entries
            // by position: 0 full, 1 and 2 XGA, 3 and 4 VGA, 5 and 6 user.
            const int32_t full = list.add("Full Size (QXGA)", c8, 0x80, plus(kQXGA, e));
            list.add("Sub1/4 (XGA)", c8, 0x8080, plus(kXGA, e));
            list.add("Sub1/4 (XGA,10bit)", c10, 0xA000, plus(kXGA, e));
            list.add("Sub1/9 (VGA)", c8, 0x8080, plus(kVGA, e));
            list.add("Sub1/9 (VGA,10bit)", c10, 0xA000, plus(kVGA, e));
            list.add(u8, c8, 0x4080, user, full);
            list.add(u10, c10, 0x6000, user);
        } else if (in.sensorType == kTypeMT9M001) {
            // MT9M001 positions: 0 and 1 full, 2 and 3 VGA, 4 and 5 user, the ranges programFormat
            // follows.
            const int32_t full8 = list.add("Full Size (SXGA)", c8, 0x80, plus(kSXGA, e));
            const int32_t full10 = list.add("Full Size (SXGA,10bit)", c10, 0x2000, plus(kSXGA, e));
            list.add("Sub1/4 (VGA)", c8, 0x8080, plus(kVGA, e));
            list.add("Sub1/4 (VGA,10bit)", c10, 0xA000, plus(kVGA, e));
            list.add(u8, c8, 0x4080, user, full8);
            list.add(u10, c10, 0x6000, user, full10);
        }
        break;
    }
    default:
        break;
    }
    // The origins are handed over only when the caller asked for them; the formats are returned
    // either way.
    if (origins)
        *origins = std::move(copies);
    return formats;
}

// Derives the programming from the list index for SAA7111A, HV71x1, MT9V403 and MT9x001, whose
// index ranges must match buildFormats' order, and from the format's own width, height and
// modifier for MT9V022. An optional left unset is not written by setFormatIndex.
tProgramming programFormat(const tProgramInputs& in, uint32_t index, const KipImageFormat& format)
{
    tProgramming p;
    // The user ROI widened by 2 pixels, matching the 2 extra pixels per line in lineExtra; e.g.
    // 100x50 at (8,4) becomes 102x50 at (8,4).
    const KuRect<int> wide(in.userRoi.x(), in.userRoi.y(), in.userRoi.width() + 2, in.userRoi.height());
    switch (in.sensorClass) {
    case kClassSAA7111A: {
        static constexpr uint32_t kFlags[] = {0x201, 0x200, 3, 2, 1, 0, 0x205, 0x204};
        // Indexed by list position; indices past the eight entries fall back to the first entry's
        // flags.
        p.grabFlags = index < 8 ? kFlags[index] : 0x201;
        break;
    }
    case kClassHV71x1:
        // Default grab flag by bus speed, overridden to 2 for the Sub1/9 entry.
        p.grabFlags = in.usbHighSpeed ? 0 : 1;
        if (index == 1) {
            p.grabFlags = 2;
            p.binningFactor = 3;
            p.region = in.roi1of9;
        } else if (index == 2) {
            p.region = in.userRoi;
        } else {
            p.resetRegion = true;
        }
        // The divider follows the final flags: 0 gives 0, 1 gives 4, 2 gives 1. So full size on a
        // bus that is not high speed gets 4, and Sub1/9 gets 1 on any bus.
        p.clockDivider = p.grabFlags == 0 ? 0 : p.grabFlags == 1 ? 4 : 1;
        break;
    case kClassMT9V403:
        // Indices 2 and 3 are the two User ROI entries of buildFormats; the full-size entries
        // reset the region to its default.
        if (index == 2 || index == 3)
            p.region = in.userRoi;
        else
            p.resetRegion = true;
        break;
    case kClassMT9V022: {
        p.lineExtra = KuSize<int>(2, 0);
        int skip = 0;
        const int w = int(format.getWidth());
        const int h = int(format.getHeight());
        const uint32_t modifier = format.getModifier();
        // Subsampled formats read a centred region of the output width plus 2, times skip+1: QVGA
        // 320x240 with skip 1 gives 644x480, QQVGA 160x120 with skip 3 gives 648x480.
        if (modifier & kip::SUBSAMPLED) {
            if (w == 320) {
                skip = 1;
                if (in.feature5)
                    p.grabFlags = 2;
            } else if (w == 160) {
                skip = 3;
                if (in.feature5)
                    p.grabFlags = 3;
            }
            p.centredRegion = KuSize<int>((w + 2) * (skip + 1), h * (skip + 1));
        } else if (modifier & kip::USER_ROI) {
            p.region = wide;
        } else {
            // Other entries read their own size plus 2 columns, centred: the colour VGA entry
            // 642x482 becomes 644x482.
            p.centredRegion = KuSize<int>(w + 2, h);
        }
        p.skip = skip;
        // Only 2-byte formats that are not subsampled reduce the data rate; false is still set for
        // the others, so the sensor property is written either way.
        p.reduceDataRate = format.getBytesPerPixel() == 2 && !(modifier & kip::SUBSAMPLED);
        // Lower pixel-clock bound: 10 with feature bit 5, else 5 per skip step, so 5 for full
        // size, 10 for QVGA and 20 for QQVGA.
        p.pixelClockLow = in.feature5 ? 10.0f : float(skip + 1) * 5.0f;
        break;
    }
    case kClassMT9x001: {
        p.lineExtra = KuSize<int>(2, 0);
        struct Row
        {
            uint32_t factor;
            KuRect<int> region;
            int skip;
            bool user;
        };
        // A factor of 0 marks an unknown sensor type, whose programming leaves binning, region and
        // skip untouched.
        Row row{0, {}, 0, false};
        if (in.sensorType == kTypeMT9T001) {
            // Index ranges mirror buildFormats for MT9T001: 1 and 2 are XGA with factor 2 and skip
            // 1, 3 and 4 are VGA with factor 3 and skip 2, 5 and 6 the widened user ROI, anything
            // else the full QXGA region.
            if (index == 1 || index == 2)
                row = {2, KuRect<int>(0, 2, 2056, 1540), 1, false};
            else if (index == 3 || index == 4)
                row = {3, KuRect<int>(62, 50, 1932, 1446), 2, false};
            else if (index == 5 || index == 6)
                row = {1, wide, 0, true};
            else
                row = {1, KuRect<int>(4, 4, 2052, 1538), 0, false};
        } else if (in.sensorType == kTypeMT9M001) {
            // MT9M001: 2 and 3 are VGA with factor 2 and skip 1, 4 and 5 the widened user ROI, 0,
            // 1 and anything else the full SXGA region.
            if (index == 2 || index == 3)
                row = {2, KuRect<int>(2, 36, 1284, 960), 1, false};
            else if (index == 4 || index == 5)
                row = {1, wide, 0, true};
            else
                row = {1, KuRect<int>(4, 4, 1282, 1024), 0, false};
        }
        if (row.factor != 0) {
            p.binningFactor = row.factor;
            p.region = row.region;
            p.skip = row.skip;
        }
        break;
    }
    default:
        break;
    }
    return p;
}

} // namespace kgrbfx2

// ---- the grabber's format list and format application

#include "grabber/cameras/kgrbcamerafx2.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/khwpropaccess.h"
#include "hardware/sensors/khwsaa7111a.h"

// Gathers the inputs from the camera, product and sensor, rebuilds pipeline 0's list with its
// origins and republishes only when the list changed.
void KgrbCameraFX2::buildFormatList()
{
    using namespace kgrbfx2;
    KgrbPipeline& pipeline = getPipeline(0);
    // Copied before rebuilding so the comparison below can tell whether republishing is needed.
    const std::vector<KipImageFormat> old = pipeline.m_sourceFormats;

    tFormatInputs in;
    in.sensorClass = m_grabInterface->getSensorClass(0);
    in.productId = getProductId();
    in.feature5 = feature(5);
    in.feature6 = feature(6);
    in.firmware = m_camera->getDevice().getFirmwareRevision();
    in.userRoi = kgrbStoredValue(getUserRoiConfig(0).roi);
    // Without a sensor the sensor inputs keep their zero defaults; a property the sensor lacks
    // also leaves its default.
    if (KhwCamSensorInterface* s = sensor()) {
        in.sensorType = uint32_t(s->getSensorType());
        if (s->hasProperty(PROPID_CAM_MONOCHROME_MODE_B))
            in.monochrome = s->getValue<PROPID_CAM_MONOCHROME_MODE_B>();
        if (s->hasProperty(PROPID_CAM_ROI_RECT_I)) {
            const KuRect<int> roi = s->getDefault<PROPID_CAM_ROI_RECT_I>();
            in.defaultRoi = KuSize<int>(roi.width(), roi.height());
        }
        if (s->hasProperty(PROPID_CAM_DEFAULT_ROI_1OF9_RECT_I))
            in.roi1of9 = s->getValue<PROPID_CAM_DEFAULT_ROI_1OF9_RECT_I>();
        if (s->hasProperty(PROPID_CAM_SENSOR_SIZE_I))
            in.sensorSize = s->getValue<PROPID_CAM_SENSOR_SIZE_I>();
        // An SAA7111A decoder whose video standard is unknown is asked to detect it.
        if (in.sensorClass == kClassSAA7111A && s->hasProperty(PROPID_CAM_VIDEO_STANDARD_E) &&
            s->getValue<PROPID_CAM_VIDEO_STANDARD_E>() == PROPID_CAM_VIDEO_STANDARD_UNKNOWN)
            if (auto* decoder = dynamic_cast<KhwSAA7111A*>(s))
                decoder->autodetectVideoStandard();
    }
    pipeline.m_sourceFormats = buildFormats(in, &pipeline.m_sourceFormatOrigins);
    if (pipeline.m_sourceFormats != old)
        publishFormatLists();
}

// Stops grabbing if needed, programs the sensor for the chosen entry, derives grab flags and
// buffer sizes, lets the base class select the format, then restarts. All sensor writes are
// collected in one transfer and checked at the end.
void KgrbCameraFX2::setFormatIndex(uint32_t formatIndex, int32_t pipelineIndex)
{
    using namespace kgrbfx2;
    KgrbPipeline& pipeline = getPipeline(0);
    if (formatIndex >= pipeline.m_sourceFormats.size())
        throw KxGrbBaseError("KgrbCameraFX2::setFormatIndex invalid source format");
    const KipImageFormat format = pipeline.m_sourceFormats[formatIndex];
    const bool wasGrabbing = isGrabbing();
    if (wasGrabbing)
        stop();

    KhwTransfer writes;
    // Cleared first; the flags are rebuilt from programFormat's value plus the pixel-size and
    // variable-length bits below.
    m_grabFlags = 0;
    pipeline.m_binningFactor = 1;
    tProgramInputs in;
    in.sensorClass = m_grabInterface->getSensorClass(0);
    in.usbHighSpeed = m_camera->isUsbHighSpeed();
    in.feature5 = feature(5);
    in.userRoi = kgrbStoredValue(getUserRoiConfig(0).roi);
    KhwCamSensorInterface* s = sensor();
    if (s) {
        in.sensorType = uint32_t(s->getSensorType());
        if (s->hasProperty(PROPID_CAM_DEFAULT_ROI_1OF9_RECT_I))
            in.roi1of9 = s->getValue<PROPID_CAM_DEFAULT_ROI_1OF9_RECT_I>();
    }
    const tProgramming p = programFormat(in, formatIndex, format);
    m_grabFlags = p.grabFlags;
    if (s) {
        // Region writes are queued in the order reset, explicit region, centred region;
        // programFormat sets at most one of them per format.
        if (p.resetRegion)
            writes.appendVariant(s->getPropertyReference(uint32_t(PROPID_CAM_ROI_RECT_I)).resetToDefault());
        if (p.region)
            writes.appendVariant(s->setValue<PROPID_CAM_ROI_RECT_I>(*p.region));
        if (p.centredRegion) {
            // The centred region is placed within the ROI property's maximum, so the same size
            // lands in the middle of the sensor.
            const KuRect<int> maxRoi = s->getConstPropertyReference(uint32_t(PROPID_CAM_ROI_RECT_I)).getMax<KuRect<int>>();
            writes.appendVariant(s->setValue<PROPID_CAM_ROI_RECT_I>(centerRect(*p.centredRegion, maxRoi)));
        }
        if (p.skip)
            writes.appendVariant(s->setValue<PROPID_CAM_READOUT_SKIP_I>(*p.skip));
        if (p.clockDivider)
            writes.appendVariant(s->setValue<PROPID_CAM_MASTER_CLOCK_DIVIDER_I>(*p.clockDivider));
        if (p.reduceDataRate)
            writes.appendVariant(s->setValue<PROPID_CAM_MT9V022_REDUCE_DATARATE_B>(*p.reduceDataRate));
        // Only the lower bound of the initial pixel-clock config is replaced; value, default, max,
        // step and writability are written back as read.
        auto& clockLimits = m_camera->getrPxClockConfig(KhwCamConfigs::INITIAL).pixelClock;
        if (p.pixelClockLow && khwprop::rawWritable(clockLimits)) {
            using R = khwprop::Raw<float>;
            clockLimits.setData(R::value(clockLimits), R::defaultValue(clockLimits), *p.pixelClockLow,
                                R::max(clockLimits), R::step(clockLimits), R::writable(clockLimits));
            // The property is rebuilt from the new limits, then the sensor's current pixel clock
            // is written through the camera and its transfer joined to the others.
            m_camera->reinitPixelClockProperty(*m_camera);
            writes += m_camera->setPixelClock(s->getValue<PROPID_CAM_PIXEL_CLOCK_F>());
        }
    }
    pipeline.m_binningFactor = p.binningFactor;

    const uint32_t bpp = format.getBytesPerPixel();
    // The two grab-flag bits the caller adds: 0x400 for 2-byte pixels and 0x100 for
    // variable-length images.
    if (bpp == 2)
        m_grabFlags |= 0x400;
    if (m_variableLengthImages)
        m_grabFlags |= 0x100;
    const uint32_t px = uint32_t(p.lineExtra.width());
    const uint32_t py = uint32_t(p.lineExtra.height());
    // Sizes include lineExtra: the 8-bit colour VGA entry, 642x482 plus 2 pixels per line, gives
    // lines of 644 bytes and 644*482 = 310408 bytes per image.
    pipeline.m_imageSize = (format.getWidth() + px) * (format.getHeight() + py) * bpp;
    pipeline.m_lineSize = bpp * px + bpp * format.getWidth();
    // The scan mouse's footer follows the image data, where createImageFromBuffer takes it from.
    pipeline.m_extraSize = getProductId() == kProductScanMouse ? kScanMouseFooterBytes : 0;

    KgrbBase::setFormatIndex(formatIndex, pipelineIndex);
    // After the base call, the correction LUT of each port bound to pipeline 0 takes the
    // pipeline's current format.
    for (uint32_t i = 0; i < getSensorPortCount(); ++i)
        if (getPipelineIndex(i) == 0)
            getSensorData(i).getCorrectionLut().setFormat(pipeline.m_currentFormat);
    updateReadoutOrigin();
    // All queued sensor writes are checked before grabbing resumes.
    writes.checkPending();
    if (wasGrabbing)
        start();
}
