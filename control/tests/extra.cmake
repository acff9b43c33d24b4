# The recorder-link daemon tests run the program itself.
if(TARGET pu_control_test_hdrl_daemon AND NOT PU_FUZZ)
  add_dependencies(pu_control_test_hdrl_daemon mediaserverd)
endif()
