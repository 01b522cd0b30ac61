#pragma once
// FpgaModel: the FPGA behind a simulated FX2, as the FX2 firmware passes it through. It is a part
// that a simulated device attaches (not a device of its own): the device hands it the vendor
// requests (control), the bytes of the OUT endpoint (bulkOut) and the pipe resets (pipeReset), and
// the model answers on the IN endpoint through the device's IN source.
//
// Configuration, FX2 vendor requests:
// - 0xCF IN, 1 byte: the status. 1 at power-up; 3 after clear; 4 while the bit stream is taken in;
//   5 configured; 6 running; 0xFE when the design's DLL did not lock at a start.
// - 0xCE OUT, wValue: 3 clears (any state); 0 with the stream's length (u32 LE, 4 bytes; only
//   when cleared) starts the loading: the bytes on the OUT endpoint are the stream until the length
//   is reached, and the model goes to 5 when the stream begins with kStreamTag (bit-reversed in
//   every byte for a board that takes the bits reversed); low byte 1 (options in the high byte) starts the
//   design (from 5 or 6), 2 restarts it from reset and 4 halts it (both from 5, 6 or 0xFE). A start
//   whose DLL does not lock stalls and leaves the status 0xFE. A refused request stalls and leaves
//   the FX2 status {3, sub-code, request}: 2 bad parameter, 3 wrong direction, 4 not in this
//   state, 5 the start failed.
// - It reads the FPGA clock off a CY22393 model on the device's I2C bus and records it with every
//   status it enters (again while the stream comes when the clock changes meanwhile).
// - Faults: the loading never ends; the next k starts (commands 1 and 2) fail; the length the
//   model expects differs from the announced one.
//
// Tokens (usb/kusbfpgafx2tokens.h), served while the design runs; other bytes are dropped and
// counted:
// - {0x01, a} sets the register word address a; {0x82, n} answers registers a .. a+n-1 of the
//   status bank; {0x42, n} + n words writes them to the control bank (indices wrap at 256).
// - {0x83, n} answers n words (0 = 256) of RAM, {0x43, n} + n words writes them, from the RAM word
//   address that registers 2 and 3 of the control bank set (low word first); each run continues
//   where the previous one ended.
// - The RAM is sparse (64 KiB pages made at the first write, zeros before), at most 64 MiB;
//   addresses wrap at its size.
// - Answers leave as one byte stream on the IN endpoint in packets; the stream ends a transfer
//   with a short packet when it runs out.
// - A reset of the IN pipe drops the waiting answers, of the OUT pipe a token begun.
//
// Designs (sim/fpgadesigns.h): a stream made for a design starts that design's model when the
// loading ends; it sees every control register write while the design runs and is dropped by the
// clear command. Its I2C switch (routedI2cBranch) connects only while the design runs.
//
// Thread-safe: the device's calls come from the bus's threads, the accessors from tests.

#include "platform/usbstack/usbdevicemodel.h"
#include "sim/fpgadesigns.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class Cy22393;
class Fx2Device;

class FpgaModel
{
public:
    struct tConfig
    {
        uint8_t outEndpoint = 0x08;
        uint8_t inEndpoint = 0x86;
        // Bytes, a multiple of 64 KiB, at most kMaxRamSize.
        uint32_t ramSize = 64u << 20;
        // The stream arrives with the bits of every byte reversed from the file's (the host
        // reverses them for this board).
        bool reversedStream = false;
        // The synthesiser output that clocks the FPGA.
        uint32_t clockOutput = 0;
    };
    struct tStatusEntry
    {
        uint8_t status = 0;
        double clockHz = 0.0;
    };
    struct tToken
    {
        uint8_t command = 0;
        uint8_t parameter = 0;
        bool operator==(const tToken&) const = default;
    };
    using tResult = platform::UsbDeviceModel::tResult;

    static constexpr uint32_t kMaxRamSize = 64u << 20;
    static constexpr uint32_t kRamPage = 64u << 10;
    // The first bytes of every configuration stream (dummy words and the sync word) as a ".bit"
    // file holds them.
    static constexpr std::array<uint8_t, 8> kStreamTag = {0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66};
    // A configuration stream of that length as a file holds it: the tag (or as much of it as
    // fits), then made-up bytes.
    static std::vector<uint8_t> makeStream(uint32_t length, uint32_t seed);

    // Becomes the source of the device's IN endpoint.
    FpgaModel(Fx2Device& device, const tConfig& config);
    ~FpgaModel();
    FpgaModel(const FpgaModel&) = delete;
    FpgaModel& operator=(const FpgaModel&) = delete;

    // Requests 0xCE and 0xCF; nothing for every other request.
    std::optional<tResult> control(const platform::UsbSetupPacket& setup, uint8_t* data, size_t length);
    // Takes and handles the bytes that arrived on the OUT endpoint; other endpoints are left alone.
    void bulkOut(uint8_t endpointAddress);
    void pipeReset(uint8_t endpointAddress);

