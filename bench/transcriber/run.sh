#!/usr/bin/env bash
# Peak memory of the voice transcriber on a recording's audio.pcm: a 1-minute and a 90-minute
# 48 kHz recording (sparse files of silence) through the stand-in Whisper library. The two peaks
# should lie within a few MB of each other: the recording is streamed, never held whole.
set -euo pipefail
build=${PELLAKIN_BENCH_BUILD:?}
exe=$build/desktop/corvessa-desktop
libs=$build/desktop/tests/fakes/speech
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/models/whisper-base"
truncate -s 147951465 "$work/models/whisper-base/ggml-base.bin"
printf '%-10s %12s %10s\n' recording peak_rss_kb seconds
# The start-up's own share: the same program refusing an unknown model before any audio.
python3 - "$exe" "$work" <<'PY'
import resource, subprocess, sys
subprocess.run([sys.argv[1], "--transcribe", "--model", "nope", "--models-root", sys.argv[2]],
               stdin=subprocess.DEVNULL, capture_output=True)
print(f"{'none':<10} {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss:>12} {'':>10}")
PY
peaks=()
for minutes in 1 90; do
  mkdir -p "$work/rec-$minutes"
  pcm=$work/rec-$minutes/audio.pcm
  truncate -s $((minutes * 60 * 48000 * 2)) "$pcm"
  # Each run in a process of its own, so the children's peak is that run's alone.
  line=$(CORVESSA_SPEECH_LIBS=$libs CORVESSA_FAKE_SPEECH='{"pieces":[{"text":" w"}]}' python3 - "$exe" "$work" "$pcm" "$minutes" <<'PY'
import resource, subprocess, sys, time
exe, root, pcm, minutes = sys.argv[1:]
start = time.monotonic()
out = subprocess.run([exe, "--transcribe", "--model", "whisper-base", "--models-root", root, "--pcm", pcm,
                      "--rate", "48000"], stdin=subprocess.DEVNULL, capture_output=True, text=True).stdout
if not out.startswith('RESULT {"ok":true'):
    sys.exit("transcriber failed: " + out)
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
print(f"{minutes + ' min':<10} {peak:>12} {time.monotonic() - start:>10.1f}")
PY
)
  echo "$line"
  peaks+=("$(echo "$line" | awk '{print $3}')")
done
echo "90 min - 1 min: $(( (peaks[1] - peaks[0]) / 1024 )) MB"
