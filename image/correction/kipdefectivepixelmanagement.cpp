/*
 * Finds and corrects defective pixels. While the status is init or acquire, process feeds
 * reference images to accumulate. For each pixel it takes the mean of its same-colour neighbours
 * in a window around it, leaving the pixel out, and adds the pixel's deviation to that pixel's sum
 * for each kind (dark, gray, bright) whose target the mean lies near, until the pixel has N
 * samples of that kind. Once every kind is complete, detect picks the pixels with large mean
 * deviations, flags which neighbour pairs can replace them and sets the status. fixPixels then
 * interpolates or marks the listed pixels in each image.
 */
#include "image/correction/kipdefectivepixelmanagement.h"

#include "image/correction/kipalawtables.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <initializer_list>

using namespace KipDefectivePixelManagementConfigs;

namespace {

template <class P>
auto valueOf(P& property)
{
    return static_cast<typename P::tTypedPart&>(property).getValue();
}

template <class P, class T>
void writeValue(P& property, const T& value)
{
    static_cast<typename P::tTypedPart&>(property).setValue(value);
}

// Bayer formats have their same-colour neighbours two pixels apart (s = 2); every other format
// uses s = 1.
constexpr uint32_t kBayerFormats = kip::BAYER_8_FORMATS | kip::BAYER_10_FORMATS;

// trunc(p x M x 0.01 + 0.5), in floating point.
int levelOf(float percent, int fullScale)
{
    // For example, 10 % of 255 gives trunc(25.5 + 0.5) = 26, and 50 % of 1023 gives trunc(511.5 +
    // 0.5) = 512. Values outside the int range saturate.
    const double level = double(percent) * fullScale * 0.01 + 0.5;
    return level >= 2147483647.0 ? 2147483647 : (level <= -2147483648.0 ? -2147483647 - 1 : int(level));
}

// The window of a position along one axis: same-phase positions p - 5s .. p + 4s inside 0..size-1.
inline int windowCount(int p, int size, int s)
{
    // For s = 1 or 2, p & (s - 1) is p mod s. Example: p = 3, size 20, s = 2 gives positions
    // 1..11, a count of 6. Any interior position counts 10.
    const int phase = p & (s - 1);
    const int first = std::max(phase, p - 5 * s);
    const int end = std::min(size, p + 5 * s);
    return end > first ? (end - first + s - 1) / s : 0;
}

// The values of one image row: 8-bit pixels through the table (identity or A-law expansion),
// 10-bit words (b0 << 2) | (b1 & 3).
template <int B>
inline void decodeRow(uint16_t* out, const unsigned char* row, int width, const uint8_t* table)
{
    // A 10-bit word takes its upper 8 bits from the first byte and its low 2 bits from the second:
    // 0xFF, 0x03 gives 1023.
    if constexpr (B == 1)
        for (int x = 0; x < width; ++x)
            out[x] = table[row[x]];
    else
        for (int x = 0; x < width; ++x)
            out[x] = uint16_t((uint32_t(row[2 * x]) << 2) | (row[2 * x + 1] & 3u));
}

// The targets and the tolerance are in pixel units (0..M). images is the per-pixel sample cap,
// which is at most 255 so that it fits the 8-bit counts.
struct KindLimits
{
    int target[3];
    int tolerance;
    int images;
};

// The accumulators of one row, one array per field and kind.
struct AccumulatorRow
{
    int32_t* sum[3];
    uint8_t* count[3];
};

// One row: every kind whose target the window mean lies near takes the pixel's deviation while
// it has fewer than N samples; the totals add the counts after the update. Branch-free, one kind
// at a time, so that the loop runs in vector registers.
void updateRow(const AccumulatorRow& row, const uint16_t* values, const int32_t* means, int W,
               const KindLimits& limits, uint64_t totals[3])
{
    const int images = limits.images, tolerance = limits.tolerance;
    for (int kind = 0; kind < 3; ++kind) {
        const int target = limits.target[kind];
        int32_t* __restrict sum = row.sum[kind];
        uint8_t* __restrict count = row.count[kind];
        uint32_t total = 0;
        // A reference frame shows one kind of scene: rows that feed no pixel of a kind only add
        // its counts, without touching its sums.
        int near = 0;
        // This pass only tests whether any mean in the row is near the target.
        for (int x = 0; x < W; ++x)
            near |= int(std::abs(means[x] - target) < tolerance);
        if (!near) {
            for (int x = 0; x < W; ++x)
                total += count[x];
            totals[kind] += total;
            continue;
        }
        for (int x = 0; x < W; ++x) {
            const int mean = means[x];
            const int c = count[x];
            // m is 1 only when the pixel still needs samples and its mean is near the target. -m
            // is then all ones and masks the deviation in; otherwise it masks it out.
            const int m = int(c < images) & int(std::abs(mean - target) < tolerance);
            // The subtraction is done in int, so negative deviations are kept.
            sum[x] += (values[x] - mean) & -m;
            count[x] = uint8_t(c + m);
            // The total adds every pixel's count, so after the last row a kind's total equals W x
            // H x N exactly when every pixel has all its samples.
            total += uint32_t(c + m);
        }
        totals[kind] += total;
    }
}

// The running window sums: column sums of the rows in each row phase's window are kept and moved
// down by one row of the phase (add the row entering, drop the row leaving); along a row the sum
// of each column phase moves right the same way. Every value equals the full window sum.
template <int S, int B>
void accumulateKernel(const unsigned char* data, uint32_t pitch, int W, int H, const uint8_t* table,
                      const KindLimits& limits, const AccumulatorRow& first, int32_t* columnSums,
                      uint16_t* columnCounts, uint16_t* ring, int32_t* rowMeans, uint64_t totals[3])
{
    // The number of same-phase columns in each column's window, which the border divisors need.
    for (int x = 0; x < W; ++x)
        columnCounts[x] = uint16_t(windowCount(x, W, S));
    // Decoded rows, each decoded once when it enters a window: a ring of the 10S + 1 rows from
    // the one leaving to the one entering.
    constexpr int R = 10 * S + 1;
    // R = 10S + 1 keeps the slot of the leaving row y - 6S separate from that of the entering row
    // y + 4S, which lie 10S apart, and row y stays in the ring between them.
    auto decoded = [&](int r) { return ring + size_t(r % R) * W; };
    auto enter = [&](int32_t* col, int r) {
        uint16_t* d = decoded(r);
        decodeRow<B>(d, data + size_t(r) * pitch, W, table);
        for (int x = 0; x < W; ++x)
            col[x] += d[x];
    };
    auto leave = [&](int32_t* col, int r) {
        const uint16_t* d = decoded(r);
        for (int x = 0; x < W; ++x)
            col[x] -= d[x];
    };
    for (int y = 0; y < H; ++y) {
        const int py = y & (S - 1);
        // Each row phase has its own row of column sums.
        int32_t* col = columnSums + size_t(py) * W;
        // The first row of each phase starts its sums with rows py .. py + 4S, because the
        // window's upper part lies above row 0. Each later row is decoded exactly once, when it
        // enters at y + 4S.
        if (y < S) {
            std::fill(col, col + W, 0);
            for (int r = py; r < std::min(H, py + 5 * S); r += S)
                enter(col, r);
        } else {
            // This moves the window from the previous same-phase row (y - S) down: row y - 6S
            // leaves and row y + 4S enters.
            if (y - 6 * S >= 0)
                leave(col, y - 6 * S);
            if (y + 4 * S < H)
                enter(col, y + 4 * S);
        }
        const int rows = windowCount(y, H, S);
        const uint16_t* rowValues = decoded(y);

        int32_t running[S] = {};
        int x = 0;
        // left border: the first S columns start their phase's sum, then the sums move right
        const int headEnd = std::min(W, 6 * S);
        for (; x < headEnd; ++x) {
            const int px = x & (S - 1);
            if (x < S) {
                running[px] = 0;
                for (int c = px; c < std::min(W, px + 5 * S); c += S)
                    running[px] += col[c];
            } else {
                if (x + 4 * S < W)
                    running[px] += col[x + 4 * S];
            }
            // The border mean is (window sum - pixel) / (window size - 1). Example: x = 0 and s =
            // 1 give 5 columns; with 10 rows that is 50 pixels, so the divisor is 49.
            rowMeans[x] = (running[px] - rowValues[x]) / (rows * columnCounts[x] - 1);
        }
        // interior: full windows along the row. The window sums first (the phases' sums stay in
        // registers), then the means in a second pass that runs in vector registers: the sum
        // without the pixel is never negative, so unsigned division gives the same quotient.
        const int interiorStart = x;
        // From W - 4S on, no column enters any more, so both ends of the window move only inside
        // the interior.
        const int interiorEnd = std::max(x, W - 4 * S);
        if constexpr (S == 1) {
            int32_t r = running[0];
            for (; x < interiorEnd; ++x) {
                r += col[x + 4] - col[x - 6];
                rowMeans[x] = r;
            }
            running[0] = r;
        } else {
            // ra follows the phase of x and rb that of x + 1, so two steps per iteration keep each
            // phase's sum in its own variable. The sums are written back afterwards for the
            // leftover column and the right border.
            int32_t ra = running[x & 1], rb = running[(x + 1) & 1];
            for (; x + 1 < interiorEnd; x += 2) {
                ra += col[x + 8] - col[x - 12];
                rb += col[x + 9] - col[x - 11];
                rowMeans[x] = ra;
                rowMeans[x + 1] = rb;
            }
            running[x & 1] = ra;
            running[(x + 1) & 1] = rb;
            for (; x < interiorEnd; ++x) {
                running[x & 1] += col[x + 8] - col[x - 12];
                rowMeans[x] = running[x & 1];
            }
        }
        // Interior windows have 10 columns, so the divisor is rows x 10 - 1. With all 10 rows that
        // is 99, the common case, which gets its own loop that divides by a constant.
        const uint32_t divisor = uint32_t(rows * 10 - 1);
        if (divisor == 99)
            for (int i = interiorStart; i < interiorEnd; ++i)
                rowMeans[i] = int32_t(uint32_t(rowMeans[i] - rowValues[i]) / 99u);
        else
            for (int i = interiorStart; i < interiorEnd; ++i)
                rowMeans[i] = int32_t(uint32_t(rowMeans[i] - rowValues[i]) / divisor);
        // right border
        for (; x < W; ++x) {
            const int px = x & (S - 1);
            if (x + 4 * S < W)
                running[px] += col[x + 4 * S];
            if (x - 6 * S >= 0)
                running[px] -= col[x - 6 * S];
            rowMeans[x] = (running[px] - rowValues[x]) / (rows * columnCounts[x] - 1);
        }
        // The accumulators are stored row by row, so row y starts at y x W.
        const size_t at = size_t(y) * W;
        const AccumulatorRow row{{first.sum[0] + at, first.sum[1] + at, first.sum[2] + at},
                                 {first.count[0] + at, first.count[1] + at, first.count[2] + at}};
        updateRow(row, rowValues, rowMeans, W, limits, totals);
    }
}

} // namespace

