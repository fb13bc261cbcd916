# The URL pattern engine, label globs and URL scopes, with the URL parser they test
# against.
lumoria_fuzz_target(url_pattern_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/url_pattern_fuzz.cpp
  LIBS shell_core)
