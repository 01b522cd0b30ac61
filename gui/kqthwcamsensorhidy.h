#pragma once
// KqthwCamSensorHiDy: the high-dynamic panel of the device settings widget
// ("mp_camsensor_hidy_gui") for sensors that offer the mode. It switches the mode, edits the four
// automatic knee-point ratios and the four step voltages (each row hidden when the sensor lacks its
// property, both columns enabled only while the mode is on) and, every 250 ms, lists the partial
// exposure times that the exposure and the knee points give: "exp[ms]: 5.000 | 4.000 | 1.000".
//
// Errors of the timer are logged at level W and emitted as guiException with their text.
// GUI thread only; the lock guards the device's properties.

#include "gui/kqtupropertywidgetconnector.h"
#include "gui/kxguiexception.h"

#include <QString>
#include <QWidget>

#include <array>
#include <memory>

class KuMutexBase;
class KuPropertyInterface;
class Ui_KqthwCamSensorHiDy;

class KqthwCamSensorHiDy : public QWidget
{
    Q_OBJECT

public:
    // Unbound and disabled; the 250 ms timer runs from here on.
    explicit KqthwCamSensorHiDy(QWidget* fp_parent = nullptr);
    ~KqthwCamSensorHiDy() override;

    // Binds the panel (null: unbinds and disables).
    void setPropertyInterface(KuPropertyInterface* fp_properties, KuMutexBase* fp_lock);

signals:
    void guiException(QObject* fp_object, const QString& fcr_method, const KxGuiException& fcr_exc);

private slots:
    // Writes the partial exposure times into the exposure label; unbound "exp[ms]: <no info>".
    void slotTimer();

private:
    std::unique_ptr<Ui_KqthwCamSensorHiDy> mp_ui;
    KuPropertyInterface* mp_properties = nullptr;
    KuMutexBase* mp_lock = nullptr;
    KqtuPropertyWidgetConnector m_mode;
    std::array<KqtuPropertyWidgetConnector, 4> m_ratios;
    std::array<KqtuPropertyWidgetConnector, 4> m_voltages;
};
