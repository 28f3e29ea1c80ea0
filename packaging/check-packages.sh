#!/usr/bin/env bash
# Builds the Debian packages into build-package/, checks them, installs them on this machine,
# starts the installed program and gateway, sends a message through the installed gateway with
# the end-to-end test of build/ (scripts/test.sh builds it), and removes everything it installed.
# Needs root; CI runs it from .ci/run.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
build="$top/build-package"
tests="$top/build"
unit=/lib/systemd/system/koratel-gateway.service
config=/etc/koratel-gateway/koratel-gateway.conf
user=koratel-gateway
work=$(mktemp -d)

step() { printf '\n== %s\n' "$*"; }
fail() { echo "check-packages: $*" >&2; exit 1; }
apt() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -qq "$@"; }
installed_packages() { dpkg-query -W -f='${db:Status-Status} ${Package}\n' | awk '$1 == "installed" { print $2 }' | sort; }

[ "$(id -u)" -eq 0 ] || fail "run it as root: it installs and removes packages"
for p in koratel koratel-gateway; do
    if dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -q installed; then
        fail "$p is installed already; remove it first, as this check removes what it installs"
    fi
done

pids=()
before="$work/before"
installed_packages >"$before"
user_existed=false
getent passwd "$user" >/dev/null && user_existed=true
cleanup() {
    local status=$?
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    # Everything that came in with the packages goes, and nothing else.
    mapfile -t added < <(comm -13 "$before" <(installed_packages))
    if ((${#added[@]})); then
        apt purge "${added[@]}" >/dev/null || status=1
    fi
    if ! $user_existed && getent passwd "$user" >/dev/null; then
        userdel "$user" || status=1
        getent group "$user" >/dev/null && { groupdel "$user" || status=1; }
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT

step "Build and package"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$build" --parallel 6
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
arch=$(dpkg --print-architecture)
program_deb="$build/koratel_${version}_${arch}.deb"
gateway_deb="$build/koratel-gateway_${version}_${arch}.deb"
[ -f "$program_deb" ] && [ -f "$gateway_deb" ] || fail "cpack made $(ls "$build"/*.deb 2>/dev/null)"
ls -l "$program_deb" "$gateway_deb"

step "lintian"
# Errors fail; what is left is printed with its explanation.
lintian_status=0
lintian --fail-on error --display-info "$program_deb" "$gateway_deb" >"$work/lintian" 2>&1 || lintian_status=$?
grep -v 'running with root privileges is not recommended!$' "$work/lintian" || echo "lintian: no tags"
[ "$lintian_status" -eq 0 ] || fail "lintian found errors"

step "AppStream metainfo and desktop entry"
unpacked="$work/koratel"
dpkg-deb -x "$program_deb" "$unpacked"
appstreamcli validate --no-net "$unpacked"/usr/share/metainfo/*.metainfo.xml
desktop=$(desktop-file-validate "$unpacked/usr/share/applications/koratel.desktop" 2>&1) || fail "$desktop"
[ -z "$desktop" ] || fail "desktop-file-validate: $desktop"
echo "koratel.desktop: no errors, no warnings"

step "Install"
apt install --no-install-recommends "$program_deb" "$gateway_deb" >/dev/null
getent passwd "$user" >/dev/null || fail "the gateway's system user was not created"

step "systemd unit"
systemd-analyze verify "$unit"
echo "systemd-analyze verify: no complaints"
systemd-analyze security --offline=true "$unit" | tail -n 1
# A looser sandbox fails here: 2.0 is still rated OK.
systemd-analyze security --offline=true --threshold=20 "$unit" >/dev/null || fail "the unit's exposure rose above 2.0"

step "koratel starts"
# The accessibility cache logs the main window once it is shown at its size.
log="$work/koratel.log"
env QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES='qt.accessibility.cache.debug=true' /usr/bin/koratel \
    </dev/null >"$log" 2>&1 &
pids+=($!)
shown='name = "frmMain")rect=QRect([0-9-]*,[0-9-]* 275x388)'
for _ in $(seq 300); do
    grep -q "$shown" "$log" && break
    kill -0 "${pids[-1]}" 2>/dev/null || { cat "$log" >&2; fail "/usr/bin/koratel ended before its window came up"; }
    sleep 0.1
done
grep -q "$shown" "$log" || { tail -n 20 "$log" >&2; fail "the window of /usr/bin/koratel did not come up in 30 s"; }
kill -TERM "${pids[-1]}"
wait "${pids[-1]}" 2>/dev/null || true
pids=()
echo "/usr/bin/koratel: the window came up"

step "The gateway as its service runs it"
# What systemd does before ExecStart: the state directory, the user, the command line of the unit.
install -d -o "$user" -g "$user" -m 0750 /var/lib/koratel-gateway
read -r -a command < <(sed -n 's/^ExecStart=//p' "$unit")
out="$work/gateway.out"
setpriv --reuid="$user" --regid="$user" --init-groups --no-new-privs "${command[@]}" \
    </dev/null >"$out" 2>"$work/gateway.log" &
pids+=($!)
for _ in $(seq 100); do
    grep -q '^listening on' "$out" && break
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
done
grep -qx 'listening on 127.0.0.1:8629' "$out" || { cat "$out" "$work/gateway.log" >&2; fail "the gateway did not come up on 127.0.0.1:8629"; }
exec 3<>/dev/tcp/127.0.0.1/8629
printf 'GET /send-free-sms HTTP/1.1\r\nHost: 127.0.0.1:8629\r\nConnection: close\r\n\r\n' >&3
page=$(cat <&3)
exec 3<&-
grep -q '^HTTP/1.1 200' <<<"$page" && grep -qi '<form' <<<"$page" || { echo "$page" >&2; fail "no send page"; }
kill -TERM "${pids[-1]}"
wait "${pids[-1]}" || fail "the gateway did not stop cleanly on SIGTERM"
pids=()
owner=$(stat -c %U /var/lib/koratel-gateway/outbox.sqlite) || fail "no outbox in the state directory"
[ "$owner" = "$user" ] || fail "the outbox belongs to $owner"
setpriv --reuid="$user" --regid="$user" --init-groups "${command[0]}" --print-outbox /var/lib/koratel-gateway/outbox.sqlite >/dev/null
echo "served the send page on 127.0.0.1:8629 as $user; outbox in /var/lib/koratel-gateway"

step "A whole send through the installed gateway"
[ -f "$tests/CMakeCache.txt" ] || "$top/scripts/setup.sh" "$tests"
cmake --build "$tests" --target TestEndToEnd --parallel 6 >/dev/null
KORATEL_TEST_GATEWAY_BINARY="${command[0]}" KORATEL_TEST_GATEWAY_CONFIG="$config" \
    ctest --test-dir "$tests" -R '^TestEndToEnd$' --no-tests=error --output-on-failure

step "Remove"
apt purge koratel koratel-gateway >/dev/null
for path in /usr/bin/koratel "${command[0]}" "$unit" /etc/koratel-gateway /var/lib/koratel-gateway \
    /etc/systemd/system/multi-user.target.wants/koratel-gateway.service; do
    [ ! -e "$path" ] || fail "$path is still there after the purge"
done
echo "both packages purged"
