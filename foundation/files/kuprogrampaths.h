#pragma once
// The program's special paths (log file, configuration and design folders, settings files) with
// their overrides, and environment variables.
//
// Kinds: bit 16 selects the per-user registry root for the override, flag 0x1000000 adds
// "." + thread id to the file name. Fall-back folders on this platform:
//   1, 2               installed data ("%COMMONPROGRAMFILES%": $ZELBART_DATA_DIR or <prefix>/share/zelbart)
//   3, 4               /var/tmp
//   0x10002            "%APPDATA%" + "Zelbart" (${XDG_CONFIG_HOME:-~/.config}/Zelbart)
//   0x10003, 0x10004   "%TEMP%": the private per-user folder (platform/folders.h)
//   other kinds        none (empty folder)

#include <cstdint>
#include <string>

namespace kuSpecialDir {

// 1. A non-empty override name looks up ZELBART_PATHS_<NAME> (letters and digits upper-cased, every
//    other character "_"); a non-empty value is the complete path and is returned as it is.
// 2. Else the string value overrideName under "Software\Zelbart\Paths" (HKEY_CURRENT_USER when bit 16
//    is set, else HKEY_LOCAL_MACHINE; expandable values allowed) is the folder.
// 3. Else the kind's fall-back folder; when it cannot be determined an A line is logged and KxBase
//    "kuSpecialDir::makeSpecialPath" thrown.
// The file name is baseName [+ "." + thread id] [+ "." + extension], joined to the folder.
std::string makeSpecialPath(uint32_t kind, const std::string& baseName, const std::string& extension,
                            const std::string& overrideName);

// "ZELBART_PATHS_" + overrideName in the form step 1 above gives.
std::string overrideVariableName(const std::string& overrideName);

} // namespace kuSpecialDir

// The variable's value, or an empty string when it is not set or empty.
std::string kuGetEnvironmentVariable(const std::string& name);
