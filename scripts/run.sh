#!/usr/bin/env bash
# Builds vedevo (release) and runs it with the given options:
#   ./scripts/run.sh -out ./virusdb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$root/build/release" --target vedevo -j"$(nproc)" >/dev/null
exec "$root/build/release/cmd/vedevo/vedevo" "$@"
