#pragma once
// A shared library that a screen back end binds on demand (as Direct3D 9 and SDL are bound on
// first use). isAvailable asks the loader for the library and every entry point the program takes
// from it at once: all or nothing, so a library that lacks one entry point counts as unavailable.
// A success is remembered for the rest of the run; a failure is not, and the next probe tries again.
// The first failure is logged (W) with the library's name and the loader's reason, once per probe.
//
// The library is looked for in the folders of ZELBART_LIBRARY_PATH (separated by ":") first, then
// where the system loader looks. GUI thread only, like the screens.

#include <string>
#include <vector>

class Kg2dLibraryProbe
{
public:
    Kg2dLibraryProbe(std::string fileName, std::vector<std::string> entryPoints);
    Kg2dLibraryProbe(const Kg2dLibraryProbe&) = delete;
    Kg2dLibraryProbe& operator=(const Kg2dLibraryProbe&) = delete;
    // The bound library stays loaded: entry points handed out must stay valid.
    ~Kg2dLibraryProbe() = default;

    bool isAvailable();
    // The address of one of the entry points after a successful probe, else null.
    void* getEntryPoint(const std::string& name) const;
    const std::string& getFileName() const { return m_fileName; }

private:
    void reportUnavailable(const std::string& reason);

    std::string m_fileName;
    std::vector<std::string> m_entryPointNames;
    std::vector<void*> m_entryPoints;
    void* m_handle = nullptr;
    bool m_reported = false;
};
