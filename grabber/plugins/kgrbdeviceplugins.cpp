// The device's image plug-in chain, and a device around a grabber built elsewhere.

#include "ethernet/kethcamera.h"
#include "grabber/cameras/kgrbethcamera.h"
#include "grabber/kgrbdevice.h"
#include "grabber/plugins/kgrbautoexposureplugin.h"
#include "grabber/plugins/kgrbautoresetlevelplugin.h"
#include "grabber/plugins/kgrbautowhitebalanceplugin.h"
#include "grabber/plugins/kgrbchannelbalanceplugin.h"
#include "grabber/plugins/kgrbimageanalysisplugin.h"
#include "grabber/plugins/kgrbimageprocessingplugin.h"
#include "grabber/plugins/kgrbstuckbitscheckplugin.h"
#include "usb/kusbcamerafx2.h"
#include "usb/kusbfpgacamerafx2.h"

#include <memory>

KgrbDevice::KgrbDevice(const std::string& /*name*/, std::unique_ptr<KgrbBase> grabber)
    : m_versionRecord(KgrbConfigs::ConfigVersionInfo::serializableName(), KgrbConfigs::ConfigVersionInfo()),
      m_grabber(std::move(grabber)), m_grabberView("", nullptr, 0),
      m_deviceKey(m_grabber->getGrabInterface()->getDeviceKey()),
      m_configSelector(SELECTOR_BASE + 1, SELECTOR_BASE, SELECTOR_BASE, SELECTOR_BASE + SLOT_COUNT - 1, 1ul, true),
      m_lutPool(LUT_POOL_BLOCK_SIZE, LUT_POOL_MAX_FREE)
{
    buildSlotValues();
    m_grabber->setLutAllocator(&m_lutPool);
    m_grabberView.setSource(m_grabber.get(), 0);
    addChildProvider(&m_grabberView);
}

void KgrbDevice::addPlugins()
{
    KgrbBase& grabber = *m_grabber;
    // An FPGA device is completed again by every later real design value: its ports keep the
    // chain they have (a second chain would process every image twice, and the stored records
    // would load into plug-ins whose settings nobody sees).
    for (uint32_t port = 0; port < grabber.getSensorPortCount(); ++port)
        if (!grabber.getSensorData(port).getPlugins().empty())
            return;
    auto commons = std::make_shared<KgrbImageProcessingPluginCommons>(this, &grabber.getPluginPropertyProvider());
    for (uint32_t port = 0; port < grabber.getSensorPortCount(); ++port) {
        // The port's sensor data takes each plug-in over.
        const auto add = [&grabber, port](std::unique_ptr<KgrbPluginBase> plugin) {
            grabber.addPlugin(int32_t(port), plugin.release());
        };
        add(std::make_unique<KgrbImageProcessingPlugin>("", this, port, commons));
        add(std::make_unique<KgrbImageAnalysisPlugin>("", this, port));
        add(std::make_unique<KgrbAutoExposurePlugin>("", this, port));
        add(std::make_unique<KgrbAutoResetLevelPlugin>("", this, port));
        add(std::make_unique<KgrbAutoWhiteBalancePlugin>("", this, port));
        add(std::make_unique<KgrbStuckBitsCheckPlugin>("", this, port));
        add(std::make_unique<KgrbChannelBalancePlugin>("", this, port));
    }
    // From here on the image-processing plug-ins hold the shared state.
}
