#pragma once
// KusbFX2: one opened USB camera built on the FX2 controller, below any knowledge of sensors or
// FPGA. It opens the USB interface, identifies the firmware and the chip, reads and logs the
// device status, is the I2C host of the camera's I2C buses (vendor request 0xB0, one
// KusbFX2I2cChannel per chip), owns the boot EEPROM with the memory file system kept in it,
// publishes five device properties, rewrites the firmware in the EEPROM in compressed form and
// can switch the device's USB speed when it is closed.
//
// Open for its whole life: the constructor opens the device or throws, the destructor closes it.
// Used from the thread that drives the camera.

#include "foundation/devices/khwdevicekey.h"
#include "foundation/transfers/khwtransfer.h"
#include "foundation/core/kucallback.h"
#include "foundation/memory/kudatabuffer.h"
#include "foundation/memory/kumemchunklist.h"
#include "foundation/properties/kuproperty.h"
#include "foundation/properties/kupropertyprovider.h"
#include "hardware/khwbasei2chost.h"
#include "hardware/khwdevicebase.h"
#include "hardware/khwmc24lcxx.h"
#include "hardware/khwmemfilesystem.h"
#include "usb/kusbinterface.h"

#include <cstdint>
#include <memory>
#include <string>

class KusbFX2 : public KhwDeviceBase,
                public KuPropertyProvider,
                public KhwBaseI2cHost,
                public KuCallbackSink<KhwMemFileSystemFlushedCallback>
{
public:
    // The status record as the device reports it (6 bytes; the 4-byte form of older firmware is
    // converted, with size 4).
    struct tDeviceStatus
    {
        uint8_t size = 0;
        uint8_t usbErrorCount = 0;
        uint8_t code = 0;
        uint8_t subCode = 0;
        uint16_t value = 0;
    };

    // Progress of compressNVMemFirmware: the caller's value and the percentage done.
    using tProgressCallback = void (*)(void* user, float percent);

    // The maker's vendor id, and the ids of an FX2 without firmware.
    static constexpr uint16_t kVendorId = 0x7A3E;
    static constexpr uint16_t kBareVendorId = 0x04B4;
    static constexpr uint16_t kBareProductId = 0x8613;

    // Opens the device of the key. When parent is given, this provider becomes its child, so that
    // the five properties appear among the parent's.
    KusbFX2(KuPropertyProvider* parent, const KhwDeviceKey& key);
    // Sends a requested speed switch (unless the device is gone), unmounts and closes.
    ~KusbFX2() override;

    // False once the USB channel saw the device removed.
    bool isPresent() const override;

    // Reads (and so clears) the device status; unless quiet, logs what it means.
    tDeviceStatus getDeviceStatus(bool quiet);
    // The revision byte, and its name when asked for.
    uint8_t getChipRevision(std::string* name = nullptr) const;
    // "A/B", "A(LP)", "C/D", "E", else "?n?".
    static std::string getChipRevisionName(uint8_t revision);

    // Connects the boot EEPROM on that I2C bus, reads its file system and mounts it under the
    // mount path. No EEPROM: KxHwDeviceError "KusbFX2::mountBootEeprom eeprom not found".
    void mountBootEeprom(uint32_t bus);
    // With the flag set, the destructor sends vendor request 0xBF with that wValue.
    void requestSpeedSwitchOnClose(bool pending, uint32_t value);
    // The camera's bus count (kept only) and its bus selection request (0: one bus, no request).
    void setI2cBusSelect(uint16_t busCount, uint8_t request);

    KusbInterface& getUsbInterface() const { return *m_usbInterface; }
    KhwMC24LCxx* getBootEeprom() const { return m_bootEeprom.get(); }
    KhwMemFileSystem* getMemFileSystem() const { return m_memFileSystem.get(); }
    // The key's long text with every '/' and '\' made '_', then "/eeprom0"; empty until mounted.
    const std::string& getMountPath() const { return m_mountPath; }
    // Version major * 100 + minor of the key: 60 is firmware 0.60, 1000 is 10.00.
    int getFirmwareRevision() const;
    uint16_t getI2cBusCount() const { return m_i2cBusCount; }
    uint16_t getCurrentI2cBus() const { return m_currentI2cBus; }

    // ---- firmware in the boot EEPROM (kusbfx2firmware.cpp)
    // Rewrites the firmware in the EEPROM in compressed form, verified, with EEPROM byte 0 at 0x00
    // until the new image has been read back. False (with a W line) when there is nothing to do or
    // it cannot be done. A piece that does not read back (or whose write is refused) is written
    // once more; when it still fails, the original image is written back, byte 0 last, the file
    // system is read again, and "verify failed" is thrown: the camera boots as before.
    bool compressNVMemFirmware(tProgressCallback callback, void* user);
    // The compressed layout {start stub at 0, compressed firmware, decompressor at the top of the
    // code memory}, or a copy of the input when compression is not done (logged).
    static KuMemChunkList compressFirmware(const KuMemChunkList& chunks, bool largeCodeMemory);
    // The boot image starts with a compressed firmware's start stub.
    static bool isFirmwareCompressed(const KuDataBuffer<unsigned char>& image);

    // ---- KhwBaseI2cHost (the I2C buses behind vendor request 0xB0)
    // Sends the bus selection when the bus changes and the camera has a selection request;
    // 0xFFFF forgets the selected bus.
    KhwTransfer selectPort(uint32_t port, uint32_t mode) override;
    // Waits for the answer of the selected bus; options are not used.
    bool probe(uint8_t address, uint8_t flags) override;
    KhwIoChannelPtr createChannel(uint8_t address, uint8_t flags, uint32_t port) override;

    // ---- KuPropertyProvider
    // Refreshes the memory properties from the EEPROM (only once it is connected).
    void onPropertyGet(uint32_t id) override;

    // ---- the memory file system was flushed: refresh the free memory and format properties
    using KuPropertyProvider::onCallback;
    KhwTransfer onCallback(const KhwMemFileSystemFlushedCallback& record) override;

private:
    void logUptime();
    void sendSpeedSwitch();
    void refreshMemoryProperties();

    std::unique_ptr<KusbInterface> m_usbInterface;
    uint16_t m_currentI2cBus = 0xFFFF;
    uint16_t m_i2cBusCount = 0;
    uint8_t m_i2cBusSelectRequest = 0;
    std::unique_ptr<KhwMC24LCxx> m_bootEeprom;
    std::unique_ptr<KhwMemFileSystem> m_memFileSystem;
    std::string m_mountPath;
    uint8_t m_chipRevision = 0;
    bool m_speedSwitchPending = false;
    uint32_t m_speedSwitchValue = 0;
    // The file system was found in its format by the scan, or has been written since.
    bool m_fileSystemFormatted = false;

    KuProperty<PROPID_DEVICE_FIRMWARE_REVISION_I> m_firmwareRevisionProperty{0};
    KuProperty<PROPID_DEVICE_NV_MEM_TOTAL_I> m_nvMemTotalProperty{0};
    KuProperty<PROPID_DEVICE_NV_MEM_FREE_I> m_nvMemFreeProperty{0};
    KuProperty<PROPID_DEVICE_NV_MEM_FILESYS_FORMAT_B> m_nvMemFilesysFormatProperty{false};
    KuProperty<PROPID_DEVICE_FIRMWARE_COMPRESSED_B> m_firmwareCompressedProperty{false};
};
