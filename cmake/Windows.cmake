# The libraries of the portable part when it is built for Windows (cmake/mingw-w64.cmake):
# the same target names as the Linux build's pkg-config targets, from the static
# libraries that scripts/mingw-deps.sh built. No libcurl, libcrypto or GLib: the HTTP
# client, libcrypto's digest and the GTK backend stay Linux-only.
# Static libraries only (the platform's defaults prefer DLL import libraries): the test
# program runs without DLLs beside it.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(tl-expected REQUIRED)
find_package(Threads REQUIRED)
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)

# lumoria_static_library(<target> <header> <define...> LIBS <library names...>)
function(lumoria_static_library target header)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "DEFINES;LIBS;SYSTEM_LIBS")
  find_path(${target}_INCLUDE ${header} REQUIRED)
  set(paths)
  foreach(name IN LISTS arg_LIBS)
    find_library(${target}_${name} ${name} REQUIRED)
    list(APPEND paths ${${target}_${name}})
  endforeach()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${target}_INCLUDE}"
    INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${paths};${arg_SYSTEM_LIBS}")
endfunction()

lumoria_static_library(PkgConfig::BROTLI brotli/decode.h LIBS brotlienc-static brotlidec-static brotlicommon-static)
lumoria_static_library(PkgConfig::SODIUM sodium.h DEFINES SODIUM_STATIC=1 LIBS sodium)
lumoria_static_library(PkgConfig::LIBZIP zip.h LIBS zip z SYSTEM_LIBS advapi32 bcrypt)

# asio on Windows: its sockets need Winsock, and it wants the oldest Windows named
# (Windows 10).
include_directories(SYSTEM ${ASIO_INCLUDE_DIR})
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
link_libraries(ws2_32 mswsock)
# One program with no DLLs of the compiler's beside it.
add_link_options(-static)
