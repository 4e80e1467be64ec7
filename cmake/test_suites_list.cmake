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
set(out "")
foreach(suite IN LISTS suites)
  set(name "${PK_TARGET}:${suite}")
  math(EXPR timeout "300 + 120 * (${cases_${suite}} - 1)")
  string(APPEND out
    "add_test([==[${name}]==] [==[${PK_EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${PK_WORKDIR}]==]"
    " TIMEOUT ${timeout} LABELS [==[${PK_LABELS}]==] ENVIRONMENT [==[${PK_ENVIRONMENT}]==]"
    " ENVIRONMENT_MODIFICATION [==[${env_changes}]==])\n")
endforeach()
file(WRITE "${PK_OUT}" "${out}")
