/*
 * Drives KusbFpgaFX2 against a simulated FX2 board with an FPGA model and checks what reaches the
 * board: the firmware check and status log at construction, the order of clock settings, commands
 * and status polls while configuring, the logs and restored clock after failures, DLL relock
 * retries, the bit file search order, and register and RAM access as address and count tokens. The
 * fixture opens the board, then the FX2 object, then the FPGA object with a CY22393 synthesiser
 * connected through the FX2, and closes them in reverse. kuSleep is hooked to a recorder, so tests
 * assert the waits without sleeping them, and logs are cleared before each measured step.
 */
#include "usb/kusbfpgafx2.h"

#include "foundation/core/kusystem.h"
#include "foundation/core/kxbase.h"
#include "foundation/log/tests/levellogcapture.h"
#include "hardware/khwcy22393.h"
#include "platform/tests/testsupport.h"
#include "sim/bitfilemaker.h"
#include "sim/fx2fpgadevice.h"
#include "usb/kusbfx2.h"
#include "usb/tests/usbharness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using namespace usbtest;
using platform::UsbSetupPacket;
using Bytes = std::vector<uint8_t>;
using Token = sim::FpgaModel::tToken;
using Tokens = std::vector<Token>;
using Events = std::vector<std::string>;

namespace {

// The design clock and the configuration clock given to setConfigClocks: loading must run at the
// second and the started design at the first.
constexpr float kDesignMHz = 23.0f;
constexpr float kConfigMHz = 19.0f;
// Synthesiser outputs are compared within 0.1 MHz of these requested values.
constexpr double kMHzTolerance = 0.1;

// The waits of kuSleep, recorded instead of slept.
std::mutex g_sleepLock;
// Shared between the sleep hook and the test body and only touched under g_sleepLock.
std::vector<uint32_t> g_sleeps;
void recordSleep(uint32_t ms)
{
    std::lock_guard<std::mutex> g(g_sleepLock);
    g_sleeps.push_back(ms);
}
// Hands back every wait recorded since the previous call and leaves the record empty, so each call
// measures one step.
std::vector<uint32_t> takeSleeps()
{
    std::lock_guard<std::mutex> g(g_sleepLock);
    std::vector<uint32_t> s;
    s.swap(g_sleeps);
    return s;
}

KuDataBuffer<unsigned char> buffer(const Bytes& bytes)
{
    return KuDataBuffer<unsigned char>(uint32_t(bytes.size()), bytes.data());
}

// A zero-length buffer gives an empty vector without touching its pointer.
Bytes bytesOf(const KuDataBuffer<unsigned char>& b)
{
    return b.getLength() ? Bytes(b.getConstPtr(), b.getConstPtr() + b.getLength()) : Bytes();
}

// Deterministic filler; the i / 251 term shifts the sequence every 251 bytes so it does not repeat
// with a 256-byte period, e.g. with seed 3 byte 0 is 3 and byte 256 is (7936 + 3 + 1) mod 256 = 4.
Bytes pattern(size_t length, uint8_t seed)
{
    Bytes b(length);
    for (size_t i = 0; i < length; ++i)
        b[i] = uint8_t(i * 31 + seed + i / 251);
    return b;
}

// The control requests in order, the I2C transfers of one clock setting merged into "clock".
std::vector<std::string> requestSummary(const std::vector<UsbSetupPacket>& log)
{
    std::vector<std::string> out;
    for (const UsbSetupPacket& s : log) {
        char text[48];
        // Request 0xB0 becomes "clock"; a host-to-device request with data (bit 0x80 clear,
        // nonzero wLength) shows request, value and length, e.g. "CE 0 len 4"; anything else shows
        // request and value, e.g. "CF 0".
        if (s.bRequest == 0xB0)
            std::snprintf(text, sizeof text, "clock");
        else if (s.wLength && !(s.bmRequestType & 0x80))
            std::snprintf(text, sizeof text, "%02X %x len %u", unsigned(s.bRequest), unsigned(s.wValue),
                          unsigned(s.wLength));
        else
            std::snprintf(text, sizeof text, "%02X %x", unsigned(s.bRequest), unsigned(s.wValue));
        // A "clock" entry is dropped only when the previous entry is also "clock", so the requests
        // of one setting collapse while two settings separated by other requests stay apart.
        if (out.empty() || out.back() != "clock" || std::string(text) != "clock")
            out.emplace_back(text);
    }
    return out;
}

// Returns the what() of a thrown std::exception, or an empty string when the action finishes;
// exceptions of other types propagate.
std::string messageOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// An empty prefix matches any text, so startsWith(message, "") passes whether or not something was
// thrown.
bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

class KusbFpgaFX2Test : public UsbTest
{
protected:
    void SetUp() override
    {
        UsbTest::SetUp();
        // The previous hook is kept for TearDown, and takeSleeps drops whatever was recorded
        // before this test.
        m_previousSleep = kuSetSleepHook(&recordSleep);
        takeSleeps();
    }
    void TearDown() override
    {
        // The board is closed while the recorder is still installed, so waits during shutdown are
        // recorded rather than slept.
        closeBoard();
        kuSetSleepHook(m_previousSleep);
        UsbTest::TearDown();
    }

