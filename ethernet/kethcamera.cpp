/*
 * Runs one opened Ethernet camera. The constructor opens a TCP socket, wraps it in a control pipe
 * that reports received commands back to this object, and runs the connect-and-handshake. init
 * then asks the server for its sensor ports and creates the config manager and the mounted file
 * system. Grab-interface calls become pipe commands or go to the image input object, and the
 * pipe's callback routes server log lines, property notifications and the quit notice. The
 * destructor undoes this step by step and releases the plug-and-play busy mark only when
 * m_heldBusy says it was taken.
 */
#include "ethernet/kethcamera.h"

#include "ethernet/kethpnpcamera.h"
#include "foundation/log/kulog.h"
#include "foundation/log/kulogstream.h"
#include "foundation/properties/kupropertyreference.h"
#include "foundation/log/kuscopedlog.h"
#include "foundation/files/kuvirtualfilesystem.h"
#include "hardware/kxhwdeviceerror.h"
#include "hardware/sensors/khwcamsensorethernet.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <unistd.h>

namespace asio = boost::asio;
using namespace KethCamProtocol;

namespace {

// Builds a four-byte payload holding one value as writeU32 lays it out; it carries the protocol
// version and the config-data flag.
KuDataBuffer<unsigned char> u32Payload(uint32_t value)
{
    KuDataBuffer<unsigned char> payload(4);
    writeU32(payload.getPtr(), value);
    return payload;
}

// Lowercase hex without prefix or padding, used for the version log lines: 0x00020007 prints as
// 20007. Sixteen bytes hold the eight digits of any 32-bit value plus the terminator.
std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%x", value);
    return text;
}

} // namespace

// Builds the escaped copy one input byte at a time and stops once the output reaches
// MAX_SERVER_TEXT. Newline, carriage return and tab get their backslash letters, other control
// bytes and 0x7F become \x and two hex digits, and every other byte, those above 0x7F included, is
// copied unchanged.
std::string KethCamera::sanitizeServerText(const unsigned char* text, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::min(count, MAX_SERVER_TEXT));
    for (size_t i = 0; i < count && out.size() < MAX_SERVER_TEXT; ++i) {
        const unsigned char c = text[i];
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7F)
            out += std::string("\\x") + digits[c >> 4] + digits[c & 15];
        else
            out += char(c);
    }
    // An escape can push the output past the limit: at 4095 characters a 0x1F byte adds four,
    // giving 4099, so the result is cut back to exactly MAX_SERVER_TEXT.
    if (out.size() > MAX_SERVER_TEXT)
        out.resize(MAX_SERVER_TEXT);
    return out;
}

// The socket is created first so that the pipe can be built around its id. The pipe is connected
// to this object, so the commands it receives reach onCallback. The handshake runs last, after the
// child provider and the set-notification link exist.
KethCamera::KethCamera(const std::string& /*providerName*/, const KhwDeviceKey& key)
    : KhwDeviceBase(key), m_interface(key)
{
    KuScopedLog scope(kuLogI, "KethCamera::KethCamera");
    kuLogI << key.describe() << KuLogStream::endLine;
    const int socketId = m_interface.createTcpSocket(0);
    m_pipe = std::make_unique<KethControlPipe>(m_interface, uint32_t(socketId), false);
    m_pipe->setCmdNameFunction(&eCmdToString);
    m_pipe->setUnknownCmdPolicy(2);
    m_pipe->connect(this);
    m_imageIo = std::make_unique<KethCameraImageIo>(this);
    addChildProvider(&m_publicProvider);
    // Attribute changes of the mirrored properties are announced by the camera itself.
    KuCallbackSink<KuPropertyAttribsChangedCallback>::disconnectAll();
    // Local sets of the public provider's properties are routed to this object's set-notification
    // onCallback.
    static_cast<KuPublicPropertyProvider::tSetNotificationSource&>(m_publicProvider)
        .connect(static_cast<KuCallbackSink<KuPropertySetNotificationCallback>*>(this));
    kuLogI << "CamProtocol version local : " << hex(LOCAL_PROTOCOL_VERSION) << KuLogStream::endLine;

    // The destructor does not run for an object whose constructor throws, so the failure path has
    // to detach the child provider itself before rethrowing.
    try {
        connectAndGreet(key);
    } catch (...) {
        // The bases outlive the members: the child provider must be gone before they go.
        removeChildProvider(&m_publicProvider);
        throw;
    }
}

