# CTest entries of a test executable, each a few neighbouring GoogleTest suites (a large suite
# alone), named `<target>:<Suite>,<Suite>` and run as `<target> --gtest_filter=<Suite>.*:<Suite>.*`
# (test_suites_list.cmake). A test process's start and exit (the loader, the sanitizer
# runtimes, static initialisers, the leak scan at exit) cost 0.08 CPU-seconds for the engine's
# executables and 0.35 for the desktop's, more than most suites take: it is paid once per entry
# instead of once per suite or case. Every case still runs and a failing one is named in the
# entry's output; `ctest -R '<Suite>'` runs the entry that holds a suite, `ctest -R '^<target>:'`
# one executable. SUITES_PER_ENTRY (default 6) caps the suites of an entry; 1 gives each suite
# its own process.
#
# The suites are listed when ctest starts (as gtest_discover_tests' PRE_TEST mode does), again
# only after the executable or the listing script changed.
#
#   pellakin_test_suites(<target> [SUITES_PER_ENTRY n] [LABELS ...] [ENVIRONMENT ...])
set(PELLAKIN_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_suites_list.cmake)
function(pellakin_test_suites target)
  cmake_parse_arguments(S "" "SUITES_PER_ENTRY" "LABELS;ENVIRONMENT" ${ARGN})
  if(NOT S_SUITES_PER_ENTRY)
    set(S_SUITES_PER_ENTRY 6)
  endif()
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites")
  string(CONCAT content
    "set(PK_EXE [==[$<TARGET_FILE:${target}>]==])\n"
    "set(PK_TARGET [==[${target}]==])\n"
    "set(PK_WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
    "set(PK_LABELS [==[${S_LABELS}]==])\n"
    "set(PK_ENVIRONMENT [==[${S_ENVIRONMENT}]==])\n"
    "set(PK_SUITES_PER_ENTRY ${S_SUITES_PER_ENTRY})\n"
    "set(PK_OUT [==[${base}_tests.cmake]==])\n"
    "if(NOT EXISTS \"\${PK_EXE}\")\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "  return()\n"
    "endif()\n"
    "if(NOT EXISTS \"\${PK_OUT}\" OR NOT \"\${PK_OUT}\" IS_NEWER_THAN \"\${PK_EXE}\"\n"
    "   OR NOT \"\${PK_OUT}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\"\n"
    "   OR NOT \"\${PK_OUT}\" IS_NEWER_THAN [==[${PELLAKIN_TEST_SUITES_SCRIPT}]==])\n"
    "  include([==[${PELLAKIN_TEST_SUITES_SCRIPT}]==])\n"
    "endif()\n"
    "include(\"\${PK_OUT}\")\n")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()
