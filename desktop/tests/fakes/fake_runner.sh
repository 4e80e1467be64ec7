#!/bin/sh
# Stands in for the engine's runner mode. It runs in its data folder (its working directory),
# where the test leaves "plan" and where it records each start: argv.N, env.N, stdin.N (the
# lines it read, the configuration first) and pid.N.
#   plan "serve" (or none): ready and status lines, each input line recorded, stop ends with 0
#   plan "exit N": the configuration read, then exit code N
#   plan "killed": the configuration read, then ended by SIGKILL
#   plan "signal N": the configuration read, then ended by signal N (a real-time one has no name)
#   plan "fatal": the configuration read, then the engine's error line, its fatal line and exit code 1
#   plan "deaf": keeps running without reading its input again, ignoring the stop (its input stays
#     open, so the stop line is written and only the deadline ends it)
#   plan "hang": ready and status lines, then nothing more, its input unread (a stuck engine)
#   plan "junk": a 5 MiB line and a non-UTF-8 line before the status line
#   plan "leak": prints the token it was given and a bearer header on standard error
#   plan "fault": writes the first line of a sanitizer's report on standard error, then serves
#   plan "statuses": the status lines are those of the file "statuses", the first after ready,
#     the next one for each status request
# Otherwise a file "status" replaces the status line it prints at start and after each status
# request. A file "say" is printed (and removed) after the next input line it reads.
n=$(cat starts 2>/dev/null || echo 0)
n=$((n + 1))
echo "$n" > starts
echo "$$" > "pid.$n"
printf '%s\n' "$@" > "argv.$n"
env | sort > "env.$n"
IFS= read -r config
printf '%s\n' "$config" > "stdin.$n"
plan=$(cat plan 2>/dev/null || echo serve)
case "$plan" in
  exit*) exit "${plan#exit }" ;;
  killed) kill -KILL $$ ;;
  signal*) kill "-${plan#signal }" $$ ;;
  fatal)
    echo "error: this data was saved by a newer version" >&2
    echo '{"code":"error","message":"The engine could not open its data.","type":"fatal"}'
    exit 1 ;;
  deaf)
    while :; do sleep 1; done ;;
  junk)
    head -c 5242880 /dev/zero | tr '\0' 'x'
    echo
    printf '{"type":"status","state":"online","message":"\377"}\n' ;;
  fault) echo "==$$==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010" >&2 ;;
  leak)
    token=$(printf '%s' "$config" | sed 's/.*"runner_token":"\([^"]*\)".*/\1/')
    echo "got $token for the service" >&2
    echo "Authorization: Bearer sess-abc-123" >&2 ;;
esac
k=1
status() {
  if [ "$plan" = statuses ]; then sed -n "${k}p" statuses
  elif [ -f status ]; then cat status; else echo "{\"state\":\"online\",\"type\":\"status\",\"message\":\"start $n\",\"paused\":false}"; fi
}
echo '{"protocol":1,"type":"ready","version":"0.1.0"}'
status
if [ "$plan" = hang ]; then
  while :; do sleep 1; done
fi
while IFS= read -r line; do
  printf '%s\n' "$line" >> "stdin.$n"
  if [ -f say ]; then cat say; rm -f say; fi
  case "$line" in
    *'"type":"status"'*)
      if [ "$plan" = statuses ]; then
        k=$((k + 1))
        status
      elif [ -f status ]; then
        cat status
      fi ;;
    *'"type":"stop"'*) exit 0 ;;
    *'"type":"pause"'*) echo "{\"state\":\"online\",\"type\":\"status\",\"message\":\"start $n\",\"paused\":true}" ;;
  esac
done
exit 0
