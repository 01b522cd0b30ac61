// The full-size formats of the simulated USB cameras stay the whole picture whatever user regions
// were set: a region set while a "User ROI" entry shows another region (a region inside a region),
// and the region's reset to its default while a "User ROI" entry is selected, leave every entry
// but the "User ROI" ones as the camera offered them, and the full-size entry chosen afterwards
// reads out the whole sensor again. (The FPGA folder is the test program's, named by the
// environment test_kgrbdeviceusb.cpp registers.)
#include "grabber/tests/usbdevicefixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using grbtest::UsbDeviceFixture;

struct RegionCase
{
    const char* name;
    uint16_t product;
    bool reset; // the region reset to its default rather than a second region inside the first
};

class DeviceRegions : public UsbDeviceFixture, public ::testing::WithParamInterface<RegionCase>
{
protected:
    KgrbBase& grabber() { return *device->getGrabber(); }
    // The index of the entry so described in the first pipeline's list.
    uint32_t indexOf(const std::string& description)
    {
        const std::vector<KipImageFormat>& list = grabber().getcrFormatList(0);
        const auto found = std::find_if(list.begin(), list.end(),
                                        [&](const KipImageFormat& f) { return f.getDescription() == description; });
        EXPECT_NE(found, list.end()) << description;
        return uint32_t(found - list.begin());
    }
    // The user's region in the property's (the sensor's) coordinates, then the region's copy of
    // the full format chosen (its first "User ROI" entry of as many bytes a pixel).
    void setRegion(const KuRect<int>& region, const KipImageFormat& full)
    {
        set<PROPID_GRAB_USER_ROI_RECT_I>(region);
        const std::vector<KipImageFormat>& list = grabber().getcrFormatList(0);
        const auto copy = std::find_if(list.begin(), list.end(), [&](const KipImageFormat& f) {
            return (f.getModifier() & kip::USER_ROI) && f.getBytesPerPixel() == full.getBytesPerPixel();
        });
        ASSERT_NE(copy, list.end());
        grabber().setFormatIndex(uint32_t(copy - list.begin()), 0);
    }
};

TEST_P(DeviceRegions, FullSizeEntriesStayTheWholePicture)
{
    const RegionCase& c = GetParam();
    openScene(c.product);
    KgrbBase& g = grabber();
    const std::vector<KipImageFormat> offered = g.getcrFormatList(0);
    ASSERT_FALSE(offered.empty());
    const KipImageFormat full = offered[0];
    ASSERT_EQ(full.getModifier() & kip::USER_ROI, 0u);
    g.setFormatIndex(0, 0);
    const auto whole = grbtest::firstPortImage(g);

    // a region, and in its picture a second one (or the reset to the default region), on the
    // regions' steps of every camera (widths of 8 columns on the four-port board)
    ASSERT_NO_FATAL_FAILURE(setRegion(KuRect<int>(100, 100, 296, 200), full));
    ASSERT_EQ(grbtest::firstPortImage(g).second.getWidth(), g.getcrFormat(0).getWidth());
    if (c.reset) {
        KhwTransfer done;
        done.appendVariant(device->getPropertyReference(PROPID_GRAB_USER_ROI_RECT_I).resetToDefault());
        done.checkPending();
    } else {
        ASSERT_NO_FATAL_FAILURE(setRegion(KuRect<int>(150, 140, 96, 80), full));
        const KipImageFormat& nested = g.getcrFormat(0);
        EXPECT_LE(nested.getWidth(), 96u);
        EXPECT_LE(nested.getHeight(), 80u);
    }

    // every entry but the "User ROI" ones as the camera offered them
    const std::vector<KipImageFormat>& after = g.getcrFormatList(0);
    ASSERT_EQ(after.size(), offered.size());
    for (size_t i = 0; i < offered.size(); ++i) {
        if (offered[i].getModifier() & kip::USER_ROI)
            continue;
        EXPECT_EQ(after[i], offered[i]) << offered[i].getDescription() << " " << offered[i].getSize() << " became "
                                        << after[i].getDescription() << " " << after[i].getSize();
    }

    // the full-size entry reads out the whole picture again: rows 10 to 100 (the scene's grey
    // steps, which stay from frame to frame) as before the regions
    g.setFormatIndex(indexOf(full.getDescription()), 0);
    const auto again = grbtest::firstPortImage(g);
    ASSERT_EQ(again.second.getWidth(), whole.second.getWidth());
    ASSERT_EQ(again.second.getHeight(), whole.second.getHeight());
    const size_t line = whole.second.getLineBytes();
    // (rows read bottom to top hold the steps at the image's end)
    const bool turned = (full.getModifier() & kip::VERTICAL_MIRRORED) != 0;
    uint32_t differing = 0;
    for (uint32_t y = 10; y < 100; ++y) {
        const uint32_t row = turned ? whole.second.getHeight() - 1 - y : y;
        for (size_t i = 0; i < line; ++i)
            differing += std::abs(int(again.first[row * line + i]) - int(whole.first[row * line + i])) > 2;
    }
    EXPECT_EQ(differing, 0u) << "the full-size entry does not show the picture it showed before the regions";
}

INSTANTIATE_TEST_SUITE_P(Cameras, DeviceRegions,
                         ::testing::Values(RegionCase{"FpgaNested", 0xFC12, false}, RegionCase{"FpgaReset", 0xFC12, true},
                                           RegionCase{"FourPortNested", 0xFC00, false},
                                           RegionCase{"FourPortReset", 0xFC00, true},
                                           RegionCase{"Fx2Nested", 0x0C12, false}, RegionCase{"Fx2Reset", 0x0C12, true}),
                         [](const ::testing::TestParamInfo<RegionCase>& info) { return std::string(info.param.name); });

} // namespace
