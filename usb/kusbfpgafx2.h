#pragma once
// KusbFpgaFX2: the host side of the FPGA behind an FX2. It loads the FPGA's configuration from a bit
// stream or a ".bit" file, starts, halts and resets the loaded design, sets the FPGA clock (output
// 0 of the camera's clock synthesiser, from PLL 0), and offers the design's control registers and
// the FPGA RAM as device memories whose reads and writes travel as command tokens
// (usb/kusbfpgafx2tokens.h) on the bulk pipes 0x08 (out) and 0x86 (in).
//
// FPGA commands are FX2 vendor request 0xCE (OUT, wValue the command): 0 start configuration (data:
// the bit stream's length, u32 little-endian), the start option (1, or 0x101 with options for the
// firmware) start the design, 2 reset the design, 3 clear the FPGA, 4 halt the design. Request
// 0xCF (IN, 1 byte) answers the FPGA status: 1 unprogrammed, 3 cleared, 4 loading, 5 configured, 6
// running, 0xFE the design's DLL did not lock at start.
//
// Register and RAM operations only queue transfers; the caller waits for them. Used from the thread
// that drives the camera; the device must outlive this object.

#include "foundation/transfers/khwtransfer.h"
#include "foundation/memory/kudatabuffer.h"
#include "foundation/memory/kumemchunk.h"
#include "hardware/khwbasememory.h"
#include "hardware/kxhwdeviceerror.h"

#include <cstdint>
#include <string>

class KhwCY22393;
class KusbFX2;
class KusbInterface;

// The failures of the FPGA: message and the device key.
KX_DECLARE_EXCEPTION(KxUsbFpgaFX2, KxHwDeviceError);

class KusbFpgaFX2
{
public:
    // The FPGA status values of request 0xCF.
    enum : uint8_t {
        STATUS_UNPROGRAMMED = 1,
        STATUS_CLEARED = 3,
        STATUS_LOADING = 4,
        STATUS_CONFIGURED = 5,
        STATUS_RUNNING = 6,
        STATUS_DLL_UNLOCKED = 0xFE,
    };
    // The commands of request 0xCE (the start command is the start option).
    enum : uint16_t { COMMAND_CONFIGURE = 0, COMMAND_START = 1, COMMAND_RESET = 2, COMMAND_CLEAR = 3, COMMAND_HALT = 4 };

    // The control registers as memory. An access must start below word 256 and cover at most 255
    // words (the address and count tokens are one byte), else KxUsbFpgaFX2 before anything is sent.
    class KusbFpgaFX2ControlRegsInterface : public KhwBaseMemory
    {
    public:
        explicit KusbFpgaFX2ControlRegsInterface(KusbFpgaFX2& owner) : m_owner(owner) {}
        ~KusbFpgaFX2ControlRegsInterface() override;
        using KhwBaseMemory::write;
        // {0x01, address / 2}, {0x42, words}, the words. An odd length throws the data buffer's
        // error of a 16-bit view.
        KhwTransfer write(const KuMemChunk& chunk) override;
        // {0x01, address / 2}, {0x82, length / 2}; the answer lands in the chunk's bytes.
        KhwTransfer read(KuMemChunk& chunk) override;
        uint32_t getSize() const override;

    private:
        KusbFpgaFX2& m_owner;
    };

    // The FPGA RAM as memory, in pieces of at most 0x100000 bytes, each setting the RAM address
    // and moving runs of at most 256 words. Odd lengths throw KxUsbFpgaFX2 before anything is sent.
    class KusbFpgaFX2RamInterface : public KhwBaseMemory
    {
    public:
        explicit KusbFpgaFX2RamInterface(KusbFpgaFX2& owner) : m_owner(owner) {}
        ~KusbFpgaFX2RamInterface() override;
        using KhwBaseMemory::write;
        KhwTransfer write(const KuMemChunk& chunk) override;
        KhwTransfer read(KuMemChunk& chunk) override;
        uint32_t getSize() const override;

