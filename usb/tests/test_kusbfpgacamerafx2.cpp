// KusbFpgaCameraFX2 on simulated FPGA cameras: the decisions of construction (kind, RAM, FPGA
// part, hardware id, board revision, sensors of "/client1.ini"), the bounds of what the camera's
// memory may say, the design choice, the design clock and init on every simulated board.
#include "usb/tests/fpgacameraharness.h"
#include "hardware/khwmemfilesystem.h"
#include "hardware/khwdatabuffermemory.h"
#include "foundation/log/tests/levellogcapture.h"

#include "foundation/properties/kupropertyreference.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/khwfpgadesigns.h"
#include "hardware/khwpropaccess.h"
#include "sim/i2ccy22393.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace usbtest;
using FC = KusbFpgaCameraFX2;

namespace {

// Turns text into the bytes of a simulated memory file, with no terminating zero, so a spec file
// holds exactly the characters given.
std::vector<uint8_t> text(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// A "/client0.ini" of that board, part, hardware id and RAM entries.
std::string client0(const std::string& board, const std::string& part, const std::string& id,
                    const std::string& ram)
{
    // The ram text is appended after the board name with no header of its own, so a leading
    // "ram_count=" line lands in the [BOARD] section and any "[RAMn]" sections follow it. Board,
    // part and id go in as given, which lets cases write malformed parts or ids into the camera's
    // memory.
    return "[FPGA0]\ntype=" + part + "\nhardware_id=" + id + "\n[BOARD]\nname=" + board + "\n" + ram;
}

// Fixture for the plain tests of this file. openCamera, plugCamera, unplug, m_sim and m_camera
// come from FpgaCameraTest.
class KusbFpgaCameraFX2Test : public FpgaCameraTest
{
protected:
    // Writes into the CY22393 of the board since the last clear.
    size_t clockWrites()
    {
        // Counts only writes to I2C address 0x69, the address the clock chip is fetched at in the
        // tests below. The bus log keeps growing, so callers clear it right before the step whose
        // writes they mean to count.
        size_t writes = 0;
        for (const sim::I2cOp& op : m_sim->getI2cBus().getLog())
            writes += op.kind == sim::I2cOp::WRITE && op.address == 0x69 ? 1 : 0;
        return writes;
    }
    float illuminationStep()
    {
        // Reads the step of the illumination intensity property from m_camera, so it is only valid
        // after openCamera.
        return m_camera->getPropertyReference(uint32_t(PROPID_CAM_ILLUMINATION_INTENSITY_F)).getStep<float>();
    }
};

} // namespace

// ---- construction: kind, RAM, part and hardware id from the camera's memory

struct tBoardCase
{
    // Becomes the test's name through the name generator given to the instantiation.
    const char* name;
    // Product id handed to fpgaPreset to pick the simulated board and its memory.
    uint16_t product;
    // files replaced ("" removes the file)
    std::vector<std::pair<std::string, std::string>> files;
    // Expected results after construction alone: the camera kind, the FPGA RAM size in bytes, the
    // part text and the hardware id.
    uint32_t kind;
    uint32_t ramSize;
    const char* part;
    uint32_t hardwareId;
};

// Each parameter builds its own spec and opens a fresh camera, so no case sees another's memory.
class BoardDescription : public KusbFpgaCameraFX2Test, public ::testing::WithParamInterface<tBoardCase>
{
};

TEST_P(BoardDescription, DecidesKindRamPartAndHardwareId)
{
    const tBoardCase& c = GetParam();
    // Starts from the product's preset memory and edits it file by file, so a case lists only what
    // differs from the preset.
    sim::CameraSpec spec = sim::CameraSpec::fpgaPreset(c.product);
    for (const auto& [name, content] : c.files) {
        // Empty content means removal, so a case cannot set a file to empty text.
        if (content.empty())
            spec.files.erase(name);
        else
            spec.files[name] = text(content);
    }
    // No init is called, so all four checked values must come from construction.
    FC& camera = openCamera(spec);
    EXPECT_EQ(camera.getCameraKind(), c.kind);
    EXPECT_EQ(camera.getFpgaRamSize(), c.ramSize);
    EXPECT_EQ(camera.getFpgaPart(), c.part);
    EXPECT_EQ(camera.getHardwareId(), c.hardwareId);
}

// A single RAM of 67108864 bytes, which is 0x4000000, the size the cases expect wherever this text
// is used.
const std::string kOneRam = "ram_count=1\n[RAM0]\nsize=67108864\n";

// Traced from the cases: "Qkv" keeps the preset and gets KIND_QKV with 0x2000000 bytes. The same
// product without client0.ini falls back to "fpgatype" and becomes KIND_GQX with 0x4000000.
// "TwoRams" sums 33554432 + 33554432 = 67108864 = 0x4000000. "NoBoardName" has no [BOARD] or
// ram_count and reports RAM 0. On the older product, part 3s1000fg320 from "fpgatype" gives
// hardware id 2, while another part or none gives 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoardDescription,
    ::testing::Values(
        tBoardCase{"Qkv", 0xFB10, {}, FC::KIND_QKV, 0x2000000, "3s1000fg320", 1},
        tBoardCase{"QkvWithoutClient0", 0xFB10, {{"client0.ini", ""}, {"fpgatype", "3s400fg320"}}, FC::KIND_GQX,
                   0x4000000, "3s400fg320", 1},
        tBoardCase{"OldStyle3s1000", 0xFC12, {{"client0.ini", ""}, {"fpgatype", "3s1000fg320"}}, FC::KIND_GQX,
                   0x4000000, "3s1000fg320", 2},
        tBoardCase{"OldStyleOtherPart", 0xFC12, {{"client0.ini", ""}, {"fpgatype", "3s200fg320"}}, FC::KIND_GQX,
                   0x4000000, "3s200fg320", 1},
        tBoardCase{"OldStyleWithoutPart", 0xFC12, {{"client0.ini", ""}}, FC::KIND_GQX, 0x4000000, "", 1},
        tBoardCase{"BoardZelGQ2", 0xFC12, {{"client0.ini", client0("ZelGQ2", "3s1000fg320", "1", kOneRam)}},
                   FC::KIND_YDK, 0x4000000, "3s1000fg320", 1},
        tBoardCase{"OtherBoard", 0xFC12, {{"client0.ini", client0("ZelGQ1", "3s400fg320", "3", kOneRam)}},
                   FC::KIND_GQX, 0x4000000, "3s400fg320", 3},
        tBoardCase{"NoBoardName", 0xFC12, {{"client0.ini", "[FPGA0]\ntype=3s400fg320\nhardware_id=1\n"}},
                   FC::KIND_GQX, 0, "3s400fg320", 1},
        tBoardCase{"TwoRams", 0xFC12,
                   {{"client0.ini", client0("ZelGQ1", "3s1000fg320", "2",
                                            "ram_count=2\n[RAM0]\nsize=33554432\n[RAM1]\nsize=33554432\n")}},
                   FC::KIND_GQX, 0x4000000, "3s1000fg320", 2},
        tBoardCase{"Wqz", 0x00F2, {}, FC::KIND_WQZ, 0x100000, "3s400fg320", 0}),
    [](const ::testing::TestParamInfo<tBoardCase>& info) { return std::string(info.param.name); });

