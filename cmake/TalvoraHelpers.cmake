# talvora_add_test(<name> SOURCES a_test.cpp ... LIBS lib ... [LABELS l ...] [LOCKS res ...] [ENV K=V ...]
#                  [PROCESSORS n])
# Builds one GoogleTest executable and registers it with ctest as one test
# (gtest's own summary is printed by ctest --output-on-failure).
# PROCESSORS is how many processors the test keeps busy (heavy traffic, many processes): ctest -j
# then runs nothing beside it that would starve it.
# LOCKS names ctest resource locks: "ports" for the fixed core ports 29808/29809,
# "standin_root" for tests that share the default stand-in state.
function(talvora_add_test name)
  cmake_parse_arguments(T "" "PROCESSORS" "SOURCES;LIBS;LABELS;LOCKS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests_bin)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(NOT "talvora_qt_test_main" IN_LIST T_LIBS)
    # Our own main: a program whose every case skipped reports "skipped", not "passed".
    if(NOT TARGET talvora_gtest_main)
      add_library(talvora_gtest_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/gtest_main.cpp
                                            ${PROJECT_SOURCE_DIR}/tests/support/gtest_run.h)
      target_include_directories(talvora_gtest_main PUBLIC ${PROJECT_SOURCE_DIR})
      target_link_libraries(talvora_gtest_main PUBLIC GTest::gtest)
    endif()
    target_link_libraries(${name} PRIVATE talvora_gtest_main)
  endif()
  target_compile_definitions(${name} PRIVATE
    TALVORA_DIST_DIR="${TALVORA_DIST_DIR}"
    TALVORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TALVORA_BUILD_DIR="${CMAKE_BINARY_DIR}")
  if("ports" IN_LIST T_LOCKS AND NOT CMAKE_CROSSCOMPILING)
    # The fixed core ports are machine-wide: a lock file also keeps two build trees
    # (or two checkouts) from running such tests at the same time. --close keeps the lock out of
    # the test's children, so a server a test leaves behind cannot hold it forever.
    add_test(NAME ${name} COMMAND flock --close /tmp/talvora-ports.lock $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  # gtest_run.h: a program that checked nothing (every case skipped) shows as skipped.
  set(props TIMEOUT 600 SKIP_RETURN_CODE 77)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_LOCKS)
    list(APPEND props RESOURCE_LOCK "${T_LOCKS}")
  endif()
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  if(T_PROCESSORS)
    list(APPEND props PROCESSORS ${T_PROCESSORS})
  endif()
  set_tests_properties(${name} PROPERTIES ${props})
endfunction()

# talvora_add_fuzz(<name> SOURCES a_fuzz.cpp ... LIBS lib ... SEEDS dir)
# A fuzz target defines LLVMFuzzerInitialize and LLVMFuzzerTestOneInput. With TALVORA_FUZZ (clang)
# it becomes the libFuzzer program fuzz_bin/<name>, run by scripts/fuzz-app. Otherwise it becomes
# <name>_replay, which ctest runs over the seed folder: every target keeps building and its
# invariants keep holding on the seeds, in well under a second.
function(talvora_add_fuzz name)
  cmake_parse_arguments(F "" "SEEDS" "SOURCES;LIBS" ${ARGN})
  if(TALVORA_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz_bin)
  else()
    add_executable(${name}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE ${F_LIBS})
    set_target_properties(${name}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests_bin)
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${F_SEEDS})
    set_tests_properties(${name}_replay PROPERTIES TIMEOUT 120)
  endif()
endfunction()

# talvora_add_os_units(<target> <unit> ...)
# An operating-system unit is <unit>.h (plain C++, no Qt) with <unit>_win.cpp and
# <unit>_posix.cpp: the target gets the header and this platform's implementation. The app's units
# live in os/ folders so that the Windows check (which has no Qt) compiles and tests them.
function(talvora_add_os_units target)
  foreach(unit IN LISTS ARGN)
    if(WIN32)
      target_sources(${target} PRIVATE ${unit}.h ${unit}_win.cpp)
    else()
      target_sources(${target} PRIVATE ${unit}.h ${unit}_posix.cpp)
    endif()
  endforeach()
endfunction()