uint32_t KipBayerColorAt(uint32_t colorFormat, const KuPoint<int>& position)
{
    // The result is 2, 4 or 1 depending on which bits are set in the format shifted to the
    // position, and 7 when none match. detect uses 2 to choose diagonal neighbours.
    const uint32_t shifted = KipShiftBayerFormat(colorFormat, position.x(), position.y());
    if (shifted & 0x51400)
        return 2;
    if (shifted & 0x20800)
        return 4;
    if (shifted & 0x82000)
        return 1;
    return 7;
}

// The image's width, height, row pitch in bytes, bytes per pixel, same-colour step, full-scale
// value and A-law flag, all checked together by geometryOf.
struct KipDefectivePixelManagement::Geometry
{
    int W = 0, H = 0;
    uint32_t pitch = 0;
    int B = 0;
    int s = 1;
    int M = 255;
    bool alaw = false;
    uint32_t colorFormat = 0;
};

KipDefectivePixelManagement::KipDefectivePixelManagement(bool hearOwnAttribs)
    : KipImageFilterBase(kSupportedColorFormats, 1), KuPropertyProvider(hearOwnAttribs), tResultObject(),
      m_statusUnconfigured("unconfigured"), m_statusInit("init"), m_statusAcquire("acquire"),
      m_statusConfigured("configured"), m_statusError("general error"),
      m_statusErrorCluster("error: cluster defects"), m_statusErrorNoisy("error: too noisy"), m_fixIgnore("ignore"),
      m_fixMark("mark"), m_fixInterpolate("interpolate"),
      m_progressDark(0, 0, 0, 100, 0, false, "DPM Dark pixel reference progress [%]"),
      m_progressGray(0, 0, 0, 100, 0, false, "DPM Gray pixel reference progress [%]"),
      m_progressBright(0, 0, 0, 100, 0, false, "DPM Bright pixel reference progress [%]"),
      m_fixMode((unsigned long)PROPID_IMAGEPROC_DPM_FIX_MODE_INTERPOLATE,
                (unsigned long)PROPID_IMAGEPROC_DPM_FIX_MODE_INTERPOLATE,
                (unsigned long)PROPID_IMAGEPROC_DPM_FIX_MODE_IGNORE,
                (unsigned long)PROPID_IMAGEPROC_DPM_FIX_MODE_INTERPOLATE, 1ul, true,
                "DPM Mode of fixing defect pixels"),
      m_thresholdResult(0.0f, 0.0f, 0.0f, 100.0f, 0.1f, false, "DPM Resulting 'defective pixel' delta threshold [%]")
{
    // The record's enable, status and pixel count are published with the status names, the
    // progress values and the fix mode. The resulting threshold is only published by detect, once
    // a configuration has succeeded.
    tResultConfig& r = getrCurrent();
    for (KuBaseProperty* p : std::initializer_list<KuBaseProperty*>{
             &r.enable, &r.status, &m_statusUnconfigured, &m_statusInit, &m_statusAcquire, &m_statusConfigured,
             &m_statusError, &m_statusErrorCluster, &m_statusErrorNoisy, &r.pixelCount, &m_progressDark,
             &m_progressGray, &m_progressBright, &m_fixMode, &m_fixIgnore, &m_fixMark, &m_fixInterpolate})
        addProperty(p);
}

