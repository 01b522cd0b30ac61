/*
 * Drives an FPGA behind an FX2 USB controller. It loads a bit stream from a buffer or from a file
 * searched on up to two paths. It switches the FPGA clock between the configuration and design
 * rates, and starts, halts and resets the design. Two nested interfaces give register and RAM
 * access: both send command tokens followed by 16-bit data words on the out endpoint and read
 * replies on the in endpoint, and RAM access first writes the word address into the RAM address
 * register. Clock changes need the synthesiser from setBoardParameters; otherwise setFpgaClockMHz
 * throws unless the clock is already current.
 */
#include "usb/kusbfpgafx2.h"

#include "foundation/files/kufileutils.h"
#include "foundation/records/kubitfile.h"
#include "foundation/log/kulogstream.h"
#include "foundation/core/kusystem.h"
#include "hardware/khwcy22393.h"
#include "usb/kusbfpgafx2tokens.h"
#include "usb/kusbfx2.h"
#include "usb/kusbfx2vendorrequests.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using Req = KusbFx2VendorRequests;
using Cmd = KusbFpgaCommandTokens;
using Token = KusbFpgaFX2Tokens::tFpgaCommand;
using Tokens = KuDataBuffer<Token>;

// Reads of the status while the bit stream is taken in: the first without a wait, then every 20 ms.
constexpr int kStatusPolls = 25;
// With 25 reads, configureSteps sleeps at most 24 times, about 480 ms in all.
constexpr uint32_t kStatusPollMs = 20;
// Wait after CLKA is re-enabled, before the new clock is recorded as current.
constexpr uint32_t kClockSettleMs = 50;
// Number of COMMAND_RESET attempts resetDesign makes before it throws.
constexpr int kResetAttempts = 10;

// Unknown status values are printed as their decimal number.
std::string statusText(uint8_t status)
{
    switch (status) {
    case KusbFpgaFX2::STATUS_UNPROGRAMMED:
        return "not yet configured (unprogrammed)";
    case KusbFpgaFX2::STATUS_CLEARED:
        return "not yet configured (cleared)";
    case KusbFpgaFX2::STATUS_RUNNING:
        return "already configured and running";
    default:
        return std::to_string(status);
    }
}

// Sends the token buffer's memory unchanged as bytes on the pipe.
KuDataBuffer<unsigned char> asBytes(const Tokens& tokens)
{
    return reinterpret_kudatabuffer<unsigned char>(tokens);
}

// The number of 16-bit words of the bytes; an odd length throws the data buffer's error of a 16-bit
// view (the view itself is not needed: the words travel as the bytes are).
uint32_t wordCount(const KuDataBuffer<unsigned char>& bytes)
{
    if (bytes.getLength() % 2 != 0)
        throw KxDataBufferError("reinterpret_kudatabuffer", "alignment or length does not match new type.");
    return bytes.getLength() / 2;
}

// Copies one run's words behind its token. The destination lies 2 bytes past an 8-byte boundary,
// where the compiler's inlined string move is slow; 8-byte moves (vectorised) are not.
void copyRun(unsigned char* to, const unsigned char* from, size_t bytes)
{
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t v;
        std::memcpy(&v, from + i, 8);
        std::memcpy(to + i, &v, 8);
    }
    // Runs always have an even byte length, so this tail is 0, 2, 4 or 6 bytes.
    for (; i < bytes; ++i)
        to[i] = from[i];
}

// Little-endian: 0x00012345 gives the bytes 45 23 01 00.
KuDataBuffer<unsigned char> le32(uint32_t value)
{
    KuDataBuffer<unsigned char> bytes(4);
    for (uint32_t i = 0; i < 4; ++i)
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    return bytes;
}

} // namespace

// ---- control registers

KusbFpgaFX2::KusbFpgaFX2ControlRegsInterface::~KusbFpgaFX2ControlRegsInterface() = default;

// byteAddress is halved and checked as a word index against kRegisterWords, and the run length is
// checked separately against kMaxRegisterRun.
void KusbFpgaFX2::checkRegisterAccess(const char* where, uint32_t byteAddress, uint32_t words) const
{
    if (byteAddress / 2 >= Cmd::kRegisterWords || words > Cmd::kMaxRegisterRun)
        throw KxUsbFpgaFX2(std::string(where) + " access beyond register 255 or longer than 255 registers", key());
}

