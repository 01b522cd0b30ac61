// Sequences of requests from the input are played against a started camera under zelusb through
// the device I/O calls: I/O control with any code of the driver and any buffer lengths, reads and
// writes on pipes, status-record requests, cancellations, and a device that answers or stays
// silent. At the end the camera is pulled: every request must have completed (exactly once: a
// second completion stops the process), and every block of the driver's pool and every request
// packet must be freed once the device is gone.
//
// Input: u8 flags (bit 0: inline completion); then operations until the end: u8 handle kind (mod
// 4: device, pipe 0x82, pipe 0x08, pipe 0x81), u8 operation (mod 21: the 17 codes, read, write, the
// device answers / falls silent), u8 input length (mod 16) and its bytes, u8 output length (mod 64;
// bit 7 of the kind byte: exactly 40), u8 cancel (bit 0: cancel the handle's requests at once).
#include "driver/zelusb.h"
#include "fuzz/fuzzinput.h"
#include "platform/deviceio/deviceio.h"
#include "platform/kernel/pnpmanager.h"
#include "platform/usbstack/usbbus.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

using namespace platform;
using namespace kusb;

namespace {

// Vendor class interface 0 with bulk IN 0x82, bulk OUT 0x08 and isochronous IN 0x81.
class FuzzCamera : public UsbDeviceModel
{
public:
    std::atomic<bool> answers{true};
    std::atomic<Listener*> listener{nullptr};

    eUsbSpeed speed() const override { return eUsbSpeed::HIGH; }
    std::vector<uint8_t> deviceDescriptor() const override
    {
        return {18, 1, 0, 2, 0, 0, 0, 64, 0x3E, 0x7A, 1, 0, 0, 1, 1, 2, 3, 1};
    }
    std::vector<uint8_t> configurationDescriptor(uint8_t index) const override
    {
        if (index != 0)
            return {};
        return {9, 2, 39, 0, 1, 1, 0, 0x80, 50,              // configuration
                9, 4, 0, 0, 3, 0xFF, 0, 0, 0,                // interface, 3 endpoints
                7, 5, 0x82, 2, 0x00, 0x02, 0,                // bulk IN 512
                7, 5, 0x08, 2, 0x00, 0x02, 0,                // bulk OUT 512
                7, 5, 0x81, 1, 0x00, 0x04, 1};               // isochronous IN 1024
    }
    std::vector<uint8_t> stringDescriptor(uint8_t index, uint16_t) const override
    {
        if (index == 0)
            return {4, 3, 0x09, 0x04};
        if (index > 3)
            return {};
        return {6, 3, uint8_t('A' + index), 0, 'x', 0};
    }
    bool setConfiguration(uint8_t) override { return true; }
    tResult control(const UsbSetupPacket& setup, uint8_t* data, size_t length) override
    {
        if ((setup.bmRequestType & 0x80) && length)
            std::memset(data, 0xC5, length);
        return {eHandshake::ACK, length, true, false};
    }
    tResult bulkIn(uint8_t, uint8_t* data, size_t length, size_t) override
    {
        if (!answers.load())
            return {eHandshake::NAK, 0, false, false};
        size_t n = length < 700 ? length : 700; // a short packet ends longer transfers
        if (n)
            std::memset(data, 0x3C, n);
        return {eHandshake::ACK, n, true, false};
    }
    tResult bulkOut(uint8_t, const uint8_t*, size_t length, size_t) override
    {
        if (!answers.load())
            return {eHandshake::NAK, 0, false, false};
        return {eHandshake::ACK, length, true, false};
    }
    bool isHalted(uint8_t) const override { return false; }
    void clearHalt(uint8_t) override {}
    void portReset() override {}
    void setListener(Listener* l) override { listener = l; }

