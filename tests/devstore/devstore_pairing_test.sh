#!/usr/bin/env bash
# devstore pairs like a store: the headless agent, driven from its command
# line as the README tells a newcomer, pairs with devstore's documented code
# and in the browser (the approval page's button), polls with the token it
# got, and a code pairs once only.
#
#   devstore_pairing_test.sh <source dir> <devstore> <crateblossom-print>
set -euo pipefail

src="$1"
devstore="$2"
agent="$3"
# shellcheck source=tests/packaging/scratch.sh
source "$src/tests/packaging/scratch.sh" cb-devstore-pairing
store_pid=""
stop_store() {
  if [ -n "$store_pid" ]; then kill -TERM "$store_pid" 2>/dev/null || true; fi
  cleanup
}
trap stop_store EXIT

# The backquotes are the README's own.
# shellcheck disable=SC2016
code="$(sed -n 's/.*pairing code `\([0-9]*\)`.*/\1/p' "$src/tools/devstore/README.md" | head -n1)"
check "the README names a pairing code" test -n "$code"

"$devstore" --port 0 --url-file "$work/url" >"$work/store.log" 2>&1 &
store_pid=$!
for _ in $(seq 1 100); do [ -s "$work/url" ] && break; sleep 0.1; done
base="$(head -n1 "$work/url")"
[ -n "$base" ] || { cat "$work/store.log" >&2; echo "FAILED: devstore did not start" >&2; exit 1; }

mkdir -m 0700 "$work/home" "$work/run"
as_agent() {
  env -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME HOME="$work/home" \
    XDG_RUNTIME_DIR="$work/run" DBUS_SESSION_BUS_ADDRESS=disabled: NO_COLOR=1 "$@"
}
# In a subshell that becomes the agent, so $! is the agent's own pid.
(exec env -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME HOME="$work/home" \
  XDG_RUNTIME_DIR="$work/run" DBUS_SESSION_BUS_ADDRESS=disabled: NO_COLOR=1 "$agent" --headless) \
  >"$work/agent.log" 2>&1 &
agent_pid=$!
wait_headless "$work/agent.log" || true
check "the agent runs headless" grep -q "running headless" "$work/agent.log"

out="$(as_agent "$agent" pair --code "$code" --server "$base" 2>&1)" || true
echo "$out"
check "the README's code pairs with devstore" grep -q "devstore.myshopify.com" <<<"$out"
state_has_device() { curl -sf "$base/_dev/state" | grep -q '"device_id"'; }
check "devstore knows the paired device" state_has_device
polled() { grep -q "GET /companion/agent/jobs.json" "$work/store.log"; }
for _ in $(seq 1 100); do polled && break; sleep 0.1; done
check "the agent polls devstore with the token it was given" polled
status=0
out="$(as_agent "$agent" pair --code "$code" --server "$base" 2>&1)" || status=$?
check "the same code does not pair twice" test "$status" -ne 0

# In the browser: the link the command prints, approved with the page's button.
as_agent "$agent" pair --shop other-shop --server "$base" >"$work/browser.out" 2>&1 &
pair_pid=$!
link=""
for _ in $(seq 1 100); do
  link="$(grep -o "$base/approve/[A-Za-z0-9_-]*" "$work/browser.out" | head -n1 || true)"
  [ -n "$link" ] && break
  sleep 0.1
done
check "browser pairing prints devstore's approval link" test -n "$link"
[ -z "$link" ] || curl -sf -X POST -d '' "$link" >/dev/null || true
status=0
wait "$pair_pid" || status=$?
cat "$work/browser.out"
check "approving on devstore's page pairs the agent (status $status)" test "$status" -eq 0
check "with the shop that was asked for" grep -q "other-shop.myshopify.com" "$work/browser.out"

kill -TERM "$agent_pid" 2>/dev/null || true
wait "$agent_pid" 2>/dev/null || true
agent_pid=""
[ "$failures" -eq 0 ] || { cat "$work/agent.log" "$work/store.log" >&2; }
echo "$((failures == 0 ? 1 : 0)) passed, $((failures > 0 ? 1 : 0)) failed"
[ "$failures" -eq 0 ]
