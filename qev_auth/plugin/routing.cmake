# Request routing, the SSL and junction-URL checks, and the credential facts handed to the
# host and the back end.
if(TARGET wardex_azn)
  add_library(wardex_routing OBJECT ${CMAKE_CURRENT_LIST_DIR}/WardexRouting.cpp)
  target_link_libraries(wardex_routing PUBLIC wardex_azn wardex_response)
  target_link_libraries(QEVAUTH PRIVATE wardex_routing)

  find_package(CURL REQUIRED)
  qev_add_gtest(wardex_routing_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/WardexRouting_test.cpp
    LIBS wardex_routing wardex_response wardex_azn fakehost policy_testkit CURL::libcurl
    ENV LC_ALL=C TZ=UTC NLSPATH=/nonexistent/%N)
endif()