// One out-pipe packet: SET_ADDRESS with the word address, WRITE_REGISTERS with the word count,
// then the words. An empty chunk sends nothing, and an odd length throws in wordCount. Example: 4
// bytes at byte address 0x10 send SET_ADDRESS 8, WRITE_REGISTERS 2 and two words.
KhwTransfer KusbFpgaFX2::KusbFpgaFX2ControlRegsInterface::write(const KuMemChunk& chunk)
{
    const uint32_t words = wordCount(chunk);
    if (words == 0)
        return KhwTransfer();
    m_owner.checkRegisterAccess("KusbFpgaFX2ControlRegsInterface::write", chunk.getAddress(), words);
    Tokens tokens(2 + words);
    Token* t = tokens.getPtr();
    t[0] = Token::makeCommand(Cmd::SET_ADDRESS, uint8_t(chunk.getAddress() / 2));
    t[1] = Token::makeCommand(Cmd::WRITE_REGISTERS, uint8_t(words));
    // each data word is its two bytes of the chunk, low byte first
    std::memcpy(t + 2, chunk.getConstPtr(), size_t(words) * 2);
    return KhwTransfer::makeSingle(m_owner.usb().pipeOut(m_owner.m_outEndpoint, asBytes(tokens)));
}

// Sends the address and READ_REGISTERS tokens, then reads the chunk's bytes from the in endpoint
// into the chunk; both transfers are returned together.
KhwTransfer KusbFpgaFX2::KusbFpgaFX2ControlRegsInterface::read(KuMemChunk& chunk)
{
    if (chunk.getLength() == 0)
        return KhwTransfer();
    const uint32_t words = chunk.getLength() / 2;
    m_owner.checkRegisterAccess("KusbFpgaFX2ControlRegsInterface::read", chunk.getAddress(), words);
    Tokens tokens(2);
    Token* t = tokens.getPtr();
    t[0] = Token::makeCommand(Cmd::SET_ADDRESS, uint8_t(chunk.getAddress() / 2));
    t[1] = Token::makeCommand(Cmd::READ_REGISTERS, uint8_t(words));
    KusbInterface& usb = m_owner.usb();
    KhwTransfer result = KhwTransfer::makeSingle(usb.pipeOut(m_owner.m_outEndpoint, asBytes(tokens)));
    result.append(usb.pipeIn(m_owner.m_inEndpoint, chunk));
    return result;
}

uint32_t KusbFpgaFX2::KusbFpgaFX2ControlRegsInterface::getSize() const
{
    return m_owner.m_controlRegsSize;
}

// ---- RAM

KusbFpgaFX2::KusbFpgaFX2RamInterface::~KusbFpgaFX2RamInterface() = default;

// RAM transfers must be whole 16-bit words, and an odd length throws before anything is sent.
void KusbFpgaFX2::checkRamLength(const char* where, const KuMemChunk& chunk) const
{
    if (chunk.getLength() % 2 != 0)
        throw KxUsbFpgaFX2(std::string(where) + " odd length", key());
}

// The RAM address register takes a word address as 4 little-endian bytes, so byte address 0x20000
// becomes word address 0x10000, sent as 00 00 01 00.
KhwTransfer KusbFpgaFX2::setRamAddress(uint32_t byteAddress)
{
    return m_controlRegs.write(KuMemChunk(le32(byteAddress / 2), Cmd::kRamAddressRegister));
}

// Chunks longer than kRamPiece are split into pieces of at most kRamPiece bytes. Each piece, taken
// with getRange at its offset, writes its own RAM address.
KhwTransfer KusbFpgaFX2::KusbFpgaFX2RamInterface::write(const KuMemChunk& chunk)
{
    m_owner.checkRamLength("KusbFpgaFX2RamInterface::write", chunk);
    const uint32_t length = chunk.getLength();
    if (length <= kRamPiece)
        return writePiece(chunk);
    KhwTransfer result;
    for (uint32_t offset = 0; offset < length; offset += kRamPiece)
        result += writePiece(chunk.getRange(offset, std::min(kRamPiece, length - offset)));
    return result;
}

