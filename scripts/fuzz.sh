#!/usr/bin/env bash
# Builds the page fuzzer with clang (AddressSanitizer, UndefinedBehaviorSanitizer, libFuzzer) and
# runs it for the given number of seconds (default 60), with inputs of up to 256 KiB and the markup
# dictionary in tests/fuzz. New inputs it finds go to build-fuzz/corpus; the seeds in
# tests/fuzz/corpus stay as they are. Ends with what it ran.
# Usage: scripts/fuzz.sh [seconds]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
build="$top/build-fuzz"
seconds=${1:-60}
max_len=262144
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORATEL_FUZZ=ON -DKORATEL_BUILD_SERVER=OFF >/dev/null
cmake --build "$build" --target fuzz_page
mkdir -p "$build/corpus"
log="$build/fuzz.log"
status=0
"$build/tests/fuzz/fuzz_page" -max_total_time="$seconds" -max_len="$max_len" -dict="$top/tests/fuzz/html.dict" \
    -print_final_stats=1 -artifact_prefix="$build/" "$build/corpus" "$top/tests/fuzz/corpus" >"$log" 2>&1 || status=$?
echo "Ran fuzz_page for $seconds s, inputs up to $max_len bytes, seeds: $(ls "$top/tests/fuzz/corpus" | wc -l) in tests/fuzz/corpus," \
    "corpus now $(ls "$build/corpus" | wc -l) files in build-fuzz/corpus."
grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb|fuzz_page:)' "$log" || true
if [ "$status" -ne 0 ]; then
    echo "fuzz_page failed (exit $status); the end of $log:"
    tail -n 40 "$log"
fi
exit "$status"
