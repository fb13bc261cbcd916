#!/usr/bin/env bash
# Builds the libraries that Debian 12 has no mingw-w64 package for (brotli, googletest,
# libzip, libsodium) from Debian's own source packages with the x86_64-w64-mingw32 (posix
# threads) cross compiler, as static libraries, one prefix each in a cache that lasts
# between runs:
#   ${LUMORIA_MINGW_CACHE:-${XDG_CACHE_HOME:-~/.cache}/lumoria-mingw}/<name>-<version>-<key>
# The key is taken from the compiler's and the mingw-w64 runtime's versions and from the
# library's recipe below, so a change of any of them builds that library again; a prefix
# already there is kept. Prints the prefixes, separated by ';', on standard output (and
# writes them to <cache>/prefixes, where cmake/mingw-w64.cmake finds them).
set -euo pipefail

CACHE="${LUMORIA_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lumoria-mingw}"
HOST=x86_64-w64-mingw32
CC="$HOST-gcc-posix"
CXX="$HOST-g++-posix"
JOBS="$(nproc)"
LIBS=(brotli googletest libzip libsodium)

log() { echo "mingw-deps: $*" >&2; }
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

command -v "$CXX" >/dev/null || { log "$CXX missing (scripts/setup.sh --test installs it)"; exit 1; }
mkdir -p "$CACHE/src"
exec 9>"$CACHE/lock"
flock 9  # one run at a time per cache: another worktree may be building the same prefix

# The machine's apt sources may list binary packages only.
if ! apt-cache showsrc brotli 2>/dev/null | grep '^Version:' >/dev/null; then
  log "adding Debian's source packages to apt's sources"
  $SUDO tee /etc/apt/sources.list.d/debian-src.sources >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  $SUDO apt-get update -q >&2
fi

toolchain_id="$($CXX -dumpfullversion)"
if command -v dpkg-query >/dev/null; then
  toolchain_id+=" $(dpkg-query -W -f='${Version} ' g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev 2>/dev/null || true)"
fi

# The toolchain file the CMake-built libraries are configured with.
cat >"$CACHE/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $CC)
set(CMAKE_CXX_COMPILER $CXX)
set(CMAKE_RC_COMPILER $HOST-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$HOST)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF

cmake_lib() {  # source build prefix [options...]
  local src="$1" build="$2" prefix="$3"
  shift 3
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$CACHE/toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
  ninja -C "$build" -j "$JOBS" install
}

# Recipes: each is part of its library's cache key.
build_brotli() {
  cmake_lib "$1" "$2" "$3" -DBROTLI_DISABLE_TESTS=ON -DBROTLI_BUNDLED_MODE=OFF
}
build_googletest() {
  # Windows threads inside gtest, as a program that includes its headers expects.
  cmake_lib "$1" "$2" "$3" -Dgtest_disable_pthreads=ON -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
}
build_libzip() {
  # Deflate (Debian's mingw zlib) only: no other codec, no encryption, no tools.
  cmake_lib "$1" "$2" "$3" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_DOC=OFF
}
build_libsodium() {
  # The minimal build keeps what is used: crypto_sign (Ed25519), crypto_generichash
  # (BLAKE2b) and the codecs.
  (cd "$1" && autoreconf -fi >/dev/null 2>&1)  # Debian's source has no configure script
  mkdir -p "$2"
  (cd "$2" && "$1/configure" --host="$HOST" CC="$CC" --prefix="$3" --disable-shared \
    --enable-static --enable-minimal --disable-dependency-tracking >/dev/null)
  make -C "$2" -j "$JOBS" install
}

key_of() {  # name: the part of a prefix's name that is not the version
  ( echo "$toolchain_id"; declare -f "build_$1" cmake_lib ) | sha256sum | cut -c1-12
}

# The newest source version of a library that is built here already or can be fetched (a
# mirror may list a security update whose files it does not serve).
choose_version() {
  local name="$1" versions v
  versions="$(apt-cache showsrc --only-source "$name" 2>/dev/null | sed -n 's/^Version: //p' |
    sort -u | sort -rV)"
  for v in $versions; do
    if [ -f "$CACHE/$name-${v#*:}-$(key_of "$name")/.complete" ]; then echo "$v"; return; fi
    local dl="$CACHE/src/$name-${v#*:}"
    if [ ! -f "$dl/.complete" ]; then
      rm -rf "$dl" && mkdir -p "$dl"
      if ! (cd "$dl" && apt-get source --download-only --only-source "$name=$v") >"$dl.log" 2>&1; then
        log "$name $v cannot be fetched, trying an older version"
        rm -rf "$dl"
        continue
      fi
      touch "$dl/.complete"
    fi
    echo "$v"
    return
  done
  return 1
}

# Unpacks (with Debian's patches) and builds one library into its prefix.
build_one() {
  local name="$1" version="$2" prefix="$3"
  local work
  work="$(mktemp -d "$CACHE/work-$name.XXXXXX")"
  trap "rm -rf '$work'" EXIT  # runs in a subshell of its own
  dpkg-source --no-check -x "$CACHE/src/$name-${version#*:}/${name}_${version#*:}.dsc" \
    "$work/src" >/dev/null
  rm -rf "$prefix.tmp"
  "build_$name" "$work/src" "$work/build" "$prefix.tmp"
  rm -rf "$prefix"
  mv "$prefix.tmp" "$prefix"
  touch "$prefix/.complete"
}

prefixes=()
pids=()
names=()
for name in "${LIBS[@]}"; do
  version="$(choose_version "$name")" || { log "no source package of $name to be had"; exit 1; }
  prefix="$CACHE/$name-${version#*:}-$(key_of "$name")"
  prefixes+=("$prefix")
  if [ -f "$prefix/.complete" ]; then continue; fi
  log "building $name $version (log: $prefix.log)"
  ( build_one "$name" "$version" "$prefix" >"$prefix.log" 2>&1 ) &
  pids+=($!)
  names+=("$name:$prefix")
done

failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    log "built ${names[$i]%%:*}"
  else
    failed=1
    log "building ${names[$i]%%:*} failed; the end of its log:"
    tail -n 30 "${names[$i]#*:}.log" >&2
  fi
done
[ "$failed" -eq 0 ] || exit 1

list="$(IFS=';'; echo "${prefixes[*]}")"
echo "$list" >"$CACHE/prefixes"
echo "$list"