    // Plugs a simulated FX2 with its FPGA and opens the FX2.
    void openBoard(const sim::Fx2FpgaDevice::tConfig& config = sim::Fx2FpgaDevice::makeConfig(0xFC12, 0x1000))
    {
        m_board = std::make_shared<sim::Fx2FpgaDevice>(config);
        plugDevice(m_board);
        m_fx2 = std::make_unique<KusbFX2>(nullptr, keyOf(m_board));
    }
    // The FPGA object with the clock synthesiser connected and the camera's board parameters.
    void openFpga()
    {
        m_fpga = std::make_unique<KusbFpgaFX2>(*m_fx2);
        m_clock = std::make_unique<KhwCY22393>();
        m_fx2->connectI2cDevice(*m_clock, 0, 0);
        // The synthesiser's reference is set to 48 MHz before the FPGA object is given the
        // synthesiser and may program an output from it.
        m_clock->setPllFrequency(KhwCY22393::REFERENCE, 48e6).checkPending();
        // No bit reversal, 64 MiB of RAM, and 0x101, which the event logs show as the command that
        // starts the design.
        m_fpga->setBoardParameters(m_clock.get(), false, 64u << 20, 0x101);
        m_fpga->setConfigClocks(kDesignMHz, kConfigMHz);
    }
    void open()
    {
        openBoard();
        openFpga();
    }
    // Configured and running, with the logs cleared.
    void openRunning()
    {
        open();
        // A 256-byte stream is enough to reach the running state; the logs are cleared afterwards
        // so a test sees only its own traffic.
        m_fpga->configureFpga(buffer(sim::FpgaModel::makeStream(256, 1)));
        clearLogs();
    }
    void closeBoard()
    {
        // Dependents go first: the FPGA object and the clock were set up on the FX2 object, which
        // goes before the device is unplugged.
        m_fpga.reset();
        m_clock.reset();
        m_fx2.reset();
        if (m_board)
            unplug(m_board);
        m_board.reset();
    }
    void clearLogs()
    {
        fpga().clearLogs();
        m_board->clearRequestLog();
        takeSleeps();
    }
    sim::FpgaModel& fpga() { return m_board->getFpga(); }
    // clock(0) is in Hz and is scaled to MHz to compare with the requested values.
    double chipClockMHz() { return m_board->getClockChip().clock(0) * 1e-6; }
    size_t countRequests(uint8_t request) { return m_board->getRequests(request).size(); }

    tKuSleepHook m_previousSleep = nullptr;
    std::shared_ptr<sim::Fx2FpgaDevice> m_board;
    std::unique_ptr<KusbFX2> m_fx2;
    std::unique_ptr<KhwCY22393> m_clock;
    std::unique_ptr<KusbFpgaFX2> m_fpga;
};

} // namespace

TEST_F(KusbFpgaFX2Test, ConstructionNeedsFirmware060AndLogsTheFpgaStatus)
{
    const struct
    {
        uint16_t bcdDevice;
        uint8_t status;
        const char* line; // null: construction throws
    } cases[] = {
        {0x0059, 1, nullptr},
        {0x0060, 1, "FPGA status: not yet configured (unprogrammed)"},
        {0x1000, 3, "FPGA status: not yet configured (cleared)"},
        {0x1000, 6, "FPGA status: already configured and running"},
        {0x1000, 4, "FPGA status: 4"},
        {0x1000, 5, "FPGA status: 5"},
        {0x1000, 0xFE, "FPGA status: 254"},
    };
    // Firmware below 0x0060 must be refused before any request; otherwise the constructor reads
    // the status once (request 0xCF) and logs it, with names for 1, 3 and 6 and any other value,
    // 0xFE included, printed in decimal.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line ? c.line : "firmware 0.59");
        openBoard(sim::Fx2FpgaDevice::makeConfig(0xFC12, c.bcdDevice));
        fpga().setStatus(c.status);
        // Requests from plugging and opening are dropped so only the constructor's remain.
        m_board->clearRequestLog();
        LevelLogCapture log(KULOG_INFO);
        if (!c.line) {
            try {
                KusbFpgaFX2 refused(*m_fx2);
                ADD_FAILURE() << "firmware 0.59 was accepted";
            } catch (const KxUsbFpgaFX2& e) {
                EXPECT_TRUE(startsWith(e.what(), "KusbFpgaFX2::KusbFpgaFX2 firmware 0.60 required. please update."))
                    << e.what();
                EXPECT_EQ(e.getDeviceKey(), m_fx2->getDeviceKey());
            }
            EXPECT_EQ(countRequests(0xCF), 0u);
        } else {
            KusbFpgaFX2 accepted(*m_fx2);
            EXPECT_EQ(log.count("FPGA status: "), 1u);
            EXPECT_EQ(log.find("FPGA status: "), c.line);
            EXPECT_EQ(log.levelOf("FPGA status: "), KULOG_INFO);
            EXPECT_EQ(requestSummary(m_board->getRequestLog()), (std::vector<std::string>{"CF 0"}))
                << "nothing but the status is sent";
            // Until a clock is set the reported FPGA clock is 0.
            EXPECT_EQ(accepted.getFpgaClockMHz(), 0.0f);
        }
        closeBoard();
    }
}

