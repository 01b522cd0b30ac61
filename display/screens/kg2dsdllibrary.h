#pragma once
// SDL 1.2, bound on demand: "libSDL-1.2.so.0" with every entry point the SDL screen takes from it,
// all or none (Kg2dLibraryProbe). Once bound, SDL's mouse state serves the viewer's translation of
// SDL events (kg2dSetSdlMouseStateFunction). GUI thread only.

#include <SDL/SDL.h>

struct Kg2dSdlLibrary
{
    decltype(&::SDL_Init) init;
    decltype(&::SDL_Quit) quit;
    decltype(&::SDL_GetError) getError;
    decltype(&::SDL_SetVideoMode) setVideoMode;
    decltype(&::SDL_CreateRGBSurface) createRGBSurface;
    decltype(&::SDL_SetPalette) setPalette;
    decltype(&::SDL_FreeSurface) freeSurface;
    decltype(&::SDL_LockSurface) lockSurface;
    decltype(&::SDL_UnlockSurface) unlockSurface;
    decltype(&::SDL_UpperBlit) upperBlit;
    decltype(&::SDL_FillRect) fillRect;
    decltype(&::SDL_UpdateRect) updateRect;
    decltype(&::SDL_UpdateRects) updateRects;
    decltype(&::SDL_PollEvent) pollEvent;
    decltype(&::SDL_GetMouseState) getMouseState;
};

// The bound library, or null while it cannot be loaded with all its entry points (each call tries
// again until it succeeds once).
const Kg2dSdlLibrary* kg2dSdlLibrary();
