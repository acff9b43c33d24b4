# The chapter daemon test runs the program itself, which lives in the server's build folder.
if(TARGET pu_transfer_test_chapter_daemon)
  get_target_property(defs pu_transfer_test_chapter_daemon COMPILE_DEFINITIONS)
  list(FILTER defs EXCLUDE REGEX "^PU_TEST_BINARY_DIR=")
  list(APPEND defs PU_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}/server")
  set_target_properties(pu_transfer_test_chapter_daemon PROPERTIES COMPILE_DEFINITIONS "${defs}")
  add_dependencies(pu_transfer_test_chapter_daemon mediaserverd veltrano)
endif()
# The TransferTool's daemon test runs the program built beside the server's tests.
if(TARGET pu_transfer_test_transfer_tool_daemon)
  add_dependencies(pu_transfer_test_transfer_tool_daemon mediaserverd)
  target_compile_definitions(pu_transfer_test_transfer_tool_daemon PRIVATE
    PU_SERVER_BINARY_DIR="${CMAKE_BINARY_DIR}/server")
endif()
# The uploader's test against a second box runs the program built beside the server's tests.
if(TARGET pu_transfer_test_upload_to_daemon)
  add_dependencies(pu_transfer_test_upload_to_daemon mediaserverd)
  target_compile_definitions(pu_transfer_test_upload_to_daemon PRIVATE
    PU_SERVER_BINARY_DIR="${CMAKE_BINARY_DIR}/server"
    PU_MANAGER_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/manager/tests")
endif()
# The TransferTool's local endpoints against the daemon run the program built beside the
# server's tests.
if(TARGET pu_transfer_test_transfer_tool_local_daemon)
  add_dependencies(pu_transfer_test_transfer_tool_local_daemon mediaserverd)
  target_compile_definitions(pu_transfer_test_transfer_tool_local_daemon PRIVATE
    PU_SERVER_BINARY_DIR="${CMAKE_BINARY_DIR}/server")
endif()
# So does the test of its transfer, reservation and log paths.
if(TARGET pu_transfer_test_transfer_tool_transfer_daemon)
  add_dependencies(pu_transfer_test_transfer_tool_transfer_daemon mediaserverd)
  target_compile_definitions(pu_transfer_test_transfer_tool_transfer_daemon PRIVATE
    PU_SERVER_BINARY_DIR="${CMAKE_BINARY_DIR}/server")
endif()