TEST_F(KusbFpgaFX2Test, ConfigureLoadsTheStreamAtTheConfigurationClockAndStartsAtTheDesignClock)
{
    open();
    clearLogs();
    const Bytes stream = sim::FpgaModel::makeStream(5000, 9);
    LevelLogCapture log(KULOG_INFO);
    m_fpga->configureFpga(buffer(stream));

    // The order: configuration clock, command 3 to clear, a status read, the length (4 bytes on CE
    // 0) followed by the stream, a status read, the design clock, the start command 0x101 and a
    // final status read.
    EXPECT_EQ(requestSummary(m_board->getRequestLog()),
              (std::vector<std::string>{"clock", "CE 3", "CF 0", "CE 0 len 4", "CF 0", "clock", "CE 101", "CF 0"}));
    EXPECT_EQ(fpga().getEventLog(),
              (Events{"command 0x3", "status 3", "reset pipe 0x08", "reset pipe 0x86", "command 0x0 length 5000",
                      "status 4", "status 5", "command 0x101", "status 6"}));
    EXPECT_EQ(fpga().getStream(), stream);
    const std::vector<sim::FpgaModel::tStatusEntry> states = fpga().getStatusLog();
    // Statuses 3, 4 and 5 occur at the configuration clock and only the running status 6 at the
    // design clock.
    ASSERT_EQ(states.size(), 4u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(states[i].clockHz * 1e-6, kConfigMHz, kMHzTolerance) << "status " << int(states[i].status);
    EXPECT_EQ(states[3].status, 6);
    EXPECT_NEAR(states[3].clockHz * 1e-6, kDesignMHz, kMHzTolerance);
    // The reported clock must be what the chip actually produces, not just the value requested.
    EXPECT_NEAR(m_fpga->getFpgaClockMHz(), chipClockMHz(), 0.001);
    EXPECT_EQ(takeSleeps(), (std::vector<uint32_t>{50, 50})) << "two clock settings, no poll";

    EXPECT_EQ(log.levelOf("Configuring FPGA..."), KULOG_INFO);
    EXPECT_EQ(log.levelOf("FPGA is configured and running."), KULOG_INFO);
    // No line of the error path may appear on success.
    EXPECT_EQ(log.count("KusbFpgaFX2::configureFpga"), 0u);
    EXPECT_EQ(m_fpga->getFpgaStatus(), KusbFpgaFX2::STATUS_RUNNING);
}

// The same bit file must throw when the board parameters say the stream is not reversed, and
// configure and run once they say it is.
TEST_F(KusbFpgaFX2Test, BitReversingBoardsGetTheStreamReversed)
{
    sim::Fx2FpgaDevice::tConfig config = sim::Fx2FpgaDevice::makeConfig(0xFC12, 0x1000);
    config.fpga.reversedStream = true;
    openBoard(config);
    openFpga();
    zeltest::TempDir dir;
    sim::tBitFileFields fields;
    fields.part = "3s400fg320";
    fields.stream = sim::FpgaModel::makeStream(1000, 4);
    const Bytes file = sim::makeBitFile(fields);
    zeltest::writeFile(dir / "d.bit", std::string(file.begin(), file.end()));

    m_fpga->setBoardParameters(m_clock.get(), false, 0, 0x101);
    EXPECT_THROW(m_fpga->configureFpga("d.bit", dir.path() + "/", "", "", "", ""), KxUsbFpgaFX2)
        << "the board takes the bits reversed";
    m_fpga->setBoardParameters(m_clock.get(), true, 0, 0x101);
    m_fpga->configureFpga("d.bit", dir.path() + "/", "", "", "", "");
    EXPECT_EQ(m_fpga->getFpgaStatus(), KusbFpgaFX2::STATUS_RUNNING);
}

TEST_F(KusbFpgaFX2Test, AFailedConfigurationLogsTheErrorAndTheStatusWithTheDesignClockBack)
{
    const Bytes tagged = sim::FpgaModel::makeStream(3000, 2);
    Bytes untagged = tagged;
    // Changing one byte gives the untagged stream of the second case.
    untagged[4] = 0;
    const struct
    {
        const char* name;
        std::function<void(sim::Fx2FpgaDevice&)> fault;
        const Bytes& stream;
        const char* message;
        int status;
        size_t statusPolls; // reads of the status after the stream
    } cases[] = {
        {"stuck loading", [](sim::Fx2FpgaDevice& d) { d.getFpga().setLoadingStuck(true); }, tagged,
         "KusbFpgaFX2::configureFpga FPGA programming failed", 4, 25},
        {"stream without tag", [](sim::Fx2FpgaDevice&) {}, untagged,
         "KusbFpgaFX2::configureFpga FPGA programming failed", 4, 25},
        {"wrong length", [](sim::Fx2FpgaDevice& d) { d.getFpga().setLengthError(2); }, tagged,
         "KusbFpgaFX2::configureFpga FPGA programming failed", 4, 25},
        {"stream pipe stalls", [](sim::Fx2FpgaDevice& d) { d.stallNext(0x08); }, tagged,
         "KusbInterface::ioError pipe stall", 4, 0},
        {"design never starts", [](sim::Fx2FpgaDevice& d) { d.getFpga().failNextStarts(11); }, tagged,
         "KusbFpgaFX2::resetDesign failed", 254, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        clearLogs();
        // Each case injects one fault into a freshly opened board before configuring.
        c.fault(*m_board);
        LevelLogCapture log(KULOG_INFO);
        const std::string message = messageOf([&] { m_fpga->configureFpga(buffer(c.stream)); });
        EXPECT_TRUE(startsWith(message, c.message)) << message;

        EXPECT_EQ(log.find("KusbFpgaFX2::configureFpga exception: "),
                  "KusbFpgaFX2::configureFpga exception: " + message);
        EXPECT_EQ(log.levelOf("KusbFpgaFX2::configureFpga exception: "), KULOG_WARNING);
        EXPECT_EQ(log.find("KusbFpgaFX2::configureFpga fpga status="),
                  "KusbFpgaFX2::configureFpga fpga status=" + std::to_string(c.status));
        EXPECT_EQ(log.levelOf("KusbFpgaFX2::configureFpga fpga status="), KULOG_WARNING);
        EXPECT_EQ(log.count("FPGA is configured and running."), 0u);
        // Even after a failure the chip is back at the design clock and the object reports that
        // same value.
        EXPECT_NEAR(chipClockMHz(), kDesignMHz, kMHzTolerance);
        EXPECT_NEAR(m_fpga->getFpgaClockMHz(), chipClockMHz(), 0.001);
        // the device status was read (and logged) after the failure
        const std::vector<UsbSetupPacket> requests = m_board->getRequestLog();
        ASSERT_GE(requests.size(), 2u);
        // The last two requests are a 0xB1 request and the final status read, which is the status
        // logged.
        EXPECT_EQ(requests[requests.size() - 2].bRequest, 0xB1);
        EXPECT_EQ(requests.back().bRequest, 0xCF);

        // Counts status reads (0xCF) from the first CE request with value 0 up to the next 0xB0 or
        // 0xB1 request; a stalled stream pipe therefore shows 0 reads, and a design that never
        // starts shows 1.
        size_t polls = 0;
        bool afterStream = false;
        for (const UsbSetupPacket& s : requests) {
            afterStream = afterStream || (s.bRequest == 0xCE && s.wValue == 0);
            polls += afterStream && s.bRequest == 0xCF;
            if (afterStream && (s.bRequest == 0xB0 || s.bRequest == 0xB1))
                break;
        }
        EXPECT_EQ(polls, c.statusPolls);
        const std::vector<uint32_t> sleeps = takeSleeps();
        // Waits of 20 ms fall only between reads, so no reads means no such waits.
        EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 20u), long(c.statusPolls ? c.statusPolls - 1 : 0))
            << "25 reads take 24 waits of 20 ms";
        closeBoard();
    }
}

