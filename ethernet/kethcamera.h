#pragma once
// KethCamera: an opened Ethernet camera. It connects to the camera's command server from the local
// address that found it, shakes hands (CMD_NOTIFY_VERSION 0x00020007, CMD_NOTIFY_INFO, then the
// server's own version under tan 0x80000001), initialises the remote device and its sensor ports,
// offers the grab interface to the grabber with the image input (KethCameraImageIo), reacts to the
// server's notifications and says goodbye (CMD_NOTIFY_QUIT) when it is destroyed. The discovery
// enumerator is told while this program holds the camera.
//
// Stall reasons from generic codes: 4 -> 8 (invalid image), 5 -> 6 (trigger timeout), 6 -> 10
// (remote permanent stall), others 1. A restart for a trigger timeout stops and starts the reads: the
// server ended the image it timed out, so only new requests bring images again. An invalid image (one
// that lost datagrams on the way, or that the grabber cannot use) needs no stop: the camera goes on,
// and the images after it, received while it waited for its grace, are good. The image that proves
// the image path dead (the image that completes a silence of the path while the camera answers
// images), and the images a broken connection left, fail with code 6, a permanent stall (10): the
// grabber ends with "failed permanently".
//
// One thread drives a camera; it takes no locks.

#include "ethernet/kethcameraconfigmanager.h"
#include "ethernet/kethcamerafilesystem.h"
#include "ethernet/kethcameraimageio.h"
#include "ethernet/kethcontrolpipe.h"
#include "ethernet/kethdevicekeydata.h"
#include "ethernet/kethinterface.h"
#include "foundation/core/kucallback.h"
#include "foundation/properties/kupropertyprovider.h"
#include "foundation/properties/kupublicpropertyprovider.h"
#include "foundation/properties/kurtproperty.h"
#include "hardware/khwdevicebase.h"
#include "hardware/khwgrabinterface.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class KethCamera : public KhwDeviceBase,
                   public KuPropertyProvider,
                   public KhwGrabInterface,
                   private KuCallbackSink<KuPropertySetNotificationCallback>,
                   private KuCallbackSink<KethControlPipeCmdReceivedCallback>
{
public:
    static constexpr uint32_t LOCAL_PROTOCOL_VERSION = 0x00020007;
    static constexpr uint32_t HANDSHAKE_TAN = 0x80000001;
    static constexpr uint32_t DEFAULT_PACKET_SIZE = 1472;
    static constexpr uint32_t PACKET_SIZE_PROPERTY = 0x5101;
    // A packet is one UDP datagram: at most the largest IPv4 UDP payload.
    static constexpr uint32_t MAX_PACKET_SIZE = 65507;
    static constexpr uint32_t MAX_SENSOR_PORTS = 16;
    // Sensor port ids the grabber can enable (PROPID_GRAB_SENSOR_ENABLE_1_B .. _4_B).
    static constexpr uint32_t MAX_PORT_ID = 4;
    // Server texts in the log are cut here.
    static constexpr size_t MAX_SERVER_TEXT = 4096;
    // CMD_NOTIFY_PROPERTY_LIST entry: u32 id, u32 type, u32 unused, u32 write mask (bit 16: the value
    // is writable), 128 bytes NUL-terminated "PROPID_" name.
    static constexpr uint32_t PROPERTY_ENTRY_SIZE = 144;
    static constexpr uint32_t PROPERTY_NAME_SIZE = 128;

    KethCamera(const std::string& providerName, const KhwDeviceKey& key);
    ~KethCamera() override;

    void init(bool readProperties);

    KethControlPipe& getrControlPipe() { return *m_pipe; }
    KethInterface& getrInterface() { return m_interface; }
    uint32_t getRemoteProtocolVersion() const { return m_remoteVersion; }
    void setServerImagePort(uint16_t port);
    uint16_t getServerImagePort() const { return m_serverImagePort; }
    const boost::asio::ip::tcp::endpoint& getCameraEndpoint() const { return m_cameraEndpoint; }
    // The device key's long form with every '/' and '\' made '_': the mount name of the camera's
    // files, one path component whatever the product is called.
    std::string getDeviceName() const;
    // Null before init.
    KethCameraFileSystem* getFileSystem() const { return m_fileSystem; }
    KethCameraConfigManager* getConfigManager() const { return m_configManager.get(); }
    // The server's current configuration as one data block (CMD_GET_CONFIG_DATA {flags}); flag is
    // bit 0 of flags, the caller's meaning.
    KuDataBuffer<unsigned char> getConfigData(bool flag);
    // Gives the server a configuration block (CMD_SET_CONFIG_DATA {flags, data}). Code 3 throws
    // KxHwConfigMismatch with the server's text, other error codes meet the pipe's error policy.
    KhwTransfer setConfigData(const KuDataBuffer<unsigned char>& data, bool flag);
    KuPublicPropertyProvider& getPublicProvider() { return m_publicProvider; }
    KethCameraImageIo* getImageIo() { return m_imageIo.get(); }
    const KethCameraImageIo* getImageIo() const { return m_imageIo.get(); }

    // The server's settings mirrored as run-time properties of the public provider. The list
    // replaces the mirrored set (objects of ids that stay are kept); an attribute notification
    // stores one attribute, unless it is a value older than the last local set (signed tan
    // difference). Both are called from the pipe's dispatch.
    void cmdNotifyPropertyList(const KethCamProtocol::CmdFrame& frame);
    void cmdNotifyPropertyAttrib(const KethCamProtocol::CmdFrame& frame);
    // The mirrored property of the id, or null.
    KuRtProperty* getRtProperty(uint32_t id) const;
    // How long one round of the camera's ports (an image of each enabled port) takes as its
    // settings say (ms): the longer of its exposure time (PROPID_CAM_EXPOSURE_TIME_F) and the
    // period of its estimated frame rate (PROPID_GRAB_FRAMERATE_ESTIMATED_F, the images of every
    // enabled port a second) times the enabled ports, as mirrored now; 0 when it publishes neither.
    double getImageTimeMs() const;
    // The tan of the last value set sent for the id (0: none).
    uint32_t getPropertyTan(uint32_t id) const;

    // KhwDeviceBase: open while the pipe is not broken.
    bool isPresent() const override;

    // KhwGrabInterface
    const KhwDeviceKey& getDeviceKey() const override { return KhwDeviceBase::getDeviceKey(); }
    // The run-time property 0x5101 when published as INT (at least 8, at most MAX_PACKET_SIZE),
    // else 1472.
    uint32_t getMaxPacketSize(uint32_t pipelineIndex) override;
    KhwTransfer softTrigger() override;
    KhwTransfer cameraPrepareRead(uint32_t startReason, uint32_t grabberValue) override;
    KhwTransfer readImageData(uint32_t pipelineIndex, KuDataBuffer<unsigned char>& buffer) override;
    KhwTransfer grabTerminate(uint32_t stopReason) override;
    uint32_t getStallReason(const KxIoError& error) override;
    bool needsStopForRestart(uint32_t stallReason) override;
    KuBaseAllocator* getBufferAllocator() override { return m_imageIo.get(); }
    // The image input's sockets and deadlines with the interface's.
    bool collectWaitSet(KhwWaitSet& set) override;

    // The server's text made safe for one log line: control characters escaped, at most
    // MAX_SERVER_TEXT characters.
    static std::string sanitizeServerText(const unsigned char* text, size_t count);

private:
    struct tMirroredProperty
    {
        std::unique_ptr<KuRtProperty> property;
        uint32_t tan = 0;
    };

    KuEmpty onCallback(const KethControlPipeCmdReceivedCallback& record) override;
    // A local set of a mirrored property: CMD_SET_PROPERTY_ATTRIB with the value, waited for.
    KuEmpty onCallback(const KuPropertySetNotificationCallback& record) override;
    // Whether a list entry may be mirrored; logs the W line when not.
    bool acceptListEntry(uint32_t id, uint32_t type, bool writable, const std::string& name) const;
    void addEthernetSensorPort(uint32_t portId);
    // Connects the control pipe from the key's local address to the camera, marks the camera busy in
    // the plug-and-play list and exchanges protocol versions and the client's info text with it.
    void connectAndGreet(const KhwDeviceKey& key);

    KethInterface m_interface;
    boost::asio::ip::tcp::endpoint m_cameraEndpoint;
    uint32_t m_remoteVersion = 0;
    std::unique_ptr<KethControlPipe> m_pipe;
    std::unique_ptr<KethCameraImageIo> m_imageIo;
    KuPublicPropertyProvider m_publicProvider;
    // Declared after the provider: the properties go first.
    std::map<uint32_t, tMirroredProperty> m_properties;
    // Owned through its mount under getDeviceName.
    KethCameraFileSystem* m_fileSystem = nullptr;
    std::unique_ptr<KethCameraConfigManager> m_configManager;
    uint16_t m_serverImagePort = 0;
    bool m_heldBusy = false;
};
