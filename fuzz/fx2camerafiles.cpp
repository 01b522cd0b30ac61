// The FX2 camera's feature file "feat" and laser calibration "lcal" with arbitrary contents, read
// from a camera memory file system in a host buffer as the camera reads them: the seven feature
// bits are exactly the file's first bits (none beyond its data), and the calibration is taken only
// from exactly 8 bytes, with ranges 0 to 3 whose codes keep the stored code's top bits.
// Input: one byte n (the length of "feat" is n modulo the input left), "feat", the rest "lcal".
#include "foundation/memory/kudatabuffer.h"
#include "foundation/files/kufileutils.h"
#include "fuzz/fuzzcameramemory.h"
#include "fuzz/fuzzinput.h"
#include "usb/kusbcamerafx2.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace {

const std::string kMount = "//FUZZ/fx2camera";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzMountCameraMemory(kMount);
    FuzzInput input(data, size);
    const size_t left = input.left() > 0 ? input.left() - 1 : 0;
    const size_t featLength = left > 0 ? input.byte() % (left + 1) : 0;
    const KuDataBuffer<unsigned char> feat(uint32_t(featLength), input.rest());
    const KuDataBuffer<unsigned char> lcal(uint32_t(input.left() - featLength), input.rest() + featLength);
    kuWriteFile(kMount + "/feat", feat);
    kuWriteFile(kMount + "/lcal", lcal);

    KusbBaseCameraFX2::tFeatureBits features;
    fuzzRequire(KusbBaseCameraFX2::readFeatureBits(kMount + "/feat", features));
    fuzzRequire(features.count == std::min<size_t>(7, featLength * 8));
    for (uint32_t i = 0; i < 7; ++i)
        fuzzRequire(features.bits[i] == (i < features.count && (feat[i / 8] >> (i % 8) & 1)));

    KusbCameraFX2::tLaserCalibration calibration;
    const bool loaded = KusbCameraFX2::readLaserCalibration(kMount + "/lcal", calibration);
    fuzzRequire(loaded == (lcal.getLength() == 8));
    if (loaded) {
        for (uint32_t laser = 0; laser < 2; ++laser) {
            fuzzRequire(calibration.range[laser] <= 3);
            fuzzRequire((KusbCameraFX2::laserRangeCode(calibration.range[laser]) & 0xC0) == (lcal[laser * 4] & 0xC0));
            fuzzRequire(calibration.power[laser] == lcal[laser * 4 + 1]);
        }
        const auto encoded = KusbCameraFX2::encodeLaserCalibration(calibration);
        KusbCameraFX2::tLaserCalibration again;
        fuzzRequire(KusbCameraFX2::parseLaserCalibration(KuDataBuffer<unsigned char>(8, encoded.data()), again));
        fuzzRequire(again.range == calibration.range && again.power == calibration.power);
    }
    return 0;
}
