/*
 * Tests the grabbing FPGA designs. Each keeps a block of 16-bit control registers, uploads it to a
 * simulated control memory, and hands out pointers into it through locator methods that return
 * null where a design has no such register. A shared Bench gives a 244-byte memory, enough for the
 * largest design, and a sensor port list of 1 and 2 for the Ydk design. makeDesign builds a design
 * by name, and index turns locator results into register numbers so expected tables can be
 * compared across designs.
 */
#include "hardware/khwfpgadesigns.h"
#include "sim/fpgacontrolmemory.h"
#include "sim/simiomanager.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Ports = std::vector<KhwGrabInterface::tSensorPort>;

// Only portId is set; the designs are checked on port numbers alone.
Ports portList(std::initializer_list<uint32_t> ids)
{
    Ports ports;
    for (uint32_t id : ids) {
        KhwGrabInterface::tSensorPort p;
        p.portId = id;
        ports.push_back(p);
    }
    return ports;
}

struct Bench
{
    sim::SimIoManager io;
    sim::FpgaControlMemory memory{io, 244};
    Ports ports = portList({1, 2});
};

// Any name not matched, Gqx included, builds the Gqx design; only Ydk takes the bench's port list.
std::unique_ptr<KhwBaseGrabbingFpgaDesign> makeDesign(const std::string& name, Bench& b)
{
    if (name == "Qkv")
        return std::make_unique<KhwQkvFpgaDesign>(b.memory);
    if (name == "WqzFmt")
        return std::make_unique<KhwWqzFmtFpgaDesign>(b.memory);
    if (name == "WqzBmt")
        return std::make_unique<KhwWqzBmtFpgaDesign>(b.memory);
    if (name == "Ydk")
        return std::make_unique<KhwYdkFpgaDesign>(b.memory, b.ports);
    return std::make_unique<KhwGqxFpgaDesign>(b.memory);
}

// Register index of a locator result, -1 for null.
int64_t index(KhwBaseGrabbingFpgaDesign& d, const uint16_t* r)
{
    // The pointer difference counts 16-bit registers, not bytes: register 8 covers bytes 16 and
    // 17.
    return r ? r - d.controlRegisters() : -1;
}

} // namespace

// Memory is first filled with 0xEE, so the check can see that the upload writes exactly the
// design's size of zeros from offset 0 and leaves every later byte alone. The log is cleared so it
// holds only the upload.
TEST(KhwFpgaDesign, FreshDesignUploadsItsSizeOfZeros)
{
    const struct
    {
        const char* name;
        uint32_t size;
    } cases[] = {{"Qkv", 74}, {"WqzFmt", 244}, {"WqzBmt", 50}, {"Ydk", 204}, {"Gqx", 96}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.memory.write(KuDataBuffer<unsigned char>(244, static_cast<unsigned char>(0xEE)), 0).checkPending();
        b.memory.clearLog();
        auto d = makeDesign(c.name, b);
        EXPECT_EQ(d->getControlRegsSize(), c.size);
        EXPECT_EQ(d->getControlRegsImage().getLength(), c.size);
        d->writeControlRegs().checkPending();
        EXPECT_EQ(b.memory.getLog(), std::vector<std::string>{"write 0 " + std::to_string(c.size)});
        for (uint32_t i = 0; i < 244; ++i)
            ASSERT_EQ(b.memory.image()[i], i < c.size ? 0x00 : 0xEE) << i;
    }
}

TEST(KhwFpgaDesign, RegistersAreLittleEndianAndOnlyTheUsedPartIsUploaded)
{
    Bench b;
    KhwWqzBmtFpgaDesign d(b.memory);
    d.controlRegisters()[8] = 0x1234;
    d.controlRegisters()[24] = 0xA1B2; // bytes 48-49, the last uploaded
    d.controlRegisters()[25] = 0xFFFF; // bytes 50-51, never uploaded
    const KuDataBuffer<unsigned char> image = d.getControlRegsImage();
    ASSERT_EQ(image.getLength(), 50u);
    // Little-endian: 0x1234 in register 8 becomes 0x34 at byte 16, then 0x12 at byte 17.
    EXPECT_EQ(image[16], 0x34);
    EXPECT_EQ(image[17], 0x12);
    EXPECT_EQ(image[48], 0xB2);
    EXPECT_EQ(image[49], 0xA1);
    d.writeControlRegs().checkPending();
    // readControlReg goes back to memory: register 24 is a two-byte read at offset 48, the last
    // log entry.
    EXPECT_EQ(d.readControlReg(8), 0x1234);
    EXPECT_EQ(d.readControlReg(24), 0xA1B2);
    EXPECT_EQ(b.memory.image()[50], 0x00);
    EXPECT_EQ(b.memory.getLog().back(), "read 48 2");
}

