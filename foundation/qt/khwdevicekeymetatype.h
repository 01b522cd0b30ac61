#pragma once
// The device key as a Qt meta type named "KhwDeviceKey", so that item models carry keys in
// QVariant (QVariant::fromValue). Qt creates keys with the default or copy constructor and deletes
// them through the virtual destructor; qvariant_cast<KhwDeviceKey> of a QVariant of another type
// gives the default ("no device") key.

#include "foundation/devices/khwdevicekey.h"

#include <QMetaType>

Q_DECLARE_METATYPE(KhwDeviceKey)

// The meta-type number of "KhwDeviceKey"; whichever use first needs it registers the type.
int khwDeviceKeyMetaTypeId();
