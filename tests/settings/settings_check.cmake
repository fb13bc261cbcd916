# Each case configures the four settings through lumoria_check_settings in a cmake of its
# own and expects it to pass, or to stop with a message naming the setting.
#   cmake -DSETTINGS_MODULE=<cmake/Settings.cmake> -P settings_check.cmake
cmake_minimum_required(VERSION 3.25)
if(DEFINED ONE_CASE)
  include(${SETTINGS_MODULE})
  lumoria_check_settings("" SITE_ORIGIN "${SITE}" SUPPORT_URL "${SUPPORT}" UPDATE_ORIGIN "${UPDATE}"
                         UPDATER_PUBKEY "${KEY}")
  return()
endif()

set(ok_site "https://lumoria.app")
set(ok_support "https://support.lumoria.app")
set(ok_update "https://updates.lumoria.app")
# <site>|<support>|<update>|<key>|<expected: "ok" or the setting named>
set(cases
  "${ok_site}|${ok_support}|${ok_update}||ok"
  "http://localhost:3000|${ok_support}|https://127.0.0.1:8443|RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3|ok"
  "http://127.0.0.1:3000|${ok_support}|${ok_update}||ok"
  "http://[::1]:3000|${ok_support}|${ok_update}||ok"
  "https://staging.lumoria.test:8443|${ok_support}|${ok_update}||ok"
  "https://lumoria.app/|${ok_support}|${ok_update}||LUMORIA_SITE_ORIGIN"
  "https://lumoria.app/fr|${ok_support}|${ok_update}||LUMORIA_SITE_ORIGIN"
  "lumoria.app|${ok_support}|${ok_update}||LUMORIA_SITE_ORIGIN"
  "ftp://lumoria.app|${ok_support}|${ok_update}||LUMORIA_SITE_ORIGIN"
  "https://lumoria.app?x|${ok_support}|${ok_update}||LUMORIA_SITE_ORIGIN"
  "https://user@lumoria.app|${ok_support}|${ok_update}||LUMORIA_SITE_ORIGIN"
  "https://lu*moria.app|${ok_support}|${ok_update}||LUMORIA_SITE_ORIGIN"
  "https://lumoria.app:|${ok_support}|${ok_update}||LUMORIA_SITE_ORIGIN"
  "https://lumoria.app:70000|${ok_support}|${ok_update}||LUMORIA_SITE_ORIGIN"
  "|${ok_support}|${ok_update}||LUMORIA_SITE_ORIGIN"
  "${ok_site}|https://support.lumoria.app/help|${ok_update}||LUMORIA_SUPPORT_URL"
  "${ok_site}|${ok_support}|http://updates.lumoria.app||LUMORIA_UPDATE_ORIGIN"
  "${ok_site}|${ok_support}|https://updates.lumoria.app/desktop||LUMORIA_UPDATE_ORIGIN"
  "${ok_site}|${ok_support}|${ok_update}|not base64!|LUMORIA_UPDATER_PUBKEY"
)
set(failed 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" f "${c}")
  list(GET f 0 site)
  list(GET f 1 support)
  list(GET f 2 update)
  list(GET f 3 key)
  list(GET f 4 expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -DONE_CASE=1 -DSETTINGS_MODULE=${SETTINGS_MODULE}
                          "-DSITE=${site}" "-DSUPPORT=${support}" "-DUPDATE=${update}" "-DKEY=${key}"
                          -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "ok")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "expected to pass: ${c}\n${err}")
      set(failed 1)
    endif()
  elseif(rc EQUAL 0 OR NOT err MATCHES "${expected} must")
    message(SEND_ERROR "expected a stop naming ${expected}: ${c}\n${err}")
    set(failed 1)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "settings check cases failed")
endif()