// The address is written first, even for an empty piece. The token buffer holds one token per run
// plus the words; for example, 600 words give runs of 256, 256 and 88, which makes 603 tokens.
KhwTransfer KusbFpgaFX2::KusbFpgaFX2RamInterface::writePiece(const KuMemChunk& piece)
{
    const uint32_t words = wordCount(piece);
    KhwTransfer result = m_owner.setRamAddress(piece.getAddress());
    if (words == 0)
        return result;
    // runs of up to 256 words, each its token and its words (the piece's bytes in order)
    const uint32_t runs = (words + Cmd::kMaxRamRun - 1) / Cmd::kMaxRamRun;
    Tokens tokens(runs + words);
    Token* t = tokens.getPtr();
    const unsigned char* from = piece.getConstPtr();
    for (uint32_t done = 0; done < words;) {
        const uint32_t n = std::min(Cmd::kMaxRamRun, words - done);
        *t++ = Token::makeCommand(Cmd::WRITE_RAM, uint8_t(n));
        copyRun(reinterpret_cast<unsigned char*>(t), from + size_t(done) * 2, size_t(n) * 2);
        t += n;
        done += n;
    }
    result += m_owner.usb().pipeOutSplit(m_owner.m_outEndpoint, asBytes(tokens), 0);
    return result;
}

KhwTransfer KusbFpgaFX2::KusbFpgaFX2RamInterface::read(KuMemChunk& chunk)
{
    m_owner.checkRamLength("KusbFpgaFX2RamInterface::read", chunk);
    const uint32_t length = chunk.getLength();
    if (length <= kRamPiece)
        return readPiece(chunk);
    KhwTransfer result;
    for (uint32_t offset = 0; offset < length; offset += kRamPiece) {
        KuMemChunk piece = chunk.getModifyingRange(offset, std::min(kRamPiece, length - offset));
        result += readPiece(piece);
    }
    return result;
}

// Sends one READ_RAM token per run, then reads the whole piece in one split read from the in pipe.
// Example: 300 words give tokens for 256 (sent as 0) and 44.
KhwTransfer KusbFpgaFX2::KusbFpgaFX2RamInterface::readPiece(KuMemChunk& piece)
{
    const uint32_t words = piece.getLength() / 2;
    KhwTransfer result = m_owner.setRamAddress(piece.getAddress());
    if (words == 0)
        return result;
    const uint32_t runs = (words + Cmd::kMaxRamRun - 1) / Cmd::kMaxRamRun;
    Tokens tokens(runs);
    Token* t = tokens.getPtr();
    for (uint32_t i = 0; i < runs; ++i) // the last run may be shorter; 256 travels as 0
        t[i] = Token::makeCommand(Cmd::READ_RAM, uint8_t(std::min(Cmd::kMaxRamRun, words - i * Cmd::kMaxRamRun)));
    KusbInterface& usb = m_owner.usb();
    result += usb.pipeOutSplit(m_owner.m_outEndpoint, asBytes(tokens), 0);
    result += usb.pipeInSplit(m_owner.m_inEndpoint, piece, 0);
    return result;
}

uint32_t KusbFpgaFX2::KusbFpgaFX2RamInterface::getSize() const
{
    return m_owner.m_ramSize;
}

// ---- the FPGA

KusbFpgaFX2::KusbFpgaFX2(KusbFX2& fx2) : m_fx2(fx2)
{
    // The firmware revision is checked before the FPGA is touched; the status read after it is
    // only logged.
    if (fx2.getFirmwareRevision() < kMinimumFirmware)
        throw KxUsbFpgaFX2("KusbFpgaFX2::KusbFpgaFX2 firmware 0.60 required. please update.", key());
    const uint8_t status = getFpgaStatus();
    kuLogI << "FPGA status: " << statusText(status) << KuLogStream::endLine;
}

KusbFpgaFX2::~KusbFpgaFX2() = default;

const KhwDeviceKey& KusbFpgaFX2::key() const
{
    return m_fx2.getDeviceKey();
}

KusbInterface& KusbFpgaFX2::usb() const
{
    return m_fx2.getUsbInterface();
}

