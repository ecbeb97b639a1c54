#!/usr/bin/env bash
# Speed and memory benchmark: generates realistic data once (cached under
# build/bench-release), serves it with nginx over loopback, unthrottled and
# limited to RATE (nginx limit_rate), and compares vedevo with the bare
# transfer, a hand pipeline and the machine's floor; and a whole run on two
# links (the containers from one nginx, the exports from another through
# -mb-mirror, both limited to RATE) against the longer and the sum of the two
# bare transfers.
#   ./scripts/bench.sh [ROUNDS] [SCALE...]     defaults: 5 rounds, scales 1 and 4
#   RATE=50m ./scripts/bench.sh ...            the limited link's rate
#   ./scripts/bench.sh fleet [RUNS [PARALLEL [SCALE]]]
#       defaults 200 runs, 20 at a time, scale 0.05: RUNS hosts fetch from one
#       nginx mirror with -if-changed, when nothing changed and after only
#       daily.cvd changed (scripts/bench_fleet.sh; its hosts' directories are
#       made beside the data, on the disk of build/)
#   ./scripts/bench.sh fleet-day [HOSTS [SCALE]]
#       defaults 20 hosts, scale 0.05: a simulated day of 24 hourly rounds
#       against one nginx mirror, daily.cvd patched twice and the exports
#       rebuilt every round, the bytes per host against whole downloads and
#       every directory against the truth after every round
#       (scripts/bench_fleet_day.sh; FLEET_PARALLEL, FLEET_HOURS)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ "${1:-}" == fleet ]]; then
  runs=${2:-200}
  parallel=${3:-20}
  scale=${4:-0.05}
  "$root/scripts/deps.sh" test
  build="$root/build/bench-release"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"$(nproc)" --target vedevo vedevo_bench >/dev/null
  data="$build/data-$scale"
  # The scale file holds the number as written by C++ (0.050000).
  if ! awk -v had="$(cat "$data/scale" 2>/dev/null)" -v want="$scale" 'BEGIN { exit !(had != "" && had + 0 == want + 0) }'; then
    "$build/bench/vedevo_bench" generate "$data" "$scale"
    rm -f "$data/daily-2.cvd"
  fi
  [[ -f "$data/daily-2.cvd" ]] || "$build/bench/vedevo_bench" daily "$data" 2
  exec "$root/scripts/bench_fleet.sh" "$build/cmd/vedevo" "$data" "$runs" "$parallel"
fi
if [[ "${1:-}" == fleet-day ]]; then
  hosts=${2:-20}
  scale=${3:-0.05}
  "$root/scripts/deps.sh" test
  build="$root/build/bench-release"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"$(nproc)" --target vedevo vedevo_bench >/dev/null
  bin="$build/bin"
  mkdir -p "$bin"
  ln -sf "$build/cmd/vedevo/vedevo" "$bin/vedevo"
  ln -sf "$build/bench/vedevo_bench" "$bin/vedevo_bench"
  # Data of its own: containers with a real .info, and the patches between
  # their versions.
  data="$build/data-day-$scale"
  if ! awk -v had="$(cat "$data/scale" 2>/dev/null)" -v want="$scale" 'BEGIN { exit !(had != "" && had + 0 == want + 0) }' ||
    [[ ! -f "$data/daily-3.cdiff" ]]; then
    rm -rf "$data"
    "$bin/vedevo_bench" generate "$data" "$scale"
    "$bin/vedevo_bench" cdiff "$data" 1
    "$bin/vedevo_bench" cdiff "$data" 2
  fi
  exec "$root/scripts/bench_fleet_day.sh" "$bin" "$data" "$hosts"
fi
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
