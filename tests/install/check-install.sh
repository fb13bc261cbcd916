#!/usr/bin/env bash
# Installs the build into a fresh temporary prefix, as a user would with
# `cmake --install build --prefix ~/.local`, and checks what landed there: the layout, the
# desktop entry and metainfo (Debian's validators), the icons' sizes, and that the
# program runs from there with no build path compiled in.
# The desktop entry's Exec line is read back as a launcher reads it, for this prefix, for
# one holding a space and a "%", and for paths holding every character the launcher's
# quoting reserves.
#   check-install.sh <cmake> <build folder> <desktop_exec>
set -euo pipefail
cmake="$1"
build="$(cd "$2" && pwd)"
desktop_exec="$3"
here="$(cd "$(dirname "$0")" && pwd)"
prefix="$(mktemp -d -t lumoria-install.XXXXXX)"
odd="$(mktemp -d -t lumoria-odd.XXXXXX)"
trap 'rm -rf "$prefix" "$odd"' EXIT
fail() { echo "check-install: $*" >&2; exit 1; }
# The version the build was configured with (the project's, in its generated header).
version="$(sed -n 's/^inline constexpr std::string_view kVersion = "\(.*\)";$/\1/p' "$build/generated/lumoria/version.hpp")"
[ -n "$version" ] || fail "no version in $build/generated/lumoria/version.hpp"

# The entry at $1 runs exactly the program $2 with the link as its one argument.
runs_exactly() {
  local url='lumoria://localhost/fr/rooms?a=1&b=%20' words
  "$desktop_exec" "$1" "$url" >"$odd/words" || fail "a launcher cannot read the Exec line of $1"
  mapfile -d '' -t words <"$odd/words"
  [ "${#words[@]}" = 2 ] && [ "${words[0]}" = "$2" ] && [ "${words[1]}" = "$url" ] ||
    fail "the Exec line of $1 runs $(printf '[%s] ' "${words[@]}"), not [$2] [$url]: $(grep ^Exec= "$1")"
}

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
runs_exactly "$entry" "$exe"
grep -qx "MimeType=x-scheme-handler/lumoria;" "$entry" || fail "the entry does not take lumoria: links"
grep -qx "StartupWMClass=com.lumoria.desktop" "$entry" || fail "the entry names another window class"

# The install refreshed the prefix's desktop database, so that the desktop opens lumoria:
# links with the client without anyone running update-desktop-database.
if command -v update-desktop-database >/dev/null; then
  grep -qx "x-scheme-handler/lumoria=com.lumoria.desktop.desktop;" "$prefix/share/applications/mimeinfo.cache" ||
    fail "the install left no mimeinfo.cache sending lumoria: links to the client"
fi
if command -v gtk-update-icon-cache >/dev/null; then
  [ -s "$prefix/share/icons/hicolor/icon-theme.cache" ] || fail "the install left no icon cache"
fi

metainfo="$prefix/share/metainfo/com.lumoria.desktop.metainfo.xml"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli refused $metainfo"

icons="$prefix/share/icons/hicolor"
grep -q "<svg" "$icons/scalable/apps/com.lumoria.desktop.svg" || fail "no scalable icon"
for size in 16 22 24 32 48 64 128 256 512; do
  png="$icons/${size}x${size}/apps/com.lumoria.desktop.png"
  [ -f "$png" ] || fail "no $png"
  got="$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]))' "$png")"
  [ "$got" = "${size}x${size}" ] || fail "$png is $got"
done

[ "$("$exe" --version)" = "Lumoria Desktop $version" ] || fail "the installed program does not run"
# Nothing of the build folder in what the programs read at run time, nor a search path.
for f in "$exe" "$ext"; do
  if readelf -p .rodata "$f" 2>/dev/null | grep -qF "$build"; then fail "$f holds the build path $build"; fi
  if readelf -d "$f" | grep -qE 'R(UN)?PATH'; then fail "$f has a library search path"; fi
done
# A prefix with a space and a "%": one quoted word, the percent sign doubled.
spaced="$odd/my apps%1"
"$cmake" --install "$build" --prefix "$spaced" >/dev/null
entry="$spaced/share/applications/com.lumoria.desktop.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate refused $entry"
grep -qxF "Exec=\"${spaced//%/%%}/bin/lumoria-desktop\" %u" "$entry" || fail "unexpected $(grep ^Exec= "$entry")"
runs_exactly "$entry" "$spaced/bin/lumoria-desktop"
[ "$("$spaced/bin/lumoria-desktop" --version)" = "Lumoria Desktop $version" ] || fail "the program in $spaced does not run"

# Every reserved character, and the string escapes, in paths only the entry holds.
paths=(
  '/opt/100%/bin/lumoria-desktop'
  '/opt/%u %f/bin/lumoria-desktop'
  '/opt/a"b'"'"'c/bin/lumoria-desktop'
  '/opt/$HOME/`id`/bin/lumoria-desktop'
  '/opt/back\slash\/bin/lumoria-desktop'
  '/opt/~me/a&b|c;d>e<f*g?h#i(j)/bin/lumoria-desktop'
  $'/opt/tab\there/new\nline/cr\rhere/bin/lumoria-desktop'
  '/opt/\n\s\t/bin/lumoria-desktop'
)
for path in "${paths[@]}"; do
  "$cmake" -DTEMPLATE="$here/../../packaging/com.lumoria.desktop.desktop.in" -DPROGRAM="$path" \
    -DOUT="$odd/entry.desktop" -P "$here/write-desktop-entry.cmake"
  desktop-file-validate "$odd/entry.desktop" || fail "desktop-file-validate refused the entry for [$path]"
  runs_exactly "$odd/entry.desktop" "$path"
done
echo "check-install: ok ($prefix)"
