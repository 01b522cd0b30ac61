/*
 * Simulates an FPGA behind the FX2 bridge: vendor control requests read its status byte or run
 * commands (configure, start, reset, clear, halt) that move it through the status codes below.
 * Bytes on the OUT endpoint are the configuration stream while LOADING, are parsed as 2-byte
 * command tokens while RUNNING, and are counted as dropped otherwise. Tokens set a register
 * address, read the status bank, write the control bank (each write is passed to the loaded
 * design), or read and write a sparse paged RAM. Read tokens queue answers that the IN endpoint's
 * source (produce) hands out in order. All state sits under m_lock, and calls into the device are
 * made outside it.
 */
#include "sim/fpgamodel.h"

#include "foundation/records/kubitfile.h"
#include "sim/fx2device.h"
#include "sim/i2ccy22393.h"
#include "usb/kusbfpgafx2tokens.h"
#include "usb/kusbfx2vendorrequests.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

namespace sim {

using platform::UsbSetupPacket;
using Req = KusbFx2VendorRequests;
using Cmd = KusbFpgaCommandTokens;
using eHandshake = platform::UsbDeviceModel::eHandshake;

namespace {

// DLL_UNLOCKED is the status a failed start leaves behind; designLoaded still counts it as loaded,
// but START refuses it.
enum : uint8_t { UNPROGRAMMED = 1, CLEARED = 3, LOADING = 4, CONFIGURED = 5, RUNNING = 6, DLL_UNLOCKED = 0xFE };
// These are wValue codes of the FPGA command request; START is matched on the low byte only.
enum : uint16_t { CONFIGURE = 0, START = 1, RESET = 2, CLEAR = 3, HALT = 4 };

std::string hexText(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// RESET and HALT both require this, so they also work from DLL_UNLOCKED.
bool designLoaded(uint8_t status)
{
    return status == CONFIGURED || status == RUNNING || status == DLL_UNLOCKED;
}

} // namespace

// The stream begins with kStreamTag, cut short if length is smaller, and continues with the low
// byte of each mt19937 draw, so the same seed always gives the same stream. A stream shorter than
// the tag can never configure, because streamTagMatches needs the whole tag.
std::vector<uint8_t> FpgaModel::makeStream(uint32_t length, uint32_t seed)
{
    std::vector<uint8_t> stream(length);
    std::mt19937 random(seed);
    for (uint32_t i = 0; i < length; ++i)
        stream[i] = i < kStreamTag.size() ? kStreamTag[i] : uint8_t(random());
    return stream;
}

FpgaModel::FpgaModel(Fx2Device& device, const tConfig& config) : m_device(device), m_config(config)
{
    // The RAM size must be a nonzero multiple of kRamPage no larger than kMaxRamSize, so every
    // byte address modulo ramSize falls in a whole page.
    if (config.ramSize == 0 || config.ramSize > kMaxRamSize || config.ramSize % kRamPage != 0)
        throw std::invalid_argument("sim::FpgaModel the RAM size must be a multiple of 64 KiB up to 64 MiB");
    // One null pointer per page; pages are allocated on their first write.
    m_ramPages.resize(config.ramSize / kRamPage);
    wakeIn();
}

FpgaModel::~FpgaModel()
{
    // Drops the IN source so the device stops calling produce on this object.
    m_device.dropInSource(m_config.inEndpoint);
}

void FpgaModel::setClockSource(const Cy22393* chip)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_clock = chip;
}

// Returns 0 Hz while no clock chip is set. This is read without taking the lock; enterStatus and
// takeStream call it with m_lock already held.
double FpgaModel::clockHz() const
{
    return m_clock ? m_clock->clock(m_config.clockOutput) : 0.0;
}

// ---- configuration

std::optional<FpgaModel::tResult> FpgaModel::control(const UsbSetupPacket& setup, uint8_t* data, size_t length)
{
    // nullopt means the request is not this model's to answer.
    if (setup.bRequest != Req::FPGA_COMMAND && setup.bRequest != Req::FPGA_STATUS)
        return std::nullopt;
    const bool in = (setup.bmRequestType & 0x80) != 0;
    uint8_t refusal = 0;
    size_t answered = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // A status read must be IN (bit 7 of bmRequestType); a zero-length read is still ACKed,
        // with nothing answered.
        if (setup.bRequest == Req::FPGA_STATUS) {
            if (!in) {
                refusal = Req::REQUEST_INVALID_DIRECTION;
            } else if (length > 0) {
                data[0] = m_status;
                answered = 1;
            }
        } else if (in) {
            refusal = Req::REQUEST_INVALID_DIRECTION;
        } else {
            refusal = command(setup.wValue, data, length);
            if (refusal)
                event("refused " + hexText(setup.wValue) + " " + std::to_string(refusal));
        }
    }
    // The refusal is made after the block has released m_lock, so the device's status is set
    // without the model's lock held.
    if (refusal)
        return refuse(refusal, setup.bRequest);
    return tResult{eHandshake::ACK, answered, true, false};
}

