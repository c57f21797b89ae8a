# End-to-end tests of the raw backup agent: the real rawsave under the test session manager
# and the test media agent.
if(TARGET e2e_rawsave_test AND TARGET rawsave)
  target_compile_definitions(e2e_rawsave_test PRIVATE RAWSAVE_PROGRAM="$<TARGET_FILE:rawsave>")
  add_dependencies(e2e_rawsave_test rawsave fakema)
endif()