    // The clock synthesiser the FPGA clock comes from (not owned; null: 0 Hz).
    void setClockSource(const Cy22393* chip);

    // ---- faults
    void setLoadingStuck(bool stuck);
    void failNextStarts(uint32_t count);
    // The model expects the announced length plus delta (at least 0).
    void setLengthError(int32_t delta);

    // ---- state
    uint8_t getStatus() const;
    // The state found at power-up, set without a log entry.
    void setStatus(uint8_t status);
    std::vector<tStatusEntry> getStatusLog() const;
    // "command 0x3", "command 0x0 length 1234", "reset pipe 0x86", "status 5", "refused 0x1 4" (the
    // command and the sub-code), in order.
    std::vector<std::string> getEventLog() const;
    void clearLogs();
    // The stream bytes of the last loading as they arrived.
    std::vector<uint8_t> getStream() const;

    // ---- the loaded design
    // NONE when no design stream was loaded since the last clear.
    FpgaDesignKind getDesignKind() const;
    // The branch of the design's I2C switch that is connected; -1: none.
    int32_t routedI2cBranch() const;

    // ---- tokens
    uint16_t getControlRegister(uint8_t index) const;
    // What register reads answer (a design fills it).
    void setStatusRegister(uint8_t index, uint16_t value);
    // The command tokens since the last clearLogs (data words are not logged), while logging is on.
    std::vector<tToken> getTokenLog() const;
    void setTokenLogging(bool on);
    uint64_t getDroppedBytes() const;
    uint32_t getUnknownTokens() const;
    // Bytes answered but not yet fetched on the IN endpoint.
    size_t getPendingAnswerBytes() const;

    // ---- RAM
    // The word address the next run starts at.
    uint32_t getRamAddress() const;
    std::vector<uint8_t> readRam(uint32_t byteAddress, uint32_t length) const;
    void readRam(uint32_t byteAddress, uint8_t* to, size_t length) const;
    void writeRam(uint32_t byteAddress, const std::vector<uint8_t>& bytes);
    size_t getRamPagesInUse() const;

private:
    enum eParse { PARSE_COMMAND, PARSE_REGISTER_DATA, PARSE_RAM_DATA };
    // Answer bytes for the IN endpoint: copied bytes, or a RAM range read when it is fetched.
    struct tAnswer
    {
        std::vector<uint8_t> bytes;
        uint64_t ramByteAddress = 0;
        size_t length = 0;
        size_t offset = 0;
        bool ram = false;
    };

    // With the lock held. 0 when done, else the refusal's sub-code.
    uint8_t command(uint16_t value, const uint8_t* data, size_t length);
    uint8_t startDesign();
    void enterStatus(uint8_t status);
    void event(const std::string& text);
    double clockHz() const;
    void resetParser();
    void takeStream(const uint8_t*& data, size_t& length);
    bool streamTagMatches() const;
    // Whether answers were added.
    bool parse(const uint8_t* data, size_t length);
    bool token(uint8_t byte0, uint8_t byte1);
    void writeRegister(uint16_t value);
    // Turns the waiting RAM answers into bytes before the RAM changes.
    void settleRamAnswers();
    void copyFromRam(uint64_t byteAddress, uint8_t* to, size_t length) const;
    void copyToRam(uint64_t byteAddress, const uint8_t* from, size_t length);
    void addAnswer(tAnswer answer);
    // The IN endpoint's source.
    size_t produce(uint8_t* data, size_t length);
    // Tells the device that the IN endpoint has data; without the lock.
    void wakeIn();
    tResult refuse(uint8_t subCode, uint8_t request);

    Fx2Device& m_device;
    const tConfig m_config;
    mutable std::mutex m_lock;
    const Cy22393* m_clock = nullptr;

    uint8_t m_status = 1;
    bool m_stuck = false;
    uint32_t m_failStarts = 0;
    int32_t m_lengthError = 0;
    uint64_t m_streamExpected = 0;
    std::vector<uint8_t> m_stream;
    std::vector<tStatusEntry> m_statusLog;
    std::vector<std::string> m_events;

    std::unique_ptr<FpgaDesignModel> m_design;
    std::array<uint16_t, 256> m_controlBank{};
    std::array<uint16_t, 256> m_statusBank{};
    eParse m_parse = PARSE_COMMAND;
    bool m_halfToken = false;
    uint8_t m_firstByte = 0;
    uint8_t m_registerAddress = 0;
    uint8_t m_registerCursor = 0;
    uint32_t m_dataWords = 0;
    uint32_t m_ramAddress = 0;
    bool m_tokenLogging = true;
    std::vector<tToken> m_tokens;
    uint64_t m_dropped = 0;
    uint32_t m_unknownTokens = 0;

    std::deque<tAnswer> m_answers;
    size_t m_answerBytes = 0;
    std::vector<std::unique_ptr<uint8_t[]>> m_ramPages;
};

} // namespace sim
