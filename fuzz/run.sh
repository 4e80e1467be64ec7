#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (ASan and UBSan) and runs each for a while on
# its seed corpus. Installs clang 16 with its runtime when missing (clang 14 cannot compile the
# C++23 library headers the code uses).
#
#   fuzz/run.sh [seconds per target, default 60] [target ...]
#
# FUZZ_SEEDS_ONLY=1 leaves the corpus it starts from untouched (the CI smoke run); otherwise new
# inputs are kept in build/fuzz/<target>/corpus. Crashes land in build/fuzz/<target>/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
seconds=${1:-60}
shift || true

# Each target with the few translation units it needs, and the libraries beyond the common ones.
# mcp_answer runs in the test build's replay only: its reader shares its files with the HTTP
# client and the curl runner, which would bring in the process layer.
# The JSON reader and writers, which most targets take.
json="base/json/json.cpp base/json/json_read.cpp base/json/json_write.cpp"
declare -A sources=(
  [http_head]="base/http/head.cpp base/text/utf8.cpp"
  [http_connection]="base/http/head.cpp base/http/reply.cpp base/http/signal.cpp base/http/connection.cpp
    base/http/listener.cpp base/async/strand.cpp base/text/utf8.cpp"
  [json]="$json base/text/utf8.cpp"
  [git_output]="engine/src/coding_git/status_parse.cpp"
  [redaction]="engine/src/rt/redact.cpp engine/src/turn/stream/stream_redact.cpp base/regex/regex.cpp base/text/utf8.cpp"
  [shell_screening]="engine/src/approvals/shell_lexer.cpp engine/src/approvals/danger.cpp
    engine/src/approvals/danger_rules.cpp engine/src/approvals/paths.cpp base/regex/regex.cpp base/text/utf8.cpp"
  [http_url]="base/http/url.cpp base/text/utf8.cpp"
  [sse]="engine/src/turn/endpoint/endpoint_decode.cpp $json base/text/utf8.cpp"
  [agent_lines]="engine/src/turn/stream/line_record.cpp engine/src/turn/claude/claude_stream.cpp engine/src/turn/codex/codex_stream.cpp
    engine/src/pipeline/text_cut.cpp engine/src/rt/redact.cpp base/regex/regex.cpp $json
    base/text/utf8.cpp"
  [ipc_request]="engine/src/ipc/bridge_tokens.cpp engine/src/ipc/request.cpp $json base/text/utf8.cpp"
  [archive_listing]="engine/src/export/archive_checks.cpp base/text/utf8.cpp"
  [schedule]="engine/src/workflows/schedule.cpp engine/src/workflows/schedule_cron.cpp
    engine/src/workflows/schedule_json.cpp engine/src/workflows/local_time.cpp $json base/text/utf8.cpp"
  [sync_answer]="engine/src/connector_sync/runtime_call.cpp engine/src/connector_sync/transport.cpp
    engine/src/connector/sync_data.cpp engine/src/connector/service_records.cpp $json
    base/json/json_fields.cpp base/text/utf8.cpp"
  [webhook_signature]="engine/src/automation/webhook_signature.cpp engine/src/automation/automation_request.cpp
    base/crypto/hmac.cpp base/crypto/sha256.cpp base/crypto/base64.cpp base/crypto/compare.cpp base/core/hex.cpp
    engine/src/rt/redact.cpp base/regex/regex.cpp $json base/text/utf8.cpp"
  [ipc_lines]="engine/src/ipc/line_reader.cpp base/async/strand.cpp"
  [runner_lines]="engine/src/runner/protocol_lines.cpp engine/src/turn/claude/connector_settings.cpp $json
    base/text/utf8.cpp"
  [acp_line]="engine/src/acp/acp_line.cpp $json base/text/utf8.cpp"
  [bridge_request]="engine/src/ipc/bridge_message.cpp base/json/json_forms.cpp $json base/text/utf8.cpp"
)
declare -A libs=(
  [redaction]="-lpcre2-8" [shell_screening]="-lpcre2-8" [agent_lines]="-lsimdjson -lpcre2-8"
  [webhook_signature]="-lpcre2-8 -lcrypto"
)
all=(http_head http_connection json git_output redaction shell_screening http_url sse agent_lines ipc_request
     archive_listing schedule sync_answer runner_lines webhook_signature
     ipc_lines acp_line bridge_request)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

cxx=${CXX_FUZZ:-clang++-16}
if ! command -v "$cxx" >/dev/null || [ ! -d /usr/lib/llvm-16/lib/clang/16/lib/linux ]; then
  sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    clang-16 libclang-rt-16-dev >/dev/null
fi
out="$root/build/fuzz"
mkdir -p "$out"

# libstdc++ 12 hides std::expected from clang 16, which has the feature but an older macro value.
# Sections are collected so that a reader's file links without the parts of it no target calls.
# Every file sees nlohmann/json first, as the main build's precompiled header gives it.
flags=(-std=c++2b -O1 -g1 -ffunction-sections -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -include nlohmann/json.hpp
       -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L
       -DBOOST_ASIO_NO_DEPRECATED -DBOOST_ASIO_DISABLE_BOOST_COROUTINE -I"$root")
launcher=(); command -v ccache >/dev/null && launcher=(ccache)

# Each file is compiled once per run for all the targets that share it.
declare -A compiled=()
object_of() {
  local src=$1 obj="$out/obj/${1//\//_}.o"
  if [ -z "${compiled[$src]+x}" ]; then
    mkdir -p "$out/obj"
    "${launcher[@]}" "$cxx" "${flags[@]}" -c "$root/$src" -o "$obj"
    compiled[$src]=1
  fi
}

failed=()
for t in "${targets[@]}"; do
  [ -n "${sources[$t]+x}" ] || { echo "unknown fuzz target $t" >&2; exit 2; }
  echo "== $t"
  dir="$out/$t"
  mkdir -p "$dir/corpus"
  read -ra srcs -d '' <<<"fuzz/$t.cpp ${sources[$t]}" || true
  read -ra extra <<<"${libs[$t]:-}"
  objs=()
  for src in "${srcs[@]}"; do object_of "$src"; objs+=("$out/obj/${src//\//_}.o"); done
  "$cxx" "${flags[@]}" -fuse-ld=lld -Wl,--gc-sections "${objs[@]}" "${extra[@]}" -lutf8proc -lfmt -lpthread \
    -o "$dir/fuzzer"
  if [ "${FUZZ_SEEDS_ONLY:-}" = 1 ]; then
    # What the run finds goes to a scratch folder, never into the seeds.
    rm -rf "$dir/scratch" && mkdir -p "$dir/scratch"
    corpus=(scratch "$here/corpus/$t")
  else
    cp -n "$here/corpus/$t/"* "$dir/corpus/" 2>/dev/null || true
    corpus=(corpus)
  fi
  (cd "$dir" && ./fuzzer -max_total_time="$seconds" -max_len=20000 -timeout=10 -rss_limit_mb=2048 \
     -print_final_stats=1 "${corpus[@]}" >log 2>&1) || failed+=("$t")
  tail -n 30 "$dir/log"
  rm -rf "$dir/scratch"
done
[ ${#failed[@]} -eq 0 ] || { echo "fuzz targets that failed: ${failed[*]}" >&2; exit 1; }
