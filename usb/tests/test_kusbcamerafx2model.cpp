// The product table of the FX2 cameras without FPGA: one row per product, board revisions, I2C
// wiring and the firmware and board revisions from which each feature exists.
#include "usb/kusbcamerafx2model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

namespace {

using M = KusbCameraFX2Model;

} // namespace

// Walks each listed product and one unknown id through find. It checks the fixed fields of the
// returned row, then the I2C wiring that row reports for a board below revision 300 and for one at
// 300, with firmware 1190 in both cases.
TEST(KusbCameraFX2Model, RowsGiveKindSensorClockAndWiring)
{
    // One expected row. An empty wiring {} means busCount, memoryBus and dacBus are all 0, as for
    // the unknown 0x1234, whose every field is expected to be zero.
    const struct
    {
        uint16_t product;
        uint32_t kind;
        uint32_t sensorClass;
        bool monochrome;
        uint32_t clockOutput;
        // Wiring expected at board revision 200.
        M::tWiring below300;
        // Wiring expected at board revision 300. On many rows it adds a third bus and moves the
        // DAC to bus 2, e.g. {2, 0, 0} becomes {3, 0, 2} on 0x00C6, while the rows of kind 4 to 7
        // keep the same wiring on both sides.
        M::tWiring from300;
    } cases[] = {
        {0x00C3, 2, 0x100, false, 0, {}, {}},
        {0x00C4, 1, 0x100, false, 0, {}, {3, 0, 2}},
        {0x00C5, 1, 0x100, true, 0, {}, {3, 0, 2}},
        {0x00C6, 1, 0x300, false, 0, {2, 0, 0}, {3, 0, 2}},
        {0x00C7, 1, 0x300, true, 0, {2, 0, 0}, {3, 0, 2}},
        {0x00C8, 1, 0x400, false, 1, {2, 0, 0}, {3, 0, 2}},
        {0x00CC, 1, 0x200, false, 3, {}, {3, 0, 2}},
        {0x0B03, 3, 0x600, true, 0, {}, {}},
        {0x0C03, 3, 0x600, false, 0, {}, {}},
        {0x0B09, 1, 0x400, true, 1, {2, 0, 0}, {3, 0, 2}},
        {0x0B12, 1, 0x600, true, 1, {2, 0, 0}, {3, 0, 2}},
        {0x0C12, 1, 0x600, false, 1, {2, 0, 0}, {3, 0, 2}},
        {0x0B84, 4, 0x100, true, 0, {2, 0, 1}, {2, 0, 1}},
        {0x0C84, 4, 0x100, false, 0, {2, 0, 1}, {2, 0, 1}},
        {0x0B89, 4, 0x400, true, 0, {2, 0, 0}, {2, 0, 0}},
        {0x0C88, 4, 0x400, false, 0, {2, 0, 0}, {2, 0, 0}},
        {0x0B92, 4, 0x600, true, 0, {2, 0, 1}, {2, 0, 1}},
        {0x0C92, 4, 0x600, false, 0, {2, 0, 1}, {2, 0, 1}},
        {0x0CC1, 5, 0x200, false, 0, {2, 0, 0}, {2, 0, 0}},
        {0x0CC2, 6, 0x200, false, 0, {2, 0, 1}, {2, 0, 1}},
        {0xC001, 7, 0x602, false, 0, {2, 0, 1}, {2, 0, 1}},
        {0x1234, 0, 0x000, false, 0, {}, {}},
    };
    // Collects the productId of each row found. Because a set drops duplicates, a size of 21 shows
    // that the 21 known products map to 21 distinct rows.
    std::set<uint16_t> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.product);
        // find returns a reference even for the unknown 0x1234, whose row has kind 0, so the loop
        // never needs to handle a missing row.
        const M& row = M::find(c.product);
        EXPECT_EQ(row.kind, c.kind);
        EXPECT_EQ(row.sensorClass, c.sensorClass);
        EXPECT_EQ(row.monochrome, c.monochrome);
        EXPECT_EQ(row.clockOutput, c.clockOutput);
        // Each row is checked twice: revision 200 against below300 and revision 300 against
        // from300. The firmware stays at 1190 so that the firmware limit tested next does not
        // change the bus count.
        for (const auto& [revision, wiring] : {std::pair{200, c.below300}, std::pair{300, c.from300}}) {
            const M::tWiring& got = row.wiring(revision, 1190);
            EXPECT_EQ(got.busCount, wiring.busCount) << revision;
            EXPECT_EQ(got.memoryBus, wiring.memoryBus) << revision;
            EXPECT_EQ(got.dacBus, wiring.dacBus) << revision;
        }
        // Rows of kind 0 are not counted, which leaves 0x1234 out of the 22 cases.
        if (row.kind != 0)
            seen.insert(row.productId);
    }
    EXPECT_EQ(seen.size(), 21u);
    // two more rows exist only for the status-LED rule; they have no sensor
    EXPECT_EQ(M::end() - M::begin(), 23);
    // 0x0C14 has sensorClass 0, yet its status-LED rule holds at firmware 1175 with revision 0.
    EXPECT_EQ(M::find(0x0C14).sensorClass, 0u);
    EXPECT_TRUE(M::find(0x0C14).statusLedInBootEeprom.holds(1175, 0));
}

