#!/usr/bin/env bash
# Installs Crateblossom Print for the current user, from the release folder
# this script sits in. Nothing needs root, and it refuses to run as root (or
# with a HOME that is not the caller's, as after `sudo -E`): it installs into
# one user's home folder, as that user. For every user of a computer, install
# the Debian package instead.
#
#   ./install              install, or upgrade an earlier install in place
#   ./install --uninstall  remove everything this script installed, and the
#                          start-at-sign-in entry
#   ./install --purge      the same, and also the settings, the job journal,
#                          and the device tokens (keyring items, token files)
#
# Where it goes (always under your home folder):
#   ~/.local/lib/crateblossom-print/     the program (it updates itself there)
#   ~/.local/bin/crateblossom-print      the command that starts it
#   ~/.local/share/applications/, icons/hicolor/, metainfo/
#                                        the menu entry, icon and description
#   ~/.local/share/systemd/user/crateblossom-print.service
#                                        the headless agent as a user service
#   ~/.local/share/man/man1/crateblossom-print.1.gz
#                                        the manual page (man crateblossom-print)
#   ~/.local/share/crateblossom-print/   this installer's record of the above,
#                                        and a copy of it for --uninstall
# The settings (removed by --purge) are where the agent keeps them:
# $XDG_CONFIG_HOME/com.crateblossom.printagent/ (default ~/.config/...) and
# $XDG_STATE_HOME/com.crateblossom.printagent/ (default ~/.local/state/...);
# the start-at-sign-in entry is $XDG_CONFIG_HOME/autostart/com.crateblossom.printagent.desktop.
set -euo pipefail

app_id=com.crateblossom.printagent
name="Crateblossom Print"

usage() {
  sed -n '2,27p' "$0" | sed 's/^# \{0,1\}//'
  exit "${1:-2}"
}
die() {
  echo "install: $*" >&2
  exit 1
}
say() { printf '%s\n' "$*"; }

mode=install
case "${1:-}" in
  "") ;;
  --uninstall) mode=uninstall ;;
  --purge) mode=purge ;;
  -h | --help) usage 0 ;;
  *) echo "install: unknown argument: $1" >&2; usage ;;
