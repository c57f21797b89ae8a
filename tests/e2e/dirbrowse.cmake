# End-to-end tests of the browse agent: the real dirbrowse under the test session manager.
if(TARGET e2e_dirbrowse_test AND TARGET dirbrowse)
  target_compile_definitions(e2e_dirbrowse_test PRIVATE
                             DIRBROWSE_PROGRAM="$<TARGET_FILE:dirbrowse>")
  add_dependencies(e2e_dirbrowse_test dirbrowse)
endif()
