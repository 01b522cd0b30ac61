#pragma once
// Defective pixel management's records: "dpms", the tunable settings, and "dpmr", the defect map
// with the filter's enable and status; plus the settings holder that publishes "dpms".

#include "foundation/geometry/kupoint.h"
#include "foundation/properties/kuproperty.h"
#include "foundation/properties/kupropertyenumval.h"
#include "foundation/properties/kupropertyprovider.h"
#include "foundation/records/kuserializableobject.h"

#include <cstdint>
#include <set>
#include <string>

KU_PROPERTY_ENUMVAL(PROPID_IMAGEPROC_DPM_STATUS_UNCONFIGURED, PROPID_IMAGEPROC_DPM_STATUS_E, 0)
KU_PROPERTY_ENUMVAL(PROPID_IMAGEPROC_DPM_STATUS_INIT, PROPID_IMAGEPROC_DPM_STATUS_E, 1)
KU_PROPERTY_ENUMVAL(PROPID_IMAGEPROC_DPM_STATUS_ACQUIRE, PROPID_IMAGEPROC_DPM_STATUS_E, 2)
KU_PROPERTY_ENUMVAL(PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED, PROPID_IMAGEPROC_DPM_STATUS_E, 3)
KU_PROPERTY_ENUMVAL(PROPID_IMAGEPROC_DPM_STATUS_ERROR, PROPID_IMAGEPROC_DPM_STATUS_E, 4)
KU_PROPERTY_ENUMVAL(PROPID_IMAGEPROC_DPM_STATUS_ERROR_CLUSTER, PROPID_IMAGEPROC_DPM_STATUS_E, 5)
KU_PROPERTY_ENUMVAL(PROPID_IMAGEPROC_DPM_STATUS_ERROR_NOISY, PROPID_IMAGEPROC_DPM_STATUS_E, 6)
KU_PROPERTY_ENUMVAL(PROPID_IMAGEPROC_DPM_FIX_MODE_IGNORE, PROPID_IMAGEPROC_DPM_FIX_MODE_E, 0)
KU_PROPERTY_ENUMVAL(PROPID_IMAGEPROC_DPM_FIX_MODE_MARK, PROPID_IMAGEPROC_DPM_FIX_MODE_E, 1)
KU_PROPERTY_ENUMVAL(PROPID_IMAGEPROC_DPM_FIX_MODE_INTERPOLATE, PROPID_IMAGEPROC_DPM_FIX_MODE_E, 2)

class KuBitFileBuffer;

// Bits up to and including the highest set bit; 0 for 0.
uint32_t KipBitLength(uint32_t value);

namespace KipDefectivePixelManagementConfigs {

// One defective pixel: its sensor position (image position plus the sensor offset at detection)
// and which neighbour pairs may replace it:
//   bit 0  the first pair is usable (horizontal; for green Bayer pixels up-left/down-right)
//   bit 1  the second pair is usable (vertical; for green Bayer pixels up-right/down-left)
//   bit 2  the pairs are diagonal (a green Bayer pixel)
// Flags 0: a cluster defect. Ordered by position (y, then x).
struct tDefectPixel
{
    KuPoint<int> position;
    uint32_t flags = 0;

    bool operator<(const tDefectPixel& other) const
    {
        return position.y() != other.position.y() ? position.y() < other.position.y()
                                                   : position.x() < other.position.x();
    }
};
using tDefectSet = std::set<tDefectPixel>;

// "dpms", 73 bits after the fill count: maximum defect count (7 bits), dark, gray and bright
// targets, tolerance, minimum and maximum threshold (each percentage x 10 rounded, 10 bits), images
// per target (6 bits). Percentages are of the image's full scale (255 or 1023).
class SettingsConfig
{
public:
    SettingsConfig();
    SettingsConfig(const SettingsConfig& other);
    SettingsConfig& operator=(const SettingsConfig& other);

    KuProperty<PROPID_IMAGEPROC_DPM_PIXEL_COUNT_MAX_I> maxPixelCount;
    KuProperty<PROPID_IMAGEPROC_DPM_TARGET_VALUE_DARK_F> targetDark;
    KuProperty<PROPID_IMAGEPROC_DPM_TARGET_VALUE_GRAY_F> targetGray;
    KuProperty<PROPID_IMAGEPROC_DPM_TARGET_VALUE_BRIGHT_F> targetBright;
    KuProperty<PROPID_IMAGEPROC_DPM_TARGET_VALUE_TOLERANCE_F> targetTolerance;
    KuProperty<PROPID_IMAGEPROC_DPM_DEFECT_THRESHOLD_MIN_F> thresholdMin;
    KuProperty<PROPID_IMAGEPROC_DPM_DEFECT_THRESHOLD_MAX_F> thresholdMax;
    KuProperty<PROPID_IMAGEPROC_DPM_REFERENCE_IMAGES_COUNT_I> referenceImagesCount;

    static std::string serializableName() { return "dpms"; }
    static SettingsConfig serializableDefault();
    void writeRecord(KuBitFileBuffer& file);
    void readRecord(KuBitFileBuffer& file);
};

// "dpmr" after the fill count:
//   enable (1), status index 0..6 (3); unless the status is UNCONFIGURED:
//   X (4), Y (4), F - 1 (2), width (X), height (Y), N (7), then N times x (X), y (Y), flags (F).
// X and Y are the bit lengths of the largest of width (height) and every stored x (y), so that no
// position is cut; F is 3.
class ResultConfig
{
public:
    ResultConfig();
    ResultConfig(const ResultConfig& other);
    ResultConfig& operator=(const ResultConfig& other);

    KuProperty<PROPID_IMAGEPROC_DPM_B> enable;
    KuProperty<PROPID_IMAGEPROC_DPM_STATUS_E> status;
    uint32_t width = 0;  // of the images the map was acquired from
    uint32_t height = 0;
    KuProperty<PROPID_IMAGEPROC_DPM_PIXEL_COUNT_I> pixelCount;
    tDefectSet pixels;

    static std::string serializableName() { return "dpmr"; }
    static ResultConfig serializableDefault();
    void writeRecord(KuBitFileBuffer& file);
    // Reads over a copy of the defaults. A stream that ends inside the pixel list, or whose count
    // disagrees with the distinct positions read, loads as status ERROR with an empty map and
    // count 0; nothing is read past the stream's end.
    void readRecord(KuBitFileBuffer& file);
};

const SettingsConfig& defaultSettingsConfig();
const ResultConfig& defaultResultConfig();

// The settings holder: publishes the eight properties of its current "dpms" record, in record
// order; filters read them by identifier.
class SettingsConfigObject : public KuPropertyProvider, public KuSerializableObject<SettingsConfig>
{
public:
    explicit SettingsConfigObject(bool hearOwnAttribs = true);
    ~SettingsConfigObject() override;

    // 0: the values are written through the published properties in record order (range rules
    // apply); 1: they become the default attribute of the defaults record's and of the published
    // properties. Others: nothing. No record callback fires; the result is empty.
    using KuSerializableObject<SettingsConfig>::getValue;
    using KuSerializableObject<SettingsConfig>::setValue;
    KuVariant setValue(uint32_t which, const SettingsConfig& config) override;
};

} // namespace KipDefectivePixelManagementConfigs
