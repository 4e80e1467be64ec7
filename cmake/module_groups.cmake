# Module groups: the libraries of a group are compiled together, as one unity target
# (pellakin_group_<name>), so the heavy headers and their templates are parsed and generated
# once for all of them instead of once per module. Each module keeps its own target name, as an
# INTERFACE library that links the group and the module's own dependencies, so every target that
# names a module links as before. A group must hold every module on a link path between two of its
# members (the library_cycles test fails otherwise: the group would link itself through the
# module between). The release build groups them exactly as CI does, so a name clash between the
# files of one group shows in CI.
#
# The engine's groups are neighbours on its link chain, each about as large as one batch holds
# (PELLAKIN_UNITY_BATCH): a group's second batch would pay the header and template cost again
# (engine_base, twice that, is one batch: PELLAKIN_ONE_BATCH_GROUPS). The desktop's application
# library compiles with the concerns only it links (tracker, upload, update; 103 files): 49 CPU-
# seconds with the cache off against 59 as four batches, for a peak of 2.8 GB. The computer-use
# module compiles in the agents' group (189 files, two batches): 6 % less than as a third batch;
# the engine's platform, providers and runtime in the base libraries' (76 files): 10 % less than as
# two batches.
#
# "<group>:<module target>,..." — a module in no group is a static library of its own.
set(PELLAKIN_MODULE_GROUPS
  "base_libs:pellakin_async,pellakin_crypto,pellakin_fs,pellakin_http,pellakin_json,pellakin_process,pellakin_base_rt,pellakin_sqlite,pellakin_text,pellakin_record,pellakin_platform,pellakin_providers,pellakin_rt"
  "engine_base:pellakin_agent_record,pellakin_core,pellakin_db,pellakin_dispatch_args,pellakin_memory,pellakin_sandbox,pellakin_mcp,pellakin_pipeline,pellakin_vault,pellakin_chat,pellakin_run,pellakin_approvals,pellakin_connector,pellakin_export,pellakin_platform_commands,pellakin_telegram"
  "engine_agent:pellakin_agent,pellakin_coding_git,pellakin_computer,pellakin_channels,pellakin_goals,pellakin_workspace"
  "engine_turn:pellakin_cloud,pellakin_voice,pellakin_acp,pellakin_turn"
  "engine_workflows:pellakin_automation,pellakin_provider_admin,pellakin_workflows,pellakin_ipc,pellakin_startup,pellakin_task_run"
  "engine_dispatch:pellakin_connector_sync,pellakin_dispatch,pellakin_remote,pellakin_tailscale,pellakin_entry,pellakin_runner,pellakin_serve,pellakin_tunnel,pellakin_settings"
  "desktop_libs:corvessa_onnx_runtime,corvessa_video_capture,corvessa_runner,corvessa_speech,corvessa_voice,corvessa_files,corvessa_capture,corvessa_video_backup,corvessa_platform,corvessa_auth,corvessa_service,corvessa_time,corvessa_video,corvessa_voice_clone,corvessa_agents"
  "desktop_app:corvessa_tracker,corvessa_upload,corvessa_update,corvessa_desktop")
option(PELLAKIN_GROUP_MODULES "Compile the modules of PELLAKIN_MODULE_GROUPS together" ON)
# Groups compiled as one batch whatever PELLAKIN_UNITY_BATCH says: the engine's records, database
# and chat modules (~220 files) generate the same record members and templates, once instead of
# twice: 7 % less CPU than two batches, at -O1 and in CI, for a peak of ~3.25 GiB (under the
# pool's 3300 MB a job, cmake/modules.cmake); the desktop's libraries (~160 files), 10 % less in
# CI for a peak of 3.2 GiB.
set(PELLAKIN_ONE_BATCH_GROUPS engine_base desktop_libs)

