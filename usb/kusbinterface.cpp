/*
 * Implements the platform-neutral half of the USB channel: opening and closing a device,
 * pipe-table lookups, control-pipe setup packets for vendor requests, and completing pending
 * transfers. Every transfer goes through the pure virtual submitTransfer, which links it at the
 * tail of a doubly linked pending list. testIOSuccess walks that list from the head, asks
 * getOverlappedResult about each transfer, fills in its shared info and hands it to
 * retireTransfer. open must come before any transfer, since it sets the key, opens the handle and
 * builds the pipe table through setConfiguration; close repeats waitForAll until it returns
 * cleanly, then closes the device.
 */
#include "usb/kusbinterface.h"

#include "foundation/log/kulogstream.h"
#include "foundation/core/kusystem.h"
#include "hardware/kxhwdeviceerror.h"
#include "usb/kusbdevicekeydata.h"
#include "usb/kusbpnpwin32.h"
#include "usb/kusbwin32.h"

#include <cstring>

namespace {

// Four digits of the version joined by dots: 1095 -> 1.0.9.5.
std::string versionText(uint32_t v)
{
    // Each part is one decimal digit except the first, which takes all the thousands: 12345 gives
    // 12.3.4.5.
    return std::to_string(v / 1000) + "." + std::to_string(v / 100 % 10) + "." + std::to_string(v / 10 % 10)
           + "." + std::to_string(v % 10);
}

// Builds the 8 setup bytes of a control request by filling a KusbSetupPacket and letting its write
// lay out the fields.
std::array<uint8_t, 8> setupPacket(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                   uint16_t length)
{
    std::array<uint8_t, 8> s{};
    kusb::KusbSetupPacket p;
    p.bmRequestType = requestType;
    p.bRequest = request;
    p.wValue = value;
    p.wIndex = index;
    p.wLength = length;
    p.write(s.data());
    return s;
}

} // namespace

KusbInterface::tUsbTransfer::tUsbTransfer(KusbInterface* channel, tHandle handle, tPipeEntry* pipeEntry,
                                          const KuDataBuffer<unsigned char>* send,
                                          KuDataBuffer<unsigned char>* receive)
    : tBaseTransferDescriptor(channel, send, receive), handle(handle), pipeEntry(pipeEntry)
{
}

KusbInterface::tUsbTransfer::~tUsbTransfer() = default;

KusbInterface::KusbInterface() : KhwBaseIoManager("KusbInterface", KhwDeviceKey()), m_deviceHandle(nullptr)
{
}

KusbInterface::~KusbInterface()
{
    // Transfers still linked are owned here; KusbWin32's destructor has closed the device.
    while (m_pendingFirst) {
        // Each transfer is unlinked before it is deleted, so the loop always reads a valid head.
        tUsbTransfer* t = m_pendingFirst;
        unlinkPending(t);
        delete t;
    }
}

std::string KusbInterface::devicePath() const
{
    auto* data = dynamic_cast<const KusbDeviceKeyData*>(getDeviceKey().getKeyData());
    return data ? data->devicePath : std::string();
}

size_t KusbInterface::getPendingTransferCount() const
{
    size_t n = 0;
    for (tUsbTransfer* t = m_pendingFirst; t; t = t->next)
        ++n;
    return n;
}

void KusbInterface::appendPending(tUsbTransfer* t)
{
    t->next = nullptr;
    // Appends at the tail, keeping submission order; on an empty list (null tail) the transfer
    // also becomes the head.
    t->prev = m_pendingLast;
    if (m_pendingLast)
        m_pendingLast->next = t;
    else
        m_pendingFirst = t;
    m_pendingLast = t;
}

// Each link is patched through the neighbour or, at an end, through the head or tail pointer, so a
// head, tail, middle or only element unlinks the same way; the cleared links let the transfer be
// appended again.
void KusbInterface::unlinkPending(tUsbTransfer* t)
{
    (t->prev ? t->prev->next : m_pendingFirst) = t->next;
    (t->next ? t->next->prev : m_pendingLast) = t->prev;
    t->prev = t->next = nullptr;
}