KipDefectivePixelManagement::~KipDefectivePixelManagement()
{
    // The record's properties die with the serialisable base, before the provider: unlink them here.
    tSetChangedSource::block();
    tResultConfig& r = getrCurrent();
    removeProperty(&r.enable);
    removeProperty(&r.status);
    removeProperty(&r.pixelCount);
}

// ---- settings ----

float KipDefectivePixelManagement::settingFloat(uint32_t id)
{
    // Without a settings object, the values come from the process-wide defaults. Any identifier
    // not listed falls back to the maximum threshold.
    if (m_settings)
        return m_settings->getConstPropertyReference(id).get<float>();
    auto& d = const_cast<SettingsConfig&>(defaultSettingsConfig());
    switch (id) {
    case PROPID_IMAGEPROC_DPM_TARGET_VALUE_DARK_F: return valueOf(d.targetDark);
    case PROPID_IMAGEPROC_DPM_TARGET_VALUE_GRAY_F: return valueOf(d.targetGray);
    case PROPID_IMAGEPROC_DPM_TARGET_VALUE_BRIGHT_F: return valueOf(d.targetBright);
    case PROPID_IMAGEPROC_DPM_TARGET_VALUE_TOLERANCE_F: return valueOf(d.targetTolerance);
    case PROPID_IMAGEPROC_DPM_DEFECT_THRESHOLD_MIN_F: return valueOf(d.thresholdMin);
    default: return valueOf(d.thresholdMax);
    }
}