FpgaModel::tResult FpgaModel::refuse(uint8_t subCode, uint8_t request)
{
    // The device's other status fields are kept; code, subCode and the refused request are
    // overwritten, and the request is STALLed.
    Fx2Device::tStatus status = m_device.getStatus();
    status.code = Req::STATUS_REQUEST_ERROR;
    status.subCode = subCode;
    status.value = request;
    m_device.setStatus(status);
    return {eHandshake::STALL, 0, true, false};
}

uint8_t FpgaModel::command(uint16_t value, const uint8_t* data, size_t length)
{
    // Any high byte is allowed: for example 0x0101 starts the design just as 0x0001 does, but only
    // from CONFIGURED or RUNNING.
    if ((value & 0xFF) == START) {
        event("command " + hexText(value));
        if (m_status != CONFIGURED && m_status != RUNNING)
            return Req::REQUEST_UNEXPECTED;
        return startDesign();
    }
    if (value != CONFIGURE)
        event("command " + hexText(value));
    switch (value) {
    case CONFIGURE: {
        if (length != 4)
            return Req::REQUEST_INVALID_PARAMETER;
        // The announced length is little-endian: bytes 00 10 00 00 give 0x1000, that is 4096
        // bytes.
        const uint32_t announced = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                                   uint32_t(data[3]) << 24;
        event("command 0x0 length " + std::to_string(announced));
        // A configuration is accepted only after CLEAR.
        if (m_status != CLEARED)
            return Req::REQUEST_UNEXPECTED;
        // m_lengthError shifts the expected length, and the result is clamped at 0: announced 100
        // with an error of -150 expects 0 bytes. The reserve is capped at 64 MiB whatever is
        // announced.
        m_streamExpected = uint64_t(std::max<int64_t>(0, int64_t(announced) + m_lengthError));
        m_stream.clear();
        m_stream.reserve(size_t(std::min<uint64_t>(m_streamExpected, 64u << 20)));
        enterStatus(LOADING);
        return 0;
    }
    case RESET:
        if (!designLoaded(m_status))
            return Req::REQUEST_UNEXPECTED;
        return startDesign();
    // CLEAR is accepted from any status and forgets the design, both banks, queued answers and the
    // stream, but not the RAM pages.
    case CLEAR:
        resetParser();
        m_answers.clear();
        m_answerBytes = 0;
        m_controlBank.fill(0);
        m_statusBank.fill(0);
        m_ramAddress = 0;
        m_stream.clear();
        m_design.reset();
        enterStatus(CLEARED);
        return 0;
    // After HALT the status is CONFIGURED, so bulkOut drops further OUT bytes until a START or
    // RESET.
    case HALT:
        if (!designLoaded(m_status))
            return Req::REQUEST_UNEXPECTED;
        resetParser();
        enterStatus(CONFIGURED);
        return 0;
    default:
        return Req::REQUEST_INVALID_PARAMETER;
    }
}

// The parser is reset in both outcomes. Each pending failure uses up one start and leaves
// DLL_UNLOCKED; on success the design's onStart sees the current banks.
uint8_t FpgaModel::startDesign()
{
    resetParser();
    if (m_failStarts > 0) {
        --m_failStarts;
        enterStatus(DLL_UNLOCKED);
        return Req::REQUEST_FAILED;
    }
    enterStatus(RUNNING);
    if (m_design) {
        FpgaBanks banks{m_controlBank, m_statusBank};
        m_design->onStart(banks);
    }
    return 0;
}

void FpgaModel::enterStatus(uint8_t status)
{
    m_status = status;
    // Each entry records the clock at the moment of the change.
    m_statusLog.push_back({status, clockHz()});
    event("status " + std::to_string(status));
}

void FpgaModel::event(const std::string& text)
{
    m_events.push_back(text);
}

// Resetting the IN pipe discards queued answers, and resetting the OUT pipe discards a half token
// and any run in progress. Other endpoints are ignored and log no event.
void FpgaModel::pipeReset(uint8_t endpointAddress)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (endpointAddress == m_config.inEndpoint) {
        m_answers.clear();
        m_answerBytes = 0;
    } else if (endpointAddress == m_config.outEndpoint) {
        resetParser();
    } else {
        return;
    }
    char text[32];
    std::snprintf(text, sizeof text, "reset pipe 0x%02x", unsigned(endpointAddress));
    event(text);
}

