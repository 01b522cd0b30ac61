// The FPGA camera's memory files "/client0.ini", "/client1.ini" and "/fpgatype" with arbitrary
// contents, read from a camera memory file system in a host buffer as construction reads them, and
// the design the camera would then load. Every refusal is one of the camera's own errors; a
// description that passes gives a kind with designs, at most 16 RAM entries and 1 to 4 sensors on
// port ids 1 to 4; a design that is chosen names a plain file that, joined to a designs folder,
// stays inside that folder.
// Input: a control byte (bit 0: "/client0.ini" present, bit 1: the first kind is 12 rather than 8,
// bits 2-3: the requested design, bits 4-5: the sensor link of a board without "/client1.ini"),
// two length bytes (those of "/client0.ini" and "/fpgatype", modulo the input left), the three
// files in that order, "/client1.ini" being the rest.
#include "foundation/memory/kudatabuffer.h"
#include "foundation/files/kufileutils.h"
#include "foundation/files/kuinireader.h"
#include "fuzz/fuzzcameramemory.h"
#include "fuzz/fuzzinput.h"
#include "usb/kusbfpgacamerafx2.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace {

using FC = KusbFpgaCameraFX2;

const std::string kMount = "//FUZZ/fpgacamera";
const std::string kDesigns = "/opt/zelbrisko/designs/";

// The camera's own refusals; anything else escapes and is a finding.
bool refused(const std::function<void()>& action)
{
    try {
        action();
        return false;
    } catch (const KxUsbFpgaCameraFX2&) {
        return true;
    } catch (const KxIniSectionOrEntryNotFound&) {
        return true;
    }
}

void writeOrRemove(const std::string& name, bool present, const uint8_t* bytes, size_t length)
{
    const std::string path = kMount + "/" + name;
    if (present)
        kuWriteFile(path, KuDataBuffer<unsigned char>(uint32_t(length), bytes));
    else if (kuFileExists(path))
        kuRemove(path, false);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzMountCameraMemory(kMount);
    FuzzInput input(data, size);
    const uint8_t control = input.byte();
    const size_t lengths = input.left() >= 2 ? input.left() - 2 : 0;
    const size_t client0Length = input.byte() % (lengths + 1);
    const size_t fpgatypeLength = input.byte() % (lengths - client0Length + 1);
    const uint8_t* files = input.rest();
    writeOrRemove("client0.ini", control & 1, files, client0Length);
    writeOrRemove("fpgatype", true, files + client0Length, fpgatypeLength);
    const size_t client1Length = input.left() - client0Length - fpgatypeLength;
    writeOrRemove("client1.ini", true, files + client0Length + fpgatypeLength, client1Length);

    FC::tBoardDescription board;
    std::shared_ptr<KuIniReader> client0;
    const uint32_t firstKind = control & 2 ? FC::KIND_QKV : FC::KIND_BOARD_FROM_INI;
    if (refused([&] { board = FC::describeBoard(kMount, firstKind, KhwDeviceKey(), client0); }))
        return 0;
    fuzzRequire(board.kind == FC::KIND_GQX || board.kind == FC::KIND_YDK || board.kind == FC::KIND_QKV);
    fuzzRequire(bool(client0) == bool(control & 1));
    if (!client0)
        fuzzRequire(board.ramSize == FC::kOldBoardRamSize &&
                    board.hardwareId == (board.fpgaPart == "3s1000fg320" ? 2u : 1u));

    uint32_t ports = 1;
    uint32_t link = (control >> 4) & 3;
    KuIniReader client1(kMount + "/client1.ini", true, KuIniReader::MODE_READ_ONLY, false);
    std::vector<FC::tIniSensor> sensors;
    if (!refused([&] { sensors = FC::parseSensorIni(client1, KhwDeviceKey()); })) {
        fuzzRequire(!sensors.empty() && sensors.size() <= FC::kMaxSensors);
        for (const FC::tIniSensor& sensor : sensors) {
            fuzzRequire(sensor.portId >= 1 && sensor.portId <= 4);
            fuzzRequire(sensor.type == 0x601 || sensor.type == 0x602);
        }
        ports = uint32_t(sensors.size());
        link = FC::SENSOR_LINK_XEP2;
    }

    FC::tDesignInputs in;
    in.kind = board.kind;
    in.requestedDesign = FC::DESIGN_UNPROGRAMMED + ((control >> 2) & 3);
    in.fpgaPart = board.fpgaPart;
    in.hardwareId = board.hardwareId;
    in.sensorLink = link;
    in.portCount = ports;
    in.productId = link == FC::SENSOR_LINK_XEP2 ? 0xFC00 : 0xFC12;
    FC::tDesignChoice choice;
    if (refused([&] { choice = FC::chooseDesign(in, KhwDeviceKey()); })) {
        fuzzRequire(!FC::isSupportedFpgaPart(board.fpgaPart) || board.hardwareId > FC::kMaxHardwareId);
        return 0;
    }
    fuzzRequire(FC::isSupportedFpgaPart(board.fpgaPart) && board.hardwareId <= FC::kMaxHardwareId);
    fuzzRequire(FC::isPlainFileName(choice.fileName));
    const std::filesystem::path inFolder = std::filesystem::path(kDesigns + choice.fileName).lexically_normal();
    fuzzRequire(inFolder.parent_path() == std::filesystem::path(kDesigns).parent_path());
    fuzzRequire(std::filesystem::path(choice.fileName).lexically_normal() == std::filesystem::path(choice.fileName));
    fuzzRequire(!std::filesystem::path(choice.fileName).has_parent_path());
    return 0;
}
