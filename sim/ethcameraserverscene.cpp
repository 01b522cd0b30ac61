// What the simulated camera server's images carry: the byte pattern, or the scene through the
// current format's window, at the brightness its exposure and gain settings give; and how soon
// one image of the scene may follow another.

#include "sim/ethcameraserver.h"

#include "ethernet/kethcamprotocol.h"
#include "foundation/properties/kupropids.h"
#include "image/kipimageformat.h"

#include <algorithm>
#include <bit>
#include <cstring>

using namespace KethCamProtocol;

namespace sim {

namespace {

eColorFilter filterOf(uint32_t colorFormat)
{
    if (colorFormat & (kip::BAYER_RGGB_8_BYTE | kip::BAYER_RGGB_10_WORD))
        return eColorFilter::RGGB;
    if (colorFormat & (kip::BAYER_GRBG_8_BYTE | kip::BAYER_GRBG_10_WORD))
        return eColorFilter::GRBG;
    if (colorFormat & (kip::BAYER_GBRG_8_BYTE | kip::BAYER_GBRG_10_WORD))
        return eColorFilter::GBRG;
    if (colorFormat & (kip::BAYER_BGGR_8_BYTE | kip::BAYER_BGGR_10_WORD))
        return eColorFilter::BGGR;
    return eColorFilter::NONE;
}

} // namespace

EthCameraServer::SceneView EthCameraServer::sceneView() const
{
    std::lock_guard lock(m_modelMutex);
    SceneView view;
    const GrabberModel& m = m_grabberModel;
    if (!m_grabber || m.image != eImage::SCENE || m.formatIndex >= m.formats.size())
        return view;
    const SourceFormat& f = m.formats[m.formatIndex];
    tSensorLight light;
    light.filter = filterOf(f.colorFormat);
    light.referenceExposureMs = kSensorReferenceExposureMs;
    for (const Property& property : m_properties) {
        if (property.id == PROPID_CAM_EXPOSURE_TIME_F && property.value.size() == 4)
            light.exposureMs = double(std::bit_cast<float>(readU32(property.value.data())));
        else if (property.id == PROPID_CAM_GAIN_MONOCHROME_I && property.value.size() == 4)
            light.gain = double(int32_t(readU32(property.value.data()))) / 16.0; // 16 = unity
    }
    view.scene = true;
    view.bytesPerPixel =
        f.colorFormat & (kip::GRAY_10_WORD | kip::GRAY_16_WORD | kip::BAYER_10_FORMATS) ? 2 : 1;
    // a line shorter than its pixels is read as unpadded
    view.lineSize = std::max(f.lineSize, f.width * view.bytesPerPixel);
    view.sensor = SensorScene(light, f.width, f.height);
    return view;
}

void EthCameraServer::fillImage(const SceneView& view, uint32_t frame, uint32_t offset, uint8_t* data, size_t length)
{
    if (!view.scene) {
        for (size_t i = 0; i < length; ++i)
            data[i] = patternByte(frame, offset + uint32_t(i));
        return;
    }
    // Line by line: the pixels of the line as an unpadded frame has them, then the padding.
    const uint32_t pixelBytes = view.sensor.width() * view.bytesPerPixel;
    uint64_t at = offset;
    while (length > 0) {
        const uint64_t y = view.lineSize ? at / view.lineSize : 0;
        const uint32_t inLine = view.lineSize ? uint32_t(at % view.lineSize) : 0;
        if (view.lineSize == 0 || y >= view.sensor.height()) {
            std::memset(data, 0, length);
            return;
        }
        size_t n;
        if (inLine < pixelBytes) {
            n = std::min<size_t>(pixelBytes - inLine, length);
            view.sensor.fillFrameBytes(frame, uint32_t(y * pixelBytes + inLine), view.bytesPerPixel, data, n);
        } else {
            n = std::min<size_t>(view.lineSize - inLine, length);
            std::memset(data, 0, n);
        }
        data += n;
        at += n;
        length -= n;
    }
}

int64_t EthCameraServer::framePeriodNs(double framesPerSecond) const
{
    const int64_t period = framesPerSecond > 0.0 ? int64_t(1e9 / framesPerSecond) : 0;
    const SceneView view = sceneView();
    const double exposureMs = view.sensor.light().exposureMs;
    if (!view.scene || period == 0 || !(exposureMs > 0.0))
        return period;
    // a minute at most: the property's range ends far below
    return std::max(period, int64_t(std::min(exposureMs, 60000.0) * 1e6));
}

void EthCameraServer::imageBytes(uint32_t frame, uint32_t offset, uint8_t* data, size_t length) const
{
    fillImage(sceneView(), frame, offset, data, length);
}

} // namespace sim