int KipDefectivePixelManagement::settingInt(uint32_t id)
{
    if (m_settings)
        return m_settings->getConstPropertyReference(id).get<int>();
    auto& d = const_cast<SettingsConfig&>(defaultSettingsConfig());
    return id == PROPID_IMAGEPROC_DPM_PIXEL_COUNT_MAX_I ? valueOf(d.maxPixelCount) : valueOf(d.referenceImagesCount);
}

int KipDefectivePixelManagement::getReferenceImagesCount() { return settingInt(PROPID_IMAGEPROC_DPM_REFERENCE_IMAGES_COUNT_I); }
float KipDefectivePixelManagement::getTargetDark() { return settingFloat(PROPID_IMAGEPROC_DPM_TARGET_VALUE_DARK_F); }
float KipDefectivePixelManagement::getTargetGray() { return settingFloat(PROPID_IMAGEPROC_DPM_TARGET_VALUE_GRAY_F); }
float KipDefectivePixelManagement::getTargetBright() { return settingFloat(PROPID_IMAGEPROC_DPM_TARGET_VALUE_BRIGHT_F); }
float KipDefectivePixelManagement::getTargetTolerance() { return settingFloat(PROPID_IMAGEPROC_DPM_TARGET_VALUE_TOLERANCE_F); }
int KipDefectivePixelManagement::getMaxPixelCount() { return settingInt(PROPID_IMAGEPROC_DPM_PIXEL_COUNT_MAX_I); }
float KipDefectivePixelManagement::getThresholdMin() { return settingFloat(PROPID_IMAGEPROC_DPM_DEFECT_THRESHOLD_MIN_F); }
float KipDefectivePixelManagement::getThresholdMax() { return settingFloat(PROPID_IMAGEPROC_DPM_DEFECT_THRESHOLD_MAX_F); }

unsigned long KipDefectivePixelManagement::getStatus()
{
    return valueOf(getrCurrent().status);
}

unsigned long KipDefectivePixelManagement::getFixMode()
{
    return valueOf(m_fixMode);
}

void KipDefectivePixelManagement::setStatus(unsigned long status)
{
    writeValue(getrCurrent().status, status);
}

// ---- state transitions ----

void KipDefectivePixelManagement::reset()
{
    // The accumulators are released, not only cleared, and the resulting threshold is unpublished
    // until the next successful detection.
    tResultConfig& r = getrCurrent();
    r.pixels.clear();
    resetAccumulators(0);
    r.pixelCount.setValue(0);
    r.width = 0;
    r.height = 0;
    removeProperty(&m_thresholdResult);
    m_progressDark.setValue(0);
    m_progressGray.setValue(0);
    m_progressBright.setValue(0);
    m_thresholdResult.setValue(0.0f);
}

