#include "platform/folders.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#ifndef ZEL_INSTALL_PREFIX
#define ZEL_INSTALL_PREFIX "/usr/local"
#endif

namespace platform {

namespace {

std::string envOrEmpty(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Makes sure that path is a directory of our own that nobody else may enter.
bool ensurePrivateDirectory(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return false;
    if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0)
        return false;
    return true;
}

} // namespace

std::optional<std::string> privateUserFolder()
{
    const std::string runtime = envOrEmpty("XDG_RUNTIME_DIR");
    std::string path = !runtime.empty() && runtime.front() == '/'
                           ? runtime + "/zelbart"
                           : "/tmp/zelbart-" + std::to_string(geteuid());
    if (!ensurePrivateDirectory(path))
        return std::nullopt;
    return path;
}

std::optional<std::string> userConfigBase()
{
    const std::string config = envOrEmpty("XDG_CONFIG_HOME");
    if (!config.empty())
        return config;
    const std::string home = envOrEmpty("HOME");
    if (home.empty())
        return std::nullopt;
    return home + "/.config";
}

std::optional<std::string> userStateBase()
{
    const std::string state = envOrEmpty("XDG_STATE_HOME");
    if (!state.empty() && state.front() == '/')
        return state;
    const std::string home = envOrEmpty("HOME");
    if (home.empty())
        return std::nullopt;
    return home + "/.local/state";
}

std::string dataFolder()
{
    const std::string data = envOrEmpty("ZELBART_DATA_DIR");
    if (!data.empty())
        return data;
    return std::string(ZEL_INSTALL_PREFIX) + "/share/zelbart";
}

std::string systemTempFolder()
{
    return "/var/tmp";
}

} // namespace platform
