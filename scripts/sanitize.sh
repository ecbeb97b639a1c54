#!/usr/bin/env bash
# Builds the whole test suite with AddressSanitizer and
# UndefinedBehaviorSanitizer, under g++ and under clang, and runs it. Any
# single allocation over 1 GiB counts as a failure: no size read from an
# archive or a server may be trusted that far. The container image's tests
# are left to the plain suite (scripts/test.sh): the image holds the package
# of a build, and one such build is enough.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" test
export ASAN_OPTIONS=detect_leaks=1:max_allocation_size_mb=1024:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for compiler in gcc clang; do
  build="$root/build/sanitize-$compiler"
  if [ "$compiler" = clang ]; then cc=clang cxx=clang++; else cc=gcc cxx=g++; fi
  echo "== sanitized test suite, $compiler"
  CC=$cc CXX=$cxx cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DVEDEVO_SANITIZE=ON \
    -DVEDEVO_WERROR=ON >/dev/null
  cmake --build "$build" -j"$(nproc)"
  (cd "$build" && ctest --output-on-failure -j"$(nproc)" -E '^Image')
done