// Throws when the key carries no Ethernet data. Binding with port 0 fixes the local address the
// connection leaves from and lets the system choose the local port.
void KethCamera::connectAndGreet(const KhwDeviceKey& key)
{
    const KethDeviceKeyData* data = getEthDeviceKeyData(key);
    if (!data)
        throw KxHwDeviceError("KethCamera::KethCamera device key without Ethernet data", key);
    m_cameraEndpoint = data->getCameraEndpoint();
    const int socketId = int(m_pipe->getSocketId());
    asio::ip::tcp::socket& socket = m_interface.getrTcpSocket(socketId);
    socket.bind(asio::ip::tcp::endpoint(data->getLocalAddress(), 0));
    m_interface.connect(socketId, m_cameraEndpoint).checkPending();
    // The busy mark is set before the handshake, and m_heldBusy records it. The catch below clears
    // both, so a failed greeting leaves the camera free in the plug-and-play list.
    KethPnpCamera::instance().setBusy(key, true);
    m_heldBusy = true;
    try {
        m_pipe->sendCmd(CMD_NOTIFY_VERSION, u32Payload(LOCAL_PROTOCOL_VERSION));
        const std::string info = "KethCamera client built on " __DATE__ " " __TIME__;
        // The payload is one leading byte followed by the text without a terminator, the same
        // layout onCallback reads from the server's CMD_NOTIFY_INFO.
        KuDataBuffer<unsigned char> infoPayload(uint32_t(1 + info.size()));
        infoPayload[0] = 2;
        infoPayload.setRange(1, reinterpret_cast<const unsigned char*>(info.data()), uint32_t(info.size()));
        m_pipe->sendCmd(CMD_NOTIFY_INFO, infoPayload);
        // The server's version is expected under HANDSHAKE_TAN. A payload of fewer than four bytes
        // throws, and any extra bytes are ignored.
        const CmdFrame version = m_pipe->waitForCmd(HANDSHAKE_TAN, CMD_NOTIFY_VERSION);
        if (version.payload.getLength() < 4)
            throw KxHwDeviceError("KethCamera::KethCamera unknown version format", key);
        m_remoteVersion = readU32(version.payload.getConstPtr());
        kuLogI << "CamProtocol version remote: " << hex(m_remoteVersion) << KuLogStream::endLine;
        // An older server only draws a warning and the connection goes on; init later branches on
        // m_remoteVersion.
        if (m_remoteVersion < LOCAL_PROTOCOL_VERSION)
            kuLogW << "Server protocol version is older than local version!" << KuLogStream::endLine;
        m_pipe->process();
    } catch (...) {
        KethPnpCamera::instance().setBusy(key, false);
        m_heldBusy = false;
        throw;
    }
}

// Each step is guarded separately so that one failure does not skip the rest. QUIT is sent only
// over an unbroken pipe, and exceptions from it and from the resets are logged and swallowed.
KethCamera::~KethCamera()
{
    KuScopedLog scope(kuLogI, "KethCamera::~KethCamera");
    kuLogI << getDeviceKey().describe() << KuLogStream::endLine;
    try {
        if (m_pipe && !m_pipe->isBroken()) {
            m_pipe->sendCmd(CMD_NOTIFY_QUIT, KuDataBuffer<unsigned char>()).checkPending();
            // Goodbye said: the server closes, and nothing it sends is read any more.
            m_pipe->shutdown();
        }
    } catch (const std::exception& error) {
        kuLogI.printf("KethCamera::~KethCamera could not send QUIT command: %s", error.what());
    }
    if (m_fileSystem) {
        // Deleting it invalidates the handles callers still hold.
        KuVirtualFileSystem::unmount(getDeviceName(), true);
        m_fileSystem = nullptr;
    }
    try {
        // The image input and the config manager are released before the pipe. The pipe, which
        // holds only the socket id, is released before that socket is closed.
        m_imageIo.reset();
        m_configManager.reset();
        if (m_pipe) {
            const int socketId = int(m_pipe->getSocketId());
            m_pipe.reset();
            m_interface.closeSocket(socketId);
        }
    } catch (const std::exception& error) {
        kuLogW.printf("KethCamera::~KethCamera ignored exception: %s", error.what());
    }
    // The busy mark is released only when connectAndGreet set it.
    if (m_heldBusy)
        KethPnpCamera::instance().setBusy(getDeviceKey(), false);
    // The mirrored properties are cleared while m_publicProvider still exists, and then the
    // provider is detached, as in the constructor's failure path.
    m_properties.clear();
    removeChildProvider(&m_publicProvider);
}