void KipDefectivePixelManagement::onPropertySet(uint32_t id, const KuVariant&, bool changed, KuVariant*)
{
    if (!changed)
        return;
    if (id == PROPID_IMAGEPROC_DPM_B) {
        // Turning enable off sends every status except configured back to unconfigured.
        if (getStatus() != PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED && !valueOf(getrCurrent().enable))
            setStatus(PROPID_IMAGEPROC_DPM_STATUS_UNCONFIGURED);
    } else if (id == PROPID_IMAGEPROC_DPM_STATUS_E) {
        const unsigned long status = getStatus();
        // Setting the status to unconfigured or init clears the result. Init then takes the image
        // size at the next process call.
        if (status == PROPID_IMAGEPROC_DPM_STATUS_UNCONFIGURED || status == PROPID_IMAGEPROC_DPM_STATUS_INIT)
            reset();
    }
}

KuVariant KipDefectivePixelManagement::setValue(uint32_t which, const tResultConfig& config)
{
    // Copied first: config may be one of our own records.
    tResultConfig record(config);
    const bool enable = valueOf(record.enable);
    const unsigned long status = valueOf(record.status);
    tResultConfig& r = getrCurrent();
    if (which == CURRENT) {
        // Unconfigured is written first. A changed status goes through onPropertySet, which resets
        // the record, so the copied values land on a cleared state. The record's own status is
        // written last.
        setStatus(PROPID_IMAGEPROC_DPM_STATUS_UNCONFIGURED);
        writeValue(r.enable, enable);
        r.width = record.width;
        r.height = record.height;
        r.pixelCount.setValue(valueOf(record.pixelCount));
        r.pixels = record.pixels;
        setStatus(status);
    } else if (which == DEFAULTS) {
        tResultConfig& d = getrDefaults();
        for (tResultConfig* t : {&d, &r}) {
            t->enable.setDefault(enable);
            t->status.setDefault(status);
        }
        d.width = record.width;
        d.height = record.height;
        d.pixelCount = record.pixelCount;
        d.pixels = record.pixels;
    }
    return KuVariant();
}

// ---- processing ----

bool KipDefectivePixelManagement::geometryOf(const KipImage& image, Geometry& g) const
{
    const KipImageFormat& f = image.getFormat();
    g.colorFormat = f.getColorFormat();
    g.B = int(f.getBytesPerPixel());
    g.W = int(f.getWidth());
    g.H = int(f.getHeight());
    g.pitch = image.getPitch();
    // One-byte and two-byte pixels only, with sizes that are positive and within the limit.
    if ((g.B != 1 && g.B != 2) || g.W <= 0 || g.H <= 0 || f.getWidth() > 0x7FFFFFF || f.getHeight() > 0x7FFFFFF)
        return false;
    // One checked range for all pixel access.
    const uint64_t row = uint64_t(g.W) * g.B;
    // The last row ends at pitch x (H - 1) + W x B. Example: W = 100, B = 2, H = 10 and pitch 256
    // need 256 x 9 + 200 = 2504 bytes.
    if (g.pitch < row || uint64_t(g.pitch) * (g.H - 1) + row > image.getDataBuffer().getLength())
        return false;
    g.s = (g.colorFormat & kBayerFormats) ? 2 : 1;
    g.M = g.B == 1 ? 255 : 1023;
    // A-law expansion only applies to one-byte pixels.
    g.alaw = g.B == 1 && (f.getModifier() & kip::ALAW_COMPRESSED) != 0;
    return true;
}