// One failed start: 0x101 is refused at status 254, then the design is halted (command 0x4), the
// pipes are reset and command 0x2 reaches status 6 at the first try, so no "needed" line is
// logged.
TEST_F(KusbFpgaFX2Test, ADllThatDoesNotLockAtStartIsResetOnce)
{
    open();
    clearLogs();
    fpga().failNextStarts(1);
    LevelLogCapture log(KULOG_INFO);
    m_fpga->configureFpga(buffer(sim::FpgaModel::makeStream(600, 5)));
    EXPECT_EQ(log.levelOf("dll lock failed at design startup, trying reset."), KULOG_WARNING);
    EXPECT_EQ(log.levelOf("FPGA is configured and running."), KULOG_INFO);
    EXPECT_EQ(log.count("resetDesign needed"), 0u);
    const Events events = fpga().getEventLog();
    // Only the last nine events are compared, since the loading before them is covered elsewhere.
    const Events tail(events.end() - 9, events.end());
    EXPECT_EQ(tail, (Events{"command 0x101", "status 254", "refused 0x101 5", "command 0x4", "status 5",
                            "reset pipe 0x08", "reset pipe 0x86", "command 0x2", "status 6"}));
}

TEST_F(KusbFpgaFX2Test, ResetDesignRetriesUntilTheDllLocks)
{
    const struct
    {
        uint32_t failures;
        const char* line; // null: no W line
        bool throws;
    } cases[] = {
        {0, nullptr, false},
        {1, "KusbFpgaFX2::resetDesign needed 1 retry to relock dll.", false},
        {2, "KusbFpgaFX2::resetDesign needed 2 retries to relock dll.", false},
        {9, "KusbFpgaFX2::resetDesign needed 9 retries to relock dll.", false},
        {10, nullptr, true},
    };
    // Each case starts from the running design; the count of start commands 0x2 is failures plus
    // one, capped at 10: 9 failures take 10 tries and succeed, 10 failures use all 10 and throw,
    // leaving status 0xFE.
    openRunning();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        fpga().failNextStarts(c.failures);
        clearLogs();
        LevelLogCapture log;
        const std::string message = messageOf([&] { m_fpga->resetDesign(); });
        EXPECT_EQ(startsWith(message, "KusbFpgaFX2::resetDesign failed"), c.throws) << message;
        EXPECT_EQ(log.find("resetDesign needed"), c.line ? c.line : "");
        EXPECT_EQ(log.count("resetDesign needed"), c.line ? 1u : 0u);
        const Events events = fpga().getEventLog();
        EXPECT_EQ(std::count(events.begin(), events.end(), "command 0x2"), long(std::min(c.failures + 1, 10u)));
        // Every resetDesign begins by halting the design.
        EXPECT_EQ(events.front(), "command 0x4") << "halted first";
        EXPECT_EQ(m_fpga->getFpgaStatus(), c.throws ? 0xFE : 6);
    }
}

