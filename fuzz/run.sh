#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs each for a while. Not part of the
# default build or CI. Needs clang 16 with its runtime (Debian: clang-16 libclang-rt-16-dev);
# clang 14 cannot compile the C++23 library headers the code uses.
#
#   fuzz/run.sh [seconds per target, default 60] [target ...]
#
# Targets: http_head (head framing and parsing, Content-Length), http_connection (the request
# loop and body reader over a real loopback socket). Crashes land in build/fuzz/<target>/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(http_head http_connection)

cxx=${CXX_FUZZ:-clang++-16}
command -v "$cxx" >/dev/null || { echo "$cxx not found: apt-get install clang-16 libclang-rt-16-dev" >&2; exit 1; }
out="$root/build/fuzz"
mkdir -p "$out"

# libstdc++ 12 hides std::expected from clang 16, which has the feature but an older macro value.
flags=(-std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L
       -DBOOST_ASIO_NO_DEPRECATED -DBOOST_ASIO_DISABLE_BOOST_COROUTINE -I"$root")
sources=("$root"/base/http/{head,reply,signal,connection,listener}.cpp "$root"/base/text/utf8.cpp)
libs=(-lutf8proc -lfmt -lpthread)

for t in "${targets[@]}"; do
  echo "== $t"
  mkdir -p "$out/$t/corpus"
  "$cxx" "${flags[@]}" "$here/$t.cpp" "${sources[@]}" "${libs[@]}" -o "$out/$t/fuzzer"
  cp -n "$here/corpus/$t/"* "$out/$t/corpus/" 2>/dev/null || true
  (cd "$out/$t" && ./fuzzer -max_total_time="$seconds" -max_len=20000 -timeout=10 \
     -print_final_stats=1 corpus)
done
