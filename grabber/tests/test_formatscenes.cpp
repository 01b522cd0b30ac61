// Every entry of every simulated camera's format lists shows the scene, as the program shows it:
// the camera plugged as a user gets it (the FX2 cameras 0x0B12 and 0x0C12, the FPGA cameras 0xFC12
// and 0xFC00 with each of its ports, the Ethernet camera as zelethcamsim serves it), opened as a
// KgrbDevice, each entry chosen, an image of each of its ports locked and converted as the viewer
// converts it. The picture shows every band of the scene where the scene has it (sim/sensorscene.h):
// the grey steps rising along its top, the colour patches (in their colours on a colour entry, in
// their grey levels on a grey one), the grey card in the middle, the fine detail beside it (lines,
// a checker board and the mid-grey field), the bright bar across the detail and the scrolling ramp
// of the strip at the bottom, each within a few levels of what the sensor's light makes of it. An
// entry the camera cannot produce (an error, a missing image) fails like one that shows a pattern.
#include "grabber/tests/ethgrabfixture.h"
#include "grabber/tests/usbdevicefixture.h"

#include "grabber/kgrbdevice.h"
#include "image/kipimageconverter.h"
#include "image/kipimageformat.h"
#include "sim/fx2fpgacamera.h"
#include "sim/sensorscene.h"
#include "sim/simusbbus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A picture as the viewer shows it (ARGB, upright), read through the scene's coordinates: the
// picture shows its camera's array of arrayWidth x arrayHeight pixels from the window centred on
// it, one picture pixel for every step sensor pixels. Columns [skipFrom, skipTo) of the picture
// (the moving bar) can be left out of what it measures.
class ScenePicture
{
public:
    ScenePicture(const KipImage& image, uint32_t step, uint32_t arrayWidth, uint32_t arrayHeight)
        : m_width(uint32_t(image.getSize().width())), m_height(uint32_t(image.getSize().height())),
          m_pitch(image.getPitch()), m_data(image.getDataBuffer().getConstPtr()), m_step(step),
          m_arrayWidth(std::max(arrayWidth, m_width * step)), m_arrayHeight(std::max(arrayHeight, m_height * step))
    {
    }
    // The mean of channel c (0 red, 1 green, 2 blue; 3 their mean) over the scene's rectangle of
    // fractions [fx0, fx1) x [fy0, fy1) of the array; none when it is not inside the picture.
    std::optional<double> mean(double fx0, double fy0, double fx1, double fy1, uint32_t c) const
    {
        int x0 = column(fx0), x1 = column(fx1), y0 = row(fy0), y1 = row(fy1);
        clip(x0, y0, x1, y1, 0, 0);
        if (x0 < 0 || y0 < 0 || x1 > int(m_width) || y1 > int(m_height) || x1 - x0 < 2 || y1 - y0 < 2)
            return std::nullopt;
        double sum = 0;
        size_t count = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if (!skipped(x)) {
                    sum += level(x, y, c);
                    ++count;
                }
        return count ? std::optional<double>(sum / double(count)) : std::nullopt;
    }
    // The mean difference of the channels' mean between the rectangle's pixels and their
    // neighbours dx columns right and dy rows down: near 0 on an even area, large on a mosaic or
    // across one-pixel detail.
    std::optional<double> difference(double fx0, double fy0, double fx1, double fy1, int dx, int dy) const
    {
        int x0 = column(fx0), x1 = column(fx1), y0 = row(fy0), y1 = row(fy1);
        clip(x0, y0, x1, y1, dx, dy);
        if (x0 < 0 || y0 < 0 || x1 + dx > int(m_width) || y1 + dy > int(m_height) || x1 - x0 < 2 || y1 - y0 < 2)
            return std::nullopt;
        double sum = 0;
        size_t count = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if (!skipped(x) && !skipped(x + dx)) {
                    sum += std::abs(level(x + dx, y + dy, 3) - level(x, y, 3));
                    ++count;
                }
        return count ? std::optional<double>(sum / double(count)) : std::nullopt;
    }
    // The mean difference to the right and lower neighbours.
    std::optional<double> roughness(double fx0, double fy0, double fx1, double fy1) const
    {
        const std::optional<double> across = difference(fx0, fy0, fx1, fy1, 1, 0);
        const std::optional<double> down = difference(fx0, fy0, fx1, fy1, 0, 1);
        if (!across || !down)
            return std::nullopt;
        return (*across + *down) / 2;
    }
    // The channels' mean of each picture column over the rows of fractions [fy0, fy1); empty when
    // they are not inside the picture.
    std::vector<double> columnProfile(double fy0, double fy1) const
    {
        const int y0 = row(fy0), y1 = row(fy1);
        if (y0 < 0 || y1 > int(m_height) || y1 - y0 < 2)
            return {};
        std::vector<double> profile(m_width, 0.0);
        for (int y = y0; y < y1; ++y)
            for (uint32_t x = 0; x < m_width; ++x)
                profile[x] += level(int(x), y, 3);
        for (double& v : profile)
            v /= double(y1 - y0);
        return profile;
    }
    // From now on a rectangle that the picture cuts is measured where the picture has it (but for
    // a border of two pixels, which an interpolation makes of fewer neighbours), not left out.
    void clipToPicture() { m_clip = true; }
    void skipColumns(int from, int to)
    {
        m_skipFrom = from;
        m_skipTo = to;
    }
    // The picture's column of the array's fraction f.
    int column(double f) const
    {
        return int(std::lround((f * m_arrayWidth - (m_arrayWidth - double(m_width) * m_step) / 2) / m_step));
    }
    uint32_t width() const { return m_width; }
    uint32_t step() const { return m_step; }
    uint32_t arrayWidth() const { return m_arrayWidth; }
    uint32_t arrayHeight() const { return m_arrayHeight; }

private:
    int row(double f) const
    {
        return int(std::lround((f * m_arrayHeight - (m_arrayHeight - double(m_height) * m_step) / 2) / m_step));
    }
    double level(int x, int y, uint32_t c) const
    {
        const uint8_t* p = m_data + size_t(y) * m_pitch + size_t(x) * 4;
        return c == 3 ? (p[0] + p[1] + p[2]) / 3.0 : p[2 - c];
    }
    bool skipped(int x) const { return x >= m_skipFrom && x < m_skipTo; }
    void clip(int& x0, int& y0, int& x1, int& y1, int dx, int dy) const
    {
        if (!m_clip)
            return;
        x0 = std::max(x0, 2);
        y0 = std::max(y0, 2);
        x1 = std::min(x1, int(m_width) - 2 - dx);
        y1 = std::min(y1, int(m_height) - 2 - dy);
    }

