# Cross-builds 64-bit Windows executables with Debian's mingw-w64 (the POSIX
# threading variant, which std::thread and GoogleTest need). Test programs run
# under Wine, so ctest and gtest discovery work on the build machine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUARLEX_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUARLEX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUARLEX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QUARLEX_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QUARLEX_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every test command and gtest discovery go through Wine. Discovery is left
# to ctest time, when the Wine prefix and its server are already up, instead
# of being paid for on every build.
find_program(QUARLEX_WINE wine REQUIRED NO_CMAKE_FIND_ROOT_PATH)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUARLEX_WINE})
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# Header-only libraries come from the build machine's Debian packages; no
# mingw build of them is packaged.
set(fmt_DIR ${CMAKE_CURRENT_LIST_DIR}/cross-packages/fmt)
set(CLI11_DIR ${CMAKE_CURRENT_LIST_DIR}/cross-packages/CLI11)
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/cross-packages/nlohmann_json)
