# Header-only libraries of the build machine, offered to a cross build.
#
# Their headers are plain portable C++, so the build machine's Debian packages
# serve any target. Only the library's own include folder is exposed (through
# a link in the build tree), never the build machine's whole /usr/include.
function(quarlex_header_only_package target folder)
  if(TARGET ${target})
    return()
  endif()
  set(source /usr/include/${folder})
  if(NOT EXISTS ${source})
    message(FATAL_ERROR "${source} not found; install its Debian -dev package")
  endif()
  set(root ${CMAKE_BINARY_DIR}/cross-headers/${folder})
  file(MAKE_DIRECTORY ${root})
  if(NOT EXISTS ${root}/${folder})
    file(CREATE_LINK ${source} ${root}/${folder} SYMBOLIC)
  endif()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${root}
    INTERFACE_COMPILE_DEFINITIONS "${ARGN}")
endfunction()
