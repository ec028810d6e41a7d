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

# The same code under the real proxy host, driven with curl against a loopback echo back end.
if(TARGET wardex_routing AND TARGET tidewend)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ROUTING_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(wardex_routing_harness MODULE ${CMAKE_CURRENT_LIST_DIR}/tests/routing_harness.cpp)
  target_link_libraries(wardex_routing_harness PRIVATE wardex_steps wardex_routing wardex_response
                        wardex_azn roded_core)
  target_link_options(wardex_routing_harness PRIVATE -Wl,--no-undefined)
  qev_add_gtest(wardex_routing_tidewend_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/WardexRouting_tidewend_test.cpp
    LIBS PkgConfig::ROUTING_HTTPLIB policy_testkit
    ENV LC_ALL=C TZ=UTC)
  target_compile_definitions(wardex_routing_tidewend_tests PRIVATE
    TIDEWEND_BIN="$<TARGET_FILE:tidewend>"
    ROUTING_HARNESS="$<TARGET_FILE:wardex_routing_harness>")
  add_dependencies(wardex_routing_tidewend_tests tidewend wardex_routing_harness)
endif()
