/*
 * Simulates the firmware side of an FX2 camera and prepares the boot EEPROM it reads. The static
 * helpers build an EEPROM image (memory file system with "FW", the given files and an 8-byte USB
 * identity header), judge whether an image can be read, and copy "cfg" files between images. At
 * run time control() logs every setup packet under m_fx2Lock and routes vendor requests to the
 * I2C, status, uptime, chip-revision, speed and bus-select handlers, leaving the rest to
 * onVendorRequest. Each refusal stores an error record that the next status request returns and
 * then clears. tWriteFault counters inject failures into chosen EEPROM reads and writes.
 */
#include "sim/fx2device.h"

#include "foundation/memory/kudatabuffer.h"
#include "foundation/memory/kumemchunk.h"
#include "foundation/memory/kumemchunklist.h"
#include "hardware/khwdatabuffermemory.h"
#include "hardware/khwmemfilesystem.h"
#include "usb/kusbfx2firmware.h"
#include "usb/kusbfx2vendorrequests.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

namespace sim {

using platform::eUsbSpeed;
using platform::UsbSetupPacket;
using Req = KusbFx2VendorRequests;

namespace {

// Firmware at or above this bcdDevice answers the 6-byte status record (with a length byte and USB
// error count) and the chip-revision request; older firmware answers 4 bytes and refuses chip
// revision.
constexpr uint16_t kLongStatusFirmware = 0x1000;

// The transport flags of an I2C request: option bit i travels in wValue bit 15 - i.
uint8_t optionsOf(uint16_t value)
{
    // Only wValue bits 15 to 10 are read; bits 6 to 0 carry the address. Example: wValue 0xA050
    // sets bits 15 and 13, giving options 0x05 for address 0x50.
    uint8_t options = 0;
    for (unsigned bit = 0; bit < 6; ++bit)
        if (value & (0x8000u >> bit))
            options = uint8_t(options | (1u << bit));
    return options;
}

// Little-endian; the caller must leave room for two bytes at `at`. Example: 0x7A3E stores 0x3E,
// then 0x7A.
void putLe16(std::vector<uint8_t>& v, size_t at, uint16_t x)
{
    v[at] = uint8_t(x);
    v[at + 1] = uint8_t(x >> 8);
}

} // namespace

Fx2Device::tFx2Config Fx2Device::makeConfig(uint16_t productId, uint16_t bcdDevice)
{
    tFx2Config config;
    config.usb.vendorId = 0x7A3E;
    config.usb.productId = productId;
    config.usb.bcdDevice = bcdDevice;
    config.usb.manufacturer = "Zelbart";
    config.usb.product = "Camera";
    config.usb.serialNumber = "00042";
    config.usb.interfaceClass = 0xFF;
    // Addresses with bit 7 set are IN endpoints, so there are three IN endpoints and one OUT
    // endpoint (0x08).
    config.usb.endpoints = {{0x82, 2, 0, 0}, {0x84, 2, 0, 0}, {0x86, 2, 0, 0}, {0x08, 2, 0, 0}};
    return config;
}

std::vector<uint8_t> Fx2Device::madeUpFirmware(uint32_t length, uint32_t seed)
{
    // The engine is seeded, so the same length and seed always give the same bytes.
    std::mt19937 random(seed);
    const auto pick = [&random](uint32_t n) { return uint32_t(random() % n); };
    // Operands come from small sets, as in a program that works on a few registers and buffers.
    static const uint8_t directs[] = {0x80, 0x90, 0xA0, 0xB0, 0x81, 0x82, 0x83, 0xD0, 0xE0, 0xF0,
                                      0x20, 0x21, 0x28, 0x29, 0x30, 0x31, 0x9A, 0x9B, 0x9D, 0x9E};
    static const uint8_t bits[] = {0x00, 0x01, 0x02, 0x08, 0x09, 0x86, 0x87, 0xAF, 0xD0, 0xE7};
    // sizeof gives the element counts here because the tables hold single bytes.
    const auto direct = [&] { return directs[pick(sizeof directs)]; };
    const auto bit = [&] { return bits[pick(sizeof bits)]; };

    // A few routines of common instruction patterns; the program calls and repeats them.
    std::vector<std::vector<uint8_t>> routines(24);
    for (auto& r : routines) {
        // Each routine has 6 to 19 instructions before its RET.
        const uint32_t n = 6 + pick(14);
        for (uint32_t i = 0; i < n; ++i) {
            switch (pick(12)) {
            case 0: r.insert(r.end(), {0x90, 0xE6, uint8_t(pick(8) * 4)}); break; // MOV DPTR,#0xE6xx
            case 1: r.insert(r.end(), {0xE0}); break;                              // MOVX A,@DPTR
            case 2: r.insert(r.end(), {0xF0}); break;                              // MOVX @DPTR,A
            case 3: r.insert(r.end(), {0x74, uint8_t(pick(4) * 0x11)}); break;     // MOV A,#imm
            case 4: r.insert(r.end(), {0xE5, direct()}); break;                    // MOV A,dir
            case 5: r.insert(r.end(), {0xF5, direct()}); break;                    // MOV dir,A
            case 6: r.insert(r.end(), {0x75, direct(), uint8_t(pick(3))}); break;  // MOV dir,#imm
            case 7: r.insert(r.end(), {0xA3}); break;                              // INC DPTR
            case 8: r.insert(r.end(), {0xC2, bit()}); break;                       // CLR bit
            case 9: r.insert(r.end(), {0xD2, bit()}); break;                       // SETB bit
            case 10: r.insert(r.end(), {0x30, bit(), 0xFD}); break;                // JNB bit,$
            default: r.insert(r.end(), {0xE4}); break;                             // CLR A
            }
        }
        r.push_back(0x22); // RET
    }

    std::vector<uint8_t> program = {0x02, 0x00, 0x80}; // LJMP 0x0080
    // Offsets 3, 0x0B, 0x13 and so on (size % 8 == 3) receive RETI; all other bytes up to 0x80 are
    // zero.
    while (program.size() < 0x80) // interrupt vectors: RETI, then padding
        program.push_back(program.size() % 8 == 3 ? 0x32 : 0x00);
    const std::string text = "Zelbart Camera";
    // The tail holds four UTF-16 copies of the 14-character text, 4 * 14 * 2 = 112 bytes. For a
    // length of 112 or less, tableStart is 0 and the whole program is text.
    const uint32_t tableStart = length - std::min<uint32_t>(length, 4 * uint32_t(text.size()) * 2);
    while (program.size() < tableStart) {
        // A routine is drawn even when an LCALL is emitted, so the random sequence, and with it
        // the output for a seed, depends on this order of draws.
        const auto& r = routines[pick(uint32_t(routines.size()))];
        if (pick(3) == 0) {
            const uint16_t target = uint16_t(0x0100 + pick(uint32_t(routines.size())) * 0x20);
            program.insert(program.end(), {0x12, uint8_t(target >> 8), uint8_t(target)}); // LCALL
        } else {
            program.insert(program.end(), r.begin(), r.end());
        }
    }
    // The last routine may run past tableStart, and a length below 0x80 leaves the vector header
    // longer than it, so this trims either case.
    program.resize(tableStart);
    // string descriptors in UTF-16
    while (program.size() < length) {
        for (char c : text) {
            program.push_back(uint8_t(c));
            program.push_back(0);
        }
    }
    // The last text copy may overshoot length; resize cuts it to exactly length bytes.
    program.resize(length);
    return program;
}

std::vector<uint8_t> Fx2Device::makeBootImage(const std::vector<uint8_t>& firmware, uint32_t eepromSize,
                                              uint16_t vendorId, uint16_t productId, uint16_t deviceId,
                                              const tFiles& files)
{
    // The buffer starts as all 0xFF, the erased state that unreadableBootImage treats as a blank
    // EEPROM.
    KuDataBuffer<unsigned char> buffer(eepromSize, static_cast<unsigned char>(0xFF));
    {
        KhwDataBufferMemory memory(buffer);
        KhwMemFileSystem fileSystem(memory, kusbfx2::kFirmwareFileOffset, 2);
        fileSystem.setRootFlags(true, false);
        fileSystem.format();
        KuMemChunkList chunks;
        chunks.append(KuMemChunk(KuDataBuffer<unsigned char>(uint32_t(firmware.size()), firmware.data()), 0));
        writeFirmwareImage(fileSystem, chunks);
        for (const auto& [name, bytes] : files) {
            // OPEN_EXISTING | CREATE opens a file of that name or makes it.
            KhwMemFile file = fileSystem.openFile(name, KhwMemFileSystem::OPEN_EXISTING | KhwMemFileSystem::CREATE);
            if (name == "OLD") {
                // As a converted camera has it: the old configuration memory, 128 bytes fixed at
                // its place at the end of the first 8 KB, the given bytes first and zeros after.
                KuDataBuffer<unsigned char> old(KhwMemFileSystem::kOldSize, static_cast<unsigned char>(0));
                std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), KhwMemFileSystem::kOldSize), old.getPtr());
                file->setData(KuMemChunk(old, 0));
                // The fixed position is given for the header, so subtracting the header length
                // puts the data itself at kOldDataAddress.
                file->makeFixed(KhwMemFileSystem::kOldDataAddress - file->getHeaderLength());
                continue;
            }
            file->setData(KuMemChunk(KuDataBuffer<unsigned char>(uint32_t(bytes.size()), bytes.data()), 0));
        }
        // Nothing reaches the buffer until the file system's changes are committed and written
        // here.
        memory.writeChunks(fileSystem.commitChanges());
    }
    std::vector<uint8_t> image(buffer.getConstPtr(), buffer.getConstPtr() + buffer.getLength());
    // The first 8 bytes are overwritten after the file system is written: the marker, then vendor,
    // product and device ids little-endian, then a zero. Example: product 0x0B12 gives image[3] =
    // 0x12 and image[4] = 0x0B.
    image[0] = kusbfx2::kBootImageMarker;
    putLe16(image, 1, vendorId);
    putLe16(image, 3, productId);
    putLe16(image, 5, deviceId);
    image[7] = 0;
    return image;
}