    void setAnswers(bool on)
    {
        answers = on;
        if (Listener* l = listener.load(); on && l) {
            l->endpointReady(0x82);
            l->endpointReady(0x08);
        }
    }
};

struct Fixture
{
    PnpManager pnp;
    std::unique_ptr<UsbBus> bus;
    Fixture()
    {
        if (zelusb::loadDriver(pnp) != STATUS_SUCCESS)
            std::abort();
        bus = std::make_unique<UsbBus>(pnp);
    }
};

struct Request
{
    OVERLAPPED ov{};
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    KusbDriverTransferRecord record;
    Request() { ov.hEvent = createEvent(true, false); }
    ~Request() { closeHandle(ov.hEvent); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
};

constexpr std::array<uint32_t, 17> kCodes = {
    IOCTL_KUSB_GET_DRIVER_VERSION,      IOCTL_KUSB_GET_CONFIGURATION_DESCRIPTOR,
    IOCTL_KUSB_GET_STRING,              IOCTL_KUSB_GET_DEVICE_DESCRIPTOR,
    IOCTL_KUSB_GET_INTERFACE_INFORMATION, IOCTL_KUSB_GET_INTERFACE_DESCRIPTORS,
    IOCTL_KUSB_GET_CONFIGURATION_HEADER, IOCTL_KUSB_GET_BUSY,
    IOCTL_KUSB_GET_CONTROLLER_NAME,     IOCTL_KUSB_RESET_DEVICE,
    IOCTL_KUSB_RESET_PIPE,              IOCTL_KUSB_SELECT_CONFIGURATION,
    IOCTL_KUSB_SET_QUEUE_MODE,          IOCTL_KUSB_CANCEL_TRANSFER,
    IOCTL_KUSB_GET_TRANSFER_RECORD,     IOCTL_KUSB_CONTROL_TRANSFER,
    IOCTL_KUSB_IDLE_TIME};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture fixture;
    const int64_t irpsBefore = liveIrps();
    FuzzInput in(data, size);
    fixture.bus->setInlineCompletion(in.byte() & 1);
    auto camera = std::make_shared<FuzzCamera>();
    NTSTATUS status = STATUS_PENDING;
    PDEVICE_OBJECT pdo = fixture.bus->plug(camera, &status);
    if (!NT_SUCCESS(status))
        std::abort();
    std::string path = interfacePathFromLinkName(zelusb::extensionOf(IoGetAttachedDevice(pdo))->InterfaceName);

    const char* pipeNames[] = {"", "\\PIPE82", "\\PIPE08", "\\PIPE81"};
    HANDLE handles[4] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
    auto handle = [&](unsigned kind) {
        if (handles[kind] == INVALID_HANDLE_VALUE)
            handles[kind] = createFile(path + pipeNames[kind], GENERIC_READ | GENERIC_WRITE,
                                       kind == 0 ? FILE_SHARE_READ : 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
        return handles[kind];
    };
    std::deque<Request> requests;
    size_t operations = 0;
    while (in.left() >= 4 && operations++ < 64) {
        uint8_t kindByte = in.byte();
        unsigned kind = kindByte % 4;
        unsigned op = in.below(uint32_t(kCodes.size()) + 4);
        size_t inLength = in.below(16);
        Request& r = requests.emplace_back();
        for (size_t i = 0; i < inLength; ++i)
            r.in.push_back(in.byte());
        size_t outLength = (kindByte & 0x80) ? kKusbRecordSize : in.below(64);
        bool cancel = in.byte() & 1;
        HANDLE h = handle(kind);
        if (h == INVALID_HANDLE_VALUE) {
            requests.pop_back();
            continue;
        }
        r.out.assign(outLength, 0);
        if (op < kCodes.size()) {
            uint8_t* outBuffer = outLength ? r.out.data() : nullptr;
            if (kCodes[op] == IOCTL_KUSB_GET_TRANSFER_RECORD && outLength == kKusbRecordSize)
                outBuffer = r.record.data();
            deviceIoControl(h, kCodes[op], r.in.empty() ? nullptr : r.in.data(), DWORD(r.in.size()),
                            outBuffer, DWORD(outLength), nullptr, &r.ov);
        } else if (op == kCodes.size()) {
            r.out.resize(r.in.size() * 64);
            readFile(h, r.out.empty() ? nullptr : r.out.data(), DWORD(r.out.size()), nullptr, &r.ov);
        } else if (op == kCodes.size() + 1) {
            r.out.resize(r.in.size() * 64);
            writeFile(h, r.out.empty() ? nullptr : r.out.data(), DWORD(r.out.size()), nullptr, &r.ov);
        } else {
            camera->setAnswers(op == kCodes.size() + 2);
            requests.pop_back();
            continue;
        }
        if (cancel)
            cancelIo(h);
    }

    // Pulled with requests pending: the removal cancels what the device still holds.
    fixture.bus->unplug(pdo);
    for (Request& r : requests)
        if (waitForSingleObject(r.ov.hEvent, 20'000) != WAIT_OBJECT_0)
            std::abort(); // a request never completed
    for (HANDLE h : handles)
        if (h != INVALID_HANDLE_VALUE)
            closeHandle(h);
    fixture.bus->waitIdle();
    waitForWorkItems();
    requests.clear();
    if (poolLiveCount(zelusb::kPoolTag) != 0 || liveIrps() != irpsBefore)
        std::abort();
    return 0;
}
