// The image plug-ins' processImage per frame, each beside a memcpy of the same frame in the same
// run: auto exposure measuring the image (four frames an iteration, one of them measured), the
// defective pixel correction with 100 defects, auto white balance (four frames, one measured),
// the stuck bits check on 8- and 10-bit frames, channel balance, and the whole chain of a colour
// camera with the analysis off (correction, exposure, white balance and stuck bits on).
//
// Counters: pix/s (frame pixels). Targets: stuck bits and channel balance at most 2x the memcpy,
// auto exposure and white balance at most 0.5x the memcpy per measured frame, the chain 4x.

#include "bench/benchnames.h"
#include "grabber/plugins/kgrbautoexposureplugin.h"
#include "grabber/plugins/kgrbautowhitebalanceplugin.h"
#include "grabber/plugins/kgrbchannelbalanceplugin.h"
#include "grabber/plugins/kgrbimageprocessingplugin.h"
#include "grabber/plugins/kgrbstuckbitscheckplugin.h"
#include "grabber/tests/plugintestrig.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using zelbench::Size;
using zelbench::name;
using zelbench::sizeName;
using grbtest::PluginRig;
using grbtest::PluginSensor;

constexpr Size kSizes[] = {{752, 480}, {1280, 1024}};

struct Format
{
    uint32_t colorFormat;
    uint32_t modifier;
    const char* name;
};
constexpr Format kMono8{kip::GRAY_8_BYTE, 0, "mono8"};
constexpr Format kBayer8{kip::BAYER_GBRG_8_BYTE, 0, "bayer8"};
constexpr Format kBayer8Lut{kip::BAYER_GBRG_8_BYTE, kip::LUT_CORRECTION_4CHANNEL_8_TO_8, "bayer8_lut4"};
constexpr Format kGray10{kip::GRAY_10_WORD, 0, "gray10"};

// A noisy frame: every pixel value occurs, some cells near the balance levels. With sameCells the
// four pixels of each 2 x 2 cell are equal (a balanced sensor: the balance takes no step).
KgrbImage frame(const Format& f, Size s, bool sameCells = false)
{
    KipImage image(KipImageFormat(f.colorFormat, f.modifier, KuSize<int>(int(s.w), int(s.h))));
    std::mt19937 rng(5);
    const uint32_t bytes = kip::getBytesPerPixel(f.colorFormat);
    const uint32_t top = bytes == 2 ? 1023 : 255;
    std::uniform_int_distribution<uint32_t> value(0, top);
    for (uint32_t y = 0; y < s.h; ++y) {
        unsigned char* row = image.getDataBuffer().getPtr() + size_t(y) * image.getPitch();
        for (uint32_t x = 0; x < s.w; ++x) {
            uint32_t v = value(rng);
            if (sameCells && (x % 2 || y % 2))
                v = image.getDataBuffer().getConstPtr()[size_t(y & ~1u) * image.getPitch() + (x & ~1u)];
            if (bytes == 2) {
                row[2 * x] = uint8_t(v);
                row[2 * x + 1] = uint8_t(v >> 8);
            } else {
                row[x] = uint8_t(v);
            }
        }
    }
    return KgrbImage(image, KgrbImageInfo());
}

