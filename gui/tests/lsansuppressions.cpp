// Qt's text drawing initialises fontconfig once per process and never frees that cache; the leak
// checker is told so, and every other leak still fails a test.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
