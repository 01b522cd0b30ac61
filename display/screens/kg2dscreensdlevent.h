#pragma once
// The window events an SDL screen reports to its viewer, as SDL 1.2 event records; the viewer turns
// each into the equivalent Qt event (dispatchSdlEvent).

#include "foundation/core/kucallback.h"
#include "foundation/variants/kuvarianttypes.h"

#include <SDL/SDL_events.h>

class Kg2dScreen;

struct Kg2dScreenSdlEventPayload
{
    const SDL_Event* event = nullptr; // valid during the call only
};

struct Kg2dScreenSdlEventCallback : KuCallbackRecord<Kg2dScreen, Kg2dScreenSdlEventPayload, KuEmpty>
{
    using KuCallbackRecord::KuCallbackRecord;
};

// SDL_GetMouseState of the bound SDL library: the held buttons (bit 0 left, 1 middle, 2 right).
using Kg2dSdlMouseStateFunction = uint8_t (*)(int* x, int* y);
// Set by the SDL binding once the library is bound; null (no SDL window, so no button held)
// until then.
void kg2dSetSdlMouseStateFunction(Kg2dSdlMouseStateFunction function);
Kg2dSdlMouseStateFunction kg2dGetSdlMouseStateFunction();