esac
[ $# -le 1 ] || usage

home="${HOME:-}"
[[ "$home" == /* ]] || die "HOME is not set to an absolute path"
home="${home%/}"

# One user's install, made by that user: as root (sudo, or sudo -E with the
# user's HOME) it would leave files that user cannot remove, and would act
# with root's rights on a record that user can write.
uid="$(id -u)"
if [ "$uid" -eq 0 ]; then
  die "do not run this as root (or with sudo): it installs $name for one user, into that user's home folder.
Run it as that user. To install for every user of this computer, install the Debian package instead."
fi
home_owner="$(stat -L -c %u -- "$home" 2>/dev/null)" || die "HOME ($home) is not a folder that can be read"
[ -d "$home" ] || die "HOME ($home) is not a folder"
if [ "$home_owner" != "$uid" ]; then
  die "HOME ($home) belongs to another user (uid $home_owner), not to you (uid $uid); run this as the user whose home it is"
fi
xdg_dir() { # $1: the variable's value, $2: the default
  if [[ "${1:-}" == /* ]]; then printf '%s' "$1"; else printf '%s' "$2"; fi
}
config_home="$(xdg_dir "${XDG_CONFIG_HOME:-}" "$home/.config")"
state_home="$(xdg_dir "${XDG_STATE_HOME:-}" "$home/.local/state")"

prefix="$home/.local"
prog_dir="$prefix/lib/crateblossom-print"
launcher="$prefix/bin/crateblossom-print"
share="$prefix/share"
record_dir="$share/crateblossom-print"
record="$record_dir/installed-files"
unit_name=crateblossom-print.service
autostart="$config_home/autostart/$app_id.desktop"

# The entries of a folder, as its MANIFEST lists them: relative paths,
# folders with a trailing "/", sorted bytewise.
list_tree() {
  (cd "$1" && find . -mindepth 1 \( -type d -printf '%P/\n' -o -printf '%P\n' \)) | LC_ALL=C sort
}
manifest_entries() {
  { grep -v '^#' "$1/MANIFEST" || true; } | LC_ALL=C sort
}
# Prints what differs between a program folder and its MANIFEST; nothing
# when it holds exactly the listed entries.
manifest_mismatch() {
  if [ ! -f "$1/MANIFEST" ]; then
    echo "  (no MANIFEST)"
    return
  fi
  LC_ALL=C comm -3 <(list_tree "$1") <(manifest_entries "$1") |
    sed -e 's/^\t\(.*\)/  missing: \1/' -e 's/^\([^ ].*\)/  not ours: \1/'
}

# Programs of this install that are running now (one find over /proc: a
# process per entry would be slow on a busy machine). A program that was
# running when its folder was replaced (an upgrade in place, or the agent's
# own update) runs on from a deleted file in the folder it was moved to
# beside the program folder (.crateblossom-print.<something>/…).
glob_quote() { printf '%s' "$1" | sed 's/[][*?\\]/\\&/g'; }
running_agents() {
  local current moved
  current="$(glob_quote "$prog_dir/crateblossom-print")"
  moved="$(glob_quote "$prefix/lib/.crateblossom-print.")*/crateblossom-print (deleted)"
  find /proc -mindepth 2 -maxdepth 2 -name exe \
    \( -lname "$current" -o -lname "$current (deleted)" -o -lname "$moved" \) \
    -printf '%h\n' 2>/dev/null | sed 's|^/proc/||' || true
}
# Whether process $1 is the agent started headless (the user service, or by
# hand on a computer without a desktop): it has no tray menu to quit from.
runs_headless() {
  tr '\0' '\n' <"/proc/$1/cmdline" 2>/dev/null | grep -qxF -- --headless
}
# What to tell about agents still running after they were removed.
still_running_advice() { # $1: the pids, one a line
  local pid headless=no
  for pid in $1; do runs_headless "$pid" && headless=yes; done
  if [ "$headless" = yes ]; then
    say "$name is still running headless (process ${1//$'\n'/, }): stop it with"
    say "  systemctl --user stop $unit_name"
    say "or, where it was not started as that service: kill ${1//$'\n'/ }"
  else
    say "$name is still running (process ${1//$'\n'/, }): quit it from its tray menu."
  fi
}

# Only a running user manager is asked (its socket exists); asking without one
# would make D-Bus try to start it.
have_user_systemd() {
  [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -S "$XDG_RUNTIME_DIR/systemd/private" ] &&
    command -v systemctl >/dev/null && systemctl --user show-environment >/dev/null 2>&1
}

# Desktop caches are refreshed only where they exist: without one, menus and
# icon themes read the folders themselves.
refresh_desktop_caches() {
  if command -v update-desktop-database >/dev/null && [ -f "$share/applications/mimeinfo.cache" ]; then
    update-desktop-database -q "$share/applications" || true
  fi
  if command -v gtk-update-icon-cache >/dev/null && [ -f "$share/icons/hicolor/icon-theme.cache" ]; then
    gtk-update-icon-cache -q -t -f "$share/icons/hicolor" || true
  fi
}

# Exec= of a desktop entry for one program path: quoted by the desktop-entry
# rules, "%" doubled, then backslashes doubled for the value's own escaping.
desktop_exec_quote() {
  local s="$1"
  case "$s" in *[[:cntrl:]]*) return 1 ;; esac
  if [[ "$s" == *[[:space:]\"\'\\\>\<~\|\&\;\$\*\?\#\(\)\`=]* ]]; then
    s="${s//\\/\\\\}"
    s="${s//\"/\\\"}"
    s="${s//\`/\\\`}"
    s="${s//\$/\\\$}"
    s="\"$s\""
  fi
  s="${s//%/%%}"
  s="${s//\\/\\\\}"
  printf '%s' "$s"
}

# Folders this installer creates are recorded so that --uninstall removes
# them again, and only them.
created_dirs=()
ensure_dir() {
  local d="$1" missing=()
  while [ ! -d "$d" ] && [ "$d" != "$home" ] && [ "$d" != / ]; do
    missing=("$d" "${missing[@]}")
    d="$(dirname "$d")"
  done
  for d in "${missing[@]}"; do
    mkdir "$d"
    created_dirs+=("${d#"$home"/}")
  done
}

installed_files=()
put_file() { # $1: source, $2: destination, $3: mode
  ensure_dir "$(dirname "$2")"
  local tmp
  # Beside the destination, so the rename that puts it in place is atomic.
  tmp="$(mktemp "$(dirname "$2")/.install.XXXXXX")"
  cp "$1" "$tmp"
  chmod "$3" "$tmp"
  mv -f "$tmp" "$2"
  installed_files+=("${2#"$home"/}")
}

# Whether a record entry (a path relative to the home folder) lies inside the
# folders this installer writes to. The record is an ordinary file in the
# user's home, so an entry that climbs out ("..") or points anywhere else is
# never acted on.
in_install_folders() { # $1: "f" or "d", $2: the entry
  local e="$2"
  case "$e" in "" | /* | *[[:cntrl:]]*) return 1 ;; esac
  case "/$e/" in */../* | */./* | *//*) return 1 ;; esac
  if [ "$1" = d ]; then
    case "$e" in .local | .local/*) return 0 ;; esac
    return 1
  fi
  case "$e" in
    .local/bin/crateblossom-print | .local/share/applications/* | .local/share/icons/* | \
      .local/share/metainfo/* | .local/share/systemd/user/* | .local/share/crateblossom-print/* | \
      .local/share/man/man1/crateblossom-print.1.gz) return 0 ;;
  esac
  return 1
}
read_record() { # $1: "f" or "d"
  [ -f "$record" ] || return 0
  local e
  while IFS= read -r e; do
    if in_install_folders "$1" "$e"; then
      printf '%s\n' "$e"
    else
      echo "install: ignoring an entry of $record outside the install's folders: $e" >&2
    fi
  done < <(sed -n "s/^$1 //p" "$record")
}

do_install() {
  local src src_prog version work
  work="$(mktemp -d)"
  # shellcheck disable=SC2064
  trap "rm -rf '$work'" EXIT
  src="$(cd "$(dirname "$0")" && pwd)"
  src_prog="$src/lib/crateblossom-print"
  [ -f "$src_prog/MANIFEST" ] || die "$src does not hold a release of $name (no lib/crateblossom-print/MANIFEST)"
  local bad
  bad="$(manifest_mismatch "$src_prog")"
  [ -z "$bad" ] || die "the release folder $src_prog does not match its MANIFEST; download the release again:
$bad"
  version="$(sed -n '1s/^# crateblossom-print \([^ ]*\) .*/\1/p' "$src_prog/MANIFEST")"

  # An earlier install is upgraded only when its folder holds nothing else.
  if [ -e "$prog_dir" ] || [ -L "$prog_dir" ]; then
    if [ ! -d "$prog_dir" ] || [ -L "$prog_dir" ]; then
      die "$prog_dir exists and is not a folder; move it away and run install again"
    fi
    bad="$(manifest_mismatch "$prog_dir")"
    [ -z "$bad" ] || die "$prog_dir holds files that are not part of $name; nothing was changed.
Move them away (or remove the folder) and run install again:
$bad"
  fi
  if [ -e "$launcher" ] || [ -L "$launcher" ]; then
    [ -L "$launcher" ] || die "$launcher exists and is not a link to $name; move it away and run install again"
  fi

  local upgrading=no pids
  [ -d "$prog_dir" ] && upgrading=yes
  pids="$(running_agents)"

  # The program folder is swapped in by renames, as the agent's own updates
  # do, so a failure leaves the old one in place.
  ensure_dir "$prefix/lib"
  local new old
  new="$(mktemp -d "$prefix/lib/.crateblossom-print.new.XXXXXX")"
  cp -R -P "$src_prog/." "$new"
  chmod -R u+rwX,go+rX,go-w "$new"
  if [ "$upgrading" = yes ]; then
    old="$(mktemp -d "$prefix/lib/.crateblossom-print.old.XXXXXX")"
    mv "$prog_dir" "$old/"
    mv -T "$new" "$prog_dir"
    rm -rf "$old"
  else
    mv -T "$new" "$prog_dir"
    created_dirs+=("${prog_dir#"$home"/}")
  fi

  ensure_dir "$(dirname "$launcher")"
  local link
  link="$(mktemp -u "$(dirname "$launcher")/.install.XXXXXX")"
  ln -sn ../lib/crateblossom-print/crateblossom-print "$link"
  mv -fT "$link" "$launcher"
  installed_files+=("${launcher#"$home"/}")

  local exec
  exec="$(desktop_exec_quote "$launcher")" ||
    die "your home folder's path holds a control character, which a menu entry cannot name"
  local line
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
      Exec=*) printf 'Exec=%s\n' "$exec" ;;
      *) printf '%s\n' "$line" ;;
    esac
  done <"$src/share/applications/$app_id.desktop" >"$work/desktop"
  put_file "$work/desktop" "$share/applications/$app_id.desktop" 0644

  local f
  while IFS= read -r f; do
    put_file "$src/share/icons/$f" "$share/icons/$f" 0644
  done < <(cd "$src/share/icons" && find . -type f -printf '%P\n' | LC_ALL=C sort)
  put_file "$src/share/metainfo/$app_id.metainfo.xml" "$share/metainfo/$app_id.metainfo.xml" 0644
  # man finds it there for a user whose PATH holds ~/.local/bin.
  if [ -f "$src/share/man/man1/crateblossom-print.1.gz" ]; then
    put_file "$src/share/man/man1/crateblossom-print.1.gz" "$share/man/man1/crateblossom-print.1.gz" 0644
  fi

  # The user unit starts the launcher; %h is systemd's name for the home folder.
  sed -E 's#^ExecStart=("[^"]*"|[^ ]+)#ExecStart=%h/.local/bin/crateblossom-print#' \
    "$src/lib/systemd/user/$unit_name" >"$work/unit"
  put_file "$work/unit" "$share/systemd/user/$unit_name" 0644

  # A copy of this installer, so that removing needs no download.
  put_file "${BASH_SOURCE[0]}" "$record_dir/install" 0755

  # Files of an earlier install that this version no longer has.
  local keep
  keep="$(printf '%s\n' "${installed_files[@]}")"
  while IFS= read -r f; do
    [ -n "$f" ] || continue
    grep -qxF -- "$f" <<<"$keep" || rm -f -- "$home/$f"
  done < <(read_record f)

  ensure_dir "$record_dir"
  local record_tmp
  record_tmp="$(mktemp "$record_dir/.installed-files.XXXXXX")"
  {
    echo "# Installed by the $name installer $version; ./install --uninstall removes these."
    read_record d | sed 's/^/d /'
    for f in "${created_dirs[@]}"; do
      read_record d | grep -qxF -- "$f" || echo "d $f"
    done
    for f in "${installed_files[@]}"; do echo "f $f"; done
  } >"$record_tmp"
  chmod 0644 "$record_tmp"
  mv -f "$record_tmp" "$record"

  refresh_desktop_caches
  if have_user_systemd; then
    systemctl --user daemon-reload || true
    systemctl --user try-restart "$unit_name" 2>/dev/null || true
  fi

  if [ "$upgrading" = yes ]; then
    say "$name $version is installed in $prog_dir (upgraded in place)."
  else
    say "$name $version is installed in $prog_dir."
  fi
  say "Start it from your applications menu, or run: $launcher"
  say "Switch on \"Start at sign-in\" in its window to have it start with your session;"
  say "or run it headless as a user service: systemctl --user enable --now $unit_name"
  say "To remove it: $record_dir/install --uninstall"
  case ":${PATH:-}:" in
    *":$prefix/bin:"*) ;;
    *) say "Note: $prefix/bin is not on your PATH; the menu entry works all the same." ;;
  esac
  if [ -n "$pids" ]; then
    say "$name is running (process ${pids//$'\n'/, }): quit it and start it again to use the new version."
  fi
}

