#pragma once
// KqthwCamSensor: the "Sensor" panel of the device settings widget ("mp_camsensor_gui"). It edits
// the analog front end of the camera's image sensor: three colour gains that can be moved together,
// or the single gain of a monochrome sensor with its automatic mode and limit; the anti-blooming
// switch and voltage; and two adjustment voltages whose meaning depends on the sensor ("vref" or
// "pixel bias", "reset level"). Every control is bound to one property by a connector; a control
// whose property the sensor lacks is hidden. The panel chooses the group of controls, moves linked
// gains, formats the anti-blooming voltage and, every 250 ms, shows the value the automatic gain
// has set.
//
// Errors of its own slots are logged at level W and emitted as guiException with their text.
// GUI thread only; the lock guards the device's properties and must be re-entrant (a gain slot
// holds it when it calls setColorGains).

#include "gui/kqtupropertywidgetconnector.h"
#include "gui/kxguiexception.h"

#include <QString>
#include <QWidget>

#include <exception>
#include <memory>

class KuMutexBase;
class KuPropertyInterface;
class Ui_KqthwCamSensor;

class KqthwCamSensor : public QWidget
{
    Q_OBJECT

public:
    // Unbound and disabled; the 250 ms timer runs from here on.
    explicit KqthwCamSensor(QWidget* fp_parent = nullptr);
    ~KqthwCamSensor() override;

    // Binds the panel to the sensor's properties (null: unbinds and disables); the automatic white
    // balance and reset level switches are bound in fp_pluginProperties, by default the first
    // interface. True when at least one group of controls is bound.
    bool setPropertyInterface(KuPropertyInterface* fp_properties, KuMutexBase* fp_lock,
                              KuPropertyInterface* fp_pluginProperties = nullptr);
    // Adds f_delta to the red, green and blue gain, each clipped into its own range, under the lock.
    void setColorGains(int f_delta);

signals:
    void guiException(QObject* fp_object, const QString& fcr_method, const KxGuiException& fcr_exc);

private slots:
    void slotSliderValueChangedRedGain(int f_value);
    void slotSliderValueChangedGreenGain(int f_value);
    void slotSliderValueChangedBlueGain(int f_value);
    // Shows the anti-blooming voltage of a slider position, "%4.2f".
    void slotSliderValueChangedVrst(int f_value);
    // While the automatic gain is on, shows the gain it has set.
    void slotTimer();

private:
    // A gain slider moved by the user: writes its gain, or with linked gains moves all three.
    void colorGainChanged(int f_channel, int f_value, const char* fp_method);
    void report(const char* fp_method, const std::exception& fcr_exception);

    std::unique_ptr<Ui_KqthwCamSensor> mp_ui;
    KuPropertyInterface* mp_properties = nullptr;
    KuMutexBase* mp_lock = nullptr;
    KqtuPropertyWidgetConnector m_monochromeGain;
    KqtuPropertyWidgetConnector m_autoGain;
    KqtuPropertyWidgetConnector m_autoGainMax;
    KqtuPropertyWidgetConnector m_gainRed;
    KqtuPropertyWidgetConnector m_gainGreen;
    KqtuPropertyWidgetConnector m_gainBlue;
    KqtuPropertyWidgetConnector m_autoWhite;
    KqtuPropertyWidgetConnector m_antiBlooming;
    KqtuPropertyWidgetConnector m_antiBloomingVoltage;
    KqtuPropertyWidgetConnector m_mpi1;
    KqtuPropertyWidgetConnector m_mpi2;
    KqtuPropertyWidgetConnector m_autoMpi2;
};
