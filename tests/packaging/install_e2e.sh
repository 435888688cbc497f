#!/usr/bin/env bash
# The per-user install from a release archive, end to end, in a scratch home
# folder whose path holds a space and that already holds other programs'
# files: pack the built tree (scripts/release pack), run `install`, start
# the agent through the installed launcher, upgrade in place, refuse a
# program folder with a foreign file, then --uninstall and --purge, which
# must leave the home folder as it was and clear the agent's keyring items.
#
#   install_e2e.sh <source dir> <build dir>
#
# Runs inside with-keyring (a private Secret Service).
set -euo pipefail

src="$1"
build="$2"
# shellcheck source=tests/packaging/scratch.sh
source "$(dirname "$0")/scratch.sh" cb-install-e2e
fail_now() {
  echo "FAILED: $*" >&2
  exit 1
}

app_id=com.crateblossom.printagent
home="$work/home dir"
mkdir -p "$home"
runtime="$work/run"
mkdir -m 0700 "$runtime"

# What the scratch home holds before: other programs' files in the folders
# that the install shares.
mkdir -p "$home/.config/autostart" "$home/.local/share/applications" "$home/.local/state/other-app" "$home/.local/bin"
echo "[Desktop Entry]" >"$home/.config/autostart/other.desktop"
echo "[Desktop Entry]" >"$home/.local/share/applications/other.desktop"
echo "x" >"$home/.local/state/other-app/state"
echo "#!/bin/sh" >"$home/.local/bin/other-tool"
listing() {
  (cd "$home" && find . -printf '%y %m %P -> %l\n' | LC_ALL=C sort)
}
before="$(listing)"

# Every command below sees the scratch home as the user's own.
as_user() {
  env -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME \
    HOME="$home" XDG_RUNTIME_DIR="$runtime" PATH=/usr/bin:/bin "$@"
}

archive="$("$src/scripts/release" pack --build-dir "$build" --out "$work/dist")" || fail_now "scripts/release pack"
version="$(sed -n 's/^project([^)]*VERSION \([0-9][0-9.]*\).*/\1/p' "$src/CMakeLists.txt" | head -n1)"
check "the archive holds one folder crateblossom-print-$version/" \
  test "$(tar -tzf "$archive" | cut -d/ -f1 | sort -u)" = "crateblossom-print-$version"
mkdir "$work/download"
tar -C "$work/download" -xzf "$archive"
release="$work/download/crateblossom-print-$version"

# --- install -----------------------------------------------------------------
out="$(as_user "$release/install" 2>&1)" || fail_now "install: $out"
echo "$out"

prog_dir="$home/.local/lib/crateblossom-print"
launcher="$home/.local/bin/crateblossom-print"
check "the launcher is a relative link to the program" \
  test "$(readlink "$launcher")" = "../lib/crateblossom-print/crateblossom-print"
check "the launcher resolves to the installed program" \
  test "$(readlink -f "$launcher")" = "$prog_dir/crateblossom-print"
manifest_ok() {
  diff <(cd "$prog_dir" && find . -mindepth 1 \( -type d -printf '%P/\n' -o -printf '%P\n' \) | LC_ALL=C sort) \
    <(grep -v '^#' "$prog_dir/MANIFEST" | LC_ALL=C sort)
}
check "the program folder holds exactly its MANIFEST" manifest_ok

desktop="$home/.local/share/applications/$app_id.desktop"
check "the desktop entry is valid" desktop-file-validate "$desktop"
check "the desktop entry starts the installed launcher" \
  grep -qxF "Exec=\"$launcher\"" "$desktop"
check "the entry's program exists" test -x "$(sed -n 's/^Exec="\(.*\)"$/\1/p' "$desktop")"
icon="$(sed -n 's/^Icon=//p' "$desktop")"
for size in 16 22 24 32 48 64 128 256; do
  check "the ${size}px icon is installed" test -s "$home/.local/share/icons/hicolor/${size}x${size}/apps/$icon.png"
done
check "the scalable icon is installed" test -s "$home/.local/share/icons/hicolor/scalable/apps/$icon.svg"
check "the metainfo is valid" appstreamcli validate --no-net "$home/.local/share/metainfo/$app_id.metainfo.xml"
unit="$home/.local/share/systemd/user/crateblossom-print.service"
check "the user unit starts the launcher headless" \
  grep -qxF "ExecStart=%h/.local/bin/crateblossom-print --headless" "$unit"

