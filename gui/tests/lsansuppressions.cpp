// Qt's text drawing initialises fontconfig once per process and never frees that cache; under an X
// server (the screenshot run) Qt's platform also keeps a D-Bus connection buffer to the end. The
// leak checker is told so, and every other leak still fails a test.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
