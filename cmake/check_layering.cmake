# Checks that every target's link list matches what its files include.
#   cmake -DLAYERING=build/<preset>/layering.cmake -P cmake/check_layering.cmake
#
# LAYERING is written by quarlex_write_layering() (cmake/quarlex_targets.cmake)
# at configure time. A quoted include "PREFIX/..." names the project library
# whose include prefix is PREFIX (the longest one that matches). A target
# answers for its sources and for the headers beside them; a library's
# directory and its headers belong to that library alone. The rules:
#   - a target links (directly) every library it includes;
#   - it links no project library it does not include;
#   - a library links PUBLIC exactly the libraries its headers include, so
#     that a target including its headers finds theirs too.
# It prints, for each target, the include prefixes it uses and its links.
cmake_minimum_required(VERSION 3.25)
if(NOT LAYERING)
  message(FATAL_ERROR "usage: cmake -DLAYERING=FILE -P check_layering.cmake")
endif()
include(${LAYERING})

set(owned_dirs "")
foreach(lib IN LISTS LIBRARIES)
  list(APPEND owned_dirs ${DIR_${lib}})
endforeach()

# The project library that an include path names, or "" for none.
function(owner_of path out)
  set(best "")
  set(best_length 0)
  foreach(lib IN LISTS LIBRARIES)
    string(LENGTH "${PREFIX_${lib}}/" length)
    string(SUBSTRING "${path}" 0 ${length} head)
    if(head STREQUAL "${PREFIX_${lib}}/" AND length GREATER best_length)
      set(best ${lib})
      set(best_length ${length})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# The libraries that FILE includes, other than SELF.
function(libraries_included_by file self out)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  set(found "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*" "\\1" path "${line}")
    owner_of("${path}" lib)
    if(lib AND NOT lib STREQUAL self)
      list(APPEND found ${lib})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES found)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(prefixes_of libs out)
  set(prefixes "")
  foreach(lib IN LISTS libs)
    list(APPEND prefixes "${PREFIX_${lib}}/")
  endforeach()
  list(SORT prefixes)
  string(REPLACE ";" " " prefixes "${prefixes}")
  set(${out} "${prefixes}" PARENT_SCOPE)
endfunction()

set(problems "")
foreach(target IN LISTS TARGETS)
  set(self "")
  if(target IN_LIST LIBRARIES)
    set(self ${target})
  endif()

  # The target's files: its sources and the headers beside them.
  set(files ${FILES_${target}})
  set(dirs "")
  foreach(file IN LISTS files)
    cmake_path(GET file PARENT_PATH dir)
    list(APPEND dirs ${dir})
  endforeach()
  if(self)
    list(APPEND dirs ${DIR_${self}})
  endif()
  list(REMOVE_DUPLICATES dirs)
  foreach(dir IN LISTS dirs)
    if(dir IN_LIST owned_dirs AND NOT dir STREQUAL "${DIR_${self}}")
      continue()
    endif()
    file(GLOB headers ${dir}/*.h)
    list(APPEND files ${headers})
  endforeach()
  list(REMOVE_DUPLICATES files)

  set(used "")
  set(used_by_headers "")
  set(unlinked "")
  foreach(file IN LISTS files)
    libraries_included_by(${file} "${self}" libs)
    list(APPEND used ${libs})
    cmake_path(GET file PARENT_PATH dir)
    if(self AND file MATCHES "\\.h$" AND dir STREQUAL "${DIR_${self}}")
      list(APPEND used_by_headers ${libs})
    endif()
    foreach(lib IN LISTS libs)
      if(NOT lib IN_LIST LINKS_${target} AND NOT lib IN_LIST PUBLIC_${target}
         AND NOT lib IN_LIST unlinked)
        list(APPEND unlinked ${lib})
        file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
        list(APPEND problems
             "${target}: includes ${PREFIX_${lib}}/ (${shown}) but does not link ${lib}")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES used)
  list(REMOVE_DUPLICATES used_by_headers)

  set(links ${LINKS_${target}} ${PUBLIC_${target}})
  list(REMOVE_DUPLICATES links)
  set(project_links "")
  foreach(lib IN LISTS links)
    if(lib IN_LIST LIBRARIES)
      list(APPEND project_links ${lib})
      if(NOT lib IN_LIST used)
        list(APPEND problems
             "${target}: links ${lib} but includes nothing under ${PREFIX_${lib}}/")
      endif()
    endif()
  endforeach()
  if(self)
    foreach(lib IN LISTS used_by_headers)
      if(NOT lib IN_LIST PUBLIC_${target})
        list(APPEND problems
             "${target}: its headers include ${PREFIX_${lib}}/ but it links ${lib} PRIVATE")
      endif()
    endforeach()
    foreach(lib IN LISTS PUBLIC_${target})
      if(lib IN_LIST LIBRARIES AND NOT lib IN_LIST used_by_headers)
        list(APPEND problems
             "${target}: links ${lib} PUBLIC but no header of its includes ${PREFIX_${lib}}/")
      endif()
    endforeach()
  endif()

  prefixes_of("${used}" used_text)
  prefixes_of("${project_links}" links_text)
  message(STATUS "${target}: includes [${used_text}] links [${links_text}]")
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "Link lists that do not match the includes:\n  ${text}")
endif()
