#!/bin/sh
# A scripted transcription helper. In $FAKE_TRANSCRIBER_DIR: each run appends its arguments to
# argv.log and its process id to MODE.pid (MODE is "media", or "diarize" with --diarize); then it
# sleeps MODE.sleep seconds when that file exists, else prints MODE.out when it exists.
dir="$FAKE_TRANSCRIBER_DIR"
mode=media
for a in "$@"; do
  if [ "$a" = "--diarize" ]; then mode=diarize; fi
done
printf '%s\n' "$*" >> "$dir/argv.log"
echo $$ >> "$dir/$mode.pid"
if [ -f "$dir/$mode.sleep" ]; then exec sleep "$(cat "$dir/$mode.sleep")"; fi
if [ -f "$dir/$mode.out" ]; then cat "$dir/$mode.out"; fi
exit 0
