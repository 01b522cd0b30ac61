/*
 * Keeps the SDL mouse-state function in a file-wide pointer, which the SDL binding sets and the
 * viewer reads.
 */
#include "display/screens/kg2dscreensdlevent.h"

namespace {
Kg2dSdlMouseStateFunction s_mouseState = nullptr; // GUI thread only
}

void kg2dSetSdlMouseStateFunction(Kg2dSdlMouseStateFunction function)
{
    s_mouseState = function;
}

Kg2dSdlMouseStateFunction kg2dGetSdlMouseStateFunction()
{
    return s_mouseState;
}