# The links that `systemctl --user enable` made for the unit. Without a user
# manager to ask (a print server reached over ssh without a session), they
# are removed by hand, or they would dangle once the unit file is gone.
remove_enable_links() {
  local link target
  for link in "$config_home/systemd/user/"*.wants/"$unit_name"; do
    [ -L "$link" ] || continue
    target="$(readlink "$link")"
    case "$target" in
      */"$unit_name" | "$unit_name") rm -f -- "$link" ;;
    esac
  done
}

do_uninstall() {
  local removed=no f pids
  pids="$(running_agents)"
  if have_user_systemd; then
    systemctl --user disable --now "$unit_name" >/dev/null 2>&1 || true
  fi
  remove_enable_links
  if [ -e "$autostart" ] || [ -L "$autostart" ]; then
    rm -f -- "$autostart"
    say "Removed the start-at-sign-in entry $autostart."
  fi

  if [ -d "$prog_dir" ] && [ ! -L "$prog_dir" ]; then
    local bad
    bad="$(manifest_mismatch "$prog_dir")"
    if [ -z "$bad" ]; then
      rm -rf -- "$prog_dir"
    elif [ -f "$prog_dir/MANIFEST" ]; then
      # Only what the MANIFEST names; anything else there is not ours.
      while IFS= read -r f; do
        [ -n "$f" ] || continue
        case "$f" in */) ;; *) rm -f -- "$prog_dir/$f" ;; esac
      done < <(manifest_entries "$prog_dir")
      while IFS= read -r f; do
        case "$f" in */) rmdir -- "$prog_dir/$f" 2>/dev/null || true ;; esac
      done < <(manifest_entries "$prog_dir" | LC_ALL=C sort -r)
      rm -f -- "$prog_dir/MANIFEST"
      rmdir -- "$prog_dir" 2>/dev/null || say "Kept $prog_dir: it holds files that are not part of $name."
    else
      say "Kept $prog_dir: it has no MANIFEST, so it was not installed by this installer."
    fi
    removed=yes
  fi

  if [ -f "$record" ]; then
    while IFS= read -r f; do
      [ -n "$f" ] || continue
      if [ -L "$home/$f" ] || [ -f "$home/$f" ]; then rm -f -- "$home/$f"; fi
    done < <(read_record f)
    local dirs
    dirs="$(read_record d)"
    rm -f -- "$record"
    # Deepest first, and only when empty: a folder that someone else also
    # uses stays.
    while IFS= read -r f; do
      [ -n "$f" ] || continue
      rmdir -- "$home/$f" 2>/dev/null || true
    done < <(printf '%s\n' "$dirs" "${record_dir#"$home"/}" | awk '{ print length($0) "\t" $0 }' | sort -rn | cut -f2-)
    removed=yes
  elif [ -L "$launcher" ]; then
    case "$(readlink "$launcher")" in
      */lib/crateblossom-print/crateblossom-print) rm -f -- "$launcher" ;;
    esac
  fi

  refresh_desktop_caches
  if have_user_systemd; then systemctl --user daemon-reload || true; fi
  if [ "$removed" = yes ]; then
    say "$name is removed from $prefix."
  else
    say "$name was not installed in $prefix."
  fi
  if [ -n "$pids" ]; then
    still_running_advice "$pids"
  fi
}

