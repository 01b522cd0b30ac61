#include "image/kipimage.h"

#include "foundation/memory/kudefaultallocator.h"
#include "foundation/memory/kupoolallocator.h"
#include "image/kipimageconverterfunctions.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

using namespace kip;
using Buffer = KipImage::Buffer;

namespace {

KipImageFormat gray(int w, int h, uint32_t modifier = 0)
{
    return KipImageFormat(GRAY_8_BYTE, modifier, KuSize<int>(w, h));
}

Buffer counting(uint32_t n)
{
    Buffer b(n);
    unsigned char* p = b.getPtr();
    for (uint32_t i = 0; i < n; ++i)
        p[i] = static_cast<unsigned char>(i);
    return b;
}

std::string message(const std::function<void()>& f)
{
    try {
        f();
    } catch (const KxKipImage& e) {
        return e.what();
    }
    return "no KxKipImage";
}

TEST(KipImage, DefaultAndAllocatingConstructors)
{
    const KipImage empty;
    EXPECT_EQ(empty.getFormat(), KipImageFormat());
    EXPECT_EQ(empty.getPitch(), 0u);
    EXPECT_EQ(empty.getDataBuffer().getLength(), 0u);
    EXPECT_EQ(empty.getLutBuffer().getLength(), 0u);

    const KipImage a(gray(641, 480));
    EXPECT_EQ(a.getPitch(), 644u);
    EXPECT_EQ(a.getDataBuffer().getLength(), 309120u);
    EXPECT_EQ(a.getDataBuffer().getAllocator(), &kuGetDefaultAllocator());
    EXPECT_EQ(a.getFooterBuffer().getLength(), 0u);

    const KipImage rle(gray(4, 2, RUN_LENGTH_ENCODED));
    EXPECT_EQ(rle.getDataBuffer().getLength(), 18u);

    KuPoolAllocator pool(4096, 4);
    const KipImage b(KipImageFormat(INDEXED_8_BYTE, LUT_INDEX_8_TO_32, KuSize<int>(10, 3)), 16, &pool);
    EXPECT_EQ(b.getPitch(), 16u);
    EXPECT_EQ(b.getDataBuffer().getLength(), 48u);
    EXPECT_EQ(b.getDataBuffer().getAllocator(), &pool);
    ASSERT_EQ(b.getLutBuffer().getLength(), 1024u);
    EXPECT_EQ(b.getLutBuffer()[1023], 0);
}

TEST(KipImage, SizesBeyond32BitsAreRefused)
{
    // 65536 x 65536 ARGB is 16 GiB: the 32-bit size would wrap to 0
    EXPECT_EQ(message([] { KipImage(KipImageFormat(ARGB_4X8_DWORD, 0, KuSize<int>(65536, 65536))); }),
              "KipImage::KipImage image too large");
    EXPECT_EQ(message([] { KipImage(KipImageFormat(BGR_3X16_WORD, 0, KuSize<int>(0x7FFFFFFF, 1))); }),
              "KipImage::KipImage image too large");
    EXPECT_EQ(message([] { KipImage(gray(65536, 65536), 65536, nullptr); }), "KipImage::KipImage image too large");
    EXPECT_EQ(message([] { KipImage(gray(50000, 50000, RUN_LENGTH_ENCODED)); }), "KipImage::KipImage image too large");
}

TEST(KipImage, DataLengthChecks)
{
    EXPECT_EQ(message([] { KipImage(gray(10, 10), 10, Buffer(99)); }), "KipImage::KipImage buffer too small");
    const Buffer hundred(100);
    const KipImage ok(gray(10, 10), 10, hundred);
    EXPECT_TRUE(ok.getDataBuffer().sharesDataspace(hundred));
    EXPECT_EQ(ok.getLutBuffer().getLength(), 0u);
    // rows at multiples of the pitch must fit: 9 x 12 + 10 bytes, not just 10 x 10
    EXPECT_EQ(message([] { KipImage(gray(10, 10), 12, Buffer(117)); }), "KipImage::KipImage buffer too small");
    EXPECT_NO_THROW(KipImage(gray(10, 10), 12, Buffer(118)));
    EXPECT_EQ(message([] { KipImage(gray(10, 10), 9, Buffer(200)); }), "KipImage::KipImage pitch too small");
    EXPECT_NO_THROW(KipImage(gray(10, 1), 0, Buffer(10))); // one row: the pitch is never used
    EXPECT_NO_THROW(KipImage(gray(0, 5), 0, Buffer()));
    // run-length-encoded data is a stream: no row check
    EXPECT_NO_THROW(KipImage(gray(10, 10, RUN_LENGTH_ENCODED), 12, Buffer(2)));
    // data sizes beyond 32 bits cannot be held by any buffer
    EXPECT_EQ(message([] { KipImage(gray(65536, 65537), 65536, Buffer(16)); }), "KipImage::KipImage buffer too small");
}

// Sizes and colour formats from outside: a negative width or height (as a camera or caller may
// hand over) and a colour format that is no single known format are refused by every
// constructor that builds an image, whatever the buffer holds.
TEST(KipImage, FormatsNoImageCanHaveAreRefused)
{
    const struct
    {
        uint32_t colorFormat;
        int width, height;
        const char* expected;
    } cases[] = {
        {GRAY_8_BYTE, 4, -1, "KipImage::KipImage negative image size"},
        {GRAY_8_BYTE, -4, 2, "KipImage::KipImage negative image size"},
        {ARGB_4X8_DWORD, 0, -218000000, "KipImage::KipImage negative image size"},
        {UNDEFINED_COLORFORMAT, 4, 4, "KipImage::KipImage invalid color format"},
        {GRAY_8_BYTE | ARGB_4X8_DWORD, 4, 4, "KipImage::KipImage invalid color format"},
        {0x80000000u, 1, 1, "KipImage::KipImage invalid color format"},
    };
    for (const auto& c : cases) {
        for (uint32_t modifier : {0u, uint32_t(RUN_LENGTH_ENCODED)}) {
            const KipImageFormat f(c.colorFormat, modifier, KuSize<int>(c.width, c.height));
            const std::string what = f.toString();
            EXPECT_EQ(message([&] { KipImage image(f); }), c.expected) << what;
            EXPECT_EQ(message([&] { KipImage(f, 16, nullptr); }), c.expected) << what;
            EXPECT_EQ(message([&] { KipImage(f, 0, Buffer()); }), c.expected) << what;
            EXPECT_EQ(message([&] { KipImage(f, 16, Buffer(64), Buffer()); }), c.expected) << what;
            EXPECT_EQ(message([&] { KipImage(f, 16, Buffer(64), Buffer(), Buffer()); }), c.expected) << what;
        }
    }
}

// Allocated data always holds the rows' extent, and an image without pixels gets none: one row
// with a pitch shorter than the row, and zero-width images of many rows.
TEST(KipImage, AllocationIsTheExtentOfTheRows)
{
    const struct
    {
        int width, height;
        uint32_t pitch;
        uint32_t expected;
    } cases[] = {
        {36, 1, 10, 36},     // one row longer than its pitch
        {36, 1, 0, 36},
        {36, 3, 40, 120},    // pitch x height
        {0, 100000, 16, 0},  // no pixels, no bytes
        {5, 0, 8, 0},
    };
    for (const auto& c : cases) {
        const KipImage image(gray(c.width, c.height), c.pitch, nullptr);
        EXPECT_EQ(image.getDataBuffer().getLength(), c.expected) << c.width << "x" << c.height << " pitch " << c.pitch;
    }
}

TEST(KipImage, LutChecks)
{
    const KipImageFormat indexed(INDEXED_8_BYTE, LUT_INDEX_8_TO_32, KuSize<int>(2, 2));
    EXPECT_EQ(message([&] { KipImage(indexed, 4, Buffer(8), Buffer(1023)); }), "KipImage::KipImage wrong lut size");
    EXPECT_EQ(message([&] { KipImage(indexed, 4, Buffer(8), Buffer(1023), Buffer()); }),
              "KipImage::KipImage wrong lut size");
    EXPECT_EQ(message([] { KipImage(gray(2, 2, RUN_LENGTH_ENCODED), 4, Buffer(2), Buffer(1)); }),
              "KipImage::KipImage wrong lut size");
    const Buffer palette(1024);
    const KipImage image(indexed, 4, Buffer(8), palette);
    EXPECT_TRUE(image.getLutBuffer().sharesDataspace(palette));
    const KipImage fresh(indexed, 4, Buffer(8));
    EXPECT_EQ(fresh.getLutBuffer().getLength(), 1024u);
}

TEST(KipImage, FooterIsAPrivateCopy)
{
    KipImage image(gray(4, 2, FOOTER), 4, counting(12));
    ASSERT_EQ(image.getFooterBuffer().getLength(), 4u);
    EXPECT_EQ(image.getFooterBuffer()[0], 8);
    EXPECT_EQ(image.getFooterBuffer()[3], 11);
    EXPECT_EQ(image.getDataBuffer().getLength(), 12u); // the data keeps the footer
    image.getDataBuffer()[9] = 99; // changes the data, not the footer
    EXPECT_EQ(image.getDataBuffer()[9], 99);
    EXPECT_EQ(image.getFooterBuffer()[1], 9);

    // no bytes after the rows: an empty footer
    const KipImage none(gray(4, 2, FOOTER), 4, counting(8));
    EXPECT_EQ(none.getFooterBuffer().getLength(), 0u);
    // constructor 6 takes the footer as given
    const Buffer given = counting(3);
    const KipImage six(gray(4, 2, FOOTER), 4, counting(12), Buffer(), given);
    EXPECT_TRUE(six.getFooterBuffer().sharesDataspace(given));
    // no FOOTER bit: no footer
    EXPECT_EQ(KipImage(gray(4, 2), 4, counting(12)).getFooterBuffer().getLength(), 0u);
}

TEST(KipImage, CopiesShareAndAssignmentReleasesRanges)
{
    KipImage a(gray(4, 2, FOOTER), 4, counting(12));
    const KipImage b(a);
    EXPECT_TRUE(b.getDataBuffer().sharesDataspace(a.getDataBuffer()));
    EXPECT_TRUE(b.getFooterBuffer().sharesDataspace(a.getFooterBuffer()));

    // an image over a modifying range is not written through by an assignment
    Buffer base = counting(8);
    KipImage view(gray(4, 2), 4, base.getModifyingRange(0, 8));
    const KipImage other(gray(4, 2), 4, Buffer(8, static_cast<unsigned char>(7)));
    view = other;
    EXPECT_EQ(base[0], 0);
    EXPECT_TRUE(view.getDataBuffer().sharesDataspace(other.getDataBuffer()));
    KipImage& self = view; // assigned to itself through a second name
    view = self;
    EXPECT_EQ(view.getDataBuffer()[0], 7);
}

// What a grabber does per frame (copy an image out, assign an image into one of equal format,
// assign the empty image to release the buffers) shares what there is and makes nothing new: the
// format's description text is one object, empty buffers are the heap's shared empty storage.
TEST(KipImage, CopiesAndAssignmentsShareTheDescriptionAndEmptyBuffers)
{
    const Buffer none;
    const KipImage empty;
    EXPECT_TRUE(empty.getDataBuffer().sharesDataspace(none));
    EXPECT_TRUE(empty.getLutBuffer().sharesDataspace(none));
    EXPECT_TRUE(empty.getFooterBuffer().sharesDataspace(none));

    const KipImage source(gray(8, 2), 8, counting(16), none, none);
    const std::string* text = &source.getFormat().getDescription();
    EXPECT_EQ(*text, "8x2 <GRAY_8_BYTE><IMAGE_STANDARD");
    const KipImage copy(source);
    EXPECT_EQ(&copy.getFormat().getDescription(), text);

    KipImage target(gray(8, 2), 8, counting(16), none, none);
    target = source;
    EXPECT_EQ(&target.getFormat().getDescription(), text);
    EXPECT_TRUE(target.getDataBuffer().sharesDataspace(source.getDataBuffer()));
    EXPECT_TRUE(target.getLutBuffer().sharesDataspace(none));

    // Releasing an image over a modifying range: the range is dropped, not written, and the image
    // holds the shared empty storage.
    Buffer base = counting(16);
    KipImage view(gray(8, 2), 8, base.getModifyingRange(0, 16), none, none);
    view = empty;
    EXPECT_TRUE(view.getDataBuffer().sharesDataspace(none));
    EXPECT_FALSE(view.getDataBuffer().isModifyingRange());
    EXPECT_EQ(base.getDataspaceRefCount(), 1u);
    EXPECT_EQ(base[15], 15);
    EXPECT_EQ(view.getFormat().getDescription(), "");
}

TEST(KipImage, CopyToCopiesRowsAndDropsTheFooter)
{
    KipImage source(gray(641, 3, FOOTER), 644, counting(644 * 3 + 5));
    KipImage target(gray(641, 3), 648, nullptr);
    std::memset(target.getDataBuffer().getPtr(), 0xEE, target.getDataBuffer().getLength());
    target.setModifier(FOOTER);
    target.getFooterBuffer() = counting(2);
    source.copyTo(target);
    const unsigned char* t = target.getDataBuffer().getConstPtr();
    const unsigned char* s = source.getDataBuffer().getConstPtr();
    for (uint32_t y = 0; y < 3; ++y) {
        EXPECT_EQ(std::memcmp(t + 648 * y, s + 644 * y, 641), 0);
        EXPECT_EQ(t[648 * y + 641], 0xEE); // padding untouched
    }
    EXPECT_EQ(target.getModifier(), 0u);
    EXPECT_EQ(target.getFooterBuffer().getLength(), 0u);
}

TEST(KipImage, CopyToChecks)
{
    const KipImage a(gray(4, 2));
    KipImage b(gray(4, 3));
    EXPECT_EQ(message([&] { a.copyTo(b); }), "KipImage::copyTo different image formats");
    KipImage fields(gray(4, 2, INTERLACED_FIELD1));
    const KipImage field0(gray(4, 2, INTERLACED_FIELD0));
    EXPECT_NO_THROW(field0.copyTo(fields));
    KipImage c(gray(4, 2), 4, Buffer(8), Buffer());
    const KipImage d(KipImageFormat(GRAY_8_BYTE, 0, KuSize<int>(4, 2)), 4, Buffer(8), Buffer());
    EXPECT_NO_THROW(d.copyTo(c));
    // LUT lengths differ when one image's table was shortened
    KipImage e(KipImageFormat(INDEXED_8_BYTE, LUT_INDEX_8_TO_32, KuSize<int>(2, 2)));
    KipImage f(KipImageFormat(INDEXED_8_BYTE, LUT_INDEX_8_TO_32, KuSize<int>(2, 2)));
    f.getLutBuffer().setActualLength(10);
    EXPECT_EQ(message([&] { e.copyTo(f); }), "KipImage::copyTo different lut sizes");

    KipImage rle(gray(4, 2, RUN_LENGTH_ENCODED));
    KipImage small(gray(4, 2, RUN_LENGTH_ENCODED));
    small.getDataBuffer().setActualLength(17);
    EXPECT_EQ(message([&] { rle.copyTo(small); }), "KipImage::copyTo target image buffer too small");
    EXPECT_NO_THROW(small.copyTo(rle));

    // a target whose data was shortened after construction is refused, not overrun
    KipImage shortened(gray(4, 2));
    shortened.getDataBuffer().setActualLength(7);
    EXPECT_EQ(message([&] { a.copyTo(shortened); }), "KipImage::copyTo target image buffer too small");
    EXPECT_EQ(message([&] { shortened.copyTo(b = KipImage(gray(4, 2))); }), "KipImage::copyTo source image buffer too small");
}

TEST(KipImage, CopyToWritesNoSharedBytes)
{
    const KipImage source(gray(4, 1), 4, counting(4));
    KipImage target(gray(4, 1), 4, Buffer(4, static_cast<unsigned char>(9)));
    const KipImage sharing(target);
    source.copyTo(target);
    EXPECT_EQ(target.getDataBuffer()[3], 3);
    EXPECT_EQ(sharing.getDataBuffer()[3], 9);
}

TEST(KipImage, DeepCopy)
{
    KuPoolAllocator pool(4096, 4);
    const KipImage source(KipImageFormat(INDEXED_8_BYTE, LUT_INDEX_8_TO_32 | FOOTER, KuSize<int>(5, 2)), 8,
                          counting(20));
    const KipImage same = source.copy(8);
    EXPECT_EQ(same.getPitch(), 8u);
    EXPECT_FALSE(same.getDataBuffer().sharesDataspace(source.getDataBuffer()));
    EXPECT_FALSE(same.getLutBuffer().sharesDataspace(source.getLutBuffer()));
    EXPECT_FALSE(same.getFooterBuffer().sharesDataspace(source.getFooterBuffer()));
    EXPECT_FALSE(same.getDataBuffer() != source.getDataBuffer());
    EXPECT_EQ(same.getFooterBuffer().getLength(), 4u);

    const KipImage repitched = source.copy(0, &pool); // the format's pitch, 8
    EXPECT_EQ(repitched.getDataBuffer().getAllocator(), &pool);
    const KipImage wide = source.copy(12);
    ASSERT_EQ(wide.getDataBuffer().getLength(), 24u);
    EXPECT_EQ(wide.getDataBuffer()[12], 8);
    EXPECT_EQ(wide.getDataBuffer()[16], 12);
    EXPECT_EQ(message([&] { (void)source.copy(4); }), "KipImage::copy pitch too small");

    // the pitch rule holds for one row too, and a copy allocates no more than the rows' extent
    const KipImage oneRow(gray(36, 1), 36, counting(36));
    EXPECT_EQ(message([&] { (void)oneRow.copy(10); }), "KipImage::copy pitch too small");
    const KipImage oneRowWide = oneRow.copy(40);
    EXPECT_EQ(oneRowWide.getDataBuffer().getLength(), 40u);
    EXPECT_EQ(oneRowWide.getDataBuffer()[35], 35);
    const KipImage noPixels(gray(0, 100000), 4, Buffer(93));
    EXPECT_EQ(noPixels.copy(16).getDataBuffer().getLength(), 0u);
    EXPECT_EQ(noPixels.copy(16).getPitch(), 16u);

    // a run-length-encoded image keeps its stream and pitch
    const KipImage rle(gray(4, 2, RUN_LENGTH_ENCODED));
    const KipImage rleCopy = rle.copy(100);
    EXPECT_EQ(rleCopy.getPitch(), rle.getPitch());
    EXPECT_EQ(rleCopy.getDataBuffer().getLength(), 18u);
}

// A grabbed image is a modifying range of its transfer buffer with the camera's row length as
// pitch; its deep copy at the format's pitch gets rows of its own and leaves the transfer buffer
// as it was, whether the repacked data is shorter than the range or just as long.
TEST(KipImage, DeepCopyOfAPaddedModifyingRange)
{
    struct Case {
        int width, height;
        uint32_t pitch, rangeBytes; // rangeBytes: the range the image is built over
    };
    for (const Case c : {Case{752, 3, 754, 3 * 754},  // the FX2 camera's rows, 2 bytes of padding
                         Case{6, 2, 6, 16},           // repacked at pitch 8: as long as the range
                         Case{641, 2, 641, 2 * 641 + 7}}) {
        SCOPED_TRACE(std::to_string(c.width) + " pixels, pitch " + std::to_string(c.pitch));
        Buffer transfer = counting(c.rangeBytes + 32);
        const Buffer before(transfer.getLength(), transfer.getConstPtr());
        const KipImage grabbed(gray(c.width, c.height), c.pitch, transfer.getModifyingRange(16, c.rangeBytes));
        const uint32_t pitch = uint32_t(gray(c.width, c.height).getPitch());

        KipImage copy;
        ASSERT_NO_THROW(copy = grabbed.copy());
        EXPECT_EQ(copy.getPitch(), pitch);
        EXPECT_FALSE(copy.getDataBuffer().isModifyingRange());
        EXPECT_FALSE(copy.getDataBuffer().sharesDataspace(transfer));
        const Buffer& data = copy.getDataBuffer();
        ASSERT_EQ(data.getLength(), pitch * uint32_t(c.height));
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                ASSERT_EQ(data[uint32_t(y) * pitch + uint32_t(x)],
                          before[16 + uint32_t(y) * c.pitch + uint32_t(x)])
                    << "x " << x << " y " << y;
        EXPECT_FALSE(transfer != before); // the grabbed bytes are not written
    }
}

TEST(KipImage, Crops)
{
    KipImage bayer(KipImageFormat(BAYER_GBRG_8_BYTE, FOOTER, KuSize<int>(4, 3)), 4, counting(16));
    const KipImage crop = bayer.constCrop(KuRect<int>(1, 0, 2, 2));
    EXPECT_EQ(crop.getColorFormat(), BAYER_BGGR_8_BYTE);
    EXPECT_EQ(crop.getModifier(), 0u); // FOOTER dropped
    EXPECT_EQ(crop.getSize(), KuSize<int>(2, 2));
    EXPECT_EQ(crop.getFormat().getDescription(), "2x2 <BAYER_BGGR_8_BYTE><IMAGE_STANDARD");
    EXPECT_EQ(crop.getPitch(), 4u);
    EXPECT_EQ(crop.getDataBuffer()[0], 1);
    EXPECT_EQ(crop.getDataBuffer().getLength(), 15u);
    EXPECT_FALSE(crop.getDataBuffer().isModifyingRange());
    EXPECT_TRUE(crop.getLutBuffer().sharesDataspace(bayer.getLutBuffer()));

    KipImage writable = bayer.modifyingCrop(KuRect<int>(2, 1, 2, 2));
    EXPECT_EQ(writable.getColorFormat(), BAYER_RGGB_8_BYTE);
    writable.getDataBuffer()[0] = 200;
    EXPECT_EQ(bayer.getDataBuffer()[6], 200);

    EXPECT_EQ(message([&] { (void)bayer.constCrop(KuRect<int>(0, 0, 0, 2)); }), "KipImage::constCrop ROI exceeds source image");
    EXPECT_EQ(bayer.constCrop(KuRect<int>(3, 0, 0, 2)).getSize(), KuSize<int>(0, 2));
    EXPECT_EQ(message([&] { (void)bayer.constCrop(KuRect<int>(3, 2, 2, 1)); }), "KipImage::constCrop ROI exceeds source image");
    EXPECT_EQ(message([&] { (void)bayer.modifyingCrop(KuRect<int>(-1, 0, 2, 2)); }),
              "KipImage::modifyingCrop ROI exceeds source image");
    EXPECT_EQ(message([&] { (void)bayer.constCrop(KuRect<int>(1, 1, 0x7FFFFFFF, 1)); }),
              "KipImage::constCrop ROI exceeds source image");

    KipImage rle(gray(4, 2, RUN_LENGTH_ENCODED));
    EXPECT_EQ(message([&] { (void)rle.constCrop(KuRect<int>(0, 0, 1, 1)); }),
              "KipImage::constCrop not supported for RLE encoded image");
    EXPECT_EQ(message([&] { (void)rle.modifyingCrop(KuRect<int>(0, 0, 1, 1)); }),
              "KipImage::modifyingCrop not supported for RLE encoded image");
    KipImage frame(gray(4, 2, INTERLACED_FRAME));
    EXPECT_EQ(message([&] { (void)frame.constCrop(KuRect<int>(0, 0, 1, 1)); }),
              "KipImage::constCrop not supported for interlaced image");
    EXPECT_EQ(message([&] { (void)frame.modifyingCrop(KuRect<int>(0, 0, 1, 1)); }),
              "KipImage::modifyingCrop not supported for interlaced image");
    KipImage field(gray(4, 2, INTERLACED_FIELD0));
    EXPECT_NO_THROW((void)field.constCrop(KuRect<int>(0, 0, 1, 1)));
}

TEST(KipImage, DescribeImage)
{
    KipImage image(KipImageFormat(INDEXED_8_BYTE, LUT_INDEX_8_TO_32 | HORIZONTAL_MIRRORED, KuSize<int>(5, 3)));
    image.getDataBuffer().setActualLength(10);
    const auto d = KipImageConverterFunctions::describeImage(image);
    EXPECT_EQ(d.size, sizeof(KipImageConverterFunctions::tImageDescriptor));
    EXPECT_EQ(d.width, 5u);
    EXPECT_EQ(d.height, 3u);
    EXPECT_EQ(d.colorFormat, uint32_t(INDEXED_8_BYTE));
    EXPECT_EQ(d.modifier, uint32_t(LUT_INDEX_8_TO_32 | HORIZONTAL_MIRRORED));
    EXPECT_EQ(d.data, image.getDataBuffer().getConstPtr());
    EXPECT_EQ(d.capacity, 24u);
    EXPECT_EQ(d.dataSize, 10u);
    EXPECT_EQ(d.pitch, 8u);
    EXPECT_EQ(d.lut, image.getLutBuffer().getConstPtr());
    EXPECT_EQ(d.lutSize, 1024u);

    // a target that shares its bytes is detached before it is written
    const KipImage sharing(image);
    const auto t = KipImageConverterFunctions::describeTargetImage(image);
    EXPECT_NE(t.data, sharing.getDataBuffer().getConstPtr());
    EXPECT_EQ(t.data, image.getDataBuffer().getConstPtr());
}

TEST(KipImage, ConvertBetweenImages)
{
    KipImage source(KipImageFormat(BGR_3X8_BYTE, 0, KuSize<int>(3, 2)));
    unsigned char* p = source.getDataBuffer().getPtr();
    for (uint32_t i = 0; i < source.getDataBuffer().getLength(); ++i)
        p[i] = static_cast<unsigned char>(10 * i);
    KipImage target(KipImageFormat(ARGB_4X8_DWORD, HORIZONTAL_MIRRORED, KuSize<int>(3, 2)));
    auto s = KipImageConverterFunctions::describeImage(source);
    auto t = KipImageConverterFunctions::describeTargetImage(target);
    ASSERT_EQ(KipImageConverterFunctions::convertImage(s, t), nullptr);
    const unsigned char* q = target.getDataBuffer().getConstPtr();
    // row 0 mirrored: source pixel 2 (bytes 60 70 80) first
    EXPECT_EQ((std::vector<unsigned char>(q, q + 4)), (std::vector<unsigned char>{60, 70, 80, 255}));
    EXPECT_EQ((std::vector<unsigned char>(q + 8, q + 12)), (std::vector<unsigned char>{0, 10, 20, 255}));
}

} // namespace