    uint32_t m_width;
    uint32_t m_height;
    uint32_t m_pitch;
    const uint8_t* m_data;
    uint32_t m_step;
    uint32_t m_arrayWidth;
    uint32_t m_arrayHeight;
    int m_skipFrom = 0;
    int m_skipTo = 0;
    bool m_clip = false;
};

// Sensor pixels per picture pixel and axis of an entry, by its description.
uint32_t stepOf(const KipImageFormat& f)
{
    const std::string& d = f.getDescription();
    if (d.find("Sub1/9") != std::string::npos)
        return 3;
    if (d.find("Bin1/16") != std::string::npos || d.find("Sub1/16") != std::string::npos)
        return 4;
    if (d.find("Sub1/4") != std::string::npos || d.find("Bin1/4") != std::string::npos ||
        d.find("binned 2x2") != std::string::npos)
        return 2;
    return 1;
}

bool isGrey(const KipImageFormat& f)
{
    const uint32_t c = uint32_t(f.getColorFormat());
    return c == kip::GRAY_8_BYTE || c == kip::GRAY_10_WORD || c == kip::GRAY_16_WORD;
}

// The scene's values of its bands (sim/sensorscene.cpp): card and mid-grey field, the lines' and
// checker's dark and bright pixels, the bar.
constexpr uint32_t kMidGrey = 512;
constexpr uint32_t kDetailDark = 200;
constexpr uint32_t kDetailBright = 800;
constexpr uint32_t kBar = 1000;

