#!/usr/bin/env bash
# Offline demo: builds vedevo, serves generated daily.cvd/main.cvd from a
# mirror on 127.0.0.1, runs vedevo against it and shows the result. Needs no
# internet access; stops everything it started.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build/demo"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target vedevo vedevo_demo >/dev/null
out="$build/virusdb"
rm -rf "$out"
"$build/demo/vedevo_demo" "$build/cmd/vedevo/vedevo" "$out"
echo
echo "结果目录: $out"