// On 0x00C4 at revision 300, firmware 1145 gives busCount 0 and 1146 gives 3. 0x00CC with firmware
// 1140 stays at 0 even at revision 9999. 0x00C6 keeps three buses with firmware 1000, so the
// firmware limit is not applied on every row.
TEST(KusbCameraFX2Model, OldFirmwareOnBoardsFromRevision300UsesNoBusSwitch)
{
    EXPECT_EQ(M::find(0x00C4).wiring(300, 1145).busCount, 0);
    EXPECT_EQ(M::find(0x00C4).wiring(300, 1146).busCount, 3);
    EXPECT_EQ(M::find(0x00CC).wiring(9999, 1140).busCount, 0);
    EXPECT_EQ(M::find(0x00C6).wiring(300, 1000).busCount, 3);
}

TEST(KusbCameraFX2Model, BoardRevisionFromSerialFirmwareAndAnswer)
{
    // asksBoard tells whether the board must be queried. When it is not, answer is -1 and
    // boardRevision works from serial and firmware alone. For 0x00C3, serial 5 gives 100 and
    // serial 30 gives 101 without asking. Serial 50 with firmware 104 asks, and answer 1 maps to
    // 102. Serial 100 with firmware 103 neither asks nor yields a revision.
    const struct
    {
        uint16_t product;
        uint32_t serial;
        int firmware;
        int answer;
        // Expected result of asksBoard.
        bool asks;
        // Expected boardRevision. It is kNoRevision where no revision follows, e.g. answer 0 on
        // 0x00C3, answer 1 on 0x00C6 or 0x00CC, and any query of 0x1234.
        uint16_t revision;
    } cases[] = {
        {0x00C3, 5, 1190, -1, false, 100},
        {0x00C3, 30, 1190, -1, false, 101},
        {0x00C3, 50, 104, 1, true, 102},
        {0x00C3, 51, 1190, 4, true, 105},
        {0x00C3, 100, 103, -1, false, M::kNoRevision},
        {0x00C3, 100, 1190, 0, true, M::kNoRevision},
        {0x00C4, 3, 1160, -1, false, 100},
        {0x00C4, 6, 1160, 3, true, 300},
        {0x00C4, 15, 1160, 4, true, 301},
        {0x00C4, 20, 1160, -1, false, 101},
        {0x00C4, 100, 103, -1, false, 101},
        {0x00C4, 100, 104, 0, true, 101},
        {0x00C5, 5, 1190, 2, true, 200},
        {0x00C5, 10, 1190, -1, false, 101},
        {0x00C6, 1, 1190, 1, true, M::kNoRevision},
        {0x00C6, 1, 1190, 4, true, 301},
        {0x00CC, 1, 1153, -1, false, 101},
        {0x00CC, 1, 1154, 0, true, 101},
        {0x00CC, 1, 1154, 1, true, M::kNoRevision},
        {0x0B03, 1, 1190, 4, true, 100},
        {0x0B84, 1, 1190, 4, true, M::kNoRevision},
        {0x0C88, 1, 1190, 4, true, 100},
        {0x0C88, 1, 1190, 5, true, 101},
        {0x0CC2, 1, 1190, -1, false, 100},
        {0xC001, 1, 1190, 0, true, 100},
        {0x1234, 1, 1190, -1, false, M::kNoRevision},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.product << std::dec << " sn " << c.serial << " fw "
                                        << c.firmware << " answer " << c.answer);
        const M& row = M::find(c.product);
        EXPECT_EQ(row.asksBoard(c.serial, c.firmware), c.asks);
        // The same answer 0 maps to 101 on 0x00C4 and 0x00CC but to kNoRevision on 0x00C3, so each
        // row maps answers its own way. On 0x00C4, answer 3 gives 300 and 4 gives 301.
        EXPECT_EQ(row.boardRevision(c.serial, c.firmware, c.answer), c.revision);
    }
}