// The 8-bit value a sensor with that light gives channel c of a scene value (a grey sensor: the
// scene's green, through its green response).
double sensorLevel(const sim::tSensorLight& light, uint32_t c, uint32_t value)
{
    const uint32_t channel = light.filter == sim::eColorFilter::NONE ? 1 : c;
    const double exposure = light.exposureMs * light.gain / light.referenceExposureMs;
    return std::min(1023.0, std::floor(value * exposure * light.response[channel])) / 4.0;
}

// The scene's value that channel c of a sensor with that light sees at fractions (fx, fy) of its
// array (the steps, patches and card: the bands that stand still).
uint32_t sceneAt(const sim::tSensorLight& light, uint32_t c, double fx, double fy, uint32_t width, uint32_t height)
{
    const uint32_t channel = light.filter == sim::eColorFilter::NONE ? 1 : c;
    return sim::SensorScene::sceneValue(channel, uint32_t(fx * width), uint32_t(fy * height), width, height, 0);
}

// The picture's levels, per channel, of the scene's values: read off the grey steps' levels in the
// same picture, which the sensor gave known values, and so as the program's correction and
// conversion shape them.
class SceneLevels
{
public:
    explicit SceneLevels(const sim::tSensorLight& light) : m_light(light) {}
    void addStep(uint32_t value, const std::array<double, 3>& shown)
    {
        for (uint32_t c = 0; c < 3; ++c)
            m_levels[c].emplace_back(sensorLevel(m_light, c, value), shown[c]);
    }
    // The picture's level of channel c of a scene value: between the steps' levels around it.
    double shown(uint32_t c, uint32_t value) const
    {
        const double sensor = sensorLevel(m_light, c, value);
        const std::vector<std::pair<double, double>>& l = m_levels[c];
        size_t i = 1;
        while (i + 1 < l.size() && l[i].first < sensor)
            ++i;
        const auto& [x0, y0] = l[i - 1];
        const auto& [x1, y1] = l[i];
        return x1 > x0 ? y0 + (sensor - x0) * (y1 - y0) / (x1 - x0) : y0;
    }
    double shownMean(uint32_t value) const { return (shown(0, value) + shown(1, value) + shown(2, value)) / 3; }
    const sim::tSensorLight& light() const { return m_light; }

private:
    sim::tSensorLight m_light;
    std::array<std::vector<std::pair<double, double>>, 3> m_levels;
};

// What a picture is of: a colour sensor's colours, a grey sensor's levels, or a colour sensor's
// pixels turned grey (by weights of the program's own, which the test does not know).
enum class ePicture { COLOUR, GREY, GREY_OF_COLOUR };

// What is wrong with each band of a picture; a band that shows the scene adds nothing.
class BandCheck
{
public:
    BandCheck(ScenePicture& picture, const SceneLevels& levels, ePicture kind, double tolerance)
        : p(picture), levels(levels), kind(kind), tolerance(tolerance)
    {
    }
    // The rectangle's channels' mean within the levels of scene values low and high; false when
    // it is not inside the picture.
    bool levelBetween(const char* what, double fx0, double fy0, double fx1, double fy1, uint32_t low, uint32_t high)
    {
        const std::optional<double> m = p.mean(fx0, fy0, fx1, fy1, 3);
        if (!m)
            return false;
        const double from = levels.shownMean(low) - tolerance, to = levels.shownMean(high) + tolerance;
        if (*m < from || *m > to)
            faults << " " << what << " (" << int(*m) << ") not between " << int(from) << " and " << int(to);
        return true;
    }

    // A rectangle's channels against the levels of the scene's values there (per channel); false
    // when it is not inside the picture.
    bool levelsAre(const char* what, double fx0, double fy0, double fx1, double fy1,
                   const std::array<uint32_t, 3>& values)
    {
        std::ostringstream shown, wanted;
        bool wrong = false;
        for (uint32_t c = 0; c < 3; ++c) {
            const std::optional<double> m = p.mean(fx0, fy0, fx1, fy1, c);
            if (!m)
                return false;
            const double expected = levels.shown(c, values[c]);
            wrong = wrong || std::abs(*m - expected) > tolerance;
            shown << (c ? ", " : "") << int(std::lround(*m));
            wanted << (c ? ", " : "") << int(std::lround(expected));
        }
        if (wrong)
            faults << " " << what << " (r, g, b) " << shown.str() << " for " << wanted.str();
        return true;
    }
    // A rectangle even from pixel to pixel (no mosaic, no pattern).
    void even(const char* what, double fx0, double fy0, double fx1, double fy1)
    {
        if (const std::optional<double> r = p.roughness(fx0, fy0, fx1, fy1); r && *r > 3.0)
            faults << " " << what << " uneven (" << *r << " levels from pixel to pixel)";
    }

