# Unity builds: the files of a target are compiled a batch at a time, so the heavy headers
# (Asio, nlohmann, GoogleTest) are parsed and their templates generated once per batch instead of
# once per file. A file therefore sees what the files batched before it declared outside any
# class: every anonymous-namespace or static helper and constant, using-declaration, namespace
# alias and macro needs a name unique within its module's batches — all of its group's, for a
# module of a group (cmake/module_groups.cmake) — (a copy of another file's helper goes to one
# header instead), std::filesystem is `stdfs` (pellakin::fs is ours), and gtest's namespace is
# `::testing::` (pellakin::testing is ours). Batches are cut in file-name order, so a module
# built whole (PELLAKIN_UNITY_BATCH 0) shows every clash at once.
option(PELLAKIN_UNITY "Compile each target's files in batches" ON)
# At most 120 files a batch, and a target's batches of equal size: every batch pays the fixed
# cost of loading the precompiled header and of re-instantiating its templates, and generates
# its own copy of every inline and template function it uses (a third of all code generated),
# so a module of 17 files cut 16 + 1 paid both twice for one file. Side by side, two batches
# merged into one took a fifth less CPU (turn and coding_git at -O1, the 47 end-to-end test
# files in CI; two engine groups of ~50 files each as one batch: 9-21 % less, at -O1 and in
# CI), for a peak of about 3 GB per compiler. A larger batch makes one file's edit rebuild
# more of its module. The release build batches its libraries exactly as CI does, so a name
# clash between batched files shows in CI.
set(PELLAKIN_UNITY_BATCH 120 CACHE STRING "Most files per unity batch (0: a whole target)")
# A batch's compiler takes up to about 3.2 GB: no more batches at once than the memory holds,
# whatever the job count (the machine may have many cores and little memory).
cmake_host_system_information(RESULT PELLAKIN_MEMORY_MB QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR PELLAKIN_UNITY_JOBS "${PELLAKIN_MEMORY_MB} / 3300")
if(PELLAKIN_UNITY_JOBS LESS 1)
  set(PELLAKIN_UNITY_JOBS 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS unity_batches=${PELLAKIN_UNITY_JOBS})
function(pellakin_unity target)
  if(PELLAKIN_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${PELLAKIN_UNITY_BATCH}
      JOB_POOL_COMPILE unity_batches)
    # g++ takes the batched .cpp files for headers and warns of every coroutine frame or lambda
    # that holds a type of their anonymous namespaces, which is no fault in a .cpp file.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    # Sources are added after this call too (generated files, target_sources, the other
    # members of a module group): the batch size is set once every folder has been read.
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL pellakin_unity_even_batches [[${target}]])")
  endif()
endfunction()

