# lumoria_check_layer(<target> <folder>... FORBID <library>...)
# Fails the target's build when a source or header under the folders includes a header
# of a library its layer may not use (the system's include folder holds some of them,
# libsodium's, libzip's and libcurl's, so the include path alone does not keep them out).
set(LUMORIA_LAYER_CHECK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check_layer.cmake)
set(_lumoria_forbid_asio [=[asio[./]]=])
set(_lumoria_forbid_gtk [=[(gtk|gdk|gdk-pixbuf)/]=])
set(_lumoria_forbid_webkit [=[(webkit2|JavaScriptCore|jsc|libsoup)/]=])
set(_lumoria_forbid_glib [=[(glib|gobject)[-/.]]=])
set(_lumoria_forbid_gio [=[gio/]=])
set(_lumoria_forbid_curl [=[curl/]=])
set(_lumoria_forbid_sodium [=[sodium[./]]=])
set(_lumoria_forbid_zip [=[zip\.h]=])
set(_lumoria_forbid_openssl [=[openssl/]=])
set(_lumoria_forbid_brotli [=[brotli/]=])

function(lumoria_check_layer target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "FORBID")
  set(files)
  foreach(dir IN LISTS arg_UNPARSED_ARGUMENTS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.hpp)
    list(APPEND files ${found})
  endforeach()
  set(patterns)
  foreach(lib IN LISTS arg_FORBID)
    list(APPEND patterns "${_lumoria_forbid_${lib}}")
  endforeach()
  list(JOIN patterns "|" regex)
  string(REPLACE ";" "|" files_arg "${files}")
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.layer-checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} "-DLAYER=${target}" "-DFILES=${files_arg}" "-DFORBIDDEN=${regex}" "-DSTAMP=${stamp}"
            -P ${LUMORIA_LAYER_CHECK_SCRIPT}
    DEPENDS ${files} ${LUMORIA_LAYER_CHECK_SCRIPT}
    COMMENT "Checking what ${target} includes" VERBATIM)
  add_custom_target(${target}_layer_check DEPENDS ${stamp})
  add_dependencies(${target} ${target}_layer_check)
endfunction()
