# Sourced by the packaging tests: a scratch folder in $work, removed at exit
# together with the agent the script started (its pid in $agent_pid),
# check <description> <command...>, which prints ok or FAILED with the
# seconds since the start and counts the failures in $failures, and
# wait_headless <log>, which waits up to 30 s for that agent to say in its
# log that it runs headless (and stops waiting if it ends).
#
#   source scratch.sh <scratch folder prefix>

work="$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")"
agent_pid=""
cleanup() {
  if [ -n "$agent_pid" ]; then kill -KILL "$agent_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
started=$SECONDS
check() {
  local what="$1"
  shift
  if "$@"; then
    echo "ok: $what ($((SECONDS - started)) s)"
  else
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}

wait_headless() {
  local _
  for _ in $(seq 1 300); do
    grep -q "running headless" "$1" && return 0
    kill -0 "$agent_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