TEST_F(KusbFpgaCameraFX2Test, RamListBeyondItsBoundsIsRefused)
{
    // Each case writes its RAM list into client0.ini and requires only that the constructor's
    // message contain the fragment. Three sizes of 2000000000 sum to 6000000000, above 4294967296,
    // so the total is refused though each size is positive. ram_count=2 with only [RAM0] fails
    // naming RAM1.
    const struct
    {
        const char* ram;
        const char* message;
    } cases[] = {
        {"ram_count=-1\n", "invalid ram_count -1"},
        {"ram_count=17\n", "invalid ram_count 17"},
        {"ram_count=1\n[RAM0]\nsize=0\n", "invalid size in RAM0"},
        {"ram_count=1\n[RAM0]\nsize=-4096\n", "invalid size in RAM0"},
        {"ram_count=3\n[RAM0]\nsize=2000000000\n[RAM1]\nsize=2000000000\n[RAM2]\nsize=2000000000\n",
         "RAM size beyond 4 GiB"},
        {"ram_count=2\n[RAM0]\nsize=4096\n", "RAM1"},
    };
    // Each case plugs a fresh device and unplugs it at the end, so a failed construction leaves
    // nothing plugged for the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ram);
        sim::CameraSpec spec = sim::CameraSpec::fpgaPreset(0xFC12);
        spec.files["client0.ini"] = text(client0("ZelGQ1", "3s1000fg320", "2", c.ram));
        plugCamera(spec);
        // The camera is a local inside the lambda, so construction alone must throw; find is used
        // because the cases give fragments, not whole messages.
        EXPECT_NE(thrownText([&] { FpgaCameraUnderTest camera(nullptr, keyOf(m_sim)); }).find(c.message),
                  std::string::npos);
        unplug(m_sim);
    }
}

// A memory whose chain of files breaks at the board's description: the camera says that its
// memory is broken, not that its part is unsupported; without the description on an intact
// memory (and no older "fpgatype") the part is unknown, as before.
TEST_F(KusbFpgaCameraFX2Test, ABoardDescriptionLostToABreakIsSaidAsABrokenMemory)
{
    // Returns a copy of the memory image with one byte inside the named file flipped. A file
    // system built over the image with arguments 12 and 2 and root flags true, false is only used
    // to find the file's address. If the file is absent the image comes back unchanged.
    const auto broken = [](std::vector<uint8_t> image, const char* name) {
        KuDataBuffer<unsigned char> buffer(uint32_t(image.size()), image.data());
        KhwDataBufferMemory memory(buffer);
        KhwMemFileSystem root(memory, 12, 2);
        root.setRootFlags(true, false);
        root.scan();
        const KhwMemFile file = root.getFile(name);
        if (file.get())
            image[file->getAddress() + 5] ^= 0xFF;
        return image;
    };
    const sim::CameraSpec spec = sim::CameraSpec::fpgaPreset(0xFC12);
    auto camera = plugCamera(spec);
    // The image is replaced on the plugged device before the camera is built, so construction
    // reads the damaged memory and reports it as broken.
    camera->getBootEeprom().setImage(broken(camera->getBootEeprom().getImage(), "client0.ini"));
    EXPECT_EQ(thrownText([&] { FpgaCameraUnderTest opened(nullptr, keyOf(m_sim)); }),
              "KusbFpgaCameraFX2::init the camera's memory is broken: the board's description (\"client0.ini\") "
              "cannot be read");
    unplug(m_sim);
    // Second half: the same preset with client0.ini removed instead of damaged. Construction
    // passes here, and the part is only refused once init chooses a design.
    sim::CameraSpec without = spec;
    without.files.erase("client0.ini");
    plugCamera(without);
    EXPECT_EQ(thrownText([&] {
                  FpgaCameraUnderTest opened(nullptr, keyOf(m_sim));
                  // Design files are searched for in designDir alone (second directory empty).
                  // checkPending makes init's pending work run inside the lambda, so its failure
                  // is caught there.
                  opened.setBitFileSearchDirs(designDir(), std::string());
                  opened.init(KusbFpgaCameraFX2::DESIGN_GRABBER_ONLY).checkPending();
              }),
              "KusbFpgaCameraFX2::init unsupported FPGA part");
    unplug(m_sim);
}

