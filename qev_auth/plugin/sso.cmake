# The single sign-on entries: accepting identities and submitting them to back ends. They
# call the token cookies and the external-module bridge, so they are built where both are.
if(NOT TARGET wardex_tokencookies OR NOT TARGET wardex_xoda)
  return()
endif()
add_library(wardex_sso STATIC ${CMAKE_CURRENT_LIST_DIR}/WardexSso.cpp)
target_link_libraries(wardex_sso PUBLIC wardex_foundation wardex_tokencookies wardex_xoda)
target_link_libraries(QEVAUTH PRIVATE wardex_sso)

qev_add_gtest(wardex_sso_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/WardexSso_test.cpp
  LIBS wardex_sso roded_core fakehost
  ENV QNL_CODESET=UTF-8 TZ=UTC LC_ALL=C)
