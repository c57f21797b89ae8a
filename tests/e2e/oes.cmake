# The OES path end to end: the real host agents load the staged plug-ins; the test stores
# the credentials with the SMS access library's archive, and two plug-ins that a host must
# refuse (one needs a symbol no agent defines, one has no entry points) are built here.
if(TARGET e2e_oes_test AND TARGET nwbackup AND TARGET nwrestore AND TARGET nwbrowse)
  add_library(oes_unbound_plugin SHARED ${CMAKE_CURRENT_LIST_DIR}/oesbadplugin.cpp)
  target_compile_definitions(oes_unbound_plugin PRIVATE OES_BAD_PLUGIN_UNBOUND)
  add_library(oes_empty_plugin SHARED ${CMAKE_CURRENT_LIST_DIR}/oesbadplugin.cpp)
  target_link_libraries(e2e_oes_test PRIVATE nwsmsglue_static)
  target_compile_definitions(e2e_oes_test PRIVATE
                             VOLBACKUP_PROGRAM="$<TARGET_FILE:volbackup>"
                             VOLRESTORE_PROGRAM="$<TARGET_FILE:volrestore>"
                             DIRBROWSE_PROGRAM="$<TARGET_FILE:dirbrowse>"
                             OES_UNBOUND_PLUGIN="$<TARGET_FILE:oes_unbound_plugin>"
                             OES_EMPTY_PLUGIN="$<TARGET_FILE:oes_empty_plugin>")
  add_dependencies(e2e_oes_test volbackup volrestore dirbrowse nwbackup nwrestore nwbrowse
                   oes_unbound_plugin oes_empty_plugin)
endif()
