// The desktop the window tests run on. Qt's offscreen platform has one 800x600 screen unless told
// otherwise, on which no camera's viewer fits beside the main window; these tests run on two
// screens side by side, as offscreen-desktop.json describes: a 2560x1440 primary screen, on which
// the windows open, and a 1600x1000 one right of it. Set before the application object is made.
#include "platform/tests/testsupport.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

[[maybe_unused]] const bool desktopSet = [] {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (!platform || std::strcmp(platform, "offscreen") != 0)
        return false;
    const std::string config = zeltest::sourceDir() + "/app/tests/offscreen-desktop.json";
    if (!std::filesystem::exists(config))
        return false;
    setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str(), 1);
    return true;
}();

} // namespace