TEST_F(KusbFpgaCameraFX2Test, BoardRevisionAnswerDecidesRevisionAndStartOption)
{
    // Answer 5 gives revision 9999, logged as "NEW", and start option 0x101, the same option as
    // revision 3.1. Answer 3 gives revision 300 and option 1.
    const struct
    {
        int answer;
        uint32_t revision;
        const char* line;
        uint16_t startOption;
    } cases[] = {
        // an unidentified board counts as newer than every known one
        {5, 9999, "board rev NEW", 0x101},
        {4, 301, "board rev 3.1", 0x101},
        {3, 300, "board rev 3.0", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // The capture starts before the camera opens, so construction's INFO lines are caught.
        // Being scoped to the loop body, each case sees only its own lines.
        LevelLogCapture log(KULOG_INFO);
        sim::CameraSpec spec = sim::CameraSpec::fpgaPreset(0xFC12);
        spec.boardAnswer = c.answer;
        FC& camera = openCamera(spec);
        EXPECT_EQ(camera.getHardwareRevision(), c.revision);
        EXPECT_NE(log.find(c.line), "");
        EXPECT_EQ(camera.getFpgaStartOption(), c.startOption);
        // The hardware revision property exists only for a known revision, so 9999 leaves it
        // unpublished.
        EXPECT_EQ(camera.getPropertyReference(uint32_t(PROPID_DEVICE_HARDWARE_REVISION_I)).isValid(),
                  c.revision != 9999);
        // The camera is released before unplug, so nothing still refers to the device when the
        // next case plugs a new one.
        m_camera.reset();
        unplug(m_sim);
    }
}

TEST_F(KusbFpgaCameraFX2Test, MultiSensorBoardIsMasterOnlyWithSerialNumber)
{
    // Serial 0 and 1000: a nonzero serial alone makes the camera multi-camera master and puts it
    // in synchronized ports mode. Kind, sensor link and FPGA binning are checked to be the same
    // for both serials.
    for (uint32_t serial : {0u, 1000u}) {
        SCOPED_TRACE(serial);
        sim::CameraSpec spec = sim::CameraSpec::fpgaPreset(0xFC00);
        spec.serial = serial;
        FC& camera = openCamera(spec);
        EXPECT_EQ(camera.isMultiCameraMaster(), serial != 0);
        EXPECT_EQ(camera.isSynchronizedPortsMode(), serial != 0);
        EXPECT_EQ(camera.getCameraKind(), FC::KIND_YDK);
        EXPECT_EQ(camera.getSensorLink(), FC::SENSOR_LINK_XEP2);
        EXPECT_TRUE(camera.hasFpgaBinning()); // the sensors sit behind serializers
        m_camera.reset();
        unplug(m_sim);
    }
}

TEST_F(KusbFpgaCameraFX2Test, DesignsOfferedAndDefaultByKind)
{
    // For each product, lists the designs it offers and its default. After construction the design
    // property reads DESIGN_UNPROGRAMMED whatever the default is.
    const struct
    {
        uint16_t product;
        std::vector<uint32_t> offered;
        uint32_t defaultDesign;
    } cases[] = {
        {0x00F2, {FC::DESIGN_FIXED_MARKER_TRACKING, FC::DESIGN_BLOB_MARKER_TRACKING}, FC::DESIGN_FIXED_MARKER_TRACKING},
        {0xFC12, {FC::DESIGN_GRABBER_ONLY}, FC::DESIGN_GRABBER_ONLY},
        {0xFB10, {FC::DESIGN_BLOB_MARKER_TRACKING}, FC::DESIGN_BLOB_MARKER_TRACKING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.product);
        FC& camera = openCamera(sim::CameraSpec::fpgaPreset(c.product));
        const KuPropertyReference design = camera.getPropertyReference(uint32_t(PROPID_CAM_FPGA_DESIGN_E));
        ASSERT_TRUE(design.isValid());
        EXPECT_EQ(design.get<unsigned long>(), FC::DESIGN_UNPROGRAMMED);
        EXPECT_EQ(design.getDefault<unsigned long>(), c.defaultDesign);
        // Walks every value from DESIGN_UNPROGRAMMED to DESIGN_BLOB_MARKER_TRACKING, relying on
        // the design values lying in that range, and looks each one up as a property id.
        // Unprogrammed must exist on every product, and the others exactly when the product offers
        // them.
        for (uint32_t value = FC::DESIGN_UNPROGRAMMED; value <= FC::DESIGN_BLOB_MARKER_TRACKING; ++value) {
            const bool expected = value == FC::DESIGN_UNPROGRAMMED ||
                                  std::find(c.offered.begin(), c.offered.end(), value) != c.offered.end();
            EXPECT_EQ(camera.getPropertyReference(value).isValid(), expected) << std::hex << value;
        }
        m_camera.reset();
        unplug(m_sim);
    }
}

// ---- "/client1.ini"

struct tSensorIniCase
{
    const char* name;
    // Full text of "/client1.ini"; an empty text means the file is removed from the preset.
    const char* ini;
    // empty: no failure expected
    const char* failure;
    // Expected port id and monochrome flag for each port in order, plus the pipeline count. They
    // are unused when a failure is expected.
    std::vector<uint32_t> portIds;
    std::vector<bool> monochrome;
    uint32_t pipelines;
};

class SensorIni : public KusbFpgaCameraFX2Test, public ::testing::WithParamInterface<tSensorIniCase>
{
};

TEST_P(SensorIni, CreatesThePortsOrRefuses)
{
    const tSensorIniCase& c = GetParam();
    sim::CameraSpec spec = sim::CameraSpec::fpgaPreset(0xFC00);
    // The text is stored first and erased when empty, so an empty ini stands for a missing file,
    // not an empty one.
    spec.files["client1.ini"] = text(c.ini);
    if (std::string(c.ini).empty())
        spec.files.erase("client1.ini");
    plugCamera(spec);
    // *c.failure tests for a nonempty message. Failure cases stop after comparing the
    // constructor's text, with no port checks.
    if (*c.failure) {
        EXPECT_EQ(thrownText([&] { FpgaCameraUnderTest camera(nullptr, keyOf(m_sim)); }), c.failure);
        return;
    }
    // Built without init: ports, sensor count and pipelines all come from reading client1.ini at
    // construction.
    FpgaCameraUnderTest camera(nullptr, keyOf(m_sim));
    ASSERT_EQ(camera.getPorts().size(), c.portIds.size());
    EXPECT_EQ(camera.getSensorCount(), c.portIds.size());
    for (size_t i = 0; i < c.portIds.size(); ++i) {
        EXPECT_EQ(camera.getPorts()[i].portId, c.portIds[i]) << i;
        // A nonzero portFlag is what marks a monochrome sensor in these checks.
        EXPECT_EQ(camera.getPorts()[i].portFlag != 0, c.monochrome[i]) << i;
    }
    EXPECT_EQ(camera.getPipelineCount(), c.pipelines);
}

// BOARD is the board section the parser accepts. YDK_FAIL prefixes the messages raised once that
// board check has passed.
#define BOARD "[BOARD]\nname=ZelXEP2\n"
#define YDK_FAIL(what) "KusbFpgaCameraFX2::readSensorIniFile client1.ini: " what

// Traced from the cases: ports 1 and 2 alone give one pipeline, while any case using port 3 or
// above, even a single sensor given by sensor_id=3, gives two. sensor_id stands in when
// sensor_port is absent, and with neither the ports are numbered 1, 2 by position. Monochrome
// defaults to false. A missing num_sensors is refused like 0, a count of 5 is refused while 4
// passes, and ports 0 and 5 are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, SensorIni,
    ::testing::Values(
        tSensorIniCase{"FourPortsTwoPipelines", BOARD "num_sensors=4\n"
                                                      "[SENSOR0]\ntype=MT9V024\nmonochrome=1\nsensor_port=1\n"
                                                      "[SENSOR1]\ntype=MT9V024\nmonochrome=0\nsensor_port=2\n"
                                                      "[SENSOR2]\ntype=MT9V022\nmonochrome=1\nsensor_port=3\n"
                                                      "[SENSOR3]\ntype=MT9V022\nmonochrome=1\nsensor_port=4\n",
                       "", {1, 2, 3, 4}, {true, false, true, true}, 2},
        tSensorIniCase{"TwoPortsOnePipeline", BOARD "num_sensors=2\n[SENSOR0]\ntype=MT9V024\nsensor_port=1\n"
                                                    "[SENSOR1]\ntype=MT9V024\nsensor_port=2\n",
                       "", {1, 2}, {false, false}, 1},
        tSensorIniCase{"SensorIdWithoutSensorPort", BOARD "num_sensors=1\n[SENSOR0]\ntype=MT9V022\nsensor_id=3\n", "",
                       {3}, {false}, 2},
        tSensorIniCase{"PortIdMissing", BOARD "num_sensors=2\n[SENSOR0]\ntype=MT9V022\n[SENSOR1]\ntype=MT9V022\n", "",
                       {1, 2}, {false, false}, 1},
        tSensorIniCase{"NoFile", "", "KusbFpgaCameraFX2::readSensorIniFile client1.ini not found", {}, {}, 0},
        tSensorIniCase{"OtherBoard", "[BOARD]\nname=ZelGQ2\nnum_sensors=1\n",
                       "KusbFpgaCameraFX2::readSensorIniFile: Unsupported device connect!", {}, {}, 0},
        tSensorIniCase{"WrongType", BOARD "num_sensors=1\n[SENSOR0]\ntype=MT9M001\nsensor_port=1\n",
                       YDK_FAIL("Invalid sensor class type for ZelYDK!"), {}, {}, 0},
        tSensorIniCase{"NoSensors", BOARD "num_sensors=0\n", YDK_FAIL("invalid num_sensors 0"), {}, {}, 0},
        tSensorIniCase{"CountMissing", BOARD, YDK_FAIL("invalid num_sensors 0"), {}, {}, 0},
        tSensorIniCase{"FiveSensors", BOARD "num_sensors=5\n", YDK_FAIL("invalid num_sensors 5"), {}, {}, 0},
        tSensorIniCase{"PortZero", BOARD "num_sensors=1\n[SENSOR0]\ntype=MT9V022\nsensor_port=0\n",
                       YDK_FAIL("invalid sensor port 0 in SENSOR0"), {}, {}, 0},
        tSensorIniCase{"PortFive", BOARD "num_sensors=1\n[SENSOR0]\ntype=MT9V022\nsensor_port=5\n",
                       YDK_FAIL("invalid sensor port 5 in SENSOR0"), {}, {}, 0}),
    [](const ::testing::TestParamInfo<tSensorIniCase>& info) { return std::string(info.param.name); });

