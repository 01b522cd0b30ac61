// The Bayer entries of an FPGA camera's colour MT9V022 name the filter colour at the corner of the
// window each reads, as the filter lies on the sensor's array: the orientation the sensor names
// holds for its power-on window (column 1, row 0 of its range), whatever window the sensor read
// when the grabber first met it (a restored configuration, a driver that reads its window back).
#include "grabber/cameras/kgrbfpgacamerafx2.h"
#include "grabber/tests/usbgrabfixture.h"

#include "image/kipimageformat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace grbtest;

namespace {

struct Named
{
    std::string description;
    uint32_t color;
    bool operator==(const Named&) const = default;
};

// The Bayer entries of the first pipeline's list and the orders they name.
std::vector<Named> bayerEntries(const KgrbFpgaCameraFX2& grabber)
{
    std::vector<Named> out;
    for (const KipImageFormat& f : grabber.getPipeline(0).m_sourceFormats)
        if (uint32_t(f.getColorFormat()) & (kip::BAYER_8_FORMATS | kip::BAYER_10_FORMATS))
            out.push_back({f.getDescription(), uint32_t(f.getColorFormat())});
    return out;
}

uint32_t colorOf(const std::vector<Named>& list, const std::string& description)
{
    for (const Named& n : list)
        if (n.description == description)
            return n.color;
    ADD_FAILURE() << "no entry \"" << description << "\"";
    return 0;
}

} // namespace

TEST(FpgaBayerOrders, GrabbersThatFirstMeetTheSensorAtEitherParityNameTheSameOrders)
{
    // the colour MT9V022's array; its orientation (BGGR here) names its power-on window (1, 0)
    FakeSensor colour(0x600, 754, 482, false, 10);
    const KuRect<int> powerOn(1, 0, 752, 480);
    std::vector<std::vector<Named>> lists;
    for (const KuPoint<int> first : {KuPoint<int>(0, 0), KuPoint<int>(1, 0), KuPoint<int>(0, 1), KuPoint<int>(1, 1)}) {
        SCOPED_TRACE(testing::Message() << "first met at (" << first.x() << ", " << first.y() << ")");
        FakeSensor sensor(colour);
        sensor.roi.setValue(KuRect<int>(first.x(), first.y(), 752, 480));
        FpgaRig rig(10, {1}, &sensor);
        rig.link.downsampling = true;
        rig.grabber->exposeSensorProperties();
        // then the sensor reads its power-on window, and the user ROI starts at the array's corner
        rig.sensors[0]->roi.setValue(powerOn);
        rig.grabber->buildFormatList();
        const std::vector<Named> list = bayerEntries(*rig.grabber);
        ASSERT_FALSE(list.empty());
        // the full-size entries read the power-on window: the orientation's order
        EXPECT_EQ(colorOf(list, "Bayer8"), uint32_t(kip::BAYER_BGGR_8_BYTE));
        EXPECT_EQ(colorOf(list, "Bayer10"), uint32_t(kip::BAYER_BGGR_10_WORD));
        lists.push_back(list);
    }
    for (size_t i = 1; i < lists.size(); ++i)
        EXPECT_EQ(lists[i], lists[0]) << "first met at parity " << i;
}