    std::ostringstream faults;
    ScenePicture& p;
    const SceneLevels& levels;
    const ePicture kind;
    const double tolerance;
};

// The grey steps: eight along the top, the first black, each even and brighter than the one
// before (those the picture holds, at least six); their levels are the scale of the other bands.
void checkSteps(BandCheck& check, SceneLevels& levels)
{
    const ScenePicture& p = check.p;
    uint32_t steps = 0;
    double before = -1;
    for (uint32_t k = 0; k < 8; ++k) {
        const double fx0 = (k + 0.2) / 8, fx1 = (k + 0.8) / 8, fy0 = 1.0 / 32, fy1 = 7.0 / 32;
        const std::optional<double> m = p.mean(fx0, fy0, fx1, fy1, 3);
        const std::optional<double> left = p.mean(fx0, fy0, (fx0 + fx1) / 2, fy1, 3);
        const std::optional<double> right = p.mean((fx0 + fx1) / 2, fy0, fx1, fy1, 3);
        if (!m || !left || !right) {
            before = -1;
            continue;
        }
        ++steps;
        if (std::abs(*left - *right) > 3.0)
            check.faults << " step " << k << " uneven (" << int(*left) << " | " << int(*right) << ")";
        if (k == 0 && *m > 10.0)
            check.faults << " step 0 not black (" << int(*m) << ")";
        if (before >= 0 && *m < before + 8.0)
            check.faults << " step " << k << " (" << int(*m) << ") not brighter than the one before (" << int(before)
                         << ")";
        before = *m;
        levels.addStep(sceneAt(levels.light(), 1, (fx0 + fx1) / 2, (fy0 + fy1) / 2, p.arrayWidth(), p.arrayHeight()),
                       {*p.mean(fx0, fy0, fx1, fy1, 0), *p.mean(fx0, fy0, fx1, fy1, 1), *p.mean(fx0, fy0, fx1, fy1, 2)});
    }
    if (steps < 6)
        check.faults << " only " << steps << " grey steps in the picture";
}

// The colour patches (at least four), each even, in the colours (a grey entry: the grey levels)
// the sensor's light makes of them.
void checkPatches(BandCheck& check)
{
    const ScenePicture& p = check.p;
    uint32_t patches = 0;
    for (uint32_t i = 0; i < 6; ++i) {
        const double fx0 = (6.0 * i + 2) / 36, fx1 = (6.0 * i + 4) / 36, fy0 = 0.27, fy1 = 0.30;
        const std::string name = "patch " + std::to_string(i);
        check.even(name.c_str(), fx0, fy0, fx1, fy1);
        if (check.kind == ePicture::GREY_OF_COLOUR) {
            // some mix of the patch's channels: between the dark and the bright ones
            patches += check.levelBetween(name.c_str(), fx0, fy0, fx1, fy1, 120, 900);
            continue;
        }
        std::array<uint32_t, 3> values{};
        for (uint32_t c = 0; c < 3; ++c)
            values[c] = sceneAt(check.levels.light(), c, (fx0 + fx1) / 2, (fy0 + fy1) / 2, p.arrayWidth(), p.arrayHeight());
        patches += check.levelsAre(name.c_str(), fx0, fy0, fx1, fy1, values);
    }
    if (patches < 4)
        check.faults << " only " << patches << " colour patches in the picture";
}

const char* const kNoBar = "no bar across the detail";
// The pictures taken again of an entry whose bar may be out of the picture.
constexpr uint32_t kBarRetries = 12;