// An empty string means the camera can use the image; otherwise it gets a sentence that completes
// "the EEPROM ...".
std::string Fx2Device::unreadableBootImage(const std::vector<uint8_t>& image, const std::vector<std::string>& ownFiles)
{
    // A blank (all 0xFF) EEPROM counts as usable and is not scanned.
    if (std::all_of(image.begin(), image.end(), [](uint8_t b) { return b == 0xFF; }))
        return std::string();
    KuDataBuffer<unsigned char> buffer(uint32_t(image.size()), image.data());
    KhwDataBufferMemory memory(buffer);
    KhwMemFileSystem fileSystem(memory, kusbfx2::kFirmwareFileOffset, 2);
    fileSystem.setRootFlags(true, false);
    try {
        // A clean scan or a converted memory passes; an exception from the scan becomes the
        // message with its text.
        if (fileSystem.scan() || fileSystem.wasConverted())
            return std::string();
    } catch (const std::exception& e) {
        return std::string("holds a boot image that cannot be read (") + e.what() + ")";
    }
    if (fileSystem.getFileNames().empty())
        return "holds no memory file system the camera reads (no file where its first belongs)";
    // The files around a break are read, and the host keeps the bytes it cannot read; but a camera
    // that lost its own files (what it is, what it can) to the break cannot be used with them.
    std::string lost;
    // Example: with "feat" and "lcal" both gone, lost reads "feat", "lcal" with their quotes.
    for (const std::string& name : ownFiles)
        if (!fileSystem.fileExists(name))
            lost += (lost.empty() ? "\"" : ", \"") + name + "\"";
    if (!lost.empty())
        return "holds a memory file system whose chain of files is broken where the camera's own files lie (" + lost +
               " cannot be read)";
    return std::string();
}