#undef BOARD
#undef YDK_FAIL

// ---- the design choice

struct tChoiceCase
{
    const char* name;
    // Inputs fed to the static design choice; the other fields are the expected file name, date
    // text (empty where none), and indexed-8 and downsampling support.
    FC::tDesignInputs inputs;
    const char* fileName;
    const char* date;
    bool indexed8;
    bool downsampling;
};

// Plain TestWithParam: chooseDesign is static and needs no simulated camera or fixture.
class DesignChoice : public ::testing::TestWithParam<tChoiceCase>
{
};

TEST_P(DesignChoice, NamesFileDateAndFormats)
{
    const tChoiceCase& c = GetParam();
    // A default KhwDeviceKey is passed, so the result depends on the inputs alone.
    const FC::tDesignChoice choice = FC::chooseDesign(c.inputs, KhwDeviceKey());
    EXPECT_EQ(choice.fileName, c.fileName);
    EXPECT_EQ(choice.date, c.date);
    EXPECT_EQ(choice.supportsIndexed8, c.indexed8);
    EXPECT_EQ(choice.supportsDownsampling, c.downsampling);
}

// Sets each input field. The product defaults to 0xFC12, so only cases that depend on another
// product name one.
FC::tDesignInputs inputs(uint32_t kind, uint32_t design, const char* part, uint32_t id, uint32_t link,
                         uint32_t ports, uint16_t product = 0xFC12)
{
    FC::tDesignInputs in;
    in.kind = kind;
    in.requestedDesign = design;
    in.fpgaPart = part;
    in.hardwareId = id;
    in.sensorLink = link;
    in.portCount = ports;
    in.productId = product;
    return in;
}

// Traced from the cases: the file name carries the design prefix, the kind's name, the hardware id
// and the part. Grabber-only with id 2 on 3s400fg320 gives
// grb_gq1_2_3s400fg320_uca2_1_scx_1_3.bit. Link 1 adds "scx", 3 "vip" and 4 "xep2". On 0x00F2 a
// grabber-only request yields the same fmt file as fixed marker tracking. The same grabber design
// on 3s1000fg320 has a date and both formats with one port, and neither with two ports.
INSTANTIATE_TEST_SUITE_P(
    Cases, DesignChoice,
    ::testing::Values(
        tChoiceCase{"WqzFixed", inputs(9, FC::DESIGN_FIXED_MARKER_TRACKING, "3s400fg320", 0, 0, 3, 0x00F2),
                    "fmt_wqz_1_3s400fg320_0.bit", "2005/06/22", false, false},
        tChoiceCase{"WqzGrabberOnly", inputs(9, FC::DESIGN_GRABBER_ONLY, "3s1000fg320", 0, 0, 3, 0x00F2),
                    "fmt_wqz_1_3s1000fg320_0.bit", "2005/06/22", false, false},
        tChoiceCase{"WqzBlob", inputs(9, FC::DESIGN_BLOB_MARKER_TRACKING, "3s400fg320", 0, 0, 3, 0x00F2),
                    "bmt_wqz_1_3s400fg320_0.bit", "2005/10/23", false, false},
        tChoiceCase{"GqxSmallPartNoDate", inputs(10, FC::DESIGN_GRABBER_ONLY, "3s400fg320", 2, 1, 1),
                    "grb_gq1_2_3s400fg320_uca2_1_scx_1_3.bit", "", false, false},
        tChoiceCase{"GqxLargePart", inputs(10, FC::DESIGN_GRABBER_ONLY, "3s1000fg320", 2, 1, 1),
                    "grb_gq1_2_3s1000fg320_uca2_1_scx_1_3.bit", "2010/04/13", true, true},
        tChoiceCase{"GqxTwoPorts", inputs(10, FC::DESIGN_GRABBER_ONLY, "3s1000fg320", 2, 1, 2),
                    "grb_gq1_2_3s1000fg320_uca2_1_scx_1_3.bit", "", false, false},
        tChoiceCase{"GqxVideoInput", inputs(10, FC::DESIGN_GRABBER_ONLY, "3s400fg320", 1, 3, 1, 0xFCC1),
                    "grb_gq1_1_3s400fg320_uca2_1_vip_1_3.bit", "2010/05/03", false, false},
        tChoiceCase{"YdkXep2", inputs(11, FC::DESIGN_GRABBER_ONLY, "3s1000fg320", 1, 4, 4, 0xFC00),
                    "grb_gq2_1_3s1000fg320_uca2_1_xep2_1_3.bit", "2010/06/09", true, false},
        tChoiceCase{"YdkOnePortId1", inputs(11, FC::DESIGN_GRABBER_ONLY, "3s400fg320", 1, 1, 1),
                    "grb_gq2_1_3s400fg320_uca2_1_scx_1_3.bit", "2009/07/01", true, false},
        tChoiceCase{"YdkOnePortId2", inputs(11, FC::DESIGN_GRABBER_ONLY, "3s400fg320", 2, 1, 1),
                    "grb_gq2_2_3s400fg320_uca2_1_scx_1_3.bit", "", true, false},
        tChoiceCase{"Qkv", inputs(12, FC::DESIGN_BLOB_MARKER_TRACKING, "3s1000fg320", 1, 0, 1, 0xFB10),
                    "bmt_qkv_1_3s1000fg320_uca2_1_sc10_1_3.bit", "2009/01/30", true, false}),
    [](const ::testing::TestParamInfo<tChoiceCase>& info) { return std::string(info.param.name); });

