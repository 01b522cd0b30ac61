#!/usr/bin/env bash
# Takes the panels' and dialogs' pictures under a virtual X server: runs the screenshot cases of the
# GUI test program with the xcb platform and keeps the pictures in the given folder, where the test
# reads each back and checks its size in pixels.
# usage: screenshots.sh <zel_gui_tests> <folder>
set -uo pipefail
[[ $# -eq 2 ]] || { echo "usage: $0 <zel_gui_tests> <folder>" >&2; exit 2; }
program=$1
folder=$2
command -v Xvfb >/dev/null || { echo "screenshots: Xvfb is not installed (scripts/install-deps installs it)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zel-screenshots.XXXXXX")
xvfb_pid=""
cleanup() {
  if [[ -n $xvfb_pid ]]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A free display number, reported once the server accepts clients.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.out" 2>&1 &
xvfb_pid=$!
for ((i = 0; i < 100; ++i)); do
  [[ -s $work/display ]] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
[[ -s $work/display ]] || { echo "screenshots: Xvfb did not start" >&2; cat "$work/xvfb.out" >&2; exit 1; }

rm -rf "$folder"
mkdir -p "$folder"
DISPLAY=:$(head -n1 "$work/display") QT_QPA_PLATFORM=xcb ZEL_SCREENSHOT_DIR=$folder \
  "$program" --gtest_filter='PanelScreenshotTest.*'
