# Stand-in Windows installers with a version resource, made with the MinGW tools of the Windows
# check: one a build newer than this program, one of this build, one older. The update tests sign
# them with their test publishers. Target: talvora_test_installers; files:
# ${CMAKE_BINARY_DIR}/test_installers/installer_{newer,same,older}.exe.
find_program(TALVORA_MINGW_WINDRES x86_64-w64-mingw32-windres)
find_program(TALVORA_MINGW_CC x86_64-w64-mingw32-gcc)
file(READ ${PROJECT_SOURCE_DIR}/talvora_vpn/base/app_version.h version_header)
string(REGEX MATCH "kBuild = ([0-9]+)" build_match "${version_header}")
set(TALVORA_APP_BUILD "${CMAKE_MATCH_1}")
if(NOT TALVORA_MINGW_WINDRES OR NOT TALVORA_MINGW_CC OR NOT TALVORA_APP_BUILD)
  message(FATAL_ERROR "the stand-in installers need x86_64-w64-mingw32-windres and -gcc (scripts/bootstrap)")
endif()
set(dir ${CMAKE_BINARY_DIR}/test_installers)
set(src ${PROJECT_SOURCE_DIR}/tests/support/installer)
math(EXPR newer "${TALVORA_APP_BUILD} + 1")
math(EXPR older "${TALVORA_APP_BUILD} - 3")
set(outputs)
foreach(pair "newer;${newer}" "same;${TALVORA_APP_BUILD}" "older;${older}")
  list(GET pair 0 name)
  list(GET pair 1 build)
  add_custom_command(
    OUTPUT ${dir}/installer_${name}.exe
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${TALVORA_MINGW_WINDRES} -DBUILD=${build} ${src}/version.rc -O coff -o ${dir}/version_${name}.o
    COMMAND ${TALVORA_MINGW_CC} -O1 -s ${src}/stand_in_installer.c ${dir}/version_${name}.o -o ${dir}/installer_${name}.exe
    DEPENDS ${src}/version.rc ${src}/stand_in_installer.c ${PROJECT_SOURCE_DIR}/talvora_vpn/base/app_version.h
    COMMENT "Stand-in installer of build ${build}"
    VERBATIM)
  list(APPEND outputs ${dir}/installer_${name}.exe)
endforeach()
add_custom_target(talvora_test_installers DEPENDS ${outputs})