# Equal batches of at most PELLAKIN_UNITY_BATCH files: 37 files give 19 + 18, not 32 + 5.
# Files whose headers' macros clash with the other files but not among themselves (Xlib's) name
# a set in the source property PELLAKIN_UNITY_SET: each set is one batch of its own, which costs
# a file's fixed part (the precompiled header, the templates every file uses) once, not per file.
function(pellakin_unity_even_batches target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(batched_sources)
  set(set_sources)
  foreach(src IN LISTS sources)
    if(src MATCHES "\\.(cpp|cxx|cc)$")
      get_source_file_property(skip ${src} DIRECTORY ${dir} SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(unity_set ${src} DIRECTORY ${dir} PELLAKIN_UNITY_SET)
      if(unity_set AND NOT skip)
        list(APPEND set_sources ${src})
      elseif(NOT skip)
        list(APPEND batched_sources ${src})
      endif()
    endif()
  endforeach()
  list(LENGTH batched_sources batched)
  if(batched EQUAL 0 AND NOT set_sources)
    return()
  endif()
  # A target whose files are heavy in memory may ask for smaller batches; one measured to gain
  # from it, for a single batch.
  get_target_property(limit ${target} PELLAKIN_UNITY_BATCH_LIMIT)
  if(NOT limit OR limit GREATER PELLAKIN_UNITY_BATCH)
    set(limit ${PELLAKIN_UNITY_BATCH})
  endif()
  get_target_property(one_batch ${target} PELLAKIN_UNITY_ONE_BATCH)
  if(one_batch OR PELLAKIN_UNITY_BATCH EQUAL 0)
    set(limit ${batched})
  endif()
  if(limit LESS 1)
    set(limit 1)
  endif()
  math(EXPR batches "(${batched} + ${limit} - 1) / ${limit}")
  if(batches LESS 1)
    set(batches 1)
  endif()
  math(EXPR size "(${batched} + ${batches} - 1) / ${batches}")
  if(NOT set_sources)
    set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${size})
    return()
  endif()
  # The same batches, named, beside the sets' (CMake's group mode batches only named files).
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
  set(index 0)
  foreach(src IN LISTS batched_sources)
    math(EXPR batch "${index} / ${size}")
    set_source_files_properties(${src} DIRECTORY ${dir} PROPERTIES UNITY_GROUP batch_${batch})
    math(EXPR index "${index} + 1")
  endforeach()
  foreach(src IN LISTS set_sources)
    get_source_file_property(unity_set ${src} DIRECTORY ${dir} PELLAKIN_UNITY_SET)
    set_source_files_properties(${src} DIRECTORY ${dir} PROPERTIES UNITY_GROUP set_${unity_set})
  endforeach()
endfunction()

# Precompiled headers: one for the libraries and one for the test executables (the same plus
# GoogleTest), compiled once and reused by every target. They hold what nearly every file
# includes: the standard library, fmt, nlohmann/json (with its members declared as compiled in
# base/json) and the Asio core of rt/runtime.hpp. std_instances.hpp comes first, before any
# header's inline code uses std::string, whose members it declares as compiled in libstdc++.
# nlohmann/json comes through json_instances.hpp, which must be read before any other file
# includes it: it keeps the header's string literals from instantiating the parser everywhere.
#
# g++ ignores a precompiled header, without a word, in a file compiled with other definitions
# of the macros it reads: every target that reuses one also gets the usage requirements of the
# libraries in it (pellakin_reuse_pch), and the definitions that come from elsewhere
# (BOOST_ASIO_*, -pthread's _REENTRANT) are set for the whole build.
set(PELLAKIN_PCH_HEADERS
  ${PROJECT_SOURCE_DIR}/base/core/std/std_instances.hpp
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstdlib> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <set> <string> <string_view> <utility> <variant> <vector>
  <fmt/format.h> ${PROJECT_SOURCE_DIR}/base/json/json_instances.hpp
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>)
add_library(pellakin_pch_usage INTERFACE)
target_link_libraries(pellakin_pch_usage INTERFACE fmt::fmt nlohmann_json::nlohmann_json Boost::headers pellakin_asio
  pellakin_std_instances)
add_library(pellakin_test_pch_usage INTERFACE)
target_link_libraries(pellakin_test_pch_usage INTERFACE pellakin_pch_usage GTest::gmock)
# Options of the tests' own code: the test precompiled header and every target that reuses it
# (the test executables and the engine's test support), never the product's libraries. g++ keeps
# the --param values the header was compiled with, whatever the file's command line says, so
# the header and the files that reuse it take the same options. The ci preset compiles this
# code without debug info (gtest reports each failure's file and line itself, UBSan's reports
# carry theirs, and the product's frames keep theirs in AddressSanitizer's) and at -O0 beside
# the libraries' -Og: -Og costs a product batch about 1 % more compile CPU and takes a sixth off
# the engine's share of the test run, but a test batch 12 % more for little gain. It also has
# AddressSanitizer check every memory access of the whole build through calls into its runtime
# instead of inline code (CMAKE_CXX_FLAGS_DEBUG, so both headers take it too): the same checks,
# 4-10 % less CPU for a product batch and a ninth less for a test batch, and the test run about as
# fast (10.15 against 10.04 CPU-minutes with inline checks, side by side).
set(PELLAKIN_TEST_CODE_OPTIONS "" CACHE STRING "Compile options of the test executables and their support code")
target_compile_options(pellakin_test_pch_usage INTERFACE ${PELLAKIN_TEST_CODE_OPTIONS})
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pellakin_pch.cpp CONTENT "")
add_library(pellakin_pch OBJECT ${CMAKE_BINARY_DIR}/pellakin_pch.cpp)
target_link_libraries(pellakin_pch PRIVATE pellakin_pch_usage)
target_precompile_headers(pellakin_pch PRIVATE ${PELLAKIN_PCH_HEADERS})
if(PELLAKIN_TESTS)
  add_library(pellakin_test_pch OBJECT ${CMAKE_BINARY_DIR}/pellakin_pch.cpp)
  target_link_libraries(pellakin_test_pch PRIVATE pellakin_test_pch_usage)
  target_precompile_headers(pellakin_test_pch PRIVATE ${PELLAKIN_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
endif()

#   pellakin_reuse_pch(<target> pellakin_pch|pellakin_test_pch)
function(pellakin_reuse_pch target pch)
  target_precompile_headers(${target} REUSE_FROM ${pch})
  target_link_libraries(${target} PRIVATE ${pch}_usage)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/test_suites.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/module_groups.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/test_groups.cmake)

# One static library per module folder (every .cpp but the *_test.cpp files) and one
# test executable per module (the *_test.cpp files), registered with CTest.
#
#   pellakin_module(NAME db TARGET pellakin_db DEPS pellakin_rt ... [TEST_DEPS ...])
function(pellakin_module)
  cmake_parse_arguments(M "" "NAME;TARGET" "DEPS;TEST_DEPS;SUBDIRS" ${ARGN})
  if(M_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "pellakin_module(${M_NAME}): unknown arguments ${M_UNPARSED_ARGUMENTS}")
  endif()
  # A large module may keep its files in subfolders (SUBDIRS), all of them one library.
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub IN LISTS M_SUBDIRS)
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
  endforeach()
  file(GLOB all_sources CONFIGURE_DEPENDS ${globs})
  # The module's folder, for module_folders.txt (scripts/check_engine_floors).
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY PELLAKIN_MODULE_FOLDERS "${M_TARGET} ${folder}")
  set(lib_sources)
  set(test_sources)
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  pellakin_module_group_of(${M_TARGET} group)
  if(group)
    pellakin_join_module_group(${group} ${M_TARGET} "${lib_sources}" "${M_DEPS}"
      "${PROJECT_SOURCE_DIR};${PROJECT_SOURCE_DIR}/engine/src")
  else()
    add_library(${M_TARGET} STATIC ${lib_sources})
    pellakin_unity(${M_TARGET})
    target_include_directories(${M_TARGET} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/engine/src)
    target_link_libraries(${M_TARGET} PUBLIC ${M_DEPS})
    pellakin_reuse_pch(${M_TARGET} pellakin_pch)
  endif()

  # MODULE_TESTS names the executable that holds the module's tests (its own, or its test
  # group's), for the module's folder to add definitions and dependencies to.
  set(MODULE_TESTS "" PARENT_SCOPE)
  if(PELLAKIN_TESTS AND test_sources)
    pellakin_tests_target(${M_NAME}_tests test_target)
    if(NOT TARGET ${test_target})
      add_executable(${test_target})
      pellakin_unity(${test_target})
      target_link_libraries(${test_target} PRIVATE pellakin_testing pellakin_test_main)
      pellakin_reuse_pch(${test_target} pellakin_test_pch)
      pellakin_test_suites(${test_target} LABELS unit ENVIRONMENT "PELLAKIN_TEST_BIN_DIR=${CMAKE_BINARY_DIR}/engine")
    endif()
    target_sources(${test_target} PRIVATE ${test_sources})
    target_link_libraries(${test_target} PRIVATE ${M_TARGET} ${M_TEST_DEPS})
    set(MODULE_TESTS ${test_target} PARENT_SCOPE)
  endif()
endfunction()
