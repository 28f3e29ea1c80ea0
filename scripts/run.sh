#!/usr/bin/env bash
# Sets up, builds, and runs Koratel, with the reference gateway on 127.0.0.1:8629 behind it.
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

# The local gateway, unless the build points Koratel at another one.
local_url="http://127.0.0.1:8629/send-free-sms"
url=$(sed -n 's/^KORATEL_GATEWAY_URL:[A-Z]*=//p' "$build/CMakeCache.txt")
if [ "$url" = "$local_url" ]; then
    data="${XDG_DATA_HOME:-$HOME/.local/share}/koratel"
    outbox="$data/outbox.sqlite"
    log="$data/gateway.log"
    # The log names who sent what to whom: the owner's alone, as the gateway's own files are.
    (umask 077 && mkdir -p "$data" && : >>"$log")
    ready=$(mktemp)
    "$build/server/koratel-gateway" --address 127.0.0.1 --port 8629 --backend outbox --outbox "$outbox" \
        >"$ready" 2>>"$log" &
    gateway=$!
    trap 'kill -TERM "$gateway" 2>/dev/null || true; wait "$gateway" 2>/dev/null || true; rm -f "$ready"' EXIT
    for _ in $(seq 100); do
        grep -q '^listening on' "$ready" && break
        if ! kill -0 "$gateway" 2>/dev/null; then
            echo "The reference gateway did not start (is port 8629 taken?); its log:" >&2
            tail -n 5 "$log" >&2
            exit 1
        fi
        sleep 0.1
    done
    grep -q '^listening on' "$ready" || { echo "The reference gateway did not come up in time." >&2; exit 1; }
    echo "Reference gateway on $local_url; messages go to $outbox"
    echo "(read them with: $build/server/koratel-gateway --print-outbox $outbox)"
else
    echo "Koratel sends through $url"
fi

status=0
"$build/src/app/koratel" || status=$?
exit "$status"