// The bar across the detail band, a sixteenth of the array wide, brighter than anything else there,
// also in front of the card: found in the picture (it moves from frame to frame) and then left out
// of what the detail band's other checks measure. A picture of the whole width always shows some of it.
void checkBar(BandCheck& check)
{
    ScenePicture& p = check.p;
    const std::vector<double> below = p.columnProfile(0.70, 0.85);
    const std::vector<double> onCard = p.columnProfile(0.53, 0.64);
    if (below.empty())
        return;
    const double threshold = (check.levels.shownMean(kBar) + check.levels.shownMean(kDetailBright)) / 2;
    std::vector<std::pair<int, int>> runs;
    for (int x = 0; x < int(below.size()); ++x) {
        if (below[size_t(x)] <= threshold)
            continue;
        if (!runs.empty() && runs.back().second == x)
            runs.back().second = x + 1;
        else
            runs.emplace_back(x, x + 1);
    }
    const double width = double(p.arrayWidth() / 16) / p.step();
    if (runs.empty()) {
        // It starts at a multiple of 8 pixels and moves on by 8 a frame: a picture that leaves out
        // the bar (shows less than two of its pixels) at a few places only must show it again
        // within a few frames.
        const uint32_t margin = (p.arrayWidth() - std::min(p.arrayWidth(), p.width() * p.step())) / 2;
        const uint32_t barWidth = std::max(p.arrayWidth() / 16, 1u);
        uint32_t hidden = 0;
        for (uint32_t b = 0; b < p.arrayWidth(); b += 8) {
            const uint32_t from = std::max(b, margin), to = std::min(b + barWidth, p.arrayWidth() - margin);
            hidden += to < from + 2 * p.step();
        }
        if (hidden <= kBarRetries - 2)
            check.faults << " " << kNoBar;
        return;
    }
    if (runs.size() > 1) {
        check.faults << " " << runs.size() << " bright runs across the detail where one bar is";
        return;
    }
    const auto [x0, x1] = runs.front();
    const bool cut = x0 == 0 || x1 == int(p.width());
    if (x1 - x0 > width + 2 || (!cut && x1 - x0 < width - 2))
        check.faults << " the bar " << x1 - x0 << " columns wide for " << width;
    // in front of the card too (its middle: the edges blend with their neighbours)
    if (!onCard.empty() && x1 - x0 > 2) {
        double sum = 0;
        for (int x = x0 + 1; x < x1 - 1; ++x)
            sum += onCard[size_t(x)];
        if (x1 - x0 > 2 && sum / (x1 - x0 - 2) <= threshold)
            check.faults << " the bar not in front of the card (" << int(sum / (x1 - x0 - 2)) << ")";
    }
    p.skipColumns(x0 - 2, x1 + 2);
}

// The value channel c of a colour sensor with that filter sees of a one-pixel pattern (value(x, y)
// of the array's pixel): the mean over the filter's pixels of that channel, which the pattern
// repeats every two pixels (a one-pixel checker board: one value for each channel).
template <class Pattern>
std::array<uint32_t, 3> filteredValues(sim::eColorFilter filter, Pattern value)
{
    std::array<uint32_t, 3> sum{}, count{};
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 2; ++x) {
            const uint32_t c = sim::SensorScene::filterChannel(filter, x, y);
            sum[c] += value(x, y);
            ++count[c];
        }
    for (uint32_t c = 0; c < 3; ++c)
        sum[c] = count[c] ? sum[c] / count[c] : 0;
    return sum;
}

