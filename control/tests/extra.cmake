# Test-only settings of the control services. Included by pu_module() in control/CMakeLists.txt.

# The daemon's tests run the program, which the top of the build defines beside the server.
if(TARGET pu_control_test_json_daemon)
  add_dependencies(pu_control_test_json_daemon mediaserverd)
  target_compile_definitions(pu_control_test_json_daemon PRIVATE
    PU_SERVER_BINARY_DIR="${CMAKE_BINARY_DIR}/server")
endif()
if(TARGET pu_control_test_hdrl_daemon AND NOT PU_FUZZ)
  add_dependencies(pu_control_test_hdrl_daemon mediaserverd)
endif()
if(TARGET pu_control_test_sptv_daemon AND NOT PU_FUZZ)
  add_dependencies(pu_control_test_sptv_daemon mediaserverd)
endif()
if(TARGET pu_control_test_xsrs_daemon)
  add_dependencies(pu_control_test_xsrs_daemon mediaserverd)
  target_compile_definitions(pu_control_test_xsrs_daemon PRIVATE
    PU_SERVER_BINARY_DIR="${CMAKE_BINARY_DIR}/server")
endif()
