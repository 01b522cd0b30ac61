#pragma once
// The application object and a private environment for the window tests: configuration and
// registry folders in a temporary folder, restored afterwards.

#include "grabber/kgrbdevice.h"
#include "gui/tests/guitestsupport.h"
#include "platform/tests/testsupport.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace apptest {

class ScopedEnv
{
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// An empty home: configuration and registry below one temporary folder.
struct EmptyHome
{
    EmptyHome() { KgrbDevice::resetPnpState(); }
    ~EmptyHome() { KgrbDevice::resetPnpState(); }

    zeltest::TempDir dir;
    ScopedEnv config{"XDG_CONFIG_HOME", dir / "config"};
    ScopedEnv registry{"ZELBART_REGISTRY_DIR", dir / "registry"};
    // The grabber's device-family settings: none (the defaults) unless a test writes the file.
    ScopedEnv grabberSettings{"ZELBART_PATHS_KGRBDEVICEINI", dir / "kgrbdevice.ini"};
    std::string grabberSettingsPath() const { return dir / "kgrbdevice.ini"; }
    std::string iniPath() const { return dir / "config/Zelbart/BriskoConfig/zelbrisko.ini"; }
};

} // namespace apptest
