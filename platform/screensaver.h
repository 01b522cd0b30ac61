#pragma once
// The system screen saver as the display screens switch it: SystemParametersInfoA with
// SPI_SETSCREENSAVEACTIVE. Screens that must not be blanked (Direct3D 9, DirectDraw 7) hold an
// inhibit for their lifetime. The holds are counted process-wide: the first saves the state the
// screen saver had and switches it off, the last restores exactly that state, so closing one of two
// viewers changes nothing and a user who had the screen saver off keeps it off.
//
// Linux has no single switch for this. The state kept here is what a Windows program would see;
// when a session bus and a screen-saver service are present a desktop could be told too, which the
// program does not need.

#include <cstdint>

namespace platform {

inline constexpr uint32_t SPI_GETSCREENSAVEACTIVE = 0x0010;
inline constexpr uint32_t SPI_SETSCREENSAVEACTIVE = 0x0011;
inline constexpr uint32_t SPIF_SENDWININICHANGE = 0x0002;

// Takes one hold. Returns false (last error set) only when switching failed; the hold is counted
// anyway, so that every successful or failed inhibit is matched by exactly one release.
bool screenSaverInhibit();
// Gives one hold back; the last one restores the saved state. Returns false (last error set) when
// restoring failed. A release without a hold does nothing and returns true.
bool screenSaverRelease();

// What tests look at: the number of holds and whether the screen saver is active now.
int screenSaverInhibitCount();
bool screenSaverActive();

// Test control: the state the "system" has before the first hold, and a failure of the next
// switch (the error code getLastError then reports; 0 for none).
void screenSaverSetSystemState(bool active);
void screenSaverFailNextSwitch(uint32_t errorCode);

} // namespace platform
