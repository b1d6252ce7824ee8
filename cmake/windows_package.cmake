# The Windows zip: quarlex.exe, quarlex-cli.exe, a README written for Windows
# users and the licence, both with Windows' line ends; nothing to install and
# no runtime DLLs (both programs are linked statically).
#   cpack --config build/mingw/CPackConfig.cmake -B build/dist
foreach(program quarlex quarlex-cli)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION .)
  endif()
endforeach()

# CR LF line ends, so that Notepad of any Windows version shows the lines.
set(windows_docs ${PROJECT_BINARY_DIR}/windows_docs)
foreach(doc "packaging/windows/README.txt:README.txt" "LICENSE:LICENSE.txt")
  string(REPLACE ":" ";" parts "${doc}")
  list(GET parts 0 source)
  list(GET parts 1 target)
  file(READ ${PROJECT_SOURCE_DIR}/${source} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  string(REPLACE "VERSION-windows" "${PROJECT_VERSION}-windows" text "${text}")
  file(WRITE ${windows_docs}/${target} "${text}")
  install(FILES ${windows_docs}/${target} DESTINATION .)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/${source})
endforeach()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME quarlex)
set(CPACK_PACKAGE_VENDOR "Quarlex")
set(CPACK_PACKAGE_FILE_NAME "quarlex-${PROJECT_VERSION}-windows-x86_64")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/../dist)
include(CPack)