void KusbInterface::open(const KhwDeviceKey& key)
{
    kuLogI << "+KusbInterface::open " << key.toString() << KuLogStream::endLine;
    auto* data = dynamic_cast<const KusbDeviceKeyData*>(key.getKeyData());
    // Both checks come before any state changes, so a wrong key leaves the channel as it was.
    if (key.getDeviceType() != KhwDeviceKey::USB || !data)
        throw KxHwDeviceError("KusbInterface::open wrong device type", key);
    // With m_readOnly cleared, openDevice opens the device for writing and runs its full setup
    // instead of returning after the version check.
    m_readOnly = false;
    clearDeviceRemoved();
    // The key is set before openDevice because the device setup reads it back (the product id, and
    // the device path for the pipe names).
    setDeviceKey(key);
    std::string errorText;
    if (!openDevice(data->devicePath, errorText))
        throw KxHwDeviceError("KusbInterface::open could not open device (" + errorText + ")", getDeviceKey());
    if (uint32_t v = KusbWin32::getDriverVersion())
        kuLogI << "using ZelUSB driver v" << versionText(v) << KuLogStream::endLine;
    // When the configuration cannot be set, the handle is closed here, so a failed open leaves no
    // device open.
    try {
        setConfiguration();
    } catch (const KxIoError&) {
        kuLogE << "KusbInterface::open set config failed, closing device" << KuLogStream::endLine;
        closeDevice();
        throw;
    }
    KusbWin32DeviceChanges::broadcastBusyStateChanged(getDeviceKey(), true);
    kuLogI << "-KusbInterface::open" << KuLogStream::endLine;
}

void KusbInterface::close()
{
    if (!m_readOnly)
        kuLogI << "+KusbInterface::close " << getDeviceKey().toString() << KuLogStream::endLine;
    // Only a removed device has its pending transfers cancelled first; a failed cancel is logged,
    // and the wait below still runs.
    if (isDeviceRemoved()) {
        try {
            cancelPendingIO();
        } catch (const KxIoError&) {
            kuLogW << "KusbInterface::close cancelPendingIO() failed." << KuLogStream::endLine;
        }
    }
    // raiseNextError and waitForAll are retried until both return without a KxIoError, so each
    // failed transfer is logged and the loop ends only once waitForAll completes.
    for (;;) {
        try {
            raiseNextError();
            waitForAll();
            break;
        } catch (const KxIoError& e) {
            kuLogW << "KusbInterface::close ignored exception: " << e.what() << KuLogStream::endLine;
        }
    }
    closeDevice();
    if (!m_readOnly) {
        KusbWin32DeviceChanges::broadcastBusyStateChanged(getDeviceKey(), false);
        kuLogI << "-KusbInterface::close" << KuLogStream::endLine;
        // closed as after construction: a later close (the destructor's) announces nothing again
        m_readOnly = true;
    }
}

