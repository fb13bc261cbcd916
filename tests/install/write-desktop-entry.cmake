# Writes the desktop entry the install step would write for the program at PROGRAM, so
# that paths no file system test would hold can be checked too.
#   cmake -DTEMPLATE=<entry template> -DPROGRAM=<path> -DOUT=<file> -P write-desktop-entry.cmake
include("${CMAKE_CURRENT_LIST_DIR}/../../packaging/desktop_entry.cmake")
lumoria_desktop_entry("${TEMPLATE}" "${PROGRAM}" text)
file(WRITE "${OUT}" "${text}")