// Every port is of the Ethernet sensor class at index 0 with a new sensor object; only the port id
// differs.
void KethCamera::addEthernetSensorPort(uint32_t portId)
{
    addSensorPort(khw::CAM_SENSOR_CLASS_ETHERNET, 0, portId, std::make_shared<KhwCamSensorEthernet>());
}

void KethCamera::init(bool readProperties)
{
    KuScopedLog scope(kuLogI, "KethCamera::init");
    kuLogI << "initializing remote device..." << KuLogStream::endLine;
    const KethDeviceKeyData* data = getEthDeviceKeyData(getDeviceKey());
    const KuDataBuffer<unsigned char> discovery = data ? data->getDiscoveryReply() : KuDataBuffer<unsigned char>();
    // A server below protocol 0x00020002 is sent CMD_REPLY_INIT with the discovery reply and
    // always gets exactly one port, with id 1.
    if (m_remoteVersion < 0x00020002) {
        m_pipe->sendCmdWaitReply(CMD_REPLY_INIT, discovery, true);
        addEthernetSensorPort(1);
        m_sensorCount = 1;
    } else {
        const CmdFrame reply = m_pipe->sendCmdWaitReply(CMD_INIT, discovery, true);
        const uint32_t length = reply.payload.getLength();
        const unsigned char* p = reply.payload.getConstPtr();
        // The newer reply holds the port count in bytes 2 and 3, low byte first, followed by four
        // bytes per port with the id at bytes 6+4i and 7+4i. For n = 2 the payload must be at
        // least 12 bytes, and the ids sit in bytes 6..7 and 10..11.
        const uint32_t n = length >= 4 ? uint32_t(p[2] | p[3] << 8) : 0;
        if (reply.getCode() != CMD_REPLY_INIT || length < 4 || n > MAX_SENSOR_PORTS || length < 4 * n + 4)
            throw KxHwDeviceError("KethCamera::init unknown reply format", getDeviceKey());
        // A port the grabber cannot enable would never deliver an image.
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t portId = uint32_t(p[6 + 4 * i] | p[7 + 4 * i] << 8);
            if (portId < 1 || portId > MAX_PORT_ID) {
                kuLogE.printf("KethCamera::init sensor port %u has the id %u, not 1 to %u", i, portId, MAX_PORT_ID);
                throw KxHwDeviceError("KethCamera::init unknown reply format", getDeviceKey());
            }
        }
        // Ports are added only after every id has passed the check, so a bad reply adds none.
        for (uint32_t i = 0; i < n; ++i)
            addEthernetSensorPort(uint32_t(p[6 + 4 * i] | p[7 + 4 * i] << 8));
        m_sensorCount = n;
    }
    // The config manager and the file system are created only on the first init, and a later call
    // keeps them.
    if (!m_configManager)
        m_configManager = std::make_unique<KethCameraConfigManager>(this);
    if (!m_fileSystem) {
        // Until the mount succeeds, the unique_ptr owns the file system, so a throwing mount frees
        // it.
        auto fileSystem = std::make_unique<KethCameraFileSystem>(m_pipe.get());
        KuVirtualFileSystem::mount(getDeviceName(), fileSystem.get());
        m_fileSystem = fileSystem.release();
    }
    // Only the round trip is waited for; the reply frame is not used here.
    if (readProperties) {
        kuLogI << "reading in property list..." << KuLogStream::endLine;
        m_pipe->sendCmdWaitReply(CMD_GET_PROPERTY_LIST, KuDataBuffer<unsigned char>(), true);
    }
}

