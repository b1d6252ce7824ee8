# check_layering.cmake on a small made-up project, once as declared and once
# per fault: each fault must fail the check with its own message.
#   cmake -DWORK=DIR -P cmake/check_layering_test.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT WORK)
  message(FATAL_ERROR "usage: cmake -DWORK=DIR -P check_layering_test.cmake")
endif()
set(checker ${CMAKE_CURRENT_LIST_DIR}/check_layering.cmake)
file(REMOVE_RECURSE ${WORK})

# Libraries a, b, b_sub (prefix b/sub, inside b's directory), c and d, and a
# program t. a's header includes b; d includes b from its source only.
set(files
  "a/a.h=#include \"b/b.h\""
  "a/a.cc=#include \"a/a.h\""
  "b/b.h="
  "b/b.cc=#include \"b/b.h\""
  "b/sub/x.h="
  "c/c.h="
  "c/c.cc=#include \"c/c.h\""
  "d/d.h="
  "d/d.cc=#include \"d/d.h\"\n#include \"b/b.h\""
  "t/main.cc=#include \"a/a.h\"\n  #  include \"b/b.h\"\n#include \"b/sub/x.h\"\n#include <vector>")
foreach(entry IN LISTS files)
  string(REGEX MATCH "^[^=]*" path "${entry}")
  string(REGEX REPLACE "^[^=]*=" "" content "${entry}")
  file(WRITE ${WORK}/${path} "${content}\n")
endforeach()

set(declared
  "SOURCE_DIR=${WORK}"
  "LIBRARIES=a,b_sub,b,c,d"
  "PREFIX_a=a" "PREFIX_b=b" "PREFIX_b_sub=b/sub" "PREFIX_c=c" "PREFIX_d=d"
  "DIR_a=${WORK}/a" "DIR_b=${WORK}/b" "DIR_b_sub=${WORK}/b/sub"
  "DIR_c=${WORK}/c" "DIR_d=${WORK}/d"
  "TARGETS=a,b,c,d,t"
  "FILES_a=${WORK}/a/a.cc" "LINKS_a=b" "PUBLIC_a=b"
  "FILES_b=${WORK}/b/b.cc" "LINKS_b=" "PUBLIC_b="
  "FILES_c=${WORK}/c/c.cc" "LINKS_c=" "PUBLIC_c="
  "FILES_d=${WORK}/d/d.cc" "LINKS_d=b,Threads::Threads" "PUBLIC_d="
  "FILES_t=${WORK}/t/main.cc" "LINKS_t=a,b,b_sub,GTest::gtest" "PUBLIC_t=")

# Values that are lists are written with "," between the items.
# name | settings that differ from the declared project | what the check says
set(cases
  "as declared||"
  "a program relies on a library's dependency|LINKS_t=a,b_sub|t: includes b/ \\(t/main.cc\\) but does not link b"
  "a nested prefix is its own library|LINKS_t=a,b|t: includes b/sub/ \\(t/main.cc\\) but does not link b_sub"
  "a header's library linked PRIVATE|PUBLIC_a=|a: its headers include b/ but it links b PRIVATE"
  "a library linked and never included|LINKS_c=a|c: links a but includes nothing under a/"
  "a library linked PUBLIC for its sources|PUBLIC_d=b|d: links b PUBLIC but no header of its includes b/")

set(failures "")
set(index 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 change)
  list(GET fields 2 expected)
  set(text "")
  foreach(setting IN LISTS declared change)
    if(setting STREQUAL "")
      continue()
    endif()
    string(REGEX MATCH "^[^=]*" var "${setting}")
    string(REGEX REPLACE "^[^=]*=" "" value "${setting}")
    string(REPLACE "," ";" value "${value}")
    string(APPEND text "set(${var} \"${value}\")\n")
  endforeach()
  math(EXPR index "${index} + 1")
  set(manifest ${WORK}/layering-${index}.cmake)
  file(WRITE ${manifest} "${text}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DLAYERING=${manifest} -P ${checker}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "\n *" " " err "${err}")
  if(expected STREQUAL "")
    if(NOT status EQUAL 0)
      list(APPEND failures "${name}: the check failed: ${err}")
    endif()
  elseif(status EQUAL 0)
    list(APPEND failures "${name}: the check passed")
  elseif(NOT err MATCHES "${expected}")
    list(APPEND failures "${name}: expected \"${expected}\", got: ${err}")
  else()
    string(REGEX MATCHALL "[a-z_]+: (includes|its headers|links) " said "${err}")
    list(LENGTH said count)
    if(NOT count EQUAL 1)
      list(APPEND failures "${name}: more than the one fault reported: ${err}")
    endif()
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "check_layering.cmake:\n  ${text}")
endif()
