# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (posix threads):
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# Libraries are taken from the mingw-w64 runtime's own folder, from the prefixes that
# scripts/mingw-deps.sh builds (LUMORIA_MINGW_PREFIX, a list; by default the ones it last
# wrote to its cache's "prefixes" file) and, for the header-only libraries, from Debian's
# packages through a folder that holds those headers alone: /usr/include as a whole
# would let Linux's headers in.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(LUMORIA_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LUMORIA_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LUMORIA_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${LUMORIA_MINGW_HOST}-windres)

if(DEFINED ENV{LUMORIA_MINGW_CACHE})
  set(_lumoria_mingw_cache "$ENV{LUMORIA_MINGW_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_lumoria_mingw_cache "$ENV{XDG_CACHE_HOME}/lumoria-mingw")
else()
  set(_lumoria_mingw_cache "$ENV{HOME}/.cache/lumoria-mingw")
endif()
if(NOT LUMORIA_MINGW_PREFIX AND EXISTS "${_lumoria_mingw_cache}/prefixes")
  file(STRINGS "${_lumoria_mingw_cache}/prefixes" LUMORIA_MINGW_PREFIX LIMIT_COUNT 1)
endif()
if(NOT LUMORIA_MINGW_PREFIX)
  message(FATAL_ERROR "the Windows libraries are not built: run scripts/mingw-deps.sh "
                      "(or set LUMORIA_MINGW_PREFIX to their prefixes)")
endif()
set(LUMORIA_MINGW_PREFIX "${LUMORIA_MINGW_PREFIX}" CACHE STRING "Prefixes of the libraries built for Windows")

# nlohmann-json, tl-expected and asio, seen alone; the first two with their CMake
# package files, which place their headers relative to themselves.
set(_lumoria_headers "${_lumoria_mingw_cache}/debian-headers")
foreach(_p include/nlohmann include/tl include/asio include/asio.hpp
           share/cmake/nlohmann_json share/cmake/tl-expected)
  if(NOT EXISTS "${_lumoria_headers}/${_p}")
    get_filename_component(_d "${_lumoria_headers}/${_p}" DIRECTORY)
    file(MAKE_DIRECTORY "${_d}")
    file(CREATE_LINK "/usr/${_p}" "${_lumoria_headers}/${_p}" SYMBOLIC)
  endif()
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/${LUMORIA_MINGW_HOST} ${LUMORIA_MINGW_PREFIX} ${_lumoria_headers})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