// The grey card over the middle of the patches and the detail; the mid-grey field right of the
// detail; the lines and the checker board. A grey picture shows their one-pixel detail as such
// (lines: from column to column only; checker: both ways) or, where it has fewer pixels than the
// sensor, as the even level its skipping or binning gives (that of the dark or the bright pixels,
// or their mean). A colour sensor's filter sees each channel of them through its own pixels only:
// a channel's level is the mean of the detail at that channel's pixels.
void checkCardAndDetail(BandCheck& check)
{
    const ScenePicture& p = check.p;
    const std::array<uint32_t, 3> grey{kMidGrey, kMidGrey, kMidGrey};
    check.even("card", 0.36, 0.36, 0.64, 0.47);
    if (!check.levelsAre("card", 0.36, 0.36, 0.64, 0.47, grey))
        check.faults << " no card in the picture";
    check.even("card before the detail", 0.36, 0.53, 0.64, 0.64);
    check.levelsAre("card before the detail", 0.36, 0.53, 0.64, 0.64, grey);
    check.even("mid-grey field", 0.71, 0.53, 0.97, 0.85);
    check.levelsAre("mid-grey field", 0.71, 0.53, 0.97, 0.85, grey);

    const double dark = check.levels.shownMean(kDetailDark), bright = check.levels.shownMean(kDetailBright);
    const auto lines = [](uint32_t x, uint32_t) { return x & 1 ? kDetailBright : kDetailDark; };
    const auto checker = [](uint32_t x, uint32_t y) { return (x ^ y) & 1 ? kDetailBright : kDetailDark; };
    const sim::eColorFilter filter = check.levels.light().filter;
    struct tDetail
    {
        const char* name;
        double fx0, fy0, fx1, fy1;
        bool checker;
        std::array<uint32_t, 3> filtered;
    };
    for (const tDetail& d : {tDetail{"lines", 0.02, 0.53, 0.23, 0.85, false, filteredValues(filter, lines)},
                             tDetail{"checker", 0.27, 0.70, 0.48, 0.85, true, filteredValues(filter, checker)}}) {
        if (check.kind == ePicture::COLOUR) {
            check.levelsAre(d.name, d.fx0, d.fy0, d.fx1, d.fy1, d.filtered);
            continue;
        }
        if (check.kind == ePicture::GREY_OF_COLOUR) {
            check.levelBetween(d.name, d.fx0, d.fy0, d.fx1, d.fy1, kDetailDark, kDetailBright);
            continue;
        }
        const std::optional<double> m = p.mean(d.fx0, d.fy0, d.fx1, d.fy1, 3);
        const std::optional<double> across = p.difference(d.fx0, d.fy0, d.fx1, d.fy1, 1, 0);
        const std::optional<double> down = p.difference(d.fx0, d.fy0, d.fx1, d.fy1, 0, 1);
        if (!m || !across || !down)
            continue;
        const auto near = [&](double level) { return std::abs(*m - level) <= check.tolerance; };
        // one pixel on, one off
        const double swing = (bright - dark) / 2;
        const bool detailed =
            *across > swing && (d.checker ? *down > swing : *down < 3.0) && near((dark + bright) / 2);
        const bool even = *across < 3.0 && *down < 3.0 &&
                          (near(dark) || near(bright) || near(check.levels.shownMean((kDetailDark + kDetailBright) / 2)));
        if (!detailed && !even)
            check.faults << " " << d.name << " not shown (level " << int(*m) << ", " << *across << " from column to column, "
                         << *down << " from row to row; dark " << int(dark) << ", bright " << int(bright) << ")";
    }
}

// The strip at the bottom: a ramp from black to full scale across the width that scrolls by four
// levels a frame, its start found in the picture; every stretch of it (but that of the ramp's
// wrap) at the ramp's level.
void checkStrip(BandCheck& check)
{
    const ScenePicture& p = check.p;
    constexpr uint32_t kBlocks = 32;
    const double fy0 = 0.89, fy1 = 0.98;
    std::vector<std::pair<uint32_t, double>> blocks; // block, its mean
    for (uint32_t k = 0; k < kBlocks; ++k)
        if (const std::optional<double> m = p.mean((k + 0.1) / kBlocks, fy0, (k + 0.9) / kBlocks, fy1, 3))
            blocks.emplace_back(k, *m);
    if (blocks.size() < kBlocks / 4) {
        check.faults << " only " << blocks.size() << " stretches of the strip in the picture";
        return;
    }
    // the ramp's value in the middle of block k at a frame's offset, or none where it wraps nearby
    const auto rampAt = [&](uint32_t k, uint32_t offset) -> std::optional<uint32_t> {
        const uint32_t from = (k * 1024 / kBlocks + offset) & 1023;
        if (from >= 1024 - 2 * 1024 / kBlocks || from < 1024 / kBlocks)
            return std::nullopt;
        return from + 512 / kBlocks;
    };
    double bestError = 1e9;
    for (uint32_t offset = 0; offset < 1024; offset += 16) {
        double error = 0;
        for (const auto& [k, m] : blocks)
            if (const std::optional<uint32_t> v = rampAt(k, offset))
                error = std::max(error, std::abs(m - check.levels.shownMean(*v)));
        bestError = std::min(bestError, error);
    }
    if (bestError > check.tolerance + 2) {
        std::ostringstream shown;
        for (const auto& [k, m] : blocks)
            shown << " " << int(m);
        check.faults << " the strip not a ramp (at best " << bestError << " levels off; its stretches" << shown.str()
                     << ")";
    }
}

