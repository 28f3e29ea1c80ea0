#!/usr/bin/env bash
# Sets up, builds and runs every test. With --sanitize, the build uses AddressSanitizer and
# UndefinedBehaviorSanitizer. Further arguments go to cmake (CI adds -DKORATEL_WERROR=ON).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
build="$top/build"
options=()
if [ "${1:-}" = "--sanitize" ]; then
    build="$top/build-sanitize"
    options+=(-DKORATEL_SANITIZE=ON)
    shift
fi
options+=("$@")
"$here/setup.sh" "$build" "${options[@]}"
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)"
