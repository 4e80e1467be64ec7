#!/usr/bin/env bash
# A display recording of 60 s (SCREEN_CAPTURE_SECONDS) at 30 fps on a 1280x800 X server with
# openbox and a window whose picture changes every frame: the CPU time of our recorder (the
# capture tool: its grabber thread and the rest of the process, plus its ffmpeg child) and the
# frames it wrote, beside ffmpeg's own x11grab with the same encoder settings, in one run.
set -euo pipefail
build=${PELLAKIN_BENCH_BUILD:-$(pwd)/build/bench}
tool=$build/desktop/corvessa-capture-tool
seconds=${SCREEN_CAPTURE_SECONDS:-60}
[ -x "$tool" ] || { echo "screen_capture: $tool is not built"; exit 1; }
. "$(dirname "$0")/../work_folder.sh"

start_display_and_bus 1280x800x24
openbox >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done

# The moving picture: a bar sweeping across and a counter, redrawn 30 times a second.
python3 - >/dev/null 2>&1 <<'PY' &
import tkinter as tk
root = tk.Tk()
root.title("screen-capture-bench")
root.geometry("960x600+160+100")
canvas = tk.Canvas(root, width=960, height=600, bg="white", highlightthickness=0)
canvas.pack()
bar = canvas.create_rectangle(0, 0, 80, 600, fill="#2563eb", width=0)
text = canvas.create_text(480, 300, font=("DejaVu Sans", 48), text="")
n = 0
def tick():
    global n
    n += 1
    x = (n * 8) % 960
    canvas.coords(bar, x, 0, x + 80, 600)
    canvas.itemconfigure(text, text=f"frame {n}")
    root.after(33, tick)
tick()
root.mainloop()
PY
pids+=($!)
timeout 10 xdotool search --sync --onlyvisible --name '^screen-capture-bench$' >/dev/null

# Our recorder finds its ffmpeg in the data folder: a wrapper there notes the child's CPU time.
root=$work/videos
project=6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b
mkdir -p "$root/$project" "$root/ffmpeg"
cat >"$root/ffmpeg/ffmpeg" <<EOF
#!/bin/sh
exec /usr/bin/time -a -o "$work/ffmpeg-cpu" -f '%U %S' /usr/bin/ffmpeg "\$@"
EOF
chmod +x "$root/ffmpeg/ffmpeg"
ln -s /usr/bin/ffprobe "$root/ffmpeg/ffprobe"

display_id=$("$tool" list | python3 -c 'import json, sys; print(json.load(sys.stdin)["displays"][0]["id"])')
frames() {
  ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$1"
}
video_seconds() { ffprobe -v error -show_entries format=duration -of csv=p=0 "$1" | awk '{ printf "%.1f", $1 }'; }
sum_cpu() { awk '{ s += $1 + $2 } END { printf "%.2f", s }' "$1"; }

load_before=$(cut -d' ' -f1 /proc/loadavg)
/usr/bin/time -o "$work/tool-cpu" -f '%U %S %e' "$tool" record --root "$root" --project "$project" \
  --source "{\"kind\":\"display\",\"id\":$display_id}" --seconds "$seconds" >"$work/tool.out" 2>"$work/tool.err" || {
  echo "screen_capture: the capture tool failed: $(tail -n3 "$work/tool.out" "$work/tool.err")"
  exit 1
}
segment=$(tail -n1 "$work/tool.out" | python3 -c 'import json, sys; print(json.load(sys.stdin)["parts"]["segments"][0])')
tool_frames=$(frames "$segment")
tool_video=$(video_seconds "$segment")
tool_total=$(sum_cpu "$work/tool-cpu")
tool_ffmpeg=$(sum_cpu "$work/ffmpeg-cpu")
tool_wall=$(cut -d' ' -f3 "$work/tool-cpu")

/usr/bin/time -o "$work/x11grab-cpu" -f '%U %S %e' ffmpeg -hide_banner -loglevel error -nostdin -y \
  -f x11grab -draw_mouse 0 -video_size 1280x800 -framerate 30 -i "$DISPLAY+0,0" -t "$seconds" \
  -c:v libx264 -tag:v avc1 -tune zerolatency -preset veryfast -pix_fmt yuv420p -f mp4 "$work/x11grab.mp4"
grab_frames=$(frames "$work/x11grab.mp4")
grab_video=$(video_seconds "$work/x11grab.mp4")
grab_total=$(sum_cpu "$work/x11grab-cpu")
grab_wall=$(cut -d' ' -f3 "$work/x11grab-cpu")
load_after=$(cut -d' ' -f1 /proc/loadavg)

expected=$((seconds * 30))
per_frame() { awk -v cpu="$1" -v n="$2" 'BEGIN { printf "%.2f", (n > 0 ? cpu * 1000 / n : 0) }'; }
printf '%s s of 1280x800 at 30 fps, libx264 veryfast zerolatency; load %s before, %s after\n' \
  "$seconds" "$load_before" "$load_after"
row="%-16s %7s %7s %8s %9s %10s %9s %9s %7s\n"
# frames: written to the file, of the 30 a second asked; video s: the file's length (our frames
# are stamped 1/30 s apart, so missing frames make it short); process s: the recorder's own CPU
# time, its ffmpeg child left out.
printf "$row" recorder frames of "video s" "cpu s" "process s" "ffmpeg s" ms/frame "wall s"
printf "$row" "capture tool" "$tool_frames" "$expected" "$tool_video" "$tool_total" \
  "$(awk -v a="$tool_total" -v b="$tool_ffmpeg" 'BEGIN { printf "%.2f", a - b }')" "$tool_ffmpeg" \
  "$(per_frame "$tool_total" "$tool_frames")" "$tool_wall"
printf "$row" "ffmpeg x11grab" "$grab_frames" "$expected" "$grab_video" "$grab_total" - "$grab_total" \
  "$(per_frame "$grab_total" "$grab_frames")" "$grab_wall"
