/*
 * Tests the generic FX2 device model. Vendor requests arrive through control, where they are
 * decoded and logged, then answered or stalled with a status; bulk endpoints move bytes between
 * the host and overridable hooks. config() sets product 0x0B12 and a firmware revision in
 * bcdDevice, which decides the status format and which requests exist. I2C requests carry address
 * and transport flags in wValue and the subaddress in wIndex, and reach chips on the device's bus,
 * whose log records each operation. The last tests check EEPROM write corruption and the boot
 * image format.
 */
#include "sim/fx2device.h"

#include "foundation/records/kulz77rle.h"
#include "hardware/khwdatabuffermemory.h"
#include "hardware/khwmemfilesystem.h"
#include "sim/i2cmemorychip.h"
#include "sim/memfsimages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sim;
using platform::UsbDeviceModel;
using platform::UsbSetupPacket;
using Bytes = std::vector<uint8_t>;

namespace {

using eHandshake = UsbDeviceModel::eHandshake;

// 0xC0 and 0x40 are the vendor bmRequestType values for IN and OUT requests to the device.
UsbSetupPacket setup(bool in, uint8_t request, uint16_t value, uint16_t index, uint16_t length)
{
    return {uint8_t(in ? 0xC0 : 0x40), request, value, index, length};
}

// Sends a request; IN returns the bytes answered, OUT sends `out`.
struct Answer
{
    eHandshake handshake;
    Bytes bytes;
};
// IN answers are cut to the reported length; OUT answers carry no bytes, so their tests check only
// the handshake.
Answer send(Fx2Device& device, bool in, uint8_t request, uint16_t value, uint16_t index, Bytes data)
{
    const UsbDeviceModel::tResult r =
        device.control(setup(in, request, value, index, uint16_t(data.size())), data.data(), data.size());
    if (in)
        data.resize(r.bytes);
    return {r.handshake, in ? data : Bytes()};
}
Answer in(Fx2Device& device, uint8_t request, uint16_t value, uint16_t index, size_t length)
{
    // The 0xEE filling shows up any byte that is counted as sent but never written.
    return send(device, true, request, value, index, Bytes(length, 0xEE));
}

// The revision defaults to 0x1000, the first with six-byte status answers.
Fx2Device::tFx2Config config(uint16_t bcdDevice = 0x1000)
{
    return Fx2Device::makeConfig(0x0B12, bcdDevice);
}

} // namespace

TEST(SimFx2Device, I2cRequestsCarryAddressAndTransportFlagsInWValue)
{
    // The chip at port 0, address 0x48, takes two subaddress bytes, so only flag sets giving that
    // mode are accepted.
    Fx2Device device(config());
    I2cMemoryChip chip(I2cChip::SUB_TWO_BYTES, 256);
    device.getI2cBus().attach(0, 0x48, chip);
    // wValue holds the 7-bit address in its low byte and the flags in its high byte: 0x90 gives
    // flags 0x09, 0x80 gives 0x01 and 0xFC gives 0x3F. Bits 8 and 9 change nothing. The subaddress
    // 0x105 travels in wIndex.
    const struct
    {
        uint16_t value;
        const char* logged; // the bus operation
    } cases[] = {
        {0x9048, "write p0 48 f09 s105 [01 02]"},
        {0x8048, "write p0 48 f01 s105 [01 02] nak"}, // no subaddress mode: the chip refuses
        {0x9348, "write p0 48 f09 s105 [01 02]"},     // bits 8 and 9 are not options
        {0xFC48, "write p0 48 f3f s105 [01 02] nak"},
        {0x90C8, "write p0 48 f09 s105 [01 02]"},     // the address has 7 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        // The log is cleared per case, so each OUT must leave exactly one bus operation.
        device.getI2cBus().clearLog();
        send(device, false, 0xB0, c.value, 0x105, {1, 2});
        ASSERT_EQ(device.getI2cBus().getLogText().size(), 1u);
        EXPECT_EQ(device.getI2cBus().getLogText()[0], c.logged);
    }
    // Reading with the same flags returns the two bytes the writes stored at 0x105.
    const Answer read = in(device, 0xB0, 0x9048, 0x105, 2);
    EXPECT_EQ(read.handshake, eHandshake::ACK);
    EXPECT_EQ(read.bytes, (Bytes{1, 2}));
    // With wValue 0 the address goes in wIndex, and the one-byte answer is 1 when a chip answers
    // there and 0 when none does.
    EXPECT_EQ(in(device, 0xB0, 0, 0x48, 1).bytes, Bytes{1});
    EXPECT_EQ(in(device, 0xB0, 0, 0x49, 1).bytes, Bytes{0});
}

