# The Base64 and Minisign readers and the signature check.
lumoria_fuzz_target(minisign_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/minisign_fuzz.cpp
  LIBS shell_updater)
