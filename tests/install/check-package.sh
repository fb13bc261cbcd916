#!/usr/bin/env bash
# Builds the Debian package from the build folder, checks its dependencies (read by
# dpkg-shlibdeps), its contents, lintian's verdict, and runs the program unpacked.
#   check-package.sh <cpack> <build folder>
set -euo pipefail
cpack="$1"
build="$(cd "$2" && pwd)"
out="$(mktemp -d -t lumoria-package.XXXXXX)"
trap 'rm -rf "$out"' EXIT
fail() { echo "check-package: $*" >&2; exit 1; }
# The version the build was configured with (the project's, in its generated header).
version="$(sed -n 's/^inline constexpr std::string_view kVersion = "\(.*\)";$/\1/p' "$build/generated/lumoria/version.hpp")"
[ -n "$version" ] || fail "no version in $build/generated/lumoria/version.hpp"

(cd "$build" && "$cpack" -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log" >&2; fail "cpack failed"; }
debs=("$out"/lumoria-desktop_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package in $out"
deb="${debs[0]}"

depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libsodium23; do
  grep -qE "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

# A build without an update key has its updater off: the description must not promise updates.
key="$(sed -n 's/^LUMORIA_UPDATER_PUBKEY:[A-Z]*=//p' "$build/CMakeCache.txt")"
description="$(dpkg-deb -f "$deb" Description)"
if [ -z "$key" ]; then
  grep -q "in-app updates turned off" <<<"$description" || fail "the description of a build without an update key: $description"
  if grep -qi "signed updates" <<<"$description"; then fail "the description promises signed updates: $description"; fi
fi

contents="$(dpkg-deb -c "$deb" | awk '{print $NF}')"
for f in ./usr/bin/lumoria-desktop ./usr/share/applications/com.lumoria.desktop.desktop \
         ./usr/share/metainfo/com.lumoria.desktop.metainfo.xml \
         ./usr/share/icons/hicolor/scalable/apps/com.lumoria.desktop.svg \
         ./usr/share/icons/hicolor/512x512/apps/com.lumoria.desktop.png \
         ./usr/share/doc/lumoria-desktop/copyright ./usr/share/doc/lumoria-desktop/changelog.gz; do
  grep -qxF "$f" <<<"$contents" || fail "the package lacks $f"
done
grep -qE '^\./usr/lib/.*lumoria-desktop/lumoria_webext\.so$' <<<"$contents" || fail "the package lacks the extension"
if grep -q lumoria-desktop-gui <<<"$contents"; then fail "a test program got into the package"; fi
# Caches of the whole system are dpkg's triggers' to write, never a package's file.
if grep -qE '/(mimeinfo\.cache|icon-theme\.cache)$' <<<"$contents"; then fail "a desktop or icon cache got into the package"; fi
# A private extension needs no ldconfig, and so no maintainer script at all.
control="$(dpkg-deb -I "$deb")"
if grep -qE '^ *[0-9]+ bytes, +[0-9]+ lines +\*? *(preinst|postinst|prerm|postrm|triggers)\b' <<<"$control"; then
  fail "the package has maintainer scripts or triggers: $control"
fi

lintian --fail-on error --pedantic -I --no-tag-display-limit "$deb" >"$out/lintian.log" 2>&1 || { cat "$out/lintian.log" >&2; fail "lintian found errors"; }
# Tags fixed once, kept fixed: hardening, ldconfig, the entry's keywords, the description.
for tag in hardening-no-bindnow hardening-no-fortify-functions hardening-no-relro hardening-no-pie \
           maintscript-calls-ldconfig package-has-unnecessary-activation-of-ldconfig-trigger \
           desktop-entry-lacks-keywords-entry extended-description-line-too-long; do
  if grep -qE "^[EWIPX]: [^ ]+: $tag( |$)" "$out/lintian.log"; then cat "$out/lintian.log" >&2; fail "lintian: $tag"; fi
done

dpkg-deb -x "$deb" "$out/root"
grep -qx "Exec=/usr/bin/lumoria-desktop %u" "$out/root/usr/share/applications/com.lumoria.desktop.desktop" \
  || fail "the packaged entry does not start /usr/bin/lumoria-desktop"
[ "$("$out/root/usr/bin/lumoria-desktop" --version)" = "Lumoria Desktop $version" ] || fail "the packaged program does not run"
# libcurl is loaded by the first request, not at start (it is in Depends all the same).
dynamic="$(readelf -d "$out/root/usr/bin/lumoria-desktop")"
if grep -q 'NEEDED.*libcurl' <<<"$dynamic"; then fail "the program links libcurl at start"; fi
echo "check-package: ok ($(basename "$deb"); Depends: $depends)"
sed 's/^/lintian: /' "$out/lintian.log"
