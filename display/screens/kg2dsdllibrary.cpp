/*
 * Loads SDL 1.2 and fills a table of its function pointers. The probe is built on the first call
 * with the full list of names and decides availability. Once it reports the library available,
 * each entry point is looked up by name, the table is cached for every later call, and the
 * mouse-state function is published for event translation. Until then each call asks the probe
 * again and returns null.
 */
#include "display/screens/kg2dsdllibrary.h"

#include "display/screens/kg2dlibraryprobe.h"
#include "display/screens/kg2dscreensdlevent.h"

#include <optional>

namespace {

// The entry points in the order of Kg2dSdlLibrary's members.
const char* const kEntryPoints[] = {"SDL_Init",         "SDL_Quit",          "SDL_GetError",   "SDL_SetVideoMode",
                                    "SDL_CreateRGBSurface", "SDL_SetPalette", "SDL_FreeSurface", "SDL_LockSurface",
                                    "SDL_UnlockSurface", "SDL_UpperBlit",    "SDL_FillRect",   "SDL_UpdateRect",
                                    "SDL_UpdateRects",  "SDL_PollEvent",     "SDL_GetMouseState"};

// The probe's untyped address is cast to the member's exact SDL signature, deduced from the
// member's type.
template <class F>
void bind(const Kg2dLibraryProbe& probe, const char* name, F& function)
{
    function = reinterpret_cast<F>(probe.getEntryPoint(name));
}

} // namespace

const Kg2dSdlLibrary* kg2dSdlLibrary()
{
    static Kg2dLibraryProbe probe("libSDL-1.2.so.0", std::vector<std::string>(std::begin(kEntryPoints), std::end(kEntryPoints)));
    static std::optional<Kg2dSdlLibrary> library;
    if (library)
        return &*library;
    // Names are bound only after the probe reports availability, which covers all the listed entry
    // points.
    if (!probe.isAvailable())
        return nullptr;
    Kg2dSdlLibrary l;
    bind(probe, "SDL_Init", l.init);
    bind(probe, "SDL_Quit", l.quit);
    bind(probe, "SDL_GetError", l.getError);
    bind(probe, "SDL_SetVideoMode", l.setVideoMode);
    bind(probe, "SDL_CreateRGBSurface", l.createRGBSurface);
    bind(probe, "SDL_SetPalette", l.setPalette);
    bind(probe, "SDL_FreeSurface", l.freeSurface);
    bind(probe, "SDL_LockSurface", l.lockSurface);
    bind(probe, "SDL_UnlockSurface", l.unlockSurface);
    bind(probe, "SDL_UpperBlit", l.upperBlit);
    bind(probe, "SDL_FillRect", l.fillRect);
    bind(probe, "SDL_UpdateRect", l.updateRect);
    bind(probe, "SDL_UpdateRects", l.updateRects);
    bind(probe, "SDL_PollEvent", l.pollEvent);
    bind(probe, "SDL_GetMouseState", l.getMouseState);
    library = l;
    kg2dSetSdlMouseStateFunction(l.getMouseState);
    return &*library;
}
