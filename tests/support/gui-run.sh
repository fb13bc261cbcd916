#!/usr/bin/env bash
# Runs one GUI test command in a session of its own: private network and mount
# namespaces (its own loopback, so fixed test ports never collide and nothing leaves the
# machine; its own /tmp, so parallel Xvfb servers never race for a display number), an
# Xvfb display, a private session bus with no services, and temporary HOME and XDG
# folders.
#   tests/support/gui-run.sh <command> [args...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

if [ "${LUMORIA_GUI_ISOLATED:-}" != "1" ]; then
  # LUMORIA_GUI_NO_NAMESPACES=1 runs as a machine without them would (to try that mode).
  if [ "${LUMORIA_GUI_NO_NAMESPACES:-}" != "1" ] && unshare --net --mount true 2>/dev/null; then
    export LUMORIA_GUI_ISOLATED=1
    exec unshare --net --mount -- "$0" "$@"
  fi
  echo "gui-run: cannot make private namespaces; ports and displays are shared with the machine" >&2
  export LUMORIA_GUI_ISOLATED=0
else
  # A checkout or build under /tmp stays visible: those folders are put back into the
  # private /tmp from the machine's. Each is kept from its first level under /tmp, so
  # that a build folder outside the checkout keeps what lies beside the test program
  # (the client, its web-process extension).
  keep=()
  for p in "$(cd "$here/../.." && pwd)" "$PWD" "$(cd "$(dirname "$1")" 2>/dev/null && pwd || true)"; do
    case "$p" in
      /tmp/?*)
        top="/tmp/$(cut -d/ -f3 <<<"$p")"
        case " ${keep[*]-} " in *" $top "*) ;; *) keep+=("$top") ;; esac
        ;;
    esac
  done
  orig=""
  if [ ${#keep[@]} -gt 0 ]; then
    orig="$(mktemp -d /var/tmp/lumoria-gui-tmp.XXXXXX)"
    mount --bind /tmp "$orig"
  fi
  mount -t tmpfs -o mode=1777 lumoria-gui-tmp /tmp
  for p in "${keep[@]}"; do
    mkdir -p "$p"
    mount --bind "$orig${p#/tmp}" "$p"
  done
  if [ -n "$orig" ]; then umount "$orig" && rmdir "$orig"; fi
  # Xvfb compiles its keymap into /var/lib/xkb/server-<display>.xkm: parallel servers
  # must not share that file.
  if [ -d /var/lib/xkb ]; then mount -t tmpfs lumoria-gui-xkb /var/lib/xkb; fi
  # (Without `ip`, the test drivers bring the namespace's loopback up themselves.)
  if command -v ip >/dev/null 2>&1; then ip link set lo up; fi
fi

tmp="$(mktemp -d -t lumoria-gui.XXXXXX)"
# The engine's helper processes may still be writing caches for a moment after the test.
trap 'rm -rf "$tmp" 2>/dev/null || { sleep 1; rm -rf "$tmp" 2>/dev/null; } || true' EXIT
mkdir -p "$tmp/home" "$tmp/data" "$tmp/cache" "$tmp/config" "$tmp/no-services" "$tmp/bus"
mkdir -m 700 "$tmp/run"
sed -e "s|@SERVICE_DIR@|$tmp/no-services|" -e "s|@BUS_DIR@|$tmp/bus|" "$here/gui-session.conf" >"$tmp/session.conf"

# A display number of our own (xvfb-run -a moves on from a taken one); -noreset keeps the
# server from resetting, and compiling its keymap again, whenever its last client leaves.
rc=0
xvfb-run -a -n $((100 + $$ % 30000)) -e "$tmp/xvfb.log" -s "-screen 0 1600x1000x24 -nolisten tcp -noreset" \
  dbus-run-session --config-file="$tmp/session.conf" -- \
  env NO_AT_BRIDGE=1 GTK_A11Y=none HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" \
  XDG_CONFIG_HOME="$tmp/config" XDG_RUNTIME_DIR="$tmp/run" "$@" || rc=$?
if [ "$rc" -ne 0 ] && [ -s "$tmp/xvfb.log" ]; then
  echo "gui-run: the X server said:" >&2
  cat "$tmp/xvfb.log" >&2
fi
exit "$rc"
