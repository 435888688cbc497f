#!/usr/bin/env bash
# The per-user installer refuses to act with another user's rights: as root
# (`sudo ./install`, or `sudo -E ./install` with a user's HOME, which would
# leave that user files they cannot remove and act as root on a record the
# user can write), and with a HOME that belongs to someone else. Each refusal
# says why, exits 1 and changes nothing in the home folder.
#
#   install_refusal_test.sh <source dir>
#
# Needs root (to be root, and to act as another user); skipped otherwise.
set -euo pipefail

src="$1"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root"
  exit 77
fi
# shellcheck source=tests/packaging/scratch.sh
source "$(dirname "$0")/scratch.sh" cb-install-refusal
chmod 0755 "$work"
installer="$src/packaging/install.sh"

listing() { (cd "$1" && find . -printf '%y %m %u %P\n' | LC_ALL=C sort); }

# $1: what, $2: the home folder, $3: the text the refusal must hold, rest: how to run it
refused() {
  local what="$1" home="$2" says="$3" before out status=0 mode
  shift 3
  before="$(listing "$home")"
  for mode in "" --uninstall --purge; do
    out="$(env HOME="$home" XDG_RUNTIME_DIR="$work" "$@" "$installer" $mode 2>&1)" || status=$?
    check "$what: ${mode:-install} is refused" test "$status" -eq 1
    check "$what: ${mode:-install} says why" grep -q -- "$says" <<<"$out"
    status=0
  done
  check "$what: the home folder is untouched" test "$before" = "$(listing "$home")"
}

mkdir "$work/root-home"
refused "root with its own home" "$work/root-home" "do not run this as root"

# sudo -E: root, with the HOME of the user who typed it.
mkdir -p "$work/user-home/.local/share/crateblossom-print"
printf '%s\n' "# record" "f ../victim" >"$work/user-home/.local/share/crateblossom-print/installed-files"
echo precious >"$work/victim"
chown -R 65534:65534 "$work/user-home"
refused "root with a user's home" "$work/user-home" "do not run this as root"
check "the victim of a climbing record entry is still there" test -f "$work/victim"

# A user whose HOME names a folder of another user.
mkdir "$work/someone-elses"
refused "a user with another user's home" "$work/someone-elses" "belongs to another user" \
  setpriv --reuid=65534 --regid=65534 --clear-groups --

echo "$((failures == 0 ? 1 : 0)) passed, $((failures > 0 ? 1 : 0)) failed"
[ "$failures" -eq 0 ]
