#!/usr/bin/env bash
# The per-user install from a release archive, end to end, in a scratch home
# folder whose path holds a space and that already holds other programs'
# files: pack the built tree (scripts/release pack), run `install`, start
# the agent through the installed launcher, upgrade in place, refuse a
# program folder with a foreign file, then --uninstall and --purge, which
# must leave the home folder as it was and clear the agent's keyring items
# (a private Secret Service, with-keyring). Then a print server: a fresh
# home, the agent running headless through an upgrade in place, the user
# unit enabled with no user manager to ask, token files and no keyring, and
# --purge, which must leave that home as empty as it found it.
#
#   install_e2e.sh <source dir> <build dir>
#
# The installer refuses root, so as root everything the user does runs as
# an unprivileged user (nobody); only packing the build tree is done as the
# caller.
#
# The `sh -c` bodies below take their values as arguments, in single quotes.
# shellcheck disable=SC2016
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
with_keyring="$src/tests/support/with-keyring"
# The user the install is for, and how to act as that user.
as_owner=()
if [ "$(id -u)" -eq 0 ]; then
  as_owner=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
  chmod 0755 "$work"
fi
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
[ ${#as_owner[@]} -eq 0 ] || chown -R 65534:65534 "$home" "$runtime"
before="$(listing)"

# Every command below runs as the home's owner and sees the scratch home as
# that user's own.
as_user() {
  "${as_owner[@]}" env -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME \
    -u DBUS_SESSION_BUS_ADDRESS HOME="$home" XDG_RUNTIME_DIR="$runtime" PATH=/usr/bin:/bin "$@"
}
# The same in the background, replacing the subshell, so $! is the program's own pid.
start_as_user() {
  (
    exec "${as_owner[@]}" env -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME \
      -u DBUS_SESSION_BUS_ADDRESS HOME="$home" XDG_RUNTIME_DIR="$runtime" PATH=/usr/bin:/bin "$@"
  ) &
  agent_pid=$!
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
check "the manual page is installed where man finds it" \
  grep -q -- "--headless" <<<"$(as_user env MANPATH= PATH="$home/.local/bin:/usr/bin:/bin" man -P cat crateblossom-print 2>/dev/null)"
unit="$home/.local/share/systemd/user/crateblossom-print.service"
check "the user unit starts the launcher headless" \
  grep -qxF "ExecStart=%h/.local/bin/crateblossom-print --headless" "$unit"

# --- the agent from this install, and its start-at-sign-in entry ------------
# An entry left by an install somewhere else is pointed at this one at start.
autostart="$home/.config/autostart/$app_id.desktop"
printf '[Desktop Entry]\nType=Application\nName=Crateblossom Print\nExec=/opt/old place/crateblossom-print --hidden\n' >"$autostart"
[ ${#as_owner[@]} -eq 0 ] || chown 65534:65534 "$autostart"
log="$work/agent.log"
start_as_user DBUS_SESSION_BUS_ADDRESS=disabled: SPDLOG_LEVEL=info NO_COLOR=1 "$launcher" --headless >"$log" 2>&1
wait_headless "$log" || true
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

as_user sh -c 'echo "keep me" >"$1"' _ "$prog_dir/notes.txt"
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
as_user sh -c 'mkdir -p "$1/.config/$2" "$1/.local/state/$2/journal" "$1/.local/state/$2/tokens" &&
  echo "{}" >"$1/.config/$2/config.json" && echo j >"$1/.local/state/$2/journal/store.jsonl" &&
  echo cbd_x >"$1/.local/state/$2/tokens/dev-1"' _ "$home" "$app_id"
# Removing needs no download: the installer keeps a copy of itself.
check "the installer keeps a copy of itself" test -x "$home/.local/share/crateblossom-print/install"
rm -rf "$work/download"
# The record is the user's own file: an entry that climbs out of the
# install's folders must never remove anything there.
mkdir "$work/outside"
echo precious >"$work/outside/victim"
mkdir "$work/outside/victim-dir"
[ ${#as_owner[@]} -eq 0 ] || chown -R 65534:65534 "$work/outside"
record="$home/.local/share/crateblossom-print/installed-files"
as_user sh -c 'printf "%s\n" "f ../outside/victim" "f .local/share/applications/../../../../outside/victim" \
  "f $2/outside/victim" "d ../outside/victim-dir" "d .local/../../outside/victim-dir" >>"$1"' _ "$record" "$work"
out="$(as_user "$home/.local/share/crateblossom-print/install" --uninstall 2>&1)" || fail_now "uninstall: $out"
echo "$out"
check "record entries outside the install's folders removed nothing" \
  test -f "$work/outside/victim" -a -d "$work/outside/victim-dir"
check "uninstall says it ignored them" grep -q "ignoring an entry of .* outside the install's folders: ../outside/victim" <<<"$out"
check "uninstall removed the start-at-sign-in entry" test ! -e "$autostart"
check "uninstall removed the program folder" test ! -e "$prog_dir"

check "uninstall keeps the settings and the journal" \
  test -f "$home/.config/$app_id/config.json" -a -f "$home/.local/state/$app_id/journal/store.jsonl"
tar -C "$work" -xzf "$archive"
# The purge runs in a session with a Secret Service of the user's own, which
# holds the agent's token and another program's item.
keyring_out="$work/keyring"
mkdir "$keyring_out"
[ ${#as_owner[@]} -eq 0 ] || chown 65534:65534 "$keyring_out"
# shellcheck disable=SC2016
"${as_owner[@]}" env TMPDIR=/tmp "$with_keyring" bash -c '
  printf tok-1 | secret-tool store --label="Crateblossom Print device token (dev-1)" service "$1" account dev-1
  printf other | secret-tool store --label="another program" service other.app account dev-1
  secret-tool lookup service "$1" account dev-1 >"$2/before"
  env -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME HOME="$3" XDG_RUNTIME_DIR="$4" \
    PATH=/usr/bin:/bin "$5" --purge >"$2/purge.out" 2>&1
  echo $? >"$2/purge.status"
  secret-tool lookup service "$1" account dev-1 >"$2/after" || true
  secret-tool lookup service other.app account dev-1 >"$2/other" || true
' _ "$app_id" "$keyring_out" "$home" "$runtime" "$work/crateblossom-print-$version/install" ||
  fail_now "the keyring session for the purge did not run"
out="$(cat "$keyring_out/purge.out")"
echo "$out"
check "purge succeeded" test "$(cat "$keyring_out/purge.status")" = 0
check "the token was in the keyring before purging" test "$(cat "$keyring_out/before")" = tok-1
check "purge removed the settings and the state folder" \
  test ! -e "$home/.config/$app_id" -a ! -e "$home/.local/state/$app_id"
check "purge removed the device token from the keyring" test -z "$(cat "$keyring_out/after")"
check "purge left other programs' keyring items" test "$(cat "$keyring_out/other")" = other
check "purge said it removed the keyring's tokens" grep -q "from your keyring" <<<"$out"
check "purge says that nothing was revoked at the stores" grep -q "Nothing was revoked at the stores" <<<"$out"

after="$(listing)"
if [ "$before" != "$after" ]; then
  diff <(echo "$before") <(echo "$after") >&2 || true
fi
check "the home folder is as it was before the install" test "$before" = "$after"

# --- a print server: fresh home, headless agent, no user manager, no keyring ----
home="$work/server home"
mkdir -p "$home"
runtime="$work/server-run"
mkdir -m 0700 "$runtime"
[ ${#as_owner[@]} -eq 0 ] || chown -R 65534:65534 "$home" "$runtime"
before="$(listing)"
tar -C "$work" -xzf "$archive"
out="$(as_user "$work/crateblossom-print-$version/install" 2>&1)" || fail_now "install on the server: $out"
prog_dir="$home/.local/lib/crateblossom-print"
launcher="$home/.local/bin/crateblossom-print"
log="$work/server-agent.log"
start_as_user DBUS_SESSION_BUS_ADDRESS=disabled: NO_COLOR=1 "$launcher" --headless >"$log" 2>&1
wait_headless "$log" || true
check "the server's agent runs headless" grep -q "running headless" "$log"
out="$(as_user "$work/crateblossom-print-$version/install" 2>&1)" || fail_now "upgrade on the server: $out"
check "the upgrade notices the running agent" grep -q "is running (process $agent_pid)" <<<"$out"
check "the agent now runs from a folder moved aside" \
  grep -q "/.local/lib/.crateblossom-print\..*/crateblossom-print (deleted)$" <<<"$(readlink "/proc/$agent_pid/exe")"
out="$(as_user "$work/crateblossom-print-$version/install" 2>&1)" || fail_now "second upgrade on the server: $out"
check "an install after that upgrade still notices it" grep -q "is running (process $agent_pid)" <<<"$out"

# Enabled as a user service while a user manager ran; none answers now.
wants="$home/.config/systemd/user/default.target.wants"
as_user mkdir -p "$wants"
as_user ln -s "$home/.local/share/systemd/user/crateblossom-print.service" "$wants/crateblossom-print.service"
# Paired while no keyring answered: the tokens are in files.
as_user sh -c 'mkdir -p "$1/.local/state/$2/tokens" && echo cbd_server >"$1/.local/state/$2/tokens/t.token"' \
  _ "$home" "$app_id"
out="$(as_user DBUS_SESSION_BUS_ADDRESS=disabled: "$home/.local/share/crateblossom-print/install" --purge 2>&1)" ||
  fail_now "purge on the server: $out"
echo "$out"
check "purge removed the token files" test ! -e "$home/.local/state/$app_id"
check "purge says the tokens were in the files it removed" grep -q "tokens were kept in the files removed above" <<<"$out"
check "purge does not send the merchant to a keyring that never held them" \
  test -z "$(grep -i "could not reach your keyring\|keyring manager" <<<"$out" || true)"
check "the service is no longer enabled (no dangling link)" test ! -e "$wants/crateblossom-print.service" -a ! -L "$wants/crateblossom-print.service"
check "purge notices the agent still running after the upgrade" grep -q "still running headless (process $agent_pid)" <<<"$out"
check "and says how to stop the service" grep -q "systemctl --user stop crateblossom-print.service" <<<"$out"
check "no tray menu is offered on a server" test -z "$(grep "tray menu" <<<"$out" || true)"
kill -TERM "$agent_pid" 2>/dev/null || true
wait "$agent_pid" 2>/dev/null || true
agent_pid=""
# The empty folders systemctl left, as it does.
after="$(listing | grep -v "^d [0-7]* \.config\(/systemd\(/user\(/default\.target\.wants\)\?\)\?\)\? -> $" || true)"
if [ "$before" != "$after" ]; then
  diff <(echo "$before") <(echo "$after") >&2 || true
fi
check "the server's home is as empty as before: no ~/.local/state or ~/.local left" test "$before" = "$after"

echo "$((failures == 0 ? 1 : 0)) passed, $((failures > 0 ? 1 : 0)) failed"
[ "$failures" -eq 0 ]
