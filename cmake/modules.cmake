# One static library per folder of the tree. Sources are picked up by globbing so that a
# new module file needs no build edit; tests are the files tests/test_*.cpp of the folder
# and of its sub-folders, one GoogleTest program each.
#
# pu_module(<target> DIRS <dir>... [LIBS <lib>...])
#   <dir> is relative to the calling CMakeLists.txt. A file tests/extra.cmake in any of the
#   folders is included afterwards for test support targets (shared objects, helpers).
function(pu_module target)
  cmake_parse_arguments(M "" "" "DIRS;LIBS" ${ARGN})
  set(srcs)
  set(tests)
  foreach(d IN LISTS M_DIRS)
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.c)
    list(APPEND srcs ${s})
    file(GLOB t CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/tests/test_*.cpp)
    list(APPEND tests ${t})
  endforeach()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${M_LIBS})
  else()
    # A folder whose modules are not written yet still gives a target to link against.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${M_LIBS})
  endif()

  if(PU_FUZZ)
    set(tests)
  endif()
  foreach(t IN LISTS tests)
    get_filename_component(stem ${t} NAME_WE)
    get_filename_component(tdir ${t} DIRECTORY)
    set(exe ${target}_${stem})
    add_executable(${exe} ${t})
    target_link_libraries(${exe} PRIVATE ${target} pu_testing pu_test_process GTest::gtest_main GTest::gmock)
    target_compile_definitions(${exe} PRIVATE
      PU_TEST_SOURCE_DIR="${tdir}"
      PU_TEST_FIXTURE_DIR="${tdir}/fixtures"
      PU_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES TIMEOUT 600)
  endforeach()

  foreach(d IN LISTS M_DIRS)
    if(NOT PU_FUZZ AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/tests/extra.cmake)
      include(${CMAKE_CURRENT_SOURCE_DIR}/${d}/tests/extra.cmake)
    endif()
  endforeach()
endfunction()
