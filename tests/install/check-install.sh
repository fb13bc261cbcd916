#!/usr/bin/env bash
# Installs the build into a fresh temporary prefix, as a user would with
# `cmake --install build --prefix ~/.local`, and checks what landed there: the layout, the
# desktop entry and metainfo (Debian's validators), the icons' sizes, and that the
# program runs from there with no build path compiled in.
#   check-install.sh <cmake> <build folder>
set -euo pipefail
cmake="$1"
build="$(cd "$2" && pwd)"
prefix="$(mktemp -d -t lumoria-install.XXXXXX)"
trap 'rm -rf "$prefix"' EXIT
fail() { echo "check-install: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

exe="$prefix/bin/lumoria-desktop"
[ -x "$exe" ] || fail "no program at $exe"
[ "$(ls "$prefix/bin")" = "lumoria-desktop" ] || fail "more than the program in bin: $(ls "$prefix/bin")"
ext="$(find "$prefix" -path '*/lumoria-desktop/lumoria_webext.so')"
[ -n "$ext" ] || fail "no web-process extension under $prefix"
case "$ext" in "$prefix"/lib*/lumoria-desktop/lumoria_webext.so) ;; *) fail "extension in an odd place: $ext" ;; esac

entry="$prefix/share/applications/com.lumoria.desktop.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate refused $entry"
grep -qx "Exec=$exe %u" "$entry" || fail "the entry does not start the installed program: $(grep ^Exec= "$entry")"
grep -qx "MimeType=x-scheme-handler/lumoria;" "$entry" || fail "the entry does not take lumoria: links"
grep -qx "StartupWMClass=com.lumoria.desktop" "$entry" || fail "the entry names another window class"

metainfo="$prefix/share/metainfo/com.lumoria.desktop.metainfo.xml"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli refused $metainfo"

icons="$prefix/share/icons/hicolor"
grep -q "<svg" "$icons/scalable/apps/com.lumoria.desktop.svg" || fail "no scalable icon"
for size in 48 64 128 256 512; do
  png="$icons/${size}x${size}/apps/com.lumoria.desktop.png"
  [ -f "$png" ] || fail "no $png"
  got="$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]))' "$png")"
  [ "$got" = "${size}x${size}" ] || fail "$png is $got"
done

[ "$("$exe" --version)" = "Lumoria Desktop 0.1.0" ] || fail "the installed program does not run"
# Nothing of the build folder in what the programs read at run time, nor a search path.
for f in "$exe" "$ext"; do
  if readelf -p .rodata "$f" 2>/dev/null | grep -qF "$build"; then fail "$f holds the build path $build"; fi
  if readelf -d "$f" | grep -qE 'R(UN)?PATH'; then fail "$f has a library search path"; fi
done
echo "check-install: ok ($prefix)"
