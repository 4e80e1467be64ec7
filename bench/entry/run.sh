#!/usr/bin/env bash
# Wall time and peak RSS of `pellakin -V` and of an unknown mode word (which restarts the
# process once on macOS, for its allocator setting; not on Linux), side by side with /bin/true.
set -euo pipefail
bin="$PELLAKIN_BENCH_BUILD/engine/pellakin"
[ -x "$bin" ] || { echo "no pellakin binary in $PELLAKIN_BENCH_BUILD"; exit 1; }

printf '%-28s %12s %12s\n' command "mean (ms)" "peak RSS (KB)"
for cmd in "/bin/true" "$bin -V" "$bin unknown-word"; do
  mean=$(hyperfine -N --warmup 20 --runs 300 -i --export-json /dev/stdout "$cmd" 2>/dev/null |
         sed -n 's/.*"mean": *\([0-9.e-]*\).*/\1/p' | head -1)
  # shellcheck disable=SC2086
  rss=$( (env -u MallocLargeCache /usr/bin/time -f '%M' $cmd 2>&1 >/dev/null || true) | tail -1)
  printf '%-28s %12.3f %12s\n' "${cmd/#$bin/pellakin}" "$(echo "$mean * 1000" | bc -l)" "$rss"
done
