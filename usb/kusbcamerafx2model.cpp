/*
 * Keeps a constant table of USB product IDs. Each row gives the sensor class, whether the board is
 * monochrome, serial ranges and answer tables for working out the board revision, I2C wiring per
 * revision, and the firmware and revision rules or serial policies that gate each feature. find
 * picks a row by product ID, falling back to a row that only sets the freerunSimultaneous rule,
 * while begin and end walk the table without that fallback. asksBoard tells whether the revision
 * must be asked from the board. boardRevision turns serial, firmware and the board's answer into a
 * revision, which wiring uses to choose the wiring for that revision and firmware.
 */
#include "usb/kusbcamerafx2model.h"

#include <iterator>

namespace {

using M = KusbCameraFX2Model;
using R = M::tRule;
using W = M::tWiring;
using S = M::tSerialRange;

// Each helper sets the first field to true. fw keeps a firmware number and an optional revision,
// rev keeps only a revision, and kAlways has both at zero. Fields a row leaves out take their
// declared defaults.
constexpr R kAlways{true, 0, 0};
constexpr R fw(int firmware, int revision = 0)
{
    return {true, firmware, revision};
}
constexpr R rev(int revision)
{
    return {true, 0, revision};
}
// Value-initialized wiring. wiring() returns it for revision 300 and up when the firmware is below
// highWiringFirmware.
constexpr W kNoWiring{};

// Rules shared by most boards.
constexpr R kCont = fw(103);
// Shared rules used by many rows, so changing a threshold here changes every row that uses it.
constexpr R kSoftTriggerListed = fw(1139);
constexpr R kVsyncTimeoutListed = fw(1142);
constexpr R kStatusLedListed = fw(1175);
constexpr R kStatusLedRev300 = fw(1175, 300);

// Answers of request 0xC4 of the boards with 2.00, 3.00 and 3.01 revisions.
constexpr std::array<uint16_t, 6> kAnswers200{0, 0, 200, 300, 301, 0};
// Indexed by the board's answer. kAnswers101 maps answers 0 and 1 to 101 and 102, where
// kAnswers200 maps them to 0, meaning no revision. In both, answer 3 gives 300, and answer 5 gives
// 0, so boardRevision returns kNoRevision.
constexpr std::array<uint16_t, 6> kAnswers101{101, 102, 200, 300, 301, 0};

// clang-format off
const M kRows[] = {
    {.productId = 0x00C3, .kind = 2,
     .serials = {S{1, 12, {}, 100}, S{1, 54, {50, 51}, 101}}, .askFromFirmware = 104,
     .answers = {0, 102, 103, 104, 105, 0},
     .sensorClass = 0x100, .monochrome = false,
     .freerunSimultaneous = kCont, .vsyncPackets = fw(104, 102),
     .softTriggerHardware = fw(1139, 102),
     .statusLedInBootEeprom = fw(1175, 105),
     .binningHardware = true, .binningCapability = true,
     .illumination = M::ILLUM_ASSUMED_BELOW_101_ELSE_ASK},
    {.productId = 0x00C4, .kind = 1,
     .serials = {S{1, 5, {}, 100}, S{7, 73, {15, 51}, 101}}, .askFromFirmware = 104, .notAsked = 101,
     .answers = kAnswers101,
     .sensorClass = 0x100, .monochrome = false,
     .highWiring = W{3, 0, 2}, .highWiringFirmware = 1146,
     .freerunSimultaneous = kCont, .vsyncPackets = fw(106, 101),
     .externalTriggerHardware = fw(1128, 200), .externalTriggerCapability = M::CAP_SERIAL_BELOW_100000,
     .softTriggerHardware = fw(1139, 101), .strobeSupported = M::CAP_SERIAL_BELOW_100000,
     .variableSpeed = fw(1171), .statusLedInBootEeprom = kStatusLedRev300,
     .binningHardware = true, .binningCapability = true},
    {.productId = 0x00C5, .kind = 1,
     .serials = {S{1, 46, {5, 5}, 101}, S{}}, .askFromFirmware = 0,
     .answers = kAnswers101,
     .sensorClass = 0x100, .monochrome = true,
     .highWiring = W{3, 0, 2}, .highWiringFirmware = 1146,
     .freerunSimultaneous = kCont, .vsyncPackets = kAlways,
     .externalTriggerHardware = fw(1128, 200), .externalTriggerCapability = M::CAP_SERIAL_BELOW_100000,
     .softTriggerHardware = kSoftTriggerListed, .strobeSupported = M::CAP_SERIAL_BELOW_100000,
     .variableSpeed = fw(1171), .statusLedInBootEeprom = kStatusLedRev300,
     .binningHardware = true, .binningCapability = true},
    {.productId = 0x00C6, .kind = 1, .askFromFirmware = 0, .answers = kAnswers200,
     .sensorClass = 0x300, .monochrome = false,
     .lowWiring = W{2, 0, 0}, .highWiring = W{3, 0, 2},
     .freerunSimultaneous = kCont, .vsyncPackets = kAlways,
     .externalTriggerHardware = fw(1123, 200), .externalTriggerCapability = M::CAP_ALWAYS,
     .softTriggerHardware = kSoftTriggerListed, .strobeSupported = M::CAP_ALWAYS,
     .vsyncTimeout = kVsyncTimeoutListed, .statusLedInBootEeprom = kStatusLedRev300},
    {.productId = 0x00C7, .kind = 1, .askFromFirmware = 0, .answers = kAnswers200,
     .sensorClass = 0x300, .monochrome = true,
     .lowWiring = W{2, 0, 0}, .highWiring = W{3, 0, 2},
     .freerunSimultaneous = kCont, .vsyncPackets = kAlways,
     .externalTriggerHardware = fw(1123, 200), .externalTriggerCapability = M::CAP_ALWAYS,
     .softTriggerHardware = kSoftTriggerListed, .strobeSupported = M::CAP_ALWAYS,
     .vsyncTimeout = kVsyncTimeoutListed, .statusLedInBootEeprom = kStatusLedRev300},
    {.productId = 0x00C8, .kind = 1, .askFromFirmware = 0, .answers = kAnswers200,
     .sensorClass = 0x400, .monochrome = false,
     .lowWiring = W{2, 0, 0}, .highWiring = W{3, 0, 2}, .clockOutput = 1,
     .freerunSimultaneous = kCont, .vsyncPackets = kAlways,
     .externalTriggerHardware = fw(1142, 200), .externalTriggerCapability = M::CAP_ALWAYS,
     .softTriggerHardware = kSoftTriggerListed, .strobeSupported = M::CAP_ALWAYS,
     .vsyncTimeout = kVsyncTimeoutListed, .statusLedInBootEeprom = kStatusLedRev300,
     .binningHardware = true, .binningCapability = true},
    {.productId = 0x00CC, .kind = 1, .askFromFirmware = 1154, .notAsked = 101,
     .answers = {101, 0, 0, 300, 301, 0},
     .sensorClass = 0x200, .monochrome = false,
     .highWiring = W{3, 0, 2}, .highWiringFirmware = 1146, .clockOutput = 3,
     .freerunSimultaneous = kAlways, .vsyncPackets = kAlways,
     .vsyncTimeout = fw(1189), .statusLedInBootEeprom = kStatusLedRev300,
     .binningHardware = true, .binningCapability = true},
    {.productId = 0x0B03, .kind = 3, .askFromFirmware = 0, .answers = {0, 0, 0, 0, 100, 0},
     .sensorClass = 0x600, .monochrome = true,
     .freerunSimultaneous = kCont, .vsyncPackets = kAlways,
     .softTriggerHardware = kSoftTriggerListed,
     .vsyncTimeout = kVsyncTimeoutListed, .statusLedInBootEeprom = kStatusLedListed,
     .binningHardware = true, .binningCapability = false,
     .illumination = M::ILLUM_ASK},
    {.productId = 0x0C03, .kind = 3, .askFromFirmware = 0, .answers = {0, 0, 0, 0, 100, 0},
     .sensorClass = 0x600, .monochrome = false,
     .freerunSimultaneous = kCont, .vsyncPackets = kAlways,
     .softTriggerHardware = kSoftTriggerListed,
     .vsyncTimeout = kVsyncTimeoutListed, .statusLedInBootEeprom = kStatusLedListed,
     .illumination = M::ILLUM_ASK},
    {.productId = 0x0B09, .kind = 1, .askFromFirmware = 0, .answers = kAnswers200,
     .sensorClass = 0x400, .monochrome = true,
     .lowWiring = W{2, 0, 0}, .highWiring = W{3, 0, 2}, .clockOutput = 1,
     .freerunSimultaneous = kCont, .vsyncPackets = kAlways,
     .externalTriggerHardware = rev(200), .externalTriggerCapability = M::CAP_ALWAYS,
     .softTriggerHardware = kSoftTriggerListed, .strobeSupported = M::CAP_ALWAYS,
     .vsyncTimeout = kVsyncTimeoutListed, .statusLedInBootEeprom = kStatusLedRev300,
     .binningHardware = true, .binningCapability = true},
    {.productId = 0x0B12, .kind = 1, .askFromFirmware = 0, .answers = kAnswers200,
     .sensorClass = 0x600, .monochrome = true,
     .lowWiring = W{2, 0, 0}, .highWiring = W{3, 0, 2}, .clockOutput = 1,
     .freerunSimultaneous = kCont, .vsyncPackets = kAlways,
     .externalTriggerHardware = kAlways, .externalTriggerCapability = M::CAP_ALWAYS,
     .softTriggerHardware = kSoftTriggerListed, .strobeSupported = M::CAP_ALWAYS,
     .vsyncTimeout = kVsyncTimeoutListed, .variableSpeed = fw(1173),
     .statusLedInBootEeprom = kStatusLedListed, .synchronizedFreerunHardware = fw(1180),
     .binningHardware = true, .binningCapability = true},
    {.productId = 0x0C12, .kind = 1, .askFromFirmware = 0, .answers = kAnswers200,
     .sensorClass = 0x600, .monochrome = false,
     .lowWiring = W{2, 0, 0}, .highWiring = W{3, 0, 2}, .clockOutput = 1,
     .freerunSimultaneous = kCont, .vsyncPackets = kAlways,
     .externalTriggerHardware = kAlways, .externalTriggerCapability = M::CAP_ALWAYS,
     .softTriggerHardware = kSoftTriggerListed, .strobeSupported = M::CAP_ALWAYS,
     .vsyncTimeout = kVsyncTimeoutListed, .variableSpeed = fw(1173),
     .statusLedInBootEeprom = kStatusLedListed, .synchronizedFreerunHardware = fw(1180)},
    {.productId = 0x0B84, .kind = 4, .askFromFirmware = 0, .answers = {0, 0, 0, 0, 0, 100},
     .sensorClass = 0x100, .monochrome = true,
     .lowWiring = W{2, 0, 1}, .highWiring = W{2, 0, 1},
     .freerunSimultaneous = kCont, .vsyncPackets = kAlways,
     .externalTriggerHardware = kAlways,
     .softTriggerHardware = kSoftTriggerListed, .strobeHardware = kAlways,
     .statusLedInBootEeprom = kStatusLedListed,
     .binningHardware = true, .binningCapability = true},
    {.productId = 0x0C84, .kind = 4, .askFromFirmware = 0, .answers = {0, 0, 0, 0, 0, 100},
     .sensorClass = 0x100, .monochrome = false,
     .lowWiring = W{2, 0, 1}, .highWiring = W{2, 0, 1},
     .freerunSimultaneous = kCont, .vsyncPackets = kAlways,
     .externalTriggerHardware = kAlways,
     .softTriggerHardware = kSoftTriggerListed, .strobeHardware = kAlways,
     .statusLedInBootEeprom = kStatusLedListed,
     .binningHardware = true, .binningCapability = true},
    {.productId = 0x0B89, .kind = 4, .askFromFirmware = 0, .answers = {0, 0, 0, 0, 100, 101},
     .sensorClass = 0x400, .monochrome = true,
     .lowWiring = W{2, 0, 0}, .highWiring = W{2, 0, 0},
     .freerunSimultaneous = kCont, .vsyncPackets = kAlways,
     .externalTriggerHardware = fw(1182, 101),
     .softTriggerHardware = kSoftTriggerListed, .strobeHardware = rev(101),
     .vsyncTimeout = kVsyncTimeoutListed, .statusLedInBootEeprom = kStatusLedListed,
     .binningHardware = true, .binningCapability = true,
     .triggerPolarityDacRevision = 101, .triggerPolarityDacBus = 0},
    {.productId = 0x0C88, .kind = 4, .askFromFirmware = 0, .answers = {0, 0, 0, 0, 100, 101},
     .sensorClass = 0x400, .monochrome = false,
     .lowWiring = W{2, 0, 0}, .highWiring = W{2, 0, 0},
     .freerunSimultaneous = kCont, .vsyncPackets = kAlways,
     .externalTriggerHardware = fw(1182, 101),
     .softTriggerHardware = kSoftTriggerListed, .strobeHardware = rev(101),
     .vsyncTimeout = kVsyncTimeoutListed, .statusLedInBootEeprom = kStatusLedListed,
     .binningHardware = true, .binningCapability = true,
     .triggerPolarityDacRevision = 101, .triggerPolarityDacBus = 0},
    {.productId = 0x0B92, .kind = 4, .askFromFirmware = 0, .answers = {0, 0, 0, 0, 0, 100},
     .sensorClass = 0x600, .monochrome = true,
     .lowWiring = W{2, 0, 1}, .highWiring = W{2, 0, 1},
     .freerunSimultaneous = kCont, .vsyncPackets = kAlways,
     .externalTriggerHardware = kAlways,
     .softTriggerHardware = kSoftTriggerListed, .strobeHardware = kAlways,
     .vsyncTimeout = kVsyncTimeoutListed, .statusLedInBootEeprom = kStatusLedListed,
     .binningHardware = true, .binningCapability = true,
     .triggerPolarityDacRevision = 0, .triggerPolarityDacBus = 1},
    {.productId = 0x0C92, .kind = 4, .askFromFirmware = 0, .answers = {0, 0, 0, 0, 0, 100},
     .sensorClass = 0x600, .monochrome = false,
     .lowWiring = W{2, 0, 1}, .highWiring = W{2, 0, 1},
     .freerunSimultaneous = kCont, .vsyncPackets = kAlways,
     .externalTriggerHardware = kAlways,
     .softTriggerHardware = kSoftTriggerListed, .strobeHardware = kAlways,
     .vsyncTimeout = kVsyncTimeoutListed, .statusLedInBootEeprom = kStatusLedListed,
     .triggerPolarityDacRevision = 0, .triggerPolarityDacBus = 1},
    {.productId = 0x0CC1, .kind = 5, .askFromFirmware = 0, .answers = {100, 0, 0, 0, 0, 0},
     .sensorClass = 0x200, .monochrome = false,
     .lowWiring = W{2, 0, 0}, .highWiring = W{2, 0, 0},
     .freerunSimultaneous = kCont, .vsyncPackets = kAlways,
     .vsyncTimeout = fw(1189),
     .binningHardware = true, .binningCapability = true},
    {.productId = 0x0CC2, .kind = 6, .notAsked = 100,
     .sensorClass = 0x200, .monochrome = false,
     .lowWiring = W{2, 0, 1}, .highWiring = W{2, 0, 1},
     .freerunSimultaneous = kCont, .vsyncPackets = kAlways,
     .vsyncTimeout = fw(1189),
     .binningHardware = true, .binningCapability = true},
    {.productId = 0xC001, .kind = 7, .askFromFirmware = 0, .answers = {100, 0, 0, 0, 0, 0},
     .sensorClass = 0x602, .monochrome = false,
     .lowWiring = W{2, 0, 1}, .highWiring = W{2, 0, 1},
     .freerunSimultaneous = kCont, .vsyncPackets = kAlways,
     .strobeHardware = kAlways, .strobeSupported = M::CAP_ALWAYS,
     .vsyncTimeout = kAlways},
    // Boards that only the status-LED rule names: no sensor.
    {.productId = 0x0C14, .freerunSimultaneous = kCont, .statusLedInBootEeprom = kStatusLedListed},
    {.productId = 0x0B14, .freerunSimultaneous = kCont, .statusLedInBootEeprom = kStatusLedListed},
};
// clang-format on

const M kUnknown{.freerunSimultaneous = kCont};

} // namespace

