#!/usr/bin/env bash
# Takes a screenshot of the agent's window on a private X display.
#
#   tests/shell/screenshot.sh OUT.png [BUILD_DIR]
#
# BUILD_DIR is the CMake build directory (default build/dev). The agent runs
# with a throwaway configuration directory, so it shows the unpaired state.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(realpath -m "${1:?usage: screenshot.sh OUT.png [BUILD_DIR]}")
build=$(realpath "${2:-$here/../../build/dev}")
program=$(find "$build" -path '*/shell/crateblossom-print' -type f -perm -u+x | head -n1)
if [ -z "$program" ]; then
  echo "screenshot.sh: no crateblossom-print under $build (build the crateblossom-print target)" >&2
  exit 2
fi

export CB_SHOT_PROGRAM="$program" CB_SHOT_OUT="$out"
"$here/xvfb-env" bash -c '
  set -euo pipefail
  tmp=$(mktemp -d); trap "rm -rf \"$tmp\"" EXIT
  mkdir -m 0700 "$tmp/config" "$tmp/home"
  XDG_CONFIG_HOME="$tmp/config" HOME="$tmp/home" "$CB_SHOT_PROGRAM" >"$tmp/agent.log" 2>&1 &
  agent=$!
  for _ in $(seq 100); do
    xwininfo -root -tree | grep -q "\"Crateblossom Print\"" && break
    sleep 0.1
  done
  # The page renders in a moment once the window is mapped.
  sleep "${CB_SHOT_SETTLE:-4}"
  import -window root "$CB_SHOT_OUT"
  kill "$agent"; wait "$agent" 2>/dev/null || true
'
echo "screenshot written to $out"
