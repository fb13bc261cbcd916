# The package-kind test and the archive step (extraction and the installer search).
lumoria_fuzz_target(package_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/package_fuzz.cpp
  LIBS shell_updater)