#   pellakin_find_group("<group>:<member>,...;..." <member> <name out var> <members out var>)
#   — the group of the list that holds the member ("" when none) and its members.
function(pellakin_find_group groups member out members_out)
  set(${out} "" PARENT_SCOPE)
  foreach(entry IN LISTS groups)
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 members)
    string(REPLACE "," ";" members "${members}")
    if(member IN_LIST members)
      set(${out} ${name} PARENT_SCOPE)
      set(${members_out} ${members} PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

#   pellakin_module_group_of(<module target> <out var> [<members out var>]) — the module's
#   group, or "", and the group's module targets.
function(pellakin_module_group_of target out)
  set(${out} "" PARENT_SCOPE)
  if(NOT PELLAKIN_GROUP_MODULES)
    return()
  endif()
  pellakin_find_group("${PELLAKIN_MODULE_GROUPS}" ${target} name members)
  set(${out} ${name} PARENT_SCOPE)
  if(ARGC GREATER 2)
    set(${ARGV2} ${members} PARENT_SCOPE)
  endif()
endfunction()

#   pellakin_module_library(<module target> <out var>) — the library that compiles the module's
#   sources: its group's, or the module's own (for compile definitions).
function(pellakin_module_library target out)
  pellakin_module_group_of(${target} group)
  if(group)
    set(${out} pellakin_group_${group} PARENT_SCOPE)
  else()
    set(${out} ${target} PARENT_SCOPE)
  endif()
endfunction()

# The module's sources go to its group's library (made by the first member that joins).
#   pellakin_join_module_group(<group> <module target> "<sources>" "<deps>" "<include dirs>")
function(pellakin_join_module_group group target sources deps includes)
  set(lib pellakin_group_${group})
  if(NOT TARGET ${lib})
    add_library(${lib} STATIC)
    pellakin_unity(${lib})
    if(group IN_LIST PELLAKIN_ONE_BATCH_GROUPS)
      set_target_properties(${lib} PROPERTIES PELLAKIN_UNITY_ONE_BATCH ON)
    endif()
    target_include_directories(${lib} PUBLIC ${includes})
    pellakin_reuse_pch(${lib} pellakin_pch)
    set_property(GLOBAL APPEND PROPERTY PELLAKIN_GROUP_LIBRARIES ${lib})
  endif()
  target_sources(${lib} PRIVATE ${sources})
  add_library(${target} INTERFACE)
  target_link_libraries(${target} INTERFACE ${lib} ${deps})
  # The group links what its members link outside it, named here, where the member's folder
  # sees its imported targets.
  pellakin_module_group_of(${target} group_name members)
  set(outside ${deps})
  if(outside)
    list(REMOVE_ITEM outside ${members})
  endif()
  if(outside)
    target_link_libraries(${lib} PUBLIC ${outside})
  endif()
  # Source properties belong to the folder that sets them, after this call (a file kept out
  # of the unity batches): read them at the end from the member's folder.
  set_property(TARGET ${lib} APPEND PROPERTY PELLAKIN_GROUP_SOURCE_DIRS ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# Called once every folder has been read: a file its module keeps out of the unity batches (or
# the precompiled header, or puts in a set of its own) stays so in its group's.
function(pellakin_finish_module_groups)
  get_property(libs GLOBAL PROPERTY PELLAKIN_GROUP_LIBRARIES)
  foreach(lib IN LISTS libs)
    get_target_property(lib_dir ${lib} SOURCE_DIR)
    get_target_property(sources ${lib} SOURCES)
    get_target_property(dirs ${lib} PELLAKIN_GROUP_SOURCE_DIRS)
    foreach(src IN LISTS sources)
      foreach(dir IN LISTS dirs)
        foreach(property SKIP_UNITY_BUILD_INCLUSION SKIP_PRECOMPILE_HEADERS PELLAKIN_UNITY_SET)
          get_source_file_property(value ${src} DIRECTORY ${dir} ${property})
          if(value)
            set_source_files_properties(${src} DIRECTORY ${lib_dir} PROPERTIES ${property} ${value})
          endif()
        endforeach()
      endforeach()
    endforeach()
  endforeach()
endfunction()
