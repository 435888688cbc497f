#!/usr/bin/env bash
# The Debian package, built by CPack from this build's binaries: its files
# (the install layout under /usr and nothing else), the dependencies
# dpkg-shlibdeps computed (all met on this machine), lintian without errors or
# unexplained warnings, and the unpacked program starting headless.
#
#   deb_test.sh <build dir>
set -euo pipefail

build="$1"
# shellcheck source=tests/packaging/scratch.sh
source "$(dirname "$0")/scratch.sh" cb-deb-test

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  exit 1
}
deb="$(ls "$work"/out/crateblossom-print_*.deb)"
app_id=com.crateblossom.printagent

contents="$(dpkg-deb -c "$deb" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }')"
has() { grep -qxF -- "$1" <<<"$contents"; }
check "the launcher links to the program folder" has "./usr/bin/crateblossom-print -> ../lib/crateblossom-print/crateblossom-print"
for f in ./usr/lib/crateblossom-print/crateblossom-print ./usr/lib/crateblossom-print/MANIFEST \
  ./usr/share/applications/$app_id.desktop ./usr/share/metainfo/$app_id.metainfo.xml \
  ./usr/share/icons/hicolor/scalable/apps/$app_id.svg ./usr/share/icons/hicolor/48x48/apps/$app_id.png \
  ./usr/lib/systemd/user/crateblossom-print.service ./usr/share/doc/crateblossom-print/copyright; do
  check "the package holds $f" has "$f"
done
check "everything lies under /usr" test -z "$(grep -v '^\./usr/' <<<"$contents" | grep -vx '\./' || true)"

depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
for d in libc6 libsecret-1-0 libcurl4 cups-client; do
  check "the package depends on $d" grep -qE "(^|, )$d( |,|$)" <<<"$depends"
done
mkdir -p "$work/cc/debian"
printf 'Source: x\n\nPackage: x\nArchitecture: any\n' >"$work/cc/debian/control"
# shellcheck disable=SC2016
check "its dependencies are met on this machine" bash -c 'cd "$1" && dpkg-checkbuilddeps -d "$2"' _ "$work/cc" "$depends"

# Warnings that the package keeps are overridden with their reason in
# packaging/debian/lintian-overrides; any other warning or error fails.
lintian_status=0
lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || lintian_status=$?
grep -v 'running with root privileges' "$work/lintian.log" || true
check "lintian reports no error and no unexplained warning" test "$lintian_status" -eq 0

root="$work/root"
dpkg-deb -x "$deb" "$root"
check "the menu entry starts /usr/bin/crateblossom-print" \
  grep -qxF "Exec=/usr/bin/crateblossom-print" "$root/usr/share/applications/$app_id.desktop"
check "the user unit starts /usr/bin/crateblossom-print headless" \
  grep -qxF "ExecStart=/usr/bin/crateblossom-print --headless" "$root/usr/lib/systemd/user/crateblossom-print.service"
metainfo="$root/usr/share/metainfo/$app_id.metainfo.xml"
if grep -q '^CB_PACKAGE_MANAGED:BOOL=ON' "$build/CMakeCache.txt"; then
  check "a package-managed build's description promises no self-updates" \
    test -z "$(grep "keeps itself up to date" "$metainfo" || true)"
  check "and says updates come through the package manager" grep -q "updates through the package manager" "$metainfo"
else
  check "a self-updating build's description says it keeps itself up to date" grep -q "keeps itself up to date" "$metainfo"
fi
man_page="$root/usr/share/man/man1/crateblossom-print.1.gz"
check "the package holds the manual page" test -s "$man_page"
man_text="$(MANWIDTH=80 man -l "$man_page" 2>/dev/null || true)"
for item in --headless --hidden status watch pair unpair printers test-page update autostart "EXIT STATUS"; do
  check "the manual page covers $item" grep -q -- "$item" <<<"$man_text"
done
check "the manual page renders without groff warnings" \
  test -z "$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$man_page" 2>&1 >/dev/null)"
check "the program folder holds exactly its MANIFEST" \
  diff <(cd "$root/usr/lib/crateblossom-print" && find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort) \
  <(grep -v '^#' "$root/usr/lib/crateblossom-print/MANIFEST")

home="$work/home"
mkdir -p "$home" "$work/run"
chmod 0700 "$work/run"
log="$work/agent.log"
env -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u XDG_DATA_HOME HOME="$home" XDG_RUNTIME_DIR="$work/run" \
  DBUS_SESSION_BUS_ADDRESS=disabled: NO_COLOR=1 "$root/usr/bin/crateblossom-print" --headless >"$log" 2>&1 &
agent_pid=$!
wait_headless "$log" || true
check "the unpacked program starts headless" grep -q "Crateblossom Print .* running headless" "$log"
kill -TERM "$agent_pid" 2>/dev/null || true
status=0
wait "$agent_pid" || status=$?
agent_pid=""
check "it stops cleanly on SIGTERM" test "$status" -eq 0
[ "$failures" -eq 0 ] || cat "$log" >&2

echo "$((failures == 0 ? 1 : 0)) passed, $((failures > 0 ? 1 : 0)) failed"
[ "$failures" -eq 0 ]