void KipDefectivePixelManagement::process(KipImage& image)
{
    const uint32_t modifier = image.getModifier();
    if (!supports(image.getColorFormat()) || (modifier & kip::RUN_LENGTH_ENCODED) || !valueOf(getrCurrent().enable) ||
        getStatus() == PROPID_IMAGEPROC_DPM_STATUS_UNCONFIGURED || m_correctedByCamera ||
        (modifier & kip::SUBSAMPLED))
        return;
    Geometry g;
    if (!geometryOf(image, g))
        return;
    // At least one image is required, so complete is never 0 for the divisions below.
    const int images = std::max(1, getReferenceImagesCount());
    const uint64_t complete = uint64_t(g.W) * uint64_t(g.H) * uint64_t(images);
    uint64_t totals[3] = {0, 0, 0};
    tResultConfig& r = getrCurrent();

    // Init clears everything, records the reference size and moves straight on to acquiring with
    // this same image.
    if (getStatus() == PROPID_IMAGEPROC_DPM_STATUS_INIT) {
        reset();
        r.width = uint32_t(g.W);
        r.height = uint32_t(g.H);
        setStatus(PROPID_IMAGEPROC_DPM_STATUS_ACQUIRE);
    }
    if (getStatus() == PROPID_IMAGEPROC_DPM_STATUS_ACQUIRE) {
        // A different image size during acquisition ends in the error status, and no pixels are
        // fixed in this call.
        if (r.width != uint32_t(g.W) || r.height != uint32_t(g.H)) {
            setStatus(PROPID_IMAGEPROC_DPM_STATUS_ERROR);
            return;
        }
        // The accumulators are (re)allocated to W x H, for example after reset has released them.
        if (getAccumulatorCount() != size_t(g.W) * size_t(g.H))
            resetAccumulators(size_t(g.W) * size_t(g.H));
        // Images smaller than a full window in either direction add nothing. The totals stay 0, so
        // no detection follows.
        if (g.W < 10 * g.s + 1 || g.H < 10 * g.s + 1)
            return;
        accumulate(image, g, totals);
        // 64 bits: W x H x N passes 32 bits for large sensors
        m_progressDark.setValue(int(totals[0] * 100 / complete));
        m_progressGray.setValue(int(totals[1] * 100 / complete));
        m_progressBright.setValue(int(totals[2] * 100 / complete));
    }
    // The totals are non-zero only after accumulation in this call, so detection runs once, on the
    // image that completes all three kinds, and the accumulators are released afterwards.
    if (totals[0] >= complete && totals[1] >= complete && totals[2] >= complete) {
        detect(image, g);
        resetAccumulators(0);
    }
    const unsigned long status = getStatus();
    // After a cluster error, listed pixels are still fixed unless the mode is interpolate. detect
    // sets the mode to mark, so the clustered pixels are marked.
    if (status == PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED ||
        (status == PROPID_IMAGEPROC_DPM_STATUS_ERROR_CLUSTER &&
         getFixMode() != PROPID_IMAGEPROC_DPM_FIX_MODE_INTERPOLATE))
        fixPixels(image, g);
}

void KipDefectivePixelManagement::accumulate(const KipImage& image, const Geometry& g, uint64_t totals[3])
{
    KindLimits limits;
    limits.target[0] = levelOf(getTargetDark(), g.M);
    limits.target[1] = levelOf(getTargetGray(), g.M);
    limits.target[2] = levelOf(getTargetBright(), g.M);
    limits.tolerance = levelOf(getTargetTolerance(), g.M);
    // The cap is at most 255, so the 8-bit per-pixel counts cannot wrap.
    limits.images = std::clamp(getReferenceImagesCount(), 1, 255);
    m_columnSums.resize(size_t(g.s) * g.W);
    m_columnCounts.resize(size_t(g.W));
    m_ring.resize(size_t(10 * g.s + 1) * size_t(g.W));
    m_rowMeans.resize(size_t(g.W));
    const unsigned char* data = image.getDataBuffer().getConstPtr();
    const uint8_t* table = g.alaw ? kip::alawExpansionTable.data() : kip::identityTable.data();
    const AccumulatorRow first{{m_sum[0].data(), m_sum[1].data(), m_sum[2].data()},
                               {m_count[0].data(), m_count[1].data(), m_count[2].data()}};
    auto run = [&](auto kernel) {
        kernel(data, g.pitch, g.W, g.H, table, limits, first, m_columnSums.data(), m_columnCounts.data(),
               m_ring.data(), m_rowMeans.data(), totals);
    };
    // Each combination of step and pixel size gets its own kernel, so S and B are compile-time
    // constants inside the loops.
    if (g.s == 1 && g.B == 1)
        run(accumulateKernel<1, 1>);
    else if (g.s == 1)
        run(accumulateKernel<1, 2>);
    else if (g.B == 1)
        run(accumulateKernel<2, 1>);
    else
        run(accumulateKernel<2, 2>);
}

void KipDefectivePixelManagement::resetAccumulators(size_t n)
{
    for (int kind = 0; kind < 3; ++kind) {
        if (n == 0) {
            // Swapping with an empty vector releases the memory, which clear would keep.
            std::vector<int32_t>().swap(m_sum[kind]);
            std::vector<uint8_t>().swap(m_count[kind]);
        } else {
            m_sum[kind].assign(n, 0);
            m_count[kind].assign(n, 0);
        }
    }
}

