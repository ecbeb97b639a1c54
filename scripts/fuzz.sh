#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan, and runs each for
# a bounded time (default 60 s) from a seed corpus the build makes. Fails on
# any crash, leak, sanitizer report or memory blow-up.
#   ./scripts/fuzz.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
"$root/scripts/deps.sh" test
build="$root/build/fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DVEDEVO_FUZZ=ON -DVEDEVO_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target make_seeds cvd_fuzz tar_fuzz zip_fuzz zip_stream_fuzz hash_lines_fuzz \
  content_sniffer_fuzz info_fuzz flags_fuzz sign_fuzz cdiff_fuzz
corpus="$build/corpus"
rm -rf "$build/seeds" && "$build/fuzz/make_seeds" "$build/seeds"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for target in cvd tar zip zip_stream hash_lines content_sniffer info flags sign cdiff; do
  mkdir -p "$corpus/$target" "$build/artifacts/$target"
  echo "== ${target}_fuzz for ${seconds}s"
  log="$build/artifacts/$target/log"
  status=0
  "$build/fuzz/${target}_fuzz" "$corpus/$target" "$build/seeds/$target" \
    -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=30 \
    -max_len=262144 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target/" >"$log" 2>&1 || status=$?
  grep -E '^(stat::(number_of_executed_units|peak_rss_mb)|==[0-9]+==|SUMMARY|ERROR)' "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -60 "$log"
    echo "${target}_fuzz failed (status $status); artifacts in $build/artifacts/$target" >&2
    exit 1
  fi
  echo "   corpus: $(ls "$corpus/$target" | wc -l) inputs"
done
