# Sourced by the benchmarks' run.sh: a scratch folder "$work" and the list "pids" of what they
# start, both gone when the script exits however it exits.
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# An X server of the given screen (Xvfb picks a free display number) and a session bus of their
# own, exported for what the script starts next.
start_display_and_bus() {
  Xvfb -displayfd 3 -nolisten tcp -screen 0 "$1" 3>"$work/display" >/dev/null 2>&1 &
  pids+=($!)
  dbus-daemon --session --nofork --print-address=4 4>"$work/bus" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/display" ] && [ -s "$work/bus" ] && break; sleep 0.1; done
  export DISPLAY=:$(head -n1 "$work/display") DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus") NO_AT_BRIDGE=1
  unset WAYLAND_DISPLAY
}
