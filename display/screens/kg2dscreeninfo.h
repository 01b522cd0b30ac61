#pragma once
// One display device (monitor) of the machine as the Direct3D 9 and DirectDraw 7 back ends list
// it, in enumeration order; the viewer opens the device of the monitor it is on.

#include "foundation/geometry/kurect.h"
#include "platform/guid.h"

#include <iosfwd>
#include <string>

struct Kg2dScreenInfo
{
    std::string name;        // adapter device name (Direct3D 9) or driver name (DirectDraw 7)
    std::string description; // the adapter's or driver's description
    KuRect<int> monitorRect; // desktop coordinates; (0, 0, 0, 0) when the monitor query failed
    bool primary = true;     // the primary monitor; true when the monitor query failed
    platform::Guid guid;     // adapter identifier, or the GUID that opens the DirectDraw driver
};

// "<" name "," description "," [x,y,w,h] "," 0|1 ">"
std::ostream& operator<<(std::ostream& os, const Kg2dScreenInfo& info);
