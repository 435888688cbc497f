#!/usr/bin/env bash
# The Debian packages, built by CPack from this build's binaries:
# crateblossom-print (agent and command line) and crateblossom-print-desktop
# (tray and window). Their files (the install layout under /usr and nothing
# else, split between them), the dependencies dpkg-shlibdeps computed (all met
# on this machine; none on Qt for the agent's package), lintian without errors
# or unexplained warnings for both, and the unpacked agent starting headless
# from its own package alone.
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
desktop_deb="$(ls "$work"/out/crateblossom-print-desktop_*.deb)"
app_id=com.crateblossom.printagent

list() { dpkg-deb -c "$1" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }'; }
contents="$(list "$deb")"
desktop_contents="$(list "$desktop_deb")"
has() { grep -qxF -- "$1" <<<"$contents"; }
desktop_has() { grep -qxF -- "$1" <<<"$desktop_contents"; }
check "the launcher links to the program folder" has "./usr/bin/crateblossom-print -> ../lib/crateblossom-print/crateblossom-print"
for f in ./usr/lib/crateblossom-print/crateblossom-print ./usr/lib/crateblossom-print/MANIFEST \
  ./usr/lib/systemd/user/crateblossom-print.service ./usr/share/doc/crateblossom-print/copyright \
  ./usr/share/man/man1/crateblossom-print.1.gz; do
  check "the agent's package holds $f" has "$f"
done
for f in ./usr/lib/crateblossom-print/crateblossom-print-desktop ./usr/lib/crateblossom-print/libcrateblossom-window.so \
  ./usr/share/applications/$app_id.desktop ./usr/share/metainfo/$app_id.metainfo.xml \
  ./usr/share/icons/hicolor/scalable/apps/$app_id.svg ./usr/share/icons/hicolor/48x48/apps/$app_id.png \
  ./usr/share/doc/crateblossom-print-desktop/copyright; do
  check "the desktop package holds $f" desktop_has "$f"
  check "the agent's package does not hold $f" bash -c '! grep -qxF -- "$1" <<<"$2"' _ "$f" "$contents"
done
check "everything lies under /usr" test -z "$(grep -v '^\./usr/' <<<"$contents"$'\n'"$desktop_contents" | grep -vx '\./' || true)"
check "no file is in both packages" test -z "$(comm -12 <(grep -v '/$' <<<"$contents" | sort) <(grep -v '/$' <<<"$desktop_contents" | sort))"

depends="$(dpkg-deb -f "$deb" Depends)"
desktop_depends="$(dpkg-deb -f "$desktop_deb" Depends)"
echo "Depends: $depends"
echo "Depends (desktop): $desktop_depends"
for d in libc6 libsecret-1-0 libcurl4 cups-client libarchive13; do
  check "the agent's package depends on $d" grep -qE "(^|, )$d( |,|$)" <<<"$depends"
done
check "the agent's package depends on nothing of Qt" bash -c '! grep -qi "qt" <<<"$1"' _ "$depends"
version="$(dpkg-deb -f "$deb" Version)"
check "the desktop package depends on this very agent's package" \
  grep -qE "(^|, )crateblossom-print \(= $version\)(,|$)" <<<"$desktop_depends"
for d in libqt6widgets6 libqt6webenginecore6-bin qt6-qpa-plugins; do
  check "the desktop package depends on $d" grep -qE "(^|, )$d( |,|$)" <<<"$desktop_depends"
done
mkdir -p "$work/cc/debian"
printf 'Source: x\n\nPackage: x\nArchitecture: any\n' >"$work/cc/debian/control"
# shellcheck disable=SC2016
check "their dependencies are met on this machine" bash -c 'cd "$1" && dpkg-checkbuilddeps -d "$2"' _ "$work/cc" \
  "$depends, $(sed 's/crateblossom-print ([^)]*), //' <<<"$desktop_depends")"

# Warnings that a package keeps are overridden with their reason in
# packaging/debian/lintian-overrides; any other warning or error fails.
for package in "$deb" "$desktop_deb"; do
  lintian_status=0
  lintian --fail-on error,warning "$package" >"$work/lintian.log" 2>&1 || lintian_status=$?
  grep -v 'running with root privileges' "$work/lintian.log" || true
  check "lintian reports no error and no unexplained warning for $(basename "$package")" test "$lintian_status" -eq 0
done

# The agent's package alone: the headless agent, nothing of the desktop.
agent_root="$work/agent-root"
dpkg-deb -x "$deb" "$agent_root"
check "the agent's program links nothing of Qt" \
  bash -c '! ldd "$1" | grep -q libQt' _ "$agent_root/usr/lib/crateblossom-print/crateblossom-print"

root="$work/root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -x "$desktop_deb" "$root"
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
  DBUS_SESSION_BUS_ADDRESS=disabled: NO_COLOR=1 "$agent_root/usr/bin/crateblossom-print" --headless >"$log" 2>&1 &
agent_pid=$!
wait_headless "$log" || true
check "the agent unpacked from its package alone starts headless" grep -q "Crateblossom Print .* running headless" "$log"
kill -TERM "$agent_pid" 2>/dev/null || true
status=0
wait "$agent_pid" || status=$?
agent_pid=""
check "it stops cleanly on SIGTERM" test "$status" -eq 0
[ "$failures" -eq 0 ] || cat "$log" >&2

echo "$((failures == 0 ? 1 : 0)) passed, $((failures > 0 ? 1 : 0)) failed"
[ "$failures" -eq 0 ]
