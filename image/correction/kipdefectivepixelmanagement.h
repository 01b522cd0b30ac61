#pragma once
// KipDefectivePixelManagement: finds the pixels of a sensor that deviate from their same-colour
// neighbourhood in dark, gray and bright scenes, keeps them as a defect map ("dpmr"), and then
// marks or interpolates them in every image.
//
// Status: UNCONFIGURED -> (write INIT) -> INIT -> first image -> ACQUIRE -> CONFIGURED, or ERROR
// (image size changed), ERROR_CLUSTER (defects without a free neighbour pair), ERROR_NOISY (too
// many defects even at the maximum threshold). Images are fixed in CONFIGURED, and in
// ERROR_CLUSTER unless the fix mode is INTERPOLATE.
//
// Pixel values: 8-bit pixels (through the A-law expansion for ALAW_COMPRESSED images) or 10-bit
// words (b0 << 2) | (b1 & 3); full scale M = 255 or 1023. Bayer images work per colour phase
// (step s = 2).

#include "foundation/geometry/kupoint.h"
#include "foundation/properties/kuproperty.h"
#include "foundation/properties/kupropertyenumval.h"
#include "foundation/properties/kupropertyprovider.h"
#include "foundation/records/kuserializableobject.h"
#include "image/correction/kipdefectivepixelmanagementconfigs.h"
#include "image/correction/kipimagefilterbase.h"

#include <cstdint>
#include <vector>

// The colour of the top-left pixel of the format shifted by the position: 2 green, 4 blue,
// 1 red, 7 for formats that are not Bayer.
uint32_t KipBayerColorAt(uint32_t colorFormat, const KuPoint<int>& position);

class KipDefectivePixelManagement : public KipImageFilterBase,
                                    public KuPropertyProvider,
                                    public KuSerializableObject<KipDefectivePixelManagementConfigs::ResultConfig>
{
public:
    using tResultConfig = KipDefectivePixelManagementConfigs::ResultConfig;
    using tResultObject = KuSerializableObject<tResultConfig>;
    using tDefectPixel = KipDefectivePixelManagementConfigs::tDefectPixel;

    // Per pixel of the acquisition image: deviation sums (32 bits, so that many large deviations
    // of 10-bit images cannot wrap) and sample counts, for dark, gray and bright scenes.
    struct tReferenceAccumulator
    {
        int32_t sum[3];
        uint8_t count[3];
    };

    // Gray 8/10-bit and the eight Bayer formats.
    static constexpr uint32_t kSupportedColorFormats = 0xFBC40;

    explicit KipDefectivePixelManagement(bool hearOwnAttribs = true);
    ~KipDefectivePixelManagement() override;

    // The settings holder ("dpms" properties 0x4103..0x4109, 0x410B), read at every use. Without
    // one the process-wide default settings apply.
    void setSettingsInterface(KuPropertyInterface* settings) { m_settings = settings; }
    // The sensor position of the top-left pixel of the images that follow.
    void setSensorOffset(const KuPoint<int>& offset) { m_sensorOffset = offset; }
    const KuPoint<int>& getSensorOffset() const { return m_sensorOffset; }
    // While set, the camera fixes the defects itself and images pass untouched.
    void setCorrectedByCamera(bool corrected) { m_correctedByCamera = corrected; }
    bool isCorrectedByCamera() const { return m_correctedByCamera; }

    // Acquisition, detection and fixing for one image, in place. Images of other formats,
    // run-length encoded or subsampled ones, and data shorter than the format asks for pass
    // untouched.
    void process(KipImage& image) override;
    // Applies the map to the image in place according to the fix mode.
    void fixPixels(KipImage& image);
    // Empties the map and accumulators, zeroes the counts and progress, hides the threshold result.
    void reset();

    // ---- settings, read through the holder ----
    int getReferenceImagesCount();
    float getTargetDark();
    float getTargetGray();
    float getTargetBright();
    float getTargetTolerance();
    int getMaxPixelCount();
    float getThresholdMin();
    float getThresholdMax();

    // ---- state ----
    unsigned long getStatus();
    unsigned long getFixMode();
    const KipDefectivePixelManagementConfigs::tDefectSet& getPixels() const { return getCurrent().pixels; }
    // The accumulators of the acquisition image, row by row (none outside acquisition).
    size_t getAccumulatorCount() const { return m_count[0].size(); }
    tReferenceAccumulator getAccumulator(size_t index) const
    {
        return {{m_sum[0][index], m_sum[1][index], m_sum[2][index]},
                {m_count[0][index], m_count[1][index], m_count[2][index]}};
    }

    // ---- the record ----
    // 0: via UNCONFIGURED, the record's enable, size, count, map and finally its status are
    // installed (INIT starts over). 1: enable and status become default attributes; the defaults
    // record takes size, count and map. Others: nothing. No record callback fires.
    using tResultObject::getValue;
    using tResultObject::setValue;
    KuVariant setValue(uint32_t which, const tResultConfig& config) override;

    // ---- provider hook: status and enable transitions ----
    void onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result) override;

