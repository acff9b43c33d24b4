# The TransferTool's remote paths in the daemon run the program built beside the server's tests
# on a copy of the bundled configuration.
if(TARGET pu_transfer_test_transfer_tool_remote_daemon)
  add_dependencies(pu_transfer_test_transfer_tool_remote_daemon mediaserverd)
  target_compile_definitions(pu_transfer_test_transfer_tool_remote_daemon PRIVATE
    PU_SERVER_BINARY_DIR="${CMAKE_BINARY_DIR}/server"
    PU_DAEMON_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tool")
endif()