// Locators taking an argument get 1. A -1 in a row means that design returns null, so each row
// fixes which locators a design has.
TEST(KhwFpgaDesign, LocatorTable)
{
    using Locator = std::function<uint16_t*(KhwBaseGrabbingFpgaDesign&)>;
    const std::vector<std::pair<const char*, Locator>> locators = {
        {"controlRegisters", [](auto& d) { return d.controlRegisters(); }},
        {"portControl(1)", [](auto& d) { return d.portControl(1); }},
        {"mappedPortControl(1)", [](auto& d) { return d.mappedPortControl(1); }},
        {"locatorC(1)", [](auto& d) { return d.locatorC(1); }},
        {"locatorD(1)", [](auto& d) { return d.locatorD(1); }},
        {"locatorE(1)", [](auto& d) { return d.locatorE(1); }},
        {"locatorF(1)", [](auto& d) { return d.locatorF(1); }},
        {"locatorG", [](auto& d) { return d.locatorG(); }},
        {"locatorH", [](auto& d) { return d.locatorH(); }},
        {"locatorI", [](auto& d) { return d.locatorI(); }},
        {"locatorJ", [](auto& d) { return d.locatorJ(); }},
        {"locatorK", [](auto& d) { return d.locatorK(); }},
    };
    // Register per locator above; -1 for none. Ydk's list holds ports 1 and 2.
    const struct
    {
        const char* name;
        std::vector<int64_t> regs;
    } cases[] = {
        {"Qkv", {0, -1, -1, 18, 15, 26, -1, 21, -1, -1, -1, 8}},
        {"WqzFmt", {0, -1, -1, -1, -1, -1, -1, -1, -1, 8, -1, -1}},
        {"WqzBmt", {0, -1, -1, -1, -1, -1, -1, -1, -1, -1, 8, -1}},
        {"Ydk", {0, 9, 19, 76, 73, 79, 90, 97, 8, -1, -1, -1}},
        {"Gqx", {0, -1, 9, 22, 19, 37, 25, 32, 8, -1, -1, -1}},
    };
    // For Ydk, mappedPortControl(1) is the list's second port, 2, whose portControl is 19.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        auto d = makeDesign(c.name, b);
        for (size_t i = 0; i < locators.size(); ++i)
            EXPECT_EQ(index(*d, locators[i].second(*d)), c.regs[i]) << locators[i].first;
    }
}

// With ports 2 and 4 listed, portControl is 9 plus 10 per port after the first, and sensor index
// is (port − 1) / 2. Each token adds (port − 1) << 16 to its base, so port 4 gives 0x10030000.
TEST(KhwFpgaDesign, YdkPortsIndicesAndTokens)
{
    Bench b;
    b.ports = portList({2, 4});
    KhwYdkFpgaDesign d(b.memory, b.ports);
    const struct
    {
        uint32_t port;
        int64_t portControl;
        uint32_t sensorIndex, portIndex;
        uint32_t token, token2;
    } cases[] = {
        {1, 9, 0, 0, 0x10000000, 0x10100000},
        {2, 19, 0, 0, 0x10010000, 0x10110000},
        {3, 29, 1, 0, 0x10020000, 0x10120000}, // port 3 is missing from the list: index 0
        {4, 39, 1, 1, 0x10030000, 0x10130000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(index(d, d.portControl(c.port)), c.portControl);
        EXPECT_EQ(d.getSensorIndex(c.port), c.sensorIndex);
        // findPortIndex gives the position in the list, so 2 → 0 and 4 → 1; a missing port also
        // gives 0, like the first entry.
        EXPECT_EQ(d.findPortIndex(c.port), c.portIndex);
        EXPECT_EQ(d.getImageRamToken(c.port), c.token);
        EXPECT_EQ(d.getImageRamToken2(c.port), c.token2);
    }
    // mappedPortControl takes a list position: 0 is port 2 and 1 is port 4, whose registers are 19
    // and 39.
    EXPECT_EQ(index(d, d.mappedPortControl(0)), 19);
    EXPECT_EQ(index(d, d.mappedPortControl(1)), 39);
}

// Out-of-range ports and positions give null, and 0xFFFFFFFF does not wrap. portControl(12) is
// still 9 + 11 × 10 = 119, but 13 is null. locatorC steps 24 from 76, so 2 → 100 and 3 is null.
TEST(KhwFpgaDesign, YdkLocatorsOutsideTheImageOrListAreNull)
{
    Bench b;
    KhwYdkFpgaDesign d(b.memory, b.ports);
    const struct
    {
        const char* what;
        uint16_t* r;
        int64_t reg;
    } cases[] = {
        {"portControl(0)", d.portControl(0), -1},
        {"portControl(12)", d.portControl(12), 119},
        {"portControl(13)", d.portControl(13), -1},
        {"portControl(max)", d.portControl(0xFFFFFFFF), -1},
        {"mappedPortControl(2)", d.mappedPortControl(2), -1},
        {"locatorC(2)", d.locatorC(2), 100},
        {"locatorC(3)", d.locatorC(3), -1},
        {"locatorD(3)", d.locatorD(3), 121},
        {"locatorD(4)", d.locatorD(4), -1},
        {"locatorE(3)", d.locatorE(3), -1},
        {"locatorF(3)", d.locatorF(3), -1},
        {"locatorF(max)", d.locatorF(0xFFFFFFFF), -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(index(d, c.r), c.reg) << c.what;

    Ports none;
    KhwYdkFpgaDesign empty(b.memory, none);
    EXPECT_EQ(empty.mappedPortControl(0), nullptr);
    EXPECT_EQ(empty.findPortIndex(1), 0u);
}

// Gqx, given port 3, answers sensor and port index 0 and tokens 0x04000000 and 0x08000000, not
// Ydk's per-port values.
TEST(KhwFpgaDesign, BaseDefaults)
{
    Bench b;
    KhwGqxFpgaDesign d(b.memory);
    EXPECT_EQ(d.getSensorIndex(3), 0u);
    EXPECT_EQ(d.findPortIndex(3), 0u);
    EXPECT_EQ(d.getImageRamToken(3), 0x04000000u);
    EXPECT_EQ(d.getImageRamToken2(3), 0x08000000u);
    EXPECT_EQ(d.mappedPortControl(7), d.mappedPortControl(0)); // ignores its argument
}
