#!/usr/bin/env bash
# A snapshot of about 200 accessibility elements (the GTK test window with a list of 95 rows)
# through the computer helper's worker, beside the same walk (role, name, states, bounds and
# children of every element) in python3 over the AT-SPI bindings that pyatspi wraps, each in a
# fresh process as the engine runs the helper: median of 100 of each. Xvfb, openbox and a
# private session bus of their own.
#   SNAPSHOT_BENCH_RUNS (default 100)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fakes="$here/../../engine/tests/fakes"
worker=$PELLAKIN_BENCH_BUILD/engine/pellakin-helpers/agent-desktop-macos-helper
runs=${SNAPSHOT_BENCH_RUNS:-100}
[ -x "$worker" ] || { echo "no helper worker at $worker"; exit 1; }
work=$(mktemp -d)
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

exec 4> "$work/display"
Xvfb -displayfd 4 -nolisten tcp -screen 0 1280x900x24 >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$work/display")"
export AGENT_DESKTOP_HOME="$work/home" WORKER="$worker" RUNS="$runs" LOG="$work/window.log"
mkdir -m 700 "$AGENT_DESKTOP_HOME"

dbus-run-session -- bash -c '
openbox >/dev/null 2>&1 &
/usr/bin/python3 "'"$fakes"'/desktop_test_window.py" "$LOG" "Bench form" 95 &
for _ in $(seq 100); do grep -q ready "$LOG" 2>/dev/null && break; sleep 0.1; done
/usr/bin/python3 - <<PY
import os, statistics, subprocess, time
runs = int(os.environ["RUNS"])
walk = """
import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi
def w(e):
    e.get_role(); e.get_name(); e.get_state_set()
    c = e.get_component_iface()
    if c: c.get_extents(Atspi.CoordType.SCREEN)
    for j in range(e.get_child_count()): w(e.get_child_at_index(j))
d = Atspi.get_desktop(0)
for i in range(d.get_child_count()):
    a = d.get_child_at_index(i)
    if a.get_name() == "pk-test-window": w(a.get_child_at_index(0))
"""
def median_ms(argv):
    times = []
    for _ in range(runs):
        start = time.monotonic()
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        times.append(time.monotonic() - start)
    return statistics.median(times) * 1000
helper = median_ms([os.environ["WORKER"], "snapshot", "--compact", "--include-bounds"])
python = median_ms(["/usr/bin/python3", "-W", "ignore", "-c", walk])
print(f"snapshot of the test window: helper {helper:.1f} ms, python AT-SPI walk {python:.1f} ms (median of {runs})")
PY
' 2>/dev/null
