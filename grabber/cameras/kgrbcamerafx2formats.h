#pragma once
// The source formats of the FX2 cameras without FPGA and what selecting one programs: the list
// depends on the sensor class and type, the monochrome mode, the product, bits 5 and 6 of the
// camera's "/feat" record, the firmware revision and the sizes of the sensor's regions; the
// programming of a format is the grab-flag word, the readout skip, the region, the HV71x1 clock
// divider and the extra bytes per line. Both are pure functions of their inputs, so that the
// grabber and the tests share them.

#include "foundation/geometry/kurect.h"
#include "foundation/geometry/kusize.h"
#include "image/kipimageformat.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kgrbfx2 {

constexpr uint32_t kClassHV71x1 = 0x100;
constexpr uint32_t kClassSAA7111A = 0x200;
constexpr uint32_t kClassMT9V403 = 0x300;
constexpr uint32_t kClassMT9x001 = 0x400;
constexpr uint32_t kClassMT9M413 = 0x500;
constexpr uint32_t kClassMT9V022 = 0x600;
constexpr uint32_t kTypeMT9T001 = 0x401;
constexpr uint32_t kTypeMT9M001 = 0x402;
// The decoder's firmware lists the bottom-field-first frames from this revision on.
constexpr int kFirmwareBottomFieldFirst = 1192;
// The scan mouse appends this footer to every image.
constexpr uint16_t kProductScanMouse = 0xC001;
constexpr uint32_t kScanMouseFooterBytes = 32;

struct tFormatInputs
{
    uint32_t sensorClass = 0;
    uint32_t sensorType = 0;
    bool monochrome = false;
    uint16_t productId = 0;
    bool feature5 = false;
    bool feature6 = false;
    int firmware = 0;
    KuRect<int> userRoi;
    KuSize<int> defaultRoi;
    KuRect<int> roi1of9;
    KuSize<int> sensorSize;
};

// The source formats in list order; with origins, per entry the index of the entry it is a copy
// of for another window (a VGA or "User ROI" entry of a full-size one), -1 for an entry of its own.
std::vector<KipImageFormat> buildFormats(const tFormatInputs& in, std::vector<int32_t>* origins = nullptr);

// What a format programs.
struct tProgramming
{
    uint32_t grabFlags = 0;
    // Readout skip (MT9V022 and MT9x001).
    std::optional<int> skip;
    // The region, or reset to the default region.
    std::optional<KuRect<int>> region;
    // A region of this size centred in the maximum region (KgrbBaseCamera::centerRect).
    std::optional<KuSize<int>> centredRegion;
    bool resetRegion = false;
    // HV71x1 master clock divider.
    std::optional<int> clockDivider;
    // MT9V022: reduce the data rate.
    std::optional<bool> reduceDataRate;
    // MT9V022: the lower bound of the pixel clock in MHz when it is adjustable.
    std::optional<float> pixelClockLow;
    uint32_t binningFactor = 1;
    // Extra pixels per line and rows.
    KuSize<int> lineExtra;
};

struct tProgramInputs
{
    uint32_t sensorClass = 0;
    uint32_t sensorType = 0;
    bool usbHighSpeed = true;
    bool feature5 = false;
    KuRect<int> userRoi;
    KuRect<int> roi1of9;
};

// The sensor programming of format index of the list (format = list[index]); the two grab-flag
// bits of the format's pixel size and the variable length are added by the caller.
tProgramming programFormat(const tProgramInputs& in, uint32_t index, const KipImageFormat& format);

} // namespace kgrbfx2
