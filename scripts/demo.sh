#!/usr/bin/env bash
# Offline demo of a whole run: builds vedevo, serves generated
# daily.cvd/main.cvd and zipped MalwareBazaar exports from mirrors on
# 127.0.0.1, runs vedevo against them (-clamav-mirror, -mb-mirror) and shows
# its lines, the resulting directory and the metrics file. Needs no internet
# access once the build's packages are installed; stops everything it
# started.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build/demo"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target vedevo vedevo_demo >/dev/null
work="$build/run"
rm -rf "$work"
mkdir -p "$work"
"$build/demo/vedevo_demo" "$build/cmd/vedevo/vedevo" "$work"
