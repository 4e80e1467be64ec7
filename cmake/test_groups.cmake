# Test groups: the unit tests of the modules of a group are one executable (<group>_tests),
# compiled in batches that cross the modules. A test batch spends most of its time generating
# GoogleTest's, Asio's and the standard library's templates over our types, again in every
# batch: six modules' tests (61 files) built as one batch took about half the CPU of their seven
# batches, for a peak of 2.3 GB. CTest runs a few suites per process (test_suites.cmake), named
# `<group>_tests:<Suite>,...`. The test files of a group share its batches, so the unity rules of
# cmake/modules.cmake hold across the group (helpers and constants named uniquely). The desktop
# modules' unit tests (64 files, media ones included) are one batch: an eighth less CPU than as
# two groups, for a peak of 3.0 GB. The chat and agents modules' tests (117 files) are one batch,
# as are the workflows' and the dispatch's (80): 46.4 and 52.9 CPU-seconds with the cache off
# against 54.2 and 62.1 as four batches, for peaks of 2.8 and 3.2 GB (the turn and tasks tests,
# 2.6 GB each alone, stay apart), and two links fewer.
#
# "<group>:<module's own test executable>,..." — a module in no group keeps its own.
set(PELLAKIN_TEST_GROUPS
  "foundation:async_tests,base_core_tests,crypto_tests,fs_tests,http_tests,http_client_tests,json_tests,process_tests,regex_tests,sqlite_tests,record_tests,text_tests,unicode_tests,base_rt_tests,rt_tests,db_tests,platform_tests,core_tests"
  "turn_run:turn_tests,providers_tests,run_tests,startup_tests,entry_tests"
  "chat_agents:chat_tests,pipeline_tests,mcp_tests,memory_tests,agent_tests,agent_record_tests,approvals_tests,vault_tests,export_tests,platform_commands_tests"
  "coding:coding_git_tests,computer_tests,sandbox_tests,workspace_tests"
  "tasks:ipc_tests,task_run_tests,serve_tests,runner_tests,cloud_tests,voice_tests"
  "workflows_dispatch:goals_tests,channels_tests,workflows_tests,automation_tests,provider_admin_tests,acp_tests,dispatch_tests,connector_sync_tests,connector_tests,remote_tests,tunnel_tests,tailscale_tests,telegram_tests,dispatch_args_tests,settings_tests"
  "desktop_units:desktop_time_tests,desktop_tracker_tests,desktop_runner_tests,desktop_files_tests,desktop_agents_tests,desktop_voice_clone_tests,desktop_speech_tests,desktop_voice_tests,desktop_video_tests,desktop_video_backup_tests,desktop_video_capture_tests")
option(PELLAKIN_GROUP_TESTS "Build the unit tests of PELLAKIN_TEST_GROUPS as one executable per group" ON)

#   pellakin_tests_target(<module's own test executable> <out var>) — the executable that holds
#   that module's tests: its group's, or its own.
function(pellakin_tests_target tests out)
  set(${out} ${tests} PARENT_SCOPE)
  if(NOT PELLAKIN_GROUP_TESTS)
    return()
  endif()
  pellakin_find_group("${PELLAKIN_TEST_GROUPS}" ${tests} name members)
  if(name)
    set(${out} ${name}_tests PARENT_SCOPE)
  endif()
endfunction()
