# Cookies and basic credentials.
target_sources(wardex_foundation PRIVATE ${CMAKE_CURRENT_LIST_DIR}/WardexCookies.cpp)
qev_add_gtest(wardex_cookie_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/WardexCookies_test.cpp
  LIBS wardex_foundation fakehost)