// Describes an image that scans with breaks but still yields files. It returns empty for every
// case it does not describe: a clean scan, a converted memory, no files, or a scan that throws.
std::string Fx2Device::brokenBootImage(const std::vector<uint8_t>& image)
{
    KuDataBuffer<unsigned char> buffer(uint32_t(image.size()), image.data());
    KhwDataBufferMemory memory(buffer);
    KhwMemFileSystem fileSystem(memory, kusbfx2::kFirmwareFileOffset, 2);
    fileSystem.setRootFlags(true, false);
    try {
        if (fileSystem.scan() || fileSystem.wasConverted() || fileSystem.getFileNames().empty())
            return std::string();
    } catch (const std::exception&) {
        return std::string();
    }
    std::string where;
    for (const KuRangeSet::tRange& r : fileSystem.getSetAside().getRanges())
        where += (where.empty() ? "" : ", ") + std::to_string(r.start) + " to " + std::to_string(r.start + r.count - 1);
    const size_t files = fileSystem.getFileNames().size();
    std::string what;
    if (fileSystem.isFirmwareHeaderRebuilt())
        what = "the header of \"FW\" is read from the boot records";
    if (!where.empty())
        what += (what.empty() ? "bytes " : "; bytes ") + where + " cannot be read";
    // Example result: "... broken (bytes 100 to 119 cannot be read; 3 files read around them)";
    // the part before the semicolon starts with the "FW" header note when that header was rebuilt.
    return "holds a memory file system whose chain of files is broken (" + what + "; " + std::to_string(files) +
           (files == 1 ? " file" : " files") + " read around them)";
}

