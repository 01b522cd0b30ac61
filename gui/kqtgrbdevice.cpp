#include "gui/kqtgrbdevice.h"

KqtgrbDevice::KqtgrbDevice(QWidget* parent)
    : QWidget(parent)
{
    qRegisterMetaType<std::exception>("std::exception");
    setEnabled(false);
}

KqtgrbDevice::~KqtgrbDevice() = default;

bool KqtgrbDevice::setDevice(KgrbDevice* device, KuMutexBase*, KuPropertyInterface*, uint32_t)
{
    // Nothing is bound by this form of the widget: it stays detached whatever it is given.
    setEnabled(false);
    (void)device;
    return false;
}

bool KqtgrbDevice::queryStoreChanges()
{
    return true;
}

void KqtgrbDevice::setSuppressConfirmBoxes(bool suppress)
{
    m_suppressConfirmBoxes = suppress;
}

void KqtgrbDevice::setConfigDataPath(const QString& path)
{
    m_configDataPath = path;
}
