#include "display/screens/kg2dscreeninfo.h"

#include <ios>
#include <ostream>

std::ostream& operator<<(std::ostream& os, const Kg2dScreenInfo& info)
{
    // The rectangle always in decimal, whatever the stream's base.
    const std::ios_base::fmtflags flags = os.flags();
    os << std::dec << '<' << info.name << ',' << info.description << ',' << info.monitorRect << ','
       << (info.primary ? 1 : 0) << '>';
    os.flags(flags);
    return os;
}