void KusbFpgaFX2::setBoardParameters(KhwCY22393* clockGenerator, bool bitReverse, uint32_t ramSize,
                                     uint16_t startOption)
{
    m_clockGenerator = clockGenerator;
    m_bitReverse = bitReverse;
    m_ramSize = ramSize;
    m_startOption = startOption;
}

void KusbFpgaFX2::setControlRegsSize(uint32_t bytes)
{
    m_controlRegsSize = bytes;
}

void KusbFpgaFX2::setConfigClocks(float designMHz, float configMHz)
{
    m_designClockMHz = designMHz;
    m_configClockMHz = configMHz;
}

// Returns early when the value equals the last clock set, compared exactly as floats. Otherwise
// CLKA is disabled, PLL1 is reprogrammed and CLKA is enabled again, all checked, followed by the
// settle wait. m_actualClockMHz keeps the synthesiser's own output frequency in MHz.
void KusbFpgaFX2::setFpgaClockMHz(float MHz)
{
    if (MHz == m_currentClockMHz)
        return;
    if (!m_clockGenerator)
        throw KxUsbFpgaFX2("KusbFpgaFX2::setFpgaClockMHz no clock synthesiser", key());
    const KhwCY22393::ClockSetting setting = m_clockGenerator->findClockSetting(double(MHz) * 1000000.0);
    KhwTransfer transfer = m_clockGenerator->setOutputEnable(KhwCY22393::CLKA, false);
    transfer += m_clockGenerator->setOutputClock(setting, KhwCY22393::PLL1, KhwCY22393::CLKA);
    transfer += m_clockGenerator->setOutputEnable(KhwCY22393::CLKA, true);
    transfer.checkPending();
    kuSleep(kClockSettleMs);
    // Recorded only after every step succeeded, so a throw leaves the old value and a later call
    // tries again.
    m_currentClockMHz = MHz;
    m_actualClockMHz = float(setting.getOutputFrequency() * 0.000001);
}

KhwSingleTransfer KusbFpgaFX2::sendCommand(uint16_t command, const KuDataBuffer<unsigned char>& data)
{
    return usb().vendorRequestOut(Req::FPGA_COMMAND, command, 0, data);
}

bool KusbFpgaFX2::runCommand(uint16_t command)
{
    // Sends the command with no data and returns the result of wait().
    return sendCommand(command, KuDataBuffer<unsigned char>()).wait();
}

uint8_t KusbFpgaFX2::getFpgaStatus()
{
    // Reads a single status byte.
    return usb().vendorRequestIn(Req::FPGA_STATUS, 0, 0, 1)[0];
}

// On a KxHwDeviceError, restores the design clock and logs the device and FPGA status before
// rethrowing; other exceptions pass straight through.
void KusbFpgaFX2::configureFpga(const KuDataBuffer<unsigned char>& bitStream)
{
    kuLogI << "Configuring FPGA..." << KuLogStream::endLine;
    try {
        configureSteps(bitStream);
    } catch (const KxHwDeviceError& e) {
        kuLogW << "KusbFpgaFX2::configureFpga exception: " << e.what() << KuLogStream::endLine;
        setFpgaClockMHz(m_designClockMHz);
        m_fx2.getDeviceStatus(false);
        kuLogW << "KusbFpgaFX2::configureFpga fpga status=" << int(getFpgaStatus()) << KuLogStream::endLine;
        throw;
    }
}