TEST_F(KusbFpgaCameraFX2Test, DesignChoiceTakesOnlyKnownPartsAndSmallIds)
{
    // Parts are accepted only from a known set. Texts with ".." or "/" are refused with the same
    // message as the empty text and 3s200fg320, although construction accepts 3s200fg320 from
    // "fpgatype". Hardware ids 100 and 4294967295 are refused and printed in decimal.
    const struct
    {
        const char* part;
        uint32_t id;
        const char* message;
    } cases[] = {
        {"../../etc/x", 1, "KusbFpgaCameraFX2::init unsupported FPGA part"},
        {"3s400fg320/../x", 1, "KusbFpgaCameraFX2::init unsupported FPGA part"},
        {"3s200fg320", 1, "KusbFpgaCameraFX2::init unsupported FPGA part"},
        {"", 1, "KusbFpgaCameraFX2::init unsupported FPGA part"},
        {"3s400fg320", 100, "KusbFpgaCameraFX2::init invalid hardware id 100"},
        {"3s400fg320", 0xFFFFFFFF, "KusbFpgaCameraFX2::init invalid hardware id 4294967295"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part);
        const FC::tDesignInputs in = inputs(10, FC::DESIGN_GRABBER_ONLY, c.part, c.id, 1, 1);
        EXPECT_EQ(thrownText([&] { FC::chooseDesign(in, KhwDeviceKey()); }), c.message);
    }
    // isPlainFileName refuses empty names, names with either kind of slash, and any name
    // containing ".." anywhere. A name as the design choice builds it passes.
    for (const char* name : {"", "a/b.bit", "a\\b.bit", "..bit", "x..y"})
        EXPECT_FALSE(FC::isPlainFileName(name)) << name;
    EXPECT_TRUE(FC::isPlainFileName("grb_gq1_2_3s400fg320_uca2_1_scx_1_3.bit"));
}

// ---- the design clock

TEST_F(KusbFpgaCameraFX2Test, DesignClockIsSentOnceAndNeverOnTheMultiSensorBoard)
{
    FpgaCameraUnderTest& camera = openCamera(sim::CameraSpec::fpgaPreset(0xFC12));
    // Product 0xFC12 has its clock chip on I2C bus 2 at 0x69; the fixture's write count relies on
    // that address.
    auto* clock = m_sim->chip<sim::Cy22393>(2, 0x69);
    ASSERT_NE(clock, nullptr);
    m_sim->getI2cBus().clearLog();
    // checkPending makes the writes happen before they are counted.
    camera.setDesignClockMHz(40.0f).checkPending();
    EXPECT_GT(clockWrites(), 0u);
    // Output 3 must be within 0.1% of 40 MHz, that is within 40000 Hz.
    EXPECT_NEAR(clock->clock(3), 40e6, 40e6 * 1e-3);
    m_sim->getI2cBus().clearLog();
    // Asking for the clock already set returns an empty pending result and writes nothing, so
    // repeating a request reaches no hardware.
    EXPECT_TRUE(camera.setDesignClockMHz(40.0f).isEmpty());
    EXPECT_EQ(clockWrites(), 0u);
    m_camera.reset();
    unplug(m_sim);

    // On the multi-sensor product no clock write happens even on the first request.
    FpgaCameraUnderTest& ydk = openCamera(sim::CameraSpec::fpgaPreset(0xFC00));
    m_sim->getI2cBus().clearLog();
    EXPECT_TRUE(ydk.setDesignClockMHz(40.0f).isEmpty());
    EXPECT_EQ(clockWrites(), 0u);
}

TEST_F(KusbFpgaCameraFX2Test, TrackingCameraRunsItsRamClockAtTwiceTheDesignClock)
{
    FpgaCameraUnderTest& camera = openCamera(sim::CameraSpec::fpgaPreset(0x00F2));
    // The tracking product's clock chip is on bus 4. Output 2 must run at twice output 3, so a 31
    // MHz design clock means 62 MHz on output 2, within 1 Hz.
    auto* clock = m_sim->chip<sim::Cy22393>(4, 0x69);
    ASSERT_NE(clock, nullptr);
    camera.setDesignClockMHz(31.0f).checkPending();
    EXPECT_NEAR(clock->clock(3), 31e6, 31e6 * 1e-3);
    EXPECT_NEAR(clock->clock(2), 2 * clock->clock(3), 1.0);

    // the best setting of 250 MHz divides by 1: no RAM clock can follow
    m_sim->getI2cBus().clearLog();
    // The request throws before any I2C write, so the cleared log stays empty and output 3 keeps
    // its 31 MHz from the earlier request.
    EXPECT_EQ(thrownText([&] { camera.setDesignClockMHz(250.0f); }),
              "KusbFpgaCameraFX2::setDesignClockMHz cannot generate RAM clock (CLKD.OutputDivisor<2)");
    EXPECT_EQ(clockWrites(), 0u);
    EXPECT_NEAR(clock->clock(3), 31e6, 31e6 * 1e-3);
}

// ---- init

TEST_F(KusbFpgaCameraFX2Test, SingleSensorCameraEndsInitWithItsDesignRunningAndSensorBound)
{
    FpgaCameraUnderTest& camera = openCamera(sim::CameraSpec::fpgaPreset(0xFC12));
    // Before init there is no design object; init creates it.
    EXPECT_EQ(camera.getDesign(), nullptr);
    camera.init(FC::DESIGN_GRABBER_ONLY);

    // After a successful load the simulated FPGA reports status 6. The failure and unprogrammed
    // tests below expect 3 instead.
    EXPECT_EQ(m_sim->getFpga().getStatus(), 6);
    EXPECT_EQ(m_sim->getFpga().getDesignKind(), sim::FpgaDesignKind::GQX);
    ASSERT_NE(dynamic_cast<KhwGqxFpgaDesign*>(camera.getDesign()), nullptr);
    // This design has a fixed footer of 16 bytes and none per block, the reverse of the tracking
    // designs tested below.
    EXPECT_EQ(camera.getFooterBytes(), 16u);
    EXPECT_EQ(camera.getFooterBytesPerBlock(), 0u);
    EXPECT_EQ(camera.getFormatSupport(), std::make_pair(true, true));
    EXPECT_EQ(camera.getPortFound(), std::vector<bool>{true});
    EXPECT_EQ(camera.getFirstFoundPort(), 0);
    auto* sensor = dynamic_cast<KhwBaseI2cDevice*>(camera.getSensor(0).get());
    ASSERT_NE(sensor, nullptr);
    EXPECT_TRUE(sensor->hasChannel());
    EXPECT_EQ(camera.getPropertyReference(uint32_t(PROPID_CAM_FPGA_DESIGN_E)).get<unsigned long>(),
              FC::DESIGN_GRABBER_ONLY);
    // the interface code of the MT9V022 and the port's width code in the register image
    uint16_t* registers = camera.getDesign()->controlRegisters();
    EXPECT_EQ(registers[8] >> 8, 2);
    EXPECT_EQ(registers[9], 0x8004);
    EXPECT_EQ(registers[13], 0x404);
    EXPECT_EQ(registers[14], 4);
    // the FPGA clocks of the design: 19 MHz while loading, 23 MHz running
    const std::vector<sim::FpgaModel::tStatusEntry> statuses = m_sim->getFpga().getStatusLog();
    ASSERT_FALSE(statuses.empty());
    // The last status entry holds the clock of the running design, checked within 1%. The chip's
    // output 3 is checked at its own value within 0.1%.
    EXPECT_NEAR(statuses.back().clockHz, 23e6, 23e6 * 0.01);
    EXPECT_NEAR(m_sim->chip<sim::Cy22393>(2, 0x69)->clock(3), 25.806452e6, 25.806452e6 * 1e-3);
}

