// The Qt image screen and its surfaces.
#include "display/qt/kqtconversions.h"
#include "display/screens/kqtg2dscreenqtimage.h"
#include "display/screens/kqtg2dsurfaceqtimage.h"
#include "display/tests/displaytestsupport.h"

#include <gtest/gtest.h>

#include <QPaintEvent>
#include <QPainter>
#include <QWidget>

#include <memory>

namespace {

// Fixture for the screen tests. `appFirst` is declared before `viewer`, so it is constructed
// before the widget and destroyed after it; Qt needs an application object to exist before any
// QWidget is created.
class QtImageScreen : public ::testing::Test
{
protected:
    displaytest::AppFirst appFirst;
    QWidget viewer;
};

// A fresh screen reports itself scalable and hangs a visible child widget with mouse tracking
// under the window it was given. It offers exactly two offscreen formats: ARGB at index 0, then
// 8-bit gray. Both have modifier 0 and size 0x0.
TEST_F(QtImageScreen, ScalableWithTwoFormatsInOrder)
{
    Kqtg2dScreenQtImage screen(&viewer);
    EXPECT_TRUE(screen.isScalable());
    EXPECT_EQ(screen.getWindow(), &viewer);
    EXPECT_EQ(screen.getChildWidget()->parentWidget(), &viewer);
    EXPECT_TRUE(screen.getChildWidget()->hasMouseTracking());
    EXPECT_FALSE(screen.getChildWidget()->isHidden());
    const auto& list = screen.getcrOffscreenSurfaceFormatList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].getColorFormat(), kip::ARGB_4X8_DWORD);
    EXPECT_EQ(list[1].getColorFormat(), kip::GRAY_8_BYTE);
    for (const KipImageFormat& f : list) {
        EXPECT_EQ(f.getModifier(), 0u);
        EXPECT_EQ(f.getSize(), KuSize<int>(0, 0));
    }
}

// Each round first builds a valid 4x3 primary surface and then asks for a size with a zero side.
// This shows that the zero size also drops an existing surface. The call still returns true and
// the child widget still takes the requested size; for example, (0, 10) leaves a 0x10 child and no
// primary surface.
TEST_F(QtImageScreen, ZeroSizeLeavesNoPrimarySurface)
{
    Kqtg2dScreenQtImage screen(&viewer);
    for (const KuSize<int> size : {KuSize<int>(0, 10), KuSize<int>(10, 0), KuSize<int>(0, 0)}) {
        EXPECT_TRUE(screen.initPrimarySurface(KuSize<int>(4, 3), true));
        ASSERT_NE(screen.getPrimarySurface(), nullptr);
        EXPECT_EQ(screen.getPrimarySurface()->getcrFormat(), KipImageFormat(kip::ARGB_4X8_DWORD, 0, KuSize<int>(4, 3)));
        EXPECT_EQ(screen.getChildWidget()->size(), QSize(4, 3));
        EXPECT_TRUE(screen.initPrimarySurface(size, false));
        EXPECT_EQ(screen.getPrimarySurface(), nullptr);
        EXPECT_EQ(screen.getChildWidget()->size(), QSize(size.width(), size.height()));
    }
    // Drawing, presenting and clearing without primary surface do nothing and succeed.
    std::unique_ptr<Kg2dSurface> surface(
        screen.createOffscreenSurface(KipImageFormat(kip::GRAY_8_BYTE, 0, KuSize<int>(2, 2))));
    // After the loop the last size was 0x0, so this draw, the present and the clear all run with a
    // null primary surface.
    EXPECT_TRUE(screen.draw(surface.get(), KuRect<double>(0, 0, 2, 2)));
    EXPECT_TRUE(screen.present(KuRect<int>(0, 0, 2, 2)));
    EXPECT_TRUE(screen.clear());
}

// `resizePrimarySurface` returns false here and leaves the caller's surface pointer as it was; a
// null out-pointer is accepted too. The test owns the surface that `createOffscreenSurface`
// returned and deletes it itself.
TEST_F(QtImageScreen, ResizeNeverTouchesTheOffscreenSurface)
{
    Kqtg2dScreenQtImage screen(&viewer);
    Kg2dSurface* surface = screen.createOffscreenSurface(KipImageFormat(kip::GRAY_8_BYTE, 0, KuSize<int>(2, 2)));
    Kg2dSurface* kept = surface;
    EXPECT_FALSE(screen.resizePrimarySurface(KuSize<int>(8, 8), &surface));
    EXPECT_EQ(surface, kept);
    EXPECT_FALSE(screen.resizePrimarySurface(KuSize<int>(8, 8), nullptr));
    delete surface;
}

