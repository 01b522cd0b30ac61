#pragma once
// KgrbAutoWhiteBalancePlugin: balances the red, green and blue channels of a colour camera. On
// every fourth image it measures the three channel means in a region (the middle third) and nudges
// either the per-channel contrast of the port's correction table (filter mode) or the sensor's
// per-channel gains (gains mode) until the means agree; after eleven quiet measurements in a row it
// switches itself off. The two modes exclude each other.
//
// Steps smaller than one are taken at random (either the corrected channel or green moves); the
// generator is replaceable, so that a run can be repeated.

#include "grabber/kgrbconfigs.h"
#include "grabber/kgrbpluginbase.h"
#include "grabber/kgrbproperty.h"

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <string>

class KgrbAutoWhiteBalancePlugin : public KgrbPluginBase
{
public:
    // Draws a number from 0 to 32767.
    using tRandom = std::function<uint32_t()>;

    KgrbAutoWhiteBalancePlugin(const std::string& name, KgrbDevice* device, uint32_t sensorPortIndex);
    ~KgrbAutoWhiteBalancePlugin() override;

    void onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result) override;
    void notifyFormat(const KipImageFormat& format) override;
    void processImage(KgrbImage& image) override;

    // Replaces the generator (null: the plug-in's own MT19937 with its default seed).
    void setRandomGenerator(tRandom random);
    int32_t getQuietCount() const { return m_quietCount; }

private:
    bool gainsMode() const { return kgrbStoredValue<bool>(m_gains); }
    // Moves channel property c (0 red, 1 green, 2 blue) by delta steps, downwards for a positive
    // delta; clipped into the property's range, filter contrasts not below 1.0.
    void adjust(uint32_t channel, double delta);
    KuPropertyInterface* channelOwner() const;
    uint32_t draw();

    KgrbProperty<PROPID_PLUGIN_AUTO_WHITE_BALANCE_FILTER_B> m_filter;
    KgrbProperty<PROPID_PLUGIN_AUTO_WHITE_BALANCE_GAINS_B> m_gains;
    KgrbProperty<PROPID_PLUGIN_AUTO_WHITE_BALANCE_ROI_RECT_I> m_roi;
    bool m_roiPublished = false;
    int32_t m_lastWidth = 0;
    int32_t m_lastHeight = 0;
    int32_t m_countdown = 0;
    int32_t m_quietCount = 0;
    // The settings the balance moves (red, green, blue): those of the mode switched on last.
    std::array<uint32_t, 3> m_channels{};
    std::mt19937 m_generator;
    tRandom m_random;
};