TEST_F(KusbFpgaCameraFX2Test, MultiSensorBoardFindsItsSensorsBehindTheSwitch)
{
    FpgaCameraUnderTest& camera = openCamera(sim::CameraSpec::fpgaPreset(0xFC00));
    camera.init(FC::DESIGN_GRABBER_ONLY);
    EXPECT_EQ(m_sim->getFpga().getDesignKind(), sim::FpgaDesignKind::YDK);
    // All four ports are found, and the locked deserializer mask 0xF has its low four bits set to
    // match.
    EXPECT_EQ(camera.getPortFound(), std::vector<bool>(4, true));
    EXPECT_EQ(camera.m_lockedDeserializerMask, 0xF);
    EXPECT_EQ(camera.getPipelineCount(), 2u);
    // Indexed 8 without downsampling, the same pair chooseDesign gives for the YdkXep2 case.
    EXPECT_EQ(camera.getFormatSupport(), std::make_pair(true, false));
    EXPECT_TRUE(camera.isInternalTriggerSupported());
    EXPECT_FALSE(camera.isFreeRunSupported());
    // the master timing of the synchronized ports
    for (uint32_t id : {PROPID_MULTICAM_MASTER_EXPOSURE_TIME_F, PROPID_MULTICAM_MASTER_HBLANK_DURATION_I,
                        PROPID_MULTICAM_MASTER_VBLANK_DURATION_I})
        EXPECT_TRUE(camera.getPropertyReference(id).isValid()) << std::hex << id;
}

TEST_F(KusbFpgaCameraFX2Test, TrackingCameraLoadsTheRequestedTrackingDesign)
{
    const struct
    {
        uint32_t design;
        sim::FpgaDesignKind running;
        uint32_t footerPerBlock;
    } cases[] = {
        {FC::DESIGN_FIXED_MARKER_TRACKING, sim::FpgaDesignKind::WQZ_FMT, 82},
        {FC::DESIGN_BLOB_MARKER_TRACKING, sim::FpgaDesignKind::WQZ_BMT, 1016},
    };
    // One camera is opened and init is called twice, so the second case also shows init replacing
    // a running design with another.
    FpgaCameraUnderTest& camera = openCamera(sim::CameraSpec::fpgaPreset(0x00F2));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.design);
        camera.init(c.design);
        EXPECT_EQ(m_sim->getFpga().getDesignKind(), c.running);
        // The tracking designs report no fixed footer, only footers per block: 82 bytes for fixed
        // marker and 1016 for blob marker tracking.
        EXPECT_EQ(camera.getFooterBytes(), 0u);
        EXPECT_EQ(camera.getFooterBytesPerBlock(), c.footerPerBlock);
        EXPECT_EQ(camera.getPortFound(), std::vector<bool>(3, true));
        // Both tracking designs leave output 3 at 31 MHz.
        EXPECT_NEAR(m_sim->chip<sim::Cy22393>(4, 0x69)->clock(3), 31e6, 31e6 * 1e-3);
    }
}

TEST_F(KusbFpgaCameraFX2Test, IlluminationStepFollowsTheTrackingBoardRevision)
{
    for (int answer : {1, 2}) {
        SCOPED_TRACE(answer);
        sim::CameraSpec spec = sim::CameraSpec::fpgaPreset(0x00F2);
        spec.boardAnswer = answer;
        FpgaCameraUnderTest& camera = openCamera(spec);
        camera.init(FC::DESIGN_FIXED_MARKER_TRACKING);
        // Board answer 1 gives an illumination step of 1.0, answer 2 a step of 0.01.
        EXPECT_FLOAT_EQ(illuminationStep(), answer == 1 ? 1.0f : 0.01f);
        // the one exposure time of the three sensors
        const KuPropertyReference master =
            camera.getPropertyReference(uint32_t(PROPID_MULTICAM_MASTER_EXPOSURE_TIME_F));
        ASSERT_TRUE(master.isValid());
        // After init the master exposure reads -1, with default 3.5 and step 0.1. The blanking
        // durations published on the multi-sensor board are absent here.
        EXPECT_FLOAT_EQ(master.get<float>(), -1.0f);
        EXPECT_FLOAT_EQ(master.getDefault<float>(), 3.5f);
        EXPECT_FLOAT_EQ(master.getStep<float>(), 0.1f);
        EXPECT_FALSE(camera.getPropertyReference(uint32_t(PROPID_MULTICAM_MASTER_HBLANK_DURATION_I)).isValid());
        m_camera.reset();
        unplug(m_sim);
    }
}

TEST_F(KusbFpgaCameraFX2Test, SilentPortIsReportedAfterEveryPortWasTried)
{
    sim::CameraSpec spec = sim::CameraSpec::fpgaPreset(0x00F2);
    // Removes the sensor chips on port 2 from the preset, leaving the other chips in place.
    spec.chips.erase(std::remove_if(spec.chips.begin(), spec.chips.end(),
                                    [](const sim::CameraSpec::tChip& c) { return c.isSensor() && c.port == 2; }),
                     spec.chips.end());
    FpgaCameraUnderTest& camera = openCamera(spec);
    // The capture starts after openCamera, so only the ERROR lines of init are counted.
    LevelLogCapture log(KULOG_ERROR);
    EXPECT_EQ(thrownText([&] { camera.init(FC::DESIGN_FIXED_MARKER_TRACKING); }),
              "KusbFpgaCameraFX2::init sensor/vip(s) not found");
    EXPECT_NE(log.find("Sensor / video input processor #2 not found."), "");
    EXPECT_EQ(log.count("not found."), 1u);
    // Exactly one "not found." line names #2, and the found flags read true, false, true. So port
    // 3 was still probed after port 2 failed, and init threw only after all three were tried.
    EXPECT_EQ(camera.getPortFound(), (std::vector<bool>{true, false, true}));
}

TEST_F(KusbFpgaCameraFX2Test, Mt9m413CameraFindsItsDacsAndSensorWithoutProbing)
{
    FpgaCameraUnderTest& camera = openCamera(sim::CameraSpec::fpgaPreset(0xFB10));
    camera.init(FC::DESIGN_BLOB_MARKER_TRACKING);
    EXPECT_EQ(m_sim->getFpga().getDesignKind(), sim::FpgaDesignKind::QKV);
    EXPECT_EQ(camera.getPortFound(), std::vector<bool>{true});
    EXPECT_EQ(camera.getFormatSupport(), std::make_pair(true, false));
    // Besides the blob marker design and its single port, the run checks output 3 of the clock
    // chip on bus 2 at 75 MHz.
    EXPECT_NEAR(m_sim->chip<sim::Cy22393>(2, 0x69)->clock(3), 75e6, 75e6 * 1e-3);
}