// YUYV, like ARGB, gets a 32-bit RGB QImage. The mirrored modifier is carried in the surface
// format only; the QImage keeps the plain 5x3 size.
TEST_F(QtImageScreen, SurfacesInTheQtFormatOfTheirColourFormat)
{
    struct Case
    {
        uint32_t colorFormat;
        QImage::Format qt;
    };
    const Case cases[] = {
        {kip::ARGB_4X8_DWORD, QImage::Format_RGB32}, {kip::RGB_565_WORD, QImage::Format_RGB16},
        {kip::BGR_3X8_BYTE, QImage::Format_RGB888},  {kip::GRAY_8_BYTE, QImage::Format_Indexed8},
        {kip::YUYV_4X8_BYTE, QImage::Format_RGB32},
    };
    Kqtg2dScreenQtImage screen(&viewer);
    for (const Case& c : cases) {
        const KipImageFormat format(c.colorFormat, kip::HORIZONTAL_MIRRORED, KuSize<int>(5, 3));
        std::unique_ptr<Kg2dSurface> surface(screen.createOffscreenSurface(format));
        auto* qt = dynamic_cast<Kqtg2dSurfaceQtImage*>(surface.get());
        ASSERT_NE(qt, nullptr);
        EXPECT_EQ(qt->getQImage().format(), c.qt);
        EXPECT_EQ(qt->getQImage().size(), QSize(5, 3));
        EXPECT_EQ(surface->getcrFormat().getModifier(), uint32_t(kip::HORIZONTAL_MIRRORED));
        // Gray surfaces are indexed images, so each one needs a colour table; it must equal
        // `greyColorTable()`.
        if (c.qt == QImage::Format_Indexed8) {
            EXPECT_EQ(qt->getQImage().colorTable(), greyColorTable());
        }

        // The lock view is the QImage's memory with its bytes per line.
        EXPECT_FALSE(surface->isLocked());
        // `lock` hands out a view onto the QImage's own memory, not a copy. The pointer check and
        // the byte written through row 2 show this.
        KipImage view = surface->lock();
        EXPECT_TRUE(surface->isLocked());
        EXPECT_EQ(view.getFormat(), format);
        EXPECT_EQ(view.getPitch(), uint32_t(qt->getQImage().bytesPerLine()));
        EXPECT_EQ(view.getDataBuffer().getConstPtr(), qt->getQImage().constBits());
        // The offset is `pitch * 2`, not `width * bytes * 2`, because QImage pads each row to a
        // 32-bit boundary. For example, a 5-pixel RGB888 row holds 15 bytes of pixels but is 16
        // bytes long.
        view.getDataBuffer().getPtr()[view.getPitch() * 2] = 0x5A; // row 2, first byte
        EXPECT_EQ(qt->getQImage().constScanLine(2)[0], 0x5A);
        surface->unlock();
        EXPECT_FALSE(surface->isLocked());
    }
}

// The source rectangle is 4x2 in surface pixels and is mapped onto the 8x4 window, so the scale is
// 2 on both axes. Source column 0 covers x 0–1 and column 1 covers x 2–3. Source columns 2–3 lie
// past the 2-pixel-wide surface and cover x 4–7, which must stay grey. For instance, pixel (3,1)
// comes from source (1,0), which is 20.
TEST_F(QtImageScreen, DrawScalesTheSourceAndLeavesGreyOutsideIt)
{
    Kqtg2dScreenQtImage screen(&viewer);
    screen.initPrimarySurface(KuSize<int>(8, 4), false);
    std::unique_ptr<Kg2dSurface> surface(
        screen.createOffscreenSurface(KipImageFormat(kip::GRAY_8_BYTE, 0, KuSize<int>(2, 2))));
    {
        KipImage view = surface->lock();
        uint8_t* p = view.getDataBuffer().getPtr();
        p[0] = 10;
        p[1] = 20;
        // `p[pitch]` is the first byte of row 1, so this row gets 30 and 40.
        p[view.getPitch()] = 30;
        p[view.getPitch() + 1] = 40;
        surface->unlock();
    }
    // The source reaches twice as wide as the surface: the right half of the window stays grey.
    EXPECT_TRUE(screen.draw(surface.get(), KuRect<double>(0, 0, 4, 2)));
    // The cast relies on the QtImage screen's primary surface being a `Kqtg2dSurfaceQtImage`.
    const QImage& primary = static_cast<Kqtg2dSurfaceQtImage*>(screen.getPrimarySurface())->getQImage();
    EXPECT_EQ(primary.pixel(0, 0), qRgb(10, 10, 10));
    EXPECT_EQ(primary.pixel(3, 1), qRgb(20, 20, 20));
    EXPECT_EQ(primary.pixel(1, 2), qRgb(30, 30, 30));
    EXPECT_EQ(primary.pixel(3, 3), qRgb(40, 40, 40));
    for (int x = 4; x < 8; ++x)
        for (int y = 0; y < 4; ++y)
            ASSERT_EQ(primary.pixel(x, y), qRgb(128, 128, 128)) << x << "," << y;
}

