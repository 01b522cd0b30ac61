#pragma once
// KgrbChannelBalancePlugin: calibrates the four pixel sites of each 2 x 2 cell of a colour sensor
// that runs in monochrome mode towards equal values. It looks at cells whose bottom-right pixel is
// near one of three levels (dark 32, gray 128, bright 224), compares the mean corrected value of
// the other three sites with the bottom-right one at each level, and steps gamma, luminance and
// contrast of the red, green and blue groups of sensor port 0's correction table towards
// agreement; the master luminance follows until every channel reaches full scale.
//
// Only images that carry a four-channel table (LUT_CORRECTION_4CHANNEL_8_TO_8 or _10_TO_16) are
// measured: the sampling reads one table per site. A level with fewer than 500 cells stops the
// step.

#include "grabber/kgrbconfigs.h"
#include "grabber/kgrbpluginbase.h"
#include "grabber/kgrbproperty.h"
#include "image/correction/kipcorrectionlut.h"

#include <array>
#include <cstdint>
#include <string>

class KgrbChannelBalancePlugin : public KgrbPluginBase
{
public:
    static constexpr uint32_t MIN_CELLS = 500;

    // Per level (dark, gray, bright): cells counted and the sums of the four sites' corrected
    // values.
    struct tMeasurement
    {
        std::array<uint64_t, 3> cells{};
        std::array<std::array<uint64_t, 4>, 3> sums{};
    };

    KgrbChannelBalancePlugin(const std::string& name, KgrbDevice* device, uint32_t sensorPortIndex);
    ~KgrbChannelBalancePlugin() override;

    void onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result) override;
    void processImage(KgrbImage& image) override;

    const tMeasurement& getLastMeasurement() const { return m_measurement; }

private:
    // Follows the image's format and sensor port 0's colour settings.
    void prepareTable(const KipImageFormat& format, KipCorrectionLut& master);
    template <bool TenBit>
    void measure(const KgrbImage& image, uint32_t width, uint32_t height);
    void step(KipCorrectionLut& lut, const std::array<std::array<double, 3>, 3>& d, uint32_t modifier);

    KgrbProperty<PROPID_PLUGIN_AUTO_CHANNEL_BALANCE_FILTER_B> m_enable;
    KipCorrectionLut m_table;
    tMeasurement m_measurement;
    // Level of each reference value: 0 dark, 1 gray, 2 bright, 3 none.
    std::array<uint8_t, 256> m_levelOf{};
};
