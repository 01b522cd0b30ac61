/*
 * Chooses the per-user and shared folders from the XDG variables, HOME and a build-time install
 * prefix. Only the private folder is created and checked on disk: it must be a real directory,
 * owned by the effective user and closed to others. The other functions only compose paths and
 * report variables that are absent.
 */
#include "platform/folders.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

// Makes sure that path is a directory of our own that nobody else may enter; why it is not, else
// empty.
std::string ensurePrivateDirectory(const std::string& path)
{
    // mkdir with 0700 accepts an entry that already exists. lstat then inspects that entry without
    // following a link, so a symbolic link or file standing in its place is refused rather than
    // used.
    const std::string cannot = "the private folder " + path + " cannot be made: ";
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return cannot + std::strerror(errno);
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0)
        return cannot + std::strerror(errno);
    if (S_ISLNK(st.st_mode))
        return cannot + "a symbolic link is in its place";
    if (!S_ISDIR(st.st_mode))
        return cannot + (S_ISREG(st.st_mode) ? "a file is in its place" : "something other than a folder is in its place");
    // A directory owned by another user is refused, and one of ours that others may enter is
    // narrowed to 0700.
    if (st.st_uid != geteuid())
        return "the private folder " + path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0)
        return "the private folder " + path + " cannot be closed to other users: " + std::strerror(errno);
    return {};
}

} // namespace

std::optional<std::string> privateUserFolder(std::string* problem)
{
    const std::string runtime = envOrEmpty("XDG_RUNTIME_DIR");
    // XDG_RUNTIME_DIR is used only when it is an absolute path. Otherwise the folder goes under
    // /tmp with the effective uid in its name, so uid 1000 gives a name ending in "-1000".
    std::string path = !runtime.empty() && runtime.front() == '/'
                           ? runtime + "/zelbart"
                           : "/tmp/zelbart-" + std::to_string(geteuid());
    const std::string why = ensurePrivateDirectory(path);
    if (!why.empty()) {
        if (problem)
            *problem = why;
        return std::nullopt;
    }
    return path;
}

std::optional<std::string> userConfigBase(std::string* problem)
{
    // Unlike the state base, XDG_CONFIG_HOME is taken whenever it is set, absolute or not.
    const std::string config = envOrEmpty("XDG_CONFIG_HOME");
    if (!config.empty())
        return config;
    const std::string home = envOrEmpty("HOME");
    if (home.empty()) {
        if (problem)
            *problem = "the configuration folder cannot be found: neither XDG_CONFIG_HOME nor HOME is set";
        return std::nullopt;
    }
    return home + "/.config";
}

std::optional<std::string> userStateBase()
{
    const std::string state = envOrEmpty("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is passed over in favour of the folder under HOME.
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
