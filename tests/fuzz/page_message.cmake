# The gate over a page message: command key, frame URL, origin kind, labels and JSON
# arguments. Sources rather than shell_core: the core needs coroutine support that this
# clang lacks; the gate's rule is apart from it.
lumoria_fuzz_target(page_message_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/page_message_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/shell/src/gate.cpp
          ${PROJECT_SOURCE_DIR}/shell/src/url_pattern.cpp
          ${PROJECT_SOURCE_DIR}/shell/src/acl.cpp
          ${PROJECT_SOURCE_DIR}/shell/src/url.cpp
  LIBS tl::expected nlohmann_json::nlohmann_json)
target_include_directories(page_message_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/shell/include)
