#pragma once
// KusbInterface: the USB device channel as the rest of the system sees it. It opens a device from
// its key, keeps the device's descriptors and a table of its pipes, offers pipe reads and writes
// and vendor requests on the control pipe as deferred results, completes pending transfers
// (testIOSuccess) and closes the device. Every system call is left to its one implementation,
// KusbWin32, whose operations are pure here.

#include "foundation/devices/khwdevicekey.h"
#include "foundation/transfers/khwsingletransfer.h"
#include "foundation/transfers/khwtransfer.h"
#include "foundation/memory/kubaseallocator.h"
#include "foundation/memory/kudatabuffer.h"
#include "hardware/khwbaseiomanager.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

class KusbInterface : public KhwBaseIoManager
{
public:
    using tHandle = void*;

    // One open pipe: its handle, the 7-byte endpoint descriptor {length, type, address, attributes,
    // maximum packet size (u16 LE), interval} and whether short reads count as success.
    struct tPipeEntry
    {
        tHandle handle = nullptr;
        std::array<uint8_t, 7> descriptor{};
        bool shortTransfersOk = false;
        uint8_t address() const { return descriptor[2]; }
        uint16_t maxPacketSize() const { return uint16_t(descriptor[4] | descriptor[5] << 8); }
    };

    // A submitted transfer until testIOSuccess retires it; linked into pendingTransfers in
    // submission order.
    struct tUsbTransfer : public KhwBaseIoManager::tBaseTransferDescriptor
    {
        tUsbTransfer(KusbInterface* channel, tHandle handle, tPipeEntry* pipeEntry,
                     const KuDataBuffer<unsigned char>* send, KuDataBuffer<unsigned char>* receive);
        ~tUsbTransfer() override;

        uint32_t requestedLength = 0;
        tHandle handle = nullptr;      // the pipe handle, or the device handle for control transfers
        tPipeEntry* pipeEntry = nullptr; // null for control transfers
        tUsbTransfer* prev = nullptr;
        tUsbTransfer* next = nullptr;
    };

    KusbInterface();
    KusbInterface(const KusbInterface&) = delete;
    KusbInterface& operator=(const KusbInterface&) = delete;
    // Frees the descriptors and the pipe table; closes no handle (KusbWin32 closes first).
    ~KusbInterface() override;

    void open(const KhwDeviceKey& key);
    // Always ends with the device closed; failures of pending transfers are logged.
    void close();

    KhwSingleTransfer testIOSuccess(bool wait, const KhwSingleTransfer& which) override;

    KhwSingleTransfer pipeIn(uint8_t endpoint, KuDataBuffer<unsigned char>& buffer);
    KhwSingleTransfer pipeOut(uint8_t endpoint, const KuDataBuffer<unsigned char>& data);
    // chunk 0: the maximum transfer size.
    KhwTransfer pipeInSplit(uint8_t endpoint, KuDataBuffer<unsigned char>& buffer, uint32_t chunk);
    KhwTransfer pipeOutSplit(uint8_t endpoint, const KuDataBuffer<unsigned char>& data, uint32_t chunk);
    uint16_t getMaxPacketSize(uint8_t endpoint) const;
    void setShortTransfersOk(uint8_t endpoint, bool ok);
    void resetAllPipes();

    KhwSingleTransfer controlIn(const std::array<uint8_t, 8>& setup, KuDataBuffer<unsigned char>& buffer);
    KhwSingleTransfer controlOut(const std::array<uint8_t, 8>& setup, const KuDataBuffer<unsigned char>& data);
    KuDataBuffer<unsigned char> vendorRequestIn(uint8_t request, uint16_t value, uint16_t index,
                                                uint16_t length);
    KhwSingleTransfer vendorRequestInAsync(uint8_t request, uint16_t value, uint16_t index,
                                           KuDataBuffer<unsigned char>& buffer);
    KhwSingleTransfer vendorRequestOut(uint8_t request, uint16_t value, uint16_t index,
                                       const KuDataBuffer<unsigned char>& data);
    std::string ReadStringDescriptor(uint8_t index);

    const std::array<uint8_t, 18>& getDeviceDescriptor() const { return m_deviceDescriptor; }
    uint32_t getQueueMode() const { return m_queueMode; }
    uint32_t getHostControllerType() const { return m_hostControllerType; }
    uint32_t getMaxTransferSize() const { return m_maxTransferSize; }
    size_t getPendingTransferCount() const;

    // ---- implemented by KusbWin32
    virtual void setConfiguration() = 0;
    virtual void resetPipe(uint8_t endpoint) = 0;
    virtual KuBaseAllocator* getAllocator() = 0;
    // kind 0 pipe write, 1 pipe read, 2 control IN, 3 control OUT.
    virtual KhwSingleTransfer submitTransfer(uint32_t kind, tHandle handle, tPipeEntry* pipeEntry,
                                             uint32_t code, const KuDataBuffer<unsigned char>* dataOut,
                                             KuDataBuffer<unsigned char>* dataIn) = 0;
    virtual bool openDevice(const std::string& path, std::string& errorText) = 0;
    virtual void closeDevice() = 0;
    virtual void openPipes() = 0;
    virtual void closePipes() = 0;
    virtual void readConfigurationDescriptor() = 0;
    // The buffer is input and output; returns the bytes the driver returned (the buffer keeps its
    // length).
    virtual uint32_t ioControl(tHandle handle, uint32_t code, KuDataBuffer<unsigned char>& buffer) = 0;
    // The generic error code of the transfer's completion (7 while it runs), with the byte count.
    virtual uint32_t getOverlappedResult(tUsbTransfer* transfer, uint32_t& bytes, bool wait) = 0;

protected:
    void appendPending(tUsbTransfer* transfer);
    void unlinkPending(tUsbTransfer* transfer);
    // Called by testIOSuccess for a completed transfer instead of deleting it, so that the
    // implementation can keep objects alive that the driver may still write.
    virtual void retireTransfer(tUsbTransfer* transfer) { delete transfer; }
    // The device path of the base's key, or empty.
    std::string devicePath() const;

    tHandle m_deviceHandle;
    tUsbTransfer* m_pendingFirst = nullptr;
    tUsbTransfer* m_pendingLast = nullptr;
    std::array<uint8_t, 18> m_deviceDescriptor{};
    std::array<uint8_t, 9> m_interfaceDescriptor{};
    std::unique_ptr<std::array<uint8_t, 7>[]> m_endpointDescriptors;
    std::map<uint8_t, tPipeEntry> m_pipes;
    bool m_readOnly = true;
    uint32_t m_queueMode = 0;
    KuDataBuffer<unsigned char> m_emptyBuffer;
    uint32_t m_hostControllerType = 0;
    uint32_t m_maxTransferSize = 0;
    uint32_t m_completionGeneration = 0;
};
