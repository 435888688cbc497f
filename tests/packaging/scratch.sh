# Sourced by the packaging tests: a scratch folder in $work, removed at exit
# together with the agent the script started (its pid in $agent_pid), and
# check <description> <command...>, which prints ok or FAILED with the
# seconds since the start and counts the failures in $failures.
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
