# End-to-end tests of how every agent starts: its command line and who started it.
if(TARGET e2e_agentstart_test)
  target_compile_definitions(e2e_agentstart_test PRIVATE
                             VOLBACKUP_PROGRAM="$<TARGET_FILE:volbackup>"
                             VOLRESTORE_PROGRAM="$<TARGET_FILE:volrestore>"
                             RAWSAVE_PROGRAM="$<TARGET_FILE:rawsave>"
                             RAWRESTORE_PROGRAM="$<TARGET_FILE:rawrestore>"
                             DIRBROWSE_PROGRAM="$<TARGET_FILE:dirbrowse>")
  add_dependencies(e2e_agentstart_test volbackup volrestore rawsave rawrestore dirbrowse)
endif()
