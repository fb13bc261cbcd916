#!/usr/bin/env bash
# A build folder under /tmp, outside the checkout, keeps what lies beside the test program
# inside a GUI session (whose /tmp is private where namespaces can be made): the program's
# "webext" link and the folder it points to, two levels up.
#   keeps-build-folder.sh <gui-run.sh>
set -euo pipefail
run="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
build="$(mktemp -d /tmp/lumoria-gui-run.XXXXXX)"
trap 'rm -rf "$build"' EXIT
mkdir -p "$build/webext" "$build/tests/gui"
echo extension >"$build/webext/lumoria_webext.so"
ln -s "$build/webext" "$build/tests/gui/webext"
cat >"$build/tests/gui/probe" <<'PROBE'
#!/usr/bin/env bash
here="$(dirname "$0")"
[ "$(cat "$here/webext/lumoria_webext.so" 2>/dev/null)" = extension ] || { echo "probe: no extension beside $0" >&2; exit 1; }
[ -z "$(ls -A /tmp/lumoria-gui-run-unrelated-* 2>/dev/null)" ] || { echo "probe: the machine's /tmp shows through" >&2; exit 1; }
echo "probe: ok"
PROBE
chmod +x "$build/tests/gui/probe"
# Something else in the machine's /tmp stays out of an isolated session.
other="$(mktemp -d /tmp/lumoria-gui-run-unrelated-XXXXXX)"
touch "$other/file"
trap 'rm -rf "$build" "$other"' EXIT
if ! unshare --net --mount true 2>/dev/null; then rm -rf "$other"; fi
(cd /work 2>/dev/null || cd /; "$run" "$build/tests/gui/probe")
