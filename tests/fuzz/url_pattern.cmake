# The URL pattern engine, label globs and URL scopes, with the URL parser they test
# against. Sources rather than shell_core: the core needs coroutine support that this
# clang lacks.
lumoria_fuzz_target(url_pattern_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/url_pattern_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/shell/src/url_pattern.cpp
          ${PROJECT_SOURCE_DIR}/shell/src/acl.cpp
          ${PROJECT_SOURCE_DIR}/shell/src/url.cpp
  LIBS tl::expected nlohmann_json::nlohmann_json)
target_include_directories(url_pattern_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/shell/include)
