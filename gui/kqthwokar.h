#pragma once
// KqthwOkar ("Okar Config"): the panel of the analog video-input board, whose image source is a
// video decoder ("mp_okar_gui" of the device settings widget). It selects the signal input, shows
// the video standard the decoder reports with a button that makes the decoder detect it again
// (shown only when the standard property accepts the unknown standard, which starts detection),
// and edits brightness, contrast, saturation and hue. Every widget is bound to one property by a
// connector; a widget whose property is missing is hidden by its connector.
//
// GUI thread only; the lock guards the device's properties. Errors of the binding go to the caller;
// those of the button go to the main loop (kept by the application object).

#include "gui/kqtupropertywidgetconnector.h"

#include <QWidget>

#include <array>
#include <memory>

class KuMutexBase;
class KuPropertyInterface;
class Ui_KqthwOkar;

class KqthwOkar : public QWidget
{
    Q_OBJECT

public:
    // Unbound and disabled.
    explicit KqthwOkar(QWidget* fp_parent = nullptr);
    ~KqthwOkar() override;

    // Binds the panel (null: unbinds, hides the re-detect button and disables).
    void setPropertyInterface(KuPropertyInterface* fp_properties, KuMutexBase* fp_lock);

private slots:
    // Writes the unknown standard, which puts the decoder into automatic detection.
    void on_mp_pushButton_redetect_videostandard_clicked();

private:
    std::unique_ptr<Ui_KqthwOkar> mp_ui;
    KuPropertyInterface* mp_properties = nullptr;
    KuMutexBase* mp_lock = nullptr;
    // Input, standard, brightness, contrast, saturation, hue.
    std::array<KqtuPropertyWidgetConnector, 6> m_connectors;
};