void pixelRate(benchmark::State& state, Size s, int framesPerIteration = 1)
{
    state.counters["pix/s"] = benchmark::Counter(double(s.w) * s.h * framesPerIteration * double(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

void colourSensor(PluginSensor& sensor, uint32_t)
{
    sensor.add<PROPID_CAM_EXPOSURE_TIME_F>(10.0f, 10.0f, 0.0f, 1000.0f, 0.1f, true);
    sensor.add<PROPID_CAM_MONOCHROME_MODE_B>(false);
    sensor.add<PROPID_CAM_GAIN_RED_I>(100, 100, 0, 255, 1, true);
    sensor.add<PROPID_CAM_GAIN_GREEN_I>(100, 100, 0, 255, 1, true);
    sensor.add<PROPID_CAM_GAIN_BLUE_I>(100, 100, 0, 255, 1, true);
    sensor.add<PROPID_CAM_DEVICE_TYPE_E>(PROPID_CAM_DEVICE_TYPE_CMOS);
    sensor.addEnumval<PROPID_CAM_DEVICE_TYPE_CMOS>();
}

void monochromeSensor(PluginSensor& sensor, uint32_t)
{
    sensor.add<PROPID_CAM_MONOCHROME_MODE_B>(true);
}

void set(KuPropertyInterface& owner, uint32_t id, bool value)
{
    owner.getPropertyReference(id).set(value);
}

// 100 defects spread over the frame, corrected by interpolation.
void configureDefects(KipDefectivePixelManagement& dpm, Size s)
{
    KipDefectivePixelManagementConfigs::ResultConfig map = KipDefectivePixelManagementConfigs::defaultResultConfig();
    map.enable.setValue(true);
    map.status.setValue(PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED);
    map.width = s.w;
    map.height = s.h;
    for (uint32_t i = 0; i < 100; ++i)
        map.pixels.insert({KuPoint<int>(int(10 + (i * 97) % (s.w - 20)), int(10 + (i * 61) % (s.h - 20))), 3});
    map.pixelCount.setValue(int(map.pixels.size()));
    dpm.setValue(0, map);
}

void copyFrame(benchmark::State& state, Format f, Size s)
{
    const KgrbImage source = frame(f, s);
    std::vector<unsigned char> target(source.getDataBuffer().getLength());
    for (auto _ : state) {
        std::memcpy(target.data(), source.getDataBuffer().getConstPtr(), target.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    pixelRate(state, s);
}

template <class Plugin>
void runPlugin(benchmark::State& state, Format f, Size s, int framesPerIteration,
               void (*fill)(PluginSensor&, uint32_t), uint32_t enableId, bool lut4 = false)
{
    PluginRig rig(int(s.w), int(s.h), {1}, 0x100, fill);
    if (lut4)
        rig.grabber->getCorrectionLut(0).setFormat(KipImageFormat(f.colorFormat, f.modifier, KuSize<int>(int(s.w), int(s.h))));
    Plugin* plugin = rig.add<Plugin>();
    plugin->notifyFormat(KipImageFormat(f.colorFormat, f.modifier, KuSize<int>(int(s.w), int(s.h))));
    set(*plugin, enableId, true);
    KgrbImage image = frame(f, s, lut4);
    for (auto _ : state) {
        // White balance ends a run by itself once the colours agree: a new run every time.
        set(*plugin, enableId, true);
        for (int i = 0; i < framesPerIteration; ++i)
            plugin->processImage(image);
        plugin->afterUnlock();
        benchmark::ClobberMemory();
    }
    pixelRate(state, s, framesPerIteration);
}

void autoExposure(benchmark::State& state, Format f, Size s)
{
    runPlugin<KgrbAutoExposurePlugin>(state, f, s, 4, colourSensor, PROPID_PLUGIN_AUTO_EXPOSURE_B);
}

void whiteBalance(benchmark::State& state, Format f, Size s)
{
    runPlugin<KgrbAutoWhiteBalancePlugin>(state, f, s, 4, colourSensor, PROPID_PLUGIN_AUTO_WHITE_BALANCE_GAINS_B);
}

void stuckBits(benchmark::State& state, Format f, Size s)
{
    runPlugin<KgrbStuckBitsCheckPlugin>(state, f, s, 1, colourSensor, PROPID_PLUGIN_STUCK_BITS_CHECK_B);
}

// A camera with bit 1 stuck at 0: the check reads the whole frame and warns on each one (the
// warnings go to the log as they would).
void stuckBitsFaulty(benchmark::State& state, Format f, Size s)
{
    PluginRig rig(int(s.w), int(s.h), {1}, 0x100, colourSensor);
    auto* plugin = rig.add<KgrbStuckBitsCheckPlugin>();
    set(*plugin, PROPID_PLUGIN_STUCK_BITS_CHECK_B, true);
    KgrbImage image = frame(f, s);
    unsigned char* p = image.getDataBuffer().getPtr();
    const uint32_t bytes = kip::getBytesPerPixel(f.colorFormat);
    for (uint32_t i = 0; i < image.getDataBuffer().getLength(); i += bytes)
        p[i] &= 0xFD;
    for (auto _ : state) {
        plugin->processImage(image);
        benchmark::ClobberMemory();
    }
    pixelRate(state, s);
}

void channelBalance(benchmark::State& state, Format f, Size s)
{
    runPlugin<KgrbChannelBalancePlugin>(state, f, s, 1, monochromeSensor, PROPID_PLUGIN_AUTO_CHANNEL_BALANCE_FILTER_B,
                                        true);
}

void defects(benchmark::State& state, Format f, Size s)
{
    PluginRig rig(int(s.w), int(s.h), {1}, 0x100, colourSensor);
    auto commons = std::make_shared<KgrbImageProcessingPluginCommons>(rig.device.get(),
                                                                      &rig.grabber->getPluginPropertyProvider());
    auto* plugin = new KgrbImageProcessingPlugin("", rig.device.get(), 0, commons);
    rig.grabber->addPlugin(0, plugin);
    configureDefects(plugin->getDefectivePixelManagement(), s);
    KgrbImage image = frame(f, s);
    for (auto _ : state) {
        plugin->processImage(image);
        benchmark::ClobberMemory();
    }
    pixelRate(state, s);
}

void chain(benchmark::State& state, Format f, Size s)
{
    PluginRig rig(int(s.w), int(s.h), {1}, 0x100, colourSensor);
    rig.device->addPlugins();
    const std::vector<KgrbPluginBase*>& plugins = rig.grabber->getSensorData(0).getPlugins();
    const KipImageFormat format(f.colorFormat, f.modifier, KuSize<int>(int(s.w), int(s.h)));
    for (KgrbPluginBase* plugin : plugins)
        plugin->notifyFormat(format);
    configureDefects(static_cast<KgrbImageProcessingPlugin*>(plugins[0])->getDefectivePixelManagement(), s);
    set(*rig.device, PROPID_PLUGIN_AUTO_EXPOSURE_B, true);
    set(*rig.device, PROPID_PLUGIN_STUCK_BITS_CHECK_B, true);
    if (f.colorFormat != kip::GRAY_8_BYTE)
        set(*rig.device, PROPID_PLUGIN_AUTO_WHITE_BALANCE_GAINS_B, true);
    KgrbImage image = frame(f, s);
    // The stuck bits check warns on every frame of a camera that has stuck bits; not this one.
    for (auto _ : state) {
        for (KgrbPluginBase* plugin : plugins)
            plugin->processImage(image);
        for (KgrbPluginBase* plugin : plugins)
            plugin->afterUnlock();
        benchmark::ClobberMemory();
    }
    pixelRate(state, s);
}

void registerAll()
{
    for (const Size s : kSizes) {
        const std::string size = sizeName(s);
        for (const Format& f : {kMono8, kBayer8}) {
            benchmark::RegisterBenchmark(name({"memcpy", f.name, size}).c_str(), copyFrame, f, s)->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(name({"auto_exposure_4_frames", f.name, size}).c_str(), autoExposure, f, s)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(name({"defects_100", f.name, size}).c_str(), defects, f, s)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(name({"stuck_bits", f.name, size}).c_str(), stuckBits, f, s)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(name({"chain_without_analysis", f.name, size}).c_str(), chain, f, s)
                ->Unit(benchmark::kMicrosecond);
        }
        benchmark::RegisterBenchmark(name({"white_balance_4_frames", kBayer8.name, size}).c_str(), whiteBalance, kBayer8, s)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(name({"memcpy", kGray10.name, size}).c_str(), copyFrame, kGray10, s)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(name({"stuck_bits", kGray10.name, size}).c_str(), stuckBits, kGray10, s)
            ->Unit(benchmark::kMicrosecond);
        for (const Format& f : {kMono8, kGray10})
            benchmark::RegisterBenchmark(name({"stuck_bits_bit1_stuck", f.name, size}).c_str(), stuckBitsFaulty, f, s)
                ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(name({"memcpy", kBayer8Lut.name, size}).c_str(), copyFrame, kBayer8Lut, s)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(name({"channel_balance", kBayer8Lut.name, size}).c_str(), channelBalance, kBayer8Lut, s)
            ->Unit(benchmark::kMicrosecond);
    }
}

} // namespace

int main(int argc, char** argv)
{
    return zelbench::runBenchmarks(argc, argv, registerAll);
}
