# One CTest entry per GoogleTest suite of a test executable, named `<target>:<Suite>` and run as
# `<target> --gtest_filter=<Suite>.*`. A test process's start and exit (the sanitizer runtimes,
# static initialisers, the leak scan at exit) cost about half a CPU-second, paid once per suite
# instead of once per case. Every case still runs and a failing one is named in the entry's
# output; `ctest -R '<Suite>'` runs one suite, `ctest -R '^<target>:'` one executable.
#
# The suites are listed when ctest starts (as gtest_discover_tests' PRE_TEST mode does), again
# only after the executable or the listing script changed.
#
#   pellakin_test_suites(<target> [LABELS ...] [ENVIRONMENT ...])
set(PELLAKIN_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_suites_list.cmake)
function(pellakin_test_suites target)
  cmake_parse_arguments(S "" "" "LABELS;ENVIRONMENT" ${ARGN})
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites")
  string(CONCAT content
    "set(PK_EXE [==[$<TARGET_FILE:${target}>]==])\n"
    "set(PK_TARGET [==[${target}]==])\n"
    "set(PK_WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
    "set(PK_LABELS [==[${S_LABELS}]==])\n"
    "set(PK_ENVIRONMENT [==[${S_ENVIRONMENT}]==])\n"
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
