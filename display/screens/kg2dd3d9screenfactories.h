#pragma once
// The factories of the renderers D3D9 (0, Kg2dScreenD3D9) and BUNNY (4, Kg2dBunny), both available
// when the Direct3D 9 library can be bound.

// Registers both factories (kg2dSetScreenFactory); kg2dRegisterScreens calls it.
void kg2dRegisterD3D9Screens();
