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
    // the filter lies on the sensor's array: the format at the whole sensor names it
    light.filter = filterOf(m.formatIndex < m_fullFormats.size() ? m_fullFormats[m.formatIndex].colorFormat : f.colorFormat);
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
    view.sensor = SensorScene(light, f.width, f.height, regionWindowLocked(m.formatIndex));
    return view;
}

namespace {

// The sensor's size and its region of interest, in sensor pixels.
struct tRegion
{
    uint32_t sensorWidth = 0;
    uint32_t sensorHeight = 0;
    uint32_t x = 0, y = 0, width = 0, height = 0;
    bool valid() const
    {
        return sensorWidth && sensorHeight && width && height && x + width <= sensorWidth && y + height <= sensorHeight;
    }
};

tRegion regionOf(const std::vector<EthCameraServer::Property>& properties)
{
    tRegion r;
    for (const EthCameraServer::Property& property : properties) {
        if (property.id == EthCameraServer::SENSOR_SIZE_PROPERTY && property.value.size() == 8) {
            r.sensorWidth = readU32(property.value.data());
            r.sensorHeight = readU32(property.value.data() + 4);
        } else if (property.id == EthCameraServer::REGION_PROPERTY && property.value.size() == 16) {
            r.x = readU32(property.value.data());
            r.y = readU32(property.value.data() + 4);
            r.width = readU32(property.value.data() + 8);
            r.height = readU32(property.value.data() + 12);
        }
    }
    return r;
}

// v sensor pixels in pixels of an image that shows `image` of the sensor's `sensor` pixels.
uint32_t scaled(uint32_t v, uint32_t image, uint32_t sensor)
{
    return sensor ? uint32_t(uint64_t(v) * image / sensor) : v;
}

} // namespace

tSceneWindow EthCameraServer::regionWindowLocked(uint32_t formatIndex) const
{
    const SourceFormat& f = m_grabberModel.formats.at(formatIndex);
    const tRegion r = regionOf(m_properties);
    if (formatIndex >= m_fullFormats.size() || !r.valid())
        return tSceneWindow{0, 0, 1, f.width, f.height};
    // The format at the whole sensor shows the scene; its part at the region's place shows that
    // part of it.
    const SourceFormat& full = m_fullFormats[formatIndex];
    return tSceneWindow{scaled(r.x, full.width, r.sensorWidth), scaled(r.y, full.height, r.sensorHeight), 1, full.width,
                        full.height};
}

bool EthCameraServer::fitFormatsToRegionLocked()
{
    const tRegion r = regionOf(m_properties);
    if (!m_grabber || m_fullFormats.size() != m_grabberModel.formats.size() || !r.valid())
        return false;
    bool changed = false;
    for (size_t i = 0; i < m_fullFormats.size(); ++i) {
        const SourceFormat& full = m_fullFormats[i];
        SourceFormat& f = m_grabberModel.formats[i];
        const uint32_t bytesPerPixel = full.width ? std::max(1u, full.lineSize / full.width) : 1;
        const SourceFormat before = f;
        // a region of the other parity starts on another colour of the sensor's filter
        f.colorFormat = KipShiftBayerFormat(full.colorFormat, int(scaled(r.x, full.width, r.sensorWidth)),
                                            int(scaled(r.y, full.height, r.sensorHeight)));
        f.width = std::max(1u, scaled(r.width, full.width, r.sensorWidth));
        f.height = std::max(1u, scaled(r.height, full.height, r.sensorHeight));
        // the line's padding stays
        f.lineSize = full.lineSize - std::min(full.lineSize, full.width * bytesPerPixel) + f.width * bytesPerPixel;
        f.imageSize = f.lineSize * f.height;
        changed = changed || f.width != before.width || f.height != before.height || f.colorFormat != before.colorFormat;
    }
    return changed;
}

void EthCameraServer::mapRegionLocked(uint8_t* rect, bool toSource) const
{
    const uint32_t index = m_grabberModel.formatIndex;
    const tRegion r = regionOf(m_properties);
    if (index >= m_fullFormats.size() || !r.valid())
        return;
    const SourceFormat& full = m_fullFormats[index];
    const int64_t x = int32_t(readU32(rect));
    const int64_t y = int32_t(readU32(rect + 4));
    const int64_t w = int32_t(readU32(rect + 8));
    const int64_t h = int32_t(readU32(rect + 12));
    const int64_t fw = full.width, fh = full.height, sw = r.sensorWidth, sh = r.sensorHeight;
    if (fw == 0 || fh == 0)
        return;
    // the image's pixel (0, 0) is the region's origin on the sensor
    const int64_t mapped[4] = {
        toSource ? (x - int64_t(r.x)) * fw / sw : int64_t(r.x) + x * sw / fw,
        toSource ? (y - int64_t(r.y)) * fh / sh : int64_t(r.y) + y * sh / fh,
        toSource ? w * fw / sw : w * sw / fw,
        toSource ? h * fh / sh : h * sh / fh,
    };
    for (uint32_t k = 0; k < 4; ++k)
        writeU32(rect + 4 * k, uint32_t(int32_t(mapped[k])));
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
