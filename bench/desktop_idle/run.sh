#!/usr/bin/env bash
# The desktop program left idle with its main window on a stand-in dashboard, beside a bare
# WebKitGTK window on the same page, on a virtual display of their own: CPU seconds a minute and
# wake-ups a second of each process (PELLAKIN_BENCH_IDLE_SECONDS, 60 by default).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${PELLAKIN_BENCH_BUILD:-$(pwd)/build/bench}
program=$build/desktop/corvessa-desktop
[ -x "$program" ] || { echo "desktop_idle: $program is not built"; exit 1; }
for tool in Xvfb dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (scripts/setup)"; exit 0; }
done
/usr/bin/python3 -c 'import gi; gi.require_version("WebKit2", "4.1")' 2>/dev/null ||
  { echo "skipped: python3-gi with WebKit2 4.1 is not installed"; exit 0; }
. "$(dirname "$0")/../work_folder.sh"

start_display_and_bus 1280x900x24
/usr/bin/python3 "$here/idle.py" "$program" "$here/bare_window.py" "$work"
