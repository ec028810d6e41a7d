# The request-body cap as the base configuration sets it at initialisation.
if(TARGET wardex_steps)
  qev_add_gtest(wardex_bodycap_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/WardexBodyCap_test.cpp
    LIBS wardex_steps wardex_routing wardex_response wardex_xoda wardex_azn roded_core fakehost
    policy_testkit
    ENV LC_ALL=C TZ=UTC NLSPATH=/nonexistent/%N)
endif()