# --- the agent from this install, and its start-at-sign-in entry ------------
# An entry left by an install somewhere else is pointed at this one at start.
autostart="$home/.config/autostart/$app_id.desktop"
printf '[Desktop Entry]\nType=Application\nName=Crateblossom Print\nExec=/opt/old place/crateblossom-print --hidden\n' >"$autostart"
log="$work/agent.log"
env -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME \
  HOME="$home" XDG_RUNTIME_DIR="$runtime" PATH=/usr/bin:/bin \
  DBUS_SESSION_BUS_ADDRESS=disabled: SPDLOG_LEVEL=info NO_COLOR=1 \
  "$launcher" --headless >"$log" 2>&1 &
agent_pid=$!
for _ in $(seq 1 300); do
  grep -q "running headless" "$log" && break
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
check "the installed agent starts headless" grep -q "running headless" "$log"
check "the start-at-sign-in entry now starts the installed launcher" \
  grep -qxF "Exec=\"$launcher\" --hidden" "$autostart"
kill -TERM "$agent_pid"
status=0
wait "$agent_pid" || status=$?
agent_pid=""
check "the agent stops cleanly on SIGTERM (status $status)" test "$status" -eq 0
[ "$failures" -eq 0 ] || cat "$log" >&2

# --- upgrade in place, and a folder with a foreign file -----------------------
out="$(as_user "$release/install" 2>&1)" || fail_now "install again: $out"
check "installing again upgrades in place" grep -q "upgraded in place" <<<"$out"
check "the upgraded folder still holds exactly its MANIFEST" manifest_ok

echo "keep me" >"$prog_dir/notes.txt"
program_before="$(cd "$prog_dir" && find . -printf '%P %s %T@\n' | sort)"
status=0
out="$(as_user "$release/install" 2>&1)" || status=$?
check "a program folder with a foreign file is refused" test "$status" -ne 0
check "the refusal names the foreign file" grep -q "not ours: notes.txt" <<<"$out"
check "nothing in the program folder changed" \
  test "$(cd "$prog_dir" && find . -printf '%P %s %T@\n' | sort)" = "$program_before"
rm "$prog_dir/notes.txt"

# --- uninstall and purge --------------------------------------------------------
# What a paired agent leaves: settings, the job journal, headless token files.
mkdir -p "$home/.config/$app_id" "$home/.local/state/$app_id/journal" "$home/.local/state/$app_id/tokens"
echo '{}' >"$home/.config/$app_id/config.json"
echo 'j' >"$home/.local/state/$app_id/journal/store.jsonl"
echo 'cbd_x' >"$home/.local/state/$app_id/tokens/dev-1"
# Removing needs no download: the installer keeps a copy of itself.
check "the installer keeps a copy of itself" test -x "$home/.local/share/crateblossom-print/install"
rm -rf "$work/download"
out="$(as_user "$home/.local/share/crateblossom-print/install" --uninstall 2>&1)" || fail_now "uninstall: $out"
echo "$out"
check "uninstall removed the start-at-sign-in entry" test ! -e "$autostart"
check "uninstall removed the program folder" test ! -e "$prog_dir"

check "uninstall keeps the settings and the journal" \
  test -f "$home/.config/$app_id/config.json" -a -f "$home/.local/state/$app_id/journal/store.jsonl"
printf 'tok-1' | secret-tool store --label="Crateblossom Print device token (dev-1)" service "$app_id" account dev-1
printf 'other' | secret-tool store --label="another program" service other.app account dev-1
check "the token is in the keyring before purging" test "$(secret-tool lookup service "$app_id" account dev-1)" = tok-1
tar -C "$work" -xzf "$archive"
out="$(as_user DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" "$work/crateblossom-print-$version/install" --purge 2>&1)" ||
  fail_now "purge: $out"
echo "$out"
check "purge removed the settings and the state folder" \
  test ! -e "$home/.config/$app_id" -a ! -e "$home/.local/state/$app_id"
check "purge removed the device token from the keyring" test -z "$(secret-tool lookup service "$app_id" account dev-1 || true)"
check "purge left other programs' keyring items" test "$(secret-tool lookup service other.app account dev-1)" = other
check "purge says that nothing was revoked at the stores" grep -q "Nothing was revoked at the stores" <<<"$out"

after="$(listing)"
if [ "$before" != "$after" ]; then
  diff <(echo "$before") <(echo "$after") >&2 || true
fi
check "the home folder is as it was before the install" test "$before" = "$after"

echo "$((failures == 0 ? 1 : 0)) passed, $((failures > 0 ? 1 : 0)) failed"
[ "$failures" -eq 0 ]