// Completes pending transfers from the oldest. An empty which means all of them; otherwise only
// the transfer with which's id is waited for, while others that have already finished are
// completed on the way. Without wait, the first still-running transfer in scope stops the walk and
// the head is returned.
KhwSingleTransfer KusbInterface::testIOSuccess(bool wait, const KhwSingleTransfer& which)
{
    raiseNextError();
    // The generation counter detects re-entry: a finish callback that itself runs testIOSuccess
    // bumps it, and the walk then restarts from the head, because the saved next pointer may
    // already be retired.
    uint32_t generation = ++m_completionGeneration;
    const bool all = which.isEmpty();
    tUsbTransfer* t = m_pendingFirst;
    while (t) {
        const bool inWhich = !all && t->getTransferId() == which.getTransferId();
        const bool waitThis = all ? wait : (wait && inWhich);
        uint32_t bytes = 0;
        uint32_t e = getOverlappedResult(t, bytes, waitThis);
        // 7 means still running; for a transfer queried with wait set, getOverlappedResult blocks
        // instead, so only transfers not waited on get here.
        if (e == 7) {
            if (!wait && (all || inWhich))
                return KhwSingleTransfer(*m_pendingFirst);
            t = t->next;
            continue;
        }
        // Control transfers have no pipe entry, so a short control reply never counts as success.
        const bool shortOk = t->pipeEntry && t->pipeEntry->shortTransfersOk;
        bool success = false;
        // Example: a 512-byte read that returns 100 bytes with no error gets error code 4 and
        // succeeds only when the pipe allows short transfers; an error 4 from the driver is judged
        // the same way.
        if (e == 0 && bytes == t->requestedLength) {
            success = true;
        } else if (e == 0) {
            e = 4;
            success = shortOk;
        } else if (e == 4) {
            success = shortOk;
        }
        // The KhwSingleTransfer keeps the info alive after retireTransfer may have deleted the
        // transfer itself.
        KhwSingleTransfer keep(*t);
        KhwSingleTransferInfo& info = *keep.getInfo();
        info.success = success ? 1 : 0;
        info.errorCode = e;
        info.bytesTransferred = bytes;
        if (info.finishTime == 0)
            info.finishTime = kuPerformanceCounter();
        info.finished = 1;
        tUsbTransfer* next = t->next;
        unlinkPending(t);
        retireTransfer(t);
        info.call(KhwSingleTransferFinishedPayload());
        if (m_completionGeneration != generation) {
            generation = m_completionGeneration;
            t = m_pendingFirst;
        } else if (inWhich) {
            break;
        } else {
            t = next;
        }
    }
    return m_pendingFirst ? KhwSingleTransfer(*m_pendingFirst) : KhwSingleTransfer();
}

KhwSingleTransfer KusbInterface::pipeIn(uint8_t endpoint, KuDataBuffer<unsigned char>& buffer)
{
    auto it = m_pipes.find(endpoint);
    if (it == m_pipes.end())
        throw KxHwDeviceError("KusbInterface::pipeIn invalid pipe handle", getDeviceKey());
    // Pipe reads are kind 1 and writes (pipeOut) kind 0, each on the pipe's own handle, with the
    // entry attached for the short-transfer rule.
    return submitTransfer(1, it->second.handle, &it->second, 0, nullptr, &buffer);
}

KhwSingleTransfer KusbInterface::pipeOut(uint8_t endpoint, const KuDataBuffer<unsigned char>& data)
{
    auto it = m_pipes.find(endpoint);
    if (it == m_pipes.end())
        throw KxHwDeviceError("KusbInterface::pipeOut invalid pipe handle", getDeviceKey());
    return submitTransfer(0, it->second.handle, &it->second, 0, &data, nullptr);
}

KhwTransfer KusbInterface::pipeInSplit(uint8_t endpoint, KuDataBuffer<unsigned char>& buffer, uint32_t chunk)
{
    // Chunk 0 takes the maximum transfer size; if that is 0 too, the buffer goes as one transfer.
    // Example: 10000 bytes with chunk 4096 become reads of 4096, 4096 and 1808 bytes, submitted in
    // order.
    if (chunk == 0)
        chunk = m_maxTransferSize;
    KhwTransfer result;
    const uint32_t length = buffer.getLength();
    if (chunk != 0 && length > chunk) {
        for (uint32_t offset = 0; offset < length; offset += chunk) {
            KuDataBuffer<unsigned char> piece = buffer.getModifyingRange(offset, std::min(chunk, length - offset));
            result.append(pipeIn(endpoint, piece));
        }
    } else {
        result.append(pipeIn(endpoint, buffer));
    }
    return result;
}

KhwTransfer KusbInterface::pipeOutSplit(uint8_t endpoint, const KuDataBuffer<unsigned char>& data,
                                        uint32_t chunk)
{
    // Splits the same way as pipeInSplit.
    if (chunk == 0)
        chunk = m_maxTransferSize;
    KhwTransfer result;
    const uint32_t length = data.getLength();
    if (chunk != 0 && length > chunk) {
        for (uint32_t offset = 0; offset < length; offset += chunk)
            result.append(pipeOut(endpoint, data.getRange(offset, std::min(chunk, length - offset))));
    } else {
        result.append(pipeOut(endpoint, data));
    }
    return result;
}

