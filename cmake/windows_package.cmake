# The Windows zip: quarlex.exe, quarlex-cli.exe and the README, nothing to
# install and no runtime DLLs (both programs are linked statically).
#   cpack --config build/mingw/CPackConfig.cmake -B build/dist
foreach(program quarlex quarlex-cli)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION .)
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION . RENAME README.txt)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME quarlex)
set(CPACK_PACKAGE_VENDOR "Quarlex")
set(CPACK_PACKAGE_FILE_NAME "quarlex-${PROJECT_VERSION}-windows-x86_64")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/../dist)
include(CPack)