// Copies each file whose name starts with "cfg" from `from` into `into`, unless `into` already has
// a file of that name, and returns the names copied. The source's scan result is ignored so that
// files around a break are still taken, but `into` must scan cleanly or nothing is copied.
std::vector<std::string> Fx2Device::takeConfigurations(const std::vector<uint8_t>& from, std::vector<uint8_t>& into)
{
    std::vector<std::string> taken;
    try {
        KuDataBuffer<unsigned char> source(uint32_t(from.size()), from.data());
        KhwDataBufferMemory sourceMemory(source);
        KhwMemFileSystem read(sourceMemory, kusbfx2::kFirmwareFileOffset, 2);
        read.setRootFlags(true, false);
        read.scan();
        KuDataBuffer<unsigned char> target(uint32_t(into.size()), into.data());
        KhwDataBufferMemory targetMemory(target);
        KhwMemFileSystem written(targetMemory, kusbfx2::kFirmwareFileOffset, 2);
        written.setRootFlags(true, false);
        if (!written.scan())
            return {};
        for (const std::string& name : read.getFileNames()) {
            // rfind with position 0 is a prefix test: "cfg1" matches, "xcfg" does not.
            if (name.rfind("cfg", 0) != 0 || written.fileExists(name))
                continue;
            KhwMemFile file = read.getFile(name);
            const KuMemChunk bytes = file->readChunk(0, file->getSize());
            written.openFile(name, KhwMemFileSystem::CREATE)->setData(KuMemChunk(bytes, 0));
            taken.push_back(name);
        }
        // With nothing to copy, nothing is flushed and `into` is not reassigned.
        if (taken.empty())
            return {};
        // The flush result is checked before `into` is replaced, so a failed member throws and the
        // caller gets no names.
        KhwMemFileSystem::checkEveryMember(written.flush());
        into.assign(target.getConstPtr(), target.getConstPtr() + target.getLength());
    } catch (const std::exception&) {
        return {};
    }
    return taken;
}