void FpgaModel::resetParser()
{
    m_parse = PARSE_COMMAND;
    m_halfToken = false;
    m_dataWords = 0;
}

void FpgaModel::takeStream(const uint8_t*& data, size_t& length)
{
    // Takes only what the announced length still needs. The rest of the packet stays in data and
    // length, and bulkOut counts it as dropped, because the status is then LOADING or CONFIGURED,
    // not RUNNING.
    const size_t take = size_t(std::min<uint64_t>(length, m_streamExpected - m_stream.size()));
    m_stream.insert(m_stream.end(), data, data + take);
    data += take;
    length -= take;
    const double clock = clockHz();
    // A clock change during loading adds a LOADING entry with the new rate.
    if (!m_statusLog.empty() && m_statusLog.back().clockHz != clock)
        m_statusLog.push_back({LOADING, clock});
    // Loading completes only at the exact length, while not stuck and with a matching tag.
    // Otherwise the status stays LOADING until CLEAR.
    if (m_stream.size() == m_streamExpected && !m_stuck && streamTagMatches()) {
        // The copy is bit-reversed only to look up the design; m_stream keeps the bytes as
        // received, which is what getStream returns.
        std::vector<uint8_t> asFiled = m_stream;
        if (m_config.reversedStream)
            KuBitFile::reverseBitOrder(asFiled.data(), asFiled.size());
        m_design = FpgaDesignModel::make(designOfStream(asFiled));
        enterStatus(CONFIGURED);
    }
}

bool FpgaModel::streamTagMatches() const
{
    std::array<uint8_t, kStreamTag.size()> tag = kStreamTag;
    if (m_config.reversedStream)
        KuBitFile::reverseBitOrder(tag.data(), tag.size());
    return m_stream.size() >= tag.size() && std::equal(tag.begin(), tag.end(), m_stream.begin());
}

// ---- the OUT endpoint

void FpgaModel::bulkOut(uint8_t endpointAddress)
{
    if (endpointAddress != m_config.outEndpoint)
        return;
    // The packet is taken before the lock.
    const std::vector<uint8_t> bytes = m_device.takeOut(endpointAddress);
    bool answered = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        const uint8_t* data = bytes.data();
        size_t length = bytes.size();
        if (m_status == LOADING && length > 0)
            takeStream(data, length);
        if (m_status == RUNNING)
            answered = parse(data, length);
        else
            m_dropped += length;
    }
    // Re-registering the IN source happens only when a token queued an answer, and only after the
    // lock has been released.
    if (answered)
        wakeIn();
}

bool FpgaModel::parse(const uint8_t* data, size_t length)
{
    bool answered = false;
    while (length > 0) {
        if (m_parse == PARSE_RAM_DATA && !m_halfToken && length >= 2) {
            // whole words of a RAM run straight into the RAM
            const size_t bytes = std::min<size_t>(length & ~size_t(1), size_t(m_dataWords) * 2);
            copyToRam(uint64_t(m_ramAddress) * 2, data, bytes);
            m_ramAddress += uint32_t(bytes / 2);
            m_dataWords -= uint32_t(bytes / 2);
            if (m_dataWords == 0)
                m_parse = PARSE_COMMAND;
            data += bytes;
            length -= bytes;
            continue;
        }
        uint8_t first;
        // A token split across packets: its first byte is held in m_firstByte until the next
        // packet arrives.
        if (m_halfToken) {
            first = m_firstByte;
            m_halfToken = false;
        } else if (length == 1) {
            m_firstByte = *data;
            m_halfToken = true;
            return answered;
        } else {
            first = *data++;
            --length;
        }
        const uint8_t second = *data++;
        --length;
        answered = token(first, second) || answered;
    }
    return answered;
}

