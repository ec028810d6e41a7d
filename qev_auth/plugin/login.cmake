# The login flows: password check, challenges, login sessions, saved bodies, password change
# and logout, with the pages the login-form method serves.
if(TARGET wardex_xoda)
  add_library(wardex_login STATIC ${CMAKE_CURRENT_LIST_DIR}/WardexLogin.cpp)
  target_link_libraries(wardex_login PUBLIC wardex_foundation wardex_azn wardex_xoda
                        wardex_response hostplug)
  target_link_libraries(QEVAUTH PRIVATE wardex_login)

  qev_add_gtest(wardex_login_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/WardexLogin_test.cpp
    LIBS wardex_login fakehost policy_testkit
    ENV LC_ALL=C TZ=UTC NLSPATH=/nonexistent/%N)
  target_compile_definitions(wardex_login_tests PRIVATE
    LOGIN_PAGES="${CMAKE_CURRENT_LIST_DIR}/pages")
endif()
