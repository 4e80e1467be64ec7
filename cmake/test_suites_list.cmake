# Run by ctest (see test_suites.cmake): lists the suites of PK_EXE and writes their entries to
# PK_OUT. An entry's time limit is the test preset's 300 s for its first case and 120 s for
# each further one: most suites are tables of fast cases.
execute_process(COMMAND "${PK_EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${PK_WORKDIR}" TIMEOUT 120
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PK_EXE} --gtest_list_tests failed (${rc}):\n${listing}\n${errors}")
endif()
# Type and value comments ("  # GetParam() = ...") may hold anything, list separators too.
string(REGEX REPLACE "  #[^\n]*" "" listing "${listing}")
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

set(suites)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(cases_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND DEFINED suite)
    math(EXPR cases_${suite} "${cases_${suite}} + 1")
  endif()
endforeach()

# Node reads NODE_EXTRA_CA_CERTS' whole file at every start (about 0.15 CPU-seconds with a full
# bundle), and the tests start Node hundreds of times; none of them speaks TLS through Node.
set(env_changes "NODE_EXTRA_CA_CERTS=unset:")

# Neighbouring small suites share an entry, `<target>:<Suite>,<Suite>,...` run with
# `--gtest_filter=<Suite>.*:<Suite>.*`: most suites take less time than the process's start and
# exit, which is then paid once per entry. An entry takes at most PK_SUITES_PER_ENTRY suites
# and, past its first suite, no more than 20 cases, so large suites keep an entry of their own.
set(cases_per_entry 20)
set(out "")
set(group "")
set(filter "")
set(cases 0)
set(size 0)
# Writes the entry of the suites gathered so far.
macro(write_entry)
  math(EXPR timeout "300 + 120 * (${cases} - 1)")
  set(name "${PK_TARGET}:${group}")
  string(APPEND out
    "add_test([==[${name}]==] [==[${PK_EXE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${PK_WORKDIR}]==]"
    " TIMEOUT ${timeout} LABELS [==[${PK_LABELS}]==] ENVIRONMENT [==[${PK_ENVIRONMENT}]==]"
    " ENVIRONMENT_MODIFICATION [==[${env_changes}]==] FIXTURES_REQUIRED real_home)\n")
endmacro()
foreach(suite IN LISTS suites)
  math(EXPR with "${cases} + ${cases_${suite}}")
  if(size GREATER 0 AND (size GREATER_EQUAL PK_SUITES_PER_ENTRY OR with GREATER cases_per_entry))
    write_entry()
    set(group "")
    set(filter "")
    set(cases 0)
    set(size 0)
  endif()
  if(size GREATER 0)
    string(APPEND group ",")
    string(APPEND filter ":")
  endif()
  string(APPEND group "${suite}")
  string(APPEND filter "${suite}.*")
  math(EXPR cases "${cases} + ${cases_${suite}}")
  math(EXPR size "${size} + 1")
endforeach()
if(size GREATER 0)
  write_entry()
endif()
file(WRITE "${PK_OUT}" "${out}")
