/*
 * Builds the port's window: a vertical layout without spacing or margins that holds the scroll
 * viewer above a status bar with four labels. The scroll viewer gets the label struct and asks for
 * window resizes through signalResizeDesired, which slotAdjustSize carries out. reserveWidth fixes
 * a label's minimum width up front, and moves are passed on to the viewer's monitor check.
 */
#include "display/qt/kqtg2dscrollviewerwithstatusbar.h"

#include "display/qt/kqtg2dscrollviewer.h"
#include "display/qt/kqtg2dviewer.h"

#include <QGuiApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QScreen>
#include <QStatusBar>
#include <QVBoxLayout>

#include <algorithm>

Kqtg2dScrollViewerWithStatusBar::Kqtg2dScrollViewerWithStatusBar(QWidget* parent, Qt::WindowFlags flags)
    : QWidget(parent, flags)
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);

    mp_statusBar = new QStatusBar(this);
    m_labels.coordinates = new QLabel(mp_statusBar);
    m_labels.coordinates->setToolTip(tr("pixel coordinate of mouse cursor"));
    // shown only while the pointer is over the picture: its room is kept while it is not
    reserveWidth(m_labels.coordinates, {QStringLiteral("8888,8888")});
    // The coordinates sit at the left as a normal widget; the other three are permanent widgets on
    // the right. The stretch factors are 4, 4, 4 and 2.
    mp_statusBar->addWidget(m_labels.coordinates, 4);
    m_labels.frameCount = new QLabel(mp_statusBar);
    m_labels.frameCount->setToolTip(tr("current frame count"));
    mp_statusBar->addPermanentWidget(m_labels.frameCount, 4);
    m_labels.framesDropped = new QLabel(mp_statusBar);
    m_labels.framesDropped->setToolTip(tr("number of frames dropped since last grabber start"));
    mp_statusBar->addPermanentWidget(m_labels.framesDropped, 4);
    m_labels.viewerMode = new QLabel(mp_statusBar);
    mp_statusBar->addPermanentWidget(m_labels.viewerMode, 2);

    // A pointer to the member struct, valid as long as this window lives.
    mp_scrollViewer = new Kqtg2dScrollViewer(this, &m_labels);
    mp_scrollViewer->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    layout->addWidget(mp_scrollViewer);
    mp_statusBar->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    layout->addWidget(mp_statusBar);
    connect(mp_scrollViewer, &Kqtg2dScrollViewer::signalResizeDesired, this,
            &Kqtg2dScrollViewerWithStatusBar::slotAdjustSize);
    setFocusProxy(mp_scrollViewer);
}

Kqtg2dScrollViewerWithStatusBar::~Kqtg2dScrollViewerWithStatusBar() = default;

void Kqtg2dScrollViewerWithStatusBar::reserveWidth(QLabel* field, const QStringList& widest)
{
    if (!field)
        return;
    const QFontMetrics metrics(field->font());
    int width = 0;
    for (const QString& text : widest)
        width = std::max(width, metrics.horizontalAdvance(text));
    const QMargins margins = field->contentsMargins();
    field->setMinimumWidth(width + margins.left() + margins.right() + 2 * (field->frameWidth() + field->margin()) +
                           std::max(field->indent(), 0));
}

void Kqtg2dScrollViewerWithStatusBar::slotAdjustSize(bool f_fixed)
{
    if (!isVisible())
        return;
    // Painting is off while the layout is rebuilt and the size changes, and is switched back on
    // before the signal.
    setUpdatesEnabled(false);
    QLayout* box = layout();
    box->removeWidget(mp_scrollViewer);
    box->removeWidget(mp_statusBar);
    box->addWidget(mp_scrollViewer);
    box->addWidget(mp_statusBar);
    if (f_fixed) {
        // Fixed: with the Ignored policy the layout does not constrain the window, which becomes
        // exactly the scroll viewer's hint plus the status bar's height, with no size grip.
        mp_scrollViewer->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
        const QSize hint = mp_scrollViewer->sizeHint();
        setFixedSize(hint.width(), hint.height() + mp_statusBar->sizeHint().height());
        mp_statusBar->setSizeGripEnabled(false);
    } else {
        mp_statusBar->setSizeGripEnabled(true);
        // These lift the limits a previous setFixedSize left.
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        mp_scrollViewer->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        // The picture's size, within the free area of the window's screen (larger pictures scroll).
        QSize size = sizeHint();
        // The screen under the frame's centre, otherwise the widget's own. The decoration size
        // (frame minus client) is subtracted. An available area of 1920x1040 with 2x30 of
        // decoration bounds the client to 1918x1010.
        const QScreen* shownOn = QGuiApplication::screenAt(frameGeometry().center());
        if (!shownOn)
            shownOn = screen();
        if (shownOn)
            size = size.boundedTo(shownOn->availableGeometry().size() - (frameGeometry().size() - this->size()));
        resize(size);
    }
    setUpdatesEnabled(true);
    emit signalSizeAdjusted();
}

void Kqtg2dScrollViewerWithStatusBar::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    if (Kqtg2dViewer* viewer = mp_scrollViewer->getViewer())
        viewer->slotCheckActiveScreen();
}