// The configuration clock comes first, then the clear, the pipe resets, and a status that must
// read CLEARED. Next come the configure command, the stream and polling while LOADING, and the
// status must read CONFIGURED. Last come the design clock and the start command. A failed start
// with the DLL unlocked gets one resetDesign, and only a final RUNNING status counts as success.
void KusbFpgaFX2::configureSteps(const KuDataBuffer<unsigned char>& bitStream)
{
    setFpgaClockMHz(m_configClockMHz);
    sendCommand(COMMAND_CLEAR, KuDataBuffer<unsigned char>()).checkPending();
    usb().resetPipe(m_outEndpoint);
    usb().resetPipe(m_inEndpoint);
    if (getFpgaStatus() != STATUS_CLEARED)
        throw KxUsbFpgaFX2("KusbFpgaFX2::configureFpga FPGA clear cycle failed. (INIT# failed to become LOW?)", key());

    // The configure command carries the bit stream's length in bytes as 4 little-endian bytes.
    sendCommand(COMMAND_CONFIGURE, le32(bitStream.getLength())).checkPending();
    usb().pipeOutSplit(m_outEndpoint, bitStream, 0).checkPending();
    uint8_t status = getFpgaStatus();
    // The first read happens without a wait, then up to 24 more, each 20 ms apart; any status
    // other than LOADING ends the loop.
    for (int reads = 1; status == STATUS_LOADING && reads < kStatusPolls; ++reads) {
        kuSleep(kStatusPollMs);
        status = getFpgaStatus();
    }
    if (status != STATUS_CONFIGURED)
        throw KxUsbFpgaFX2("KusbFpgaFX2::configureFpga FPGA programming failed", key());

    setFpgaClockMHz(m_designClockMHz);
    const bool started = runCommand(m_startOption);
    if (!started && getFpgaStatus() == STATUS_DLL_UNLOCKED) {
        kuLogW << "dll lock failed at design startup, trying reset." << KuLogStream::endLine;
        resetDesign();
    }
    if (getFpgaStatus() == STATUS_RUNNING) {
        kuLogI << "FPGA is configured and running." << KuLogStream::endLine;
        return;
    }
    throw KxUsbFpgaFX2("KusbFpgaFX2::configureFpga Could not start design", key());
}

// Tries path1+fileName, then path2+fileName, then fileName alone, skipping empty paths. Paths are
// joined by plain concatenation, so they need their own trailing separator. The first existing
// file is loaded with fpgaPart, designDate, designTime and m_bitReverse.
void KusbFpgaFX2::configureFpga(const std::string& fileName, const std::string& path1, const std::string& path2,
                                const std::string& fpgaPart, const std::string& designDate,
                                const std::string& designTime)
{
    std::vector<std::string> candidates;
    if (!path1.empty())
        candidates.push_back(path1 + fileName);
    if (!path2.empty())
        candidates.push_back(path2 + fileName);
    candidates.push_back(fileName);
    const auto found = std::find_if(candidates.begin(), candidates.end(),
                                    [](const std::string& path) { return kuFileExists(path); });
    if (found == candidates.end()) {
        kuLogW << "KusbFpgaFX2::configureFpga fpga configuration file <" << fileName << "> not found"
               << KuLogStream::endLine;
        kuLogI << "path(s) searched: " << KuLogStream::endLine;
        if (!path1.empty())
            kuLogI << path1 << KuLogStream::endLine;
        if (!path2.empty() && path2 != path1)
            kuLogI << path2 << KuLogStream::endLine;
        throw KxUsbFpgaFX2("KusbFpgaFX2::configureFpga fpga configuration file not found", key());
    }
    configureFpga(KuBitFile::load(*found, fpgaPart, designDate, designTime, m_bitReverse));
}

void KusbFpgaFX2::haltDesign()
{
    if (!runCommand(COMMAND_HALT))
        throw KxUsbFpgaFX2("KusbFpgaFX2::haltDesign failed", key());
}

void KusbFpgaFX2::resetFpga()
{
    if (!runCommand(COMMAND_CLEAR))
        throw KxUsbFpgaFX2("KusbFpgaFX2::resetFpga failed", key());
}

// Halts the design (a failed halt throws before the pipes are touched) and resets all pipes. Then
// sends COMMAND_RESET until one completes, up to kResetAttempts times. Example: success on the
// third attempt logs 2 retries.
void KusbFpgaFX2::resetDesign()
{
    haltDesign();
    usb().resetAllPipes();
    int attempts = 0;
    bool done = false;
    while (!done && attempts < kResetAttempts) {
        ++attempts;
        done = runCommand(COMMAND_RESET);
    }
    if (!done)
        throw KxUsbFpgaFX2("KusbFpgaFX2::resetDesign failed", key());
    const int retries = attempts - 1;
    if (retries >= 1)
        kuLogW << "KusbFpgaFX2::resetDesign needed " << retries << (retries == 1 ? " retry" : " retries")
               << " to relock dll." << KuLogStream::endLine;
}
