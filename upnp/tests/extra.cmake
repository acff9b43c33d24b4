# Test-only targets of the UPnP stack. Included by pu_module() in upnp/CMakeLists.txt.

# Plug-ins that the service manager and the service adapter load in their tests. They call
# back into the stack, whose symbols the test programs export (ENABLE_EXPORTS), as the daemon
# does for its plug-ins; the plug-ins themselves link nothing of the stack.
set(PUPNP_TEST_PLUGIN_DIR ${CMAKE_CURRENT_BINARY_DIR}/tests/plugins)
add_library(pupnptestplugin MODULE ${CMAKE_CURRENT_SOURCE_DIR}/tests/pupnp_test_plugin.cpp)
add_library(pupnptestnoentry MODULE ${CMAKE_CURRENT_SOURCE_DIR}/tests/pupnp_test_plugin.cpp)
target_compile_definitions(pupnptestnoentry PRIVATE PUPNP_TEST_PLUGIN_NO_ENTRY)
add_library(pupnptestcomponent MODULE
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/pupnp_test_component_plugin.cpp)
foreach(plugin pupnptestplugin pupnptestnoentry pupnptestcomponent)
  target_include_directories(${plugin} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${plugin} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${PUPNP_TEST_PLUGIN_DIR})
endforeach()

foreach(test pu_upnp_test_pupnp_svcmgr pu_upnp_test_pupnp_dvc_service_adapter)
  if(TARGET ${test})
    add_dependencies(${test} pupnptestplugin pupnptestnoentry pupnptestcomponent)
    target_compile_definitions(${test} PRIVATE PUPNP_TEST_PLUGIN_DIR="${PUPNP_TEST_PLUGIN_DIR}")
    set_target_properties(${test} PROPERTIES ENABLE_EXPORTS ON)
  endif()
endforeach()
