#!/usr/bin/env bash
# The agent and the command line where no Qt library can be loaded: the
# program links none, and in a private mount namespace where every Qt library
# file of this machine reads as empty (a program that links Qt cannot start
# there, which the faces' program shows), the headless agent starts, answers
# the command line, maps no Qt library and stops cleanly.
#
#   without_qt_test.sh <agent program> [<faces' program>]
#
# Needs root for the mount namespace; exits 77 (skipped) without it.
set -euo pipefail

program="$1"
faces="${2:-}"
# shellcheck source=tests/packaging/scratch.sh
source "$(dirname "$0")/../packaging/scratch.sh" cb-without-qt

check "the program links no Qt library" bash -c '! ldd "$1" | grep -q "libQt"' _ "$program"

if [ "$(id -u)" -ne 0 ] || ! unshare --mount --propagation private true 2>/dev/null; then
  echo "skipped: hiding Qt needs root and a mount namespace"
  exit 77
fi

mkdir -p "$work/home" "$work/run"
chmod 0700 "$work/run"
cat >"$work/inner.sh" <<'INNER'
set -euo pipefail
program="$1" faces="$2" work="$3"
hidden=0
for f in /usr/lib/*/libQt6* /usr/lib/libQt6* /lib/*/libQt6*; do
  if [ -f "$f" ] && [ ! -L "$f" ]; then
    mount --bind /dev/null "$f"
    hidden=$((hidden + 1))
  fi
done
echo "hidden Qt library files: $hidden"
if [ -n "$faces" ]; then
  if "$faces" --tray >"$work/faces.log" 2>&1; then
    echo "FAILED: the faces' program started although Qt is hidden" >&2
    exit 1
  fi
  grep -q "libQt6" "$work/faces.log" || { echo "FAILED: the faces' program failed for another reason" >&2; cat "$work/faces.log" >&2; exit 1; }
fi
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" DBUS_SESSION_BUS_ADDRESS=disabled: NO_COLOR=1
unset XDG_CONFIG_HOME XDG_STATE_HOME XDG_DATA_HOME DISPLAY WAYLAND_DISPLAY
"$program" --headless >"$work/agent.log" 2>&1 &
pid=$!
for _ in $(seq 1 300); do
  grep -q "running headless" "$work/agent.log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "running headless" "$work/agent.log" || { echo "FAILED: the agent did not start" >&2; cat "$work/agent.log" >&2; exit 1; }
"$program" status >"$work/status.log" 2>&1 || { echo "FAILED: status" >&2; cat "$work/status.log" >&2; exit 1; }
if grep "libQt" "/proc/$pid/maps"; then
  echo "FAILED: the agent maps a Qt library" >&2
  exit 1
fi
# The update unpacker (and the XML and Unicode libraries it pulls in) is
# loaded when an update is installed, not by an agent that only prints.
if grep -E "libarchive|libxml2|libicu" "/proc/$pid/maps"; then
  echo "FAILED: the agent maps the update unpacker before any update" >&2
  exit 1
fi
grep VmRSS "/proc/$pid/status"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || { echo "FAILED: the agent ended with status $status" >&2; cat "$work/agent.log" >&2; exit 1; }
INNER
check "without Qt the headless agent runs, answers status, maps neither Qt nor the update unpacker, and stops cleanly" \
  unshare --mount --propagation private bash "$work/inner.sh" "$program" "$faces" "$work"

echo "$((failures == 0 ? 1 : 0)) passed, $((failures > 0 ? 1 : 0)) failed"
[ "$failures" -eq 0 ]