// Each case picks one tRule of a row and asks holds(firmware, revision). For example, 0x00C3
// vsyncPackets needs firmware 104 and revision 102: firmware 103 with revision 102 fails, and
// firmware 104 with revision 101 fails too. 0x0CC2 vsyncPackets and 0x0C84 externalTriggerHardware
// hold even at 0/0.
TEST(KusbCameraFX2Model, FeaturesFromFirmwareAndBoardRevision)
{
    enum eFeature { CONT, VSPKTS, EXT_HW, SOFT_HW, STROBE_HW, VSTO, VSPD, SL, SYNFR };
    // Maps a feature tag to the tRule member it tests. The return after the switch only serves
    // values outside the listed enumerators.
    const auto rule = [](const M& row, eFeature f) -> const M::tRule& {
        switch (f) {
        case CONT: return row.freerunSimultaneous;
        case VSPKTS: return row.vsyncPackets;
        case EXT_HW: return row.externalTriggerHardware;
        case SOFT_HW: return row.softTriggerHardware;
        case STROBE_HW: return row.strobeHardware;
        case VSTO: return row.vsyncTimeout;
        case VSPD: return row.variableSpeed;
        case SL: return row.statusLedInBootEeprom;
        case SYNFR: return row.synchronizedFreerunHardware;
        }
        return row.freerunSimultaneous;
    };
    const struct
    {
        uint16_t product;
        eFeature feature;
        int firmware;
        // Board revision passed to holds. It is 0 in the cases that vary only the firmware.
        int revision;
        bool holds;
    } cases[] = {
        {0x0B12, CONT, 102, 300, false},   {0x0B12, CONT, 103, 300, true},    {0x00CC, CONT, 50, 101, true},
        {0x00C3, VSPKTS, 104, 102, true},  {0x00C3, VSPKTS, 103, 102, false}, {0x00C3, VSPKTS, 104, 101, false},
        {0x00C4, VSPKTS, 106, 101, true},  {0x00C4, VSPKTS, 105, 101, false}, {0x0CC2, VSPKTS, 0, 0, true},
        {0x00C4, EXT_HW, 1128, 200, true}, {0x00C4, EXT_HW, 1127, 200, false}, {0x00C4, EXT_HW, 1128, 102, false},
        {0x00C6, EXT_HW, 1123, 200, true}, {0x00C8, EXT_HW, 1141, 200, false}, {0x0B09, EXT_HW, 0, 200, true},
        {0x0C88, EXT_HW, 1182, 101, true}, {0x0C88, EXT_HW, 1181, 101, false}, {0x0C88, EXT_HW, 1182, 100, false},
        {0x0C84, EXT_HW, 0, 0, true},      {0x00CC, EXT_HW, 1190, 300, false},
        {0x00C3, SOFT_HW, 1139, 102, true}, {0x00C3, SOFT_HW, 1139, 101, false}, {0x00C4, SOFT_HW, 1139, 101, true},
        {0x0B92, SOFT_HW, 1138, 100, false}, {0x0B92, SOFT_HW, 1139, 100, true}, {0xC001, SOFT_HW, 1190, 100, false},
        {0x0B89, STROBE_HW, 0, 100, false}, {0x0B89, STROBE_HW, 0, 101, true}, {0xC001, STROBE_HW, 0, 0, true},
        {0x0B12, STROBE_HW, 1190, 300, false},
        {0x0B12, VSTO, 1142, 0, true},     {0x0B12, VSTO, 1141, 0, false},    {0x00CC, VSTO, 1188, 0, false},
        {0x0CC1, VSTO, 1189, 0, true},     {0xC001, VSTO, 0, 0, true},        {0x0C84, VSTO, 1190, 0, false},
        {0x00C5, VSPD, 1171, 0, true},     {0x0B12, VSPD, 1172, 0, false},    {0x0B12, VSPD, 1173, 0, true},
        {0x00C3, SL, 1175, 104, false},    {0x00C3, SL, 1175, 105, true},     {0x00C6, SL, 1175, 200, false},
        {0x00CC, SL, 1175, 300, true},     {0x0B12, SL, 1174, 300, false},    {0x0B14, SL, 1175, 0, true},
        {0x0CC1, SL, 1190, 100, false},
        {0x0C12, SYNFR, 1180, 0, true},    {0x0C12, SYNFR, 1179, 0, false},   {0x0C92, SYNFR, 1190, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.product << std::dec << " feature " << c.feature << " fw "
                                        << c.firmware << " rev " << c.revision);
        // One row's rule can need both limits at once. On 0x0C88, external trigger holds for
        // firmware 1182 with revision 101, but not with firmware 1181 or with revision 100.
        EXPECT_EQ(rule(M::find(c.product), c.feature).holds(c.firmware, c.revision), c.holds);
    }
}

TEST(KusbCameraFX2Model, CapabilitiesAndBinning)
{
    // capability takes a capability field and a second number. For 0x00C4 external trigger it is
    // true at 99999 and false from 100000. 0x0B12 is still true at 100000, and 0x0C84 is false
    // already at 1.
    EXPECT_TRUE(M::capability(M::find(0x00C4).externalTriggerCapability, 99999));
    EXPECT_FALSE(M::capability(M::find(0x00C4).externalTriggerCapability, 100000));
    EXPECT_FALSE(M::capability(M::find(0x00C5).strobeSupported, 100000));
    EXPECT_TRUE(M::capability(M::find(0x0B12).externalTriggerCapability, 100000));
    EXPECT_FALSE(M::capability(M::find(0x0C84).externalTriggerCapability, 1));
    EXPECT_TRUE(M::capability(M::find(0xC001).strobeSupported, 1));
    // binning: hardware on 0x0B03, but the capability cleared again; none on 0x0C12
    EXPECT_TRUE(M::find(0x0B03).binningHardware);
    // binningHardware and binningCapability are separate fields, so a row can have the hardware
    // while its capability stays false.
    EXPECT_FALSE(M::find(0x0B03).binningCapability);
    EXPECT_FALSE(M::find(0x0C12).binningHardware);
    EXPECT_TRUE(M::find(0x0B12).binningCapability);
}
