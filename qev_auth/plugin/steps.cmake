# The request steps the proxy host calls: init and term, pre-exit, authorization.
if(TARGET wardex_xoda)
  add_library(wardex_steps OBJECT
    ${CMAKE_CURRENT_LIST_DIR}/WardexInit.cpp
    ${CMAKE_CURRENT_LIST_DIR}/WardexPreExit.cpp
    ${CMAKE_CURRENT_LIST_DIR}/WardexIdentify.cpp
    ${CMAKE_CURRENT_LIST_DIR}/WardexAuthorize.cpp
    ${CMAKE_CURRENT_LIST_DIR}/WardexStepHooks.cpp)
  set_target_properties(wardex_steps PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(wardex_steps PUBLIC wardex_xoda wardex_azn wardex_foundation wardex_login
    wardex_routing wardex_sso wardex_tokencookies wardex_response)
  target_link_libraries(QEVAUTH PRIVATE wardex_steps wardex_response)

  qev_add_gtest(wardex_steps_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/WardexSteps_test.cpp
    LIBS wardex_steps wardex_routing wardex_response wardex_xoda wardex_azn roded_core fakehost
    policy_testkit
    ENV LC_ALL=C TZ=UTC NLSPATH=/nonexistent/%N)
endif()

if(TARGET wardex_steps AND TARGET tidewend)
  qev_add_gtest(wardex_steps_tidewend_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/WardexSteps_tidewend_test.cpp
    LIBS policy_testkit
    ENV LC_ALL=C TZ=UTC)
  target_compile_definitions(wardex_steps_tidewend_tests PRIVATE
    TIDEWEND_BIN="$<TARGET_FILE:tidewend>"
    QEVAUTH_LIB="$<TARGET_FILE:QEVAUTH>")
  add_dependencies(wardex_steps_tidewend_tests tidewend QEVAUTH)
endif()

# The policy store checks passwords with crypt_r. The host loads it late, with the plug-in;
# under a sanitizer (address or thread) the interceptor of crypt_r finds no real function then
# unless the library is already loaded at start, so the host always links it.
if(TARGET tidewend)
  target_link_libraries(tidewend PRIVATE crypt)
endif()
