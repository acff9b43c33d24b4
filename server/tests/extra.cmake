# Test-only targets of the server core. Included by pu_module() in server/CMakeLists.txt.

# Content-component plug-ins for the manager's tests. They call back into the server's
# interface-name getters, whose symbols the test program exports (ENABLE_EXPORTS).
set(PMSD_TEST_PLUGIN_DIR ${CMAKE_CURRENT_BINARY_DIR}/tests/plugins)
add_library(cdstestcomponent MODULE ${CMAKE_CURRENT_SOURCE_DIR}/tests/cds_test_component_plugin.cpp)
add_library(cdstestnocreate MODULE ${CMAKE_CURRENT_SOURCE_DIR}/tests/cds_test_component_plugin.cpp)
target_compile_definitions(cdstestnocreate PRIVATE CDS_TEST_PLUGIN_NO_CREATE)
foreach(plugin cdstestcomponent cdstestnocreate)
  target_include_directories(${plugin} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${plugin} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${PMSD_TEST_PLUGIN_DIR})
endforeach()

if(TARGET pu_server_test_cds_component)
  add_dependencies(pu_server_test_cds_component cdstestcomponent cdstestnocreate)
  target_compile_definitions(pu_server_test_cds_component PRIVATE
    PMSD_TEST_PLUGIN_DIR="${PMSD_TEST_PLUGIN_DIR}")
  set_target_properties(pu_server_test_cds_component PROPERTIES ENABLE_EXPORTS ON)
endif()
