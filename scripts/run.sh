#!/usr/bin/env bash
# Sets up, builds, and runs Koratel.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
build="$top/build"
"$here/setup.sh" "$build"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    cat >&2 <<MSG
Koratel is a desktop program and needs a desktop session, but this shell has none
(neither DISPLAY nor WAYLAND_DISPLAY is set). On a machine without a display, run it
under a virtual X server instead:

    xvfb-run -a scripts/run.sh
MSG
    exit 1
fi

exec "$build/src/app/koratel"
