# The release manifest reader with the version and URL parsers it calls.
lumoria_fuzz_target(release_manifest_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/release_manifest_fuzz.cpp
  LIBS shell_updater)
