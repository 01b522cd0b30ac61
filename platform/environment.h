#pragma once
// Environment variables with the Windows rules: names compare case-insensitively, and "%NAME%"
// references in a text are replaced by the variable's value.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The variable's value (an exact match first, then one that differs only in letter case); nullopt
// when it is not set.
std::optional<std::string> getEnvironmentVariable(std::string_view name);

// Replaces every "%NAME%" whose variable is set by its value; other references stay as they are.
// The Windows folder names are answered by the folders of platform/folders.h, whatever the
// environment says, so that a stray TEMP never sends the log into a shared folder:
//   TEMP, TMP            the private per-user folder
//   APPDATA              the base of the per-user configuration
//   COMMONPROGRAMFILES   the installed data folder
// nullopt when a referenced folder cannot be determined (no home, no private folder), and then
// *problem (when given) names the folder and the reason.
std::optional<std::string> expandEnvironmentStrings(std::string_view text, std::string* problem = nullptr);

} // namespace platform