uint16_t KusbInterface::getMaxPacketSize(uint8_t endpoint) const
{
    auto it = m_pipes.find(endpoint);
    if (it == m_pipes.end())
        throw KxHwDeviceError("KusbInterface::getMaxPacketSize invalid pipe handle", getDeviceKey());
    return it->second.maxPacketSize();
}

void KusbInterface::setShortTransfersOk(uint8_t endpoint, bool ok)
{
    auto it = m_pipes.find(endpoint);
    if (it == m_pipes.end())
        throw KxHwDeviceError("KusbInterface::setShortTransfersOk invalid pipe handle", getDeviceKey());
    it->second.shortTransfersOk = ok;
}

void KusbInterface::resetAllPipes()
{
    // The addresses are collected first, so resetPipe never runs while the table is being
    // iterated.
    std::vector<uint8_t> endpoints;
    for (const auto& [address, entry] : m_pipes)
        endpoints.push_back(address);
    for (uint8_t address : endpoints)
        resetPipe(address);
}

KhwSingleTransfer KusbInterface::controlIn(const std::array<uint8_t, 8>& setup, KuDataBuffer<unsigned char>& buffer)
{
    // The setup bytes travel as the request's input; the reply goes to buffer, whose length sets
    // the transfer's expected length.
    KuDataBuffer<unsigned char> packet(8, setup.data());
    return submitTransfer(2, m_deviceHandle, nullptr, 4, &packet, &buffer);
}

KhwSingleTransfer KusbInterface::controlOut(const std::array<uint8_t, 8>& setup,
                                            const KuDataBuffer<unsigned char>& data)
{
    // The setup bytes and the payload go to the driver as one block, setup first.
    KuDataBuffer<unsigned char> packet(8 + data.getLength());
    std::memcpy(packet.getPtr(), setup.data(), 8);
    if (data.getLength())
        std::memcpy(packet.getPtr() + 8, data.getConstPtr(), data.getLength());
    return submitTransfer(3, m_deviceHandle, nullptr, 5, &packet, nullptr);
}

KuDataBuffer<unsigned char> KusbInterface::vendorRequestIn(uint8_t request, uint16_t value, uint16_t index,
                                                           uint16_t length)
{
    KuDataBuffer<unsigned char> buffer(length);
    // The buffer is returned only after checkPending has run on the transfer.
    controlIn(setupPacket(0xC0, request, value, index, length), buffer).checkPending();
    return buffer;
}

KhwSingleTransfer KusbInterface::vendorRequestInAsync(uint8_t request, uint16_t value, uint16_t index,
                                                      KuDataBuffer<unsigned char>& buffer)
{
    // wLength is the buffer's length cast to 16 bits, so lengths above 65535 are cut.
    return controlIn(setupPacket(0xC0, request, value, index, uint16_t(buffer.getLength())), buffer);
}

KhwSingleTransfer KusbInterface::vendorRequestOut(uint8_t request, uint16_t value, uint16_t index,
                                                  const KuDataBuffer<unsigned char>& data)
{
    return controlOut(setupPacket(0x40, request, value, index, uint16_t(data.getLength())), data);
}

std::string KusbInterface::ReadStringDescriptor(uint8_t index)
{
    constexpr uint32_t kSize = 127;
    KuDataBuffer<unsigned char> buffer(kSize, uint8_t(0));
    // Up to 20 attempts; the call throws only if every attempt yields an empty string.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // The descriptor index goes to the driver in the first byte of the same buffer that
        // receives the text.
        buffer[0] = index;
        const uint32_t returned = ioControl(m_deviceHandle, 8, buffer);
        // Only the bytes the driver returned; a full reply has no terminating zero.
        const char* text = reinterpret_cast<const char*>(buffer.getConstPtr());
        std::string s(text, strnlen(text, std::min(returned, kSize)));
        if (!s.empty())
            return s;
    }
    throw KxHwDeviceError("KusbInterface::ReadStringDescriptor got empty string", getDeviceKey());
}
