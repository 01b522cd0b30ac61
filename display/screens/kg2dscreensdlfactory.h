#pragma once
// The factory of the renderer SDL (3, Kg2dScreenSdl), available when SDL 1.2 can be bound.

// Registers the factory (kg2dSetScreenFactory); kg2dRegisterScreens calls it.
void kg2dRegisterSdlScreen();
