#!/usr/bin/env bash
# Builds the page fuzzer with clang (AddressSanitizer, UndefinedBehaviorSanitizer, libFuzzer) and
# runs it for the given number of seconds (default 60). New inputs it finds go to build-fuzz/corpus;
# the seeds in tests/fuzz/corpus stay as they are.
# Usage: scripts/fuzz.sh [seconds]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
build="$top/build-fuzz"
seconds=${1:-60}
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORATEL_FUZZ=ON -DKORATEL_BUILD_SERVER=OFF >/dev/null
cmake --build "$build" --target fuzz_page
mkdir -p "$build/corpus"
exec "$build/tests/fuzz/fuzz_page" -max_total_time="$seconds" -max_len=65536 "$build/corpus" "$top/tests/fuzz/corpus"
