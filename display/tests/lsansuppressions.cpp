// Libraries that keep memory to the end of the process on purpose: Qt's text drawing initialises
// fontconfig once and never frees that cache; on an X server, the D-Bus connection of Qt's xcb
// platform and the graphics context SDL's x11 driver makes for a window it did not create. The leak
// checker is told so, and every other leak still fails a test.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n"
           "leak:XCreateGC\n";
}