// Halt moves running to configured, reset clears the FPGA, and a halt on a cleared FPGA throws
// without changing the status.
TEST_F(KusbFpgaFX2Test, HaltAndResetOfTheFpga)
{
    openRunning();
    m_fpga->haltDesign();
    EXPECT_EQ(m_fpga->getFpgaStatus(), KusbFpgaFX2::STATUS_CONFIGURED);
    m_fpga->resetFpga();
    EXPECT_EQ(m_fpga->getFpgaStatus(), KusbFpgaFX2::STATUS_CLEARED);
    const std::string message = messageOf([&] { m_fpga->haltDesign(); });
    EXPECT_TRUE(startsWith(message, "KusbFpgaFX2::haltDesign failed")) << message;
    EXPECT_EQ(m_fpga->getFpgaStatus(), KusbFpgaFX2::STATUS_CLEARED);
}

TEST_F(KusbFpgaFX2Test, TheFileIsSearchedInPath1ThenPath2ThenByItsName)
{
    zeltest::TempDir dir;
    std::filesystem::create_directories(dir / "one");
    std::filesystem::create_directories(dir / "two");
    std::filesystem::create_directories(dir / "three");
    const std::string one = dir / "one/";
    const std::string two = dir / "two/";
    // Writes a bit file with the given part and a fixed date and time and returns its stream for
    // comparison with what reaches the FPGA.
    const auto write = [](const std::string& path, const std::string& part, uint32_t seed) {
        sim::tBitFileFields fields;
        fields.part = part;
        fields.date = "2011/02/03";
        fields.time = "12:00:00";
        fields.stream = sim::FpgaModel::makeStream(700, seed);
        const Bytes file = sim::makeBitFile(fields);
        zeltest::writeFile(path, std::string(file.begin(), file.end()));
        return fields.stream;
    };
    const Bytes inOne = write(one + "a.bit", "3s400fg320", 1);
    const Bytes inTwo = write(two + "a.bit", "3s400fg320", 2);
    const Bytes bInTwo = write(two + "b.bit", "3s400fg320", 3);
    const Bytes byName = write(dir / "three/c.bit", "3s400fg320", 4);
    // A file for another part, found in the first path but rejected by its part check.
    write(one + "other.bit", "3s1000fg320", 5);
    const std::string absolute = dir / "three/c.bit";

    const struct
    {
        const char* name;
        std::string fileName;
        std::string path1;
        std::string path2;
        const Bytes* loaded;
        std::string path; // the file taken, empty: none
        std::string message;
    } cases[] = {
        {"path1 first", "a.bit", one, two, &inOne, one + "a.bit", ""},
        {"then path2", "b.bit", one, two, &bInTwo, two + "b.bit", ""},
        {"path2 alone", "a.bit", "", two, &inTwo, two + "a.bit", ""},
        {"then the name", absolute, one, two, &byName, absolute, ""},
        {"none", "missing.bit", one, two, nullptr, "", "KusbFpgaFX2::configureFpga fpga configuration file not found"},
        {"another part", "other.bit", one, two, nullptr, one + "other.bit", "KuBitFile::loadBitFile wrong fpga type"},
    };
    // Each configure call checks part 3s400fg320 and the date and time the files carry; a found
    // file is logged as "KuBitFile: loading" plus its path whether or not it then loads.
    open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearLogs();
        LevelLogCapture log(KULOG_INFO);
        const std::string message = messageOf(
            [&] { m_fpga->configureFpga(c.fileName, c.path1, c.path2, "3s400fg320", "2011/02/03", "12:00:00"); });
        EXPECT_TRUE(startsWith(message, c.message)) << message;
        EXPECT_EQ(log.find("KuBitFile: loading "), c.path.empty() ? "" : "KuBitFile: loading " + c.path);
        if (c.loaded) {
            EXPECT_EQ(fpga().getStream(), *c.loaded);
            EXPECT_EQ(m_fpga->getFpgaStatus(), KusbFpgaFX2::STATUS_RUNNING);
        } else {
            EXPECT_EQ(countRequests(0xCE), 0u) << "nothing reaches the FPGA";
        }
    }

    // A failed search warns, lists each searched path at info level once, does not repeat a second
    // path equal to the first, and lists none when both are empty.
    clearLogs();
    LevelLogCapture log(KULOG_INFO);
    EXPECT_THROW(m_fpga->configureFpga("x.bit", one, two, "", "", ""), KxUsbFpgaFX2);
    EXPECT_EQ(log.levelOf("KusbFpgaFX2::configureFpga fpga configuration file <x.bit> not found"), KULOG_WARNING);
    EXPECT_EQ(log.levelOf("path(s) searched: "), KULOG_INFO);
    EXPECT_EQ(log.count(one), 1u);
    EXPECT_EQ(log.count(two), 1u);
    LevelLogCapture same(KULOG_INFO);
    EXPECT_THROW(m_fpga->configureFpga("x.bit", one, one, "", "", ""), KxUsbFpgaFX2);
    EXPECT_EQ(same.count(one), 1u) << "a second path equal to the first is not listed again";
    LevelLogCapture none(KULOG_INFO);
    EXPECT_THROW(m_fpga->configureFpga("x.bit", "", "", "", "", ""), KxUsbFpgaFX2);
    EXPECT_EQ(none.count("path(s) searched: "), 1u);
    EXPECT_EQ(none.count(dir.path()), 0u);
}

