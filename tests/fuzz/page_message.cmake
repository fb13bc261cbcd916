# The gate over a page message: command key, frame URL, origin kind, labels and JSON
# arguments.
lumoria_fuzz_target(page_message_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/page_message_fuzz.cpp
  LIBS shell_core)