// Whatever way draw takes, the primary image is what the painter makes of grey and the scaled
// source rectangle.
TEST_F(QtImageScreen, DrawEqualsThePaintersResult)
{
    // Against the 24x16 window, these rectangles cover several cases. There is an exact fit and
    // shifts partly off the surface. Two lie wholly off it: -30 to -6, and row 40 onward. There is
    // a half-pixel offset, a double-size rectangle (halving), a 12x8 one (doubling) and a
    // bottom-right overlap. The surface is 21x15, so even the first rectangle overruns it by 3
    // columns and 1 row; that overrun must come out grey.
    const KuRect<double> sources[] = {
        {0, 0, 24, 16},  {-3, -2, 24, 16}, {5, 4, 24, 16},   {-30, 0, 24, 16}, {0, 40, 24, 16},
        {0.5, 0, 24, 16}, {0, 0, 48, 32},  {-12, -8, 48, 32}, {2, 1, 12, 8},    {19, 13, 24, 16},
    };
    Kqtg2dScreenQtImage screen(&viewer);
    screen.initPrimarySurface(KuSize<int>(24, 16), false);
    QImage& primary = static_cast<Kqtg2dSurfaceQtImage*>(screen.getPrimarySurface())->getQImage();
    for (uint32_t colorFormat : {uint32_t(kip::GRAY_8_BYTE), uint32_t(kip::ARGB_4X8_DWORD)}) {
        std::unique_ptr<Kg2dSurface> surface(
            screen.createOffscreenSurface(KipImageFormat(colorFormat, 0, KuSize<int>(21, 15))));
        QImage& image = static_cast<Kqtg2dSurfaceQtImage*>(surface.get())->getQImage();
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                // Indexed8 takes a palette index, and masking keeps it within 0..255. For example,
                // x=20, y=14 gives 220+98=318, and 318 & 0xFF = 62.
                if (colorFormat == kip::GRAY_8_BYTE)
                    image.setPixel(x, y, uint(x * 11 + y * 7) & 0xFF);
                else
                    image.setPixel(x, y, qRgb(x * 11, y * 13, (x * y) & 0xFF));
            }
        for (const KuRect<double>& source : sources) {
            // The expected image is built by QPainter: a grey fill, then the source rectangle
            // scaled onto the whole window with threshold dithering. `draw` must match it bit for
            // bit.
            QImage expected(24, 16, QImage::Format_RGB32);
            {
                QPainter painter(&expected);
                painter.fillRect(QRect(0, 0, 24, 16), QColor(128, 128, 128));
                painter.drawImage(QRectF(0, 0, 24, 16), image, toQRectF(source), Qt::ThresholdDither);
            }
            // Red is never part of the expected result, so any pixel that `draw` leaves unwritten
            // shows up as a mismatch.
            primary.fill(Qt::red);
            EXPECT_TRUE(screen.draw(surface.get(), source));
            EXPECT_EQ(primary, expected) << colorFormat << " " << source;
        }
    }
}

// A viewer stand-in whose paint handler presents what the screen holds, as the viewer does.
class PresentingViewer : public QWidget
{
public:
    // Set after the screen is built; while it is null, paints are only counted.
    Kg2dScreen* screen = nullptr;
    int paints = 0;

protected:
    // Counts each paint and presents just the damaged rectangle, converted to a KuRect.
    void paintEvent(QPaintEvent* event) override
    {
        ++paints;
        if (screen)
            screen->present(toKuRect(event->rect()));
    }
};

// A plain TEST, because the parent widget must be a `PresentingViewer` rather than the fixture's
// QWidget. `app()` runs before any widget exists.
TEST(QtImageScreenPaint, EveryPaintOfTheChildEndsWithThePrimaryImage)
{
    displaytest::app();
    PresentingViewer parent;
    parent.resize(6, 4);
    Kqtg2dScreenQtImage screen(&parent);
    parent.screen = &screen;
    screen.initPrimarySurface(KuSize<int>(6, 4), false);
    QImage& primary = static_cast<Kqtg2dSurfaceQtImage*>(screen.getPrimarySurface())->getQImage();

    // A paint of the child runs the viewer's paint handler once, which presents into the child.
    primary.fill(QColor(1, 2, 3));
    const int before = parent.paints;
    // `grab` renders the child. The parent's count rising by exactly one shows that this paint
    // went through the parent's handler, and that its `present` call put the 1,2,3 fill into the
    // grabbed image.
    const QImage shown = screen.getChildWidget()->grab().toImage();
    EXPECT_EQ(parent.paints, before + 1);
    ASSERT_EQ(shown.size(), QSize(6, 4));
    EXPECT_EQ(shown.pixel(0, 0), qRgb(1, 2, 3));
    EXPECT_EQ(shown.pixel(5, 3), qRgb(1, 2, 3));

    // clear fills the primary image with grey and shows it.
    EXPECT_TRUE(screen.clear());
    EXPECT_EQ(primary.pixel(2, 2), qRgb(128, 128, 128));
    EXPECT_EQ(screen.getChildWidget()->grab().toImage().pixel(2, 2), qRgb(128, 128, 128));

    // present outside a paint repaints the child at once, without running the viewer again.
    primary.fill(QColor(9, 8, 7));
    // This snapshot shows that `present` repaints the child without going through the parent's
    // `paintEvent`.
    const int paints = parent.paints;
    EXPECT_TRUE(screen.present(KuRect<int>(0, 0, 6, 4)));
    EXPECT_EQ(parent.paints, paints);
}

} // namespace
