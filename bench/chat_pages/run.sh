#!/usr/bin/env bash
# Paging through a chat over /rpc: p50/p99 of a 200-message `list_messages` page with
# attachments on a chat of 100,000 messages and of the first `list_tasks` page over 1,000
# finished tasks, on one keep-alive connection, beside a minimal Node.js server that answers the
# same pages from the same database file with better-sqlite3.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin="$PELLAKIN_BENCH_BUILD/engine/pellakin"
[ -x "$bin" ] || { echo "no pellakin binary in $PELLAKIN_BENCH_BUILD"; exit 1; }
command -v node >/dev/null || { echo "skipped: node is not installed"; exit 0; }
if [ ! -d "$here/node_modules/better-sqlite3" ]; then
  # Built against the system's Node.js headers: no prebuilt binary is fetched.
  (cd "$here" && npm_config_nodedir=/usr npm_config_build_from_source=true npm install --no-audit --no-fund >/dev/null 2>&1) ||
    { echo "skipped: better-sqlite3 could not be installed"; exit 0; }
fi
exec node "$here/pages.js" "$bin"
