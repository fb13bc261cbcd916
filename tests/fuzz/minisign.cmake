# The Base64 and Minisign readers and the signature check, built into the target so
# that they carry the fuzzer's coverage. Headers only from the shell: its core needs
# coroutine support that this clang lacks.
lumoria_fuzz_target(minisign_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/minisign_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/shell/updater/base64.cpp
          ${PROJECT_SOURCE_DIR}/shell/updater/minisign.cpp
  LIBS tl::expected nlohmann_json::nlohmann_json PkgConfig::SODIUM PkgConfig::LIBCRYPTO)
target_include_directories(minisign_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/shell/include)
