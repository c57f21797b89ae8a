# The OES path end to end: the real host agents load the staged plug-ins; the test stores
# the credentials with the SMS access library's archive, and the plug-ins that a host must
# refuse (one needs a symbol no agent defines, one has no entry points, one no interface
# stamp, and one of each kind the stamp of an older agent) are built here.
if(TARGET e2e_oes_test AND TARGET nwbackup AND TARGET nwrestore AND TARGET nwbrowse)
  add_library(oes_unbound_plugin SHARED ${CMAKE_CURRENT_LIST_DIR}/oesbadplugin.cpp)
  target_compile_definitions(oes_unbound_plugin PRIVATE OES_BAD_PLUGIN_UNBOUND)
  add_library(oes_empty_plugin SHARED ${CMAKE_CURRENT_LIST_DIR}/oesbadplugin.cpp)
  add_library(oes_unstamped_plugin SHARED ${CMAKE_CURRENT_LIST_DIR}/oesbadplugin.cpp)
  target_compile_definitions(oes_unstamped_plugin PRIVATE OES_BAD_PLUGIN_ENTRIES)
  set(stale_dir ${CMAKE_CURRENT_BINARY_DIR}/stale-oes-plugins)
  set(stale_plugins)
  foreach(pair "backup;nwbackup" "restore;nwrestore" "browse;nwbrowse")
    list(GET pair 0 kind)
    list(GET pair 1 name)
    string(TOUPPER ${kind} kindUpper)
    add_library(oes_stale_${kind} SHARED ${CMAKE_CURRENT_LIST_DIR}/oesbadplugin.cpp)
    set_target_properties(oes_stale_${kind} PROPERTIES OUTPUT_NAME ${name}
                          LIBRARY_OUTPUT_DIRECTORY ${stale_dir})
    target_compile_definitions(oes_stale_${kind} PRIVATE OES_BAD_PLUGIN_STALE_${kindUpper})
    target_include_directories(oes_stale_${kind} PRIVATE ${CMAKE_SOURCE_DIR}/src/lib
                               ${CMAKE_SOURCE_DIR}/src/da ${CMAKE_SOURCE_DIR}/src
                               ${CMAKE_SOURCE_DIR}/src/platform ${CMAKE_BINARY_DIR}/gen)
    add_dependencies(oes_stale_${kind} vexa_catalogue)
    list(APPEND stale_plugins oes_stale_${kind})
  endforeach()
  target_link_libraries(e2e_oes_test PRIVATE nwsmsglue_static)
  target_compile_definitions(e2e_oes_test PRIVATE
                             VOLBACKUP_PROGRAM="$<TARGET_FILE:volbackup>"
                             VOLRESTORE_PROGRAM="$<TARGET_FILE:volrestore>"
                             DIRBROWSE_PROGRAM="$<TARGET_FILE:dirbrowse>"
                             OES_UNBOUND_PLUGIN="$<TARGET_FILE:oes_unbound_plugin>"
                             OES_EMPTY_PLUGIN="$<TARGET_FILE:oes_empty_plugin>"
                             OES_UNSTAMPED_PLUGIN="$<TARGET_FILE:oes_unstamped_plugin>"
                             OES_STALE_PLUGIN_DIR="${stale_dir}")
  add_dependencies(e2e_oes_test volbackup volrestore dirbrowse nwbackup nwrestore nwbrowse
                   oes_unbound_plugin oes_empty_plugin oes_unstamped_plugin ${stale_plugins})
endif()
