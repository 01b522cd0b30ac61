#pragma once
// KusbWin32: the one class that talks to the zelusb driver, through the device I/O calls of
// platform/deviceio. Opening and closing the device, the configuration and its pipes, synchronous
// I/O-control requests, asynchronous transfers with their per-transfer records, completion and
// cancellation.
//
// Every asynchronous transfer is two requests sent back to back under submitLock: the record
// request (the driver fills 12, 24 and 36 of the transfer's 40-byte record in place) and the
// transfer itself, each with its own OVERLAPPED and event. The record's memory and the OVERLAPPEDs
// stay alive until both requests have completed.

#include "foundation/core/kumutex.h"
#include "platform/deviceio/deviceio.h"
#include "usb/kusbinterface.h"
#include "usb/zelusb_contract.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

class KusbPnpWin32;

class KusbWin32 : public KusbInterface
{
public:
    // The process's one USB enumerator, built on first use.
    static KusbPnpWin32& getPnpEnumerator();
    // The number of the busy message "Zelbart.KusbWin32.DeviceBusyStateChanged", registered on
    // first use.
    static uint32_t getBusyStateChangedMessageNumber();

    // I/O buffers: from the upstream allocator when one was accepted, else from the heap.
    class ioAllocator : public KuBaseAllocator
    {
    public:
        ioAllocator() = default;
        ~ioAllocator() override;
        void* allocate(uint32_t size) override;
        void deallocate(void* ptr, uint32_t size) override;
        // Takes `parent` as the upstream allocator (none for itself or null); always accepts.
        bool setParentAllocator(KuBaseAllocator* parent) override;
        uint32_t liveBlocks() const { return m_count.load(); }

    private:
        std::mutex m_lock;
        KuBaseAllocator* m_upstream = nullptr;
        // blocks taken from the heap: they go back there whatever the upstream is by then
        std::unordered_set<void*> m_heapBlocks;
        std::atomic<uint32_t> m_count{0};
    };

    struct tWin32Transfer : public KusbInterface::tUsbTransfer
    {
        tWin32Transfer(KusbWin32* channel, tHandle handle, tPipeEntry* pipeEntry,
                       const KuDataBuffer<unsigned char>* send, KuDataBuffer<unsigned char>* receive);
        ~tWin32Transfer() override;
        // The record request still runs (the driver may write the record).
        bool recordPending();

        platform::OVERLAPPED dataOverlapped;
        platform::OVERLAPPED recordOverlapped;
        tHandle deviceHandle = nullptr; // the handle the record request went to
        bool recordSent = false;
    };

    KusbWin32();
    ~KusbWin32() override;

    // Windows error -> generic transfer error code.
    static uint32_t win2GenericError(uint32_t winError);
    // Generic request code -> the driver's I/O-control code; 0 for 0 and unknown codes.
    static uint32_t generic2Win32ControlCode(uint32_t code);
    static uint32_t getDriverVersion();
    static uint32_t getInterfaceVersion();
    // Forgets that the newer-driver warning was given (tests).
    static void resetNewerDriverWarning();

    void setQueueMode(uint32_t mode);
    void setTransferTimeout(uint32_t seconds);
    void readDeviceDescriptor();
    bool isDeviceBusy();
    void determineHostcontrollerType();
    // Opens read-only (an observer handle) from now on; the enumerator's stack clients.
    void setReadOnly(bool readOnly) { m_readOnly = readOnly; }

    // KhwIoControlInterface
    bool cancelPendingIO(const KhwSingleTransfer& transfer) override;
    void cancelPendingIO() override;

    // KusbInterface
    void setConfiguration() override;
    void resetPipe(uint8_t endpoint) override;
    KuBaseAllocator* getAllocator() override { return &m_ioAllocator; }
    KhwSingleTransfer submitTransfer(uint32_t kind, tHandle handle, tPipeEntry* pipeEntry, uint32_t code,
                                     const KuDataBuffer<unsigned char>* dataOut,
                                     KuDataBuffer<unsigned char>* dataIn) override;
    bool openDevice(const std::string& path, std::string& errorText) override;
    void closeDevice() override;
    void openPipes() override;
    void closePipes() override;
    void readConfigurationDescriptor() override;
    uint32_t ioControl(tHandle handle, uint32_t code, KuDataBuffer<unsigned char>& buffer) override;
    uint32_t getOverlappedResult(tUsbTransfer* transfer, uint32_t& bytes, bool wait) override;

    // Transfers whose start failed while their record request still runs.
    size_t getRetiringCount() const;

protected:
    void retireTransfer(tUsbTransfer* transfer) override;

private:
    // Frees retiring transfers whose record request has completed; with `wait`, cancels and waits
    // for the others first.
    void drainRetiring(bool wait);
    uint32_t ioControlRaw(tHandle handle, uint32_t code, void* buffer, uint32_t length);

    ioAllocator m_ioAllocator;
    KuMutex m_submitLock;
    std::vector<std::unique_ptr<tWin32Transfer>> m_retiring;
};

// A new KusbWin32 owned by the caller.
std::unique_ptr<KusbInterface> createUsbInterface();
