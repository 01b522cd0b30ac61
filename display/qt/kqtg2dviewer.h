#pragma once
// The widget that shows the live images of one sensor port. It owns one screen of the preferred
// renderer (falling back to others when that cannot be created) and one offscreen surface of it,
// and holds the port's image converter. showImage converts each image at once into the locked
// surface (the single copy of a frame) and keeps a shallow copy of it; the paint event draws the
// visible part of the surface into the screen's primary surface at the zoom the scroll viewer set,
// draws the blinking overlay rectangle on top and presents the result.
//
// The scroll viewer keeps this widget the size of its viewport and sets the zoomed image size
// (display size) and the position of the viewport inside it (display offset). GUI thread only.

#include "display/qt/kqtg2dscrollviewerwithstatusbar.h"
#include "display/qt/kxqtbase.h"
#include "display/screens/kg2dscreen.h"
#include "display/screens/kg2dscreeninfo.h"
#include "display/screens/kg2dscreensdlevent.h"
#include "foundation/core/kucallback.h"
#include "foundation/geometry/kupoint.h"
#include "foundation/geometry/kurect.h"
#include "foundation/variants/kuvarianttypes.h"
#include "image/kipimage.h"
#include "image/kipimageconverter.h"

#include <QColor>
#include <QPoint>
#include <QWidget>

#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QImage;
class Kqtg2dViewer;

struct Kqtg2dViewerPostRenderPayload
{
    QImage* image = nullptr; // the locked primary surface after drawing, before overlay and present
};

// Sent after each rendered frame; the image is valid during the call only and may be painted into.
struct Kqtg2dViewerPostRenderCallback : KuCallbackRecord<Kqtg2dViewer, Kqtg2dViewerPostRenderPayload, KuEmpty>
{
    using KuCallbackRecord::KuCallbackRecord;
};