KuDataBuffer<unsigned char> KethCamera::getConfigData(bool flag)
{
    // flag travels as a u32 of 1 or 0. Any reply other than CMD_REPLY_CONFIG_DATA throws, and its
    // payload is returned whole.
    const CmdFrame answer = m_pipe->sendCmdWaitReply(CMD_GET_CONFIG_DATA, u32Payload(flag ? 1 : 0), true);
    if (answer.getCode() != CMD_REPLY_CONFIG_DATA)
        throw KxHwDeviceError("KethCamera::getConfigData unknown reply format", getDeviceKey());
    return answer.payload;
}

KhwTransfer KethCamera::setConfigData(const KuDataBuffer<unsigned char>& data, bool flag)
{
    // The payload is the flag word followed by the data: 10 data bytes give a 14-byte payload, and
    // empty data sends only the flag.
    KuDataBuffer<unsigned char> payload(4 + data.getLength());
    writeU32(payload.getPtr(), flag ? 1 : 0);
    if (data.getLength())
        payload.setRange(4, data.getConstPtr(), data.getLength());
    const CmdFrame answer = m_pipe->sendCmdWaitReply(CMD_SET_CONFIG_DATA, payload, false);
    const uint32_t length = answer.payload.getLength();
    // The answer must be a CMD_NOTIFY_ERROR with a status code in its first four bytes; anything
    // else throws.
    if (answer.getCode() != CMD_NOTIFY_ERROR || length < 4)
        throw KxHwDeviceError("KethCamera::setConfigData unknown reply format", getDeviceKey());
    if (readU32(answer.payload.getConstPtr()) == 3) {
        // The text follows the code and the tan, when the answer has one.
        const unsigned char* text = answer.payload.getConstPtr() + 8;
        // With a 20-byte answer the text is bytes 8..19, 12 characters. An answer of eight bytes
        // or fewer gives an empty text.
        throw KxHwConfigMismatch(length > 8 ? std::string(reinterpret_cast<const char*>(text), length - 8) : "");
    }
    // Every code other than 3, success included, goes through the pipe's normal dispatch.
    m_pipe->dispatchCmd(answer);
    return KhwTransfer();
}

std::string KethCamera::getDeviceName() const
{
    // Example: a long form a/b\c becomes a_b_c.
    std::string name = KhwDeviceBase::getDeviceKey().toLongString();
    std::replace(name.begin(), name.end(), '/', '_');
    std::replace(name.begin(), name.end(), '\\', '_');
    return name;
}

void KethCamera::setServerImagePort(uint16_t port)
{
    // The port is stored even before the image input exists. Once it exists, its sockets are
    // reconnected right away.
    m_serverImagePort = port;
    if (m_imageIo)
        m_imageIo->connectSockets();
}

bool KethCamera::isPresent() const
{
    return m_pipe && !m_pipe->isBroken();
}

uint32_t KethCamera::getMaxPacketSize(uint32_t)
{
    // Example: a published value of 9000 gives 9000, and 100000 is capped at 65507. A value of 4,
    // a non-INT property or a missing one gives 1472.
    KuPropertyReference reference = m_publicProvider.getPropertyReference(PACKET_SIZE_PROPERTY);
    if (reference.isValid() && reference.getType() == KuBaseProperty::PROPERTY_TYPE_INT) {
        const KuVariant value = reference.getProperty()->getValue();
        if (value.isType<int32_t>() && value.getcr<int32_t>() >= 8)
            return std::min(uint32_t(value.getcr<int32_t>()), MAX_PACKET_SIZE);
    }
    return DEFAULT_PACKET_SIZE;
}

KhwTransfer KethCamera::softTrigger()
{
    // The camera owes an image for it.
    if (m_imageIo)
        m_imageIo->noteTrigger();
    // noteTrigger runs before the command goes out, and the command's single transfer is returned
    // to the grabber.
    return KhwTransfer::makeSingle(m_pipe->sendCmd(CMD_NOTIFY_SOFT_TRIGGER, KuDataBuffer<unsigned char>()));
}

KhwTransfer KethCamera::cameraPrepareRead(uint32_t, uint32_t)
{
    // Nothing is prepared here: both arguments are ignored and an empty transfer is returned.
    return KhwTransfer();
}