Fx2Device::Fx2Device(const tFx2Config& config)
    : UsbDevice(config.usb), m_fx2(config), m_eeprom(config.eepromSize, config.eepromPage)
{
    // The EEPROM model sits on the simulated bus at the configured port and address, where
    // i2cRequest's fault checks look for it.
    m_bus.attach(config.eepromPort, config.eepromAddress, m_eeprom);
}

void Fx2Device::seedBootEeprom(const std::vector<uint8_t>& firmware, const tFiles& files)
{
    // The image is built outside the lock; only the swap into the EEPROM model is guarded.
    const std::vector<uint8_t> image = makeBootImage(firmware, m_fx2.eepromSize, m_fx2.usb.vendorId,
                                                     m_fx2.usb.productId, m_fx2.usb.bcdDevice, files);
    std::lock_guard<std::recursive_mutex> g(m_fx2Lock);
    m_eeprom.setImage(image);
}

std::vector<uint8_t> Fx2Device::getEepromImage() const
{
    std::lock_guard<std::recursive_mutex> g(m_fx2Lock);
    return m_eeprom.getImage();
}

void Fx2Device::corruptEepromWrite(uint32_t address, uint32_t writes, uint32_t passing)
{
    std::lock_guard<std::recursive_mutex> g(m_fx2Lock);
    m_corrupt = tWriteFault{address, passing, writes};
}

void Fx2Device::refuseEepromWrite(uint32_t address, uint32_t writes, uint32_t passing)
{
    std::lock_guard<std::recursive_mutex> g(m_fx2Lock);
    m_refuse = tWriteFault{address, passing, writes};
}

void Fx2Device::refuseEepromRead(uint32_t address, uint32_t reads, uint32_t passing)
{
    std::lock_guard<std::recursive_mutex> g(m_fx2Lock);
    m_refuseRead = tWriteFault{address, passing, reads};
}

// A fault applies only to a transfer whose range [subaddress, subaddress + length) holds
// `address`; the first `passing` such transfers pass, the next `pending` are struck, and later
// ones pass again. Example: address 0x40, passing 1, pending 2: of four writes at 0x30 with length
// 0x20, the second and third are struck.
bool Fx2Device::tWriteFault::strikes(uint32_t subaddress, size_t length)
{
    // address < subaddress is tested first so that the unsigned difference cannot wrap.
    if (pending == 0 || address < subaddress || address - subaddress >= length)
        return false;
    if (passing > 0) {
        --passing;
        return false;
    }
    --pending;
    return true;
}

void Fx2Device::setStatus(const tStatus& status)
{
    std::lock_guard<std::recursive_mutex> g(m_fx2Lock);
    m_status = status;
}

Fx2Device::tStatus Fx2Device::getStatus() const
{
    std::lock_guard<std::recursive_mutex> g(m_fx2Lock);
    return m_status;
}

void Fx2Device::setUptime(uint32_t counter)
{
    std::lock_guard<std::recursive_mutex> g(m_fx2Lock);
    m_fx2.uptime = counter;
}

void Fx2Device::setUptimeSupported(bool supported)
{
    std::lock_guard<std::recursive_mutex> g(m_fx2Lock);
    m_fx2.uptimeSupported = supported;
}

void Fx2Device::setReplugHandler(ReplugHandler handler)
{
    std::lock_guard<std::recursive_mutex> g(m_fx2Lock);
    m_replug = std::move(handler);
}

uint32_t Fx2Device::getI2cPort() const
{
    std::lock_guard<std::recursive_mutex> g(m_fx2Lock);
    return m_port;
}

std::vector<UsbSetupPacket> Fx2Device::getRequestLog() const
{
    std::lock_guard<std::recursive_mutex> g(m_fx2Lock);
    return m_requests;
}

std::vector<UsbSetupPacket> Fx2Device::getRequests(uint8_t request) const
{
    std::lock_guard<std::recursive_mutex> g(m_fx2Lock);
    std::vector<UsbSetupPacket> found;
    std::copy_if(m_requests.begin(), m_requests.end(), std::back_inserter(found),
                 [request](const UsbSetupPacket& s) { return s.bRequest == request; });
    return found;
}

