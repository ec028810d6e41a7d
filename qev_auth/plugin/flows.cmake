# Request intake with a scripted resolver, and whole flows through the proxy host with the
# plug-in, a policy store, TLS, a directory server and a back end, driven with libcurl.
if(TARGET wardex_steps)
  qev_add_gtest(wardex_intake_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/WardexIntake_test.cpp
    LIBS wardex_steps wardex_routing wardex_response wardex_xoda wardex_azn roded_core fakehost
    ENV LC_ALL=C TZ=UTC NLSPATH=/nonexistent/%N)
endif()

if(TARGET wardex_steps AND TARGET tidewend)
  find_package(CURL REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(FLOWS_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  qev_add_gtest(wardex_flows_tidewend_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/WardexFlows_tidewend_test.cpp
    LIBS policy_testkit CURL::libcurl PkgConfig::FLOWS_HTTPLIB OpenSSL::SSL OpenSSL::Crypto
    ENV LC_ALL=C TZ=UTC)
  # The flows over TLS once more, with TLS 1.2 as the newest version the client offers.
  gtest_discover_tests(wardex_flows_tidewend_tests TEST_SUFFIX ".tls12"
    TEST_FILTER "Flows.LoginSession*Tls*:Flows.ClientCertificate*"
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT FLOWS_TLS_MAX=1.2)
  target_compile_definitions(wardex_flows_tidewend_tests PRIVATE
    TIDEWEND_BIN="$<TARGET_FILE:tidewend>"
    QEVAUTH_LIB="$<TARGET_FILE:QEVAUTH>")
  add_dependencies(wardex_flows_tidewend_tests tidewend QEVAUTH)
endif()

# The policy store changed with zqadmin under the running host and its 64 workers.
if(TARGET wardex_steps AND TARGET tidewend AND TARGET zqadmin)
  qev_add_gtest(policy_store_live_tidewend_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/PolicyStoreLive_tidewend_test.cpp
    LIBS policy_testkit CURL::libcurl PkgConfig::FLOWS_HTTPLIB
    ENV LC_ALL=C TZ=UTC)
  target_compile_definitions(policy_store_live_tidewend_tests PRIVATE
    TIDEWEND_BIN="$<TARGET_FILE:tidewend>"
    QEVAUTH_LIB="$<TARGET_FILE:QEVAUTH>"
    ZQADMIN_BIN="$<TARGET_FILE:zqadmin>")
  add_dependencies(policy_store_live_tidewend_tests tidewend QEVAUTH zqadmin)
endif()

# The pipeline tried with the spellings a client may choose: hosts, paths, cookies, identity
# headers and bodies, against a python3 echo back end.
if(TARGET wardex_steps AND TARGET tidewend)
  qev_add_gtest(wardex_pipeline_tidewend_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/WardexPipeline_tidewend_test.cpp
    LIBS policy_testkit
    ENV LC_ALL=C TZ=UTC)
  target_compile_definitions(wardex_pipeline_tidewend_tests PRIVATE
    TIDEWEND_BIN="$<TARGET_FILE:tidewend>"
    QEVAUTH_LIB="$<TARGET_FILE:QEVAUTH>"
    ECHO_BACKEND_PY="${CMAKE_CURRENT_LIST_DIR}/tests/data/echo_backend.py")
  add_dependencies(wardex_pipeline_tidewend_tests tidewend QEVAUTH)
endif()
