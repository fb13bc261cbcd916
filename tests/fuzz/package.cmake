# The package-kind test and the archive step (extraction and the installer search).
lumoria_fuzz_target(package_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/package_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/shell/updater/install.cpp
  LIBS tl::expected nlohmann_json::nlohmann_json PkgConfig::LIBZIP)
target_include_directories(package_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/shell/include)
