# The listing test runs the tools' own variant of the interface listing.
if(TARGET pu_tools_test_pu_netif_list3_tools)
  target_sources(pu_tools_test_pu_netif_list3_tools PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/netif/pu_netif_list3_tools.cpp)
endif()
