#pragma once
// Why a device refused a write, where its bus carries only the refusal: a memory chip that cannot
// take a write does not acknowledge it, and the host sees a failed request, not the cause. The
// simulated devices, which know their cause (the file that keeps their memory cannot be replaced,
// or may not be held by this run), keep it here under their USB identity; the program reads it
// where such a refusal reaches the user (a store that failed), so that the user learns why.
//
// Any thread; each call is whole.

#include <cstdint>
#include <string>

namespace platform {

// The cause of the device's latest refused write; an empty text forgets it (a write was taken).
void setDeviceRefusal(uint16_t productId, uint32_t serialNumber, const std::string& why);
// The cause kept for the device, empty when none is.
std::string deviceRefusal(uint16_t productId, uint32_t serialNumber);
// A failure's text with the cause kept for the device, if any: "<failure>; the device's memory
// refused the write: <cause>".
std::string withDeviceRefusal(const std::string& failure, uint16_t productId, uint32_t serialNumber);

} // namespace platform
