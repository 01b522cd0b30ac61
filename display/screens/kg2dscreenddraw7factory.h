#pragma once
// The factory of the renderer DDRAW7 (1, Kg2dScreenDDraw7), always available: DirectDraw is the
// stand-in linked into the program. Its monitors are Qt's screens unless a test has set its own.

// Registers the factory (kg2dSetScreenFactory); kg2dRegisterScreens calls it.
void kg2dRegisterDDraw7Screen();
