#pragma once
// The per-user and machine-wide folders that stand in for the Windows shell folders.

#include <optional>
#include <string>

namespace platform {

// The private per-user folder for the log and crash reports: $XDG_RUNTIME_DIR/zelbart when
// XDG_RUNTIME_DIR is an absolute path, else /tmp/zelbart-<uid>. It is created with mode 0700; an
// existing entry is accepted only when it is a real directory (not a link) owned by the effective
// user, and its mode is then narrowed to 0700. nullopt when no such folder can be had, and then
// *problem (when given) names the folder and the reason ("the private folder /run/user/1000/zelbart
// cannot be made: a file is in its place").
std::optional<std::string> privateUserFolder(std::string* problem = nullptr);

// Base of the per-user configuration: $XDG_CONFIG_HOME, else $HOME/.config; nullopt without both
// (and the reason in *problem, when given).
std::optional<std::string> userConfigBase(std::string* problem = nullptr);

// Base of the per-user state that outlives a run: $XDG_STATE_HOME when it is an absolute path, else
// $HOME/.local/state; nullopt without both.
std::optional<std::string> userStateBase();

// FPGA designs and other installed data: $ZELBART_DATA_DIR, else <install prefix>/share/zelbart.
std::string dataFolder();

// Machine-wide temporary folder that survives a reboot.
std::string systemTempFolder();

} // namespace platform