    private:
        // One piece of at most 0x100000 bytes.
        KhwTransfer writePiece(const KuMemChunk& piece);
        KhwTransfer readPiece(KuMemChunk& piece);

        KusbFpgaFX2& m_owner;
    };

    // The largest RAM piece of one address setting, in bytes.
    static constexpr uint32_t kRamPiece = 0x100000;
    // Firmware from which the FPGA is supported (major * 100 + minor).
    static constexpr int kMinimumFirmware = 60;

    // Reads the FPGA status and logs it; firmware below 0.60 throws.
    explicit KusbFpgaFX2(KusbFX2& fx2);
    KusbFpgaFX2(const KusbFpgaFX2&) = delete;
    KusbFpgaFX2& operator=(const KusbFpgaFX2&) = delete;
    // Sends nothing.
    virtual ~KusbFpgaFX2();

    // The clock synthesiser (not owned), whether the ".bit" loader reverses the bits of every
    // byte, the RAM size in bytes and the wValue of the start command.
    void setBoardParameters(KhwCY22393* clockGenerator, bool bitReverse, uint32_t ramSize, uint16_t startOption);
    void setControlRegsSize(uint32_t bytes);
    // Stored only: the FPGA clock while the design runs and while it is loaded.
    void setConfigClocks(float designMHz, float configMHz);
    // The frequency the synthesiser really produces for the clock last programmed (0 before).
    float getFpgaClockMHz() const { return m_actualClockMHz; }
    // Programs the FPGA clock, unless it is programmed to that value already; waits 50 ms.
    void setFpgaClockMHz(float MHz);

    // Loads the bit stream and starts the design; throws on failure, after logging the exception
    // and the FPGA status with the clock back at the design clock.
    void configureFpga(const KuDataBuffer<unsigned char>& bitStream);
    // The first of path1 + fileName, path2 + fileName and fileName that exists, checked against
    // the part, date and time (empty: unchecked) and loaded as above.
    void configureFpga(const std::string& fileName, const std::string& path1, const std::string& path2,
                       const std::string& fpgaPart, const std::string& designDate, const std::string& designTime);
    void haltDesign();
    // Clears the FPGA's configuration.
    void resetFpga();
    // Halts, resets the pipes and restarts the design from reset, up to 10 attempts.
    void resetDesign();
    uint8_t getFpgaStatus();

    KhwBaseMemory& getControlRegsInterface() { return m_controlRegs; }
    KhwBaseMemory& getRamInterface() { return m_ram; }

private:
    KhwSingleTransfer sendCommand(uint16_t command, const KuDataBuffer<unsigned char>& data);
    // Sends the command without data and waits for it; false when it failed.
    bool runCommand(uint16_t command);
    // The steps of configureFpga inside its handler of device errors.
    void configureSteps(const KuDataBuffer<unsigned char>& bitStream);
    // Throws KxUsbFpgaFX2 unless the access starts below register word 256 and covers at most
    // 255 words.
    void checkRegisterAccess(const char* where, uint32_t byteAddress, uint32_t words) const;
    // Throws KxUsbFpgaFX2 for an odd length: the RAM moves whole words.
    void checkRamLength(const char* where, const KuMemChunk& chunk) const;
    // The RAM word address into control registers 2 and 3.
    KhwTransfer setRamAddress(uint32_t byteAddress);
    const KhwDeviceKey& key() const;
    KusbInterface& usb() const;

    KusbFX2& m_fx2;
    KhwCY22393* m_clockGenerator = nullptr;
    bool m_bitReverse = true;
    uint32_t m_controlRegsSize = 0;
    uint32_t m_ramSize = 0;
    uint16_t m_startOption = COMMAND_START;
    uint8_t m_outEndpoint = 0x08;
    uint8_t m_inEndpoint = 0x86;
    KusbFpgaFX2ControlRegsInterface m_controlRegs{*this};
    KusbFpgaFX2RamInterface m_ram{*this};
    float m_designClockMHz = 20.0f;
    float m_configClockMHz = 20.0f;
    float m_currentClockMHz = -1.0f;
    float m_actualClockMHz = 0.0f;
};
