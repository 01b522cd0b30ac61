#pragma once
// KqtgrbDevice: the device settings widget of the main window ("mp_grbdevice_gui"). This is its
// detached form: it binds no device yet, so it has nothing to store and reports no errors of its
// own. The interface is the one the main window uses.

#include <QString>
#include <QWidget>

#include <cstdint>
#include <exception>

class KgrbDevice;
class KuMutexBase;
class KuPropertyInterface;

Q_DECLARE_METATYPE(std::exception)

class KqtgrbDevice : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(bool suppressConfirmBoxes READ getSuppressConfirmBoxes WRITE setSuppressConfirmBoxes)
    Q_PROPERTY(QString configDataPath READ getConfigDataPath WRITE setConfigDataPath)

public:
    explicit KqtgrbDevice(QWidget* parent = nullptr);
    ~KqtgrbDevice() override;

    // Binds a device (flags: 1 service mode, 2 configuration management, 4 sensor port selection,
    // 8 property editor button, 0x10 grab flags); a null device detaches. True when a device was
    // bound.
    bool setDevice(KgrbDevice* device, KuMutexBase* lock, KuPropertyInterface* properties, uint32_t flags);
    // Whether the device may be let go; asks about unsaved changes. Detached: true.
    bool queryStoreChanges();

    bool getSuppressConfirmBoxes() const { return m_suppressConfirmBoxes; }
    void setSuppressConfirmBoxes(bool suppress);
    const QString& getConfigDataPath() const { return m_configDataPath; }
    void setConfigDataPath(const QString& path);

signals:
    void guiException(QObject* fp_object, const QString& fcr_method, const std::exception& fcr_exc);

private:
    bool m_suppressConfirmBoxes = false;
    QString m_configDataPath;
};