bool FpgaModel::token(uint8_t byte0, uint8_t byte1)
{
    // byte0 is the low byte of the word.
    const auto word = uint16_t(byte0 | byte1 << 8);
    // Data phases consume words before any command is interpreted, so only command tokens are
    // logged.
    switch (m_parse) {
    case PARSE_REGISTER_DATA:
        writeRegister(word);
        return false;
    case PARSE_RAM_DATA: {
        const uint8_t bytes[2] = {byte0, byte1};
        copyToRam(uint64_t(m_ramAddress) * 2, bytes, 2);
        ++m_ramAddress;
        if (--m_dataWords == 0)
            m_parse = PARSE_COMMAND;
        return false;
    }
    case PARSE_COMMAND:
        break;
    }
    if (m_tokenLogging)
        m_tokens.push_back({byte0, byte1});
    switch (byte0) {
    case Cmd::SET_ADDRESS:
        m_registerAddress = byte1;
        return false;
    // A count of 0 queues nothing. Register indexes wrap at 256, the words go out low byte first,
    // and the register address is not advanced.
    case Cmd::READ_REGISTERS: {
        if (byte1 == 0)
            return false;
        tAnswer answer;
        for (uint32_t i = 0; i < byte1; ++i) {
            const uint16_t value = m_statusBank[uint8_t(m_registerAddress + i)];
            answer.bytes.push_back(uint8_t(value));
            answer.bytes.push_back(uint8_t(value >> 8));
        }
        answer.length = answer.bytes.size();
        addAnswer(std::move(answer));
        return true;
    }
    case Cmd::WRITE_REGISTERS:
        // A count of 0 leaves the parser in command mode.
        if (byte1 != 0) {
            m_registerCursor = m_registerAddress;
            m_dataWords = byte1;
            m_parse = PARSE_REGISTER_DATA;
        }
        return false;
    case Cmd::READ_RAM: {
        // A count of 0 means kMaxRamRun words. The answer refers to RAM (ram set) and reads it
        // when produced, unless settled earlier. The RAM address counts words, so the byte address
        // is twice that.
        const uint32_t words = byte1 ? byte1 : Cmd::kMaxRamRun;
        tAnswer answer;
        answer.ram = true;
        answer.ramByteAddress = uint64_t(m_ramAddress) * 2;
        answer.length = size_t(words) * 2;
        m_ramAddress += words;
        addAnswer(std::move(answer));
        return true;
    }
    case Cmd::WRITE_RAM:
        // Settling first makes RAM reads queued before this write return the contents from before
        // it.
        settleRamAnswers();
        m_dataWords = byte1 ? byte1 : Cmd::kMaxRamRun;
        m_parse = PARSE_RAM_DATA;
        return false;
    default:
        ++m_unknownTokens;
        return false;
    }
}

void FpgaModel::writeRegister(uint16_t value)
{
    // The cursor is a uint8_t and wraps from 255 to 0.
    const uint8_t index = m_registerCursor++;
    const uint16_t previous = m_controlBank[index];
    m_controlBank[index] = value;
    if (m_design) {
        FpgaBanks banks{m_controlBank, m_statusBank};
        m_design->onControlWrite(banks, index, previous, value);
    }
    // Writing either word of the RAM address pair reloads the word address: low 0x0010 and high
    // 0x0002 give 0x20010.
    const uint8_t ramLow = Cmd::kRamAddressRegister / 2;
    if (index == ramLow || index == ramLow + 1)
        m_ramAddress = uint32_t(m_controlBank[ramLow]) | uint32_t(m_controlBank[ramLow + 1]) << 16;
    if (--m_dataWords == 0)
        m_parse = PARSE_COMMAND;
}

// ---- the running design

FpgaDesignKind FpgaModel::getDesignKind() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_design ? m_design->getKind() : FpgaDesignKind::NONE;
}

int32_t FpgaModel::routedI2cBranch() const
{
    std::lock_guard<std::mutex> g(m_lock);
    // -1 means no design is loaded or the design is not running.
    if (!m_design || m_status != RUNNING)
        return -1;
    return m_design->routedI2cBranch(m_controlBank);
}

// ---- the IN endpoint

void FpgaModel::addAnswer(tAnswer answer)
{
    m_answerBytes += answer.length;
    m_answers.push_back(std::move(answer));
}

// Copies the current RAM contents into every RAM answer still pending, so later RAM writes cannot
// change them.
void FpgaModel::settleRamAnswers()
{
    for (tAnswer& a : m_answers) {
        if (!a.ram)
            continue;
        a.bytes.resize(a.length);
        copyFromRam(a.ramByteAddress, a.bytes.data(), a.length);
        a.ram = false;
    }
}

size_t FpgaModel::produce(uint8_t* data, size_t length)
{
    std::lock_guard<std::mutex> g(m_lock);
    size_t moved = 0;
    // Answers are served in order; a partly read answer keeps its offset for the next call, and 0
    // is returned when the queue is empty.
    while (moved < length && !m_answers.empty()) {
        tAnswer& a = m_answers.front();
        const size_t n = std::min(length - moved, a.length - a.offset);
        if (a.ram)
            copyFromRam(a.ramByteAddress + a.offset, data + moved, n);
        else
            std::memcpy(data + moved, a.bytes.data() + a.offset, n);
        a.offset += n;
        moved += n;
        if (a.offset == a.length)
            m_answers.pop_front();
    }
    m_answerBytes -= moved;
    return moved;
}

