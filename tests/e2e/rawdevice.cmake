# End-to-end tests of raw backup and restore of loop devices: the real rawsave and
# rawrestore (and their staged copies, run from a terminal) under the test session manager
# and the test media agent.
if(TARGET e2e_rawdevice_test AND TARGET rawsave AND TARGET rawrestore)
  target_compile_definitions(e2e_rawdevice_test PRIVATE RAWSAVE_PROGRAM="$<TARGET_FILE:rawsave>"
                             RAWRESTORE_PROGRAM="$<TARGET_FILE:rawrestore>")
  add_dependencies(e2e_rawdevice_test rawsave rawrestore fakema)
endif()
