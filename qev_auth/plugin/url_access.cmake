# URL canonicalisation and the access decision.
#
# wardex_url holds the path normalisation alone (no request context, no host calls), so that
# the proxy host can link the same code and serve exactly the name the decision saw.
add_library(wardex_url STATIC
  ${CMAKE_CURRENT_LIST_DIR}/UrlCanonical.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UrlWin32Names.cpp)
target_include_directories(wardex_url PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(wardex_foundation PUBLIC wardex_url)

# The plug-in's code set comes from its one local code-set name.
target_sources(wardex_foundation PRIVATE ${CMAKE_CURRENT_LIST_DIR}/UrlLocalCodeset.cpp)

qev_add_gtest(wardex_url_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/UrlCanonical_test.cpp
  LIBS wardex_foundation wardex_nohost
  ENV LC_ALL=C)

# The decision needs the authorization service.
if(TARGET wardex_azn)
  target_sources(wardex_azn PRIVATE ${CMAKE_CURRENT_LIST_DIR}/CheckAccess.cpp)
  qev_add_gtest(wardex_access_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/CheckAccess_test.cpp
    LIBS wardex_azn fakehost policy_testkit
    ENV LC_ALL=C TZ=UTC)
endif()

qev_add_fuzzer(url_canonical_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/url_canonical_fuzz.cpp
  LIBS wardex_url)
qev_add_bench(url_bench
  SOURCES ${PROJECT_SOURCE_DIR}/bench/url_bench.cpp
  LIBS wardex_url)
if(TARGET url_bench)
  find_package(CURL)
  if(CURL_FOUND)
    target_link_libraries(url_bench PRIVATE CURL::libcurl)
    target_compile_definitions(url_bench PRIVATE QEV_HAVE_CURL=1)
  endif()
endif()
