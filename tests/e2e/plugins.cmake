# The OES plug-ins load into the real host agents: every symbol they take from the host
# resolves.
if(TARGET e2e_plugins_test AND TARGET nwbackup AND TARGET nwrestore AND TARGET nwbrowse)
  target_compile_definitions(e2e_plugins_test PRIVATE
                             VOLBACKUP_PROGRAM="$<TARGET_FILE:volbackup>"
                             VOLRESTORE_PROGRAM="$<TARGET_FILE:volrestore>"
                             DIRBROWSE_PROGRAM="$<TARGET_FILE:dirbrowse>"
                             NWBACKUP_PLUGIN="$<TARGET_FILE:nwbackup>"
                             NWRESTORE_PLUGIN="$<TARGET_FILE:nwrestore>"
                             NWBROWSE_PLUGIN="$<TARGET_FILE:nwbrowse>"
                             NWSMS_LIBRARY="$<TARGET_FILE:nwsms>"
                             NWSMSGLUE_LIBRARY="$<TARGET_FILE:nwsmsglue>")
  add_dependencies(e2e_plugins_test volbackup volrestore dirbrowse nwbackup nwrestore nwbrowse
                   nwsms nwsmsglue)
endif()
