/*
 * Registers the DirectDraw 7 and SDL screen factories in one call.
 */
#include "display/screens/kg2dscreenregistration.h"

void kg2dRegisterScreens()
{
    kg2dRegisterDDraw7Screen();
    kg2dRegisterSdlScreen();
}
