# lumoria_check_settings(<where> SITE_ORIGIN s SUPPORT_URL s UPDATE_ORIGIN s UPDATER_PUBKEY s)
# Stops the configure when a compiled-in setting cannot work: the three origins must be
# scheme://host[:port] with no path (http or https; the update origin https only), and the
# update key empty or Base64. The message names the setting (`<where>` says which build
# of the settings it is, empty for the build-wide cache variables).
set(_LUMORIA_LABEL "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
set(_LUMORIA_HOST "(${_LUMORIA_LABEL}(\\.${_LUMORIA_LABEL})*|\\[[0-9A-Fa-f:.]+\\])")

function(_lumoria_check_origin name value schemes where)
  set(what "LUMORIA_${name}${where}")
  if(NOT "${value}" MATCHES "^(${schemes})://${_LUMORIA_HOST}(:([0-9]+))?$")
    string(REPLACE "|" " or " shown "${schemes}")
    message(FATAL_ERROR "${what} must be an origin ${shown}://host[:port] without a path or a trailing '/', not `${value}`")
  endif()
  if(value MATCHES ":([0-9]+)$")
    set(port "${CMAKE_MATCH_1}")
    string(LENGTH "${port}" digits)
    if(digits GREATER 5 OR port GREATER 65535 OR port EQUAL 0)
      message(FATAL_ERROR "${what} must have a port in 1-65535, not `${value}`")
    endif()
  endif()
endfunction()

function(lumoria_check_settings where)
  cmake_parse_arguments(S "" "SITE_ORIGIN;SUPPORT_URL;UPDATE_ORIGIN;UPDATER_PUBKEY" "" ${ARGN})
  _lumoria_check_origin(SITE_ORIGIN "${S_SITE_ORIGIN}" "https|http" "${where}")
  _lumoria_check_origin(SUPPORT_URL "${S_SUPPORT_URL}" "https|http" "${where}")
  _lumoria_check_origin(UPDATE_ORIGIN "${S_UPDATE_ORIGIN}" "https" "${where}")
  if(NOT "${S_UPDATER_PUBKEY}" STREQUAL "" AND NOT "${S_UPDATER_PUBKEY}" MATCHES "^[A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR "LUMORIA_UPDATER_PUBKEY${where} must be empty or Base64 text")
  endif()
endfunction()
