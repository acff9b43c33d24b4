# Test-only links of the crawler. Included by pu_module() in crawler/CMakeLists.txt.

# The tree check scans with the server's parser registry and populator chain.
if(TARGET pu_crawler_test_pcrawler_fs_tree)
  target_link_libraries(pu_crawler_test_pcrawler_fs_tree PRIVATE pu_server)
endif()
