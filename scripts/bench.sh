#!/usr/bin/env bash
# Speed and memory benchmark: generates realistic data once (cached under
# build/bench-release), serves it with nginx over loopback, unthrottled and
# limited to RATE (nginx limit_rate), and compares vedevo with the bare
# transfer, a hand pipeline and the machine's floor.
#   ./scripts/bench.sh [ROUNDS] [SCALE...]     defaults: 5 rounds, scales 1 and 4
#   RATE=50m ./scripts/bench.sh ...            the limited link's rate
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}
shift || true
scales=("$@")
((${#scales[@]})) || scales=(1 4)
rate=${RATE:-50m}
"$root/scripts/deps.sh" test
# The floor's tools and the pipeline's.
need=()
for pkg in isal curl time tar gzip; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
if ((${#need[@]})); then
  sudo=""; [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >&2
fi
build="$root/build/bench-release"  # not build/bench: that is the benchmark folder of the main build
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target vedevo vedevo_bench vedevo_bench_run >/dev/null
bin="$build/bin"
mkdir -p "$bin"
ln -sf "$build/cmd/vedevo/vedevo" "$bin/vedevo"
ln -sf "$build/bench/vedevo_bench" "$bin/vedevo_bench"
ln -sf "$build/bench/vedevo_bench_run" "$bin/vedevo_bench_run"
for scale in "${scales[@]}"; do
  data="$build/data-$scale"
  if [ "$(cat "$data/scale" 2>/dev/null)" != "$scale" ]; then
    "$bin/vedevo_bench" generate "$data" "$scale"
  fi
  "$bin/vedevo_bench" run "$data" "$rounds" "$bin" "$rate"
done