# Removes the settings, the job journal and the device tokens (token files
# and keyring items), and says what it did.
do_purge() {
  local d token_files=no
  [ -d "$state_home/$app_id/tokens" ] && token_files=yes
  for d in "$config_home/$app_id" "$state_home/$app_id"; do
    if [ -e "$d" ] || [ -L "$d" ]; then
      rm -rf -- "$d"
      say "Removed $d."
    fi
  done
  if [ "$token_files" = yes ]; then
    say "The device tokens kept in files there are removed with it."
  fi
  # The state folder (~/.local/state) when the agent made it and nothing
  # else uses it, and ~/.local likewise (uninstalling has removed its own
  # folders already): parents only when empty.
  rmdir -- "$state_home" 2>/dev/null || true
  rmdir -- "$prefix" 2>/dev/null || true

  if command -v secret-tool >/dev/null && secret-tool clear service "$app_id" 2>/dev/null; then
    say "Removed the device tokens of $name from your keyring."
  elif [ "$token_files" = yes ]; then
    # No keyring answers here, and this computer kept its tokens in files:
    # there is nothing left to remove by hand.
    say "No keyring answers in this session; the tokens were kept in the files removed above."
  elif command -v secret-tool >/dev/null; then
    say "Could not reach your keyring to remove the device tokens; remove the items named"
    say "\"$name device token (...)\" with your keyring manager (for example Passwords and Keys)."
  else
    say "secret-tool (Debian package libsecret-tools) is not installed: remove the keyring items"
    say "named \"$name device token (...)\" with your keyring manager (for example Passwords and Keys)."
  fi
  say "Nothing was revoked at the stores: each store still lists this computer as paired until"
  say "you remove it from the store's Crateblossom dashboard."
}

case "$mode" in
  install) do_install ;;
  uninstall) do_uninstall ;;
  purge)
    # Uninstalling first stops the service, so nothing writes new settings
    # while they are removed.
    do_uninstall
    do_purge
    ;;
esac
