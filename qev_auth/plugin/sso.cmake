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

# Single sign-on and identity headers end to end: the real plug-in and policy store under
# tidewend, with a python3 echo back end on loopback.
if(TARGET wardex_steps AND TARGET tidewend)
  qev_add_gtest(wardex_sso_tidewend_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/WardexSso_tidewend_test.cpp
    LIBS policy_testkit roded_core
    ENV LC_ALL=C TZ=UTC)
  target_compile_definitions(wardex_sso_tidewend_tests PRIVATE
    TIDEWEND_BIN="$<TARGET_FILE:tidewend>"
    QEVAUTH_LIB="$<TARGET_FILE:QEVAUTH>"
    ECHO_BACKEND_PY="${CMAKE_CURRENT_LIST_DIR}/tests/data/echo_backend.py")
  add_dependencies(wardex_sso_tidewend_tests tidewend QEVAUTH)
endif()

# The external module entry, trust credentials and identity headers on the test host.
if(TARGET wardex_routing)
  qev_add_gtest(wardex_sso_headers_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/WardexSsoHeaders_test.cpp
    LIBS wardex_sso wardex_routing wardex_response wardex_azn roded_core fakehost
    ENV QNL_CODESET=UTF-8 TZ=UTC LC_ALL=C NLSPATH=/nonexistent/%N)
endif()
