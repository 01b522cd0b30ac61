#pragma once
// The top-level window of one sensor port: a scroll viewer above a status bar with four labels. It
// resizes itself to the image when the scroll viewer asks for it.

#include <QWidget>

class QLabel;
class QStatusBar;
class Kqtg2dScrollViewer;

class Kqtg2dScrollViewerWithStatusBar : public QWidget
{
    Q_OBJECT

public:
    // The status bar's labels, children of the status bar; handed to the scroll viewer and the
    // viewer by pointer.
    struct StatusLabels
    {
        QLabel* coordinates = nullptr;   // "%1,%2", written by the viewer
        QLabel* frameCount = nullptr;    // written by the application
        QLabel* framesDropped = nullptr; // written by the application
        QLabel* viewerMode = nullptr;    // written by the scroll viewer
    };

    explicit Kqtg2dScrollViewerWithStatusBar(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~Kqtg2dScrollViewerWithStatusBar() override;

    Kqtg2dScrollViewer* getScrollViewer() const { return mp_scrollViewer; }
    StatusLabels* getStatusLabels() { return &m_labels; }
    QStatusBar* getStatusBar() const { return mp_statusBar; }
    // Makes the field as wide as the widest of the texts from the start: a field that widened with
    // its text would widen a small window, and move its picture under the pointer.
    static void reserveWidth(QLabel* field, const QStringList& widest);

public slots:
    // fixed: the window takes the image's size plus the status bar and cannot be resized; else it
    // is resizable and takes its size hint. Only while visible.
    void slotAdjustSize(bool f_fixed);

signals:
    // The window has taken the size of its picture (slotAdjustSize).
    void signalSizeAdjusted();

protected:
    void moveEvent(QMoveEvent* event) override;

private:
    Kqtg2dScrollViewer* mp_scrollViewer = nullptr;
    QStatusBar* mp_statusBar = nullptr;
    StatusLabels m_labels;
};
