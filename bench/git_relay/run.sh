#!/usr/bin/env bash
# Clone and push of a repository with a large pack (200 MB of random bytes) through the git
# relay, with the relay harness standing in for the turn, side by side with the same git against
# the scripted GitHub directly. Prints the wall time of each and the relay process's peak RSS
# before and after (request bodies are spooled to files, so it should barely move).
#   RELAY_BENCH_MB (default 200), RELAY_HARNESS (default: the bench build's pk-relay-harness)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fakes="$here/../../engine/tests/fakes"
harness=${RELAY_HARNESS:-$PELLAKIN_BENCH_BUILD/engine/tests/pk-relay-harness}
size_mb=${RELAY_BENCH_MB:-200}
[ -x "$harness" ] || { echo "no relay harness at $harness"; exit 1; }
work=$(mktemp -d)
fake_pid=
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$fake_pid" ] && wait "$fake_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_TERMINAL_PROMPT=0
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.com GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.com
token=ghs_bench

# One repository for each road, both with the same large commit on "feature".
git init -q -b main "$work/seed"
head -c "${size_mb}M" /dev/urandom > "$work/seed/data.bin"
git -C "$work/seed" add data.bin
git -C "$work/seed" commit -q -m data
for name in relayed direct; do
  git init -q --bare "$work/github/repos/acme/$name.git"
  git -C "$work/seed" push -q "$work/github/repos/acme/$name.git" HEAD:refs/heads/feature
done

mkfifo "$work/fake-input"
python3 "$fakes/fake_github_git" "$work/github" "$token" < "$work/fake-input" > "$work/port" &
fake_pid=$!
exec 3> "$work/fake-input"
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -1 "$work/port")

# What both roads run in a fresh repository (a clone: the relay judges pushes by the
# workspace's own objects, so the workspace must exist first): fetch the branch, add another
# large file, push it; prints its wall time.
cat > "$work/road.sh" <<'ROAD'
set -eu
start=$(date +%s.%N)
cd "$DEST"
git "$@" fetch -q origin feature
git checkout -q -b feature FETCH_HEAD
head -c "${SIZE_MB}M" /dev/urandom > more.bin
git add more.bin
git commit -q -m more
git "$@" push -q origin HEAD:feature
echo "$(date +%s.%N) - $start" | bc
ROAD

for name in relayed direct; do git init -q "$work/$name"; done
git -C "$work/direct" remote add origin "http://127.0.0.1:$port/acme/direct.git"
git -C "$work/relayed" remote add origin "https://github.com/acme/relayed.git"
auth="Authorization: Basic $(printf 'x-access-token:%s' "$token" | base64 -w0)"
# The fake reads bodies by Content-Length only: a post buffer above the pack keeps git from chunking.
direct=$(DEST="$work/direct" SIZE_MB=$size_mb sh "$work/road.sh" -c "http.extraHeader=$auth" \
  -c "http.postBuffer=$(( (size_mb * 2 + 16) * 1048576 ))")

# Through the relay: the harness's program reads the harness's peak RSS (its parent's) before
# and after its own clone and push.
cat > "$work/relayed.sh" <<'RELAYED'
set -eu
idle=$(sed -n 's/^VmHWM:[[:space:]]*//p' /proc/$PPID/status)
took=$(DEST="$WORK/relayed" SIZE_MB=$SIZE_MB sh "$WORK/road.sh")
peak=$(sed -n 's/^VmHWM:[[:space:]]*//p' /proc/$PPID/status)
echo "$took|$idle|$peak" > "$WORK/relayed.out"
RELAYED
mkdir -p "$work/data"
WORK=$work SIZE_MB=$size_mb "$harness" --data-dir "$work/data" --workspace "$work/relayed" --slug acme/relayed \
  --branch feature --upstream "http://127.0.0.1:$port" --token "$token" -- sh "$work/relayed.sh" > /dev/null
IFS='|' read -r relayed idle peak < "$work/relayed.out"

printf '%-34s %14s\n' "fetch + push, ${size_mb} MB each way" "wall (s)"
printf '%-34s %14.2f\n' "git against the fake directly" "$direct"
printf '%-34s %14.2f\n' "git through the relay" "$relayed"
printf '%-34s %14s\n' "relay peak RSS idle" "$idle"
printf '%-34s %14s\n' "relay peak RSS after" "$peak"
