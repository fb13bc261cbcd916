# The release manifest reader with the version and URL parsers it calls, built into the
# target so that they carry the fuzzer's coverage (the shell's core needs coroutines,
# which this clang lacks).
lumoria_fuzz_target(release_manifest_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/release_manifest_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/shell/updater/updater_manifest.cpp
          ${PROJECT_SOURCE_DIR}/shell/src/semver.cpp
          ${PROJECT_SOURCE_DIR}/shell/src/url.cpp
  LIBS tl::expected nlohmann_json::nlohmann_json)
target_include_directories(release_manifest_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/shell/include)