void KipDefectivePixelManagement::detect(const KipImage&, const Geometry& g)
{
    const int K = std::max(0, getMaxPixelCount());
    int thr = levelOf(getThresholdMin(), g.M);
    const float maxPct = getThresholdMax();
    // candidates is filled in scan order, and isCandidate's binary search depends on that order.
    std::vector<KuPoint<int>> candidates; // scan order: by y, then x
    std::vector<uint32_t> flags;
    bool clusters = false;
    double pct = double(thr) * 100.0 / g.M;
    // The format is shifted back by the sensor offset so that colours are looked up at image
    // positions.
    const uint32_t phase = KipShiftBayerFormat(g.colorFormat, -m_sensorOffset.x(), -m_sensorOffset.y());
    auto isCandidate = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= g.W || y >= g.H)
            return false;
        return std::binary_search(candidates.begin(), candidates.end(), KuPoint<int>(x, y),
                                  [](const KuPoint<int>& a, const KuPoint<int>& b) {
                                      return a.y() != b.y() ? a.y() < b.y() : a.x() < b.x();
                                  });
    };
    for (;;) {
        candidates.clear();
        // The scan stops at K + 1 candidates, which is already enough to know there are too many.
        for (int y = 0; y < g.H && int(candidates.size()) <= K; ++y)
            for (int x = 0; x < g.W && int(candidates.size()) <= K; ++x) {
                const size_t i = size_t(y) * g.W + x;
                for (int kind = 0; kind < 3; ++kind)
                    if (m_count[kind][i] && std::abs(m_sum[kind][i] / int32_t(m_count[kind][i])) > thr) {
                        candidates.emplace_back(x, y);
                        break;
                    }
            }
        clusters = false;
        if (int(candidates.size()) <= K) {
            flags.assign(candidates.size(), 0);
            const int s = g.s;
            for (size_t i = 0; i < candidates.size(); ++i) {
                const int x = candidates[i].x(), y = candidates[i].y();
                uint32_t f = 0;
                // Where the colour test gives 2, the neighbours are the diagonal pairs: 5 and 6
                // mark which pair is free, and bit 4 means diagonal. Elsewhere, bit 1 marks a free
                // horizontal pair and bit 2 a free vertical pair at distance s.
                if (KipBayerColorAt(phase, candidates[i]) == 2) {
                    if (!isCandidate(x - 1, y - 1) && !isCandidate(x + 1, y + 1))
                        f |= 5;
                    if (!isCandidate(x + 1, y - 1) && !isCandidate(x - 1, y + 1))
                        f |= 6;
                } else {
                    if (!isCandidate(x - s, y) && !isCandidate(x + s, y))
                        f |= 1;
                    if (!isCandidate(x, y - s) && !isCandidate(x, y + s))
                        f |= 2;
                }
                flags[i] = f;
                // A flag of 0 means no pair is free of candidates, which counts as a cluster.
                clusters = clusters || f == 0;
            }
            if (!clusters)
                break;
        }
        // With too many candidates or any cluster, the threshold rises by one level and the scan
        // repeats, until the threshold passes the maximum percentage.
        ++thr;
        pct = double(thr) * 100.0 / g.M;
        if (pct > double(maxPct))
            break;
    }

    tResultConfig& r = getrCurrent();
    // Too many candidates even at the last threshold: the status becomes noisy, and the stored
    // pixel list is left as it was.
    if (int(candidates.size()) > K) {
        setStatus(PROPID_IMAGEPROC_DPM_STATUS_ERROR_NOISY);
        return;
    }
    r.pixels.clear();
    for (size_t i = 0; i < candidates.size(); ++i)
        r.pixels.insert(tDefectPixel{candidates[i] + m_sensorOffset, flags[i]});
    r.pixelCount.setValue(int(candidates.size()));
    writeValue(m_fixMode, (unsigned long)PROPID_IMAGEPROC_DPM_FIX_MODE_MARK);
    // Clusters that remain at the last threshold are kept with flag 0. The threshold is not
    // published in that case.
    if (clusters) {
        setStatus(PROPID_IMAGEPROC_DPM_STATUS_ERROR_CLUSTER);
        return;
    }
    pct = double(thr) * 100.0 / g.M;
    // The percentage is rounded to one decimal: thr 26 with M 255 gives 10.196, then trunc(101.96
    // + 0.5) / 10 = 10.1.
    m_thresholdResult.setValue(float(std::trunc(pct * 10.0 + 0.5) / 10.0));
    addProperty(&m_thresholdResult);
    setStatus(PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED);
}

// ---- fixing ----

void KipDefectivePixelManagement::fixPixels(KipImage& image)
{
    Geometry g;
    // Images the filter does not support, or whose geometry is invalid, are left unchanged.
    if (supports(image.getColorFormat()) && geometryOf(image, g))
        fixPixels(image, g);
}