// Byte addresses and lengths are halved into 16-bit words: a 4-byte read at 0x10 sends address
// token 0x01 with word 8 and read token 0x82 with count 2, and words come back low byte first,
// 0x1234 as 34 12.
TEST_F(KusbFpgaFX2Test, RegisterAccessSendsAddressAndCountTokens)
{
    openRunning();
    KhwBaseMemory& regs = m_fpga->getControlRegsInterface();
    fpga().setStatusRegister(8, 0x1234);
    fpga().setStatusRegister(9, 0xABCD);
    KuMemChunk chunk(KuDataBuffer<unsigned char>(4, static_cast<unsigned char>(0)), 0x10);
    regs.read(chunk).checkPending();
    EXPECT_EQ(fpga().getTokenLog(), (Tokens{{0x01, 8}, {0x82, 2}}));
    EXPECT_EQ(bytesOf(chunk), (Bytes{0x34, 0x12, 0xCD, 0xAB}));

    fpga().clearLogs();
    // Six bytes at byte 0x20 become write token 0x42 with three words from word 0x10.
    regs.write(buffer({0x01, 0x02, 0x03, 0x04, 0x05, 0x06}), 0x20).checkPending();
    EXPECT_EQ(fpga().getTokenLog(), (Tokens{{0x01, 0x10}, {0x42, 3}}));
    EXPECT_EQ(fpga().getControlRegister(0x10), 0x0201);
    EXPECT_EQ(fpga().getControlRegister(0x12), 0x0605);

    fpga().clearLogs();
    // An empty chunk yields an empty transfer for both directions and sends no tokens.
    KuMemChunk empty(KuDataBuffer<unsigned char>(), 0x10);
    EXPECT_TRUE(regs.read(empty).isEmpty());
    EXPECT_TRUE(regs.write(empty).isEmpty());
    EXPECT_TRUE(fpga().getTokenLog().empty());
}

