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
set(groups)
set(group "")
set(group_cases 0)
set(group_size 0)
foreach(suite IN LISTS suites)
  math(EXPR with "${group_cases} + ${cases_${suite}}")
  if(group_size GREATER 0 AND (group_size GREATER_EQUAL PK_SUITES_PER_ENTRY OR with GREATER cases_per_entry))
    list(APPEND groups "${group}")
    set(group "")
    set(group_cases 0)
    set(group_size 0)
  endif()
  if(group_size GREATER 0)
    string(APPEND group ",")
  endif()
  string(APPEND group "${suite}")
  math(EXPR group_cases "${group_cases} + ${cases_${suite}}")
  math(EXPR group_size "${group_size} + 1")
endforeach()
if(group_size GREATER 0)
  list(APPEND groups "${group}")
endif()

set(out "")
foreach(group IN LISTS groups)
  string(REPLACE "," ";" members "${group}")
  set(name "${PK_TARGET}:${group}")
  set(filter "")
  set(cases 0)
  foreach(suite IN LISTS members)
    if(filter)
      string(APPEND filter ":")
    endif()
    string(APPEND filter "${suite}.*")
    math(EXPR cases "${cases} + ${cases_${suite}}")
  endforeach()
  math(EXPR timeout "300 + 120 * (${cases} - 1)")
  string(APPEND out
    "add_test([==[${name}]==] [==[${PK_EXE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${PK_WORKDIR}]==]"
    " TIMEOUT ${timeout} LABELS [==[${PK_LABELS}]==] ENVIRONMENT [==[${PK_ENVIRONMENT}]==]"
    " ENVIRONMENT_MODIFICATION [==[${env_changes}]==])\n")
endforeach()
file(WRITE "${PK_OUT}" "${out}")