// From firmware 0x1000 the status answer has six bytes: the four status bytes between a leading 6
// and a trailing 0. Older firmware answers four bytes that start with the code. Both forms clear
// on reading.
TEST(SimFx2Device, StatusHasSixBytesFromFirmware1000AndReadingClearsIt)
{
    const struct
    {
        uint16_t bcdDevice;
        Bytes answer;
    } cases[] = {{0x1000, {6, 9, 3, 1, 0xB4, 0x00}}, {0x0999, {3, 1, 0xB4, 0x00}}};
    for (const auto& c : cases) {
        Fx2Device device(config(c.bcdDevice));
        device.setStatus({9, 3, 1, 0xB4});
        EXPECT_EQ(in(device, 0xB1, 0, 0, 6).bytes, c.answer) << std::hex << c.bcdDevice;
        // Reading clears the code, so the second read finds 0 where the code was: offset 2 in the
        // six-byte form, offset 0 in the four-byte one.
        EXPECT_EQ(device.getStatus().code, 0);
        const Answer again = in(device, 0xB1, 0, 0, 6);
        EXPECT_EQ(again.bytes.size(), c.answer.size());
        EXPECT_EQ(again.bytes[c.answer.size() == 6 ? 2 : 0], 0);
    }
}

TEST(SimFx2Device, RefusedRequestsStallAndLeaveTheirStatus)
{
    // Firmware 0x0160 lacks the chip revision request, and uptime is switched off, so both join
    // the refused cases.
    Fx2Device device(config(0x0160));
    device.setUptimeSupported(false);
    // Every case stalls and leaves status code 3, with value set to the refused bRequest. The
    // sub-codes are 1 for requests that do not exist, 3 for a wrong direction, 2 for a bad value
    // or length, and 5 when no chip answers on I2C. The class request is refused although 0xB1 is
    // answered as a vendor request.
    const struct
    {
        const char* name;
        UsbSetupPacket request;
        size_t length;
        uint8_t subCode;
    } cases[] = {
        {"unknown", setup(true, 0xC9, 0, 0, 1), 1, 1},
        {"chip revision on old firmware", setup(true, 0xB4, 0, 0, 1), 1, 1},
        {"uptime switched off", setup(true, 0xB3, 0, 0, 4), 4, 1},
        {"status written", setup(false, 0xB1, 0, 0, 0), 0, 3},
        {"speed read", setup(true, 0xBF, 1, 0, 1), 1, 3},
        {"speed code 3", setup(false, 0xBF, 3, 0, 0), 0, 2},
        {"I2C of 4097 bytes", setup(true, 0xB0, 0x9048, 0, 4097), 4097, 2},
        {"I2C nobody answers", setup(true, 0xB0, 0x9048, 0, 2), 2, 5},
        {"bus selection without one", setup(false, 0xC5, 1, 0, 0), 0, 1},
        {"class request", {0xA1, 0xB1, 0, 0, 6}, 6, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data(c.length, 0);
        EXPECT_EQ(device.control(c.request, data.data(), data.size()).handshake, eHandshake::STALL);
        const Fx2Device::tStatus status = device.getStatus();
        EXPECT_EQ(status.code, 3);
        EXPECT_EQ(status.subCode, c.subCode);
        EXPECT_EQ(status.value, c.request.bRequest);
    }
    // Refused requests are still logged: both 0xBF cases are kept, and the log holds one entry per
    // case.
    EXPECT_EQ(device.getRequests(0xBF).size(), 2u);
    EXPECT_EQ(device.getRequestLog().size(), std::size(cases));
}

TEST(SimFx2Device, BusSelectionUptimeRevisionAndSpeed)
{
    Fx2Device::tFx2Config c = config();
    // Naming 0xC1 in busSelectRequest makes it the bus selection request; the default config
    // refused 0xC5 for lack of one.
    c.busSelectRequest = 0xC1;
    c.chipRevision = 1;
    c.uptime = 0x01020304;
    Fx2Device device(c);
    // Selecting port 2 is logged on the bus and moves later I2C requests there, so the EEPROM at
    // 0x51 on bus 0 no longer answers a probe.
    EXPECT_EQ(send(device, false, 0xC1, 2, 0, {}).handshake, eHandshake::ACK);
    EXPECT_EQ(device.getI2cPort(), 2u);
    EXPECT_EQ(device.getI2cBus().getLogText(), std::vector<std::string>{"select p2"});
    EXPECT_EQ(in(device, 0xB0, 0, 0x51, 1).bytes, Bytes{0}) << "the EEPROM sits on bus 0";
    // Uptime is answered little-endian, 0x01020304 as {4, 3, 2, 1}, and chip revision 1 is
    // answered on firmware 0x1000.
    EXPECT_EQ(in(device, 0xB3, 0, 0, 4).bytes, (Bytes{4, 3, 2, 1}));
    EXPECT_EQ(in(device, 0xB4, 0, 0, 1).bytes, Bytes{1});

    std::vector<platform::eUsbSpeed> asked;
    // Speed values 1 and 2 ask the replug handler for full and high speed and are acknowledged;
    // value 3 was refused above.
    device.setReplugHandler([&asked](platform::eUsbSpeed speed) { asked.push_back(speed); });
    EXPECT_EQ(send(device, false, 0xBF, 1, 0, {}).handshake, eHandshake::ACK);
    EXPECT_EQ(send(device, false, 0xBF, 2, 0, {}).handshake, eHandshake::ACK);
    EXPECT_EQ(asked, (std::vector<platform::eUsbSpeed>{platform::eUsbSpeed::FULL, platform::eUsbSpeed::HIGH}));

    // At full speed, endpoint 0x82 packets are 64 bytes. In the configuration descriptor, the
    // endpoint descriptor follows the 9-byte configuration and interface descriptors. Its
    // wMaxPacketSize low byte is at offset 4.
    device.setSpeed(platform::eUsbSpeed::FULL);
    EXPECT_EQ(device.packetSize(0x82), 64);
    EXPECT_EQ(device.configurationDescriptor(0)[9 + 9 + 4], 64) << "the endpoint descriptor follows";
}

TEST(SimFx2Device, ADerivedSimulationAddsRequestsAndServesTheBulkEndpoints)
{
    // answers request 0xC4 and echoes every OUT byte on 0x86, incremented
    class Camera : public Fx2Device
    {
    public:
        using Fx2Device::Fx2Device;

    protected:
        // Answers 0xC4 with one byte and passes every other request to the base, so unknown ones
        // like 0xC6 still stall and set the status.
        tResult onVendorRequest(const UsbSetupPacket& s, uint8_t* data, size_t length) override
        {
            if (s.bRequest != 0xC4)
                return Fx2Device::onVendorRequest(s, data, length);
            if (length)
                data[0] = 0x42;
            // acknowledge takes the count of bytes answered: 0 when the host asked for none.
            return acknowledge(length ? 1 : 0);
        }
        void onBulkOut(uint8_t endpoint) override
        {
            // Takes what the host sent to the OUT endpoint and queues it, each byte incremented,
            // on IN endpoint 0x86 for the next bulkIn.
            Bytes bytes = takeOut(endpoint);
            for (uint8_t& b : bytes)
                ++b;
            queueIn(0x86, bytes);
        }
    } camera(config());

    EXPECT_EQ(in(camera, 0xC4, 0, 0, 1).bytes, Bytes{0x42});
    EXPECT_EQ(in(camera, 0xC6, 0, 0, 1).handshake, eHandshake::STALL);
    EXPECT_EQ(camera.getStatus().value, 0xC6);

    // Four bytes sent to endpoint 0x08 come back from 0x86 in one bulk read, incremented: 0x82
    // becomes 0x83, and so on.
    const Bytes tokens = {0x82, 0x10, 0x01, 0x05};
    EXPECT_EQ(camera.bulkOut(0x08, tokens.data(), tokens.size(), 0).handshake, eHandshake::ACK);
    Bytes answer(512);
    const UsbDeviceModel::tResult r = camera.bulkIn(0x86, answer.data(), answer.size(), 0);
    answer.resize(r.bytes);
    EXPECT_EQ(answer, (Bytes{0x83, 0x11, 0x02, 0x06}));
}

TEST(SimFx2Device, ACorruptedWriteStoresOneByteInverted)
{
    // wValue 0xF051 addresses the EEPROM at 0x51. Each write is 16 bytes, so a write at 0x40
    // covers 0x40 to 0x4F.
    Fx2Device device(config());
    // EEPROM at 0x51 with options 0x0F (two subaddress bytes, write polling)
    send(device, false, 0xB0, 0xF051, 0x40, Bytes(16, 0x11));
    // Arms corruption of byte 0x45. The write at 0x20 covers only 0x20 to 0x2F and leaves it
    // armed. The 0x33 write at 0x40 stores that byte inverted, and the 0x44 write after it is
    // stored intact.
    device.corruptEepromWrite(0x45);
    send(device, false, 0xB0, 0xF051, 0x20, Bytes(16, 0x22)); // does not cover it
    send(device, false, 0xB0, 0xF051, 0x40, Bytes(16, 0x33));
    send(device, false, 0xB0, 0xF051, 0x40, Bytes(16, 0x44)); // once only
    const Bytes image = device.getEepromImage();
    EXPECT_EQ(image[0x20], 0x22);
    EXPECT_EQ(image[0x44], 0x44);
    EXPECT_EQ(image[0x45], 0x44);

    // A second device shows the inverted byte itself: 0x33 is stored as 0xCC at 0x45, while its
    // neighbour at 0x44 is written normally.
    Fx2Device other(config());
    other.corruptEepromWrite(0x45);
    send(other, false, 0xB0, 0xF051, 0x40, Bytes(16, 0x33));
    EXPECT_EQ(other.getEepromImage()[0x45], 0xCC);
    EXPECT_EQ(other.getEepromImage()[0x44], 0x33);
}

TEST(SimFx2Device, TheBootImageHoldsTheFirmwareInTheFileSystem)
{
    // Made-up firmware depends only on its length and seed and starts with the 8051 long jump 0x02
    // 0x00 0x80. KuLz77Rle must compress it to under three quarters of its size.
    const Bytes firmware = Fx2Device::madeUpFirmware(3000, 9);
    ASSERT_EQ(firmware.size(), 3000u);
    EXPECT_EQ(firmware, Fx2Device::madeUpFirmware(3000, 9));
    EXPECT_NE(firmware, Fx2Device::madeUpFirmware(3000, 10));
    EXPECT_EQ(Bytes(firmware.begin(), firmware.begin() + 3), (Bytes{0x02, 0x00, 0x80}));
    EXPECT_LT(KuLz77Rle::compressBytes(firmware).size(), firmware.size() * 3 / 4) << "compressible";

    // The 8192-byte image starts with 0xC2, followed by vendor 0x7A3E, product 0x0B12 and device
    // 0x1000, each little-endian.
    const Bytes image = Fx2Device::makeBootImage(firmware, 8192, 0x7A3E, 0x0B12, 0x1000);
    ASSERT_EQ(image.size(), 8192u);
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 12),
              (Bytes{0xC2, 0x3E, 0x7A, 0x12, 0x0B, 0x00, 0x10, 0x00, 0x00, 0x0B, 0x00, 0x00}));
    // Loading the image into RAM must give exactly the firmware bytes at addresses 0 to 2999, and
    // nothing else.
    std::map<uint32_t, uint8_t> ram;
    for (uint32_t i = 0; i < firmware.size(); ++i)
        ram[i] = firmware[i];
    EXPECT_EQ(MemFsImages::loadRam(image), ram);

    // The same image also scans as a memory file system with exactly the files FW and SIZE. SIZE
    // holds the image size, 8192, as a little-endian 16-bit value.
    KuDataBuffer<unsigned char> bytes(uint32_t(image.size()), image.data());
    KhwDataBufferMemory memory(bytes);
    KhwMemFileSystem fs(memory, 12, 2);
    fs.setRootFlags(true, false);
    EXPECT_TRUE(fs.scan());
    EXPECT_EQ(fs.getFileNames(), (std::vector<std::string>{"FW", "SIZE"}));
    const KuMemChunk size = fs.getFile("SIZE")->readChunk(0, 2);
    EXPECT_EQ(size[0] | size[1] << 8, 8192);

    // seedBootEeprom writes a boot image of the same firmware into the device's 16384-byte EEPROM,
    // which must load the same RAM.
    Fx2Device device(config());
    device.seedBootEeprom(firmware);
    const Bytes seeded = device.getEepromImage();
    EXPECT_EQ(seeded.size(), 16384u);
    EXPECT_EQ(MemFsImages::loadRam(seeded), ram);
}