void Fx2Device::clearRequestLog()
{
    std::lock_guard<std::recursive_mutex> g(m_fx2Lock);
    m_requests.clear();
}

bool Fx2Device::hasLongStatus() const
{
    return m_fx2.usb.bcdDevice >= kLongStatusFirmware;
}

Fx2Device::tResult Fx2Device::refuse(uint8_t subCode, uint8_t request, std::string why)
{
    std::lock_guard<std::recursive_mutex> g(m_fx2Lock);
    // The refused request's number goes into the status value, for the host to read with the next
    // status request.
    m_status.code = Req::STATUS_REQUEST_ERROR;
    m_status.subCode = subCode;
    m_status.value = request;
    tResult result{eHandshake::STALL, 0, true, false};
    result.refusal = std::move(why);
    return result;
}

Fx2Device::tResult Fx2Device::acknowledge(size_t bytes)
{
    return {eHandshake::ACK, bytes, true, false};
}

Fx2Device::tResult Fx2Device::onVendorRequest(const UsbSetupPacket& setup, uint8_t*, size_t)
{
    return refuse(Req::REQUEST_INVALID, setup.bRequest);
}

void Fx2Device::onBulkOut(uint8_t) {}

Fx2Device::tResult Fx2Device::control(const UsbSetupPacket& setup, uint8_t* data, size_t length)
{
    // A unique_lock because the speed request must release the lock before calling the replug
    // handler; the mutex is recursive because the handlers and refuse() lock it again.
    std::unique_lock<std::recursive_mutex> lock(m_fx2Lock);
    // Every setup packet is logged, including those refused below.
    m_requests.push_back(setup);
    const bool in = (setup.bmRequestType & 0x80) != 0;
    // Bits 6 and 5 of bmRequestType give the request type; only 0x40 (vendor) is served.
    if ((setup.bmRequestType & 0x60) != 0x40) // not a vendor request
        return refuse(Req::REQUEST_INVALID, setup.bRequest);
    switch (setup.bRequest) {
    case Req::I2C:
        return i2cRequest(setup, data, length);
    case Req::STATUS:
        if (!in)
            return refuse(Req::REQUEST_INVALID_DIRECTION, setup.bRequest);
        return statusRequest(data, length);
    case Req::UPTIME:
        if (!m_fx2.uptimeSupported)
            return refuse(Req::REQUEST_INVALID, setup.bRequest);
        if (!in)
            return refuse(Req::REQUEST_INVALID_DIRECTION, setup.bRequest);
        // Little-endian and cut to the buffer: uptime 0x01020304 with length 2 gives 04 03.
        for (size_t i = 0; i < length && i < 4; ++i)
            data[i] = uint8_t(m_fx2.uptime >> (8 * i));
        return acknowledge(std::min<size_t>(length, 4));
    case Req::CHIP_REVISION:
        if (!hasLongStatus())
            return refuse(Req::REQUEST_INVALID, setup.bRequest);
        if (!in)
            return refuse(Req::REQUEST_INVALID_DIRECTION, setup.bRequest);
        if (length)
            data[0] = m_fx2.chipRevision;
        return acknowledge(std::min<size_t>(length, 1));
    case Req::SPEED: {
        if (in)
            return refuse(Req::REQUEST_INVALID_DIRECTION, setup.bRequest);
        if (setup.wValue != 1 && setup.wValue != 2)
            return refuse(Req::REQUEST_INVALID_PARAMETER, setup.bRequest);
        // The handler is copied while locked and called unlocked, so it can re-enter or replace
        // the device without deadlock.
        const ReplugHandler replug = m_replug;
        lock.unlock();
        if (replug)
            replug(setup.wValue == 1 ? eUsbSpeed::FULL : eUsbSpeed::HIGH);
        return acknowledge(0);
    }
    default:
        // A zero busSelectRequest means a board with one bus, and then the request number falls
        // through to onVendorRequest.
        if (m_fx2.busSelectRequest != 0 && setup.bRequest == m_fx2.busSelectRequest && !in) {
            // wValue becomes the current port for every following I2C transfer.
            m_port = setup.wValue;
            m_bus.select(m_port);
            return acknowledge(0);
        }
        return onVendorRequest(setup, data, length);
    }
}

