#pragma once
// The tests that tell from a device key whether a USB camera is a plain FX2 camera or an FPGA-FX2
// camera: a USB key (type 0x40) with the maker's vendor id 0x7A3E and one of the listed product ids.
// At most one of them holds for a key. The USB camera classes answer their isCompatibleDeviceKey
// (KusbCameraFX2, KusbFpgaCameraFX2) with these; the grabber and the plug-and-play filter call them
// directly.

#include "foundation/devices/khwdevicekey.h"

#include <array>
#include <cstdint>

inline constexpr uint16_t kuZelbartVendorId = 0x7A3E;

// Tried in this order.
inline constexpr std::array<uint16_t, 21> kuFx2CameraProductIds = {
    0x00C3, 0x0C03, 0x0B03, 0x00C4, 0x00C5, 0x0C84, 0x0B84, 0x00C6, 0x00C7, 0x00C8, 0x0C88,
    0x0B09, 0x0B89, 0x0C12, 0x0B12, 0x0C92, 0x0B92, 0x00CC, 0x0CC1, 0x0CC2, 0xC001};
inline constexpr std::array<uint16_t, 13> kuFpgaCameraProductIds = {
    0x00F2, 0xFC10, 0xFB10, 0xFC04, 0xFB04, 0xFC06, 0xFB06, 0xFC08, 0xFB09, 0xFCC1, 0xFC12, 0xFB12, 0xFC00};

// KusbCameraFX2::isCompatibleDeviceKey
bool isFx2CameraDeviceKey(const KhwDeviceKey& key);
// KusbFpgaCameraFX2::isCompatibleDeviceKey
bool isFpgaCameraDeviceKey(const KhwDeviceKey& key);