// What is wrong with the picture of the scene; empty when it shows the scene in every band.
std::string sceneFaults(ScenePicture& p, const sim::tSensorLight& light, ePicture kind, double tolerance)
{
    SceneLevels levels(light);
    BandCheck check(p, levels, kind, tolerance);
    checkSteps(check, levels);
    if (!check.faults.str().empty())
        return check.faults.str();
    checkPatches(check);
    p.clipToPicture();
    checkBar(check);
    checkCardAndDetail(check);
    checkStrip(check);
    return check.faults.str();
}

struct tCamera
{
    const char* name;
    uint16_t product; // 0: the Ethernet camera
    bool colour;      // its sensor has a colour filter
};

void PrintTo(const tCamera& camera, std::ostream* os)
{
    *os << camera.name;
}

class FormatScenes : public grbtest::UsbDeviceFixture,
                     public grbtest::EthGrabFixture,
                     public ::testing::WithParamInterface<tCamera>
{
protected:
    void TearDown() override
    {
        grbtest::UsbDeviceFixture::TearDown();
        server.stop();
    }
    // The camera as a user gets it: scripts/run's simulated USB cameras, zelethcamsim's formats.
    void openCamera(uint16_t product)
    {
        if (product == 0) {
            sim::EthCameraServer::GrabberModel model = defaultModel();
            model.image = sim::EthCameraServer::eImage::SCENE;
            model.formats = {grbtest::mono8(752, 480, "Mono8"), grbtest::mono8(376, 240, "Mono8 binned 2x2")};
            server.setProperties(sim::EthCameraServer::defaultProperties());
            openServer(0x00020007, model);
            grbtest::UsbDeviceFixture::open(ethtest::keyOf(server));
        } else if (product >= 0xFC00) {
            grbtest::UsbDeviceFixture::open(plugFpga(sim::SimUsbBus::productSpec(product)));
        } else {
            grbtest::UsbDeviceFixture::open(plug(sim::SimUsbBus::productSpec(product)));
        }
        if (product == 0 || product >= 0xFC00)
            device->setFpgaDesign(PROPID_CAM_FPGA_DESIGN_GRABBER_ONLY);
        ASSERT_NE(device->getGrabber(), nullptr);
    }
    // The light of the colour sensor behind a port (a grey sensor then shows no colours).
    std::optional<sim::tSensorLight> colourLight(uint32_t port) const
    {
        if (!GetParam().colour)
            return std::nullopt;
        if (fpgaCamera)
            return fpgaCamera->sensorLight(port);
        if (grbtest::UsbDeviceFixture::camera)
            return grbtest::UsbDeviceFixture::camera->sensorLight(port);
        return std::nullopt;
    }
    // The largest region the entries of the pipeline's list read: the array the pictures lie on.
    static KuSize<int> arrayOf(const std::vector<KipImageFormat>& list)
    {
        KuSize<int> array(0, 0);
        for (const KipImageFormat& f : list)
            array = KuSize<int>(std::max(array.width(), int(f.getWidth() * stepOf(f))),
                                std::max(array.height(), int(f.getHeight() * stepOf(f))));
        return array;
    }
    // Chooses the entry and takes one image of every port of the pipeline; what is wrong with each
    // port's picture (an entry whose ports all show the scene gives none).
    std::vector<std::string> entryFaults(uint32_t pipeline, uint32_t index, const KuSize<int>& array)
    {
        KgrbBase& grabber = *device->getGrabber();
        const KipImageFormat entry = grabber.getcrFormatList(int32_t(pipeline)).at(index);
        std::vector<std::string> faults;
        std::map<uint32_t, bool> ports;
        for (uint32_t port = 0; port < grabber.getSensorPortCount(); ++port)
            if (grabber.getPipelineIndex(port) == int32_t(pipeline) && grabber.isPortEnabled(port))
                ports[port] = false;
        try {
            grabber.setFormatIndex(index, int32_t(pipeline));
            grabber.start();
            // every port's image comes within a few rounds of the ports; a picture whose bar may
            // have been at the edge too little for a pixel is taken again (the bar moves on)
            std::map<uint32_t, uint32_t> barRetries;
            for (uint32_t n = 0; n < 8 * grabber.getSensorPortCount() + 8 + kBarRetries; ++n) {
                if (std::all_of(ports.begin(), ports.end(), [](const auto& p) { return p.second; }))
                    break;
                KgrbImage image = grabber.lockNextImage(-1, true);
                const uint32_t port = image.getImageInfo().sensorPortIndex;
                if (ports.count(port) && !ports[port]) {
                    ports[port] = true;
                    const uint32_t converterIndex = port < device->getConverterCount() ? port : 0;
                    const KipImage shown = device->getConverter(converterIndex)->convert(image, kip::ARGB_4X8_DWORD);
                    ScenePicture picture(shown, stepOf(entry), uint32_t(array.width()), uint32_t(array.height()));
                    const std::optional<sim::tSensorLight> colour = isGrey(entry) ? std::nullopt : colourLight(port);
                    const double tolerance = entry.getColorFormat() == kip::RGB_565_WORD ? 10.0 : 6.0;
                    // a grey picture: its levels are read off its steps, whatever the exposure
                    const ePicture kind = colour ? ePicture::COLOUR
                                          : GetParam().colour ? ePicture::GREY_OF_COLOUR
                                                              : ePicture::GREY;
                    const std::string wrong =
                        sceneFaults(picture, colour.value_or(sim::tSensorLight{}), kind, tolerance);
                    if (wrong == std::string(" ") + kNoBar && barRetries[port] < kBarRetries) {
                        ++barRetries[port];
                        ports[port] = false;
                    } else if (!wrong.empty()) {
                        faults.push_back("port " + std::to_string(port) + ":" + wrong);
                    }
                }
                grabber.unlockNextImage(image);
            }
            grabber.stop();
        } catch (const std::exception& e) {
            faults.push_back(std::string("error: ") + e.what());
            if (grabber.isRunning())
                grabber.stop();
        }
        for (const auto& [port, seen] : ports)
            if (!seen)
                faults.push_back("port " + std::to_string(port) + ": no image");
        return faults;
    }
};