class Kqtg2dViewer : public QWidget,
                     public KuCallbackSource<Kqtg2dViewerPostRenderCallback>,
                     public KuCallbackSink<KipImageConverterFormatsChangedCallback>,
                     private KuCallbackSink<Kg2dScreenSdlEventCallback>
{
    Q_OBJECT

public:
    // The application's renderer preference carries 0 to 3 in the low 16 bits of its values.
    enum eRenderer { D3D9 = 0, DDRAW7 = 1, QTIMAGE = 2, SDL = 3, BUNNY = 4 };
    using tFormatList = std::vector<KipImageFormat>;

    // parent: the scroll viewer's viewport; labels may be null. No screen yet.
    explicit Kqtg2dViewer(QWidget* parent, Kqtg2dScrollViewerWithStatusBar::StatusLabels* labels = nullptr);
    ~Kqtg2dViewer() override;

    // When no screen exists: follows the monitor, creates the screen and the surfaces, enables the
    // focus signal. Throws KxqtBase when no renderer can be created or no target fits.
    void initScreen();
    // Back to the constructed state, renderer and converter kept.
    void releaseScreen();

    void setRenderer(eRenderer renderer);
    // After a fall-back, the renderer in use.
    eRenderer getRenderer() const { return m_renderer; }
    void setVsync(bool vsync);
    void setConverter(KipImageConverter* converter);
    KipImageConverter* getConverter() const { return m_converter; }
    void setRawBayerAsGray(bool rawBayerAsGray);
    bool getRawBayerAsGray() const { return m_rawBayerAsGray; }

    // Converts the image into the surface and keeps a shallow copy. An empty image: true. false
    // when nothing could be shown because of a screen, surface or viewer error; converter errors
    // pass to the caller (the surface is unlocked first).
    bool showImage(KipImage& image);
    // The screen's event processing and the overlay blink; true when it repainted or the screen
    // handled events. Called once per pass of the application's loop.
    bool poll();

    // Format of the offscreen surface (the converted image on display); empty without surface.
    const KipImageFormat& getcrFormat() const;
    // Format of the last image shown.
    const KipImageFormat& getcrSourceFormat() const { return m_sourceFormat; }
    // Format of the screen's primary surface; empty without one.
    const KipImageFormat& getcrPrimaryFormat() const;

    // Window position -> pixel coordinates of the converted image. Mode 0: raw; 1: clamped into
    // the image (x <= w - 1e-10), (-1, -1) outside the window or without image; 2: like 1 but each
    // coordinate outside the image becomes -1 on its own.
    KuPoint<double> mapWindowToImage(const QPoint& windowPos, int mode) const;

    // A dashed blinking rectangle in source-image pixels with a label; an invalid one removes it.
    void setOverlayRect(const KuRect<int>& rect, const std::string& label);
    void setDisplaySize(const KuSize<int>& size);
    void setDisplayOffset(const KuPoint<int>& offset);
    const KuSize<int>& getDisplaySize() const { return m_displaySize; }
    const KuPoint<int>& getDisplayOffset() const { return m_displayOffset; }

    // A screen exists and can stretch.
    bool canStretch() const;
    bool isImageShown() const;
    // The converter's target list, from a private copy of the converter with raw Bayer shown as grey
    // when that is on; the source format it used through the pointer.
    tFormatList getTargetFormatList(KipImageFormat* sourceFormat) const;
    // Index of the display whose monitor rectangle is the one this widget is on; -1 when none.
    int findDisplay(const std::vector<Kg2dScreenInfo>& displays) const;
    // Display size / primary surface size per axis; (0, 0) without primary size.
    KuPoint<double> getDisplayScale() const;
    Kg2dScreen* getScreen() const { return m_screen.get(); }

    static std::set<eRenderer> getAvailableRenderers();
    // The overlay's current blink colour, shared by all viewers.
    static QColor getBlinkColor();

    QSize sizeHint() const override;
    QPaintEngine* paintEngine() const override;

    KuEmpty onCallback(const KipImageConverterFormatsChangedCallback& record) override;

signals:
    void signalSurfaceFormatChanged();
    void signalFocusIn(Kqtg2dViewer* fp_this);
    void signalMouseHover(Kqtg2dViewer* fp_this, QPoint fcr_window_pos);
    void signalMouseClickedRight(Kqtg2dViewer* fp_this, QPoint fcr_window_pos);

public slots:
    // Follows the widget to another monitor: re-creates the screen there.
    void slotCheckActiveScreen();
    void slotUpdateCoordiateStatusWidget();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    KuEmpty onCallback(const Kg2dScreenSdlEventCallback& record) override;

    void updateScreen();
    bool updateSurfaces();
    void drawOverlay();
    void deleteSurface();
    KipImage& keptImage();
    void refresh();

    eRenderer m_renderer = D3D9;
    std::unique_ptr<Kg2dSurface> m_surface; // deleted before the screen
    std::unique_ptr<Kg2dScreen> m_screen;
    KipImageConverter* m_converter = nullptr;
    KipImageFormat m_sourceFormat;
    KuPoint<int> m_displayOffset;
    KuSize<int> m_displaySize;
    int m_desktopScreen = -1;
    KuRect<int> m_desktopGeometry;
    bool m_vsync = false;
    bool m_rawBayerAsGray = false;
    bool m_errorReported = false;
    Kqtg2dScrollViewerWithStatusBar::StatusLabels* m_labels;
    // Empty (nullopt) until an image was shown; re-seated, never assigned, so that a frame costs
    // no allocation of empty buffers.
    std::optional<KipImage> m_keptImage;
    bool m_focusSignalEnabled = false;
    KuRect<int> m_overlayRect;
    std::string m_overlayLabel;
};

// The renderer's name ("D3D9" ... "BUNNY"); KxEnumStringMapper for a value outside 0 to 4.
std::string toString(Kqtg2dViewer::eRenderer renderer);
std::ostream& operator<<(std::ostream& os, Kqtg2dViewer::eRenderer renderer);

namespace kqt {
// The overlay colour at v = |blink phase| (0 to 128): a triangle wave from (242, 247, 250) to
// (8, 75, 142).
QColor blinkColor(int v);
} // namespace kqt
