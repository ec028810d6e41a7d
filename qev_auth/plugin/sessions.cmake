# The login-session table, the user cache and the authorization-service set-up: plug-in
# only, beside the other code that calls the authorization service.
if(TARGET wardex_azn)
  target_sources(wardex_azn PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/SessionCaches.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LoginSessionTable.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UserCache.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LoginIdentity.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AuthorizationService.cpp)

  qev_add_gtest(wardex_session_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/SessionCaches_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/AuthorizationService_test.cpp
    LIBS wardex_azn fakehost policy_testkit OpenSSL::Crypto
    ENV LC_ALL=C TZ=UTC NLSPATH=/nonexistent/%N)

  # The threaded stress run; scripts/tsan runs it under ThreadSanitizer.
  qev_add_gtest(wardex_session_stress
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/SessionCaches_stress.cpp
    LIBS wardex_azn fakehost policy_testkit
    ENV LC_ALL=C TZ=UTC NLSPATH=/nonexistent/%N)

  qev_add_bench(session_bench SOURCES ${PROJECT_SOURCE_DIR}/bench/session_bench.cpp
    LIBS wardex_azn fakehost policy_testkit)
endif()
