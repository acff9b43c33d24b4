# Test-only targets of the utility library. Included by pu_module() in util/CMakeLists.txt.

# A small shared library for the dynamic-loading tests, in a directory of its own that the
# test puts on the library path to find it by its bare name.
set(PU_DLIB_SAMPLE_DIR ${CMAKE_CURRENT_BINARY_DIR}/tests/dlib)
add_library(pudlibsample SHARED ${CMAKE_CURRENT_SOURCE_DIR}/tests/pu_dlib_sample.cpp)
set_target_properties(pudlibsample PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${PU_DLIB_SAMPLE_DIR})
if(TARGET pu_util_test_pu_dlib)
  add_dependencies(pu_util_test_pu_dlib pudlibsample)
  target_compile_definitions(pu_util_test_pu_dlib PRIVATE
    PU_DLIB_SAMPLE_DIR="${PU_DLIB_SAMPLE_DIR}")
endif()

# The committed tables of the ARIB additional symbols are what their generator makes from the
# cell chart (it exits 77 when the chart's library is not installed).
add_test(NAME arib_symbol_tables
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/charset/tools/gen_arib_symbols.py --check)
set_tests_properties(arib_symbol_tables PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