void FpgaModel::wakeIn()
{
    // setting the source again tells the bus that the endpoint may have data
    m_device.setInSource(m_config.inEndpoint, [this](uint8_t* data, size_t length) { return produce(data, length); });
}

// ---- RAM

void FpgaModel::copyFromRam(uint64_t byteAddress, uint8_t* to, size_t length) const
{
    // Addresses wrap at ramSize; a page never written reads as zeros and is not allocated.
    uint64_t address = byteAddress % m_config.ramSize;
    while (length > 0) {
        const size_t page = size_t(address / kRamPage);
        const size_t offset = size_t(address % kRamPage);
        const size_t n = std::min<size_t>(length, kRamPage - offset);
        if (m_ramPages[page])
            std::memcpy(to, m_ramPages[page].get() + offset, n);
        else
            std::memset(to, 0, n);
        to += n;
        length -= n;
        address = (address + n) % m_config.ramSize;
    }
}

// The first write to a page allocates it; writes past the end wrap to address 0.
void FpgaModel::copyToRam(uint64_t byteAddress, const uint8_t* from, size_t length)
{
    uint64_t address = byteAddress % m_config.ramSize;
    while (length > 0) {
        const size_t page = size_t(address / kRamPage);
        const size_t offset = size_t(address % kRamPage);
        const size_t n = std::min<size_t>(length, kRamPage - offset);
        if (!m_ramPages[page])
            m_ramPages[page] = std::make_unique<uint8_t[]>(kRamPage);
        std::memcpy(m_ramPages[page].get() + offset, from, n);
        from += n;
        length -= n;
        address = (address + n) % m_config.ramSize;
    }
}

// This byte address is used as given, unlike m_ramAddress, which counts words.
void FpgaModel::readRam(uint32_t byteAddress, uint8_t* to, size_t length) const
{
    std::lock_guard<std::mutex> g(m_lock);
    copyFromRam(byteAddress, to, length);
}

std::vector<uint8_t> FpgaModel::readRam(uint32_t byteAddress, uint32_t length) const
{
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<uint8_t> bytes(length);
    copyFromRam(byteAddress, bytes.data(), length);
    return bytes;
}

void FpgaModel::writeRam(uint32_t byteAddress, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> g(m_lock);
    // Pending RAM answers are settled first, as with the WRITE_RAM token.
    settleRamAnswers();
    copyToRam(byteAddress, bytes.data(), bytes.size());
}

size_t FpgaModel::getRamPagesInUse() const
{
    std::lock_guard<std::mutex> g(m_lock);
    // Pages are never freed, not even by CLEAR, so this counts every page written since
    // construction.
    return size_t(std::count_if(m_ramPages.begin(), m_ramPages.end(), [](const auto& p) { return p != nullptr; }));
}

uint32_t FpgaModel::getRamAddress() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_ramAddress;
}

// ---- accessors

void FpgaModel::setLoadingStuck(bool stuck)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_stuck = stuck;
}

void FpgaModel::failNextStarts(uint32_t count)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_failStarts = count;
}

void FpgaModel::setLengthError(int32_t delta)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_lengthError = delta;
}

uint8_t FpgaModel::getStatus() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_status;
}

// Unlike enterStatus, this neither logs the status nor records an event.
void FpgaModel::setStatus(uint8_t status)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_status = status;
}

std::vector<FpgaModel::tStatusEntry> FpgaModel::getStatusLog() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_statusLog;
}

std::vector<std::string> FpgaModel::getEventLog() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_events;
}

void FpgaModel::clearLogs()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_statusLog.clear();
    m_events.clear();
    m_tokens.clear();
}

std::vector<uint8_t> FpgaModel::getStream() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_stream;
}

uint16_t FpgaModel::getControlRegister(uint8_t index) const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_controlBank[index];
}

void FpgaModel::setStatusRegister(uint8_t index, uint16_t value)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_statusBank[index] = value;
}

std::vector<FpgaModel::tToken> FpgaModel::getTokenLog() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_tokens;
}

void FpgaModel::setTokenLogging(bool on)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_tokenLogging = on;
}

uint64_t FpgaModel::getDroppedBytes() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_dropped;
}

uint32_t FpgaModel::getUnknownTokens() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_unknownTokens;
}

size_t FpgaModel::getPendingAnswerBytes() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_answerBytes;
}

} // namespace sim