TEST_F(KusbFpgaCameraFX2Test, Mt9m413CameraWithoutItsSecondDacFails)
{
    sim::CameraSpec spec = sim::CameraSpec::fpgaPreset(0xFB10);
    spec.chips.erase(std::remove_if(spec.chips.begin(), spec.chips.end(),
                                    [](const sim::CameraSpec::tChip& c) {
                                        // Drops only the DAC6573 entry with parameter 1; the other
                                        // DAC stays, so the failure names DAC#1 alone.
                                        return c.kind == sim::CameraSpec::tChip::DAC6573 && c.parameter == 1;
                                    }),
                     spec.chips.end());
    FpgaCameraUnderTest& camera = openCamera(spec);
    EXPECT_EQ(thrownText([&] { camera.init(FC::DESIGN_BLOB_MARKER_TRACKING); }), "Cannot find DAC#1");
}

TEST_F(KusbFpgaCameraFX2Test, FailedLoadLeavesTheCameraUnprogrammed)
{
    sim::CameraSpec spec = sim::CameraSpec::fpgaPreset(0xFC12);
    FpgaCameraUnderTest& camera = openCamera(spec);
    // A design is loaded first, so the test shows that a failed second load also clears what the
    // first one set.
    camera.init(FC::DESIGN_GRABBER_ONLY);
    ASSERT_NE(camera.getDesign(), nullptr);

    // the design file is gone: the load fails with the FPGA reset
    for (const auto& file : sim::CameraSpec::fpgaDesignFiles(0xFC12))
        std::remove((designDir() + file.name).c_str());
    EXPECT_EQ(thrownText([&] { camera.init(FC::DESIGN_GRABBER_ONLY); }),
              "KusbFpgaFX2::configureFpga fpga configuration file not found");
    EXPECT_EQ(camera.getPropertyReference(uint32_t(PROPID_CAM_FPGA_DESIGN_E)).get<unsigned long>(),
              FC::DESIGN_UNPROGRAMMED);
    // No design object, the unprogrammed design value, a zero footer and no format support all
    // remain after the failed load. Status 3 matches the unprogrammed case.
    EXPECT_EQ(camera.getDesign(), nullptr);
    EXPECT_EQ(m_sim->getFpga().getStatus(), 3);
    EXPECT_EQ(camera.getFooterBytes(), 0u);
    EXPECT_EQ(camera.getFormatSupport(), std::make_pair(false, false));
}

TEST_F(KusbFpgaCameraFX2Test, DesignOfAnotherDateIsRefused)
{
    sim::CameraSpec spec = sim::CameraSpec::fpgaPreset(0xFC12);
    FpgaCameraUnderTest& camera = openCamera(spec);
    // Overwrites the grabber file with one dated 2010/01/01, while the design choice gives
    // 2010/04/13 for that file name in the GqxLargePart case.
    sim::writeDesignBitFile(designDir(), "grb_gq1_2_3s1000fg320_uca2_1_scx_1_3.bit", "3s1000fg320", "2010/01/01");
    // Only requires that init throws; the message itself is not checked.
    EXPECT_NE(thrownText([&] { camera.init(FC::DESIGN_GRABBER_ONLY); }), "nothing thrown");
    EXPECT_EQ(m_sim->getFpga().getDesignKind(), sim::FpgaDesignKind::NONE);
    EXPECT_EQ(camera.getDesign(), nullptr);
}

TEST_F(KusbFpgaCameraFX2Test, UnprogrammedBeforeAnyLoadKeepsTheFpgaResetWithoutDesign)
{
    FpgaCameraUnderTest& camera = openCamera(sim::CameraSpec::fpgaPreset(0xFC12));
    // An unprogrammed init still probes the single sensor and finds it, without a design. The
    // multi-sensor board tested below cannot do this.
    camera.init(FC::DESIGN_UNPROGRAMMED);
    EXPECT_EQ(camera.getDesign(), nullptr);
    EXPECT_EQ(m_sim->getFpga().getStatus(), 3);
    EXPECT_EQ(camera.getPortFound(), std::vector<bool>{true});
    EXPECT_EQ(camera.getPropertyReference(uint32_t(PROPID_CAM_FPGA_DESIGN_E)).get<unsigned long>(),
              FC::DESIGN_UNPROGRAMMED);
}

TEST_F(KusbFpgaCameraFX2Test, DestructorResetsTheFpgaAndStopsTheClocks)
{
    FpgaCameraUnderTest& camera = openCamera(sim::CameraSpec::fpgaPreset(0xFC12));
    camera.init(FC::DESIGN_GRABBER_ONLY);
    ASSERT_EQ(m_sim->getFpga().getStatus(), 6);
    // Releasing m_camera runs the destructor. Afterwards the FPGA reads status 3 and all four
    // outputs of the clock chip read 0.
    m_camera.reset();
    EXPECT_EQ(m_sim->getFpga().getStatus(), 3);
    auto* clock = m_sim->chip<sim::Cy22393>(2, 0x69);
    for (uint32_t output = 0; output < 4; ++output)
        EXPECT_EQ(clock->clock(output), 0.0) << output;
}

TEST_F(KusbFpgaCameraFX2Test, BootEepromSettingsArePublishedFromTheirFirmware)
{
    const struct
    {
        uint16_t firmware;
        uint8_t byte5;
        uint8_t byte6;
        bool startupPublished;
        bool ledPublished;
        bool highSpeed;
        bool ledOn;
    } cases[] = {
        {0x1070, 1, 1, false, false, true, true},
        {0x1080, 1, 1, true, false, false, true},
        {0x1090, 1, 1, true, true, false, false},
        {0x1090, 0, 0xFE, true, true, true, true},
        {0x1090, 2, 3, true, true, true, false},
    };
    for (const auto& c : cases) {
        // std::to_string prints the firmware in decimal, so the trace shows 4208 for 0x1070.
        SCOPED_TRACE(std::to_string(c.firmware) + " " + std::to_string(c.byte5) + " " + std::to_string(c.byte6));
        sim::CameraSpec spec = sim::CameraSpec::fpgaPreset(0xFC12);
        spec.firmware = c.firmware;
        plugCamera(spec);
        // Bytes 5 and 6 of the boot memory are written after plug and before construction, so
        // construction reads the case's values.
        ASSERT_TRUE(m_sim->getBootEeprom().write(5, {c.byte5, c.byte6}));
        FpgaCameraUnderTest camera(nullptr, keyOf(m_sim));
        const KuPropertyReference startup =
            camera.getPropertyReference(uint32_t(PROPID_DEVICE_USB_STARTUP_HIGH_SPEED_B));
        const KuPropertyReference led = camera.getPropertyReference(uint32_t(PROPID_DEVICE_STATUS_LED_B));
        ASSERT_EQ(startup.isValid(), c.startupPublished);
        ASSERT_EQ(led.isValid(), c.ledPublished);
        if (c.startupPublished) {
            EXPECT_EQ(startup.get<bool>(), c.highSpeed);
        }
        if (c.ledPublished) {
            EXPECT_EQ(led.get<bool>(), c.ledOn);
        }
        EXPECT_EQ(camera.isUsbSpeedSwitchable(), c.firmware >= 0x1077);
        unplug(m_sim);
    }
}