// Any serial held by one of the row's ranges is never asked. Otherwise the board is asked only
// from askFromFirmware on; for example, 0x00CC with firmware 1153 is not asked, while firmware
// 1154 is.
bool KusbCameraFX2Model::asksBoard(uint32_t serial, int firmware) const
{
    for (const tSerialRange& range : serials)
        if (range.holds(serial))
            return false;
    return firmware >= askFromFirmware;
}

// The result comes from the first matching source. A serial range wins first, then firmware below
// askFromFirmware gives notAsked, and otherwise the answer is looked up. Example for 0x00CC:
// firmware 1150 gives 101. Firmware 1160 gives 101 for answer 0, kNoRevision for answer 1, and 301
// for answer 4.
uint16_t KusbCameraFX2Model::boardRevision(uint32_t serial, int firmware, int answer) const
{
    for (const tSerialRange& range : serials)
        if (range.holds(serial))
            return range.revision;
    if (firmware < askFromFirmware)
        return notAsked;
    // Negative and too-large answers are rejected before indexing, so answers is never read out of
    // range.
    if (answer < 0 || answer >= int(answers.size()) || answers[size_t(answer)] == 0)
        return kNoRevision;
    return answers[size_t(answer)];
}

// Example for 0x00C4: revision 300 with firmware 1146 gives W{3, 0, 2}, and with firmware 1145
// gives kNoWiring. Any revision below 300 takes lowWiring whatever the firmware.
const KusbCameraFX2Model::tWiring& KusbCameraFX2Model::wiring(int revision, int firmware) const
{
    if (revision < 300)
        return lowWiring;
    return firmware >= highWiringFirmware ? highWiring : kNoWiring;
}

// Only CAP_ALWAYS and the serial policy can be true. For example, serial 99999 passes
// CAP_SERIAL_BELOW_100000 and serial 100000 does not. Every other policy value gives false.
bool KusbCameraFX2Model::capability(eCapability rule, uint32_t serial)
{
    return rule == CAP_ALWAYS || (rule == CAP_SERIAL_BELOW_100000 && serial < 100000);
}

// Returns the first row with this ID. An unknown ID gets kUnknown, a namespace-scope constant, so
// the returned reference stays valid for the whole program.
const KusbCameraFX2Model& KusbCameraFX2Model::find(uint16_t productId)
{
    for (const KusbCameraFX2Model& row : kRows)
        if (row.productId == productId)
            return row;
    return kUnknown;
}

// Pointers over kRows only; the kUnknown fallback is not part of the range.
const KusbCameraFX2Model* KusbCameraFX2Model::begin()
{
    return std::begin(kRows);
}

const KusbCameraFX2Model* KusbCameraFX2Model::end()
{
    return std::end(kRows);
}