Fx2Device::tResult Fx2Device::statusRequest(uint8_t* data, size_t length)
{
    std::vector<uint8_t> record;
    // Long form: 6 (the record length), error count, code, sub-code, value low, value high.
    // Example: a refused request 0x22 puts 0x22, 0x00 in the last two bytes.
    if (hasLongStatus())
        record = {6, m_status.usbErrorCount, m_status.code, m_status.subCode, uint8_t(m_status.value),
                  uint8_t(m_status.value >> 8)};
    else
        record = {m_status.code, m_status.subCode, uint8_t(m_status.value), uint8_t(m_status.value >> 8)};
    const size_t n = std::min(length, record.size());
    std::memcpy(data, record.data(), n);
    // Reading clears the record, so a second status request returns the defaults of tStatus.
    m_status = tStatus();
    return acknowledge(n);
}

Fx2Device::tResult Fx2Device::i2cRequest(const UsbSetupPacket& setup, uint8_t* data, size_t length)
{
    const bool in = (setup.bmRequestType & 0x80) != 0;
    if (length > Req::kMaxI2cTransfer)
        return refuse(Req::REQUEST_INVALID_PARAMETER, setup.bRequest);
    // An IN request with wValue 0 is a probe: the address comes from wIndex and one byte tells
    // whether a chip answered.
    if (in && setup.wValue == 0) {
        if (length < 1)
            return refuse(Req::REQUEST_INVALID_PARAMETER, setup.bRequest);
        data[0] = m_bus.probe(m_port, uint8_t(setup.wIndex & 0x7F), 0) ? 1 : 0;
        return acknowledge(1);
    }
    const auto address = uint8_t(setup.wValue & 0x7F);
    const uint8_t flags = optionsOf(setup.wValue);
    if (in) {
        std::vector<uint8_t> bytes(length, 0);
        // Read faults strike only the EEPROM's own address on its own port; the same address on
        // another bus reads normally.
        if (address == m_fx2.eepromAddress && m_port == m_fx2.eepromPort && m_refuseRead.strikes(setup.wIndex, length))
            return refuse(Req::REQUEST_FAILED, setup.bRequest);
        if (!m_bus.read(m_port, address, flags, setup.wIndex, bytes))
            return refuse(Req::REQUEST_FAILED, setup.bRequest);
        std::copy(bytes.begin(), bytes.end(), data);
        return acknowledge(length);
    }
    std::vector<uint8_t> bytes(data, data + length);
    if (address == m_fx2.eepromAddress && m_port == m_fx2.eepromPort) {
        // Refusal is tested before corruption, so a refused write uses none of the corruption's
        // counters.
        if (m_refuse.strikes(setup.wIndex, length))
            return refuse(Req::REQUEST_FAILED, setup.bRequest);
        if (m_corrupt.strikes(setup.wIndex, length))
            bytes[m_corrupt.address - setup.wIndex] ^= 0xFF;
    }
    // The bus's reason for a failed write is passed on as the refusal text.
    if (std::string why; !m_bus.write(m_port, address, flags, setup.wIndex, bytes, &why))
        return refuse(Req::REQUEST_FAILED, setup.bRequest, std::move(why));
    return acknowledge(length);
}

Fx2Device::tResult Fx2Device::bulkOut(uint8_t endpointAddress, const uint8_t* data, size_t length,
                                      size_t transferred)
{
    const tResult result = UsbDevice::bulkOut(endpointAddress, data, length, transferred);
    // The onBulkOut hook runs only for transfers the base class acknowledged.
    if (result.handshake == eHandshake::ACK)
        onBulkOut(endpointAddress);
    return result;
}

} // namespace sim