TEST_P(FormatScenes, EveryEntryShowsTheScene)
{
    ASSERT_NO_FATAL_FAILURE(openCamera(GetParam().product));
    KgrbBase& grabber = *device->getGrabber();
    uint32_t entries = 0, shown = 0;
    for (uint32_t pipeline = 0; pipeline < grabber.getPipelineCount(); ++pipeline) {
        const std::vector<KipImageFormat> list = grabber.getcrFormatList(int32_t(pipeline));
        const KuSize<int> array = arrayOf(list);
        for (uint32_t index = 0; index < list.size(); ++index) {
            ++entries;
            const std::vector<std::string> faults = entryFaults(pipeline, index, array);
            shown += faults.empty();
            for (const std::string& fault : faults)
                ADD_FAILURE() << "\"" << list[index].getDescription() << "\" (pipeline " << pipeline << ", "
                              << list[index].toString() << ") " << fault;
        }
    }
    std::printf("[ scenes   ] %s: %u of %u entries show the scene\n", GetParam().name, shown, entries);
    EXPECT_GT(entries, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cameras, FormatScenes,
                         ::testing::Values(tCamera{"Fx2Grey", 0x0B12, false}, tCamera{"Fx2Colour", 0x0C12, true},
                                           tCamera{"FpgaColour", 0xFC12, true}, tCamera{"FpgaFourPorts", 0xFC00, false},
                                           tCamera{"Ethernet", 0, false}),
                         [](const ::testing::TestParamInfo<tCamera>& info) { return std::string(info.param.name); });

} // namespace
