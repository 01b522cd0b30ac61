#pragma once
// The back ends the viewer reaches through Kg2dScreenFactory (all but the Qt image screen) are
// registered by one explicit call that the program and the tests make before the renderer
// preference is read, since the preference offers only the renderers that are available.
// Repeating it is harmless.
void kg2dRegisterScreens();

// Each back end's part of it.
void kg2dRegisterDDraw7Screen();
void kg2dRegisterSdlScreen();