KhwTransfer KethCamera::readImageData(uint32_t, KuDataBuffer<unsigned char>& buffer)
{
    // The pipeline index is ignored, so one image input serves all reads.
    return KhwTransfer::makeSingle(m_imageIo->read(buffer));
}

KhwTransfer KethCamera::grabTerminate(uint32_t)
{
    // A camera that answered nothing, not even the question asked of it, is told to stop all the
    // same (it may come back), but its answer is not waited for: grabbing ends now.
    const bool silent = m_imageIo->isProvenSilent();
    m_imageIo->endAcquisition();
    KhwSingleTransfer terminate = m_pipe->sendCmd(CMD_TERMINATE, KuDataBuffer<unsigned char>());
    if (!silent)
        return KhwTransfer::makeSingle(terminate);
    // Marking the terminate transfer's error as reported and returning an empty transfer lets the
    // grabber finish without waiting on it.
    terminate.setErrorReported(true);
    return KhwTransfer();
}

uint32_t KethCamera::getStallReason(const KxIoError& error)
{
    // Example: transfer error code 5 maps to 6, for which needsStopForRestart answers true, and
    // code 4 maps to 8, which needs no stop.
    switch (error.getTransferInfo().errorCode) {
    case 4:
        return 8;
    case 5:
        return 6;
    case 6:
        return 10;
    default:
        return 1;
    }
}

bool KethCamera::needsStopForRestart(uint32_t stallReason)
{
    // True for every reason except 1 and 8, so reasons 6 and 10 stop and restart the reads.
    return stallReason != 1 && stallReason != 8;
}

bool KethCamera::collectWaitSet(KhwWaitSet& set)
{
    // Returns false when the image input or the pipe is missing, as after the destructor has reset
    // them.
    if (!m_imageIo || !m_pipe)
        return false;
    m_imageIo->collectWaitSet(set);
    return true;
}

KuEmpty KethCamera::onCallback(const KethControlPipeCmdReceivedCallback& record)
{
    // The commands taken here set *record.handled. Every other code leaves it untouched and
    // returns for the pipe to deal with.
    const CmdFrame& frame = *record.frame;
    const uint32_t code = frame.getCode();
    const uint32_t length = frame.payload.getLength();
    const unsigned char* payload = frame.payload.getConstPtr();
    if (code == CMD_NOTIFY_INFO) {
        *record.handled = true;
        // An empty info payload has no level byte, so it is taken and dropped.
        if (length == 0)
            return KuEmpty{};
        // Only the ordinary levels D..A; anything else (off, raw, invalid) is written at I.
        int32_t level = payload[0];
        if (level < KULOG_DEBUG || level > KULOG_ALERT)
            level = KULOG_INFO;
        const std::string text = sanitizeServerText(payload + 1, length - 1);
        // line.text points into text, which lives until this branch returns, so it stays valid
        // during dispatchLine. The thread id and local time are those at receipt.
        KuLogRecordHeader line;
        line.level = level;
        line.threadId = uint32_t(gettid());
        const std::time_t now = std::time(nullptr);
        localtime_r(&now, &line.time);
        line.module = "server";
        line.text = text.c_str();
        // Nothing is written when no log instance exists.
        if (KuLog* log = KuLog::get())
            log->dispatchLine(line);
        return KuEmpty{};
    }
    if (code == CMD_NOTIFY_PROPERTY_LIST) {
        *record.handled = true;
        cmdNotifyPropertyList(frame);
        return KuEmpty{};
    }
    if (code == CMD_NOTIFY_PROPERTY_ATTRIB) {
        *record.handled = true;
        cmdNotifyPropertyAttrib(frame);
        return KuEmpty{};
    }
    if (code == CMD_NOTIFY_QUIT) {
        // The pipe is shut down before the throw, and the exception carries the server's reason,
        // escaped and cut like the log lines.
        m_pipe->shutdown();
        *record.handled = true;
        throw KxHwDeviceError("KethCamera: server terminated connection, reason: " + sanitizeServerText(payload, length),
                              getDeviceKey());
    }
    return KuEmpty{};
}
