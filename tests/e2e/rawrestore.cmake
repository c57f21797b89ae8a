# End-to-end tests of the raw restore agent: the real rawrestore under the test session
# manager, reading a raw stream the test media agent serves.
if(TARGET e2e_rawrestore_test AND TARGET rawrestore)
  target_compile_definitions(e2e_rawrestore_test PRIVATE
                             RAWRESTORE_PROGRAM="$<TARGET_FILE:rawrestore>")
  add_dependencies(e2e_rawrestore_test rawrestore fakema)
endif()