private:
    struct Geometry;
    bool geometryOf(const KipImage& image, Geometry& g) const;
    void setStatus(unsigned long status);
    void accumulate(const KipImage& image, const Geometry& g, uint64_t totals[3]);
    void detect(const KipImage& image, const Geometry& g);
    void fixPixels(KipImage& image, const Geometry& g);
    float settingFloat(uint32_t id);
    int settingInt(uint32_t id);

    KuPropertyInterface* m_settings = nullptr;
    KuPoint<int> m_sensorOffset;
    bool m_correctedByCamera = false;
    // The accumulators, one array per field and kind (the update loop runs over whole rows).
    std::vector<int32_t> m_sum[3];
    std::vector<uint8_t> m_count[3];
    void resetAccumulators(size_t n);
    // Scratch of the acquisition, kept between images: decoded rows, column sums and counts, means.
    std::vector<int32_t> m_columnSums;
    std::vector<uint16_t> m_columnCounts;
    std::vector<uint16_t> m_ring;
    std::vector<int32_t> m_rowMeans;

    KuPropertyEnumval<PROPID_IMAGEPROC_DPM_STATUS_UNCONFIGURED> m_statusUnconfigured;
    KuPropertyEnumval<PROPID_IMAGEPROC_DPM_STATUS_INIT> m_statusInit;
    KuPropertyEnumval<PROPID_IMAGEPROC_DPM_STATUS_ACQUIRE> m_statusAcquire;
    KuPropertyEnumval<PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED> m_statusConfigured;
    KuPropertyEnumval<PROPID_IMAGEPROC_DPM_STATUS_ERROR> m_statusError;
    KuPropertyEnumval<PROPID_IMAGEPROC_DPM_STATUS_ERROR_CLUSTER> m_statusErrorCluster;
    KuPropertyEnumval<PROPID_IMAGEPROC_DPM_STATUS_ERROR_NOISY> m_statusErrorNoisy;
    KuPropertyEnumval<PROPID_IMAGEPROC_DPM_FIX_MODE_IGNORE> m_fixIgnore;
    KuPropertyEnumval<PROPID_IMAGEPROC_DPM_FIX_MODE_MARK> m_fixMark;
    KuPropertyEnumval<PROPID_IMAGEPROC_DPM_FIX_MODE_INTERPOLATE> m_fixInterpolate;
    KuProperty<PROPID_IMAGEPROC_DPM_REFERENCE_PROGRESS_DARK_I> m_progressDark;
    KuProperty<PROPID_IMAGEPROC_DPM_REFERENCE_PROGRESS_GRAY_I> m_progressGray;
    KuProperty<PROPID_IMAGEPROC_DPM_REFERENCE_PROGRESS_BRIGHT_I> m_progressBright;
    KuProperty<PROPID_IMAGEPROC_DPM_FIX_MODE_E> m_fixMode;
    KuProperty<PROPID_IMAGEPROC_DPM_DEFECT_THRESHOLD_RESULT_F> m_thresholdResult;
};