TEST_F(KusbFpgaCameraFX2Test, FeaturesLineNamesTheSettledCapabilities)
{
    LevelLogCapture log(KULOG_INFO);
    FpgaCameraUnderTest& camera = openCamera(sim::CameraSpec::fpgaPreset(0xFC12));
    camera.init(FC::DESIGN_GRABBER_ONLY);
    // The features line is matched as one string, trailing space included, so the order and
    // spelling of every token matter.
    EXPECT_NE(log.find("features: cont vsPkts softTrg extTrg awTrg str lx vsTo trgTo sl "), "");
    EXPECT_NE(log.find("Detected 1 sensor(s) / video input processor(s)"), "");
    EXPECT_TRUE(camera.isFreeRunSequentialSupported());
    const KuPropertyReference timeout = camera.getPropertyReference(uint32_t(PROPID_CAM_TRIGGER_TIMEOUT_F));
    EXPECT_EQ(std::string(timeout.getDescription()), "Trigger Timeout [ms] (0 means disabled)");
    // The trigger timeout property carries this description and a maximum of 1000000.
    EXPECT_EQ(timeout.getMax<float>(), 1000000.0f);
}

TEST_F(KusbFpgaCameraFX2Test, FixedMarkerDesignOfNewerBoardsSetsItsControlBit)
{
    for (int answer : {1, 2}) {
        SCOPED_TRACE(answer);
        sim::CameraSpec spec = sim::CameraSpec::fpgaPreset(0x00F2);
        spec.boardAnswer = answer;
        FpgaCameraUnderTest& camera = openCamera(spec);
        camera.init(FC::DESIGN_FIXED_MARKER_TRACKING);
        // Fixed marker tracking sets bit 0 of control register 7 only when the board answers 2.
        // Blob marker tracking on the same camera leaves it clear, so the bit is decided anew at
        // each design load.
        EXPECT_EQ(camera.getDesign()->controlRegisters()[7] & 1, answer == 2 ? 1 : 0);
        camera.init(FC::DESIGN_BLOB_MARKER_TRACKING);
        EXPECT_EQ(camera.getDesign()->controlRegisters()[7] & 1, 0);
        m_camera.reset();
        unplug(m_sim);
    }
}

TEST_F(KusbFpgaCameraFX2Test, MultiSensorBoardReachesNoSensorWhileUnprogrammed)
{
    FpgaCameraUnderTest& camera = openCamera(sim::CameraSpec::fpgaPreset(0xFC00));
    camera.init(FC::DESIGN_GRABBER_ONLY);
    ASSERT_EQ(camera.getPortFound(), std::vector<bool>(4, true));
    // the sensors sit behind the design's switch: with the FPGA reset nothing answers
    EXPECT_EQ(thrownText([&] { camera.init(FC::DESIGN_UNPROGRAMMED); }),
              "KusbFpgaCameraFX2::init sensor/vip(s) not found");
    EXPECT_EQ(camera.getPortFound(), std::vector<bool>(4, false));
    EXPECT_EQ(m_sim->getFpga().getStatus(), 3);
}

TEST_F(KusbFpgaCameraFX2Test, StartupSpeedRecordAppliesToThePropertyOrItsDefault)
{
    FpgaCameraUnderTest& camera = openCamera(sim::CameraSpec::fpgaPreset(0xFC12));
    const KuPropertyReference startup = camera.getPropertyReference(uint32_t(PROPID_DEVICE_USB_STARTUP_HIGH_SPEED_B));
    ASSERT_TRUE(startup.isValid());
    KusbFpgaCameraFX2Config fullSpeed;
    // The config carries only startupHighSpeed = false, stored without notification.
    khwprop::storeSilently(fullSpeed.startupHighSpeed, false);

    // Applied as DEFAULTS it changes the default, raw default included, while the current value
    // stays true.
    camera.setValue(FC::tFpgaConfigObject::DEFAULTS, fullSpeed);
    EXPECT_TRUE(startup.get<bool>());
    EXPECT_FALSE(startup.getDefault<bool>());
    EXPECT_FALSE(khwprop::rawDefault(camera.tFpgaConfigObject::getDefaults().startupHighSpeed));

    // Applied as CURRENT it changes the current value, both as the property reads it and in the
    // stored config.
    camera.setValue(FC::tFpgaConfigObject::CURRENT, fullSpeed);
    EXPECT_FALSE(startup.get<bool>());
    EXPECT_FALSE(khwprop::raw(camera.tFpgaConfigObject::getCurrent().startupHighSpeed));
}

TEST_F(KusbFpgaCameraFX2Test, CameraMemoryCannotNameAFileOutsideTheDesignFolders)
{
    const struct
    {
        const char* part;
        const char* id;
        const char* message;
    } cases[] = {
        {"../../../tmp/x", "2", "KusbFpgaCameraFX2::init unsupported FPGA part"},
        {"3s1000fg320", "1000", "KusbFpgaCameraFX2::init invalid hardware id 1000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part);
        sim::CameraSpec spec = sim::CameraSpec::fpgaPreset(0xFC12);
        // The bad part or id is written into the memory's client0.ini. Construction accepts it, so
        // the refusal comes from init.
        spec.files["client0.ini"] = text(client0("ZelGQ1", c.part, c.id, kOneRam));
        FpgaCameraUnderTest& camera = openCamera(spec);
        // The FPGA logs are cleared right before init, so an empty stream afterwards shows that no
        // design bytes reached the FPGA.
        m_sim->getFpga().clearLogs();
        EXPECT_EQ(thrownText([&] { camera.init(FC::DESIGN_GRABBER_ONLY); }), c.message);
        EXPECT_EQ(camera.getPropertyReference(uint32_t(PROPID_CAM_FPGA_DESIGN_E)).get<unsigned long>(),
                  FC::DESIGN_UNPROGRAMMED);
        EXPECT_EQ(camera.getDesign(), nullptr);
        // nothing was loaded: the FPGA was only cleared
        EXPECT_TRUE(m_sim->getFpga().getStream().empty());
        // After the refusal the design value is unprogrammed, there is no design object, and the
        // FPGA reads status 3, as after a failed load.
        EXPECT_EQ(m_sim->getFpga().getStatus(), 3);
        m_camera.reset();
        unplug(m_sim);
    }
}
