# CLI11 for cross builds: Debian's headers, header-only as always.
include(${CMAKE_CURRENT_LIST_DIR}/../header_only.cmake)
quarlex_header_only_package(CLI11::CLI11 CLI)
set(CLI11_FOUND TRUE)
