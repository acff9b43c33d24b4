# Test programs of the recorder-link plug-in. Included by plugins/quorrel/CMakeLists.txt.

# Its tests run it in a daemon of their own (tests/mediaserverd.cpp: the daemon's program
# without the built-in recorder-link components) and beside the built-in ones in mediaserverd.
if(NOT PU_FUZZ)
  add_executable(quorrel_test_mediaserverd ${CMAKE_CURRENT_SOURCE_DIR}/tests/mediaserverd.cpp)
  target_link_libraries(quorrel_test_mediaserverd PRIVATE pu_transfer pu_automation_downloader
    pu_control pu_server)
  set_target_properties(quorrel_test_mediaserverd PROPERTIES ENABLE_EXPORTS ON
    OUTPUT_NAME mediaserverd RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

  add_executable(pu_quorrel_test_quorrel ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_quorrel.cpp)
  target_include_directories(pu_quorrel_test_quorrel PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(pu_quorrel_test_quorrel PRIVATE pu_testing pu_test_process
    GTest::gtest_main GTest::gmock)
  add_dependencies(pu_quorrel_test_quorrel quorrel quorrel_test_mediaserverd mediaserverd)
  # The daemon helpers copy conf/ from beside the server's tests; the program they start is the
  # one in this folder.
  target_compile_definitions(pu_quorrel_test_quorrel PRIVATE
    PU_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}/server/tests"
    PU_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}"
    QUORREL_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests"
    QUORREL_PLUGIN="$<TARGET_FILE:quorrel>"
    QUORREL_DAEMON="$<TARGET_FILE:quorrel_test_mediaserverd>"
    QUORREL_DAEMON_BUILT_IN="$<TARGET_FILE:mediaserverd>")
  gtest_discover_tests(pu_quorrel_test_quorrel DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} PROPERTIES TIMEOUT 600)
endif()

# The entry and the component in a stack of the test's own, linked like the daemon so that it
# exports what the plug-in calls.
if(NOT PU_FUZZ)
  add_executable(pu_quorrel_test_quorrel_components
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_quorrel_components.cpp)
  target_link_libraries(pu_quorrel_test_quorrel_components PRIVATE pu_transfer
    pu_automation_downloader pu_control pu_server pu_testing GTest::gtest_main)
  set_target_properties(pu_quorrel_test_quorrel_components PROPERTIES ENABLE_EXPORTS ON)
  add_dependencies(pu_quorrel_test_quorrel_components quorrel)
  target_compile_definitions(pu_quorrel_test_quorrel_components PRIVATE
    PU_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests"
    PU_TEST_FIXTURE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures"
    PU_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}"
    QUORREL_PLUGIN="$<TARGET_FILE:quorrel>")
  gtest_discover_tests(pu_quorrel_test_quorrel_components DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60 WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} PROPERTIES TIMEOUT 600)
endif()
