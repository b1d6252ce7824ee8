# fmt for cross builds: Debian's headers in header-only mode.
include(${CMAKE_CURRENT_LIST_DIR}/../header_only.cmake)
quarlex_header_only_package(fmt::fmt fmt FMT_HEADER_ONLY=1)
if(NOT TARGET fmt::fmt-header-only)
  add_library(fmt::fmt-header-only ALIAS fmt::fmt)
endif()
set(fmt_FOUND TRUE)
