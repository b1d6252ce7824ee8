# How Quarlex's libraries and tests are declared, so that the build itself
# keeps the layering: a header is found only where its library is linked.

# quarlex_add_library(NAME [INTERFACE] [DIR dir] source...)
#
# A library of the sources in DIR (default: the current source directory),
# whose headers are included as "PREFIX/name.h". PREFIX is DIR's path under
# src/ (src/unpack: "unpack") or, outside src/, under the repository root
# (tools: "tools", tests/hostile: "tests/hostile"). The library's public
# include directory is build/<preset>/include/NAME, which holds one link,
# PREFIX, to DIR and nothing else: only targets that link NAME (directly, or
# through a PUBLIC dependency) can include its headers. A library in a
# folder of another library's could also be reached through the outer one's
# link; Build.IncludesMatchLinks still requires its own.
function(quarlex_add_library name)
  cmake_parse_arguments(ARG "INTERFACE" "DIR" "" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_DIR)
    cmake_path(ABSOLUTE_PATH ARG_DIR BASE_DIRECTORY ${dir} NORMALIZE
               OUTPUT_VARIABLE dir)
    string(REGEX REPLACE "/$" "" dir "${dir}")
  endif()
  file(RELATIVE_PATH prefix ${PROJECT_SOURCE_DIR} ${dir})
  string(REGEX REPLACE "^src/" "" prefix "${prefix}")

  set(root ${PROJECT_BINARY_DIR}/include/${name})
  cmake_path(GET prefix PARENT_PATH parent)
  file(MAKE_DIRECTORY ${root}/${parent})
  file(CREATE_LINK ${dir} ${root}/${prefix} SYMBOLIC)

  if(ARG_INTERFACE)
    add_library(${name} INTERFACE ${ARG_UNPARSED_ARGUMENTS})
    target_include_directories(${name} INTERFACE ${root})
  else()
    add_library(${name} ${ARG_UNPARSED_ARGUMENTS})
    target_include_directories(${name} PUBLIC ${root})
  endif()
  set_property(GLOBAL APPEND PROPERTY QUARLEX_LIBRARIES ${name})
  set_property(GLOBAL PROPERTY QUARLEX_PREFIX_${name} ${prefix})
  set_property(GLOBAL PROPERTY QUARLEX_DIR_${name} ${dir})
endfunction()

# quarlex_add_test(NAME SOURCES... LIBS lib...): one GoogleTest binary whose
# cases ctest discovers one by one.
function(quarlex_add_test name)
  if(NOT QUARLEX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "QUARLEX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# Collects the project's targets under DIR into the list named by OUT.
function(_quarlex_targets_under dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${sub} inside)
    if(inside)
      _quarlex_targets_under(${sub} more)
      list(APPEND targets ${more})
    endif()
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# quarlex_write_layering(FILE): writes, as a CMake script, every library's
# include prefix and every compiled target's files and link lists, for
# cmake/check_layering.cmake. Called once, after every target is declared.
function(quarlex_write_layering file)
  get_property(libraries GLOBAL PROPERTY QUARLEX_LIBRARIES)
  set(text "# Written by quarlex_write_layering(); read by check_layering.cmake.\n")
  string(APPEND text "set(SOURCE_DIR ${PROJECT_SOURCE_DIR})\nset(LIBRARIES ${libraries})\n")
  foreach(lib IN LISTS libraries)
    get_property(prefix GLOBAL PROPERTY QUARLEX_PREFIX_${lib})
    get_property(dir GLOBAL PROPERTY QUARLEX_DIR_${lib})
    string(APPEND text "set(PREFIX_${lib} ${prefix})\nset(DIR_${lib} ${dir})\n")
  endforeach()

  _quarlex_targets_under(${PROJECT_SOURCE_DIR} targets)
  set(checked "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "LIBRARY|EXECUTABLE")
      continue()
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    set(files "")
    foreach(source IN LISTS sources)
      if(source MATCHES "^\\$<" OR NOT source MATCHES "\\.(cc|h)$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir}
                 OUTPUT_VARIABLE source)
      list(APPEND files ${source})
    endforeach()
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${target} LINK_LIBRARIES)
    endif()
    get_target_property(public ${target} INTERFACE_LINK_LIBRARIES)
    foreach(var links public)
      if(NOT ${var})
        set(${var} "")
      endif()
      # Generator expressions ($<LINK_ONLY:...>) carry no include paths;
      # "::@" marks links added from another directory.
      list(FILTER ${var} EXCLUDE REGEX "^(\\$<|::@)")
    endforeach()
    list(APPEND checked ${target})
    string(APPEND text "set(\"FILES_${target}\" ${files})\n"
                       "set(\"LINKS_${target}\" ${links})\n"
                       "set(\"PUBLIC_${target}\" ${public})\n")
  endforeach()
  string(APPEND text "set(TARGETS ${checked})\n")
  file(GENERATE OUTPUT ${file} CONTENT "${text}")
endfunction()