TEST_F(KusbFpgaFX2Test, RegisterAndRamOperationsOnlyQueueTransfers)
{
    openRunning();
    // With the design halted the reads never complete, showing that the calls only queue; after
    // cancel, wait returns false.
    m_fpga->haltDesign(); // a halted design answers nothing
    KuMemChunk regs(KuDataBuffer<unsigned char>(4), 0);
    KuMemChunk ram(KuDataBuffer<unsigned char>(1024), 0);
    KhwTransfer pending = m_fpga->getControlRegsInterface().read(regs);
    pending += m_fpga->getRamInterface().read(ram);
    EXPECT_FALSE(pending.isFinished());
    pending.cancel();
    EXPECT_FALSE(pending.wait());
}

TEST_F(KusbFpgaFX2Test, AccessesTheTokensCannotCarryAreRefusedBeforeAnythingIsSent)
{
    openRunning();
    KhwBaseMemory& regs = m_fpga->getControlRegsInterface();
    KhwBaseMemory& ram = m_fpga->getRamInterface();
    // Start and count are limited separately: 255 words at word 255 (byte 0x1FE) are allowed,
    // while word 256 or 256 words at word 0 are refused.
    const std::string range = "access beyond register 255 or longer than 255 registers";
    // An odd register byte count fails in the 16-bit reinterpretation, a std::exception that is
    // not KxUsbFpgaFX2.
    const std::string parity = "KuDataBuffer::reinterpret_kudatabuffer: alignment or length does not match new type.";
    const struct
    {
        const char* name;
        std::function<KhwTransfer()> access;
        std::string message; // empty: allowed
    } cases[] = {
        {"write of 3 bytes", [&] { return regs.write(buffer({1, 2, 3}), 0); }, parity},
        {"write at word 256", [&] { return regs.write(buffer({1, 2}), 0x200); }, range},
        {"write of 256 words", [&] { return regs.write(buffer(Bytes(512, 1)), 0); }, range},
        {"write of 255 words at word 255", [&] { return regs.write(buffer(Bytes(510, 1)), 0x1FE); }, ""},
        {"read at word 256",
         [&] {
             KuMemChunk c(KuDataBuffer<unsigned char>(2), 0x200);
             return regs.read(c);
         },
         range},
        {"read of 256 words",
         [&] {
             KuMemChunk c(KuDataBuffer<unsigned char>(512), 0);
             return regs.read(c);
         },
         range},
        {"read of 255 words at word 255",
         [&] {
             KuMemChunk c(KuDataBuffer<unsigned char>(510), 0x1FE);
             return regs.read(c);
         },
         ""},
        {"RAM read of odd length",
         [&] {
             KuMemChunk c(KuDataBuffer<unsigned char>(601), 0x2000);
             return ram.read(c);
         },
         "KusbFpgaFX2RamInterface::read odd length"},
        {"RAM write of odd length over two pieces", [&] { return ram.write(buffer(Bytes(0x100001, 7)), 0); },
         "KusbFpgaFX2RamInterface::write odd length"},
    };
    // Each refused access must leave the token log empty and the FPGA with no dropped bytes, even
    // the 0x100001-byte RAM write that would span two 1 MiB pieces; each allowed access must
    // produce tokens.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearLogs();
        KhwTransfer transfer;
        std::string message;
        bool usbError = false;
        try {
            transfer = c.access();
            transfer.checkPending();
        } catch (const KxUsbFpgaFX2& e) {
            message = e.what();
            usbError = true;
        } catch (const std::exception& e) {
            message = e.what();
        }
        if (c.message.empty()) {
            EXPECT_EQ(message, "");
            EXPECT_FALSE(fpga().getTokenLog().empty());
            continue;
        }
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_EQ(usbError, c.message != parity) << "a 16-bit view's error for registers, else KxUsbFpgaFX2";
        EXPECT_TRUE(fpga().getTokenLog().empty());
        EXPECT_EQ(fpga().getDroppedBytes(), 0u);
    }
}

