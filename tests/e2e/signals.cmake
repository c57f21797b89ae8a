# End-to-end tests of the termination signals: the real volbackup and volrestore under the
# test session manager and on a pseudo-terminal, served by the test media agent.
if(TARGET e2e_signals_test AND TARGET volbackup AND TARGET volrestore)
  target_compile_definitions(e2e_signals_test PRIVATE
                             VOLBACKUP_PROGRAM="$<TARGET_FILE:volbackup>"
                             VOLRESTORE_PROGRAM="$<TARGET_FILE:volrestore>")
  add_dependencies(e2e_signals_test volbackup volrestore fakema)
endif()