void KipDefectivePixelManagement::fixPixels(KipImage& image, const Geometry& g)
{
    const unsigned long mode = getFixMode();
    if (mode == PROPID_IMAGEPROC_DPM_FIX_MODE_IGNORE)
        return;
    const tDefectSet& pixels = getrCurrent().pixels;
    // In the cluster error state, mark mode draws only the clustered pixels (flag 0).
    const bool clustersOnly = getStatus() == PROPID_IMAGEPROC_DPM_STATUS_ERROR_CLUSTER;
    const bool interpolate = mode == PROPID_IMAGEPROC_DPM_FIX_MODE_INTERPOLATE;
    const int s = g.s;
    const uint8_t* expand = g.alaw ? kip::alawExpansionTable.data() : kip::identityTable.data();
    const uint8_t* compress = g.alaw ? kip::alawCompressionTable.data() : kip::identityTable.data();
    unsigned char* data = nullptr; // taken (and unshared) at the first defect inside the image
    const uint32_t pitch = g.pitch;
    auto inside = [&](int x, int y) __attribute__((always_inline)) {
        return x >= 0 && y >= 0 && x < g.W && y < g.H;
    };
    auto read = [&](int x, int y) __attribute__((always_inline)) -> uint32_t {
        const unsigned char* p = data + size_t(y) * pitch;
        // Values are compared in linear terms: one-byte pixels go through the expansion (or
        // identity) table, and 10-bit words are rebuilt from their two bytes.
        return g.B == 1 ? expand[p[x]] : (uint32_t(p[2 * x]) << 2) | (p[2 * x + 1] & 3u);
    };
    auto write = [&](int x, int y, uint32_t u) __attribute__((always_inline)) {
        unsigned char* p = data + size_t(y) * pitch;
        if (g.B == 1) {
            // For one-byte pixels u is at most 255, because it is a mean of expanded values. The
            // value is compressed again before it is stored.
            p[x] = compress[u & 255];
        } else {
            p[2 * x] = uint8_t(u >> 2);
            p[2 * x + 1] = uint8_t(u & 3);
        }
    };
    for (const tDefectPixel& d : pixels) {
        // Stored sensor positions become image positions again.
        const int X = d.position.x() - m_sensorOffset.x();
        const int Y = d.position.y() - m_sensorOffset.y();
        // nothing to write: outside the image, a cluster when interpolating, a marked pixel when
        // only clusters are marked
        if (!inside(X, Y) || (interpolate ? d.flags == 0 : (clustersOnly && d.flags != 0)))
            continue;
        if (!data)
            data = image.getDataBuffer().getPtr();
        if (interpolate) {
            uint32_t sum = 0, n = 0;
            auto add = [&](int x, int y) __attribute__((always_inline)) {
                if (inside(x, y)) {
                    sum += read(x, y);
                    ++n;
                }
            };
            // Bit 4 selects the diagonals, and bits 1 and 2 select which diagonal pairs are
            // averaged. The mean truncates: 100 and 105 give 102.
            if (d.flags & 4) {
                if (d.flags & 1) {
                    add(X - 1, Y - 1);
                    add(X + 1, Y + 1);
                }
                if (d.flags & 2) {
                    add(X + 1, Y - 1);
                    add(X - 1, Y + 1);
                }
            } else {
                if (d.flags & 1) {
                    add(X - s, Y);
                    add(X + s, Y);
                }
                if (d.flags & 2) {
                    add(X, Y - s);
                    add(X, Y + s);
                }
            }
            // A pixel whose chosen neighbours all lie outside the image keeps its value.
            if (n > 0)
                write(X, Y, sum / n);
        } else {
            // Twelve positions at distance 2s around the pixel: three on each side, in the rows
            // and columns -s, 0 and s.
            const int ring[12][2] = {{-s, -2 * s}, {0, -2 * s}, {s, -2 * s}, {-s, 2 * s},  {0, 2 * s},  {s, 2 * s},
                                     {-2 * s, -s}, {-2 * s, 0}, {-2 * s, s}, {2 * s, -s}, {2 * s, 0}, {2 * s, s}};
            if (X >= 2 * s && Y >= 2 * s && X + 2 * s < g.W && Y + 2 * s < g.H) {
                // the whole ring lies inside: full scale stored without further tests
                unsigned char* centre = data + size_t(Y) * g.pitch + size_t(X) * g.B;
                // Full scale is the compressed code of 255 for one-byte pixels. For 10-bit words,
                // the bytes 255 and 3 give 1023.
                const unsigned char full0 = g.B == 1 ? compress[255] : 255, full1 = 3;
                for (const auto& o : ring) {
                    unsigned char* p = centre + ptrdiff_t(o[1]) * ptrdiff_t(g.pitch) + ptrdiff_t(o[0]) * g.B;
                    p[0] = full0;
                    if (g.B == 2)
                        p[1] = full1;
                }
                continue;
            }
            // Near the border, each ring position is tested and only the ones inside the image are
            // written.
            for (const auto& o : ring)
                if (inside(X + o[0], Y + o[1]))
                    write(X + o[0], Y + o[1], uint32_t(g.M));
        }
    }
}