// A RAM read writes the word address into control registers 2 and 3 (tokens 0x01 with 2, then 0x42
// with 2) and then reads with 0x83 runs, where count 0 means 256 words: 600 bytes are 300 words,
// one run of 256 and one of 44, and a zero-length read sends only the address.
TEST_F(KusbFpgaFX2Test, RamReadsSetTheAddressAndReadInRunsOf256Words)
{
    openRunning();
    const Bytes contents = pattern(0x3000, 3);
    fpga().writeRam(0x1000, contents);
    KhwBaseMemory& ram = m_fpga->getRamInterface();
    const struct
    {
        uint32_t address;
        uint32_t length;
        Tokens runs;
    } cases[] = {
        {0x2000, 600, {{0x83, 0}, {0x83, 44}}},
        {0x2000, 512, {{0x83, 0}}},
        {0x1002, 2, {{0x83, 1}}},
        {0x3000, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        clearLogs();
        KuMemChunk chunk(KuDataBuffer<unsigned char>(c.length, static_cast<unsigned char>(0xEE)), c.address);
        ram.read(chunk).checkPending();
        Tokens expected = {{0x01, 2}, {0x42, 2}};
        expected.insert(expected.end(), c.runs.begin(), c.runs.end());
        EXPECT_EQ(fpga().getTokenLog(), expected);
        // Register 2 holds the low 16 bits of the word address and register 3 the high bits; byte
        // 0x2000 gives 0x1000 and 0.
        EXPECT_EQ(fpga().getControlRegister(2), uint16_t(c.address / 2));
        EXPECT_EQ(fpga().getControlRegister(3), uint16_t(c.address / 2 >> 16));
        EXPECT_EQ(bytesOf(chunk), Bytes(contents.begin() + (c.address - 0x1000),
                                        contents.begin() + (c.address - 0x1000 + c.length)));
    }
}

// 0x180000 bytes (1.5 MiB) go as a 1 MiB piece and a 0.5 MiB piece, each with its own address
// write; every 512-byte run is one 0x43 token with count 0, so 2048 tokens and then 1024.
TEST_F(KusbFpgaFX2Test, LargeRamTransfersGoInPiecesOfOneMebibyteEachWithItsAddress)
{
    openRunning();
    KhwBaseMemory& ram = m_fpga->getRamInterface();
    const Bytes data = pattern(0x180000, 11);
    const uint32_t address = 0x10000;
    ram.write(buffer(data), address).checkPending();

    Tokens expected = {{0x01, 2}, {0x42, 2}};
    expected.insert(expected.end(), 0x100000 / 512, Token{0x43, 0});
    expected.insert(expected.end(), {{0x01, 2}, {0x42, 2}});
    expected.insert(expected.end(), 0x80000 / 512, Token{0x43, 0});
    EXPECT_EQ(fpga().getTokenLog(), expected);
    // The address registers keep the second piece's start, and the model's RAM address ends one
    // word past the data.
    EXPECT_EQ(fpga().getControlRegister(2), uint16_t((address + 0x100000) / 2));
    EXPECT_EQ(fpga().getControlRegister(3), uint16_t((address + 0x100000) / 2 >> 16));
    EXPECT_EQ(fpga().readRam(address, uint32_t(data.size())), data);
    EXPECT_EQ(fpga().getRamAddress(), (address + data.size()) / 2);

    fpga().clearLogs();
    KuMemChunk back(KuDataBuffer<unsigned char>(uint32_t(data.size()), static_cast<unsigned char>(0)), address);
    ram.read(back).checkPending();
    EXPECT_EQ(bytesOf(back), data);
    const Tokens tokens = fpga().getTokenLog();
    // Reading back splits the same way: two address writes and 0x180000 / 512 = 3072 read runs.
    EXPECT_EQ(std::count(tokens.begin(), tokens.end(), Token{0x01, 2}), 2);
    EXPECT_EQ(std::count(tokens.begin(), tokens.end(), Token{0x83, 0}), long(data.size() / 512));
}

TEST_F(KusbFpgaFX2Test, TheClockIsProgrammedOnlyWhenItChanges)
{
    open();
    EXPECT_EQ(m_fpga->getFpgaClockMHz(), 0.0f);
    // 1 MiB of RAM and 0x80 bytes of control registers, as the sizes reported back show.
    m_fpga->setBoardParameters(m_clock.get(), false, 1u << 20, 0x101);
    m_fpga->setControlRegsSize(0x80);
    EXPECT_EQ(m_fpga->getRamInterface().getSize(), 1u << 20);
    EXPECT_EQ(m_fpga->getControlRegsInterface().getSize(), 0x80u);
    EXPECT_FALSE(m_fpga->getRamInterface().isResizable());

    clearLogs();
    // A new value programs the chip through 0xB0 requests with one 50 ms wait; the same value
    // again sends nothing and waits for nothing.
    m_fpga->setFpgaClockMHz(20.0f);
    EXPECT_GT(countRequests(0xB0), 0u);
    EXPECT_NEAR(m_fpga->getFpgaClockMHz(), 20.0, 0.001);
    EXPECT_NEAR(chipClockMHz(), 20.0, 0.001);
    EXPECT_EQ(takeSleeps(), (std::vector<uint32_t>{50}));
    m_board->clearRequestLog();
    m_fpga->setFpgaClockMHz(20.0f);
    EXPECT_EQ(m_board->getRequestLog().size(), 0u);
    EXPECT_TRUE(takeSleeps().empty());
    m_fpga->setFpgaClockMHz(kDesignMHz);
    EXPECT_NEAR(chipClockMHz(), kDesignMHz, kMHzTolerance);

    // An object on the same FX2 that never got board parameters has no synthesiser, so setting its
    // clock throws.
    KusbFpgaFX2 noClock(*m_fx2);
    const std::string message = messageOf([&] { noClock.setFpgaClockMHz(20.0f); });
    EXPECT_TRUE(startsWith(message, "KusbFpgaFX2::setFpgaClockMHz no clock synthesiser")) << message;
}
